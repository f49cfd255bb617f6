#pragma once
// Where the conversation stands: the last three phrases said.
#include "storage/records.h"

namespace duvo {

// The phrase just said (current), the one before it (previous) and the one before that
// (earlier); 0 = no phrase. Phrase 1 stands for the greeting.
struct conversation_history {
    record_number earlier = 0;
    record_number previous = 0;
    record_number current = 1;
};

}  // namespace duvo
