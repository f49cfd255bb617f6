#include "knowledge/program_options.h"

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

}  // namespace duvo
