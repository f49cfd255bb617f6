#pragma once
// Opening a knowledge base for the commands that only look at it: the record files are
// opened for reading only, so no record operation of these commands can change them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/base_replacement.h"
#include "storage/counters_file.h"
#include "storage/file_names.h"
#include "storage/records.h"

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

// The base, or nothing with `why` saying which file could not be used and why. The
// files are in the current directory, or in `directory` when it is not empty.
std::optional<read_only_base> open_read_only(std::string_view extension, const file_calls& io,
                                             std::string& why, std::string_view directory = {});

// Raises the counters as duvo does at start-up, to cover the records that a run which
// ended without saving its counters left in the files. Reads only.
void raise_counters(read_only_base& base);

void close_read_only(read_only_base& base);

// Where a whole change of this user's waits beside the base, the base is read from now on
// as that change leaves it (the next open for writing finishes it), through `view`, which
// must outlive the base's files. False, changing nothing, when no such change waits.
bool read_as_changed(read_only_base& base, changed_view& view);

// Closes the base's files when it goes out of scope, a failed read included.
struct read_only_closer {
    read_only_base& base;
    ~read_only_closer() { close_read_only(base); }
};

// "DUVO1 to DUVO4" or "DUVO1.TST to DUVO4.TST"; "DIR/DUVO1 to DIR/DUVO4" with a directory.
std::string base_names(std::string_view extension, std::string_view directory = {});

// The name of one of the files in `directory` (the current one when empty).
std::string file_in(std::string_view directory, data_file which, std::string_view extension);

}  // namespace duvo
