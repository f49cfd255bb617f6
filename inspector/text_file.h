#pragma once
// Whole text files that duvokb reads and writes beside a knowledge base: the transcript of
// teach, the text of export and import.
#include <optional>
#include <string>

#include "host/file_calls.h"

namespace duvo {

// The whole file, or nothing with `why` saying what went wrong.
std::optional<std::string> read_text_file(const file_calls& io, const std::string& name, std::string& why);

// Creates the file, or empties it, and writes `text`; false with `why` on a failure.
bool write_text_file(const file_calls& io, const std::string& name, std::string_view text, std::string& why);

}  // namespace duvo
