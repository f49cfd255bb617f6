#include "knowledge/program_options.h"

#include <algorithm>
#include <cstdio>

namespace duvo {

program_options read_program_options(int argc, char** argv, int first) {
    program_options options;
    if (argc - first == 1) {
        const std::string_view word = argv[first];
        if (word == "--help") options.request = program_request::help;
        if (word == "--version") options.request = program_request::version;
        if (options.request != program_request::run) return options;
    }
    if (first < argc && std::string_view(argv[first]) == "--") ++first;
    for (int i = first; i < argc; ++i) {
        if (i > first) options.argument += ' ';
        options.argument += argv[i];
    }
    return options;
}

program_options read_program_options(std::string_view text) {
    program_options options;
    const std::size_t start = text.find_first_not_of(' ');
    std::string_view rest = start == std::string_view::npos ? std::string_view() : text.substr(start);
    if (rest == "--help") {
        options.request = program_request::help;
        return options;
    }
    if (rest == "--version") {
        options.request = program_request::version;
        return options;
    }
    if (rest == "--" || rest.substr(0, 3) == "-- ") {
        rest.remove_prefix(std::min<std::size_t>(3, rest.size()));
        options.argument = std::string(rest);
        return options;
    }
    options.argument = std::string(text);
    return options;
}

bool answer_help_or_version(const program_options& options, std::string_view program,
                            const char* usage) {
    if (options.request == program_request::help) {
        std::fputs(usage, stdout);
        return true;
    }
    if (options.request == program_request::version) {
        std::printf("%.*s %.*s\n", static_cast<int>(program.size()), program.data(),
                    static_cast<int>(duvo_version.size()), duvo_version.data());
        return true;
    }
    return false;
}

}  // namespace duvo
