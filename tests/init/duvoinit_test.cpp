// duvoinit, run as a program in a temporary directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>

#include "knowledge/program_options.h"
#include "storage/counters_file.h"
#include "storage/records.h"
#include "testing/shell_command.h"
#include "testing/temp_dir.h"

using namespace duvo;
using duvo::testing::file_bytes;
using duvo::testing::program_result;
using duvo::testing::put_file;
using duvo::testing::run_with_errors_apart;
using duvo::testing::temp_dir;

namespace {

// The arguments go into a shell command as they are, so a caller quotes what the shell must not
// touch, as with 'x/a', and extra blanks between words vanish. Standard error is merged into the
// output, which lets a test search one string for a report whichever stream carried it. The
// program works in the current directory, so a test sets up its temp_dir before calling this.
program_result run_duvoinit(const std::string& args) {
    program_result result;
    result.output = duvo::testing::run_command(
        std::string(DUVO_BIN_DIR) + "/duvoinit " + args + " </dev/null 2>&1", &result.status);
    return result;
}

// Standard output and standard error apart; the error file lies outside the directory.
program_result run_duvoinit_apart(const std::string& args) {
    return run_with_errors_apart(std::string(DUVO_BIN_DIR) + "/duvoinit " + args + " </dev/null");
}

// A knowledge base that has learned something, in files of distinct bytes.
const std::vector<std::pair<std::string, std::string>> learned_base = {
    {"DUVO1.TST", std::string(3 * 162, 'p')},
    {"DUVO2.TST", std::string(20, 'c')},
    {"DUVO3.TST", std::string(16, 's')},
    {"DUVO4.TST", " 3  2  2 \r\n"},
};

// Gives a snapshot of names and bytes that can be compared with ==. It is sorted because
// directory_iterator promises no order; without that, two equal directories could compare unequal.
// A file added or removed shows up as well as one changed.
std::vector<std::pair<std::string, std::string>> directory_contents() {
    std::vector<std::pair<std::string, std::string>> contents;
    for (const auto& entry : std::filesystem::directory_iterator("."))
        contents.emplace_back(entry.path().filename().string(), file_bytes(entry.path()));
    std::sort(contents.begin(), contents.end());
    return contents;
}

// Records are counted from 1: record 40 of length 162 starts at byte 39 * 162 = 6318. A file that
// ends before that start makes substr throw rather than give an empty string.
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
    // An empty file must still exist: file_size throws when there is none, so a missing DUVO2
    // fails the test too.
    EXPECT_EQ(std::filesystem::file_size("DUVO2"), 0u);
    EXPECT_EQ(std::filesystem::file_size("DUVO3"), 0u);
    // The counters stand in the order phrases, contexts, successions: a new base holds one phrase
    // and nothing else.
    EXPECT_EQ(file_bytes("DUVO4"), encode_counters({1, 0, 0}));
    std::string phrase = file_bytes("DUVO1");
    ASSERT_EQ(phrase.size(), 162u);
    // The 162 bytes are 150 of text, the 9 of the greeting filled up with 141 spaces, and then 12
    // that are zero in a new base.
    EXPECT_EQ(phrase.substr(0, 9), "HI THERE!");
    EXPECT_EQ(phrase.substr(9, 141), std::string(141, ' '));
    EXPECT_EQ(phrase.substr(150, 12), std::string(12, '\0'));
    // The empty braces are the end iterator. Counting the entries shows that no working file is
    // left beside the four.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator("."), {}), 4);
}

