#pragma once
// The sentence key: the normalised form by which sentences are compared.
#include <string>
#include <string_view>

namespace duvo {

// The text without its leading and trailing blanks (code 32 only; a tab is no blank).
std::string trim_blanks(std::string_view text);

// Only the blank and the capitals A to Z kept, every run of blanks made one blank.
// No trimming: a blank at either end survives, reduced to one.
std::string letters_only(std::string_view text);

// letters_only(trim_blanks(text upper-cased)), upper-casing only a to z.
std::string sentence_key(std::string_view text);

// The same key written into `key`, reusing its storage, for walks that compute a key
// for every record they visit.
void sentence_key_into(std::string_view text, std::string& key);

}  // namespace duvo
