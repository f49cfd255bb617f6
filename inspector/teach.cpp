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
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "console/line_editor.h"
#include "console/text_normalisation.h"
#include "console/typed_line.h"
#include "host/failure.h"
#include "inspector/base_opening.h"
#include "inspector/inspector.h"
#include "inspector/listing.h"
#include "inspector/summary_text.h"
#include "inspector/text_file.h"
#include "knowledge/command_words.h"
#include "knowledge/image_learning.h"
#include "knowledge/knowledge_model.h"
#include "knowledge/learning.h"
#include "storage/base_replacement.h"
#include "storage/file_names.h"
#include "storage/knowledge_base.h"
#include "storage/opened_base.h"
#include "storage/record_kinds.h"

namespace duvo {
namespace {

// Sixteen characters at a time, in a vector of the compilers' own extension (the machine's
// vector instructions where it has them): each byte all ones where the line editor lets
// the user type the character, from the ranges of line_characters.
using sixteen_bytes = unsigned char __attribute__((vector_size(16)));

sixteen_bytes typeable_bytes(sixteen_bytes x) {
    const sixteen_bytes letter = (x | 0x20) - 'a';  // both cases of a to z become 0 to 25
    return (sixteen_bytes)((letter < 26) | ((x - '0') < 12) | ((x - ' ') < 2) | ((x - '\'') < 3) |
                           ((x - ',') < 4) | (x == '?'));
}

// The characters the line editor lets the user type, as a table (1 for those), and
// whether the sixteen at a time agree with it for every character (else only the table is
// used).
struct typeable_table {
    std::array<unsigned char, 256> accepted{};
    bool sixteen_agree = true;
    typeable_table() {
        for (char c : line_characters) accepted[static_cast<unsigned char>(c)] = 1;
        for (int first = 0; first < 256; first += 16) {
            sixteen_bytes x;
            for (int i = 0; i < 16; ++i) x[i] = static_cast<unsigned char>(first + i);
            const sixteen_bytes typed = typeable_bytes(x);
            for (int i = 0; i < 16; ++i)
                if ((typed[i] != 0) != (accepted[static_cast<std::size_t>(first + i)] != 0))
                    sixteen_agree = false;
        }
    }
};

const typeable_table& typeable() {
    static const typeable_table table;
    return table;
}

// How many of the sixteen bytes at `bytes` come before the first that cannot be typed (16:
// none).
std::size_t typeable_run(const unsigned char* bytes) {
    sixteen_bytes x;
    std::memcpy(&x, bytes, sizeof x);
    const sixteen_bytes typed = typeable_bytes(x);
    std::uint64_t halves[2];
    std::memcpy(halves, &typed, sizeof halves);
    for (std::size_t half = 0; half < 2; ++half) {
        const std::uint64_t not_typed = ~halves[half];
        if (not_typed == 0) continue;
        const int before = std::endian::native == std::endian::little ? std::countr_zero(not_typed)
                                                                      : std::countl_zero(not_typed);
        return 8 * half + static_cast<std::size_t>(before) / 8;
    }
    return 16;
}

// Where the first character of text[from, limit) that cannot be typed is, or limit.
std::size_t typeable_up_to(const typeable_table& table, std::string_view text, std::size_t from,
                           std::size_t limit) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t end = from;
    // Sixteen characters a step, the rest one at a time.
    while (table.sixteen_agree && limit - end >= 16) {
        const std::size_t run = typeable_run(bytes + end);
        end += run;
        if (run < 16) return end;
    }
    while (end < limit && table.accepted[bytes[end]]) ++end;
    return end;
}

// The line of `text` that starts at `at`, as duvo takes a line from outside, and `at`
// moved past its end. Most lines can be typed whole: one scan then finds the line's end
// (the line end cannot be typed) and the line is a view of the text; the others are made
// in `kept`.
std::string_view next_typeable_line(const typeable_table& table, std::string_view text,
                                    std::size_t& at, std::string& kept) {
    const std::size_t start = at;
    std::size_t end =
        typeable_up_to(table, text, start, std::min(text.size(), start + phrase_text_length));
    if (end == text.size() || text[end] == '\n') {
        at = end + 1;
        return text.substr(start, end - start);
    }
    end = text.find('\n', end);
    if (end == std::string_view::npos) end = text.size();
    typed_line_into(text.substr(start, end - start), kept);
    at = end + 1;
    return kept;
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

}  // namespace

std::string progress_bar_text(std::size_t done, std::size_t total) {
    constexpr std::size_t width = 30;
    std::size_t filled = total == 0 ? width : done * width / total;
    std::size_t percent = total == 0 ? 100 : done * 100 / total;
    std::string bar =
        "teaching [" + std::string(filled, '#') + std::string(width - filled, '.') + "] ";
    std::string percent_text = std::to_string(percent) + "%";
    bar += std::string(4 - std::min<std::size_t>(4, percent_text.size()), ' ') + percent_text;
    return bar + "  " + std::to_string(done) + "/" + std::to_string(total) + " lines";
}

namespace {

// What the loop of teach asks of a way of learning: learn(key, line) learns a sentence
// (true when it was stored), pass(key, line) moves the history as for a sentence not
// stored, restart() starts a new conversation, steps_without_room() and
// steps_at_count_limit() count the steps that found no room or met a counter's limit, and
// counts() gives the counters.
//
// Learning in memory, on an image of the base.
struct learning_in_memory {
    image_learner& learner;

