#pragma once
// Opening a knowledge base for the commands that read it whole and may replace it
// (export, rebuild, forget, merge, teach): under the writer's lock for as long as it
// stays open, with a change that a kill interrupted finished first, and the records in
// use read into memory.
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "storage/base_image.h"
#include "storage/records.h"

namespace duvo {

struct base_for_change {
    knowledge_files files;
    base_image image;
    std::string names;  // "DUVO1 to DUVO4", for messages
};

// The base, or nothing with one line on `err` ("duvokb: WHY; " + nothing_done) when it is
// in use, cannot be opened, or (with `must_be_sound`) check finds problems in it.
std::optional<base_for_change> open_for_change(const file_calls& io, std::string_view extension,
                                               bool must_be_sound, std::string_view nothing_done,
                                               std::ostream& err);

// Gives up the lock; the counters file is left as it is.
void close_base(base_for_change& base);

// Replaces the open base by `image` (safely, see storage/base_replacement.h) and closes
// it. False, with the failure report and a line about the `what` base on `err`, when the
// new base could not be written.
bool replace_base(base_for_change& base, const base_image& image, std::string_view what,
                  std::ostream& err);

}  // namespace duvo
