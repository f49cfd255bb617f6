#pragma once
// The six command words: a typed line whose key is one of them is a command, never learned.
#include <array>
#include <string_view>

namespace duvo {

// The commands, numbered 1 to 6 in the order of command_words; none (0) for any other key.
enum class command : int {
    none = 0,
    bye = 1,
    link = 2,
    print = 3,
    noprint = 4,
    learn = 5,
    nolearn = 6
};

inline constexpr std::array<std::string_view, 6> command_words{"BYE",     "LINK",  "PRINT",
                                                               "NOPRINT", "LEARN", "NOLEARN"};

// The command whose word equals the key, command::none when there is none.
command find_command(std::string_view key);

}  // namespace duvo
