// figures: the performance figures that bench/run prints, as one table. Every figure has
// beside it, measured in the same run, the floor it cannot go below on this machine:
//
//   1. one turn (learn a sentence, choose an answer) on phrase trees of 1,000, 8,000 and
//      32,767 phrases whose keys arrived in random and in ascending order, timed turn by
//      turn; floor: as many bare 162-byte positioned reads of the phrase file as the turn
//      made record operations;
//   2. opening a full knowledge base (with the start-up scan of the counters); floor: a
//      plain read of the four files' bytes. And the real duvo, from the key that leaves
//      the title screen to the greeting on the terminal;
//   3. duvokb teach on a 100,000-line transcript made from the corpus, as the program
//      runs it; and the same learning in this process with every record operation going
//      to its file; floor: as many bare positioned reads, of the same record lengths, as
//      that made record operations;
//   4. duvo's peak memory on a full knowledge base; floor: its peak at the title screen,
//      before the knowledge base is opened;
//   5. bytes duvo writes to the terminal in an ordinary turn; floor: the characters the
//      turn shows (typed line, prompt, answer). Processor time while duvo waits 10 s for
//      a key; floor 0.
//
// Usage: figures --bin DIR [--corpus FILE] [--quick] [--sections 12345]
//   DIR holds duvo, duvoinit and duvokb; FILE is a transcript, one utterance a line, blank
//   lines between conversations. --quick takes fewer samples; --sections measures only
//   the sections named by their numbers.
//        figures --write-transcript OUT [--corpus FILE]
//   only writes the teach transcript to OUT.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_bases.h"
#include "bench/line_mode_figure.h"
#include "bench/pty_session.h"
#include "console/text_normalisation.h"
#include "init/initialise.h"
#include "inspector/inspector.h"
#include "knowledge/conversation.h"
#include "knowledge/file_names.h"
#include "knowledge/knowledge_base.h"
#include "knowledge/records.h"
#include "tests/temp_dir.h"

using namespace duvo;
using namespace duvo::bench;

namespace {

// ---- Options and small helpers --------------------------------------------------------

struct options {
    std::string bin;
    std::string corpus;
    bool quick = false;
    std::string transcript_out;  // only write the teach transcript there
    std::string sections = "12345";  // which of the five to measure
    bool wants(char section) const { return sections.find(section) != std::string::npos; }
};

double seconds_since(bench_clock::time_point start) {
    return std::chrono::duration<double>(bench_clock::now() - start).count();
}

// Nearest-rank percentile of the samples (sorted on the way).
double percentile(std::vector<double> samples, double p) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(samples.size())));
    return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}
double median(const std::vector<double>& s) { return percentile(s, 0.5); }
double p99(const std::vector<double>& s) { return percentile(s, 0.99); }

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string with_thousands(long long value) {
    std::string digits = std::to_string(value < 0 ? -value : value);
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3)
        digits.insert(static_cast<std::size_t>(at), ",");
    return value < 0 ? "-" + digits : digits;
}

std::string time_text(double seconds) {
    if (seconds < 1e-3) return fixed(seconds * 1e6, seconds < 1e-4 ? 1 : 0) + " us";
    if (seconds < 1) return fixed(seconds * 1e3, seconds < 1e-2 ? 2 : 1) + " ms";
    return fixed(seconds, 2) + " s";
}

std::string mib_text(long kib) { return fixed(static_cast<double>(kib) / 1024.0, 2) + " MiB"; }

// ---- The table ------------------------------------------------------------------------

struct row {
    std::string figure;
    std::string median = "-", p99 = "-", floor_median = "-", floor_p99 = "-";
    std::string ratio = "-";  // the figure over its floor, medians
    std::string target = "-";
    std::string met = "";     // "yes", "no", or a word why not
};

std::vector<row> table;
std::vector<std::string> notes;

