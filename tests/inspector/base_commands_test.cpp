// duvokb export, import, rebuild, forget and merge on real files in a temporary folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "console/text_normalisation.h"
#include "host/file_calls.h"
#include "inspector/base_opening.h"
#include "knowledge/answer_choice.h"
#include "knowledge/knowledge_state.h"
#include "knowledge/learning.h"
#include "storage/knowledge_base.h"
#include "testing/transcript_maker.h"
#include "tests/base_commands_fixture.h"

using namespace duvo;
using namespace duvo::testing;

namespace {

// The four files' bytes in a fixed order, each closed by a bar, so that one string comparison
// proves a base unchanged or equal to another. The bar keeps the files apart: without it, bytes
// moved from the end of one file to the start of the next would compare equal. The names are
// relative, so the current folder decides which base is read.
std::string base_files() {
    std::string all;
    for (const char* name : {"DUVO1", "DUVO2", "DUVO3", "DUVO4"}) all += file_bytes(name) + "|";
    return all;
}

// Runs check and records a failure with its output when the status is not exit_done; the returned
// value repeats that verdict. Check also ends with exit_done for a base whose leftovers are merely
// repairable, so a caller that needs exact counters has to compare them itself.
bool sound(const std::string& extension = "") {
    command_result checked = duvokb_run({"check", extension});
    EXPECT_EQ(checked.status, exit_done) << checked.out;
    return checked.status == exit_done;
}

// A conversation with duvo's own learning and answers, "LINK" now and then.
void converse(int turns) {
    // The files move into the state while the counts are copied beside them; from here on the
    // learning works on the state alone, and base.files must not be used again.
    opened_base base = open_knowledge_base("", real_file_calls());
    knowledge_state state;
    state.files = std::move(base.files);
    state.counts = base.counts;
    // The last argument is a constant and not a clock reading, so nothing that differs from run to
    // run goes into the seed.
    seed_generator(state.generator, state.counts.phrase_count, 1234.5);
    const char* said[] = {"Hello",      "How are you?", "Fine.", "What is your name?",
                          "I like tea", "Why?"};
    for (int t = 0; t < turns; ++t) {
        const std::string line = said[t % 6] + std::string(t % 4 == 0 ? " really" : "");
        learn_sentence(state, sentence_key(line), line);
        choose_answer(state);
        // Turns 3, 8, 13 and so on confirm, 40 of them in 200 turns. It comes after choose_answer
        // because it concerns the answer of the same turn.
        if (t % 5 == 3) confirm_answer(state);
    }
    // Without this the records learned above would lie beyond the saved counters, and the next
    // command would meet a base that still needs its counters raised.
    save_counters(state.files, state.counts);
}

std::string excerpt(std::size_t lines) {
    return make_large_transcript(corpus_excerpt_lines(DUVO_SOURCE_DIR), lines);
}

// Declared ahead of its definition because a case of the next test calls it from a lambda.
void add_phrases(const std::vector<std::string>& lines);

TEST(ExportImport, RoundTripsBasesOfConversationsOfTeachAndFullOnes) {
    // Each make function fills the fresh base in the current folder. An ASSERT that fails inside
    // one returns from that function only: the failure is recorded, but the round trip still runs
    // on whatever was stored.
    struct base_case {
        const char* name;
        std::function<void()> make;
    } cases[] = {
        {"a conversation", [] { converse(200); }},
        {"a taught transcript", [] { ASSERT_EQ(teach_text(excerpt(3000)).status, exit_done); }},
        {"full files",
         [] { ASSERT_EQ(teach_text(different_lines(33000)).status, exit_not_all_stored); }},
        {"texts with leading blanks and screen glyphs",
         [] {
             add_phrases({"Duvo, hello", "  indented", "\x82t\xe9 \x01 caf\x82",
                          "\xb0\xb1\xdb|~\x7f", "zero \0 byte"});
         }},
    };
    for (const base_case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        make_fresh_base();
        c.make();
        ASSERT_EQ(duvokb_run({"export", "-o", "base.jsonl"}).status, exit_done);
        const std::string text = file_bytes("base.jsonl");
        std::filesystem::create_directory("copy");
        // Import without an extension writes DUVO1 to DUVO4 into the current folder and refuses if
        // one of them exists, so the copy needs a folder of its own.
        std::filesystem::current_path("copy");
        command_result imported = duvokb_run({"import", "../base.jsonl"});
        ASSERT_EQ(imported.status, exit_done) << imported.err;
        command_result again = duvokb_run({"export"});
        EXPECT_EQ(again.out, text);
        // Every byte the layouts define, the spare ones too (this system writes them 0).
        const std::string copy = base_files();
        // The copy's bytes were taken before this step back, since the same relative names now
        // mean the original base. From here on, sound() checks the original too.
        std::filesystem::current_path("..");
        EXPECT_EQ(copy, base_files());
        EXPECT_TRUE(sound());
        // 33,000 different lines are more than the 32,767 records a file holds, so both counters
        // stand at the limit. This makes sure that the case really carried the largest values
        // through the text and did not stop short of them.
        if (std::string(c.name) == "full files") {
            EXPECT_NE(text.find("\"phrase_count\":32767"), std::string::npos);
            EXPECT_NE(text.find("\"succession_count\":32767"), std::string::npos);
        }
    }
}

// Phrases as duvo stores any line it is given, bytes the line editor would not take too.
void add_phrases(const std::vector<std::string>& lines) {
    opened_base base = open_knowledge_base("", real_file_calls());
    knowledge_state state;
    state.files = std::move(base.files);
    state.counts = base.counts;
    for (const std::string& line : lines) learn_sentence(state, sentence_key(line), line);
    save_counters(state.files, state.counts);
}

TEST(ExportImport, TextsAreUtf8OfTheScreenGlyphs) {
    temp_dir dir;
    make_fresh_base();
    // After a sentence that is not stored the next one gets no context, so its record is
    // never rewritten and keeps its leading blanks.
    add_phrases({"caf\x82 \x01", "Duvo, hello", "  two blanks first"});
    const std::string text = duvokb_run({"export"}).out;
    // Stored byte 0x82 comes out as é, the UTF-8 bytes C3 A9, and stored byte 0x01 as the smiling
    // face U+263A, the bytes E2 98 BA. Control codes are thus exported as the glyphs the screen
    // shows for them.
    EXPECT_NE(text.find("\"text\":\"caf\xc3\xa9 \xe2\x98\xba\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"text\":\"  two blanks first\""), std::string::npos) << text;
}

// Every case takes a good export, spoils exactly one line and imports the result in an empty
// folder. The error has to name that line, and no part of a new base may remain.
TEST(ExportImport, EveryBadLineIsRefusedWithItsNumberAndNothingIsLeft) {
    temp_dir dir;
    make_fresh_base();
    ASSERT_EQ(teach_text("Hello\nHow are you\nFine\n\nHello\nGood day\n").status, exit_done);
    const std::string good = duvokb_run({"export"}).out;
    std::vector<std::string> lines;
    std::istringstream in(good);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Line numbers: 1 the counters, 2.. the phrases (5 of them), then contexts, successions.
    const base_image image = image_on_disk();
    const std::size_t first_context = 2 + static_cast<std::size_t>(image.counts.phrase_count);
    const std::size_t first_succession =
        first_context + static_cast<std::size_t>(image.counts.context_count);
    // Changes the first occurrence only. A text that is not found is reported as a failure, since
    // the case would otherwise import an unspoiled line and test nothing.
    auto replaced = [](std::string line, const std::string& from, const std::string& to) {
        std::size_t at = line.find(from);
        if (at == std::string::npos)
            ADD_FAILURE() << from << " not in " << line;
        else
            line.replace(at, from.size(), to);
        return line;
    };
    struct bad_case {
        const char* what;
        std::size_t line;
        std::string text;
        const char* said;
    } cases[] = {
        {"not JSON", 3, "{\"record\":\"phrase\",", "not JSON"},
        {"a missing field", 2,
         replaced(lines[1],
                  ",\"lesser\":" + std::to_string(decode_phrase_links(image.phrases[1]).lesser),
                  ""),
         "\"lesser\" is missing"},
        {"a number out of range", first_succession + 1,
         replaced(lines[first_succession], "\"count\":1", "\"count\":40000"), "out of range"},
        {"a negative count", first_succession + 1,
         replaced(lines[first_succession], "\"count\":1", "\"count\":-1"), "out of range"},
        {"a link beyond the counts", first_context,
         replaced(lines[first_context - 1], "\"before\":", "\"before\":9"), "out of range"},
        {"a cycle in the tree", 3, replaced(lines[2], "\"greater\":0", "\"greater\":1"), ""},
        {"a total that is not the sum of its list", 2,
         replaced(lines[1], "\"follow_total\":2", "\"follow_total\":1"), "not the sum"},
        {"a character not in the screen's set", 3,
         replaced(lines[2], "\"text\":\"", "\"text\":\"\xe2\x82\xac"), "U+20AC"},
        {"a record out of order", first_context, lines[first_context],
         "context record 1 was expected"},
        // Named by the record that repeats the phrase, not by the list's owner.
        {"a phrase twice in a follow list", first_succession + 6,
         replaced(lines[first_succession + 5], "\"phrase\":5", "\"phrase\":3"),
         "names phrase 3 twice"},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text;
        for (std::size_t i = 0; i < lines.size(); ++i)
            text += (i + 1 == c.line ? c.text : lines[i]) + "\n";
        // A new current folder for each case, so that the count of directory entries below sees
        // nothing but this case's files.
        temp_dir target;
        put_file("bad.jsonl", text);
        command_result imported = duvokb_run({"import", "bad.jsonl", "new"});
        EXPECT_EQ(imported.status, exit_unreadable);
        EXPECT_NE(imported.err.find("bad.jsonl line " + std::to_string(c.line) + ": "),
                  std::string::npos)
            << imported.err;
        EXPECT_NE(imported.err.find(c.said), std::string::npos) << imported.err;
        // The one entry allowed is bad.jsonl itself; the empty braces make the end iterator. A
        // file of the new base or a temporary one would raise the count to 2 or more.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator("."), {}), 1)
            << "files left behind";
    }
}

TEST(ExportImport, ImportRefusesNamesThatExist) {
    temp_dir dir;
    make_fresh_base();
    ASSERT_EQ(duvokb_run({"export", "-o", "base.jsonl"}).status, exit_done);
    // Two names are made free and two stay taken. The message must list just the taken ones, and
    // the names have to be checked before a file is created: DUVO1 is free, yet it must not
    // appear.
    std::filesystem::remove("DUVO1");
    std::filesystem::remove("DUVO3");
    const std::string before = file_bytes("DUVO2") + file_bytes("DUVO4");
    command_result imported = duvokb_run({"import", "base.jsonl"});
    EXPECT_EQ(imported.status, exit_unreadable);
    EXPECT_EQ(imported.err,
              "duvokb: DUVO2, DUVO4 exist; import writes only a new base; nothing was imported\n");
    EXPECT_FALSE(std::filesystem::exists("DUVO1"));
    EXPECT_EQ(file_bytes("DUVO2") + file_bytes("DUVO4"), before);
}

TEST(Rebuild, KeepsEveryPhraseListCountAndContextAndBalancesTheTree) {
    for (const bool chain : {true, false}) {
        SCOPED_TRACE(chain ? "a chain-shaped base" : "a taught transcript");
        temp_dir dir;
        make_fresh_base();
        // The chain case teaches 3,000 lines in ascending order, each of which hangs below the one
        // before, and then ordinary talk; the other case starts from a tree of ordinary shape.
        ASSERT_EQ(teach_text(chain ? ascending_lines(3000) + "\n" + excerpt(2000) : excerpt(20000))
                      .status,
                  exit_done);
        const base_image before = image_on_disk();
        command_result rebuilt = duvokb_run({"rebuild"});
        ASSERT_EQ(rebuilt.status, exit_done) << rebuilt.err;
        const base_image after = image_on_disk();
        // Compared by key and by the texts in the lists, not by record number, because a rebuild
        // may give the phrases other numbers.
        EXPECT_EQ(knowledge_by_key(after), knowledge_by_key(before));
        EXPECT_EQ(after.counts, before.counts);
        // Phrase 1 is the exception to any renumbering: it is the greeting, from which each
        // conversation starts, so it must keep its place.
        EXPECT_EQ(phrase_text(after.phrases[1]), phrase_text(before.phrases[1]));
        // For 1,024 phrases this allows a depth of 12, where 11 levels are the fewest that can
        // hold them. The chain had more than 3,000.
        EXPECT_LE(tree_depth(after), 2 + std::log2(static_cast<double>(after.counts.phrase_count)));
        if (chain) {
            EXPECT_GT(tree_depth(before), 3000);
        }
        EXPECT_TRUE(sound());
        // duvo finds every phrase in the rebuilt tree and learns on it.
        EXPECT_EQ(teach_text(excerpt(500)).status, exit_done);
        EXPECT_TRUE(sound());
    }
}

TEST(Forget, DropsThePhraseFromEveryListAndLowersTheTotals) {
    temp_dir dir;
    make_fresh_base();
    // Hello and Rude words each stand first, between and after other phrases, so the forgotten one
    // is found as a phrase of its own, as an entry of lists and as the phrase a context comes
    // after.
    ASSERT_EQ(
        teach_text("Hello\nRude words\nSorry\n\nRude words\nHello\nRude words\n\nHello\nNice\n")
            .status,
        exit_done);
    // This is the knowledge before the command, kept to show what the lists held.
    std::map<std::string, std::string> expected = knowledge_by_key(image_on_disk());
    // Sentences are matched by key, so case and the exclamation mark do not matter. The sentence
    // that is not held does not stop the other from being forgotten; it only turns the status into
    // exit_problems.
    command_result forgot =
        duvokb_run({"forget", "--sentence", "rude WORDS!", "--sentence", "never said"});
    EXPECT_EQ(forgot.status, exit_problems) << forgot.err;  // one sentence was not held
    EXPECT_NE(forgot.err.find("duvokb: not held: \"never said\"\n"), std::string::npos)
        << forgot.err;
    EXPECT_EQ(forgot.out.find("not held"), std::string::npos) << forgot.out;
    EXPECT_NE(forgot.out.find("forgot 1 phrase"), std::string::npos) << forgot.out;
    EXPECT_TRUE(sound());
    const std::map<std::string, std::string> after = knowledge_by_key(image_on_disk());
    EXPECT_EQ(after.count("RUDE WORDS"), 0u);
    for (const auto& [key, known] : after)
        EXPECT_EQ(known.find("RUDE WORDS"), std::string::npos) << known;
    // The lists that named it lost the entry and its counts; SORRY lost its only context.
    EXPECT_EQ(expected.at("HI THERE"), "HI THERE! | total 3: \"HELLO\"x2 \"RUDE WORDS\"x1");
    // The total falls by the count of the dropped entry: 3 - 1 = 2. Hello's falls from 3 to 1 in
    // the same way, since Rude words had followed it twice, and its context after Rude words goes
    // altogether.
    EXPECT_EQ(after.at("HI THERE"), "HI THERE! | total 2: \"HELLO\"x2");
    EXPECT_EQ(after.at("HELLO"),
              "Hello | total 1: \"NICE\"x1 | after \"HI THERE\" total 1: \"NICE\"x1");
    EXPECT_EQ(after.at("SORRY"), "Sorry | total 0:");
    // It is never answered again: nothing leads to it and no phrase holds its text.
    EXPECT_EQ(file_bytes("DUVO1").find("Rude words"), std::string::npos);
}

TEST(Forget, RefusesTheGreetingAndChangesNothing) {
    temp_dir dir;
    make_fresh_base();
    ASSERT_EQ(teach_text("Hello\nThere\n").status, exit_done);
    const std::string before = base_files();
    // Hello could be forgotten and is named first, yet it must stay: one refused sentence refuses
    // the whole command before anything is written. "Hi there." meets the greeting "HI THERE!" by
    // its key.
    command_result refused =
        duvokb_run({"forget", "--sentence", "Hello", "--sentence", "Hi there."});
    EXPECT_EQ(refused.status, exit_unreadable);
    EXPECT_NE(refused.err.find("is phrase 1, the greeting"), std::string::npos) << refused.err;
    EXPECT_EQ(base_files(), before);
}

TEST(Merge, IntoACopyOfItselfDoublesEveryCountAndAddsNoRecord) {
    temp_dir dir;
    make_fresh_base();
    // The greeting's list saturates: 20,000 conversations start after it.
    std::string lesson = excerpt(3000);
    // The blank line ends the conversation, so each Hello follows the greeting again. Its count of
    // at least 20,000 would double to 40,000 and has to stop at 32,767.
    for (int i = 0; i < 20000; ++i) lesson += "\nHello\n";
    ASSERT_EQ(teach_text(lesson).status, exit_done);
    const base_image before = image_on_disk();
    std::filesystem::create_directory("copy");
    for (const char* name : {"DUVO1", "DUVO2", "DUVO3", "DUVO4"})
        std::filesystem::copy_file(name, std::string("copy/") + name);
    command_result merged = duvokb_run({"merge", "--from", "copy"});
    ASSERT_EQ(merged.status, exit_done) << merged.err;
    const base_image after = image_on_disk();
    EXPECT_EQ(after.counts, before.counts);
    EXPECT_TRUE(sound());
    // Every count and total doubled, saturating at 32767.
    knowledge_model doubled = model_of(before);
    // The product is computed as int, so 20,000 gives 40,000 and is cut to 32,767 before it is
    // narrowed; 16,383 still doubles exactly, to 32,766.
    auto twice = [](std::int16_t n) { return static_cast<std::int16_t>(std::min(2 * n, 32767)); };
    // A total is doubled from itself and not added up again from its entries, because both
    // saturate separately. Entries of 20,000 and 5,000 become 32,767 and 10,000, while their total
    // of 25,000 becomes 32,767 and not 42,767.
    for (model_phrase& p : doubled.phrases) {
        p.follow_total = twice(p.follow_total);
        for (model_follow& f : p.follows) f.count = twice(f.count);
        for (model_context& c : p.contexts) {
            c.follow_total = twice(c.follow_total);
            for (model_follow& f : c.follows) f.count = twice(f.count);
        }
    }
    EXPECT_EQ(knowledge_by_key(after), knowledge_by_key(balanced_image(doubled)));
    EXPECT_EQ(decode_phrase_links(after.phrases[1]).follow_total, 32767);
    // It says how many counts it raised: every entry's, but one already at the limit.
    long raised = 0, at_limit = 0;
    // Counts list entries only, not totals. An entry of 20,000 adds to both numbers, one of 5 only
    // to raised, and one already at 32,767 only to at_limit.
    auto tally = [&](const std::vector<model_follow>& follows) {
        for (const model_follow& f : follows) {
            raised += f.count < 32767;
            at_limit += twice(f.count) == 32767;
        }
    };
    for (const model_phrase& p : model_of(before).phrases) {
        tally(p.follows);
        for (const model_context& c : p.contexts) tally(c.follows);
    }
    // The expected sentence below has its part about the limit only because some count reaches it.
    ASSERT_GT(at_limit, 0);
    EXPECT_NE(
        merged.out.find("raised " + std::to_string(raised) + " counts of entries both held (" +
                        std::to_string(at_limit) + (at_limit == 1 ? " count" : " counts") +
                        " now at the limit of 32,767)\n"),
        std::string::npos)
        << merged.out;
}

TEST(Merge, UnitesPhrasesAndListsThisBasesEntriesFirst) {
    temp_dir dir;
    make_fresh_base();
    ASSERT_EQ(teach_text("Hello\nTea\n\nHello\nCoffee\n").status, exit_done);
    make_fresh_base("oth");
    ASSERT_EQ(teach_text("Hello\nJuice\n\nHello\nTea\n\nBye now\n", "oth").status, exit_done);
    // Both bases lie in the same folder and differ by extension alone. The other one brings Juice
    // and Bye now as phrases, a context for each, and three list entries: Bye now after the
    // greeting, and Juice both after Hello and after Hello in its context. So 4 phrases, 3
    // contexts and 5 successions grow to 6, 5 and 8.
    command_result merged = duvokb_run({"merge", "--from", ".", "--from-ext", "oth"});
    ASSERT_EQ(merged.status, exit_done) << merged.err;
    // Raised: the greeting's "Hello", "Hello"'s "Tea", and "Tea" after the greeting and "Hello".
    EXPECT_EQ(merged.out,
              "merged ./DUVO1.OTH to ./DUVO4.OTH\nadded 2 phrases, 2 contexts, 3 successions\n"
              "raised 3 counts of entries both held\n"
              "DUVO1 to DUVO4 now hold 6 phrases, 5 contexts, 8 successions\n");
    const std::map<std::string, std::string> known = knowledge_by_key(image_on_disk());
    EXPECT_EQ(known.at("HI THERE"), "HI THERE! | total 5: \"HELLO\"x4 \"BYE NOW\"x1");
    // Juice came before Tea in the other base but is appended here, behind the entries this base
    // already had. Tea is 1 + 1 = 2, and the total is 2 + 1 + 1 = 4.
    EXPECT_EQ(known.at("HELLO"),
              "Hello | total 4: \"TEA\"x2 \"COFFEE\"x1 \"JUICE\"x1 | after \"HI THERE\" total 4: "
              "\"TEA\"x2 "
              "\"COFFEE\"x1 \"JUICE\"x1");
    EXPECT_TRUE(sound());
    // A base merged with itself would count everything twice: refused.
    command_result self = duvokb_run({"merge", "--from", "."});
    EXPECT_EQ(self.status, exit_unreadable);
    EXPECT_NE(self.err.find("are this base itself"), std::string::npos) << self.err;
}

TEST(Merge, StopsAtAWholePhraseWhereAFileWouldPass32767Records) {
    temp_dir dir;
    make_fresh_base();
    ASSERT_EQ(teach_text(different_lines(12000)).status, exit_done);
    make_fresh_base("oth");
    ASSERT_EQ(teach_text(different_lines(12000, 20000), "oth").status, exit_done);
    // Twice 12,000 lines are about 24,000 phrases, which would fit; the succession file is the one
    // that runs out, and the merge still has to leave a base that check accepts.
    command_result merged = duvokb_run({"merge", "--from", ".", "--from-ext", "oth"});
    EXPECT_EQ(merged.status, exit_problems) << merged.err;
    EXPECT_NE(merged.out.find("left out: the succession file would pass 32,767 records\n"),
              std::string::npos)
        << merged.out;
    EXPECT_TRUE(sound());
    const base_image after = image_on_disk();
    EXPECT_LE(after.counts.succession_count, 32767);
    // The greeting and the 12,000 lines of this base make 12,001, so a larger count shows that
    // part of the other base was taken in before the stop.
    EXPECT_GT(after.counts.phrase_count, 12001);
    // Walks the output line by line, measuring each without its newline against the 80 columns.
    for (const char* line = merged.out.c_str(); *line;) {
        const char* end = std::strchr(line, '\n');
        EXPECT_LE(end - line, 80);
        line = end + 1;
    }
}

TEST(BaseCommands, RefuseABaseInUseAndChangeNothing) {
    temp_dir dir;
    make_fresh_base();
    ASSERT_EQ(teach_text("Hello\nThere\n").status, exit_done);
    make_fresh_base("oth");
    // The lock is held through a descriptor of the test's own until the close at the end, so each
    // command below meets a base in use.
    int holder = open("DUVO1", O_RDWR);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(duvo::real_file_calls().lock(nullptr, holder, duvo::lock_write), 0);
    const std::string before = base_files();
    const std::vector<std::vector<std::string>> commands = {
        {"rebuild"},
        {"forget", "--sentence", "there"},
        {"merge", "--from", ".", "--from-ext", "oth"},
        {"teach", "lesson.txt"}};
    for (const auto& command : commands) {
        SCOPED_TRACE(command.front());
        command_result refused = duvokb_run(command);
        EXPECT_EQ(refused.status, exit_unreadable);
        EXPECT_EQ(refused.out, "");
        // Only the start of the message is compared, because its last word differs from command to
        // command.
        EXPECT_EQ(refused.err.rfind("duvokb: DUVO1: in use by this process; nothing was ", 0), 0u)
            << refused.err;
        EXPECT_EQ(base_files(), before);
    }
    // export copies a base in use instead, changing nothing either.
    const command_result copied = duvokb_run({"export"});
    EXPECT_EQ(copied.status, exit_done) << copied.err;
    EXPECT_NE(copied.out.find("\"text\":\"There\""), std::string::npos) << copied.out;
    EXPECT_EQ(base_files(), before);
    close(holder);
}

}  // namespace

