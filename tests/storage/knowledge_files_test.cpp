// The byte layouts, the record operations, the counters file and opening a knowledge base,
// all on real files in a temporary directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "host/failure.h"
#include "storage/counters_file.h"
#include "storage/file_names.h"
#include "storage/knowledge_base.h"
#include "storage/records.h"
#include "testing/temp_dir.h"

using namespace duvo;
using duvo::testing::file_bytes;
using duvo::testing::put_file;
using duvo::testing::temp_dir;

namespace {

// The exact 33 bytes of a counters file holding 1, 0, 0. Each number takes a sign column (blank
// when not negative), its digits and one trailing blank, and the first two are then filled to 14
// columns: 3 + 11, 3 + 11, then 3 and the line end.
const std::string fresh_counters =
    std::string(" 1 ") + std::string(11, ' ') + " 0 " + std::string(11, ' ') + " 0 \r\n";

// Opens three record files by relative name, so a temp_dir must be alive first. O_CREAT makes
// missing ones empty, which lets the record tests run without a counters file or the checks of
// open_knowledge_base.
knowledge_files open_files(const char* phrase = "P", const char* context = "C",
                           const char* succession = "S") {
    knowledge_files files;
    files.io = &real_file_calls();
    files.phrase = owned_file(real_file_calls(), ::open(phrase, O_RDWR | O_CREAT, 0666));
    files.context = owned_file(real_file_calls(), ::open(context, O_RDWR | O_CREAT, 0666));
    files.succession = owned_file(real_file_calls(), ::open(succession, O_RDWR | O_CREAT, 0666));
    return files;
}

// Puts down the smallest base that opens: one encoded phrase record, no contexts or successions,
// and counters 1, 0, 0 that agree with those lengths. Tests that need a damaged base start from
// this one.
void make_base(const std::string& ext = "") {
    phrase_record root{"HI THERE!"};
    auto bytes = encode_phrase(root);
    put_file(data_file_name(data_file::phrase, ext), std::string(bytes.begin(), bytes.end()));
    put_file(data_file_name(data_file::context, ext), "");
    put_file(data_file_name(data_file::succession, ext), "");
    put_file(data_file_name(data_file::counters, ext), fresh_counters);
}

}  // namespace

TEST(RecordLayout, IntegersAreLittleEndianTwosComplement) {
    // -1 is 0xFFFF, so both its bytes are FF; 300 is 0x012C, so the low byte 2C comes first and 01
    // second.
    auto bytes = encode_succession({-1, 300, 0});
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[1], 0xFF);
    EXPECT_EQ(bytes[2], 0x2C);
    EXPECT_EQ(bytes[3], 0x01);
    auto back = decode_succession(bytes);
    EXPECT_EQ(back.phrase, -1);
    EXPECT_EQ(back.count, 300);
}

TEST(RecordLayout, EveryFieldAtItsOffsetAndSparesZero) {
    auto phrase = encode_phrase({"AB", 1, 2, 3, 4, 5});
    EXPECT_EQ(phrase[0], 'A');
    EXPECT_EQ(phrase[2], ' ');
    EXPECT_EQ(phrase[149], ' ');
    // The text fills bytes 0 to 149 and five 16-bit integers follow from 150. Values 1 to 5 fit
    // the low byte, so checking every second byte is enough to show the order of the fields.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(phrase[150 + 2 * i], i + 1) << i;
    EXPECT_EQ(phrase[160], 0);
    EXPECT_EQ(phrase[161], 0);

    auto context = encode_context({7, 8, 9, 10});
    // Four integers take 8 bytes and the last two bytes are spare, making 10 in all; the
    // succession below has three integers and two spare bytes, making 8.
    EXPECT_EQ(std::vector<int>(context.begin(), context.end()),
              (std::vector<int>{7, 0, 8, 0, 9, 0, 10, 0, 0, 0}));
    auto succession = encode_succession({11, 12, 13});
    EXPECT_EQ(std::vector<int>(succession.begin(), succession.end()),
              (std::vector<int>{11, 0, 12, 0, 13, 0, 0, 0}));
    auto c = decode_context(context);
    EXPECT_EQ(c.before, 7);
    EXPECT_EQ(c.follow_total, 8);
    EXPECT_EQ(c.follow_head, 9);
    EXPECT_EQ(c.next, 10);
}

