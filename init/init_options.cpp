/*
 * Splits a leading option word off the command line.
 */
#include "init/init_options.h"

namespace duvo {

init_options parse_init_options(std::string_view command_line) {
    constexpr std::string_view if_absent_word = "--if-absent";
    init_options options;
    std::size_t start = command_line.find_first_not_of(' ');
    // substr throws for a start past the end, so an all-blank line starts at its end.
    if (start == std::string_view::npos) start = command_line.size();
    std::string_view rest = command_line.substr(start);
    // The word must end at a blank or the end: "--if-absentX" is an argument.
    if (rest.substr(0, if_absent_word.size()) == if_absent_word &&
        (rest.size() == if_absent_word.size() || rest[if_absent_word.size()] == ' ')) {
        options.if_absent = true;
        rest.remove_prefix(if_absent_word.size());
        options.argument = std::string(rest);
    } else {
        options.argument = std::string(command_line);
    }
    return options;
}

}  // namespace duvo
