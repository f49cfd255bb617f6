// What duvokb tells: check with what the next start repairs set apart from damage, and
// check --repair; the hint of show when a sentence was taken for the extension; teach's
// summary when a file fills; every summary wrapped between words within 80 columns.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <utility>

#include "console/text_normalisation.h"
#include "host/file_calls.h"
#include "init/initialise.h"
#include "inspector/inspector.h"
#include "inspector/summary_text.h"
#include "knowledge/answer_choice.h"
#include "knowledge/knowledge_state.h"
#include "knowledge/learning.h"
#include "storage/file_names.h"
#include "storage/knowledge_base.h"
#include "testing/teach_through_files.h"
#include "testing/temp_dir.h"
#include "tests/reliability_fixture.h"

using namespace duvo;
using namespace duvo::testing;

namespace {

struct result {
    int status;
    std::string out;
    std::string err;
};

result duvokb(const std::vector<std::string>& arguments) {
    std::ostringstream out, err;
    int status = run_duvokb(real_file_calls(), arguments, out, err);
    return {status, out.str(), err.str()};
}

void fresh_base() {
    knowledge_files made = create_knowledge_base("", real_file_calls());
    close_record_files(made);
}

// A conversation learned as duvo learns it, then the run stopped without BYE: the
// records stay beyond the saved counters, linked from the records in use.
void killed_run(const std::vector<std::string>& sentences) {
    opened_base base = open_knowledge_base("", real_file_calls());
    knowledge_state state;
    state.files = std::move(base.files);
    state.counts = base.counts;
    for (const auto& sentence : sentences) {
        learn_sentence(state, sentence_key(sentence), sentence);
        choose_answer(state);
    }
    close_record_files(state.files);
}

std::string four_files() {
    std::string bytes;
    for (const char* name : {"DUVO1", "DUVO2", "DUVO3", "DUVO4"}) bytes += file_bytes(name) + "|";
    return bytes;
}

bool fits(const std::string& text, std::size_t width = 80) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.size() > width) return false;
    return true;
}

}  // namespace

TEST(CheckRepair, AKilledRunsLeftoversAreRepairableAndRepairMakesTheBaseSound) {
    temp_dir dir;
    fresh_base();
    killed_run({"Hello", "How are you", "Fine", "Hello", "How are you", "Bad"});
    const std::string left = four_files();

    result check = duvokb({"check"});
    EXPECT_EQ(check.status, exit_done) << check.out;
    EXPECT_EQ(check.out.rfind("repairable: phrase 1: ", 0), 0u) << check.out;
    EXPECT_NE(check.out.find("are sound once repaired"), std::string::npos) << check.out;
    EXPECT_TRUE(fits(check.out)) << check.out;
    EXPECT_EQ(four_files(), left);  // check writes nothing

    result repair = duvokb({"check", "--repair"});
    EXPECT_EQ(repair.status, exit_done) << repair.out << repair.err;
    EXPECT_EQ(
        repair.out.rfind("repaired DUVO1 to DUVO4: the counters were raised from 1 phrase", 0), 0u)
        << repair.out;
    // Now sound, with nothing left to repair, and the records as they were.
    result after = duvokb({"check"});
    EXPECT_EQ(after.status, exit_done);
    EXPECT_EQ(after.out.rfind("DUVO1 to DUVO4 are sound: ", 0), 0u) << after.out;
    EXPECT_EQ(after.out.find("repairable"), std::string::npos) << after.out;
    const std::string again = duvokb({"check", "--repair"}).out;
    EXPECT_EQ(again, after.out.substr(0, after.out.size() - 1) + "; nothing to repair\n");
    // Only the counters file changed.
    EXPECT_EQ(four_files().substr(0, left.rfind("|", left.size() - 2)),
              left.substr(0, left.rfind("|", left.size() - 2)));
}

