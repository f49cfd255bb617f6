// Section 1, the line mode's turn: the real duvo on pipes beside the same turns made in this
// process on a copy of the same knowledge base, in rounds, each on fresh copies warmed up by their
// first turns.
//  - Lines written ahead (what a turn costs): the processor time duvo spends a turn, from
//    the scheduler's count, beside the processor time of the turn in process; each round's
//    mean. Processor time, not the clock: other work on the machine moves it little.
//  - Line by line, each answer awaited before the next line is written: turns timed ten at
//    a time, beside the turn in process plus a round trip of the same pipes through cat.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include "bench/bench_bases.h"
#include "bench/figures.h"
#include "console/line_editor.h"
#include "driver/outside_text.h"
#include "driver/session.h"
#include "host/file_calls.h"
#include "storage/knowledge_base.h"
#include "storage/records.h"
#include "testing/piped_program.h"

namespace duvo::bench {
namespace {

using testing::piped_program;

double seconds_between(bench_clock::time_point start, bench_clock::time_point end) {
    return std::chrono::duration<double>(end - start).count();
}

double mean(const std::vector<double>& times) {
    double sum = 0;
    for (double t : times) sum += t;
    return times.empty() ? 0 : sum / static_cast<double>(times.size());
}

// Means of blocks of ten turns.
void add_blocks_of_ten(std::vector<double>& blocks, const std::vector<double>& times) {
    for (std::size_t i = 10; i <= times.size(); i += 10)
        blocks.push_back(mean(std::vector<double>(times.begin() + static_cast<long>(i - 10),
                                                  times.begin() + static_cast<long>(i))));
}

void say_bye(piped_program& duvo) {
    if (!duvo.send("BYE\n") || duvo.line() != farewell_text || duvo.exit_status() != 0)
        throw std::runtime_error("duvo did not end with BYE");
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

// Processor time of a process so far, from the scheduler's own count (nanoseconds).
double processor_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
    double nanoseconds = -1;
    in >> nanoseconds;
    if (nanoseconds < 0) throw std::runtime_error("no /proc/PID/schedstat to read");
    return nanoseconds / 1e9;
}

double thread_processor_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// All lines written ahead by a thread of their own, the answers read as they come: the
// processor time duvo spends on a turn, reading the line, making the turn and writing the
// answer, waking the reader included.
double streamed_turn(const std::string& duvo_program, const std::string& extension,
                     const std::vector<std::string>& warm_up,
                     const std::vector<std::string>& lines) {
    piped_program duvo(duvo_program, {extension});
    if (duvo.line().rfind("HI THERE!", 0) != 0) throw std::runtime_error("duvo did not greet");
    round_trips(duvo, warm_up);
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    const double before = processor_seconds(duvo.pid);
    std::thread writer([&] { duvo.send(all); });
    std::size_t answers = 0;
    while (answers < lines.size() && duvo.line() != "<none>") ++answers;
    const double spent = processor_seconds(duvo.pid) - before;
    writer.join();
    if (answers != lines.size()) throw std::runtime_error("duvo did not answer every line");
    say_bye(duvo);
    return spent / static_cast<double>(lines.size());
}

// The same turns here, each timed on the clock (for the line-by-line floor), and the
// processor time of all of them.
struct in_process_turns {
    std::vector<double> each;
    double processor_per_turn = 0;
};

in_process_turns turns_in_process(const std::string& extension,
                                  const std::vector<std::string>& warm_up,
                                  const std::vector<std::string>& lines) {
    session talk;
    talk.data_file_extension = extension;
    open_session(talk, real_file_calls());
    seed_session(talk, 40000.0);
    for (const std::string& line : warm_up) take_line(talk, line);
    in_process_turns turns;
    const double before = thread_processor_seconds();
    for (const std::string& line : lines) {
        const auto start = bench_clock::now();
        const turn_outcome outcome = take_line(talk, line);
        // What line mode does with it too, so that only the pipes make the difference.
        const std::string written = answer_in_utf8(outcome.answer);
        turns.each.push_back(seconds_between(start, bench_clock::now()));
        if (written.size() > longest_answer_in_utf8) throw std::runtime_error("impossible answer");
    }
    turns.processor_per_turn =
        (thread_processor_seconds() - before) / static_cast<double>(lines.size());
    end_session(talk);
    return turns;
}

struct line_mode_times {
    std::vector<double> streamed;    // processor time a turn, each round, lines written ahead
    std::vector<double> in_process;  // processor time a turn, each round, in process
    std::vector<double> round_trip;  // line by line, blocks of ten
    std::vector<double> in_process_with_pipe;  // in process plus the cat round trip, blocks of ten
    double pipe_echo = 0;                      // median round trip through cat
    int phrases = 0;                           // phrases of the knowledge base at the start
};

// A knowledge base for the line-mode rounds: how to make a fresh copy of it under an
// extension, and the texts of its phrases (from the second on) to say to it.
struct line_mode_base {
    std::function<void(const std::string& extension)> copy_to;
    std::vector<std::string> texts;
    int phrases = 0;
};

line_mode_times time_line_mode_turns(const std::string& duvo_program, const line_mode_base& base,
                                     int rounds, int lines_a_round) {
    line_mode_times times;
    times.phrases = base.phrases;
    // Sentences the base knows, and as many it does not: each turn walks the tree, learns
    // and answers, as in a conversation.
    const std::string accepted = accepted_characters();
    // The first turns of each run warm it up untimed: a fresh process takes its first turns
    // with cold caches.
    const int warm_up_turns = 50;
    std::vector<std::string> lines;
    for (std::size_t i = 0; static_cast<int>(lines.size()) < warm_up_turns + lines_a_round;
         i = (i + 55) % base.texts.size()) {
        std::string text = base.texts[i];
        if (lines.size() % 2 == 1) text += " again";
        lines.push_back(typed_line_from_utf8(text, accepted));
    }
    const std::vector<std::string> warm_up(lines.begin(), lines.begin() + warm_up_turns);
    lines.erase(lines.begin(), lines.begin() + warm_up_turns);
    std::vector<double> echoes;
    for (int round = 0; round < rounds; ++round) {
        for (const char* extension : {"LMA", "LMB", "LMC"}) base.copy_to(extension);
        times.streamed.push_back(streamed_turn(duvo_program, "lma", warm_up, lines));
        const in_process_turns here_turns = turns_in_process("LMB", warm_up, lines);
        const std::vector<double>& here = here_turns.each;
        times.in_process.push_back(here_turns.processor_per_turn);

        piped_program duvo(duvo_program, {"lmc"});
        duvo.line();
        round_trips(duvo, warm_up);
        add_blocks_of_ten(times.round_trip, round_trips(duvo, lines));
        say_bye(duvo);
        piped_program cat("/bin/cat", {});
        const std::vector<double> echo = round_trips(cat, lines);
        echoes.insert(echoes.end(), echo.begin(), echo.end());
        std::vector<double> with_pipe;
        for (std::size_t i = 0; i < here.size(); ++i) with_pipe.push_back(here[i] + echo[i]);
        add_blocks_of_ten(times.in_process_with_pipe, with_pipe);
    }
    times.pipe_echo = median(echoes);
    return times;
}

}  // namespace

namespace {

void add_line_mode_rows(const options& opt, const line_mode_base& base, const std::string& label) {
    const int rounds = opt.quick ? 4 : 8, lines_a_round = opt.quick ? 300 : 800;
    progress("one turn in line mode, " + label + ", " + std::to_string(rounds * lines_a_round) +
             " lines, and in this process");
    const line_mode_times times =
        time_line_mode_turns(opt.bin + "/duvo", base, rounds, lines_a_round);
    const std::string name = with_thousands(times.phrases) + " " + label;
    row streamed = timed_row("1 turn, line mode, " + name + ", processor (floor: in process)",
                             times.streamed, times.in_process);
    streamed.target = "<= 1.3x floor";
    streamed.met = median(times.streamed) <= 1.3 * median(times.in_process) ? "yes" : "no";
    table.push_back(streamed);

    row one_by_one = timed_row("1 turn, line mode, " + name + ", line by line (floor: + pipe trip)",
                               times.round_trip, times.in_process_with_pipe);
    one_by_one.target = "<= 1.3x floor";
    one_by_one.met =
        median(times.round_trip) <= 1.3 * median(times.in_process_with_pipe) ? "yes" : "no";
    table.push_back(one_by_one);
    notes.push_back("  line mode, " + label +
                    ": a pipe round trip through cat: " + time_text(times.pipe_echo));
}

}  // namespace

void measure_line_mode_turns(const options& opt, const std::vector<std::string>& samples) {
    const int size = 8000;
    const phrase_tree_image tree = build_phrase_tree(size, shape::random, samples, 31);
    line_mode_base base;
    base.phrases = size;
    base.copy_to = [&](const std::string& extension) {
        write_knowledge_base(extension, tree.records, {}, {});
    };
    for (int n = 2; n <= size; ++n)
        base.texts.push_back(tree.records[static_cast<std::size_t>(n)].text);
    add_line_mode_rows(opt, base, "random");
    notes.push_back(
        "  line mode: rounds on fresh copies of one base, after 50 turns untimed; processor: "
        "duvo's processor time a turn with the lines written ahead, beside the turn's here "
        "(each round's mean); line by line: the clock, each answer awaited, turns timed ten "
        "at a time");
}

void measure_taught_line_mode_turns(const options& opt) {
    line_mode_base base;
    base.copy_to = [](const std::string& extension) {
        copy_knowledge_base(taught_extension, extension);
    };
    opened_base opened = open_knowledge_base(taught_extension, real_file_calls());
    base.phrases = opened.counts.phrase_count;
    for (record_number n = 2; n <= opened.counts.phrase_count; ++n)
        base.texts.push_back(answer_in_utf8(read_phrase(opened.files, n).text));
    close_record_files(opened.files);
    if (base.texts.empty())
        throw std::runtime_error("the taught base holds no phrase but the greeting");
    add_line_mode_rows(opt, base, "taught");
}

}  // namespace duvo::bench
