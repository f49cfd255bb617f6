#pragma once
// Opening a knowledge base for the commands that read it whole and may replace it
// (export, rebuild, forget, merge, teach): the writable open with the image, under the
// writer's lock for as long as it stays open, and duvokb's one line on err when it fails.
#include <iosfwd>
#include <optional>
#include <string_view>

#include "storage/base_image.h"
#include "storage/opened_base.h"

namespace duvo {

// The base with its image, or nothing with one line on `err` ("duvokb: WHY; " +
// nothing_done) when it is in use, cannot be opened, or (with `must_be_sound`) check finds
// problems in it. With `in_use` given, a base in use sets it instead, and says nothing.
std::optional<opened_base> open_for_change(const file_calls& io, std::string_view extension,
                                           bool must_be_sound, std::string_view nothing_done,
                                           std::ostream& err, bool* in_use = nullptr);

// Replaces the open base by `image` (safely, see storage/base_replacement.h) and closes
// it. False, with the failure report and a line about the `what` base on `err`, when the
// new base could not be written.
bool replace_base(opened_base& base, const base_image& image, std::string_view what,
                  std::ostream& err);

}  // namespace duvo