TEST(RecordLayout, PhraseTextIsCutAt150AndTrimmedOnRead) {
    struct text_case {
        std::string stored, read_back;
    } cases[] = {
        {std::string(150, 'x'), std::string(150, 'x')},
        {std::string(150, 'x') + "y", std::string(150, 'x')},
        {"  HI THERE  ", "HI THERE"},
        {"", ""},
        {"   ", ""},
    };
    // Each text goes through encode and decode. Blank padding and real outer blanks look alike
    // once stored, so outer blanks do not survive reading, and an all-blank text comes back empty.
    for (const auto& c : cases) {
        phrase_record back;
        decode_phrase(encode_phrase({c.stored}), back);
        EXPECT_EQ(back.text, c.read_back) << '"' << c.stored << '"';
    }
    // Leading blanks are still in the encoded bytes: trimming belongs to decoding, not to
    // encoding.
    auto bytes = encode_phrase({"  HI  "});
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 6), "  HI  ");
}

TEST(RecordOperations, RoundTripOnRealFilesAndReadsPastTheEndGiveZeros) {
    temp_dir dir;
    knowledge_files files = open_files();
    write_phrase(files, 1, {"HI THERE!", 0, 2, 0, 0, 0});
    // -1 and 300 need both bytes of their fields, so a lost high byte or a lost sign would show
    // when the record is read back.
    write_phrase(files, 2, {"Hello", -1, 300, 7, 8, 9});
    // Two phrase records of 162 bytes each.
    EXPECT_EQ(std::filesystem::file_size("P"), 324u);
    auto second = read_phrase(files, 2);
    EXPECT_EQ(second.text, "Hello");
    EXPECT_EQ(second.greater, -1);
    EXPECT_EQ(second.lesser, 300);
    EXPECT_EQ(second.context_head, 9);

    // Nothing has been written to the context file yet, so record 5 lies wholly beyond its end.
    // Such a read is no failure; every field comes back as zero.
    auto missing = read_context(files, 5);
    EXPECT_EQ(missing.before, 0);
    EXPECT_EQ(missing.follow_total, 0);
    EXPECT_EQ(missing.follow_head, 0);
    EXPECT_EQ(missing.next, 0);
    // A phrase record beyond the end is 150 zero bytes of text, which trimming keeps.
    auto beyond = read_phrase(files, 3);
    EXPECT_EQ(beyond.text, std::string(150, '\0'));
    EXPECT_EQ(beyond.greater, 0);

    // Record n starts at (n - 1) times the record size. Writing record 3 to an empty file
    // therefore starts at byte 16 and ends at 24, and records 1 and 2 become a gap of zeros.
    write_succession(files, 3, {4, 5, 6});
    EXPECT_EQ(std::filesystem::file_size("S"), 24u);
    EXPECT_EQ(read_succession(files, 3).count, 5);
    write_context(files, 1, {1, 2, 3, 4});
    EXPECT_EQ(read_context(files, 1).next, 4);
    close_record_files(files);
}

TEST(RecordOperations, RecordNumberBelowOneIsFailure63) {
    temp_dir dir;
    knowledge_files files = open_files();
    // Record 1 sits at offset 0, so a number below 1 would give a negative offset. -32768 is the
    // lowest value a 16-bit link can hold.
    for (record_number n : {0, -1, -32768}) {
        try {
            read_phrase(files, n);
            ADD_FAILURE() << n;
        } catch (const failure& f) {
            EXPECT_EQ(f.number, 63);
        }
        EXPECT_THROW(write_succession(files, n, {}), failure);
    }
    close_record_files(files);
}

TEST(RecordOperations, AFailingWriteIsAFailure) {
    temp_dir dir;
    put_file("P", "");
    knowledge_files files;
    files.io = &real_file_calls();
    // The descriptor itself is read-only, so the write fails even for root, whom file permissions
    // would not stop. The file must exist beforehand because O_CREAT is not given.
    files.phrase = owned_file(real_file_calls(), ::open("P", O_RDONLY));
    try {
        write_phrase(files, 1, {"X"});
        ADD_FAILURE();
    } catch (const failure& f) {
        EXPECT_NE(f.number, 0);
    }
    close_record_files(files);
}

