#pragma once
// Teach's learning done the plain way, as the reference that duvokb teach (which learns in
// memory and writes in batches) is held against, and as a figure of what learning through
// the files costs: every line of a transcript learned with learn_sentence through the
// record files of an open base, as duvo learns typed sentences, one line after another.
#include <algorithm>
#include <string>
#include <string_view>

#include "console/text_normalisation.h"
#include "console/typed_line.h"
#include "inspector/inspector.h"
#include "knowledge/command_words.h"
#include "knowledge/learning.h"
#include "storage/file_names.h"

namespace duvo::testing {

// Learns the lines of `transcript` into an open knowledge base, the summary counted as
// teach counts it. The caller opens the base and saves the counters.
inline teach_summary teach_transcript_through_files(knowledge_state& state,
                                                    std::string_view transcript) {
    teach_summary summary;
    auto note_a_full_file = [&](std::size_t after_line) {
        if (!summary.filled_file.empty()) return;
        const struct {
            data_file which;
            const char* kind;
            std::int16_t count;
        } files[] = {{data_file::phrase, "phrase", state.counts.phrase_count},
                     {data_file::context, "context", state.counts.context_count},
                     {data_file::succession, "succession", state.counts.succession_count}};
        for (const auto& f : files) {
            if (f.count < largest_record_number) continue;
            summary.filled_file = data_file_name(f.which, state.files.extension);
            summary.filled_kind = f.kind;
            summary.filled_after_line = after_line;
            return;
        }
    };
    note_a_full_file(0);
    std::string line, key;
    for (std::size_t at = 0; at < transcript.size();) {
        std::size_t end = transcript.find('\n', at);
        if (end == std::string_view::npos) end = transcript.size();
        typed_line_into(transcript.substr(at, end - at), line);
        at = end + 1;
        const std::uint32_t refused_before = state.steps_without_room;
        if (line.find_first_not_of(' ') == std::string::npos) {
            // A blank line: a new conversation, after the greeting.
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
    }
    return summary;
}

}  // namespace duvo::testing
