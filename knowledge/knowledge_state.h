#pragma once
// The run-wide knowledge state that the driver owns and hands to the learning and the
// answer choice.
#include "knowledge/answer_choice.h"
#include "knowledge/conversation_history.h"
#include "knowledge/counters_file.h"
#include "knowledge/records.h"

namespace duvo {

struct knowledge_state {
    knowledge_files files;
    counters counts;
    conversation_history history;
    bool learning = true;
    answer_generator generator;
};

}  // namespace duvo