TEST(CountersFile, WritesTheExactLine) {
    EXPECT_EQ(encode_counters({1, 0, 0}), fresh_counters);
    EXPECT_EQ(encode_counters({1, 0, 0}).size(), 33u);
    EXPECT_EQ(encode_counters({3, 2, 5}),
              std::string(" 3 ") + std::string(11, ' ') + " 2 " + std::string(11, ' ') + " 5 \r\n");
    // The widest values keep the 14-column fields: -32768 with its trailing blank takes 7 columns
    // and 7 blanks fill the rest. The blank sign column of 32767 follows, which makes nine blanks
    // between the two.
    EXPECT_EQ(encode_counters({-32768, 32767, -1}), "-32768         32767        -1 \r\n");
}

TEST(CountersFile, ReaderIsTolerant) {
    // Blanks, commas and line ends all separate numbers, and byte 0x1A ends the input, so a number
    // after it does not count. Fractions round to the nearest integer with halves going to the
    // even one: 2.5 gives 2, 3.5 gives 4, -0.5 gives 0. Fewer than three numbers, or one outside
    // -32768 to 32767, gives nullopt rather than a partial or wrapped result.
    struct reader_case {
        const char* text;
        std::optional<counters> expected;
    } cases[] = {
        {" 1              0              0 \r\n", counters{1, 0, 0}},
        {"1,0,0\r\n", counters{1, 0, 0}},
        {"1\r\n0\r\n0\r\n", counters{1, 0, 0}},
        {"1\n2\n3", counters{1, 2, 3}},
        {"7 8 9\x1a garbage", counters{7, 8, 9}},
        {"2.5 3.5 -0.5", counters{2, 4, 0}},
        {"2.51 3.49 4.500", counters{3, 3, 4}},
        {"\"1\",\"2\",\"3\"", std::nullopt},
        {"1 2 \t\"  3", counters{1, 2, 3}},
        {"1 2\t3", std::nullopt},
        {"-32768 32767 0", counters{-32768, 32767, 0}},
        {"1 0", std::nullopt},
        {"1 0\r\n", std::nullopt},
        {"1 0\x1a 0", std::nullopt},
        {"", std::nullopt},
        {"1 32768 0", std::nullopt},
        {"1 -32769 0", std::nullopt},
        {"1 x 0", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_counters(c.text), c.expected) << c.text;
    }
    // Whatever the writer produces must read back unchanged, including both ends of the 16-bit
    // range.
    for (counters v : {counters{1, 0, 0}, counters{3, 2, 5}, counters{-32768, 32767, -1}}) {
        EXPECT_EQ(parse_counters(encode_counters(v)), v);
    }
}

TEST(FileNames, FromTheCommandLine) {
    // Leading blanks go before the cut to three characters, otherwise "   tst" would leave no
    // extension. Blanks inside are kept, letters become upper case, and an empty extension leaves
    // out the dot too.
    struct name_case {
        const char* command_line;
        const char* phrase_file;
        const char* counters_file;
    } cases[] = {
        {"", "DUVO1", "DUVO4"},
        {"tst", "DUVO1.TST", "DUVO4.TST"},
        {"abcdef", "DUVO1.ABC", "DUVO4.ABC"},
        {"   tst", "DUVO1.TST", "DUVO4.TST"},
        {"a b", "DUVO1.A B", "DUVO4.A B"},
        {"x1", "DUVO1.X1", "DUVO4.X1"},
        {"   ", "DUVO1", "DUVO4"},
    };
    for (const auto& c : cases) {
        auto ext = data_file_extension(c.command_line);
        EXPECT_EQ(data_file_name(data_file::phrase, ext), c.phrase_file) << c.command_line;
        EXPECT_EQ(data_file_name(data_file::counters, ext), c.counters_file) << c.command_line;
    }
    EXPECT_TRUE(extension_stays_in_directory("tst"));
    EXPECT_FALSE(extension_stays_in_directory("../"));
    EXPECT_FALSE(extension_stays_in_directory("a/b"));
}