// A row of times beside the times of their floor: the medians, the 99th percentiles and the
// ratio of the medians.
row timed_row(std::string figure, const std::vector<double>& times,
              const std::vector<double>& floor_times) {
    row r;
    r.figure = std::move(figure);
    const double m = median(times), fm = median(floor_times);
    r.median = time_text(m);
    r.p99 = time_text(p99(times));
    r.floor_median = time_text(fm);
    r.floor_p99 = time_text(p99(floor_times));
    r.ratio = fixed(m / fm, 2);
    return r;
}

void print_table(const std::string& heading) {
    const std::vector<std::string> titles{"figure", "median", "p99", "floor", "floor p99",
                                          "x floor", "target", "met"};
    std::vector<std::size_t> width(titles.size());
    for (std::size_t i = 0; i < titles.size(); ++i) width[i] = titles[i].size();
    auto cells = [](const row& r) {
        return std::vector<std::string>{r.figure, r.median, r.p99, r.floor_median, r.floor_p99,
                                        r.ratio, r.target, r.met};
    };
    for (const row& r : table) {
        auto c = cells(r);
        for (std::size_t i = 0; i < c.size(); ++i) width[i] = std::max(width[i], c[i].size());
    }
    auto line = [&](const std::vector<std::string>& c) {
        std::string text;
        for (std::size_t i = 0; i < c.size(); ++i) {
            std::string cell = c[i];
            std::string pad(width[i] - cell.size(), ' ');
            // The figure's name to the left, numbers to the right.
            text += i == 0 || i >= 6 ? cell + pad : pad + cell;
            if (i + 1 < c.size()) text += "  ";
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        std::cout << text << '\n';
    };
    std::cout << heading << '\n';
    line(titles);
    std::size_t total = 0;
    for (std::size_t w : width) total += w + 2;
    std::cout << std::string(total - 2, '-') << '\n';
    for (const row& r : table) line(cells(r));
    for (const std::string& n : notes) std::cout << n << '\n';
    std::cout.flush();
}

void progress(const std::string& what) { std::cerr << "bench: " << what << std::endl; }

// ---- Counting record operations --------------------------------------------------------

long counted_operations = 0;
// Of them, those of each record length: phrase, context, succession records.
long counted_by_length[3] = {0, 0, 0};

void count_operation(size_t length) {
    ++counted_operations;
    if (length == phrase_record_length) ++counted_by_length[0];
    if (length == context_record_length) ++counted_by_length[1];
    if (length == succession_record_length) ++counted_by_length[2];
}

const file_calls& counting_file_calls() {
    static const file_calls calls = [] {
        file_calls c = real_file_calls();
        c.pread = [](int fd, void* b, size_t n, off_t o) -> ssize_t {
            count_operation(n);
            return ::pread(fd, b, n, o);
        };
        c.pwrite = [](int fd, const void* b, size_t n, off_t o) -> ssize_t {
            count_operation(n);
            return ::pwrite(fd, b, n, o);
        };
        return c;
    }();
    return calls;
}

// `count` bare positioned reads of `length` bytes from the file, walking its first
// `records` records.
double time_bare_reads(int fd, long count, int records, long& cursor,
                       std::size_t length = phrase_record_length) {
    std::uint8_t buffer[phrase_record_length];
    auto start = bench_clock::now();
    for (long i = 0; i < count; ++i) {
        off_t at = static_cast<off_t>(cursor++ % records) * static_cast<off_t>(length);
        if (::pread(fd, buffer, length, at) < 0) throw std::runtime_error("pread failed");
    }
    return seconds_since(start);
}

// ---- The corpus and the transcript ------------------------------------------------------

using conversation = std::vector<std::string>;

std::vector<conversation> read_conversations(const std::string& name) {
    std::vector<conversation> all;
    if (name.empty()) {
        for (const std::string& s : default_samples()) all.push_back({s});
        return all;
    }
    std::ifstream in(name);
    if (!in) throw std::runtime_error("cannot read the corpus " + name);
    std::string line;
    conversation current;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(' ') == std::string::npos) {
            if (!current.empty()) all.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(line);
        }
    }
    if (!current.empty()) all.push_back(std::move(current));
    if (all.empty()) throw std::runtime_error("the corpus " + name + " holds no sentences");
    return all;
}

