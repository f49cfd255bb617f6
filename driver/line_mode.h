#pragma once
// The conversation in lines, for when standard input is not a terminal: the greeting as
// the first line, then one line out for every line in (the answer, an empty line for a
// command, "BYE....." for "BYE" or the end of the input), in UTF-8, each line written at
// once. The knowledge base is opened, locked, learned into and saved exactly as the
// full-screen program does it, through the same turn.
#include <string_view>

#include "host/host.h"

namespace duvo {

struct line_mode_streams {
    int input = 0;
    int output = 1;
    int errors = 2;  // one line for a knowledge base that cannot be opened, or a failure
};

// SIGTERM, SIGHUP and SIGINT end the line mode as the end of the input does, after the
// turn in progress: they are held back while a turn runs and taken while the program
// waits. Called once, by the program, before run_line_mode.
void catch_end_signals_in_line_mode();

// The whole run; returns the exit status as the full-screen program would: exit_bye after
// "BYE", the end of the input, an end signal or an output that was closed;
// exit_data_file_error when the knowledge base cannot be opened (or is in use);
// exit_failure after a failure, which is reported on the error stream and leaves the
// counters unsaved. `machine.screen` and `machine.keys` are not used.
int run_line_mode(const line_mode_streams& streams, host& machine, std::string_view command_line);

}  // namespace duvo
