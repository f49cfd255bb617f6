/*
 * Keeps the standard descriptors usable from a program's start to its end, and sets what signals
 * do in between. The signal actions belong to the whole process, so catch_end_signals and
 * restore_end_signals pair up through an array in the order of end_signals.
 */
#include "host/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "host/file_calls.h"

namespace duvo {

bool open_closed_standard_descriptors() {
    const file_calls& io = real_file_calls();
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free descriptor is this one: the ones below it are open by now.
        const int opened = io.open(io.context, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
        if (opened < 0) return false;
        // Another number means the closed descriptor was not filled, so the stray one is given
        // back.
        if (opened != fd) {
            io.close(io.context, opened);
            return false;
        }
    }
    return true;
}

int close_standard_output(std::string_view program, int status) {
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    int error = flushed ? 0 : errno;
    // An earlier write may have failed and lost its bytes though this flush succeeds; only the
    // stream's error flag still tells, and it must be read before fclose. The message then may
    // have no reason.
    const bool failed_before = std::ferror(stdout) != 0;
    if (std::fclose(stdout) != 0 && error == 0) error = errno;
    if (flushed && !failed_before && error == 0) return status;
    std::fprintf(stderr, "%.*s: cannot write the standard output%s%s\n",
                 static_cast<int>(program.size()), program.data(), error != 0 ? ": " : "",
                 error != 0 ? std::strerror(error) : "");
    // A status of 0 becomes 1; a 3 stays 3.
    return status == 0 ? 1 : status;
}

void report_write_signals_as_errors() {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

void catch_end_signals(void (*handler)(int), bool restart,
                       std::array<struct sigaction, end_signals.size()>* old) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = restart ? SA_RESTART : 0;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < end_signals.size(); ++i)
        sigaction(end_signals[i], &action, old ? &(*old)[i] : nullptr);
}

void restore_end_signals(const std::array<struct sigaction, end_signals.size()>& old) {
    // Needs an array that catch_end_signals filled: a zeroed one would set default actions.
    for (std::size_t i = 0; i < end_signals.size(); ++i)
        sigaction(end_signals[i], &old[i], nullptr);
}

}  // namespace duvo