// A reset rewrites the first phrase and the counters and truncates nothing. The old records stay
// in the files, beyond what the counters now claim.
TEST(Duvoinit, ResetsAFortyRecordBaseKeepingEverythingButRecordOne) {
    temp_dir dir;
    std::string old_phrases;
    for (int n = 1; n <= 40; ++n) {
        // The numbers after the text are nonzero and the texts differ, so a record that was
        // cleared, moved or swapped would not compare equal.
        auto bytes = encode_phrase({"PHRASE " + std::to_string(n), 3, 4, 5, 6, 7});
        old_phrases.append(bytes.begin(), bytes.end());
    }
    put_file("DUVO1.ABC", old_phrases);
    put_file("DUVO2.ABC", std::string(30, '\x05'));
    put_file("DUVO3.ABC", std::string(16, '\x06'));
    put_file("DUVO4.ABC", " 40  9  9 \r\n");

    // The lower-case argument must reach the files whose extension is in capitals.
    EXPECT_EQ(run_duvoinit("abc").status, 0);
    std::string phrase = file_bytes("DUVO1.ABC");
    // 40 records of 162 bytes: the file keeps its full length although its counters go back to one
    // phrase.
    ASSERT_EQ(phrase.size(), 6480u);
    auto root = encode_phrase({"HI THERE!"});
    EXPECT_EQ(phrase.substr(0, 162), std::string(root.begin(), root.end()));
    EXPECT_EQ(phrase.substr(162), old_phrases.substr(162));
    EXPECT_EQ(file_bytes("DUVO2.ABC"), std::string(30, '\x05'));
    EXPECT_EQ(file_bytes("DUVO3.ABC"), std::string(16, '\x06'));
    EXPECT_EQ(file_bytes("DUVO4.ABC"), encode_counters({1, 0, 0}));
    EXPECT_EQ(record_bytes("DUVO1.ABC", 40, 162), old_phrases.substr(39 * 162));
}

TEST(Duvoinit, ExtensionWithASlashIsRefusedWithTheFailureReport) {
    temp_dir dir;
    std::filesystem::create_directory("x");
    // The inner quotes are for the shell, which hands the program x/a as one word.
    auto result = run_duvoinit("'x/a'");
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.output.find("Error 75  at pgm-ctr:"), std::string::npos) << result.output;
    EXPECT_TRUE(std::filesystem::is_empty("x"));
}

TEST(Duvoinit, UnwritableDirectoryEndsWithTheFailureReport) {
    // Permission bits do not hold root back, so under root the files would be created and the test
    // would fail for no fault of the program.
    if (getuid() == 0) GTEST_SKIP() << "root writes everywhere";
    temp_dir dir;
    // Reading and entering stay allowed and writing does not, so it is creating a file that fails,
    // not reaching the directory.
    std::filesystem::permissions(
        ".", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    auto result = run_duvoinit("");
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.output.find("Error 75 "), std::string::npos) << result.output;
}

TEST(InitOptions, IfAbsentStandsAnywhereBeforeDoubleDashAndOneWordIsTheArgument) {
    // One command line without the program's name, and what must be read from it. A refused line
    // leaves the argument empty even when a good word came first, as in "x -", while an option met
    // before the refusal still counts as given. Blanks in front of a word are kept at this stage.
    struct option_case {
        std::vector<std::string> words;
        program_request request;
        bool if_absent;
        std::string argument;
    } cases[] = {
        {{}, program_request::run, false, ""},
        {{"abc"}, program_request::run, false, "abc"},
        {{"  tst"}, program_request::run, false, "  tst"},
        {{"--if-absent"}, program_request::run, true, ""},
        {{"--if-absent", "tst"}, program_request::run, true, "tst"},
        {{"tst", "--if-absent"}, program_request::run, true, "tst"},
        {{"--if-absent", "tst", "--if-absent"}, program_request::run, true, "tst"},
        {{"--", "--if-absent"}, program_request::run, false, "--if-absent"},
        {{"--if-absent", "--", "-x"}, program_request::run, true, "-x"},
        {{"--if-absentx"}, program_request::wrong, false, ""},
        {{"--if-absen"}, program_request::wrong, false, ""},
        {{"x", "-"}, program_request::wrong, false, ""},  // "-" is a word, a second one
        {{"kid", "--if-absent", "x"}, program_request::wrong, true, ""},
    };
    for (const auto& c : cases) {
        // argv needs writable char pointers and the cases are const, so the words are copied. The
        // copy must not grow or go away while argv points into it.
        std::vector<std::string> storage = c.words;
        std::vector<char*> argv{const_cast<char*>("duvoinit")};
        std::string shown;
        for (auto& word : storage) {
            argv.push_back(word.data());
            shown += "[" + word + "]";
        }
        SCOPED_TRACE(shown);
        // argv has no null pointer after its last word here; the count alone marks the end.
        program_options options =
            read_program_options(static_cast<int>(argv.size()), argv.data(), {"--if-absent"});
        EXPECT_EQ(options.request, c.request);
        EXPECT_EQ(options.has("--if-absent"), c.if_absent);
        EXPECT_EQ(options.argument, c.argument);
    }
}

