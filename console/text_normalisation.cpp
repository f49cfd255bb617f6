#include "console/text_normalisation.h"

namespace duvo {
namespace {

bool is_blank(char c) { return c == ' '; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    return text;
}

// One pass: keep what the table keeps, drop a blank that would follow a kept blank.
// That is what removing the second blank of the first pair, over and over, leaves.
void filter_into(std::string_view text, const std::array<unsigned char, 256>& table,
                 std::string& out) {
    out.resize(text.size());
    char* kept = out.data();
    bool after_blank = false;
    for (char ch : text) {
        unsigned char c = table[static_cast<unsigned char>(ch)];
        if (c == 0 || (c == ' ' && after_blank)) continue;
        after_blank = c == ' ';
        *kept++ = static_cast<char>(c);
    }
    out.resize(static_cast<std::size_t>(kept - out.data()));
}

}  // namespace

void sentence_key_into(std::string_view text, std::string& key) {
    // Upper-casing touches only a to z and never makes or removes a blank, so trimming
    // first and upper-casing while filtering gives the same key.
    filter_into(trimmed(text), key_character_table, key);
}

std::string sentence_key(std::string_view text) {
    std::string key;
    sentence_key_into(text, key);
    return key;
}

}  // namespace duvo
