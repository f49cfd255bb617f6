#pragma once
// The knowledge of a base without its record numbers: every phrase with its text, its
// follow list and its context list, each list in its order. rebuild, forget and merge
// change a model and write it back as a base renumbered so that the phrase tree is
// balanced.
#include <cstdint>
#include <string>
#include <vector>

#include "storage/base_image.h"

namespace duvo {

struct model_follow {
    int phrase = 0;  // index into knowledge_model::phrases
    std::int16_t count = 0;
};

struct model_context {
    int before = 0;  // index into knowledge_model::phrases
    std::int16_t follow_total = 0;
    std::vector<model_follow> follows;
};

struct model_phrase {
    phrase_bytes record{};  // the text field as stored; the integers are not used
    std::string key;
    std::int16_t follow_total = 0;
    std::vector<model_follow> follows;
    std::vector<model_context> contexts;
};

// phrases[0] is phrase 1, the root and the greeting.
struct knowledge_model {
    std::vector<model_phrase> phrases;
};

// The model of a sound image (check_base_image finds nothing): phrases[i] is record i + 1.
knowledge_model model_of(const base_image& image);

// How many records of each file the model needs.
counters records_needed(const knowledge_model& model);

// The model as a base: phrases[0] becomes record 1 and stays the root; each side of it
// is built from the median of its keys down, so the tree is at most 2 + log2(phrases)
// deep; the records are numbered level by level, and the lists in the order of their
// owners. The model must fit (records_needed at most 32767 each).
base_image balanced_image(const knowledge_model& model);

// The depth of the phrase tree from record 1 (1 for the root alone) of a sound image.
int tree_depth(const base_image& image);

}  // namespace duvo
