#pragma once
// Names of the four knowledge-base files, formed from the command line. duvo, duvoinit
// and duvokb all use this one rule, so the same argument always names the same files.
#include <cstddef>
#include <string>
#include <string_view>

namespace duvo {

enum class data_file { phrase = 1, context = 2, succession = 3, counters = 4 };

// Bytes of the character that starts at `at`: a whole well-formed UTF-8 character, or 1
// for a byte that starts none (so text that is not UTF-8 counts one character a byte).
std::size_t character_length(std::string_view text, std::size_t at);

// The first three characters of the command-line text after its leading blanks; a
// character of several UTF-8 bytes counts as one and is never cut.
std::string data_file_extension(std::string_view command_line);

// False when the extension would name a file outside the current directory.
bool extension_stays_in_directory(std::string_view extension);

// Why no program may use this extension (a "/" in it, or a control character: below 32,
// or 127), in a few words for a message; empty when it can be used.
std::string extension_refusal(std::string_view extension);

// The extension in double quotes for a message, control characters as \xHH.
std::string shown_extension(std::string_view extension);

// "DUVO1." + extension, a to z made capitals; "DUVO1" when the extension is empty.
std::string data_file_name(data_file which, std::string_view extension);

}  // namespace duvo
