#include <gtest/gtest.h>

#include "console/text_normalisation.h"

using namespace duvo;

namespace {

// The two steps of the key as they are defined, one character and one blank pair at a
// time: the reference that the one-pass key is held against.
std::string trim_blanks(std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    while (!text.empty() && text.front() == ' ') text.erase(0, 1);
    return text;
}

std::string letters_only(const std::string& text) {
    std::string kept;
    for (char c : text)
        if (c == ' ' || (c >= 'A' && c <= 'Z')) kept += c;
    for (std::size_t at; (at = kept.find("  ")) != std::string::npos;) kept.erase(at + 1, 1);
    return kept;
}

}  // namespace

TEST(TextNormalisation, TrimBlanks) {
    EXPECT_EQ(trim_blanks(""), "");
    EXPECT_EQ(trim_blanks("     "), "");
    EXPECT_EQ(trim_blanks("  HI  THERE  "), "HI  THERE");
    EXPECT_EQ(trim_blanks("\tHI\t"), "\tHI\t");
}

TEST(TextNormalisation, LettersOnly) {
    EXPECT_EQ(letters_only("HI,  THERE!"), "HI THERE");
    EXPECT_EQ(letters_only("I'M 25"), "IM ");
    EXPECT_EQ(letters_only("A   B"), "A B");
    EXPECT_EQ(letters_only("  a  "), " ");
}

TEST(TextNormalisation, SentenceKey) {
    struct key_case {
        std::string text, key;
    } cases[] = {
        {"Hello, there!", "HELLO THERE"},
        {"hello !", "HELLO "},
        {"? hi", " HI"},
        {"123", ""},
        {"1 2 3", " "},
        {"bye", "BYE"},
        {"  Bye. ", "BYE"},
        {"How are you, Duvo?", "HOW ARE YOU DUVO"},
        {"I AM 25", "I AM "},
        {"a , , b", "A B"},
        {std::string("caf\x82 \xa8ok"), "CAF OK"},
    };
    for (const auto& c : cases) EXPECT_EQ(sentence_key(c.text), c.key) << c.text;
}

// The one-pass key must equal the key as the repeated removal of blank pairs defines it.
TEST(TextNormalisation, OnePassEqualsRepeatedRemoval) {
    auto reference = [](std::string text) {
        for (char& c : text)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        return letters_only(trim_blanks(text));
    };
    const char alphabet[] = " aZ,1\t";
    unsigned state = 12345;
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        int length = static_cast<int>(state % 12);
        for (int k = 0; k < length; ++k) {
            state = state * 1103515245u + 12345u;
            text += alphabet[(state >> 16) % 6];
        }
        state = state * 1103515245u + 12345u;
        ASSERT_EQ(sentence_key(text), reference(text)) << '"' << text << '"';
    }
}
