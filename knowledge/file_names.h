#pragma once
// Names of the four knowledge-base files, formed from the command line. duvo, duvoinit
// and duvokb all use this one rule, so the same argument always names the same files.
#include <string>
#include <string_view>

namespace duvo {

enum class data_file { phrase = 1, context = 2, succession = 3, counters = 4 };

// The command line after the program's name: the arguments joined by single blanks.
std::string command_line_text(int argc, char** argv);

// The first three characters of the command-line text after its leading blanks.
std::string data_file_extension(std::string_view command_line);

// False when the extension would name a file outside the current directory.
bool extension_stays_in_directory(std::string_view extension);

// "DUVO1." + extension, a to z made capitals; "DUVO1" when the extension is empty.
std::string data_file_name(data_file which, std::string_view extension);

}  // namespace duvo