// A disk that fills while the change is written: the line names the files, the change
// file and the reason, for every command that rewrites the base.
TEST(BaseCommands, AFailedWriteNamesTheFilesAndTheReason) {
    temp_dir dir;
    make_fresh_base();
    ASSERT_EQ(teach_text("Hello\nHow are you\nFine\n").status, exit_done);
    std::filesystem::create_directory("other");
    for (const char* name : {"DUVO1", "DUVO2", "DUVO3", "DUVO4"})
        std::filesystem::copy_file(name, std::filesystem::path("other") / name);
    // Only the two writing calls fail; opening, reading and locking stay real, so each command
    // gets as far as writing its change. They report as the system does, with -1 and errno, from
    // which the message takes its reason.
    file_calls full = real_file_calls();
    full.write = [](void*, int, const void*, size_t) -> ssize_t {
        errno = ENOSPC;
        return -1;
    };
    full.pwrite = [](void*, int, const void*, size_t, off_t) -> ssize_t {
        errno = ENOSPC;
        return -1;
    };
    // All three commands run on the same base, which works because no write ever succeeds. The
    // first element spells out its type so that the compiler can deduce the type of the list.
    for (const std::vector<std::string>& command : {std::vector<std::string>{"rebuild"},
                                                    {"forget", "--sentence", "Fine"},
                                                    {"merge", "--from", "other"}}) {
        SCOPED_TRACE(command.front());
        std::ostringstream out, err;
        EXPECT_EQ(run_duvokb(full, command, out, err), exit_problems);
        EXPECT_NE(err.str().find("(No space left on device)"), std::string::npos) << err.str();
        EXPECT_NE(err.str().find("DUVO1 to DUVO4 by way of DUVOC;"), std::string::npos)
            << err.str();
    }
}