TEST(DuvoinitIfAbsent, CreatesTheBaseWhereNoneOfItsFilesExists) {
    temp_dir dir;
    put_file("DUVO1", "another base");  // other extensions do not count
    auto result = run_duvoinit_apart("--if-absent tst");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "CREATING DUVO DATA FILES....\n");
    EXPECT_EQ(result.errors, "");
    EXPECT_EQ(std::filesystem::file_size("DUVO1.TST"), 162u);
    EXPECT_EQ(file_bytes("DUVO4.TST"), encode_counters({1, 0, 0}));
    EXPECT_EQ(file_bytes("DUVO1"), "another base");
    // The four new files and the DUVO1 that was there before.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator("."), {}), 5);
}

TEST(DuvoinitIfAbsent, AWholeBaseIsLeftAsItIs) {
    temp_dir dir;
    for (const auto& [name, bytes] : learned_base) put_file(name, bytes);
    const auto before = directory_contents();
    auto result = run_duvoinit_apart("--if-absent tst");
    EXPECT_EQ(result.status, 0);
    // Not even the line about creating files is printed when there is nothing to do.
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.errors, "");
    EXPECT_EQ(directory_contents(), before);
}

// Creating the missing files would reset the others: nothing is created, every missing
// file is named, and the way to reset on purpose is said.
TEST(DuvoinitIfAbsent, APartBaseIsNotTouchedAndTheMissingFilesAreNamed) {
    // Indexes into learned_base, so 0 is DUVO1.TST and 3 is DUVO4.TST. All four missing is not
    // among them, for that is the case in which the base is created.
    const std::vector<std::vector<std::size_t>> missing_cases = {{0}, {1},    {2},
                                                                 {3}, {0, 2}, {1, 2, 3}};
    for (const auto& missing : missing_cases) {
        temp_dir dir;
        std::string expected_errors;
        for (std::size_t i = 0; i < learned_base.size(); ++i) {
            // The loop runs in file order, which fixes the order of the expected lines: for {0, 2}
            // they name DUVO1.TST and then DUVO3.TST, and only DUVO2.TST and DUVO4.TST are put on
            // the disk.
            if (std::find(missing.begin(), missing.end(), i) == missing.end())
                put_file(learned_base[i].first, learned_base[i].second);
            else
                expected_errors += "duvoinit: " + learned_base[i].first + " is missing\n";
        }
        SCOPED_TRACE(expected_errors);
        const auto before = directory_contents();
        auto result = run_duvoinit_apart("--if-absent  tst");
        EXPECT_EQ(result.status, 3);
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(directory_contents(), before);
        // This must stop the test on failure, because the next line cuts the expected lines off
        // the front and would throw or cut in the wrong place if they were not there.
        ASSERT_EQ(result.errors.rfind(expected_errors, 0), 0u) << result.errors;
        const std::string advice = result.errors.substr(expected_errors.size());
        EXPECT_EQ(std::count(advice.begin(), advice.end(), '\n'), 1) << advice;
        EXPECT_NE(advice.find("nothing was changed"), std::string::npos) << advice;
        EXPECT_NE(advice.find("'duvoinit tst'"), std::string::npos) << advice;
    }
}