TEST(CheckRepair, DamageStaysDamageAndIsNeverRepairedOrWrittenInto) {
    temp_dir dir;
    hand_made_base damaged = sound_base();
    damaged.succession(4).count = 0;  // a count below 1: no start mends that
    write_base(damaged);
    write_counters_file(real_file_calls(), "DUVO4", {3, 3, 3});  // and lagging counters
    const std::string before = four_files();

    result check = duvokb({"check"});
    EXPECT_EQ(check.status, exit_problems) << check.out;
    EXPECT_NE(check.out.find("succession 4: count 0 is below 1\n"), std::string::npos) << check.out;
    EXPECT_EQ(check.out.find("repairable: succession 4"), std::string::npos) << check.out;
    EXPECT_NE(check.out.find("repairable: "), std::string::npos) << check.out;

    result repair = duvokb({"check", "--repair"});
    EXPECT_EQ(repair.status, exit_problems) << repair.out;
    EXPECT_NE(repair.out.find("nothing was repaired"), std::string::npos) << repair.out;
    EXPECT_EQ(four_files(), before);
}

TEST(CheckRepair, RepairWaitsForNoOneAndChangesNothingWhileTheBaseIsInUse) {
    temp_dir dir;
    fresh_base();
    killed_run({"Hello", "There"});
    const std::string before = four_files();
    const int holder = open("DUVO1", O_RDWR);
    ASSERT_EQ(duvo::real_file_calls().lock(nullptr, holder, duvo::lock_write), 0);
    result repair = duvokb({"check", "--repair"});
    EXPECT_EQ(repair.status, exit_unreadable);
    EXPECT_EQ(repair.err, "duvokb: DUVO1: in use by this process; nothing was repaired\n");
    EXPECT_EQ(four_files(), before);
    close(holder);
}

TEST(ShowHint, AnArgumentWithBlanksThatNamesNoBaseSaysHowToShowASentence) {
    temp_dir dir;
    fresh_base();
    result show = duvokb({"show", "What is AI?"});
    EXPECT_EQ(show.status, exit_unreadable);
    EXPECT_EQ(show.err,
              "duvokb: cannot open DUVO1.WHA: No such file or directory; to show the phrase of a "
              "sentence, put the extension first or use --sentence: duvokb show --sentence "
              "\"What is AI?\"\n");
    // Where such a base exists, it is shown as before.
    knowledge_files made = create_knowledge_base("wha", real_file_calls());
    close_record_files(made);
    EXPECT_EQ(duvokb({"show", "What is AI?"}).status, exit_done);
    // A word without blanks is an extension as ever: no hint.
    EXPECT_EQ(duvokb({"show", "xyz"}).err.find("--sentence"), std::string::npos);
}

TEST(TeachSummary, AFileThatFillsIsNamedWithTheLineAndTheExitStatusSaysNotAllWasStored) {
    temp_dir dir;
    fresh_base();
    // Distinct lines, each of which needs two succession records: DUVO3 fills first,
    // half way through.
    std::string transcript;
    for (int i = 0; i < 32800; ++i) {
        std::string word;
        for (int n = i + 1; n > 0; n /= 26) word += static_cast<char>('a' + n % 26);
        transcript += word + "\n";
    }
    put_file("long talk.txt", transcript);
    // The line with which DUVO3 reached 32,767 records, found by teaching the lines one
    // by one on a base of its own.
    std::size_t filling_line = 0;
    {
        temp_dir alone;
        fresh_base();
        opened_base base = open_knowledge_base("", real_file_calls());
        knowledge_state state;
        state.files = std::move(base.files);
        state.counts = base.counts;
        std::istringstream lines(transcript);
        std::string line;
        for (std::size_t n = 1; std::getline(lines, line); ++n) {
            teach_transcript_through_files(state, line + "\n");
            if (state.counts.succession_count == 32767) {
                filling_line = n;
                break;
            }
        }
        close_record_files(state.files);
    }
    ASSERT_GT(filling_line, 16000u);
    result taught = duvokb({"teach", "long talk.txt"});
    EXPECT_EQ(taught.status, exit_not_all_stored) << taught.out << taught.err;
    EXPECT_TRUE(fits(taught.out)) << taught.out;
    // One sentence, broken only between words.
    std::string joined = taught.out;
    for (char& c : joined)
        if (c == '\n') c = ' ';
    EXPECT_NE(joined.find(" The succession file DUVO3 is full: it reached 32,767 records with "
                          "line " +
                          std::to_string(filling_line) + " of long talk.txt. "),
              std::string::npos)
        << taught.out;
    EXPECT_NE(joined.find(" lines could not be stored wholly for want of room."), std::string::npos)
        << taught.out;
    EXPECT_EQ(duvokb({"check"}).status, exit_done);

    // On a full base, before the first line.
    put_file("more.txt", "something new\n");
    result more = duvokb({"teach", "more.txt"});
    EXPECT_EQ(more.status, exit_not_all_stored);
    EXPECT_NE(more.out.find("The phrase file DUVO1 is full: it held 32,767 records before the\n"
                            "first line."),
              std::string::npos)
        << more.out;
}

