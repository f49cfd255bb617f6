#pragma once
// Walks along links read from the knowledge-base files: the phrase tree, follow lists and
// context lists.

#include "knowledge/failure.h"
#include "knowledge/records.h"

namespace duvo {

// A file holds at most 32767 records, so no sound tree path or chain visits more records
// than that. A longer walk goes round a cycle of damaged links; it ends with failure 5 (a
// value out of range) instead of running for ever.
struct walk_guard {
    int visited = 0;
    void visit(int where = __builtin_LINE()) {
        if (++visited > largest_record_number) fail(failure_out_of_range, where);
    }
};

// The number a counter gives its next record, or 0 when there is none to give: the counter
// is at 32767 (the file is full) or below `lowest_sound` (a damaged counters file). The
// counter is raised only when a number is given.
inline record_number take_next_number(std::int16_t& counter, std::int16_t lowest_sound) {
    if (counter < lowest_sound || counter >= largest_record_number) return 0;
    return ++counter;
}

}  // namespace duvo
