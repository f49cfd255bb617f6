/*
 * Finds a key by exact comparison; "PRINT" at index 2 gives command 3.
 */
#include "knowledge/command_words.h"

#include <cstddef>

namespace duvo {

command find_command(std::string_view key) {
    for (std::size_t i = 0; i < command_words.size(); ++i) {
        if (command_words[i] == key) return static_cast<command>(i + 1);
    }
    return command::none;
}

}  // namespace duvo