std::vector<std::string> sample_sentences(const std::vector<conversation>& conversations) {
    std::vector<std::string> samples;
    for (const auto& c : conversations) samples.insert(samples.end(), c.begin(), c.end());
    return samples;
}

// The corpus told again and again, each time with other variations, until `lines` lines:
// an utterance comes as written, in small letters, in capitals or with its end mark
// changed (all four the same sentence key), or with a word put before or after it (a new
// key). Blank lines stay between the conversations, as in the corpus.
constexpr std::size_t teach_lines = 100000;

std::string make_transcript(const std::vector<conversation>& conversations, std::size_t lines) {
    static const char* const lead_ins[] = {"Well, ", "So ", "Oh, ", "Okay, ",
                                           "Hmm, ", "Listen, ", "Honestly, ", "Look, "};
    static const char* const tails[] = {" I think.", " you know.", " really.",
                                        " right?", " for sure.", " maybe."};
    std::mt19937 random(2024);
    std::string text;
    std::size_t written = 0;
    auto put = [&](const std::string& line) {
        text += line;
        text += '\n';
        ++written;
    };
    for (;;) {
        for (const conversation& c : conversations) {
            if (written > 0) put("");
            for (const std::string& said : c) {
                if (written >= lines) return text;
                std::string varied = said;
                unsigned choice = random() % 20;
                if (choice < 8) {
                } else if (choice < 10) {
                    for (char& ch : varied) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                } else if (choice < 12) {
                    for (char& ch : varied) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                } else if (choice < 14) {
                    while (!varied.empty() && std::strchr(".!?", varied.back())) varied.pop_back();
                    varied += choice == 12 ? "!" : "...";
                } else if (choice < 17) {
                    varied = lead_ins[random() % std::size(lead_ins)] + varied;
                } else {
                    while (!varied.empty() && std::strchr(".!?", varied.back())) varied.pop_back();
                    varied += tails[random() % std::size(tails)];
                }
                put(varied);
            }
            if (written >= lines) return text;
        }
    }
}

// ---- Section 1: one turn ---------------------------------------------------------------

struct turn_base {
    knowledge_state state;
    std::string line;
    record_number sentence = 0;
    int depth = 0;
    int records = 0;
};

// The lists of the turn (make_turn_lists), made through the plain file calls so that the
// count of one turn's operations is not disturbed.
void prepare_lists(turn_base& base) {
    knowledge_state& state = base.state;
    const file_calls* io = state.files.io;
    state.files.io = &real_file_calls();
    make_turn_lists(state, base.sentence);
    state.files.io = io;
}

void one_turn(turn_base& base) {
    base.state.history = {1, 2, 3};
    learn_sentence(base.state, sentence_key(base.line), base.line);
    std::string answer = choose_answer(base.state);
    if (answer.size() > phrase_text_length) throw std::runtime_error("impossible answer");
}

