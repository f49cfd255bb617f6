#pragma once
// The options every program takes, read the way Linux programs read them: an option may
// stand anywhere on the line until a word "--", after which every word is an argument.
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/version.h"

namespace duvo {

enum class program_request { run, help, version, wrong };

struct program_options {
    program_request request = program_request::run;
    std::string argument;  // the one word that names the knowledge base, if any
    // The program's own options that were given, each once however often it was given.
    std::vector<std::string> flags;
    // With request wrong: what is wrong with the line, for a message.
    std::string wrong;

    bool has(std::string_view flag) const;
};

// The words argv[first] to argv[argc - 1]. "--help" or "-h" and "--version" anywhere
// before "--" ask for those, the first one met winning; one of `own_flags` is noted in
// flags; any other word that starts with "-" (but "-" alone) before "--" is an unknown
// option; at most one other word, the argument, else the line is wrong too.
program_options read_program_options(int argc, char** argv,
                                     const std::vector<std::string_view>& own_flags = {},
                                     int first = 1);

// What a word asks for: help for "--help" or "-h", version for "--version", else run.
program_request help_or_version_word(std::string_view word);

// The answer to --help (the usage) or --version ("PROGRAM 1.2.0" and a new line).
std::string help_or_version_text(program_request request, std::string_view program,
                                 std::string_view usage);

// The answer to a wrong line: "PROGRAM: WHY", the first line of the usage, and where to
// read more, each on its own line.
std::string wrong_line_text(std::string_view program, std::string_view why, std::string_view usage);

// Answers --help (the usage) or --version ("PROGRAM 1.2.0") on standard output, or a wrong
// line on standard error with the usage line ("PROGRAM: WHY", the first line of the usage,
// and where to read more). True when the program has nothing more to do; then
// exit_status_of tells it how to end.
bool answer_help_or_version(const program_options& options, std::string_view program,
                            const char* usage);

// The exit status of a program that answer_help_or_version answered: 2 for a wrong line.
int exit_status_of(const program_options& options);

}  // namespace duvo
