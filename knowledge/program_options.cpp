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
        if (options_end || word.size() < 2 || word[0] != '-') {
            arguments.emplace_back(word);
            continue;
        }
        if (word == "--") {
            options_end = true;
            continue;
        }
        if (word == "--help" || word == "-h") {
            options.request = program_request::help;
            return options;
        }
        if (word == "--version") {
            options.request = program_request::version;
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
    if (arguments.size() > 1) {
        options.request = program_request::wrong;
        options.wrong = "one argument only, not also '" + arguments[1] + "'";
        return options;
    }
    if (!arguments.empty()) options.argument = arguments.front();
    return options;
}

bool answer_help_or_version(const program_options& options, std::string_view program,
                            const char* usage) {
    const auto name_size = static_cast<int>(program.size());
    switch (options.request) {
        case program_request::run: return false;
        case program_request::help: std::fputs(usage, stdout); return true;
        case program_request::version:
            std::printf("%.*s %.*s\n", name_size, program.data(),
                        static_cast<int>(duvo_version.size()), duvo_version.data());
            return true;
        case program_request::wrong: {
            const std::string_view text = usage;
            const std::string_view first_line = text.substr(0, text.find('\n'));
            std::fprintf(stderr, "%.*s: %s\n%.*s\nTry '%.*s --help' for more information.\n",
                         name_size, program.data(), options.wrong.c_str(),
                         static_cast<int>(first_line.size()), first_line.data(), name_size,
                         program.data());
            return true;
        }
    }
    return false;
}

int exit_status_of(const program_options& options) {
    return options.request == program_request::wrong ? 2 : 0;
}

}  // namespace duvo
