#pragma once
// What the 16-bit record numbers of the knowledge-base files limit: how long a walk along
// links can soundly be, and which number a counter can give a new record.
#include <cstdint>

#include "host/failure.h"
#include "storage/records.h"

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

// Whether a counter can give a new record a number: not when it is at 32767 (the file is
// full), nor when it is below `lowest_sound` (only a damaged counters file holds such a
// value, and the number would be one already in use).
inline bool can_number_a_record(std::int16_t counter, std::int16_t lowest_sound) {
    return counter >= lowest_sound && counter < largest_record_number;
}

// The counter raised by one and the new value as the new record's number, or 0 and the
// counter unchanged when it cannot give one.
inline record_number take_next_number(std::int16_t& counter, std::int16_t lowest_sound) {
    if (!can_number_a_record(counter, lowest_sound)) return 0;
    return ++counter;
}

}  // namespace duvo
