#pragma once
// What the figures of bench/run share: the options, the table that every section adds its
// rows to, the counting file calls, the corpus, and one entry point per section.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "host/file_calls.h"
#include "storage/records.h"

namespace duvo::bench {

using bench_clock = std::chrono::steady_clock;

struct options {
    std::string bin;
    std::string corpus;
    bool quick = false;
    std::string transcript_out;       // only write the teach transcript there
    std::string sections = "123456";  // which of the six to measure
    bool wants(char section) const { return sections.find(section) != std::string::npos; }
};

double seconds_since(bench_clock::time_point start);
// Nearest-rank percentile of the samples.
double percentile(std::vector<double> samples, double p);
double median(const std::vector<double>& s);
double p99(const std::vector<double>& s);
std::string fixed(double value, int decimals);
std::string with_thousands(long long value);
std::string time_text(double seconds);
std::string mib_text(long kib);

// ---- The table ------------------------------------------------------------------------

struct row {
    std::string figure;
    std::string median = "-", p99 = "-", floor_median = "-", floor_p99 = "-";
    std::string ratio = "-";  // the figure over its floor, medians
    std::string target = "-";
    std::string met = "";  // "yes", "no", or a word why not
};

extern std::vector<row> table;
extern std::vector<std::string> notes;

// A row of times beside the times of their floor: the medians, the 99th percentiles and the
// ratio of the medians.
row timed_row(std::string figure, const std::vector<double>& times,
              const std::vector<double>& floor_times);
void print_table(const std::string& heading);
void progress(const std::string& what);
// The processor, how many there are, and the date, for the table's heading.
std::string machine_text();

// ---- Counting record operations --------------------------------------------------------

struct operation_counter {
    long operations = 0;
    // Of them, those of each record length: phrase, context, succession records.
    long by_length[3] = {0, 0, 0};
    long long bytes_read = 0;  // by the positioned reads
};
// The real file calls, counting every positioned read and write into `counter`.
file_calls counting_file_calls(operation_counter& counter);
// `count` bare positioned reads of `length` bytes from the file, walking its first
// `records` records.
double time_bare_reads(int fd, long count, int records, long& cursor,
                       std::size_t length = phrase_record_length);

// ---- The corpus and the transcript ------------------------------------------------------

using conversation = std::vector<std::string>;

// The conversations of a transcript file (one utterance a line, blank lines between
// conversations); the built-in samples when `name` is empty.
std::vector<conversation> read_conversations(const std::string& name);
std::vector<std::string> sample_sentences(const std::vector<conversation>& conversations);

// Lines of the teach transcript.
inline constexpr std::size_t teach_lines = 100000;
std::string make_transcript(const std::vector<conversation>& conversations, std::size_t lines);

// ---- The base taught from the corpus -----------------------------------------------------

// The knowledge base that duvokb teach made from the corpus file itself, in the current
// directory, for the turn and start-up rows on real conversation.
inline const std::string taught_extension = "TGT";
// Teaches it; false when there is no corpus file (the built-in samples).
bool make_taught_base(const options& opt);
// The four files of the base of `from` copied to those of `to`.
void copy_knowledge_base(const std::string& from, const std::string& to);

// ---- Running the programs ----------------------------------------------------------------

// Runs a program in the current directory with its output and errors to `output_file` and
// nothing on its input; its exit status, or -1.
int run_program(const std::string& program, const std::vector<std::string>& arguments,
                const std::string& output_file);
std::vector<std::string> lines_of_file(const std::string& file);
// duvokb teach ended with everything it could store saved: done (0), or done with some
// lines not stored wholly for a limit of the files (3).
inline bool teach_finished(int status) { return status == 0 || status == 3; }

// ---- The sections ------------------------------------------------------------------------

// The full knowledge base that sections 2 to 5 use, in the current directory.
inline const std::string full_extension = "FUL";

void measure_turns(const options& opt, const std::vector<std::string>& samples);               // 1
void measure_rebuilt_chain_turn(const options& opt, const std::vector<std::string>& samples);  // 1
void measure_line_mode_turns(const options& opt, const std::vector<std::string>& samples);     // 1
void measure_taught_line_mode_turns(const options& opt);                                       // 1
// Opening the base of `extension`, named in the rows by `label` ("full base").
void measure_opening(const options& opt, const std::string& extension,
                     const std::string& label);                                                // 2
void measure_taught_greeting(const options& opt);                                              // 2
void measure_conversation_turns(const options& opt, const std::vector<std::string>& samples);  // 1
void measure_durable_turns(const options& opt, const std::vector<std::string>& samples);       // 1
void measure_teach(const options& opt, const std::vector<conversation>& conversations);        // 3
void measure_duvo(const options& opt, const std::vector<std::string>& samples);  // 2, 4, 5
void measure_server(const options& opt, const std::vector<conversation>& conversations,
                    const std::vector<std::string>& samples);  // 6

}  // namespace duvo::bench
