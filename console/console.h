#pragma once
// The console: the screen and the keyboard together, with the map that turns the keyboard's
// scan codes into key codes (built by the key reader).
#include <array>
#include <cstdint>

#include "console/text_screen.h"
#include "host/host.h"

namespace duvo {

// Position k (0-based here) holds the scan code that gives key code 128 + k.
using extended_key_map = std::array<std::uint8_t, 104>;
extended_key_map build_extended_key_map();

// As the line editor and the driver use it.
struct console {
    text_screen screen;
    keyboard* keys = nullptr;
    extended_key_map key_map = build_extended_key_map();
};

}  // namespace duvo