namespace {

// The real file calls, counting the bytes read from each record file.
struct read_counter {
    // The system gives out closed descriptor numbers again, so an entry holds only until the next
    // open returns the same number.
    std::map<int, std::string> names;        // open descriptors of the record files
    std::map<std::string, long> bytes_read;  // by the name it was opened by
};

// The returned calls keep a pointer to the counter as their context, so the counter has to outlive
// them. Reads are counted by what the system returned, not by what was asked for.
file_calls counting_reads(read_counter& counter) {
    file_calls calls = real_file_calls();
    calls.context = &counter;
    calls.open = [](void* context, const char* path, int flags, mode_t mode) {
        const int fd = ::open(path, flags, mode);
        const std::string name = std::filesystem::path(path).filename();
        auto& c = *static_cast<read_counter*>(context);
        // A number that once stood for a record file may now stand for another file, whose reads
        // would otherwise be added to the old name.
        if (fd >= 0) c.names.erase(fd);
        // The bare file name decides whether a file is counted, but the path as opened is the key,
        // so DUVO1 and other/DUVO1 are counted apart.
        if (fd >= 0 && (name == "DUVO1" || name == "DUVO2" || name == "DUVO3")) c.names[fd] = path;
        return fd;
    };
    auto note = [](void* context, int fd, ssize_t got) {
        auto& c = *static_cast<read_counter*>(context);
        // A failed read returns -1 and the end of the file 0; neither may change the sum.
        if (auto at = c.names.find(fd); at != c.names.end() && got > 0)
            c.bytes_read[at->second] += got;
        return got;
    };
    // Static, so that the lambdas below can use it without a capture; with one they could not be
    // turned into plain function pointers.
    static decltype(note) noted = note;
    calls.read = [](void* context, int fd, void* buffer, size_t size) {
        return noted(context, fd, ::read(fd, buffer, size));
    };
    calls.pread = [](void* context, int fd, void* buffer, size_t size, off_t offset) {
        return noted(context, fd, ::pread(fd, buffer, size, offset));
    };
    return calls;
}

}  // namespace