    bool learn(std::string_view key, std::string_view line) {
        learn_sentence(learner, key, line);
        return learner.history.current != 0;
    }
    void pass(std::string_view key, std::string_view line) {
        learner.learning = false;
        learn_sentence(learner, key, line);
        learner.learning = true;
    }
    void restart() { learner.history = conversation_history{}; }
    std::uint32_t steps_without_room() const { return learner.steps_without_room; }
    std::uint32_t steps_at_count_limit() const { return learner.steps_at_count_limit; }
    counters counts() const { return learner.image.counts; }
};

// The bar, drawn only when asked for and the transcript has more lines than the least
// for a bar. The lines are counted only then: counting them is no small part of the work.
template <typename LineCount>
progress_drawing progress_for(const teach_options& options, LineCount line_count) {
    progress_drawing progress;
    if (!options.progress_bar) return progress;
    const std::size_t total = line_count();
    if (total > options.progress_bar_lines) {
        progress.out = options.progress_bar;
        progress.total = total;
    }
    return progress;
}

// Notes the first record file to fill up, and after which line.
void note_a_full_file(teach_summary& summary, const counters& now, std::string_view extension,
                      std::size_t after_line) {
    if (!summary.filled_file.empty()) return;
    const std::int16_t highest =
        std::max({now.phrase_count, now.context_count, now.succession_count});
    if (highest < largest_record_number) return;
    for (const record_kind& kind : record_kinds) {
        if (counter_of(now, kind.file) < largest_record_number) continue;
        summary.filled_file = data_file_name(kind.file, extension);
        summary.filled_kind = kind.name;
        summary.filled_after_line = after_line;
        return;
    }
}

// One line of the transcript: a blank line starts a new conversation, a command word is
// passed over as duvo passes it, any other line is learned. `key` is room for its key.
template <typename Learning>
void teach_one_line(Learning& learning, std::string_view line, std::string& key,
                    teach_summary& summary) {
    const std::uint32_t refused_before = learning.steps_without_room();
    const std::uint32_t limited_before = learning.steps_at_count_limit();
    if (only_blanks(line)) {
        learning.restart();
        ++summary.conversations;
    } else {
        sentence_key_into(line, key);
        if (find_command(key) != command::none) {
            // Not stored, and the history moves as for any sentence not stored.
            learning.pass(key, line);
            ++summary.command_words;
        } else {
            ++(learning.learn(key, line) ? summary.stored : summary.not_stored);
        }
    }
    ++summary.lines;
    if (learning.steps_without_room() != refused_before) ++summary.not_stored_wholly;
    if (learning.steps_at_count_limit() != limited_before) ++summary.at_count_limit;
}

// The loop of teach over the lines of a transcript, through a way of learning as above;
// `after_line` runs after each line.
// The transcript comes as `next_chunk` gives it, whole lines at a time; `line_count` gives
// the number of its lines, asked only for a bar.
template <typename Chunks, typename LineCount, typename Learning, typename AfterLine>
teach_summary teach_lines(Chunks next_chunk, LineCount line_count, std::string_view extension,
                          const teach_options& options, Learning& learning, AfterLine after_line) {
    teach_summary summary;
    progress_drawing progress = progress_for(options, line_count);
    note_a_full_file(summary, learning.counts(), extension, 0);

    const typeable_table& table = typeable();
    std::string kept, key;
    std::string_view transcript;
    // Line by line, a chunk of whole lines at a time.
    while (!summary.stopped && next_chunk(transcript)) {
        for (std::size_t at = 0; at < transcript.size();) {
            if (options.stop && *options.stop) {
                summary.stopped = true;
                break;
            }
            teach_one_line(learning, next_typeable_line(table, transcript, at, kept), key, summary);
            note_a_full_file(summary, learning.counts(), extension, summary.lines);
            after_line(summary);
            if (options.line_done) options.line_done(summary.lines);
            progress.update(summary.lines);
        }
    }
    if (progress.out) progress.finish(summary.lines);
    return summary;
}

}  // namespace

namespace {

template <typename Chunks, typename LineCount>
teach_summary teach_chunks_in_memory(
    image_learner& learner, Chunks next_chunk, LineCount line_count, std::string_view extension,
    const teach_options& options,
    const std::function<void(image_learner&, std::size_t)>& batch_done) {
    using clock = std::chrono::steady_clock;
    auto batch_start = clock::now();
    std::size_t batch_lines = 0;
    learning_in_memory learning{learner};
    // A batch ends after so many lines, or after so long.
    auto end_a_batch_when_due = [&](const teach_summary& summary) {
        ++batch_lines;
        const bool by_lines = options.batch_lines != 0 && batch_lines >= options.batch_lines;
        // The clock is looked at now and then only: it costs more than a line.
        const bool by_time = options.batch_lines == 0 && batch_lines % 4096 == 0 &&
                             clock::now() - batch_start >= options.batch_time;
        if (by_lines || by_time) {
            batch_done(learner, summary.lines);
            batch_lines = 0;
            batch_start = clock::now();
        }
    };
    return teach_lines(next_chunk, line_count, extension, options, learning, end_a_batch_when_due);
}

// The longest line teach takes from a file: far beyond any line that anyone types.
constexpr std::size_t longest_transcript_line = 1024 * 1024;
constexpr std::size_t transcript_chunk = 64 * 1024;
// The most that teach takes from standard input, which it holds whole: a larger transcript
// is given as a file.
constexpr std::size_t largest_piped_transcript = 256u * 1024 * 1024;

// The first look over a transcript, a chunk at a time: its lines, or why it is refused (a
// NUL byte, a line too long), before anything is learned.
struct transcript_look {
    std::string name;  // as the messages name it
    std::size_t lines = 0, line_length = 0, offset = 0;

