// The same bytes from outside, through every way they come in: a line piped to duvo, a
// line said through the library, a line of a transcript that duvokb teaches, and the text
// of a phrase in a file that duvokb imports. The first three take the line the line
// editor would have taken typed; import takes a phrase exactly as written, or refuses it.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "duvo.h"
#include "storage/knowledge_base.h"
#include "storage/records.h"
#include "testing/shell_command.h"
#include "testing/temp_dir.h"
#include "tests/base_directories.h"

using namespace duvo;
using namespace duvo::testing;
namespace fs = std::filesystem;

namespace {

const std::string bin = std::string(DUVO_BIN_DIR) + "/";

std::string phrase_text(record_number n) {
    opened_base base = open_knowledge_base("TST", real_file_calls());
    std::string text = read_phrase(base.files, n).text;
    close_record_files(base.files);
    return text;
}

// What each way in stored as a new phrase, in a fresh base in a directory of its own.
std::string by_line_mode(const std::string& bytes) {
    fresh_base_in("piped");
    fs::current_path("piped");
    put_file("input", bytes + "\nBYE\n");
    int status = -1;
    run_command(shell_quote(bin + "duvo") + " tst <input >/dev/null 2>&1", &status);
    EXPECT_EQ(status, 0);
    std::string text = phrase_text(2);
    fs::current_path("..");
    return text;
}

std::string by_library(const std::string& bytes) {
    fresh_base_in("library");
    duvo_session* bot = nullptr;
    if (duvo_open("library", "tst", 1, &bot) != DUVO_OK)
        return "<" + std::string(duvo_last_error_message()) + ">";
    char answer[DUVO_ANSWER_SIZE];
    EXPECT_EQ(duvo_say(bot, bytes.c_str(), answer, sizeof answer, nullptr), DUVO_OK);
    EXPECT_EQ(duvo_close(bot), DUVO_OK);
    fs::current_path("library");
    std::string text = phrase_text(2);
    fs::current_path("..");
    return text;
}

// Nothing when teach refused the transcript.
std::optional<std::string> by_teach(const std::string& bytes) {
    fresh_base_in("taught");
    fs::current_path("taught");
    put_file("lesson", bytes + "\n");
    int status = -1;
    run_command(shell_quote(bin + "duvokb") + " teach lesson tst >/dev/null 2>&1", &status);
    std::optional<std::string> stored;
    if (status == 0) stored = phrase_text(2);
    fs::current_path("..");
    return stored;
}

// The bytes as the text of the only phrase of an exported base, put into the JSON string
// as they are (only a double quote and a backslash escaped); nothing when import refused.
std::optional<std::string> by_import(const std::string& bytes) {
    fs::create_directories("imported");
    fs::current_path("imported");
    std::string text;
    for (char c : bytes) {
        if (c == '"' || c == '\\') text += '\\';
        text += c;
    }
    put_file(
        "base",
        "{\"format\":\"duvo knowledge base\",\"version\":1,\"phrase_count\":1,\"context_count\":0,"
        "\"succession_count\":0}\n"
        "{\"record\":\"phrase\",\"number\":1,\"text\":\"" +
            text +
            "\",\"greater\":0,\"lesser\":0,\"follow_total\":0,\"follow_head\":0,\"context_head\":0}"
            "\n");
    int status = -1;
    const std::string errors =
        run_command(shell_quote(bin + "duvokb") + " import base tst 2>&1 >/dev/null", &status);
    std::optional<std::string> stored;
    if (status == 0) {
        stored = phrase_text(1);
    } else {
        EXPECT_NE(errors.find("line 2"), std::string::npos) << errors;
        EXPECT_FALSE(fs::exists("DUVO1.TST"));
    }
    fs::current_path("..");
    return stored;
}

}  // namespace

TEST(OutsideText, EveryWayInStoresTheSameTypedLine) {
    struct case_t {
        std::string what, bytes, phrase;
        std::optional<std::string> imported;   // nothing: import refuses the line
        std::optional<std::string> library{};  // when a C string cannot carry the bytes
        bool not_a_text_file = false;          // teach refuses a transcript with a zero byte
    };
    const std::string b160(160, 'b');
    const std::vector<case_t> cases = {
        {"plain", "Hello, you!", "Hello, you!", "Hello, you!"},
        {"a byte that is not UTF-8", "Hello\xffWorld", "Hello", {}},
        {"Latin-1", "I like caf\xe9 au lait", "I like caf", {}},
        {"a character the editor refuses", "I like caf\xc3\xa9 au lait", "I like caf au lait",
         "I like caf\x82 au lait"},
        {"marks the editor refuses", "say \"hi\" #1", "say hi 1", "say \"hi\" #1"},
        {"an overlong form",
         "ab\xc0\xaf"
         "cd",
         "ab",
         {}},
        {"an overlong three-byte form",
         "ab\xe0\x80\x80"
         "cd",
         "ab",
         {}},
        {"a surrogate",
         "ab\xed\xa0\x80"
         "cd",
         "ab",
         {}},
        {"past U+10FFFF",
         "ab\xf4\x90\x80\x80"
         "cd",
         "ab",
         {}},
        {"a character cut off", "ab\xe2\x82", "ab", {}},
        {"control characters",
         "a\tb\x7f"
         "c\x1b"
         "d\b",
         "abcd",
         {}},
        {"a zero byte", std::string("Hello\0World", 11), "HelloWorld", {}, "Hello", true},
        {"over 150 characters", b160, std::string(150, 'b'), {}},
        {"a carriage return before the line feed", "Hello there\r", "Hello there", {}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir dir;
        EXPECT_EQ(by_line_mode(c.bytes), c.phrase);
        EXPECT_EQ(by_library(c.bytes), c.library.value_or(c.phrase));
        EXPECT_EQ(by_teach(c.bytes), c.not_a_text_file ? std::nullopt : std::optional(c.phrase));
        EXPECT_EQ(by_import(c.bytes), c.imported);
    }
}
