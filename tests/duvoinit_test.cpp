// duvoinit, run as a program in a temporary directory.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "knowledge/counters_file.h"
#include "knowledge/records.h"
#include "testing/shell_command.h"
#include "testing/temp_dir.h"

using namespace duvo;
using duvo::testing::file_bytes;
using duvo::testing::put_file;
using duvo::testing::temp_dir;

namespace {

// The status is filled in by run_command through a pointer; the output holds standard output and
// standard error together, in one string.
struct run_result {
    int status;
    std::string output;
};

// The arguments go into the shell command as they are, so a caller quotes them where needed, and
// "" runs the program without any.
run_result run_duvoinit(const std::string& args) {
    run_result result;
    result.output = duvo::testing::run_command(
        std::string(DUVO_BIN_DIR) + "/duvoinit " + args + " </dev/null 2>&1", &result.status);
    return result;
}

// Records count from 1: with a length of 162, record 40 starts at byte 39 * 162 = 6318.
std::string record_bytes(const std::string& file, std::size_t n, std::size_t length) {
    return file_bytes(file).substr((n - 1) * length, length);
}

}  // namespace

TEST(Duvoinit, CreatesTheFourFilesInAnEmptyDirectory) {
    temp_dir dir;
    auto result = run_duvoinit("");
    EXPECT_EQ(result.status, 0);
    // Not a terminal: the line and no screen-control codes.
    EXPECT_EQ(result.output, "CREATING DUVO DATA FILES....\n");
    EXPECT_EQ(std::filesystem::file_size("DUVO2"), 0u);
    EXPECT_EQ(std::filesystem::file_size("DUVO3"), 0u);
    EXPECT_EQ(file_bytes("DUVO4"), encode_counters({1, 0, 0}));
    std::string phrase = file_bytes("DUVO1");
    // One record: 150 bytes of text, here 9 characters and 141 blanks, then 12 zero bytes.
    ASSERT_EQ(phrase.size(), 162u);
    EXPECT_EQ(phrase.substr(0, 9), "HI THERE!");
    EXPECT_EQ(phrase.substr(9, 141), std::string(141, ' '));
    EXPECT_EQ(phrase.substr(150, 12), std::string(12, '\0'));
    // Counts every directory entry, so a leftover temporary file would fail the test too.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator("."), {}), 4);
}

TEST(Duvoinit, ResetsAFortyRecordBaseKeepingEverythingButRecordOne) {
    temp_dir dir;
    std::string old_phrases;
    for (int n = 1; n <= 40; ++n) {
        // The numbers 3 to 7 are not zero, so a record that was wiped or rebuilt would differ from
        // the saved bytes.
        auto bytes = encode_phrase({"PHRASE " + std::to_string(n), 3, 4, 5, 6, 7});
        old_phrases.append(bytes.begin(), bytes.end());
    }
    put_file("DUVO1.ABC", old_phrases);
    put_file("DUVO2.ABC", std::string(30, '\x05'));
    put_file("DUVO3.ABC", std::string(16, '\x06'));
    put_file("DUVO4.ABC", " 40  9  9 \r\n");

    // The argument is in lower case while the files end in .ABC, so this also covers the change to
    // capitals.
    EXPECT_EQ(run_duvoinit("abc").status, 0);
    std::string phrase = file_bytes("DUVO1.ABC");
    ASSERT_EQ(phrase.size(), 6480u);
    auto root = encode_phrase({"HI THERE!"});
    EXPECT_EQ(phrase.substr(0, 162), std::string(root.begin(), root.end()));
    EXPECT_EQ(phrase.substr(162), old_phrases.substr(162));
    EXPECT_EQ(file_bytes("DUVO2.ABC"), std::string(30, '\x05'));
    EXPECT_EQ(file_bytes("DUVO3.ABC"), std::string(16, '\x06'));
    // The counters fall back to one phrase although the phrase file still holds 40 records.
    EXPECT_EQ(file_bytes("DUVO4.ABC"), encode_counters({1, 0, 0}));
    EXPECT_EQ(record_bytes("DUVO1.ABC", 40, 162), old_phrases.substr(39 * 162));
}

TEST(Duvoinit, ExtensionWithASlashIsRefusedWithTheFailureReport) {
    temp_dir dir;
    // The directory exists, so a missing path cannot be the cause of the failure, and a file
    // created in it would be noticed.
    std::filesystem::create_directory("x");
    auto result = run_duvoinit("'x/a'");
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.output.find("Error 75  at pgm-ctr:"), std::string::npos) << result.output;
    EXPECT_TRUE(std::filesystem::is_empty("x"));
}

TEST(Duvoinit, UnwritableDirectoryEndsWithTheFailureReport) {
    if (getuid() == 0) GTEST_SKIP() << "root writes everywhere";
    temp_dir dir;
    // Read and execute let the program enter and list the directory but create nothing in it.
    std::filesystem::permissions(".", std::filesystem::perms::owner_read |
                                          std::filesystem::perms::owner_exec);
    auto result = run_duvoinit("");
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.output.find("Error 75 "), std::string::npos) << result.output;
}
