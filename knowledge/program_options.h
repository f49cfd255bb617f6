#pragma once
// The two words that every program answers instead of using a knowledge base, and the
// "--" that lets an argument be such a word all the same.
#include <string>
#include <string_view>

#include "knowledge/version.h"

namespace duvo {

enum class program_request { run, help, version };

struct program_options {
    program_request request = program_request::run;
    std::string argument;  // the command-line text that names the knowledge base
};

// The words argv[first] to argv[argc - 1]: --help or --version when that word is the
// only one; otherwise the words joined by blanks as the argument, a first word "--" taken
// away first, so that "-- --help" names the extension "--H" and no base is unreachable.
program_options read_program_options(int argc, char** argv, int first = 1);

// The same rule for the rest of a command line already joined into one text, after a
// first word of a program's own: leading blanks skipped, then "--help" or "--version" as
// the whole text, or a word "--" taken away before the argument.
program_options read_program_options(std::string_view text);

// Answers --help (the usage) or --version ("PROGRAM " and duvo_version) on standard output; true when
// the request was one of them and the program has nothing more to do.
bool answer_help_or_version(const program_options& options, std::string_view program,
                            const char* usage);

}  // namespace duvo
