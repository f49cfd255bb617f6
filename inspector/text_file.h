#pragma once
// Whole text files that duvokb reads and writes beside a knowledge base: the transcript of
// teach, the text of export and import; and standard input in place of a file to read.
#include <csignal>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "host/file_calls.h"
#include "host/owned_file.h"

namespace duvo {

// The most that import reads: far above a full export of a base.
inline constexpr std::size_t largest_import_text = 64u * 1024 * 1024;

// The file open for reading, when it is a regular file of at most `most` bytes; opened
// without blocking, so that a FIFO or a device is refused at once. Nothing, with `why`
// saying what went wrong, otherwise.
std::optional<owned_file> open_text_file(const file_calls& io, const std::string& name,
                                         std::size_t most, std::string& why);

// The whole file (as open_text_file opens it), or nothing with `why` saying what went wrong.
std::optional<std::string> read_text_file(const file_calls& io, const std::string& name,
                                          std::size_t most, std::string& why);

// The name that stands for standard input where a file to read is named, and what the
// messages call it then.
inline constexpr std::string_view standard_input_name = "-";
inline constexpr std::string_view standard_input_text = "standard input";

// "standard input" for "-", else the name itself.
std::string shown_name(const std::string& name);

// Standard input read to its end, at most `most` bytes; nothing, with `why` saying what
// went wrong, when a read fails or it holds more. When `stop` is given, a signal that sets
// it ends the wait for more input, as if the input had failed.
std::optional<std::string> read_standard_input(const file_calls& io, std::size_t most,
                                               const volatile std::sig_atomic_t* stop,
                                               std::string& why);

// Replaces the file with `text` as a whole: refused at once, with nothing written, where
// the name is a link that may not be followed (file_safety.h), a FIFO, a device, a
// directory or another user's file. The text goes to a temporary beside the file (created
// afresh, owner-only), flushed, given the old file's mode and renamed over it, so that a
// failure leaves the old file whole. False with `why` on a failure.
bool write_text_file(const file_calls& io, const std::string& name, std::string_view text,
                     std::string& why);

}  // namespace duvo