TEST(TeachSummary, CountsAtTheirLimitAreNamedAndAreNoFailure) {
    temp_dir dir;
    fresh_base();
    // One sentence again and again: its count after itself, and its total, reach 32,767
    // and stay there. Every record the base needs is stored.
    std::string transcript = "Knock knock\n";
    for (int i = 0; i < 32800; ++i) transcript += "Again\n";
    put_file("again.txt", transcript);
    result taught = duvokb({"teach", "again.txt"});
    EXPECT_EQ(taught.status, exit_done) << taught.out << taught.err;
    std::string joined = taught.out;
    for (char& c : joined)
        if (c == '\n') c = ' ';
    // "Again" after "Again" from the second "Again" on: 32,799 times, 32,767 of them counted.
    EXPECT_NE(joined.find(" 32 lines met counts already at their limit of 32,767."),
              std::string::npos)
        << taught.out;
    EXPECT_EQ(joined.find("want of room"), std::string::npos) << taught.out;
    EXPECT_EQ(joined.find("is full"), std::string::npos) << taught.out;
    EXPECT_EQ(duvokb({"check"}).status, exit_done);
}

TEST(TeachSummary, ADeepTreeIsNamedWithTheRebuildThatBalancesIt) {
    struct depth_case {
        const char* name;
        std::string transcript;
        const char* extension;
        const char* said;  // empty: nothing about the tree
    } cases[] = {
        {"sentences in the order of their keys", "", "", "duvokb rebuild balances it."},
        {"the same for another base", "", "kid", "duvokb rebuild kid balances it."},
        {"sentences in no order", "", "", ""},
    };
    // Keys that ascend make a chain as deep as the phrases are many.
    for (int i = 0; i < 300; ++i) {
        std::string word(3, 'a');
        for (int k = i, at = 3; at > 0; k /= 26) word[--at] = static_cast<char>('a' + k % 26);
        cases[0].transcript += "Item " + word + "\n";
        cases[2].transcript +=
            std::string(1, static_cast<char>('a' + (i * 7) % 26)) + word + " item\n";
    }
    cases[1].transcript = cases[0].transcript;
    for (const depth_case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        knowledge_files made =
            create_knowledge_base(data_file_extension(c.extension), real_file_calls());
        close_record_files(made);
        put_file("lesson.txt", c.transcript);
        std::vector<std::string> arguments{"teach", "lesson.txt"};
        if (*c.extension) arguments.push_back(c.extension);
        result taught = duvokb(arguments);
        EXPECT_EQ(taught.status, exit_done) << taught.err;
        std::string joined = taught.out;
        for (char& ch : joined)
            if (ch == '\n') ch = ' ';
        if (*c.said) {
            EXPECT_NE(
                joined.find(
                    " The phrase tree is now 301 deep, where a balanced one would be 9: every "
                    "sentence is looked up slowly until " +
                    std::string(c.said)),
                std::string::npos)
                << taught.out;
        } else {
            EXPECT_EQ(joined.find("phrase tree"), std::string::npos) << taught.out;
        }
    }
}

TEST(SummaryText, WrapsBetweenWordsWithinTheWidth) {
    struct wrap_case {
        std::string text;
        std::size_t width;
        std::string wrapped;
    } cases[] = {
        {"one two three", 80, "one two three\n"},
        {"one two three", 7, "one two\nthree\n"},
        {"one two three", 8, "one two\nthree\n"},
        {"abcdefghij xy", 4, "abcd\nefgh\nij\nxy\n"},  // no blank to break at: cut
        {"a  b", 80, "a b\n"},
        {"first\nsecond", 80, "first\nsecond\n"},
        {"a\n\nb", 80, "a\n\nb\n"},
        {"\xC3\xA9\xC3\xA9\xC3\xA9 \xC3\xA9", 4, "\xC3\xA9\xC3\xA9\xC3\xA9\n\xC3\xA9\n"},
        {"", 80, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(wrapped_summary(c.text, c.width), c.wrapped) << c.text;
}