TEST(FailureReport, SignedNumbersWithTrailingBlanks) {
    // The number brings its own sign column and trailing blank, hence two blanks before "at". A
    // negative number puts its minus sign in that column, directly after the colon.
    EXPECT_EQ(failure_report({53, 120}), "Error 53  at pgm-ctr: 120 ");
    EXPECT_EQ(failure_report({5, 0}), "Error 5  at pgm-ctr: 0 ");
    EXPECT_EQ(failure_report({61, -3}), "Error 61  at pgm-ctr:-3 ");
    struct errno_case {
        int err, number;
    } cases[] = {{ENOENT, 53}, {ENOSPC, 61}, {EFBIG, 61}, {EACCES, 75},  {EPERM, 75},
                 {EMFILE, 67}, {ENFILE, 67}, {EROFS, 70}, {ENOTDIR, 76}, {EIO, 71}};
    for (auto c : cases) EXPECT_EQ(failure_number_for_errno(c.err), c.number) << c.err;
}

TEST(OpenKnowledgeBase, ReadsTheCountersAndOpensTheFiles) {
    temp_dir dir;
    make_base("tst");
    auto base = open_knowledge_base("tst", real_file_calls());
    EXPECT_EQ(base.counts, (counters{1, 0, 0}));
    EXPECT_EQ(read_phrase(base.files, 1).text, "HI THERE!");
    write_phrase(base.files, 2, {"Hello"});
    // Saving also closes the record files, so every record has to be written before this call.
    save_counters(base.files, {2, 0, 0});
    EXPECT_FALSE(base.files.phrase.is_open());
    EXPECT_EQ(file_bytes("DUVO4.TST"), encode_counters({2, 0, 0}));
    EXPECT_EQ(std::filesystem::file_size("DUVO1.TST"), 324u);
    // Only the four files are left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator("."), {}), 4);
}

TEST(OpenKnowledgeBase, EveryCauseOfTheDataFileErrorCreatesAndChangesNothing) {
    struct damage {
        const char* what;
        void (*apply)();
    } cases[] = {
        {"missing phrase file", [] { std::filesystem::remove("DUVO1"); }},
        {"missing context file", [] { std::filesystem::remove("DUVO2"); }},
        {"missing succession file", [] { std::filesystem::remove("DUVO3"); }},
        {"missing counters file", [] { std::filesystem::remove("DUVO4"); }},
        {"two numbers only", [] { put_file("DUVO4", " 1  0 \r\n"); }},
        {"number out of range", [] { put_file("DUVO4", "1 0 40000\r\n"); }},
        {"empty counters file", [] { put_file("DUVO4", ""); }},
        {"phrase file is a directory",
         [] {
             std::filesystem::remove("DUVO1");
             std::filesystem::create_directory("DUVO1");
         }},
        {"unreadable context file", [] { chmod("DUVO2", 0); }},
        {"read-only succession file", [] { chmod("DUVO3", 0444); }},
    };
    // Each case damages a new base in its own directory, so no damage carries over to the next.
    for (const auto& c : cases) {
        temp_dir dir;
        make_base();
        c.apply();
        // Root passes permission checks, so the two chmod cases would open normally. They are
        // recognised by "read" in their names, so any new case with that word in its name is
        // skipped for root as well.
        if (getuid() == 0 && std::string(c.what).find("read") != std::string::npos) continue;
        // Taken after the damage, so that only what the open itself does can make a difference. A
        // directory is recorded with empty contents.
        std::vector<std::pair<std::string, std::string>> before;
        for (auto& entry : std::filesystem::directory_iterator("."))
            before.emplace_back(entry.path().filename(),
                                entry.is_regular_file() ? file_bytes(entry.path()) : "");
        EXPECT_THROW(open_knowledge_base("", real_file_calls()), data_file_error) << c.what;
        std::vector<std::pair<std::string, std::string>> after;
        for (auto& entry : std::filesystem::directory_iterator("."))
            after.emplace_back(entry.path().filename(),
                               entry.is_regular_file() ? file_bytes(entry.path()) : "");
        // Directory iteration has no fixed order, so both lists are sorted before they are
        // compared.
        std::sort(before.begin(), before.end());
        std::sort(after.begin(), after.end());
        EXPECT_EQ(before, after) << c.what;
    }
}

TEST(OpenKnowledgeBase, AnExtensionLeavingTheDirectoryIsTheDataFileError) {
    temp_dir dir;
    std::filesystem::create_directory("sub");
    // Both extensions are exactly three characters long, so the cut to three leaves the slash in.
    EXPECT_THROW(open_knowledge_base("../", real_file_calls()), data_file_error);
    EXPECT_THROW(open_knowledge_base("a/b", real_file_calls()), data_file_error);
}
