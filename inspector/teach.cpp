// duvokb teach: learns a transcript, one utterance a line, as duvo learns what is typed.
//
// Each line is learned as the sentence typed after the program's answer, the line before
// it playing the answer. In duvo, when learn_sentence runs, `current` holds the program's
// answer, `previous` the user's sentence before it and `earlier` the answer before that;
// learn_sentence moves the history one place, and choose_answer moves it a second place
// before the next typed sentence. A transcript has no answer to choose, so only
// learn_sentence moves the history: one place per line. Before line k is learned the
// history (earlier, previous, current) holds lines k-3, k-2 and k-1; learning line k then
// records that it followed line k-1, that line k-1 is in its context list, and that it
// followed the pair (line k-2, line k-1). duvo afterwards answers line k-1 with line k, and
// prefers line k when its own last phrase was line k-2.
//
// At the start of the file and after a blank line the history is 0, 0, 1, as at start-up:
// the first line of a conversation is learned as following the greeting (phrase 1), the
// second as following the first and the pair (greeting, first line), just as if a user
// had typed the first line and the program had answered with the second.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>

#include "console/line_editor.h"
#include "console/text_normalisation.h"
#include "host/failure.h"
#include "inspector/inspector.h"
#include "inspector/listing.h"
#include "inspector/mirrored_files.h"
#include "inspector/read_only_base.h"
#include "inspector/summary_text.h"
#include "knowledge/command_words.h"
#include "knowledge/file_names.h"
#include "knowledge/knowledge_base.h"
#include "knowledge/learning.h"

namespace duvo {
namespace {

// The characters the line editor lets the user type, as a table.
struct typeable_table {
    std::array<bool, 256> accepted{};
    typeable_table() {
        for (char c : accepted_characters()) accepted[static_cast<unsigned char>(c)] = true;
    }
};

const typeable_table& typeable() {
    static const typeable_table table;
    return table;
}

// The line as the line editor would have let it be typed: the characters that cannot be
// typed dropped first, then cut at 150.
void typeable_into(std::string_view line, std::string& kept) {
    const typeable_table& table = typeable();
    kept.clear();
    for (char c : line) {
        if (!table.accepted[static_cast<unsigned char>(c)]) continue;
        kept += c;
        if (kept.size() == phrase_text_length) break;
    }
}

bool only_blanks(std::string_view line) {
    return line.find_first_not_of(' ') == std::string_view::npos;
}

std::size_t count_lines(std::string_view text) {
    std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    if (!text.empty() && text.back() != '\n') ++lines;
    return lines;
}

// Draws the bar whenever the whole percentage changes, and ends its line at the end.
struct progress_drawing {
    std::ostream* out = nullptr;
    std::size_t total = 0;
    int shown_percent = -1;