void measure_turns(const options& opt, const std::vector<std::string>& samples) {
    int index = 0;
    for (int size : {1000, 8000, 32767}) {
        for (shape kind : {shape::random, shape::chain}) {
            const bool chain = kind == shape::chain;
            progress("one turn, " + with_thousands(size) + (chain ? " phrases in a chain" : " random phrases"));
            const std::string extension = std::string(chain ? "C" : "R") + std::to_string(index++);
            phrase_tree_image tree = build_phrase_tree(size, kind, samples);
            write_knowledge_base(extension, tree.records, {}, {});
            turn_base base;
            opened_knowledge_base opened = open_knowledge_base(extension);
            base.state.files = opened.files;
            base.state.counts = opened.counts;
            seed_generator(base.state.generator, base.state.counts.phrase_count, 40000.0);
            base.sentence = static_cast<record_number>(typical_phrase(tree, kind));
            base.line = tree.records[static_cast<std::size_t>(base.sentence)].text;
            base.depth = tree.depth[static_cast<std::size_t>(base.sentence)];
            base.records = size;
            prepare_lists(base);
            base.state.files.io = &counting_file_calls();

            // A few turns to warm up and to size the run: about a second per case
            // (half of it for the floor), at least 60 turns.
            auto start = bench_clock::now();
            long before = counted_operations;
            for (int i = 0; i < 3; ++i) one_turn(base);
            const double estimate = seconds_since(start) / 3;
            const long operations = (counted_operations - before) / 3;
            const double budget = opt.quick ? 0.25 : 0.75;
            const int turns = std::clamp(static_cast<int>(budget / estimate), opt.quick ? 20 : 60, 20000);

            std::vector<double> turn_times, floor_times;
            long cursor = 0;
            for (int i = 0; i < turns; ++i) {
                if (i % 1000 == 999) prepare_lists(base);
                before = counted_operations;
                auto t0 = bench_clock::now();
                one_turn(base);
                turn_times.push_back(seconds_since(t0));
                const long made = counted_operations - before;
                floor_times.push_back(time_bare_reads(base.state.files.phrase, made, size, cursor));
            }
            close_record_files(base.state.files);

            row r = timed_row("1 turn, " + with_thousands(size) + (chain ? " chain" : " random") +
                                  " (walk " + with_thousands(base.depth) + ", " +
                                  with_thousands(operations) + " ops)",
                              turn_times, floor_times);
            const double m = median(turn_times), fm = median(floor_times);
            bool met = m <= 1.5 * fm;
            r.target = "<= 1.5x floor";
            if (size == 32767 && !chain) {
                r.target += ", < 0.1 ms";
                met = met && m < 1e-4;
            }
            if (size == 32767 && chain) {
                r.target += ", < 30 ms";
                met = met && m < 0.030;
                if (m >= 0.030) r.met = (fm >= 0.030 ? "no: floor " : "no, floor ") + time_text(fm);
            }
            if (r.met.empty()) r.met = met ? "yes" : "no";
            table.push_back(r);
        }
    }
}

// The line mode's turn, with the in-process turn on a copy of the same base as its floor:
// with the lines written ahead (what a turn costs), and one line at a time, where the
// pipes' own round trip (through cat) comes on top of the floor.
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
    notes.push_back("  line mode: turns timed ten at a time; line by line, each answer is awaited "
                    "before the next line (a pipe round trip through cat: " +
                    time_text(median(times.pipe_echo)) + ")");
}

// ---- Section 2: opening a full knowledge base ---------------------------------------------

const std::string full_extension = "FUL";

// Reads the four files whole, as plainly as it can be done.
void read_files_plainly(const std::string& extension, std::vector<char>& buffer) {
    for (data_file which : {data_file::phrase, data_file::context, data_file::succession,
                            data_file::counters}) {
        int fd = ::open(data_file_name(which, extension).c_str(), O_RDONLY);
        if (fd < 0) throw std::runtime_error("cannot open a data file");
        while (::read(fd, buffer.data(), buffer.size()) > 0) {
        }
        ::close(fd);
    }
}

void measure_opening(const options& opt) {
    progress("opening a full knowledge base");
    const int runs = opt.quick ? 10 : 40;
    std::vector<char> buffer(1 << 20);
    std::vector<double> open_times, floor_times;
    for (int i = 0; i < runs + 2; ++i) {
        auto t0 = bench_clock::now();
        opened_knowledge_base opened = open_knowledge_base(full_extension);
        close_record_files(opened.files);
        double t = seconds_since(t0);
        t0 = bench_clock::now();
        read_files_plainly(full_extension, buffer);
        double f = seconds_since(t0);
        if (i < 2) continue;  // warming up
        open_times.push_back(t);
        floor_times.push_back(f);
    }
    row r = timed_row("2 start-up: open full base + scan", open_times, floor_times);
    const double m = median(open_times);
    r.target = "< 50 ms";
    r.met = m < 0.050 ? "yes" : "no";
    table.push_back(r);
}

