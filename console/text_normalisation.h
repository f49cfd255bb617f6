#pragma once
// The sentence key: the normalised form by which sentences are compared.
#include <array>
#include <string>
#include <string_view>

namespace duvo {

// The text upper-cased (a to z only), without its leading and trailing blanks (code 32
// only; a tab is no blank), then only the blank and the capitals A to Z kept and every
// run of blanks made one blank. Trimming comes first, so a blank at either end survives,
// reduced to one, when a dropped character stood between it and the end.
std::string sentence_key(std::string_view text);

// The same key written into `key`, reusing its storage, for walks that compute a key
// for every record they visit.
void sentence_key_into(std::string_view text, std::string& key);

// What each character becomes in a sentence key: its capital, the blank, or 0 when the
// key drops it.
inline constexpr std::array<unsigned char, 256> key_character_table = [] {
    std::array<unsigned char, 256> table{};
    table[' '] = ' ';
    for (int c = 'A'; c <= 'Z'; ++c) {
        table[static_cast<std::size_t>(c)] = static_cast<unsigned char>(c);
        table[static_cast<std::size_t>(c - 'A' + 'a')] = static_cast<unsigned char>(c);
    }
    return table;
}();

// The characters of sentence_key(text) one at a time, each worked out only when it is
// asked for: a comparison that stops at the first difference computes no more of the key
// than it needs, and blanks at the end of the text are passed over only when the key gets
// to them.
struct key_characters {
    std::string_view rest;     // the text not yet gone through, leading blanks removed
    bool after_blank = false;  // the last character given was the blank
};

inline key_characters start_key_characters(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    return {text, false};
}

// The next character of the key, or -1 after its last.
inline int next_key_character(key_characters& k) {
    while (!k.rest.empty()) {
        unsigned char c = key_character_table[static_cast<unsigned char>(k.rest.front())];
        k.rest.remove_prefix(1);
        if (c == 0) continue;
        if (c == ' ') {
            // Trimming comes before filtering: blanks that end the text are no part of the
            // key, and a run of blanks is one blank.
            while (!k.rest.empty() && k.rest.front() == ' ') k.rest.remove_prefix(1);
            if (k.rest.empty()) return -1;
            if (k.after_blank) continue;
        }
        k.after_blank = c == ' ';
        return c;
    }
    return -1;
}

}  // namespace duvo
