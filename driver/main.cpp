// duvo: the conversation program, full-screen in the terminal, or in lines when its
// standard input is not a terminal.
#include <cstdio>
#include <exception>
#include <string>
#include <unistd.h>
#include <vector>

#include "driver/line_mode.h"
#include "driver/turn_loop.h"
#include "host/printer_port.h"
#include "host/speaker.h"
#include "host/standard_streams.h"
#include "host/terminal.h"
#include "host/wall_clock.h"
#include "knowledge/program_options.h"

namespace {

// Started without a terminal to run in.
constexpr int exit_no_terminal = 3;

// The terminal's display, keeping the last image it was shown so that the terminal can
// leave it behind when it is closed.
struct remembering_display {
    explicit remembering_display(duvo::display* shown_on) : real(shown_on) {}
    duvo::display* real;
    duvo::screen_image last;
    duvo::display port{this, [](void* context, const duvo::screen_image& image) {
                           auto& self = *static_cast<remembering_display*>(context);
                           self.last = image;
                           self.real->show(self.real->context, image);
                       }};
};

// The conversation in lines, with the printer and the clock of the full-screen program. No
// terminal here: the error sound has no bell to ring, only its pauses.
int talk_in_lines(const std::string& command_line) {
    using namespace duvo;
    catch_end_signals_in_line_mode();
    printer_port port;
    printer paper = printer_of(port);
    speaker_device tone_device = open_speaker(-1);
    speaker sound = speaker_of(tone_device);
    wall_clock time = local_wall_clock();
    host machine{nullptr, nullptr, &paper, &sound, &time, &real_file_calls()};
    int status = exit_failure;
    try {
        status = run_line_mode(line_mode_streams{}, machine, command_line);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "duvo: %s\n", e.what());
    }
    close_printer_port(port);
    return status;
}

constexpr const char* usage =
    "Usage: duvo [OPTION]... [--] [ARGUMENT]\n"
    "The conversation, full-screen on a terminal of at least 80x24. It talks with the\n"
    "knowledge base DUVO1.EXT to DUVO4.EXT in the current directory, EXT being the first\n"
    "three characters of ARGUMENT with a to z made capitals (DUVO1 to DUVO4 without an\n"
    "argument); make one with duvoinit first. Type BYE to end.\n"
    "\n"
    "  -h, --help  show this text and end\n"
    "  --version   show the version and end\n"
    "  --          end the options: the word after it is ARGUMENT even when it\n"
    "              starts with \"-\" (duvo -- -h names DUVO1.-H to DUVO4.-H)\n"
    "\n"
    "With standard input not a terminal it talks in lines instead: the greeting first,\n"
    "then one line out for every line in (printf 'Hello\\nBYE\\n' | duvo tst).\n"
    "\n"
    "Exit status: 0 BYE; 1 the data-file error (the reason on standard error);\n"
    "2 the failure report, or the command line is wrong; 3 no terminal for the screen.\n";

}  // namespace

int main(int argc, char** argv) {
    using namespace duvo;
    if (!open_closed_standard_descriptors()) return exit_failure;
    // A full disk or a closed pipe must come back as an error to report, not end the
    // program silently: from the first write on, --help's included.
    report_write_signals_as_errors();
    const program_options options = read_program_options(argc, argv);
    if (answer_help_or_version(options, "duvo", usage))
        return close_standard_output("duvo", exit_status_of(options));
    if (!isatty(STDIN_FILENO))
        return close_standard_output("duvo", talk_in_lines(options.argument));
    const std::string why = terminal_unavailable_reason();
    if (!why.empty()) {
        std::fprintf(stderr, "duvo: %s\n", why.c_str());
        return exit_no_terminal;
    }

    terminal* term = open_terminal();
    if (!term) {
        std::fprintf(stderr, "duvo: cannot take over the terminal\n");
        return exit_no_terminal;
    }
    remembering_display screen{terminal_display(term)};
    printer_port port;
    printer paper = printer_of(port);
    speaker_device tone_device = open_speaker(STDOUT_FILENO);
    speaker sound = speaker_of(tone_device);
    wall_clock time = local_wall_clock();
    host machine{&screen.port, terminal_keyboard(term), &paper, &sound, &time, &real_file_calls()};

    int status = exit_failure;
    std::string unexpected, data_file_problem;
    std::vector<std::string> notices;
    try {
        status = run_conversation(machine, options.argument, &data_file_problem, &notices);
    } catch (const std::exception& e) {
        unexpected = e.what();
    } catch (...) {
        unexpected = "unexpected error";
    }
    close_printer_port(port);
    close_terminal(term, screen.last);
    if (!unexpected.empty()) std::fprintf(stderr, "duvo: %s\n", unexpected.c_str());
    if (!data_file_problem.empty()) std::fprintf(stderr, "duvo: %s\n", data_file_problem.c_str());
    for (const std::string& line : notices) std::fprintf(stderr, "duvo: %s\n", line.c_str());
    return close_standard_output("duvo", status);
}