    bool take(std::string_view chunk, std::string& why) {
        if (std::size_t nul = chunk.find('\0'); nul != std::string_view::npos) {
            why = name + " is not a text file (it holds a NUL byte at offset " +
                  std::to_string(offset + nul) + ")";
            return false;
        }
        for (std::size_t at = 0; at < chunk.size();) {
            const std::size_t end = chunk.find('\n', at);
            line_length += (end == std::string_view::npos ? chunk.size() : end) - at;
            if (line_length > longest_transcript_line) {
                why = name + " line " + std::to_string(lines + 1) + " is longer than 1 MiB";
                return false;
            }
            if (end == std::string_view::npos) break;
            ++lines;
            line_length = 0;
            at = end + 1;
        }
        offset += chunk.size();
        return true;
    }
    std::size_t all_lines() const { return lines + (line_length > 0 ? 1 : 0); }
};

// The look over the whole transcript file.
std::optional<std::size_t> look_over_transcript(const file_calls& io, int fd,
                                                const std::string& name, std::string& why) {
    std::string buffer(transcript_chunk, '\0');
    transcript_look look{name};
    for (;;) {
        const ssize_t got =
            io.pread(io.context, fd, buffer.data(), buffer.size(), static_cast<off_t>(look.offset));
        if (got < 0) {
            why = "cannot read " + name + ": " + std::strerror(errno);
            return std::nullopt;
        }
        if (got == 0) break;
        if (!look.take(std::string_view(buffer.data(), static_cast<std::size_t>(got)), why))
            return std::nullopt;
    }
    return look.all_lines();
}

// The look over a transcript held whole.
std::optional<std::size_t> look_over_transcript(std::string_view text, const std::string& name,
                                                std::string& why) {
    transcript_look look{name};
    if (!look.take(text, why)) return std::nullopt;
    return look.all_lines();
}

// The transcript file again from its start, whole lines a chunk at a time.
struct transcript_chunks {
    const file_calls& io;
    int fd;
    off_t offset = 0;
    bool ended = false;
    std::string buffer;
    std::size_t given = 0;  // the bytes of `buffer` given as the last chunk