// ---- Running the programs ----------------------------------------------------------------

// Runs a program in the current directory with its output to `output_file`; its exit
// status, or -1.
int run_program(const std::string& program, const std::vector<std::string>& arguments,
                const std::string& output_file) {
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int out = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int nothing = ::open("/dev/null", O_RDONLY);
        if (out < 0 || nothing < 0) _exit(126);
        dup2(nothing, 0);
        dup2(out, 1);
        dup2(out, 2);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

std::string first_line(const std::string& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// ---- Section 3: teach --------------------------------------------------------------------

// Entries of a follow list, walked from `head` (for the note on where teach's reads go).
long follow_list_length(const knowledge_files& files, record_number head) {
    long length = 0;
    for (record_number n = head; n != 0 && length <= largest_record_number; ++length)
        n = read_succession(files, n).next;
    return length;
}

void measure_teach(const options& opt, const std::vector<conversation>& conversations) {
    const std::string duvokb = opt.bin + "/duvokb";
    const std::size_t lines = teach_lines;
    row program;
    program.figure = "3 duvokb teach, 100,000 lines";
    program.target = ">= 100,000 lines/s";
    if (!executable(duvokb)) {
        program.met = "duvokb not built";
        table.push_back(program);
        return;
    }
    progress("duvokb teach on a 100,000-line transcript");
    const std::string transcript = make_transcript(conversations, lines);
    duvo::testing::put_file("TEACH.TXT", transcript);

    // The real program, on fresh knowledge bases.
    const int runs = opt.quick ? 1 : 3;
    std::vector<double> rates;
    std::string summary;
    for (int i = 0; i < runs; ++i) {
        const std::string extension = "T" + std::to_string(i);
        knowledge_files fresh = create_knowledge_base(extension);
        close_record_files(fresh);
        auto t0 = bench_clock::now();
        int status = run_program(duvokb, {"teach", "TEACH.TXT", extension}, "teach.out");
        const double t = seconds_since(t0);
        if (status != 0) throw std::runtime_error("duvokb teach failed: " + first_line("teach.out"));
        rates.push_back(static_cast<double>(lines) / t);
        summary = first_line("teach.out");
    }
    const double m = median(rates);
    program.median = with_thousands(std::llround(m)) + "/s";
    program.met = m >= 100000 ? "yes" : "no";
    notes.push_back("  teach: " + summary);

    // The same learning in this process with every record operation going to its file,
    // counted; beside it, that many bare reads.
    progress("teach with every record read from its file");
    knowledge_files fresh = create_knowledge_base("TCN");
    close_record_files(fresh);
    opened_knowledge_base opened = open_knowledge_base("TCN", counting_file_calls());
    knowledge_state state;
    state.files = opened.files;
    state.counts = opened.counts;
    counted_operations = 0;
    for (long& n : counted_by_length) n = 0;
    auto t0 = bench_clock::now();
    const teach_summary learned = teach_transcript(state, transcript);
    const double t = seconds_since(t0);
    const long operations = counted_operations;
    const long greeting_list = follow_list_length(state.files, read_phrase(state.files, 1).follow_head);
    const counters taught = state.counts;
    save_counters(state.files, state.counts);
    // The floor: as many bare reads of each record length from the file of that length;
    // of each, at most a million timed and the rest taken at their rate.
    double floor_time = 0;
    const struct {
        data_file file;
        std::size_t length;
        int records;
    } kinds[] = {{data_file::phrase, phrase_record_length, taught.phrase_count},
                 {data_file::context, context_record_length, taught.context_count},
                 {data_file::succession, succession_record_length, taught.succession_count}};
    for (std::size_t k = 0; k < 3; ++k) {
        const long count = counted_by_length[k];
        if (count == 0 || kinds[k].records < 1) continue;
        int fd = ::open(data_file_name(kinds[k].file, "TCN").c_str(), O_RDONLY);
        long cursor = 0;
        const long timed = std::min<long>(count, 1000000);
        floor_time += time_bare_reads(fd, timed, kinds[k].records, cursor, kinds[k].length) *
                      static_cast<double>(count) / static_cast<double>(timed);
        ::close(fd);
    }
    const double rate = static_cast<double>(lines) / t;
    const double floor_rate = static_cast<double>(lines) / floor_time;

    row direct;
    direct.figure = "3 teach, no copy in memory (" +
                    fixed(static_cast<double>(operations) / static_cast<double>(lines), 1) + " ops/line)";
    direct.median = with_thousands(std::llround(rate)) + "/s";
    direct.floor_median = with_thousands(std::llround(floor_rate)) + "/s";
    direct.ratio = fixed(floor_rate / rate, 2);
    direct.target = program.target;
    direct.met = rate >= 100000        ? "yes"
                 : floor_rate < 100000 ? "no: floor " + with_thousands(std::llround(floor_rate)) + "/s itself"
                                       : "no";
    table.push_back(program);
    table.push_back(direct);
    notes.push_back("  teach, no copy: " + with_thousands(operations) + " record operations (" +
                    with_thousands(counted_by_length[0]) + " phrase, " + with_thousands(counted_by_length[1]) +
                    " context, " + with_thousands(counted_by_length[2]) +
                    " succession); floor: as many bare reads of each length");
    notes.push_back("  teach, no copy: the greeting's follow list grows to " + with_thousands(greeting_list) +
                    " entries and is walked at each of " +
                    with_thousands(static_cast<long long>(learned.conversations) + 1) + " conversation starts");
}

// ---- Sections 4 and 5: the real duvo on a terminal -----------------------------------------

// Characters a terminal shows, with control characters and escape sequences left out.
std::size_t shown_characters(std::string_view bytes) {
    std::size_t shown = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == 0x1b && i + 1 < bytes.size()) {
            char kind = bytes[++i];
            if (kind == '[') {  // CSI: parameters, then one final byte 0x40..0x7e
                while (i + 1 < bytes.size() && !(bytes[i + 1] >= 0x40 && bytes[i + 1] <= 0x7e)) ++i;
                ++i;
            } else if (kind == ']') {  // OSC: up to BEL or ESC backslash
                while (i + 1 < bytes.size() && bytes[i + 1] != '\a' && bytes[i + 1] != 0x1b) ++i;
                ++i;
            } else if (kind == '(' || kind == ')' || kind == '#') {
                ++i;
            }
            continue;
        }
        if (c < 0x20 || c == 0x7f) continue;
        if ((c & 0xc0) == 0x80) continue;  // the rest of a UTF-8 character
        ++shown;
    }
    return shown;
}