TEST(DuvoinitIfAbsent, ALinkCountsAsAFileThatIsThere) {
    temp_dir dir;
    for (std::size_t i = 0; i < 3; ++i) put_file(learned_base[i].first, learned_base[i].second);
    // The link's target does not exist. A check that followed the link would find DUVO4.TST
    // missing and refuse the base as a part of one.
    std::filesystem::create_symlink("nowhere", "DUVO4.TST");
    auto result = run_duvoinit_apart("--if-absent tst");
    EXPECT_EQ(result.status, 0) << result.errors;
    // Nothing was written through the link, which would have created its target.
    EXPECT_FALSE(std::filesystem::exists("nowhere"));
    EXPECT_EQ(file_bytes("DUVO1.TST"), learned_base[0].second);
}

namespace {

// A base learned in line mode from three sentences, in the current directory; its counters.
counters learn_three_sentences() {
    // The checks here are EXPECT and not ASSERT because gtest's ASSERT macros return without a
    // value, which a function that returns counters cannot do. If the counters cannot be parsed,
    // the failure is recorded and zeros are returned.
    EXPECT_EQ(run_duvoinit("tst").status, 0);
    int status = -1;
    duvo::testing::run_command("printf 'Hello\\nHow are you\\nFine thanks\\n' | " +
                                   std::string(DUVO_BIN_DIR) + "/duvo tst >/dev/null 2>&1",
                               &status);
    // The status of a pipeline is that of its last command, here duvo and not printf.
    EXPECT_EQ(status, 0);
    const std::optional<counters> learned = parse_counters(file_bytes("DUVO4.TST"));
    EXPECT_TRUE(learned.has_value());
    return learned.value_or(counters{});
}

// The counts come as text so that a case can write them with their commas. The words are always
// plural, so a count of one needs its line written out by hand.
std::string discarded_line(const std::string& phrases, const std::string& contexts,
                           const std::string& successions) {
    return "duvoinit: DUVO1.TST to DUVO4.TST reset: " + phrases + " phrases, " + contexts +
           " contexts, " + successions + " successions discarded\n";
}

// The line for the counters of a learned base.
std::string discarded_line(const counters& learned) {
    // The first phrase is written again by the reset and does not count as discarded: a phrase
    // count of 4 gives "3 phrases". No commas are put in, so this suits counts below a thousand.
    return discarded_line(std::to_string(learned.phrase_count - 1),
                          std::to_string(learned.context_count),
                          std::to_string(learned.succession_count));
}

// Whole phrase records one after the other, 162 bytes each. Record 1 is "PHRASE 1" and not the
// greeting, so a reset that left it alone would be noticed.
std::string phrases_of(int count) {
    std::string bytes;
    for (int n = 1; n <= count; ++n) {
        const phrase_bytes record = encode_phrase({"PHRASE " + std::to_string(n)});
        bytes.append(record.begin(), record.end());
    }
    return bytes;
}

}  // namespace

