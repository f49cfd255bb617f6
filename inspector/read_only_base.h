#pragma once
// Opening a knowledge base for the commands that only look at it: the record files are
// opened for reading only, so no record operation of these commands can change them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "knowledge/counters_file.h"
#include "knowledge/records.h"

namespace duvo {

struct read_only_base {
    knowledge_files files;
    counters counts;        // from the counters file, or raised by raise_counters
    counters saved_counts;  // from the counters file
    // Whole records in each file, from its length.
    std::int64_t phrase_records = 0;
    std::int64_t context_records = 0;
    std::int64_t succession_records = 0;
    std::string names;  // "DUVO1.TST to DUVO4.TST", for messages
};

// The base, or nothing with `why` saying which file could not be used and why.
std::optional<read_only_base> open_read_only(std::string_view extension, const file_calls& io,
                                             std::string& why);

// Raises the counters as duvo does at start-up, to cover the records that a run which
// ended without saving its counters left in the files. Reads only.
void raise_counters(read_only_base& base);

void close_read_only(read_only_base& base);

// Closes the base's files when it goes out of scope, a failed read included.
struct read_only_closer {
    read_only_base& base;
    ~read_only_closer() { close_read_only(base); }
};

// "DUVO1 to DUVO4" or "DUVO1.TST to DUVO4.TST".
std::string base_names(std::string_view extension);

}  // namespace duvo
