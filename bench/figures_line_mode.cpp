// Section 1, the line mode's turn: the real duvo on pipes beside the same turns made in this
// process on a copy of the same knowledge base. With the lines written ahead (what a turn
// costs), and one line at a time, where the pipes' own round trip (through cat) comes on
// top of the floor. Turns are timed ten at a time, so that the answers that one read takes
// in together do not split the figures; of five rounds, each kind keeps its best.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>


#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "bench/bench_bases.h"
#include "bench/figures.h"
#include "console/line_editor.h"
#include "driver/outside_text.h"
#include "driver/session.h"
#include "host/file_calls.h"
#include "testing/piped_program.h"

namespace duvo::bench {
namespace {

using testing::piped_program;

double seconds_between(bench_clock::time_point start, bench_clock::time_point end) {
    return std::chrono::duration<double>(end - start).count();
}

// Means of blocks of ten: from times at which turns ended, or from the turns' own times.
std::vector<double> blocks_of_ten(const std::vector<bench_clock::time_point>& ends) {
    std::vector<double> means;
    for (std::size_t i = 10; i < ends.size(); i += 10)
        means.push_back(seconds_between(ends[i - 10], ends[i]) / 10);
    return means;
}

std::vector<double> blocks_of_ten(const std::vector<double>& times) {
    std::vector<double> means;
    for (std::size_t i = 10; i <= times.size(); i += 10) {
        double sum = 0;
        for (std::size_t k = i - 10; k < i; ++k) sum += times[k];
        means.push_back(sum / 10);
    }
    return means;
}

// Each line written, its answer awaited: the times of the round trips.
std::vector<double> round_trips(piped_program& program, const std::vector<std::string>& lines) {
    std::vector<double> times;
    for (const std::string& line : lines) {
        const auto start = bench_clock::now();
        if (!program.send(line + "\n") || program.line() == "<none>")
            throw std::runtime_error("no answer in line mode");
        times.push_back(seconds_between(start, bench_clock::now()));
    }
    return times;
}

struct line_mode_times {
    std::vector<double> streamed;    // lines written ahead: the answers' pace
    std::vector<double> in_process;  // the same turns through take_line here
    std::vector<double> round_trip;  // one line written, its answer awaited, then the next
    std::vector<double> pipe_echo;   // the same round trip through cat: the pipes alone
    int phrases = 0;                 // phrases of the knowledge base at the start
};

// All lines written ahead by a thread of their own; the turns follow each other as fast as
// duvo makes them.
std::vector<double> streamed_turns(const std::string& duvo_program, const std::string& extension,
                                   const std::vector<std::string>& lines) {
    piped_program duvo(duvo_program, {extension});
    if (duvo.line().rfind("HI THERE!", 0) != 0) throw std::runtime_error("duvo did not greet");
    std::vector<bench_clock::time_point> ends{bench_clock::now()};
    std::thread writer([&] {
        std::string all;
        for (const std::string& line : lines) all += line + "\n";
        duvo.send(all + "BYE\n");
    });
    // The answers are taken by a reader that never sleeps, so that waking it costs duvo
    // nothing: what is timed is duvo's own work for a line.
    ::fcntl(duvo.from, F_SETFL, O_NONBLOCK);
    std::string after;  // what came after the last answer
    char buffer[65536];
    const auto give_up = bench_clock::now() + std::chrono::seconds(60);
    while (ends.size() <= lines.size() && bench_clock::now() < give_up) {
        const ssize_t n = ::read(duvo.from, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) continue;
        const auto now = bench_clock::now();
        for (ssize_t i = 0; i < n; ++i) {
            if (ends.size() > lines.size()) {
                after.push_back(buffer[i]);
            } else if (buffer[i] == '\n') {
                ends.push_back(now);
            }
        }
    }
    ::fcntl(duvo.from, F_SETFL, 0);
    duvo.pending = after;
    const bool farewell = duvo.line() == farewell_text;
    writer.join();
    if (ends.size() != lines.size() + 1 || !farewell || duvo.exit_status() != 0)
        throw std::runtime_error("duvo did not answer every line and end with BYE");
    return blocks_of_ten(ends);
}

std::vector<double> line_by_line_turns(const std::string& duvo_program, const std::string& extension,
                                       const std::vector<std::string>& lines) {
    piped_program duvo(duvo_program, {extension});
    duvo.line();
    std::vector<double> times = blocks_of_ten(round_trips(duvo, lines));
    duvo.send("BYE\n");
    if (duvo.line() != farewell_text || duvo.exit_status() != 0)
        throw std::runtime_error("duvo did not end with BYE");
    return times;
}

std::vector<double> turns_in_process(const std::string& extension, const std::vector<std::string>& lines) {
    session talk;
    talk.data_file_extension = extension;
    open_session(talk, real_file_calls());
    seed_session(talk, 40000.0);
    std::vector<double> each;
    for (const std::string& line : lines) {
        const auto start = bench_clock::now();
        const turn_outcome outcome = take_line(talk, line);
        // What line mode does with it too, so that only the pipes make the difference.
        const std::string written = answer_in_utf8(outcome.answer);
        each.push_back(seconds_between(start, bench_clock::now()));
        if (written.size() > longest_answer_in_utf8) throw std::runtime_error("impossible answer");
    }
    end_session(talk);
    return blocks_of_ten(each);
}

// Keeps the times of the least disturbed of the rounds: the one with the lowest median.
void keep_best(std::vector<double>& best, std::vector<double> times) {
    if (best.empty() || median(times) < median(best)) best = std::move(times);
}

// Five rounds, each on fresh copies of one knowledge base of 8,000 random phrases: the
// four ways in turn, so that a machine that is busy for a while disturbs all of them alike.
line_mode_times time_line_mode_turns(const std::string& duvo_program,
                                     const std::vector<std::string>& samples, int turns) {
    line_mode_times times;
    const int size = 8000;
    phrase_tree_image tree = build_phrase_tree(size, shape::random, samples, 31);
    times.phrases = size;
    // Sentences the base knows, and as many it does not: each turn walks the tree, learns
    // and answers, as in a conversation.
    const std::string accepted = accepted_characters();
    std::vector<std::string> lines;
    for (int n = 2; static_cast<int>(lines.size()) < turns; n = (n + 53) % (size - 1) + 2) {
        std::string text = tree.records[static_cast<std::size_t>(n)].text;
        if (lines.size() % 2 == 1) text += " again";
        lines.push_back(typed_line_from_utf8(text, accepted));
    }
    for (int round = 0; round < 5; ++round) {
        for (const char* extension : {"LMA", "LMB", "LMC"}) write_knowledge_base(extension, tree.records, {}, {});
        keep_best(times.streamed, streamed_turns(duvo_program, "lma", lines));
        keep_best(times.in_process, turns_in_process("LMB", lines));
        keep_best(times.round_trip, line_by_line_turns(duvo_program, "lmc", lines));
        piped_program cat("/bin/cat", {});
        keep_best(times.pipe_echo, blocks_of_ten(round_trips(cat, lines)));
    }
    return times;
}

}  // namespace

void measure_line_mode_turns(const options& opt, const std::vector<std::string>& samples) {
    const int turns = opt.quick ? 300 : 2000;
    progress("one turn in line mode, " + std::to_string(turns) + " lines, and in this process");
    const line_mode_times times = time_line_mode_turns(opt.bin + "/duvo", samples, turns);
    const std::string base = with_thousands(times.phrases) + " random";
    row streamed = timed_row("1 turn, line mode, " + base + " (floor: in process)",
                             times.streamed, times.in_process);
    streamed.target = "<= 1.3x floor";
    streamed.met = median(times.streamed) <= 1.3 * median(times.in_process) ? "yes" : "no";
    table.push_back(streamed);

    std::vector<double> with_pipes;
    for (std::size_t i = 0; i < std::min(times.in_process.size(), times.pipe_echo.size()); ++i)
        with_pipes.push_back(times.in_process[i] + times.pipe_echo[i]);
    row one_by_one = timed_row("1 turn, line mode, " + base + ", line by line (floor: + pipe trip)",
                               times.round_trip, with_pipes);
    one_by_one.target = "<= 1.3x floor";
    one_by_one.met = median(times.round_trip) <= 1.3 * median(with_pipes) ? "yes" : "no";
    table.push_back(one_by_one);
    notes.push_back("  line mode: turns timed ten at a time, the best of five rounds; line by line, "
                    "each answer is awaited before the next line (a pipe round trip through cat: " +
                    time_text(median(times.pipe_echo)) + ")");
}

}  // namespace duvo::bench
