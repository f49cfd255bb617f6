/*
 * Translates terminal input into PC key presses, starting from escape sequences, capability names
 * or typed characters. make_sequences pairs byte sequences with private integer codes that pack a
 * key and its modifiers, or a character; decode_private_code later unpacks such a code and passes
 * it to pc_key or pc_alt_key. The encoding and decoding sides agree only through the base
 * constants and the order of named_key, so a change to either must suit both. Apart from the
 * sequence table, built once on first use, the data is constant, and input with no PC equivalent
 * gives an empty optional.
 */
#include "host/terminal_keys.h"

#include <array>

#include "host/terminal_glyphs.h"

namespace duvo::terminal_keys {

namespace {

constexpr key_press character(std::uint8_t c) { return {c, 0}; }
constexpr key_press scan(std::uint8_t code) { return {0, code}; }

// One column per modifier, because the PC reported a different code for each: Left gives scan code
// 75 plain, 115 with Ctrl and 155 with Alt. Rows must follow the order of named_key; a row left
// out at the end would compile and become an all-zero key press.
struct pc_codes {
    key_press plain, shifted, control, alternate;
};

// Indexed by named_key.
constexpr std::array<pc_codes, static_cast<std::size_t>(named_key::count)> pc_table = {{
    {scan(59), scan(84), scan(94), scan(104)},                // F1
    {scan(60), scan(85), scan(95), scan(105)},                // F2
    {scan(61), scan(86), scan(96), scan(106)},                // F3
    {scan(62), scan(87), scan(97), scan(107)},                // F4
    {scan(63), scan(88), scan(98), scan(108)},                // F5
    {scan(64), scan(89), scan(99), scan(109)},                // F6
    {scan(65), scan(90), scan(100), scan(110)},               // F7
    {scan(66), scan(91), scan(101), scan(111)},               // F8
    {scan(67), scan(92), scan(102), scan(112)},               // F9
    {scan(68), scan(93), scan(103), scan(113)},               // F10
    {scan(133), scan(135), scan(137), scan(139)},             // F11
    {scan(134), scan(136), scan(138), scan(140)},             // F12
    {scan(72), scan(72), scan(141), scan(152)},               // Up
    {scan(80), scan(80), scan(145), scan(160)},               // Down
    {scan(75), scan(75), scan(115), scan(155)},               // Left
    {scan(77), scan(77), scan(116), scan(157)},               // Right
    {scan(71), scan(71), scan(119), scan(151)},               // Home
    {scan(79), scan(79), scan(117), scan(159)},               // End
    {scan(82), scan(82), scan(146), scan(162)},               // Insert
    {scan(83), scan(83), scan(147), scan(163)},               // Delete
    {scan(73), scan(73), scan(132), scan(153)},               // Page Up
    {scan(81), scan(81), scan(118), scan(161)},               // Page Down
    {scan(76), scan(76), scan(143), scan(76)},                // keypad 5
    {character(9), scan(15), scan(148), scan(165)},           // Tab
    {character(13), character(13), character(10), scan(28)},  // Enter
    {character(8), character(8), character(127), scan(14)},   // Backspace
    {character(27), character(27), character(27), scan(1)},   // Esc
}};

// Scan codes of the letter keys, a to z.
constexpr std::array<std::uint8_t, 26> letter_scan_codes = {
    30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
    49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44,
};

// The private codes: a named key with its modifiers, Alt with a character, or a plain
// character (the keypad in application mode).
constexpr int named_base = private_code_first;              // + key * 16 + modifiers
// The three ranges must not overlap. Named keys need 27 * 16 = 432 codes, well under the 0x800
// available, and Alt characters stop at 127, well under the next 0x400.
constexpr int alt_base = private_code_first + 0x800;        // + character
constexpr int character_base = private_code_first + 0xC00;  // + character

// Sixteen codes per key leave the low four bits for modifiers. Ctrl+Left is 0x4000 + 14 * 16 + 4 =
// 0x40E4, which decode_private_code splits back into 14 and 4; the mask keeps stray bits from
// spilling into the next key.
int named_code(named_key key, int modifiers) {
    return named_base + static_cast<int>(key) * 16 + (modifiers & 15);
}

std::vector<bound_sequence> make_sequences() {
    std::vector<bound_sequence> table;
    auto bind = [&](std::string bytes, int code) { table.push_back({std::move(bytes), code}); };
    const std::string esc = "\x1b";

    struct final_letter {
        char letter;
        named_key key;
        bool also_csi;  // CSI letter as well as SS3 letter
    };
    const final_letter letters[] = {
        {'A', named_key::up, true},    {'B', named_key::down, true}, {'C', named_key::right, true},
        {'D', named_key::left, true},  {'H', named_key::home, true}, {'F', named_key::end, true},
        {'E', named_key::begin, true}, {'P', named_key::f1, false},  {'Q', named_key::f2, false},
        {'R', named_key::f3, false},   {'S', named_key::f4, false},
    };
    for (const auto& l : letters) {
        bind(esc + "O" + l.letter, named_code(l.key, 0));
        if (l.also_csi) bind(esc + "[" + l.letter, named_code(l.key, 0));
        // The parameter on the wire is the modifier bits plus 1, so Esc [1;5D has m = 5, bits 4,
        // and means Ctrl+Left. Starting at 2 skips the unmodified form, bound above.
        for (int m = 2; m <= 8; ++m) {
            bind(esc + "[1;" + std::to_string(m) + l.letter, named_code(l.key, m - 1));
            // Older xterms and some of their imitators put the modifier after SS3.
            if (!l.also_csi)
                bind(esc + "O" + std::to_string(m) + l.letter, named_code(l.key, m - 1));
        }
    }

    struct tilde_number {
        int number;
        named_key key;
    };
    // The numbers have gaps (16 and 22 are absent) and repeat Home and End under two numbers each,
    // so they are listed instead of computed from the key.
    const tilde_number tildes[] = {
        {1, named_key::home}, {2, named_key::insert},  {3, named_key::del},
        {4, named_key::end},  {5, named_key::page_up}, {6, named_key::page_down},
        {7, named_key::home}, {8, named_key::end},     {11, named_key::f1},
        {12, named_key::f2},  {13, named_key::f3},     {14, named_key::f4},
        {15, named_key::f5},  {17, named_key::f6},     {18, named_key::f7},
        {19, named_key::f8},  {20, named_key::f9},     {21, named_key::f10},
        {23, named_key::f11}, {24, named_key::f12},
    };
    for (const auto& t : tildes) {
        std::string number = std::to_string(t.number);
        bind(esc + "[" + number + "~", named_code(t.key, 0));
        for (int m = 2; m <= 8; ++m)
            bind(esc + "[" + number + ";" + std::to_string(m) + "~", named_code(t.key, m - 1));
    }
    // The Linux console and rxvt send Shift+F3 to Shift+F10 as F13 to F20.
    const tilde_number shifted[] = {
        {25, named_key::f3}, {26, named_key::f4}, {28, named_key::f5}, {29, named_key::f6},
        {31, named_key::f7}, {32, named_key::f8}, {33, named_key::f9}, {34, named_key::f10},
    };
    for (const auto& t : shifted)
        bind(esc + "[" + std::to_string(t.number) + "~", named_code(t.key, shift));
    // The Linux console's F1 to F5.
    const char linux_f[] = {'A', 'B', 'C', 'D', 'E'};
    // The cast relies on f1 to f5 being the first five enumerators, in order.
    for (int i = 0; i < 5; ++i)
        bind(esc + "[[" + linux_f[i], named_code(static_cast<named_key>(i), 0));
    // rxvt's Shift and Ctrl with the arrows.
    const char arrows[] = {'a', 'b', 'c', 'd'};
    // Right comes before left here, to match the letters c and d; named_key has them the other way
    // round.
    const named_key arrow_keys[] = {named_key::up, named_key::down, named_key::right,
                                    named_key::left};
    for (int i = 0; i < 4; ++i) {
        bind(esc + "[" + arrows[i], named_code(arrow_keys[i], shift));
        bind(esc + "O" + arrows[i], named_code(arrow_keys[i], ctrl));
    }
    // Shift+Tab: CSI Z, or Esc Tab on the Linux console.
    bind(esc + "[Z", named_code(named_key::tab, shift));
    // CSI Z already implies Shift, so that bit stays set whatever the parameter says: m = 5 gives
    // ctrl | shift, which pc_key resolves to the Ctrl column.
    for (int m = 2; m <= 8; ++m)
        bind(esc + "[1;" + std::to_string(m) + "Z", named_code(named_key::tab, (m - 1) | shift));
    bind(esc + "\t", named_code(named_key::tab, shift));
    // The keypad in application mode (keypad mode switches it on in many terminals).
    bind(esc + "OM", named_code(named_key::enter, 0));
    // The sixteen letters j to y line up with the sixteen characters of the string: j is '*', and
    // p, six further on, is '0'.
    for (char c = 'j'; c <= 'y'; ++c)
        bind(esc + "O" + c, character_base + ("*+,-./0123456789"[c - 'j']));
    bind(esc + "OX", character_base + '=');
    // Alt: Esc followed by the key. Esc [ and Esc O begin other sequences.
    for (int c = 1; c < 128; ++c) {
        // Tab is already bound to Shift+Tab above. Leaving out '[' and 'O' means that Alt+[ and
        // Alt+Shift+O get no binding, though Alt+o does.
        if (c == '[' || c == 'O' || c == '\t' || c == 27) continue;
        // Binding only what pc_alt_key knows drops the control codes 28 to 31, so each Alt code in
        // the table decodes to a key press.
        if (pc_alt_key(static_cast<char>(c))) bind(esc + static_cast<char>(c), alt_base + c);
    }
    return table;
}

}  // namespace

// The key must be below count, as it indexes the table unchecked. The tests run from the strongest
// modifier to the weakest, so Ctrl+Alt+Left takes the Alt column.
key_press pc_key(named_key key, int modifiers) {
    const pc_codes& codes = pc_table[static_cast<std::size_t>(key)];
    if (modifiers & (alt | meta)) return codes.alternate;
    if (modifiers & ctrl) return codes.control;
    if (modifiers & shift) return codes.shifted;
    return codes.plain;
}

std::optional<key_press> pc_alt_key(char typed) {
    const unsigned char c = static_cast<unsigned char>(typed);
    // Both cases share one table, since the scan code names the key and not the character: 'q' and
    // 'Q' both give 16.
    if (c >= 'a' && c <= 'z') return scan(letter_scan_codes[c - 'a']);
    if (c >= 'A' && c <= 'Z') return scan(letter_scan_codes[c - 'A']);
    // Ctrl+Alt+letter: the PC keyboard gave Alt+letter.
    switch (c) {
        // These must be handled before the control-letter range below, which would take 8 for
        // Ctrl+H and 13 for Ctrl+M.
        case 8:
        case 127: return scan(14);  // Alt+Backspace
        case 13: return scan(28);   // Alt+Enter
        default: break;
    }
    // Control codes count from Ctrl+A = 1, so 1 gives the scan code of A, 30. Tab (9) is left out
    // and ends as no key.
    if (c >= 1 && c <= 26 && c != 9) return scan(letter_scan_codes[c - 1]);
    static constexpr const char digit_row[] = "1234567890-=";
    static constexpr const char digit_row_shifted[] = "!@#$%^&*()_+";
    // The row's codes run on from 120: '1' and '!' give 120, '0' gives 129, '=' and '+' give 131.
    // Stopping at 12 keeps the strings' closing NUL from matching c = 0.
    for (int i = 0; i < 12; ++i)
        if (c == static_cast<unsigned char>(digit_row[i]) ||
            c == static_cast<unsigned char>(digit_row_shifted[i]))
            return scan(static_cast<std::uint8_t>(120 + i));
    struct mark_key {
        char plain, shifted;
        std::uint8_t scan_code;
    };
    static constexpr mark_key marks[] = {
        {'[', '{', 26},  {']', '}', 27}, {';', ':', 39}, {'\'', '"', 40}, {'`', '~', 41},
        {'\\', '|', 43}, {',', '<', 51}, {'.', '>', 52}, {'/', '?', 53},
    };
    for (const auto& m : marks)
        if (typed == m.plain || typed == m.shifted) return scan(m.scan_code);
    if (c == ' ') return character(' ');  // the PC gave Alt+Space as a blank
    return std::nullopt;
}

std::optional<key_press> pc_typed_character(char32_t typed) {
    // As a character, 0 would give a key press with both parts zero, because character 0 marks a
    // key that has only a scan code.
    if (typed == 0) return scan(3);         // Ctrl+2 (Ctrl+@, Ctrl+Space)
    if (typed == 127) return character(8);  // the Backspace key of most terminals
    if (typed < 128) return character(static_cast<std::uint8_t>(typed));
    // Beyond ASCII the code point is looked up in the PC set, so U+00E9 (e acute) becomes 130.
    if (auto pc = cp437_from_typed(typed)) return character(*pc);
    return std::nullopt;
}

std::optional<key_press> pc_key_from_capability(std::string_view name) {
    struct capability_key {
        const char* stem;
        named_key key;
    };
    static constexpr capability_key stems[] = {
        {"kUP", named_key::up},         {"kDN", named_key::down},   {"kLFT", named_key::left},
        {"kRIT", named_key::right},     {"kHOM", named_key::home},  {"kEND", named_key::end},
        {"kIC", named_key::insert},     {"kDC", named_key::del},    {"kPRV", named_key::page_up},
        {"kNXT", named_key::page_down}, {"kBEG", named_key::begin},
    };
    // The size test comes first because back() needs a non-empty name. Names without a digit from
    // 2 to 8 at the end, such as plain "kLFT", are turned away here.
    if (name.size() < 2 || name.back() < '2' || name.back() > '8') return std::nullopt;
    // The digit is xterm's parameter: "kLFT5" gives 5 - 1 = 4, Ctrl, and the stem "kLFT" is left
    // for the lookup.
    int modifiers = name.back() - '1';
    name.remove_suffix(1);
    for (const auto& s : stems)
        if (name == s.stem) return pc_key(s.key, modifiers);
    return std::nullopt;
}

std::optional<key_press> decode_private_code(int code) {
    if (code < private_code_first || code > private_code_last) return std::nullopt;
    // The ranges are tested from the highest base down, so each test needs only its lower bound.
    if (code >= character_base) {
        int c = code - character_base;
        if (c < 1 || c > 126) return std::nullopt;
        return character(static_cast<std::uint8_t>(c));
    }
    if (code >= alt_base) {
        int c = code - alt_base;
        if (c < 1 || c > 127) return std::nullopt;
        return pc_alt_key(static_cast<char>(c));
    }
    int index = (code - named_base) / 16;
    // The named range has room for 128 keys but only 27 exist; this check keeps pc_key inside its
    // table.
    if (index >= static_cast<int>(named_key::count)) return std::nullopt;
    return pc_key(static_cast<named_key>(index), (code - named_base) % 16);
}

const std::vector<bound_sequence>& bound_sequences() {
    // Built at the first call and kept until the program ends, so callers may hold on to the
    // reference.
    static const std::vector<bound_sequence> table = make_sequences();
    return table;
}

}  // namespace duvo::terminal_keys
