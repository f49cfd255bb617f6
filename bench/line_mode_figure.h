#pragma once
// The line mode's turn beside the turn in this process, on two copies of one knowledge base
// in the same run (bench/figures_line_mode.cpp).
#include <string>
#include <vector>

namespace duvo::bench {

// Times of one turn, each the mean of a block of ten turns in a row, so that the answers
// that a read takes in together do not split the figures.
struct line_mode_times {
    std::vector<double> streamed;      // lines written ahead: the answers' pace
    std::vector<double> in_process;    // the same turns through take_line here
    std::vector<double> round_trip;    // one line written, its answer awaited, then the next
    std::vector<double> pipe_echo;     // the same round trip through cat: the pipes alone
    int phrases = 0;                   // phrases of the knowledge base at the start
};

// Writes a knowledge base of 8,000 random phrases in the current directory three times and
// runs the same `turns` lines on each: through the program `duvo_program` in line mode,
// streamed and one at a time, and in this process.
line_mode_times time_line_mode_turns(const std::string& duvo_program,
                                     const std::vector<std::string>& samples, int turns);

}  // namespace duvo::bench
