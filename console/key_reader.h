#pragma once
// The key reader: every key press as one key code 1..255. Keys without a character come
// through extended_key_map as codes 128..231; scan codes outside it as KEY_UNMAPPED.
#include <cstdint>

#include "console/console.h"

namespace duvo {

using key_code = std::uint8_t;

inline constexpr key_code KEY_BACKSPACE = 8;
inline constexpr key_code KEY_ENTER = 13;
inline constexpr key_code KEY_UNMAPPED = 127;
inline constexpr key_code KEY_HOME = 165;
inline constexpr key_code KEY_LEFT = 168;
inline constexpr key_code KEY_RIGHT = 169;
inline constexpr key_code KEY_END = 170;
inline constexpr key_code KEY_INSERT = 173;
inline constexpr key_code KEY_DELETE = 174;

// Thrown by read_key when the keyboard reports that the run must end (a signal).
struct stop_requested {};

// Shows the screen, waits for one key press and returns its key code.
key_code read_key(console& con);

}  // namespace duvo
