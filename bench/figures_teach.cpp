// Section 3: duvokb teach on a 100,000-line transcript, and the same learning in this
// process with every record operation going to its file; floor: as many bare reads.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>

#include "bench/figures.h"
#include "console/text_normalisation.h"
#include "host/file_calls.h"
#include "host/owned_file.h"
#include "init/initialise.h"
#include "inspector/inspector.h"
#include "knowledge/knowledge_state.h"
#include "storage/file_names.h"
#include "storage/knowledge_base.h"
#include "storage/records.h"
#include "testing/teach_through_files.h"
#include "testing/temp_dir.h"

namespace duvo::bench {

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

std::vector<std::string> lines_of_file(const std::string& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

namespace {

bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

std::string first_line(const std::string& file) {
    const std::vector<std::string> lines = lines_of_file(file);
    return lines.empty() ? std::string() : lines.front();
}

// Entries of a follow list, walked from `head` (for the note on where teach's reads go).
long follow_list_length(const knowledge_files& files, record_number head) {
    long length = 0;
    for (record_number n = head; n != 0 && length <= largest_record_number; ++length)
        n = read_succession(files, n).next;
    return length;
}

// The floor of teach: reading the transcript and forming every line's sentence key.
double teach_floor_seconds(const std::string& file) {
    auto t0 = bench_clock::now();
    // Through the file calls, as teach reads it, whatever its length.
    const file_calls& io = real_file_calls();
    std::string text;
    owned_file transcript(io, io.open(io.context, file.c_str(), O_RDONLY, 0));
    if (!transcript.is_open() || !read_all(io, transcript.fd, text, static_cast<std::size_t>(-1)))
        throw std::runtime_error("cannot read " + file);
    transcript.close();
    std::string key;
    std::size_t kept = 0;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        sentence_key_into(std::string_view(text).substr(at, end - at), key);
        kept += key.size();
        at = end + 1;
    }
    if (kept == 0) throw std::runtime_error("the transcript has no keys");
    return seconds_since(t0);
}

}  // namespace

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
    std::vector<std::string> summary_lines;
    for (int i = 0; i < runs; ++i) {
        const std::string extension = "T" + std::to_string(i);
        knowledge_files fresh = create_knowledge_base(extension, real_file_calls());
        close_record_files(fresh);
        auto t0 = bench_clock::now();
        int status = run_program(duvokb, {"teach", "TEACH.TXT", extension}, "teach.out");
        const double t = seconds_since(t0);
        // Exit 3 is a finished teach that met a limit of the files (a file full, counts
        // already at their largest): what the corpus told again and again can do.
        if (!teach_finished(status))
            throw std::runtime_error("duvokb teach failed: " + first_line("teach.out"));
        rates.push_back(static_cast<double>(lines) / t);
        summary_lines = lines_of_file("teach.out");
    }
    const double m = median(rates);
    std::vector<double> floor_rates;
    for (int i = 0; i < runs; ++i)
        floor_rates.push_back(static_cast<double>(lines) / teach_floor_seconds("TEACH.TXT"));
    const double floor_rate = median(floor_rates);
    program.median = with_thousands(std::llround(m)) + "/s";
    program.floor_median = with_thousands(std::llround(floor_rate)) + "/s";
    program.ratio = fixed(floor_rate / m, 2);
    // Five times the 210,000 lines a second of the teach that wrote each record at once,
    // and within three times of reading the transcript and forming its keys.
    program.target = ">= 1,050,000/s, <= 3x floor";
    program.met = m >= 1050000 && floor_rate / m <= 3 ? "yes" : "no";
    notes.push_back("  teach floor: reading TEACH.TXT and forming every line's sentence key");
    // The summary as one note, however teach wraps it.
    std::string summary;
    for (const std::string& line : summary_lines) summary += (summary.empty() ? "" : " ") + line;
    notes.push_back("  teach: " + summary);

    // The same learning in this process with every record operation going to its file,
    // counted; beside it, that many bare reads.
    progress("teach with every record read from its file");
    knowledge_files fresh = create_knowledge_base("TCN", real_file_calls());
    close_record_files(fresh);
    operation_counter counter;
    const file_calls counting = counting_file_calls(counter);
    opened_base opened = open_knowledge_base("TCN", counting);
    knowledge_state state;
    state.files = std::move(opened.files);
    state.counts = opened.counts;
    counter = {};
    auto t0 = bench_clock::now();
    const teach_summary learned = duvo::testing::teach_transcript_through_files(state, transcript);
    const double t = seconds_since(t0);
    const long operations = counter.operations;
    const long greeting_list =
        follow_list_length(state.files, read_phrase(state.files, 1).follow_head);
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
        const long count = counter.by_length[k];
        if (count == 0 || kinds[k].records < 1) continue;
        int fd = ::open(data_file_name(kinds[k].file, "TCN").c_str(), O_RDONLY);
        long cursor = 0;
        const long timed = std::min<long>(count, 1000000);
        floor_time += time_bare_reads(fd, timed, kinds[k].records, cursor, kinds[k].length) *
                      static_cast<double>(count) / static_cast<double>(timed);
        ::close(fd);
    }
    const double rate = static_cast<double>(lines) / t;
    const double reads_rate = static_cast<double>(lines) / floor_time;

    row direct;
    direct.figure = "3 teach, no copy in memory (" +
                    fixed(static_cast<double>(operations) / static_cast<double>(lines), 1) +
                    " ops/line)";
    direct.median = with_thousands(std::llround(rate)) + "/s";
    direct.floor_median = with_thousands(std::llround(reads_rate)) + "/s";
    direct.ratio = fixed(reads_rate / rate, 2);
    direct.target = ">= 100,000 lines/s";
    direct.met = rate >= 100000 ? "yes"
                 : reads_rate < 100000
                     ? "no: floor " + with_thousands(std::llround(reads_rate)) + "/s itself"
                     : "no";
    table.push_back(program);
    table.push_back(direct);
    notes.push_back("  teach, no copy: " + with_thousands(operations) + " record operations (" +
                    with_thousands(counter.by_length[0]) + " phrase, " +
                    with_thousands(counter.by_length[1]) + " context, " +
                    with_thousands(counter.by_length[2]) +
                    " succession); floor: as many bare reads of each length");
    notes.push_back("  teach, no copy: the greeting's follow list grows to " +
                    with_thousands(greeting_list) + " entries and is walked at each of " +
                    with_thousands(static_cast<long long>(learned.conversations) + 1) +
                    " conversation starts");
}

}  // namespace duvo::bench
