#pragma once
// duvokb: checks, shows, draws, teaches and corrects a knowledge base. Each command is a function
// that writes to the streams it is given and returns the program's exit status, so that
// the commands can be run and inspected without starting the program.
#include <chrono>
#include <csignal>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/file_calls.h"
#include "knowledge/answer_choice.h"
#include "knowledge/knowledge_state.h"

namespace duvo {

struct image_learner;

// Exit statuses.
inline constexpr int exit_done = 0;            // done; for check: the knowledge base is sound
inline constexpr int exit_problems = 1;        // check found problems; show or dot met damage
                                               // or no such phrase; a write failed part-way;
                                               // forget met a sentence not held; merge left
                                               // something out
inline constexpr int exit_unreadable = 2;      // the files or the transcript cannot be used,
                                               // or the command line is wrong
inline constexpr int exit_not_all_stored = 3;  // teach: done and saved, but some lines found
                                               // no room (a file full, a count at 32767)
// teach stopped by a signal, counters saved: 128 + the signal's number (130 for SIGINT).

// The usage text of --help.
std::string duvokb_usage();

// Every command reaches the files through `io`: the program passes the operating
// system's calls.

// Runs the check and prints every problem, or one line saying the base is sound. The
// leftovers of a run that ended without saving its counters, which the next start of duvo
// repairs, are listed as repairable and do not make the base unsound.
int check_command(const file_calls& io, std::string_view extension, std::ostream& out,
                  std::ostream& err);

// check --repair: under the writer's lock, raises the counters as the next start of duvo
// would and saves them; refuses (exit_problems, nothing written) a base with damage that
// this does not mend.
int repair_command(const file_calls& io, std::string_view extension, std::ostream& out,
                   std::ostream& err);

// Which phrases show lists: all of them, one by number, or the one with a sentence's key.
struct show_selection {
    std::optional<long> phrase;
    std::optional<std::string> sentence;
};
int show_command(const file_calls& io, std::string_view extension, const show_selection& which,
                 std::ostream& out, std::ostream& err);

// The conversation graph in Graphviz DOT.
int dot_command(const file_calls& io, std::string_view extension, std::ostream& out,
                std::ostream& err);

struct teach_options {
    // Set (by a signal handler, to the signal's number) to ask teach to stop before the
    // next line; teach then saves the counters and returns 128 + that number.
    const volatile std::sig_atomic_t* stop = nullptr;
    // A terminal to draw a progress bar on, for transcripts of more than
    // progress_bar_lines lines; none when null.
    std::ostream* progress_bar = nullptr;
    std::size_t progress_bar_lines = 5000;
    // Called after each line with the number of lines done so far; may be empty.
    std::function<void(std::size_t)> line_done;
    // teach_command writes what it learned every batch_lines lines, or, when that is 0,
    // every batch_time of learning, and at the end.
    std::size_t batch_lines = 0;
    std::chrono::steady_clock::duration batch_time = std::chrono::seconds(2);
};

// What teach did with the lines of a transcript.
struct teach_summary {
    std::size_t lines = 0;          // lines taken (all of them unless stopped)
    std::size_t stored = 0;         // learned as phrases
    std::size_t not_stored = 0;     // empty key, the program's name, or no room left
    std::size_t command_words = 0;  // lines whose key is a command word
    std::size_t conversations = 0;  // blank lines that started a new conversation
    bool stopped = false;
    // Lines of which some part was not stored for want of room: the phrase, or a record
    // of what it followed, in a file of 32767 records.
    std::size_t not_stored_wholly = 0;
    // Lines that met a count or total already at 32767, which stayed there: the base holds
    // no more, and nothing it could hold was lost.
    std::size_t at_count_limit = 0;
    // The first file to hold 32767 records ("DUVO1.TST"), and the line after which it did
    // (0: it was full before the first line); empty when none did.
    std::string filled_file;
    std::string filled_kind;  // "phrase", "context" or "succession"
    std::size_t filled_after_line = 0;
    // The depth of the phrase tree left, where it is deep enough to slow every look-up
    // (deep_tree); 0 otherwise. `rebuild` is the command that balances it.
    int deep_tree = 0;
    std::string rebuild;
};

// Whether a phrase tree `depth` deep over `phrases` phrases is deep enough to say so: more
// than 100 and more than four times the depth of a balanced tree of as many.
bool deep_tree(int depth, long phrases);

// What teach says at its end, wrapped to 80 columns: the lines taken and what became of
// them, the counters now, and which file filled, when one did.
std::string teach_summary_text(const teach_summary& summary, const std::string& transcript_file,
                               std::string_view names, const counters& now);

// Learns the lines of `transcript`, one after the other, as duvo learns typed sentences,
// on a base in memory (knowledge/image_learning.h), which the caller reads and writes;
// `batch_done` is called with the learner and the lines taken so far whenever options
// ask for a batch to be written.
teach_summary teach_transcript_in_memory(
    image_learner& learner, std::string_view transcript, std::string_view extension,
    const teach_options& options,
    const std::function<void(image_learner&, std::size_t)>& batch_done);

// The whole teach command: reads the transcript, opens the base, learns in memory and
// writes the base in batches.
int teach_command(const file_calls& io, const std::string& transcript_file,
                  std::string_view extension, std::ostream& out, std::ostream& err,
                  const teach_options& options = {});

// The whole base as text, one JSON object a line (inspector/base_text.h), to `out` or,
// when `output_file` is not empty, into that file.
int export_command(const file_calls& io, std::string_view extension, const std::string& output_file,
                   std::ostream& out, std::ostream& err);

// A base from such a text, into files of `extension` that must not exist yet.
int import_command(const file_calls& io, const std::string& text_file, std::string_view extension,
                   std::ostream& out, std::ostream& err);

// The same knowledge, renumbered so that the phrase tree is balanced.
int rebuild_command(const file_calls& io, std::string_view extension, std::ostream& out,
                    std::ostream& err);

// Drops the phrases with the keys of `sentences` and everything that names them, then
// writes the base as rebuild does.
int forget_command(const file_calls& io, std::string_view extension,
                   const std::vector<std::string>& sentences, std::ostream& out, std::ostream& err);

// Adds the base of `from_extension` in the directory `from_directory` into this one.
int merge_command(const file_calls& io, std::string_view extension,
                  const std::string& from_directory, std::string_view from_extension,
                  std::ostream& out, std::ostream& err);

// "teaching [#####...]  42%  4200/10000 lines": the bar for so many lines done.
std::string progress_bar_text(std::size_t done, std::size_t total);

// The command line (the arguments after the program's name): picks the command and runs
// it. `options` is passed to teach.
int run_duvokb(const file_calls& io, const std::vector<std::string>& arguments, std::ostream& out,
               std::ostream& err, const teach_options& options = {});

}  // namespace duvo
