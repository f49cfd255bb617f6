// The tables that turn what a terminal sends into PC key presses.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "console/key_reader.h"
#include "host/terminal_glyphs.h"
#include "host/terminal_keys.h"

using namespace duvo;
using namespace duvo::terminal_keys;

namespace {

// Takes each bound sequence through decode_private_code and files the key under its bytes, so that
// a test can look up what a terminal sends. A code that does not decode is reported and left out
// of the map.
std::map<std::string, key_press> decoded_sequences() {
    std::map<std::string, key_press> decoded;
    for (const auto& s : bound_sequences()) {
        auto key = decode_private_code(s.code);
        EXPECT_TRUE(key.has_value()) << "code " << s.code;
        // EXPECT_TRUE lets the loop go on after a failure, so reading the optional needs a check
        // of its own.
        if (key) decoded[s.bytes] = *key;
    }
    return decoded;
}

// Writes Esc as \E for the failure messages, so that they do not send a live sequence to the
// terminal the tests run on: Esc [ A is shown as \E[A.
std::string printable(const std::string& bytes) {
    std::string text;
    for (char c : bytes) text += c == '\x1b' ? std::string("\\E") : std::string(1, c);
    return text;
}

}  // namespace

// The bytes must be unique, but not the keys: Esc O P and Esc [ 11 ~ both give scan code 59 in the
// next test. The set's insert tells of a repeat by returning false.
TEST(TerminalKeys, EachSequenceIsBoundOnceToACodeOfOurOwnRange) {
    std::set<std::string> seen;
    for (const auto& s : bound_sequences()) {
        EXPECT_TRUE(seen.insert(s.bytes).second) << printable(s.bytes);
        EXPECT_GE(s.code, private_code_first);
        EXPECT_LE(s.code, private_code_last);
        EXPECT_EQ(s.bytes[0], '\x1b');
        // Two bytes at least, so that a lone Esc is never bound and stays a key of its own.
        EXPECT_GE(s.bytes.size(), 2u);
    }
    // Esc [ and Esc O begin other sequences, so they cannot stand for Alt keys themselves.
    EXPECT_EQ(seen.count("\x1b["), 0u);
    EXPECT_EQ(seen.count("\x1bO"), 0u);
}

// Where the character after Esc is a hex digit the literal is written in two parts: "\x1ba" in one
// piece would be read as the single number 0x1ba, not as Esc and a.
TEST(TerminalKeys, SequencesGiveThePcKeys) {
    // xterm sends modifiers as 1 plus Shift 1, Alt 2 and Ctrl 4. So 6 is Ctrl+Shift, expected to
    // give 94 as Ctrl alone (5) does, and 7 is Ctrl+Alt, expected to give 104 as Alt alone (3)
    // does.
    struct sequence_case {
        const char* bytes;
        // Either a scan code with character 0, as {0, 59}, or a character with scan code 0, as
        // {'0', 0} for Esc O p.
        key_press pc;
    } cases[] = {
        {"\x1bOP", {0, 59}},
        {"\x1b[11~", {0, 59}},
        {"\x1b[[A", {0, 59}},
        {"\x1b[1;2P", {0, 84}},
        {"\x1bO2P", {0, 84}},
        {"\x1b[1;5P", {0, 94}},
        {"\x1b[1;3P", {0, 104}},
        {"\x1b[1;7P", {0, 104}},
        {"\x1b[1;6P", {0, 94}},
        {"\x1b[21~", {0, 68}},
        {"\x1b[21;2~", {0, 93}},
        {"\x1b[23~", {0, 133}},
        {"\x1b[24;2~", {0, 136}},
        {"\x1b[24;5~", {0, 138}},
        {"\x1b[24;3~", {0, 140}},
        {"\x1b[25~", {0, 86}},
        {"\x1b[34~", {0, 93}},  // the Linux console's Shift+F3, F10
        {"\x1b[A", {0, 72}},
        {"\x1bOA", {0, 72}},
        {"\x1b[1;2A", {0, 72}},
        {"\x1b[1;5A", {0, 141}},
        {"\x1b[1;3A", {0, 152}},
        {"\x1b[D", {0, 75}},
        {"\x1b[1;5D", {0, 115}},
        {"\x1bOd", {0, 115}},
        {"\x1b[1;5C", {0, 116}},
        {"\x1b[1;3D", {0, 155}},
        {"\x1b[1;2D", {0, 75}},
        {"\x1b[H", {0, 71}},
        {"\x1bOH", {0, 71}},
        {"\x1b[1~", {0, 71}},
        {"\x1b[7~", {0, 71}},
        {"\x1b[1;5H", {0, 119}},
        {"\x1b[F", {0, 79}},
        {"\x1b[4~", {0, 79}},
        {"\x1b[1;5F", {0, 117}},
        {"\x1b[2~", {0, 82}},
        {"\x1b[3~", {0, 83}},
        {"\x1b[3;5~", {0, 147}},
        {"\x1b[5~", {0, 73}},
        {"\x1b[6~", {0, 81}},
        {"\x1b[5;5~", {0, 132}},
        {"\x1b[6;5~", {0, 118}},
        {"\x1b[E", {0, 76}},
        {"\x1b[Z", {0, 15}},
        {"\x1b\t", {0, 15}},
        {"\x1bq", {0, 16}},
        {"\x1bQ", {0, 16}},
        {"\x1bp", {0, 25}},
        {"\x1b"
         "a",
         {0, 30}},
        {"\x1bl", {0, 38}},
        {"\x1bz", {0, 44}},
        {"\x1bm", {0, 50}},
        {"\x1bo", {0, 24}},
        {"\x1b\x11", {0, 16}},
        {"\x1b"
         "1",
         {0, 120}},
        {"\x1b"
         "0",
         {0, 129}},
        {"\x1b-", {0, 130}},
        {"\x1b=", {0, 131}},
        {"\x1b!", {0, 120}},
        {"\x1b+", {0, 131}},
        {"\x1b;", {0, 39}},
        {"\x1b\x7f", {0, 14}},
        {"\x1b\r", {0, 28}},
        {"\x1b ", {' ', 0}},
        {"\x1bOM", {13, 0}},
        {"\x1bOp", {'0', 0}},
        {"\x1bOy", {'9', 0}},
        {"\x1bOk", {'+', 0}},
        {"\x1bOX", {'=', 0}},
    };
    auto decoded = decoded_sequences();
    for (const auto& c : cases) {
        auto at = decoded.find(c.bytes);
        // Ends the test at a sequence that is not bound, because the lines below read through the
        // iterator.
        ASSERT_NE(at, decoded.end()) << printable(c.bytes);
        EXPECT_EQ(at->second.character, c.pc.character) << printable(c.bytes);
        EXPECT_EQ(at->second.scan_code, c.pc.scan_code) << printable(c.bytes);
    }
}

