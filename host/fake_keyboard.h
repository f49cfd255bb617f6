#pragma once
// A keyboard for tests: hands out a script of key presses in order; once the script has
// run out, next_key reports that the run must end (as the real keyboard does on a signal).
// Given the display, it keeps the image shown at each wait for a key.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "host/fake_display.h"
#include "host/host.h"

namespace duvo {

struct fake_keyboard {
    std::deque<key_press> script;           // what is still to come, first key first
    int taken = 0;                          // key presses handed out so far
    bool ran_out = false;                   // a wait for a key found the script empty
    const fake_display* display = nullptr;  // when set, at_key keeps its image at each wait
    std::vector<screen_image> at_key;       // the screen as it stood when key k was taken
    std::function<void()> on_key;           // called at every wait for a key
    keyboard keys;                          // hand &keys to the console

    fake_keyboard();
    fake_keyboard(const fake_keyboard&) = delete;
    fake_keyboard& operator=(const fake_keyboard&) = delete;

    // Each byte of the text as a key press with that character code.
    fake_keyboard& type(std::string_view text);
    // Key presses without a character, by their PC scan codes.
    fake_keyboard& press(std::initializer_list<std::uint8_t> scan_codes);
    fake_keyboard& press(std::uint8_t scan_code) { return press({scan_code}); }
    // The text's key presses, then Enter.
    fake_keyboard& line(std::string_view text);
    std::size_t size() const { return script.size(); }
};

// PC scan codes of the keys that tests press most.
namespace scan {
inline constexpr std::uint8_t shift_tab = 15, f1 = 59, f10 = 68, home = 71, up = 72, page_up = 73,
                              left = 75, right = 77, end = 79, down = 80, page_down = 81,
                              insert = 82, del = 83, f11 = 133, f12 = 134;
}  // namespace scan

}  // namespace duvo
