#pragma once
// The run-wide knowledge state that the driver owns and hands to the learning and the
// answer choice, and the operations on it.
#include <cstdint>
#include <string>
#include <string_view>

#include "knowledge/counters_file.h"
#include "knowledge/records.h"

namespace duvo {

// The phrase just said (current), the one before it (previous) and the one before that
// (earlier); 0 = no phrase. Phrase 1 stands for the greeting.
struct conversation_history {
    record_number earlier = 0;
    record_number previous = 0;
    record_number current = 1;
};

// The 32-bit linear congruential generator of the answer choice.
struct answer_generator {
    std::uint32_t state = 0;
};

struct knowledge_state {
    knowledge_files files;
    counters counts;
    conversation_history history;
    bool learning = true;
    answer_generator generator;
    // Learning steps that stored nothing for want of room: a new record for a file that
    // holds 32767, or a count or total already at 32767. Only ever raised.
    std::uint32_t steps_without_room = 0;
};

// The phrase tree: the number of the phrase whose key equals `key`, appending a record
// for `line` when there is none. 0 when the key is new and the phrase file already holds
// 32767 phrases: the sentence is then not stored and nothing is written.
record_number find_or_add_phrase(knowledge_state& state, std::string_view key,
                                 std::string_view line);

// Learning what follows what. A step that would raise a count or total past 32767, or
// needs a new record when its file already holds 32767, writes nothing.
void learn_follow(knowledge_state& state, record_number a, record_number b);
void learn_context(knowledge_state& state, record_number a, record_number b);
void learn_follow_in_context(knowledge_state& state, record_number a, record_number b,
                             record_number c);
// True when a sentence with this key is not stored even with learning on.
bool key_names_the_program_or_is_empty(std::string_view key);
void learn_sentence(knowledge_state& state, std::string_view key, std::string_view line);
void confirm_answer(knowledge_state& state);

// The generator: seeded with the binary32 pattern of the float nearest to
// phrase_count x seconds since midnight.
void seed_generator(answer_generator& generator, std::int16_t phrase_count, double seconds);
// A draw 1 in n: 1 + floor(r x n), with r the next number in [0, 1). An n below 1 (only
// from damaged files) still makes the draw and gives 1.
int draw(answer_generator& generator, int n);

// Moves the history on, sets current to the chosen phrase and returns its text.
std::string choose_answer(knowledge_state& state);

}  // namespace duvo
