#pragma once
// How what a terminal sends becomes the key presses of a PC keyboard: a character code,
// or character 0 and the PC scan code of a key without a character. Free of curses, so
// that the tables can be checked on their own; host/terminal.cpp binds them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"

namespace duvo::terminal_keys {

// The keys a terminal reports by escape sequences.
enum class named_key : std::uint8_t {
    f1,
    f2,
    f3,
    f4,
    f5,
    f6,
    f7,
    f8,
    f9,
    f10,
    f11,
    f12,
    up,
    down,
    left,
    right,
    home,
    end,
    insert,
    del,
    page_up,
    page_down,
    begin,  // keypad 5 without Num Lock
    tab,
    enter,
    backspace,
    escape,
    count
};

// Modifier bits as xterm numbers them in its sequences (parameter minus 1).
inline constexpr int shift = 1;
inline constexpr int alt = 2;
inline constexpr int ctrl = 4;
inline constexpr int meta = 8;  // taken as Alt

// The PC key press for a named key with modifiers. As the PC keyboard did: Alt wins over
// Ctrl, Ctrl over Shift, and Shift leaves the cursor keys as they are.
key_press pc_key(named_key key, int modifiers);

// The PC key press for Alt with a typed character (a terminal sends Esc and the
// character): the scan code of the key that carries the character on a US keyboard.
std::optional<key_press> pc_alt_key(char typed);

// A character that the terminal delivered as typed (a Unicode code point): Enter as 13,
// Backspace as 8 whichever byte it sends, NUL (Ctrl+2) as its scan code, characters
// outside ASCII as their PC character codes; nothing for what the PC cannot type.
std::optional<key_press> pc_typed_character(char32_t typed);

// The PC key press for an ncurses extended key capability name such as "kLFT5" (Ctrl+Left)
// or "kDC3" (Alt+Delete).
std::optional<key_press> pc_key_from_capability(std::string_view name);

// Key codes of our own that the sequence table is bound to, far above ncurses' own codes
// (which go up to KEY_MAX, 0777, plus a few hundred for a terminal's extended keys) and
// below 0x10000, the largest code that curses can bind.
inline constexpr int private_code_first = 0x4000;
inline constexpr int private_code_last = 0x4FFF;
std::optional<key_press> decode_private_code(int code);

struct bound_sequence {
    std::string bytes;
    int code;  // a private code
};

// The xterm-style sequences, plain and with Shift, Alt and Ctrl, with the forms that the
// Linux console, screen, tmux and rxvt send for the same keys; Esc followed by a
// character for Alt; the keypad in application mode.
const std::vector<bound_sequence>& bound_sequences();

}  // namespace duvo::terminal_keys
