#pragma once
// Standard input, output and error at the edges of a program: a descriptor 0, 1 or 2 that
// was closed is never left free for a data file to take, and a standard output that could
// not be written is never reported as success.
#include <array>
#include <csignal>
#include <string_view>

namespace duvo {

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so that the next
// file opened cannot become standard input or output. Called first in main, before
// anything else is opened. False when /dev/null could not be opened (the program should
// end at once: it cannot say so).
bool open_closed_standard_descriptors();

// Flushes and closes standard output at the end of a program that would end with
// `status`: when a write to it failed, one line "PROGRAM: cannot write the standard
// output: REASON" on standard error and 1 (or `status` when already a failure).
int close_standard_output(std::string_view program, int status);

// A write to a closed pipe or beyond the file-size limit fails with an error (EPIPE,
// EFBIG) for the program to report, instead of ending the program silently by a signal.
void report_write_signals_as_errors();

// The signals that ask a program to end as BYE ends it: the terminal closed, a kill, an
// interrupt typed.
inline constexpr std::array<int, 3> end_signals{SIGHUP, SIGTERM, SIGINT};

// The one way a program catches the end signals: `handler` for each, the calls it
// interrupts carried on when `restart` (else they fail with EINTR), every other signal let
// in meanwhile; the actions they had kept in `old` when given, for restore_end_signals.
void catch_end_signals(void (*handler)(int), bool restart,
                       std::array<struct sigaction, end_signals.size()>* old = nullptr);
void restore_end_signals(const std::array<struct sigaction, end_signals.size()>& old);

}  // namespace duvo
