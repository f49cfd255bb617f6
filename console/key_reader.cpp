#include "console/key_reader.h"

#include <algorithm>

namespace duvo {

extended_key_map build_extended_key_map() {
    // The scan code at position k gives key code 128 + k.
    static constexpr extended_key_map scan_codes = {
        15,  // Shift+Tab
        16,  17,  18,  19,  20,  21,  22,  23,  24,
        25,                                          // Alt+Q .. Alt+P
        30,  31,  32,  33,  34,  35,  36,  37,  38,  // Alt+A .. Alt+L
        44,  45,  46,  47,  48,  49,  50,            // Alt+Z .. Alt+M
        59,  60,  61,  62,  63,  64,  65,  66,  67,
        68,  // F1 .. F10
        71,  72,  73,  75,  77,  79,  80,  81,  82,
        83,  // Home Up PgUp Left Right End Down PgDn Ins Del
        84,  85,  86,  87,  88,  89,  90,  91,  92,
        93,  // Shift+F1 .. Shift+F10
        94,  95,  96,  97,  98,  99,  100, 101, 102,
        103,  // Ctrl+F1 .. Ctrl+F10
        104, 105, 106, 107, 108, 109, 110, 111, 112,
        113,                      // Alt+F1 .. Alt+F10
        114,                      // Ctrl+PrtSc
        115, 116, 117, 118, 119,  // Ctrl+Left Right End PgDn Home
        120, 121, 122, 123, 124, 125, 126, 127, 128,
        129,                                     // Alt+1 .. Alt+9, Alt+0
        130, 131,                                // Alt+- Alt+=
        132,                                     // Ctrl+PgUp
        133, 134, 135, 136, 137, 138, 139, 140,  // F11 F12, with Shift, Ctrl, Alt
    };
    return scan_codes;
}

key_code read_key(console& con) {
    show_screen(con.screen);
    key_press key;
    if (!con.keys || !con.keys->next_key(con.keys->context, &key)) throw stop_requested{};
    if (key.character != 0) return key.character;
    auto at = std::find(con.key_map.begin(), con.key_map.end(), key.scan_code);
    if (at == con.key_map.end()) return KEY_UNMAPPED;
    return static_cast<key_code>(128 + (at - con.key_map.begin()));
}

}  // namespace duvo
