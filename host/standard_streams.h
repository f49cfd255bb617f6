#pragma once
// Standard input, output and error at the edges of a program: a descriptor 0, 1 or 2 that
// was closed is never left free for a data file to take, and a standard output that could
// not be written is never reported as success.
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

}  // namespace duvo