// Goes the other way round: starts from the scan codes of the key map and asks which of them no
// sequence gives. The exact set is compared, so a key that is lost and a 114 that becomes
// reachable both fail.
TEST(TerminalKeys, EveryKeyOfTheMapButCtrlPrtScCanArrive) {
    std::set<int> reachable;
    for (const auto& [bytes, key] : decoded_sequences())
        if (key.character == 0) reachable.insert(key.scan_code);
    std::set<int> missing;
    for (int scan : build_extended_key_map())
        if (!reachable.count(scan)) missing.insert(scan);
    // Ctrl+PrtSc: no terminal passes Print Screen on to a program.
    EXPECT_EQ(missing, std::set<int>{114});
}

// nullopt marks a character without a code in the PC set. A typed zero must become the extended
// key {0, 3}, since character 0 is what marks an extended key, and 0x7F must give 8 just as 0x08
// does.
TEST(TerminalKeys, TypedCharacters) {
    struct typed_case {
        char32_t typed;
        std::optional<key_press> pc;
    } cases[] = {
        {U'a', key_press{'a', 0}},      {U'\r', key_press{13, 0}},
        {U'\n', key_press{10, 0}},      {0x7F, key_press{8, 0}},
        {0x08, key_press{8, 0}},        {0x03, key_press{3, 0}},
        {0x1A, key_press{26, 0}},       {0x1B, key_press{27, 0}},
        {0, key_press{0, 3}},           {U'\u00BF', key_press{168, 0}},
        {U'\u00E9', key_press{130, 0}}, {U'\u00C7', key_press{128, 0}},
        {U'\u00A0', key_press{255, 0}}, {U'\u03B2', key_press{0xE1, 0}},
        {U'\u20AC', std::nullopt},      {U'\u4E2D', std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = pc_typed_character(c.typed);
        // Once both sides agree on having a value, a filled got means that c.pc can be read too.
        ASSERT_EQ(got.has_value(), c.pc.has_value()) << std::hex << static_cast<unsigned>(c.typed);
        if (got) {
            EXPECT_EQ(got->character, c.pc->character)
                << std::hex << static_cast<unsigned>(c.typed);
            EXPECT_EQ(got->scan_code, c.pc->scan_code)
                << std::hex << static_cast<unsigned>(c.typed);
        }
    }
}

// The digit that ends a name is the same modifier number as in the sequences: kLFT5 gives 115 like
// Esc [1;5D, and kUP7 gives 152, the code of Alt+Up. A name without a digit, or with 9, must give
// nothing.
TEST(TerminalKeys, ExtendedCapabilityNames) {
    struct name_case {
        const char* name;
        int scan_code;  // 0: not a key name we know
    } cases[] = {
        {"kLFT5", 115}, {"kRIT5", 116}, {"kHOM5", 119}, {"kEND5", 117}, {"kPRV5", 132},
        {"kNXT5", 118}, {"kDC3", 163},  {"kRIT2", 77},  {"kUP7", 152},  {"kDN5", 145},
        {"kIC5", 146},  {"kLFT", 0},    {"kxIN", 0},    {"kLFT9", 0},   {"", 0},
    };
    for (const auto& c : cases) {
        auto got = pc_key_from_capability(c.name);
        if (c.scan_code == 0) {
            EXPECT_FALSE(got.has_value()) << c.name;
        } else {
            ASSERT_TRUE(got.has_value()) << c.name;
            EXPECT_EQ(got->scan_code, c.scan_code) << c.name;
        }
    }
}

// The trip from byte to glyph and back can succeed for all of 128 to 255 just when no two of them
// share a glyph. Lower bytes are checked by example, as 0 and 32 both show as a blank.
TEST(TerminalGlyphs, ThePcCharacterSet) {
    for (int b = 128; b < 256; ++b) {
        auto back = cp437_from_typed(cp437_glyph(static_cast<std::uint8_t>(b)));
        ASSERT_TRUE(back.has_value()) << b;
        EXPECT_EQ(*back, b);
    }
    EXPECT_EQ(cp437_to_utf8("\xC9\xCD\xBB"), "\u2554\u2550\u2557");
    EXPECT_EQ(cp437_to_utf8("HI \x82\xA8"), "HI \u00E9\u00BF");
    // The length is given because the literal begins with a zero byte, at which a plain C string
    // would end.
    EXPECT_EQ(cp437_to_utf8(std::string("\x00\x01\x7F", 3)), " \u263A\u2302");
    EXPECT_EQ(cp437_glyph(' '), U' ');
}
