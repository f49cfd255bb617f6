#pragma once
// The knowledge state that the driver owns and hands to the learning and the answer
// choice: the base's files, counters and generator, with the history and the learning
// switch of the conversation whose turn it is (a base with several conversations keeps
// each one's apart and puts it here for its turn).
#include <cstdint>

#include "knowledge/answer_choice.h"
#include "knowledge/conversation_history.h"
#include "storage/counters_file.h"
#include "storage/records.h"

namespace duvo {

struct knowledge_state {
    knowledge_files files;
    counters counts;
    conversation_history history;
    bool learning = true;
    answer_generator generator;
    // Learning steps that stored nothing, only ever raised: for want of room (a new record
    // for a file that holds 32767), or because the count or total to raise was already at
    // 32767.
    std::uint32_t steps_without_room = 0;
    std::uint32_t steps_at_count_limit = 0;
};

}  // namespace duvo