// A reset that throws learning away says on standard error how much, counted as the
// conversation would count it on its next start; one that throws nothing away says nothing.
TEST(Duvoinit, AResetSaysWhatItDiscarded) {
    struct reset_case {
        const char* what;
        std::function<std::string()> make;  // makes the base, gives the line expected
    } cases[] = {
        {"a fresh base",
         [] {
             EXPECT_EQ(run_duvoinit("tst").status, 0);
             return std::string();
         }},
        {"a base that learned in a conversation",
         [] {
             const counters learned = learn_three_sentences();
             // The greeting of a new base and the three sentences.
             EXPECT_EQ(learned.phrase_count, 4);
             return discarded_line(learned);
         }},
        {"the records a killed conversation left beyond its counters",
         [] {
             // The counters are taken before the next line overwrites them, since they are the
             // only source of the expected numbers. The reset must then find the same numbers from
             // the records.
             const counters learned = learn_three_sentences();
             put_file("DUVO4.TST", encode_counters({1, 0, 0}));
             return discarded_line(learned);
         }},
        {"counters that claim more records than the files hold",
         [] {
             // The files hold 3 contexts of 10 bytes and 2 successions of 8, while the counters
             // claim 9 of each. What is held is reported, not what is claimed; of the 40 phrases,
             // 39 are discarded.
             put_file("DUVO1.TST", phrases_of(40));
             put_file("DUVO2.TST", std::string(3 * 10, '\0'));
             put_file("DUVO3.TST", std::string(2 * 8, '\0'));
             put_file("DUVO4.TST", " 40  9  9 \r\n");
             return discarded_line("39", "3", "2");
         }},
        {"thousands",
         [] {
             put_file("DUVO1.TST", phrases_of(1235));
             put_file("DUVO2.TST", std::string(1000 * 10, '\0'));
             put_file("DUVO3.TST", std::string(12345 * 8, '\0'));
             put_file("DUVO4.TST", encode_counters({1235, 1000, 12345}));
             return discarded_line("1,234", "1,000", "12,345");
         }},
        {"one of each",
         [] {
             put_file("DUVO1.TST", phrases_of(2));
             put_file("DUVO2.TST", std::string(10, '\0'));
             put_file("DUVO3.TST", std::string(8, '\0'));
             put_file("DUVO4.TST", encode_counters({2, 1, 1}));
             return std::string(
                 "duvoinit: DUVO1.TST to DUVO4.TST reset: 1 phrase, 1 context, "
                 "1 succession discarded\n");
         }},
        {"a base reset before, its old records beyond the counters",
         [] {
             // After the first reset the counters say {1, 0, 0} with old records behind them, just
             // as in the killed conversation above, yet the second reset must report nothing. The
             // length of the files alone therefore cannot decide what counts as discarded.
             put_file("DUVO1.TST", phrases_of(40));
             put_file("DUVO2.TST", std::string(30, '\x05'));
             put_file("DUVO3.TST", std::string(16, '\x06'));
             put_file("DUVO4.TST", " 40  9  9 \r\n");
             EXPECT_EQ(run_duvoinit("tst").status, 0);
             return std::string();
         }},
        {"a reset that a kill left half done",
         [] {
             learn_three_sentences();
             // The base is a learned one, but with this file beside it the reset says nothing
             // about discarding and still ends with fresh counters.
             put_file("DUVO4.TST.reset", encode_counters({1, 0, 0}));
             return std::string();
         }},
        {"a counters file that holds no counters",
         [] {
             put_file("DUVO1.TST", phrases_of(3));
             put_file("DUVO2.TST", "");
             put_file("DUVO3.TST", "");
             // Three phrases are on the disk, but with counters that cannot be read no number is
             // reported; the reset goes on and succeeds.
             put_file("DUVO4.TST", "not counters\r\n");
             return std::string();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir dir;
        // Making the base writes into the current directory, so this has to come after temp_dir
        // and before the run. An empty result means that standard error must be empty.
        const std::string expected = c.make();
        const program_result result = run_duvoinit_apart("tst");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.output, "CREATING DUVO DATA FILES....\n");
        EXPECT_EQ(result.errors, expected);
        // The reset itself is the same either way.
        EXPECT_EQ(file_bytes("DUVO4.TST"), encode_counters({1, 0, 0}));
        const phrase_bytes root = encode_phrase({"HI THERE!"});
        EXPECT_EQ(file_bytes("DUVO1.TST").substr(0, 162), std::string(root.begin(), root.end()));
    }
}

// What stands at the turn journal's name and is none of the user's is never removed or
// read by a reset, and is named; the user's own stale journal goes without a word.
TEST(Duvoinit, WhatStandsAtTheJournalsNameAndIsNotTheUsersIsNamedAndLeftAlone) {
    {
        temp_dir dir;
        ASSERT_TRUE(std::filesystem::create_directory("DUVOJ.TST"));
        const program_result result = run_duvoinit_apart("tst");
        // The directory in the way is reported but does not make the reset fail.
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.errors,
                  "duvoinit: DUVOJ.TST: a directory, not a file; it was left alone\n");
        EXPECT_TRUE(std::filesystem::is_directory("DUVOJ.TST"));
    }
    {
        temp_dir dir;
        // The test creates this file itself, so it belongs to the user who then runs duvoinit.
        put_file("DUVOJ.TST", "an old journal");
        const program_result result = run_duvoinit_apart("tst");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.errors, "");
        EXPECT_FALSE(std::filesystem::exists("DUVOJ.TST"));
    }
}
