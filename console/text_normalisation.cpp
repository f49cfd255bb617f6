#include "console/text_normalisation.h"

namespace duvo {
namespace {

bool is_blank(char c) { return c == ' '; }
bool is_capital(char c) { return c >= 'A' && c <= 'Z'; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    return text;
}

// One pass: keep blanks and capitals, drop a blank that would follow a kept blank.
// That is what removing the second blank of the first pair, over and over, leaves.
template <bool upper_case>
void filter_into(std::string_view text, std::string& out) {
    out.clear();
    for (char c : text) {
        if constexpr (upper_case) c = upper(c);
        if (is_capital(c)) {
            out.push_back(c);
        } else if (is_blank(c) && (out.empty() || out.back() != ' ')) {
            out.push_back(c);
        }
    }
}

}  // namespace

std::string trim_blanks(std::string_view text) { return std::string(trimmed(text)); }

std::string letters_only(std::string_view text) {
    std::string out;
    filter_into<false>(text, out);
    return out;
}

void sentence_key_into(std::string_view text, std::string& key) {
    // Upper-casing touches only a to z and never makes or removes a blank, so trimming
    // first and upper-casing while filtering gives the same key.
    filter_into<true>(trimmed(text), key);
}

std::string sentence_key(std::string_view text) {
    std::string key;
    sentence_key_into(text, key);
    return key;
}

}  // namespace duvo
