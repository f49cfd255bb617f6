#pragma once
// duvokb: checks, shows, draws and teaches a knowledge base. Each command is a function
// that writes to the streams it is given and returns the program's exit status, so that
// the commands can be run and inspected without starting the program.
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

// Exit statuses.
inline constexpr int exit_done = 0;         // done; for check: the knowledge base is sound
inline constexpr int exit_problems = 1;     // check found problems; show or dot met damage
                                            // or no such phrase; teach failed part-way
inline constexpr int exit_unreadable = 2;   // the files or the transcript cannot be used,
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
    // or count of what it followed, in a file of 32767 records or at a count of 32767.
    std::size_t not_stored_wholly = 0;
    // The first file to hold 32767 records ("DUVO1.TST"), and the line after which it did
    // (0: it was full before the first line); empty when none did.
    std::string filled_file;
    std::string filled_kind;  // "phrase", "context" or "succession"
    std::size_t filled_after_line = 0;
};

// What teach says at its end, wrapped to 80 columns: the lines taken and what became of
// them, the counters now, and which file filled, when one did.
std::string teach_summary_text(const teach_summary& summary, const std::string& transcript_file,
                               std::string_view names, const counters& now);

// Learns the lines of `transcript` into an open knowledge base, one after the other, as
// duvo learns typed sentences. The caller opens the base and saves the counters.
teach_summary teach_transcript(knowledge_state& state, std::string_view transcript,
                               const teach_options& options = {});

// The whole teach command: reads the transcript, opens the base, learns, saves.
int teach_command(const file_calls& io, const std::string& transcript_file,
                  std::string_view extension, std::ostream& out, std::ostream& err,
                  const teach_options& options = {});

// "teaching [#####...]  42%  4200/10000 lines": the bar for so many lines done.
std::string progress_bar_text(std::size_t done, std::size_t total);

// The command line (the arguments after the program's name): picks the command and runs
// it. `options` is passed to teach.
int run_duvokb(const file_calls& io, const std::vector<std::string>& arguments, std::ostream& out,
               std::ostream& err, const teach_options& options = {});

}  // namespace duvo