    bool operator()(std::string_view& chunk) {
        if (ended) return false;
        // What was given before is done with; a line cut by the last read is kept.
        buffer.erase(0, given);
        for (;;) {
            const std::size_t had = buffer.size();
            buffer.resize(had + transcript_chunk);
            const ssize_t got =
                io.pread(io.context, fd, buffer.data() + had, transcript_chunk, offset);
            if (got < 0) fail_errno(errno);
            buffer.resize(had + static_cast<std::size_t>(got));
            offset += got;
            if (got == 0) {
                ended = true;
                chunk = buffer;
                given = buffer.size();
                return !buffer.empty();
            }
            const std::size_t last_end = buffer.rfind('\n');
            if (last_end != std::string::npos) {
                given = last_end + 1;
                chunk = std::string_view(buffer).substr(0, given);
                return true;
            }
        }
    }
};

}  // namespace

teach_summary teach_transcript_in_memory(
    image_learner& learner, std::string_view transcript, std::string_view extension,
    const teach_options& options,
    const std::function<void(image_learner&, std::size_t)>& batch_done) {
    bool given = false;
    return teach_chunks_in_memory(
        learner,
        [&](std::string_view& chunk) {
            return !std::exchange(given, true) && (chunk = transcript, true);
        },
        [&] { return count_lines(transcript); }, extension, options, batch_done);
}

int teach_command(const file_calls& io, const std::string& transcript_file,
                  std::string_view extension, std::ostream& out, std::ostream& err,
                  const teach_options& options) {
    // The transcript is read a chunk at a time, twice: once to refuse a file that is no
    // text before anything is learned, once to learn it. Standard input, which cannot be
    // read twice, is read whole first.
    const std::string name = shown_name(transcript_file);
    std::string why;
    std::optional<owned_file> transcript;
    std::optional<std::string> piped;
    std::optional<std::size_t> line_count;
    if (transcript_file == standard_input_name) {
        piped = read_standard_input(io, largest_piped_transcript, options.stop, why);
        if (piped) line_count = look_over_transcript(*piped, name, why);
    } else {
        transcript = open_text_file(io, transcript_file, static_cast<std::size_t>(-1), why);
        if (transcript) line_count = look_over_transcript(io, transcript->fd, name, why);
    }
    if (!line_count && !(options.stop && *options.stop)) {
        err << "duvokb: " << why << "; nothing was learned\n";
        return exit_unreadable;
    }
    if (options.stop && *options.stop) {
        out << "interrupted before the first line; nothing was learned\n";
        return 128 + *options.stop;
    }

    std::optional<opened_base> base =
        open_for_change(io, extension, true, "nothing was learned", err);
    if (!base) return exit_unreadable;
    const std::string names = base->names;
    // The lines are learned in memory and written a batch at a time, each batch whole or
    // not at all: a kill leaves the base as it was plus the lines of the batches written.
    image_learner learner = start_learning(std::move(*base->image));
    std::size_t lines_written = 0;
    teach_summary summary;
    try {
        std::function<bool(std::string_view&)> chunks;
        if (piped)
            chunks = [&, given = false](std::string_view& chunk) mutable {
                return !std::exchange(given, true) && (chunk = *piped, true);
            };
        else
            chunks = transcript_chunks{io, transcript->fd, 0, false, {}, 0};
        summary = teach_chunks_in_memory(
            learner, chunks, [&] { return *line_count; }, extension, options,
            [&](image_learner& l, std::size_t lines) {
                make_base_change(base->files, base_change_since_last(l));
                lines_written = lines;
            });
        make_base_change(base->files, base_change_since_last(learner));
    } catch (const failure& f) {
        close_base(*base);
        err << "duvokb: " << failure_report(f) << "(" << failure_reason(f)
            << "): learning stopped part-way; " << names << " hold the first "
            << counted(static_cast<long>(lines_written), "line") << " of the transcript\n";
        return exit_problems;
    }
    close_base(*base);
    if (const int depth = tree_depth(learner.image);
        deep_tree(depth, learner.image.counts.phrase_count)) {
        summary.deep_tree = depth;
        summary.rebuild = "duvokb rebuild";
        if (!extension.empty())
            summary.rebuild +=
                std::string(extension.front() == '-' ? " -- " : " ") + std::string(extension);
    }

    if (summary.stopped) {
        out << "interrupted after " << summary.lines << " lines; the counters are saved\n";
    }
    out << teach_summary_text(summary, name, names, learner.image.counts);
    if (summary.stopped) return 128 + *options.stop;
    return summary.not_stored_wholly > 0 ? exit_not_all_stored : exit_done;
}

bool deep_tree(int depth, long phrases) {
    const long balanced = std::bit_width(static_cast<unsigned long>(std::max(phrases, 1L)));
    return depth > 100 && depth > 4 * balanced;
}

std::string teach_summary_text(const teach_summary& summary, const std::string& transcript_file,
                               std::string_view names, const counters& now) {
    std::string text =
        "taught " + transcript_file + ": " + counted(static_cast<long>(summary.lines), "line") +
        " (" + std::to_string(summary.stored) + " stored, " + std::to_string(summary.not_stored) +
        " not stored, " + counted(static_cast<long>(summary.command_words), "command word") + ", " +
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
    if (summary.deep_tree > 0) {
        text += " The phrase tree is now " + std::to_string(summary.deep_tree) +
                " deep, where a balanced one would be " +
                std::to_string(std::bit_width(static_cast<unsigned long>(now.phrase_count))) +
                ": every sentence is looked up slowly until " + summary.rebuild + " balances it.";
    }
    if (summary.at_count_limit > 0) {
        text += " " + counted(static_cast<long>(summary.at_count_limit), "line") +
                " met counts already at their limit of 32,767.";
    }
    return wrapped_summary(text);
}

}  // namespace duvo