// Phrases of the full base that a user can type as they stand.
std::vector<std::string> typeable_phrases(const std::vector<std::string>& samples) {
    phrase_tree_image tree = build_phrase_tree(largest_record_number, shape::random, samples, 777);
    const std::string accepted =
        " 0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz!():;',./?-";
    std::vector<std::string> phrases;
    for (int n = 2; n <= tree.count() && phrases.size() < 200; n += 97) {
        const std::string& text = tree.records[static_cast<std::size_t>(n)].text;
        if (text.size() <= 60 && text.find_first_not_of(accepted) == std::string::npos)
            phrases.push_back(text);
    }
    return phrases;
}

void measure_duvo(const options& opt, const std::vector<std::string>& samples) {
    const std::string duvo_program = opt.bin + "/duvo";
    const std::string directory = std::filesystem::current_path().string();
    const std::vector<std::string> sentences = typeable_phrases(samples);
    const int starts = opt.quick ? 3 : 10;
    const int turns = opt.quick ? 8 : 20;
    const int idle_seconds = 10;

    std::vector<double> greeting_times, turn_bytes, turn_floor;
    long title_peak = 0, run_peak = 0;
    long idle_ticks = -1;
    long long idle_nanoseconds = -1;
    for (int run = 0; run < starts; ++run) {
        if (run == 0) progress("duvo on a terminal: start-up, " + std::to_string(turns) + " turns, " +
                               std::to_string(idle_seconds) + " s waiting for a key");
        pty_session duvo(duvo_program, {full_extension}, directory);
        if (!duvo.wait_for("CONTINUE")) throw std::runtime_error("duvo showed no title screen");
        duvo.settle(20);
        if (run == 0) title_peak = duvo.status_kib("VmHWM");
        std::size_t mark = duvo.output().size();
        auto t0 = bench_clock::now();
        duvo.send(" ");
        if (!duvo.wait_for("DUVO!", mark)) throw std::runtime_error("duvo showed no greeting");
        greeting_times.push_back(seconds_since(t0));
        duvo.settle(20);

        if (run == 0) {
            // The first turns fill the window; only the turns after them, which scroll it
            // as every turn of a longer conversation does, are counted.
            const int filling = 8;
            for (int t = 0; t < filling + turns; ++t) {
                const std::string& typed = sentences[static_cast<std::size_t>(t) % sentences.size()];
                mark = duvo.output().size();
                for (char c : typed) {
                    duvo.send(std::string_view(&c, 1));
                    duvo.settle(3);
                }
                const std::size_t before_enter = duvo.output().size();
                duvo.send("\r");
                duvo.settle(30);
                const std::string_view all = duvo.output();
                if (t < filling) continue;
                turn_bytes.push_back(static_cast<double>(all.size() - mark));
                turn_floor.push_back(static_cast<double>(
                    typed.size() + shown_characters(all.substr(before_enter))));
            }
            const long ticks0 = duvo.cpu_ticks();
            const long long ns0 = duvo.cpu_nanoseconds();
            auto idle_start = bench_clock::now();
            while (seconds_since(idle_start) < idle_seconds) duvo.take_output(100);
            idle_ticks = duvo.cpu_ticks() - ticks0;
            if (ns0 >= 0) idle_nanoseconds = duvo.cpu_nanoseconds() - ns0;
            run_peak = duvo.status_kib("VmHWM");
        }
        duvo.send("BYE\r");
        if (duvo.wait_exit() != 0) throw std::runtime_error("duvo did not end with BYE");
    }

    row start;
    start.figure = "2 start-up: duvo, key to greeting";
    start.median = time_text(median(greeting_times));
    start.p99 = time_text(p99(greeting_times));
    start.target = "< 50 ms";
    start.met = median(greeting_times) < 0.050 ? "yes" : "no";
    // Beside the in-process opening, whose floor it shares.
    for (const row& r : table)
        if (r.figure.rfind("2 start-up", 0) == 0) {
            start.floor_median = r.floor_median;
            start.floor_p99 = r.floor_p99;
        }
    table.push_back(start);

    row memory;
    memory.figure = "4 duvo peak memory (VmHWM), full base";
    memory.median = mib_text(run_peak);
    memory.floor_median = mib_text(title_peak);
    memory.ratio = fixed(static_cast<double>(run_peak) / static_cast<double>(title_peak), 2);
    memory.target = "< 8 MiB";
    memory.met = run_peak < 8 * 1024 ? "yes" : "no";
    table.push_back(memory);

    row bytes;
    bytes.figure = "5 terminal bytes per ordinary turn";
    bytes.median = fixed(median(turn_bytes), 0) + " B";
    bytes.p99 = fixed(p99(turn_bytes), 0) + " B";
    bytes.floor_median = fixed(median(turn_floor), 0) + " B";
    bytes.floor_p99 = fixed(p99(turn_floor), 0) + " B";
    bytes.ratio = fixed(median(turn_bytes) / median(turn_floor), 2);
    bytes.target = "< 300 B";
    bytes.met = median(turn_bytes) < 300 && p99(turn_bytes) < 300 ? "yes" : "no";
    table.push_back(bytes);

    row idle;
    idle.figure = "5 CPU while waiting " + std::to_string(idle_seconds) + " s for a key";
    const long tick = sysconf(_SC_CLK_TCK);
    idle.median = fixed(static_cast<double>(idle_ticks) * 1000.0 / static_cast<double>(tick), 0) + " ms";
    idle.floor_median = "0 ms";
    idle.target = "0";
    idle.met = idle_ticks == 0 ? "yes" : "no";
    table.push_back(idle);
    if (idle_nanoseconds >= 0)
        notes.push_back("  idle wait: utime+stime " + std::to_string(idle_ticks) + " ticks; " +
                        fixed(static_cast<double>(idle_nanoseconds) / 1e3, 0) +
                        " us on a processor (schedstat)");
}