    void update(std::size_t done) {
        if (!out) return;
        int percent = static_cast<int>(done * 100 / total);
        if (percent == shown_percent) return;
        shown_percent = percent;
        *out << '\r' << progress_bar_text(done, total) << std::flush;
    }
    void finish(std::size_t done) {
        if (!out) return;
        *out << '\r' << progress_bar_text(done, total) << '\n' << std::flush;
    }
};

// The whole transcript, or nothing with `why` saying what went wrong.
std::optional<std::string> read_transcript(const file_calls& io, const std::string& name,
                                           std::string& why) {
    owned_file file(io, io.open(io.context, name.c_str(), O_RDONLY, 0));
    if (!file.is_open()) {
        why = "cannot open " + name + ": " + std::strerror(errno);
        return std::nullopt;
    }
    struct stat status {};
    if (io.fstat(io.context, file.fd, &status) == 0 && S_ISDIR(status.st_mode)) {
        why = name + " is a directory";
        return std::nullopt;
    }
    std::string text;
    if (status.st_size > 0) text.reserve(static_cast<std::size_t>(status.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t got = io.read(io.context, file.fd, buffer, sizeof buffer);
        if (got < 0) {
            why = "cannot read " + name + ": " + std::strerror(errno);
            return std::nullopt;
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

}  // namespace

std::string progress_bar_text(std::size_t done, std::size_t total) {
    constexpr std::size_t width = 30;
    std::size_t filled = total == 0 ? width : done * width / total;
    std::size_t percent = total == 0 ? 100 : done * 100 / total;
    std::string bar = "teaching [" + std::string(filled, '#') + std::string(width - filled, '.') +
                      "] ";
    std::string percent_text = std::to_string(percent) + "%";
    bar += std::string(4 - std::min<std::size_t>(4, percent_text.size()), ' ') + percent_text;
    return bar + "  " + std::to_string(done) + "/" + std::to_string(total) + " lines";
}

teach_summary teach_transcript(knowledge_state& state, std::string_view transcript,
                               const teach_options& options) {
    teach_summary summary;
    progress_drawing progress;
    const std::size_t total = count_lines(transcript);
    if (options.progress_bar && total > options.progress_bar_lines) {
        progress.out = options.progress_bar;
        progress.total = total;
    }

    auto note_a_full_file = [&](std::size_t after_line) {
        if (!summary.filled_file.empty()) return;
        struct file_count {
            data_file which;
            const char* kind;
            std::int16_t count;
        };
        for (const file_count& f :
             {file_count{data_file::phrase, "phrase", state.counts.phrase_count},
              file_count{data_file::context, "context", state.counts.context_count},
              file_count{data_file::succession, "succession", state.counts.succession_count}}) {
            if (f.count < largest_record_number) continue;
            summary.filled_file = data_file_name(f.which, state.files.extension);
            summary.filled_kind = f.kind;
            summary.filled_after_line = after_line;
            return;
        }
    };
    note_a_full_file(0);

    std::string line, key;
    std::size_t at = 0;
    while (at < transcript.size()) {
        if (options.stop && *options.stop) {
            summary.stopped = true;
            break;
        }
        std::size_t end = transcript.find('\n', at);
        if (end == std::string_view::npos) end = transcript.size();
        typeable_into(transcript.substr(at, end - at), line);
        at = end + 1;

        const std::uint32_t refused_before = state.steps_without_room;
        if (only_blanks(line)) {
            state.history = conversation_history{};
            ++summary.conversations;
        } else {
            sentence_key_into(line, key);
            if (find_command(key) != command::none) {
                // Not stored, and the history moves as for any sentence not stored.
                const bool learning = state.learning;
                state.learning = false;
                learn_sentence(state, key, line);
                state.learning = learning;
                ++summary.command_words;
            } else {
                learn_sentence(state, key, line);
                ++(state.history.current != 0 ? summary.stored : summary.not_stored);
            }
        }
        ++summary.lines;
        if (state.steps_without_room != refused_before) ++summary.not_stored_wholly;
        note_a_full_file(summary.lines);
        if (options.line_done) options.line_done(summary.lines);
        progress.update(summary.lines);
    }
    if (progress.out) progress.finish(summary.lines);
    return summary;
}

int teach_command(const file_calls& io, const std::string& transcript_file,
                  std::string_view extension, std::ostream& out, std::ostream& err,
                  const teach_options& options) {
    std::string why;
    std::optional<std::string> transcript = read_transcript(io, transcript_file, why);
    if (!transcript) {
        err << "duvokb: " << why << "; nothing was learned\n";
        return exit_unreadable;
    }
    if (std::size_t nul = transcript->find('\0'); nul != std::string::npos) {
        err << "duvokb: " << transcript_file << " is not a text file (it holds a NUL byte at "
            << "offset " << nul << "); nothing was learned\n";
        return exit_unreadable;
    }
    const std::string names = base_names(extension);
    if (options.stop && *options.stop) {
        out << "interrupted before the first line; nothing was learned\n";
        return 128 + *options.stop;
    }

    // Declared before the base: the files opened through the layer close before it goes.
    mirrored_files mirror{&io, {}};
    const file_calls mirrored_io = mirrored_file_calls(mirror);
    opened_knowledge_base base;
    try {
        base = open_knowledge_base(extension, mirrored_io);
    } catch (const data_file_error& error) {
        err << "duvokb: " << describe_data_file_error(error) << "; nothing was learned\n";
        return exit_unreadable;
    }

    knowledge_state state;
    state.files = std::move(base.files);
    state.counts = base.counts;
    teach_summary summary;
    try {
        summary = teach_transcript(state, *transcript, options);
    } catch (const failure& f) {
        // As in duvo: the records written so far stay, the counters are not saved.
        close_record_files(state.files);
        err << "duvokb: " << failure_report(f) << "(" << failure_reason(f)
            << "): learning stopped part-way; the counters were not saved\n";
        return exit_problems;
    }
    try {
        save_counters(state.files, state.counts);
    } catch (const failure& f) {
        err << "duvokb: " << failure_report(f) << "(" << failure_reason(f)
            << "): the counters could not be saved\n";
        return exit_problems;
    }

    if (summary.stopped) {
        out << "interrupted after " << summary.lines << " lines; the counters are saved\n";
    }
    out << teach_summary_text(summary, transcript_file, names, state.counts);
    if (summary.stopped) return 128 + *options.stop;
    return summary.not_stored_wholly > 0 ? exit_not_all_stored : exit_done;
}

std::string teach_summary_text(const teach_summary& summary, const std::string& transcript_file,
                               std::string_view names, const counters& now) {
    std::string text = "taught " + transcript_file + ": " +
                       counted(static_cast<long>(summary.lines), "line") + " (" +
                       std::to_string(summary.stored) + " stored, " +
                       std::to_string(summary.not_stored) + " not stored, " +
                       counted(static_cast<long>(summary.command_words), "command word") + ", " +
                       counted(static_cast<long>(summary.conversations), "blank line") + "); " +
                       std::string(names) + " now hold " + counters_text(now) + ".";
    if (!summary.filled_file.empty()) {
        text += " The " + summary.filled_kind + " file " + summary.filled_file + " is full: ";
        text += summary.filled_after_line == 0
                    ? std::string("it held 32,767 records before the first line.")
                    : "it reached 32,767 records with line " +
                          std::to_string(summary.filled_after_line) + " of " + transcript_file +
                          ".";
    }
    if (summary.not_stored_wholly > 0) {
        text += " " + counted(static_cast<long>(summary.not_stored_wholly), "line") +
                " could not be stored wholly for want of room.";
    }
    return wrapped_summary(text);
}

}  // namespace duvo