// Opening a base, for a run or for a command that needs it whole (export, rebuild, forget,
// merge, teach, and merge's other base), and checking it, read each record file once: the recovery
// of the counters, the checks and the command all work on what was read.
TEST(BaseCommands, TheOpenReadsEachRecordFileOnce) {
    temp_dir dir;
    make_fresh_base();
    ASSERT_EQ(teach_text(excerpt(80000)).status, exit_done);
    const counters taught = image_on_disk().counts;
    struct open_case {
        const char* name;
        counters saved;  // the counters file's
    } cases[] = {
        {"counters that cover the records", taught},
        // What a run left beyond its saved counters is found by the raise, and read once too.
        {"counters a run left behind",
         counters{static_cast<std::int16_t>(taught.phrase_count / 2),
                  static_cast<std::int16_t>(taught.context_count / 2),
                  static_cast<std::int16_t>(taught.succession_count / 2)}},
    };
    for (const open_case& c : cases) {
        SCOPED_TRACE(c.name);
        write_counters_file(real_file_calls(), "DUVO4", c.saved);
        // A sum equal to the file's size is the proof of one reading: a second pass over any part
        // makes it larger, and a file never read has no entry, so the maps differ.
        const std::map<std::string, long> sizes = {
            {"DUVO1", static_cast<long>(std::filesystem::file_size("DUVO1"))},
            {"DUVO2", static_cast<long>(std::filesystem::file_size("DUVO2"))},
            {"DUVO3", static_cast<long>(std::filesystem::file_size("DUVO3"))}};
        for (base_image_wanted image : {base_image_wanted::no, base_image_wanted::yes}) {
            read_counter counter;
            const file_calls io = counting_reads(counter);
            opened_base opened = open_knowledge_base("", io, image);
            EXPECT_EQ(opened.counts, taught);
            if (image == base_image_wanted::yes) {
                EXPECT_EQ(opened.image->counts, taught);
            }
            // Closed before the comparison, so that a read made while closing is counted too.
            close_record_files(opened.files);
            EXPECT_EQ(counter.bytes_read, sizes)
                << (image == base_image_wanted::yes ? "with" : "without") << " the image";
        }
        {
            read_counter counter;
            const file_calls io = counting_reads(counter);
            std::ostringstream err;
            std::optional<opened_base> base =
                open_for_change(io, "", true, "nothing was done", err);
            ASSERT_TRUE(base) << err.str();
            EXPECT_EQ(base->image->counts, taught);
            close_base(*base);
            EXPECT_EQ(counter.bytes_read, sizes) << "the open of a command that changes the base";
        }
        {
            // The check, with the saved counters and the raised ones, reads once too.
            read_counter counter;
            const file_calls io = counting_reads(counter);
            std::string why;
            std::optional<opened_base> base = open_read_only("", io, why);
            ASSERT_TRUE(base) << why;
            const knowledge_check check = check_with_recovery(base->files, base->counts);
            close_base(*base);
            EXPECT_EQ(check.recovered, taught);
            EXPECT_EQ(check.damage_count(), 0u);
            // Lagging counters have to be reported as a problem although they are no damage, and
            // counters that already match must give none; the comparison holds for both cases.
            EXPECT_EQ(check.problems.empty(), check.saved == taught);
            EXPECT_EQ(counter.bytes_read, sizes) << "the check";
        }
        {
            // Merge reads the other base once too: the raise of its counters keeps what it
            // read. (The other base is this one as it was, put back after the merge.)
            std::filesystem::remove_all("other");
            std::filesystem::create_directory("other");
            // Expects this base's three files and the other's, the latter under the path they are
            // opened by. DUVO4 has no size in the map and is left out, as the counter ignores it.
            std::map<std::string, long> both = sizes;
            for (const char* name : {"DUVO1", "DUVO2", "DUVO3", "DUVO4"}) {
                std::filesystem::copy_file(name, std::filesystem::path("other") / name);
                if (sizes.count(name)) both["other/" + std::string(name)] = sizes.at(name);
            }
            read_counter counter;
            const file_calls io = counting_reads(counter);
            std::ostringstream out, err;
            EXPECT_EQ(run_duvokb(io, {"merge", "--from", "other"}, out, err), exit_done)
                << err.str();
            EXPECT_EQ(counter.bytes_read, both) << "merge";
            for (const char* name : {"DUVO1", "DUVO2", "DUVO3", "DUVO4"})
                std::filesystem::copy_file(std::filesystem::path("other") / name, name,
                                           std::filesystem::copy_options::overwrite_existing);
        }
    }
}