std::string machine_text() {
    std::ifstream in("/proc/cpuinfo");
    std::string line, model = "unknown processor";
    while (std::getline(in, line)) {
        if (line.rfind("model name", 0) == 0) {
            model = line.substr(line.find(':') + 2);
            break;
        }
    }
    char date[32];
    const std::time_t now = std::time(nullptr);
    std::strftime(date, sizeof date, "%Y-%m-%d", std::localtime(&now));
    return model + ", " + std::to_string(std::thread::hardware_concurrency()) + " processors, " +
           date;
}

}  // namespace

int main(int argc, char** argv) {
    options opt;
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if (word == "--bin" && i + 1 < argc) {
            opt.bin = argv[++i];
        } else if (word == "--corpus" && i + 1 < argc) {
            opt.corpus = argv[++i];
        } else if (word == "--quick") {
            opt.quick = true;
        } else if (word == "--write-transcript" && i + 1 < argc) {
            opt.transcript_out = argv[++i];
        } else if (word == "--sections" && i + 1 < argc) {
            opt.sections = argv[++i];
        } else {
            std::cerr << "usage: figures --bin DIR [--corpus FILE] [--quick] [--sections 12345]\n"
                         "       figures --write-transcript OUT [--corpus FILE]\n";
            return 2;
        }
    }
    if (!opt.transcript_out.empty()) {
        try {
            duvo::testing::put_file(opt.transcript_out,
                                    make_transcript(read_conversations(opt.corpus), teach_lines));
        } catch (const std::exception& e) {
            std::cerr << "figures: " << e.what() << '\n';
            return 1;
        }
        return 0;
    }
    if (opt.bin.empty()) {
        std::cerr << "figures: --bin DIR is needed (where duvo, duvoinit and duvokb are)\n";
        return 2;
    }
    opt.bin = std::filesystem::absolute(opt.bin).string();
    if (!opt.corpus.empty()) opt.corpus = std::filesystem::absolute(opt.corpus).string();
    try {
        const std::vector<conversation> conversations = read_conversations(opt.corpus);
        const std::vector<std::string> samples = sample_sentences(conversations);
        duvo::testing::temp_dir dir;
        auto start = bench_clock::now();
        if (opt.wants('1')) measure_turns(opt, samples);
        if (opt.wants('1')) measure_line_mode_turns(opt, samples);
        if (opt.wants('2') || opt.wants('3') || opt.wants('4') || opt.wants('5')) {
            progress("writing a full knowledge base");
            write_full_knowledge_base(full_extension, samples);
        }
        if (opt.wants('2')) measure_opening(opt);
        if (opt.wants('3')) measure_teach(opt, conversations);
        if (opt.wants('2') || opt.wants('4') || opt.wants('5')) measure_duvo(opt, samples);
        // The rows in the order of their sections.
        std::stable_sort(table.begin(), table.end(),
                         [](const row& a, const row& b) { return a.figure[0] < b.figure[0]; });
        notes.insert(notes.begin(),
                     "  ops: record operations (positioned reads and writes) of one turn; walk: "
                     "phrase records the tree walk visits");
        notes.push_back("  x floor: the figure's time over its floor's (medians); files in the page cache; measured in " +
                        fixed(seconds_since(start), 0) + " s");
        print_table("DUVO performance figures, release build: " + machine_text());
    } catch (const std::exception& e) {
        std::cerr << "figures: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
