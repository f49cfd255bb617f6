// duvokb: checks, shows, draws, teaches and corrects a knowledge base in the current
// directory.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

#include "host/file_calls.h"
#include "host/standard_streams.h"
#include "inspector/inspector.h"

namespace {

volatile std::sig_atomic_t stop_signal = 0;

void ask_to_stop(int signal_number) { stop_signal = signal_number; }

// teach stops between two lines and saves the counters instead of dying mid-record. The
// calls a signal interrupts carry on (SA_RESTART): a signal asks teach to stop, it never
// makes a read or a write of the files or of the report fail.
void catch_stop_signals() { duvo::catch_end_signals(ask_to_stop, true); }

}  // namespace

int main(int argc, char** argv) {
    if (!duvo::open_closed_standard_descriptors()) return duvo::exit_unreadable;
    duvo::report_write_signals_as_errors();
    std::ios::sync_with_stdio(false);
    std::vector<std::string> arguments(argv + 1, argv + argc);
    duvo::teach_options options;
    if (!arguments.empty() && arguments.front() == "teach") {
        catch_stop_signals();
        options.stop = &stop_signal;
        if (isatty(STDERR_FILENO) == 1) options.progress_bar = &std::cerr;
    }
    int status =
        duvo::run_duvokb(duvo::real_file_calls(), arguments, std::cout, std::cerr, options);
    // A report that did not reach standard output is a failure, however the command went.
    errno = 0;
    std::cout.flush();
    if (!std::cout) {
        const int error = errno;
        std::cerr << "duvokb: cannot write the standard output"
                  << (error != 0 ? std::string(": ") + std::strerror(error) : std::string())
                  << '\n';
        if (status == duvo::exit_done) status = duvo::exit_problems;
    }
    return duvo::close_standard_output("duvokb", status);
}
