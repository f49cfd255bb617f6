/*
 * Turns a command line into a program_options value, then into the text and exit status for a
 * help, version or wrong line. The line is read first, the result goes to answer_help_or_version,
 * and exit_status_of gives the status once that returns true. Reading ends early at a help or
 * version word or an unknown option, so words after it have no effect.
 */
#include "knowledge/program_options.h"

#include <algorithm>
#include <cstdio>

namespace duvo {

bool program_options::has(std::string_view flag) const {
    return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

program_options read_program_options(int argc, char** argv,
                                     const std::vector<std::string_view>& own_flags, int first) {
    program_options options;
    std::vector<std::string> arguments;
    bool options_end = false;
    for (int i = first; i < argc; ++i) {
        const std::string_view word = argv[i];
        // The size test sends "-" alone and an empty word to the arguments, and keeps word[0] from
        // being read when there is no character.
        if (options_end || word.size() < 2 || word[0] != '-') {
            arguments.emplace_back(word);
            continue;
        }
        if (word == "--") {
            options_end = true;
            continue;
        }
        // Asked before own_flags, so a program's own list cannot take over "-h", "--help" or
        // "--version".
        if (const program_request asked = help_or_version_word(word);
            asked != program_request::run) {
            options.request = asked;
            return options;
        }
        if (std::find(own_flags.begin(), own_flags.end(), word) != own_flags.end()) {
            if (!options.has(word)) options.flags.emplace_back(word);
            continue;
        }
        options.request = program_request::wrong;
        options.wrong = "unknown option '" + std::string(word) + "'";
        return options;
    }
    // Counted only after the loop: "a b --help" still gives help, while "a b" is wrong and the
    // message names b.
    if (arguments.size() > 1) {
        options.request = program_request::wrong;
        options.wrong = "one argument only, not also '" + arguments[1] + "'";
        return options;
    }
    if (!arguments.empty()) options.argument = arguments.front();
    return options;
}

program_request help_or_version_word(std::string_view word) {
    if (word == "--help" || word == "-h") return program_request::help;
    if (word == "--version") return program_request::version;
    return program_request::run;
}

std::string help_or_version_text(program_request request, std::string_view program,
                                 std::string_view usage) {
    if (request == program_request::help) return std::string(usage);
    std::string text(program);
    text.append(" ").append(duvo_version).append("\n");
    return text;
}

std::string wrong_line_text(std::string_view program, std::string_view why,
                            std::string_view usage) {
    std::string text(program);
    text.append(": ").append(why).append("\n");
    // A usage without a new line is taken whole, since find then gives npos.
    text.append(usage.substr(0, usage.find('\n'))).append("\n");
    text.append("Try '").append(program).append(" --help' for more information.\n");
    return text;
}

bool answer_help_or_version(const program_options& options, std::string_view program,
                            const char* usage) {
    switch (options.request) {
        case program_request::run: return false;
        case program_request::help:
        case program_request::version:
            // The temporary string lives until fputs returns, so its c_str() stays valid for the
            // call.
            std::fputs(help_or_version_text(options.request, program, usage).c_str(), stdout);
            return true;
        case program_request::wrong:
            std::fputs(wrong_line_text(program, options.wrong, usage).c_str(), stderr);
            return true;
    }
    return false;
}

int exit_status_of(const program_options& options) {
    return options.request == program_request::wrong ? 2 : 0;
}

}  // namespace duvo
