// Whole runs of the conversation program with scripted keys, read back from the screen
// cell by cell and from the knowledge-base files.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <filesystem>

#include "driver/turn_loop.h"
#include "host/failure.h"
#include "host/memory_files.h"
#include "host/speaker.h"
#include "host/wall_clock.h"
#include "knowledge/answer_choice.h"
#include "knowledge/command_words.h"
#include "storage/counters_file.h"
#include "storage/knowledge_base.h"
#include "storage/records.h"
#include "tests/conversation_fixture.h"

using namespace duvo;
using namespace duvo::testing;

namespace {

// The title line the program prints itself, not to be confused with "HI THERE!", the text of
// phrase 1 in a fresh knowledge base, which can come back as an answer.
constexpr std::string_view greeting = "HI THERE!  I'M DUVO!";

// A file that does not parse is marked as a failure but does not stop the test: the caller then
// gets default counters, so a comparison after it may fail as well.
counters counters_in_file(const std::string& name = "DUVO4") {
    auto values = parse_counters(file_bytes(name));
    EXPECT_TRUE(values.has_value());
    return values.value_or(counters{});
}

// Makes a knowledge base whose phrases are the given texts, phrase 1 first, by letting
// the program learn them in a run of its own.
void knowledge_base_with(conversation_run& maker, const std::vector<std::string>& sentences) {
    // The fresh base already holds one phrase, so the learned sentences are numbered from 2: six
    // of them bring the phrase count to 7.
    maker.fresh_knowledge_base();
    std::vector<std::string> lines = sentences;
    lines.push_back("BYE");
    maker.script(lines);
    // ASSERT needs a function returning void, and a failure here leaves this helper only; the
    // calling test goes on. The BYE added above ends the run in the ordinary way, with the
    // counters saved.
    ASSERT_EQ(maker.run(), exit_bye);
}

// Replaces the text of phrase 1 (the only phrase of a fresh knowledge base).
void set_first_phrase(const std::string& text) {
    // This creates the base itself, so its callers do not ask for a fresh one first. The files are
    // closed again before the run opens them.
    knowledge_files made = create_knowledge_base("", real_file_calls());
    write_phrase(made, 1, phrase_record{text});
    close_record_files(made);
}

// The prompt row of a screen: the row whose text is ">" alone.
int prompt_row(const screen_image& image) {
    // Searched from the bottom up, because an empty typed line also leaves a row holding ">"
    // alone; the lowest one is the current prompt. The result 0 means none was found, as rows
    // count from 1.
    for (int row = 24; row >= 1; --row)
        if (row_of(image, row) == ">") return row;
    return 0;
}

}  // namespace

TEST(Conversation, FirstScreenGreetsOnRowOneAndPromptsOnRowThree) {
    conversation_run run;
    run.fresh_knowledge_base();
    run.script({"Hello"});
    run.run();

    const screen_image& first = run.before_line(0);
    EXPECT_EQ(row_of(first, 1), greeting);
    EXPECT_EQ(row_of(first, 2), "");
    EXPECT_EQ(row_of(first, 3), ">");
    for (int row = 4; row <= 25; ++row) EXPECT_EQ(row_of(first, row), "") << "row " << row;
    EXPECT_EQ(first.cursor_row, 3);
    EXPECT_EQ(first.cursor_column, 2);
    EXPECT_TRUE(first.cursor_visible);

    // The first typed character lands in column 2.
    const screen_image& typing = run.before_key(run.line_starts[0] + 1);
    // line_starts holds the position of a line's first key among all keys of the run; one further
    // on, the H has been echoed and the second key is awaited.
    EXPECT_EQ(row_of(typing, 3), ">H");
    EXPECT_EQ(typing.cursor_column, 3);

    // The answer on row 4, the next prompt on row 6.
    const screen_image& after = run.before_line(1);
    EXPECT_EQ(row_of(after, 3), ">Hello");
    // Hello is learned in the same turn, so it may be drawn as its own answer beside the phrase
    // the fresh base came with.
    EXPECT_TRUE(row_of(after, 4) == "HI THERE!" || row_of(after, 4) == "Hello") << row_of(after, 4);
    EXPECT_EQ(row_of(after, 5), "");
    EXPECT_EQ(row_of(after, 6), ">");
    EXPECT_TRUE(run.sound_device.calls.empty());
    EXPECT_EQ(run.paper_device.attempts, 0u);
}

TEST(Conversation, CommandsBlankTheirRowAndTouchNothing) {
    // Each command however typed: no echo, no learning, no sound, the row reused.
    for (std::string command : {"PRINT", "noprint", "Learn!", "  NoLearn.  ", "print", "LEARN"}) {
        SCOPED_TRACE(command);
        conversation_run run;
        run.fresh_knowledge_base();
        // Must be asked for before the run, since files_before_line reads the copies taken while
        // it goes on.
        run.keep_files();
        run.script({"Hello", command});
        run.run();

        const screen_image& before = run.before_line(1);
        const screen_image& after = run.before_line(2);
        // Hello took rows 3 to 5 (line, answer, empty row), so the command is typed on row 6, and
        // the prompt must still be there afterwards.
        EXPECT_EQ(prompt_row(before), 6);
        EXPECT_EQ(prompt_row(after), 6);
        // row_text gives the full 80 cells, so this shows that the typed command was wiped up to
        // the right edge and that row 7 got no answer.
        EXPECT_EQ(row_text(after, 6), ">" + blanks(79));
        EXPECT_EQ(row_text(after, 7), blanks(80));
        for (int row = 1; row <= 5; ++row) EXPECT_EQ(row_text(after, row), row_text(before, row));
        EXPECT_EQ(after.cursor_row, 6);
        EXPECT_EQ(after.cursor_column, 2);
        EXPECT_EQ(run.files_before_line(2), run.files_before_line(1));
        EXPECT_EQ(run.paper_device.attempts, 0u);
        EXPECT_TRUE(run.sound_device.calls.empty());
    }
}

TEST(Conversation, LinkFirstRecordsNothingAndBlanksTheRow) {
    conversation_run run;
    run.fresh_knowledge_base();
    const auto fresh = directory_files();
    run.keep_files();
    run.script({"LINK"});
    run.run();

    EXPECT_EQ(run.files_before_line(1), fresh);
    const screen_image& after = run.before_line(1);
    EXPECT_EQ(row_of(after, 1), greeting);
    EXPECT_EQ(row_text(after, 3), ">" + blanks(79));
    EXPECT_EQ(after.cursor_row, 3);
    // Phrases, contexts and successions, in that order: the one phrase of the fresh base and
    // nothing else.
    EXPECT_EQ(counters_in_file(), (counters{1, 0, 0}));
}

TEST(Conversation, LinkConfirmsTheLastAnswerThroughOtherCommandsAndWithLearningOff) {
    conversation_run run;
    run.fresh_knowledge_base();
    run.keep_files();
    // The commands between the answer and LINK leave the history as it was.
    run.script({"Hello", "PRINT", "NOPRINT", "NOLEARN", "LINK"});
    run.run();

    // The first line is typed on row 3, so its answer stands on row 4. Which of the two phrases it
    // is depends on the draw, so the test works out the expected record number from the screen.
    const std::string answer = row_of(run.before_line(1), 4);
    const record_number answer_phrase = answer == "Hello" ? 2 : 1;
    ASSERT_TRUE(answer == "Hello" || answer == "HI THERE!") << answer;
    EXPECT_NE(run.files_before_line(5), run.files_before_line(4));

    // Phrase 2 (Hello) now has the answer in its follow list.
    opened_base base = open_knowledge_base("", real_file_calls());
    phrase_record hello = read_phrase(base.files, 2);
    // A head of 0 means an empty list, so the test stops here rather than read a succession record
    // that does not exist.
    ASSERT_NE(hello.follow_head, 0);
    EXPECT_EQ(read_succession(base.files, hello.follow_head).phrase, answer_phrase);
    EXPECT_EQ(hello.follow_total, 1);
    close_record_files(base.files);
}

TEST(Conversation, EmptyLineIsAnsweredAndNotLearned) {
    conversation_run run;
    run.fresh_knowledge_base();
    const auto fresh = directory_files();
    run.keep_files();
    // PRINT comes first so that the paper shows the turn of the empty line too.
    run.script({"PRINT", ""});
    run.run();

    EXPECT_EQ(run.files_before_line(2), fresh);
    const screen_image& after = run.before_line(2);
    EXPECT_EQ(row_of(after, 3), ">");
    EXPECT_EQ(row_of(after, 4), "HI THERE!");  // the only phrase there is
    EXPECT_EQ(row_of(after, 6), ">");
    // The PRINT command itself is not on the paper: the copy begins with the prompt of the next
    // line, then the answer and an empty row, each ended by CR LF.
    EXPECT_EQ(run.paper_device.received, ">\r\nHI THERE!\r\n\r\n");
}

TEST(Conversation, ByeHoweverTypedEndsTheRunAndSavesTheCounters) {
    for (std::string bye : {"BYE", "bye.", "  Bye!"}) {
        SCOPED_TRACE(bye);
        conversation_run run;
        run.fresh_knowledge_base();
        run.script({"Hello", bye});
        EXPECT_EQ(run.run(), exit_bye);
        // Running out of keys also ends a run with exit_bye, so this is what proves that the typed
        // word ended it.
        EXPECT_FALSE(run.keys.ran_out);
        const screen_image& last = run.final_screen();
        EXPECT_EQ(row_of(last, 6), ">" + bye);
        EXPECT_EQ(row_of(last, 7), "BYE.....");
        // The farewell stands on row 7 and the cursor is left three rows below it, at the left
        // edge.
        EXPECT_EQ(last.cursor_row, 10);
        EXPECT_EQ(last.cursor_column, 1);
        // Hello added one phrase to the one already there, one context and one succession. The
        // farewell added nothing, as the two records in DUVO1 confirm.
        EXPECT_EQ(file_bytes("DUVO4"), encode_counters({2, 1, 1}));
        EXPECT_EQ(std::filesystem::file_size("DUVO1"), 2 * phrase_record_length);
    }
}

TEST(Conversation, ByeNowAndQuestionByeAreSentences) {
    for (std::string line : {"BYE NOW", "? BYE"}) {
        SCOPED_TRACE(line);
        conversation_run run;
        run.fresh_knowledge_base();
        run.script({line});
        EXPECT_EQ(run.run(), exit_bye);
        // The exit code is the same as after BYE; that the keys ran out, and that a new prompt
        // stands on row 6, shows the line was taken as a sentence.
        EXPECT_TRUE(run.keys.ran_out);
        const screen_image& after = run.before_line(1);
        EXPECT_EQ(row_of(after, 3), ">" + line);
        EXPECT_NE(row_of(after, 4), "");
        EXPECT_NE(row_of(after, 4), "BYE.....");
        EXPECT_EQ(row_of(after, 6), ">");
        EXPECT_EQ(std::filesystem::file_size("DUVO1"), 2 * phrase_record_length);
    }
}

TEST(Conversation, SentenceNamingDuvoIsNotLearnedButDuvoAloneIs) {
    struct case_t {
        std::string line;
        std::int16_t phrases_after;
    };
    // A count of 1 is the fresh base unchanged, 2 means the line was stored. The name is
    // recognised in either case and at any place in the line, but a line that is nothing but the
    // name is still learned.
    for (const case_t& c : {case_t{"How are you, Duvo?", 1}, case_t{"Duvo, hello", 1},
                            case_t{"I said duvo twice, duvo!", 1}, case_t{"Duvo", 2}}) {
        SCOPED_TRACE(c.line);
        conversation_run run;
        run.fresh_knowledge_base();
        run.script({c.line, "BYE"});
        EXPECT_EQ(run.run(), exit_bye);
        EXPECT_EQ(counters_in_file().phrase_count, c.phrases_after);
        EXPECT_EQ(std::filesystem::file_size("DUVO1"), c.phrases_after * phrase_record_length);
    }
}

TEST(Conversation, PromptReachesRowTwentyTwoThenEachTurnScrollsByThree) {
    conversation_run run;
    run.fresh_knowledge_base();
    std::vector<std::string> lines;
    // Eleven different one-letter lines, a to k: none is a command, and each can be told from the
    // others after it has scrolled.
    for (int i = 0; i < 11; ++i) lines.push_back(std::string(1, static_cast<char>('a' + i)));
    run.script(lines);
    run.run();

    // One entry more than there are lines, for the prompt after the last. Each turn moves the
    // prompt down by 3 until 21 + 3 would pass row 22, where it then stays.
    const int expected_rows[] = {3, 6, 9, 12, 15, 18, 21, 22, 22, 22, 22, 22};
    for (std::size_t k = 0; k <= lines.size(); ++k) {
        EXPECT_EQ(prompt_row(run.before_line(k)), expected_rows[k]) << "line " << k;
        EXPECT_EQ(run.before_line(k).cursor_row, expected_rows[k]);
    }
    for (std::size_t k = 7; k < lines.size(); ++k) {
        SCOPED_TRACE(k);
        const screen_image& before = run.before_line(k);
        const screen_image& after = run.before_line(k + 1);
        for (int row = 1; row <= 18; ++row)
            EXPECT_EQ(row_text(after, row), row_text(before, row + 3)) << "row " << row;
        EXPECT_EQ(row_of(after, 19), ">" + lines[k]);
        EXPECT_NE(row_of(after, 20), "");
        EXPECT_EQ(row_of(after, 21), "");
        EXPECT_EQ(row_of(after, 22), ">");
        EXPECT_EQ(row_of(after, 23), "");
        EXPECT_EQ(row_of(after, 24), "");
    }
}

TEST(Conversation, LongAnswersTakeTheirRows) {
    const std::string eighty(80, 'E');
    std::string long_answer;
    // A repeating alphabet makes a wrong split visible: the first row must end in B (character 80)
    // and the second begin with C.
    for (int i = 0; i < 120; ++i) long_answer += static_cast<char>('A' + i % 26);
    {
        // 80 characters: two empty rows after it.
        conversation_run run;
        set_first_phrase(eighty);
        // An empty line is not learned, so the phrase just written remains the only one and must
        // be the answer.
        run.script({""});
        run.run();
        const screen_image& after = run.before_line(1);
        EXPECT_EQ(row_of(after, 4), eighty);
        EXPECT_EQ(row_of(after, 5), "");
        EXPECT_EQ(row_of(after, 6), "");
        // A shorter answer on row 4 would put the prompt on row 6; one that fills the row pushes
        // it to row 7.
        EXPECT_EQ(row_of(after, 7), ">");
    }
    {
        // 120 characters: an empty row before it, then two rows.
        conversation_run run;
        set_first_phrase(long_answer);
        run.script({""});
        run.run();
        const screen_image& after = run.before_line(1);
        EXPECT_EQ(row_of(after, 3), ">");
        EXPECT_EQ(row_of(after, 4), "");
        EXPECT_EQ(row_of(after, 5), long_answer.substr(0, 80));
        EXPECT_EQ(row_of(after, 6), long_answer.substr(80));
        EXPECT_EQ(row_of(after, 7), "");
        EXPECT_EQ(row_of(after, 8), ">");
    }
}

TEST(Conversation, TypedLineOverEightyCharactersIsAnsweredOnTheRowBelow) {
    conversation_run run;
    run.fresh_knowledge_base();
    // With the prompt this takes 91 cells: 79 of the characters fit on row 3 and 11 run on to row
    // 4.
    const std::string typed = std::string(90, 'a');
    run.script({typed});
    run.run();
    const screen_image& after = run.before_line(1);
    EXPECT_EQ(row_of(after, 3), ">" + typed.substr(0, 79));
    // The answer overwrites the start of the line's second row.
    const std::string answer = row_of(after, 4).substr(0, 9);
    // Nine characters are the length of "HI THERE!". More cannot be compared, because the rest of
    // the 11 spilled characters may still stand behind the answer.
    EXPECT_TRUE(answer == "HI THERE!" || answer == typed.substr(0, 9)) << row_of(after, 4);
    EXPECT_EQ(prompt_row(after), 6);
}

TEST(Conversation, MissingSuccessionFileGivesTheDataFileErrorAndChangesNothing) {
    conversation_run run;
    run.fresh_knowledge_base();
    std::filesystem::remove("DUVO3");
    const auto before = directory_files();
    bool blank_while_beeping = true;
    // Looks at the latest screen at the moment of each tone, which the final screen could not
    // tell: the beeps come on a cleared screen, before the message is written.
    run.sound_device.on_tone = [&] {
        const screen_image& shown = run.screen.shown.back();
        for (int row = 1; row <= 25; ++row)
            if (row_of(shown, row) != "") blank_while_beeping = false;
    };
    run.script({"Hello"});

    EXPECT_EQ(run.run(), exit_data_file_error);
    // The missing file must not be created anew, nor the remaining ones touched.
    EXPECT_EQ(directory_files(), before);
    EXPECT_EQ(double_beeps_in(run.sound_device.calls), 1);
    EXPECT_TRUE(blank_while_beeping);
    const screen_image& last = run.final_screen();
    EXPECT_EQ(row_of(last, 1), "ERROR: PLEASE CHECK MY DATA FILES");
    for (int row = 2; row <= 25; ++row) EXPECT_EQ(row_of(last, row), "") << "row " << row;
    EXPECT_EQ(last.cursor_row, 2);
    EXPECT_EQ(last.cursor_column, 1);
    EXPECT_EQ(run.keys.at_key.size(), 1u);  // only the title screen's key was read
    // The clock is read for the seed, and a start that fails on its data files does not get that
    // far.
    EXPECT_EQ(run.clock_device.readings, 0);
}

TEST(Conversation, TheArgumentNamesTheDataFiles) {
    {
        conversation_run run;
        run.fresh_knowledge_base("TES");
        run.script({"Hello", "BYE"});
        // Leading blanks are dropped, the rest is put in capitals and cut to three characters: "
        // test" opens the files ending in .TES.
        EXPECT_EQ(run.run("  test"), exit_bye);
        EXPECT_EQ(file_bytes("DUVO4.TES"), encode_counters({2, 1, 1}));
    }
    {
        conversation_run run;
        run.fresh_knowledge_base("TES");
        run.script({"BYE"});
        // Only files ending in .TES exist here. Without an argument the plain names are looked
        // for, and the failure must not leave a new DUVO4 behind.
        EXPECT_EQ(run.run(""), exit_data_file_error);
        EXPECT_FALSE(std::filesystem::exists("DUVO4"));
    }
}

TEST(Conversation, ByeRightAfterStartUpRewritesTheCountersUnchanged) {
    conversation_run maker;
    knowledge_base_with(maker, {"Hello", "How are you"});
    const counters saved = counters_in_file();
    // The same counters in another form that still reads back as they are.
    put_file("DUVO4", std::to_string(saved.phrase_count) + "," +
                          std::to_string(saved.context_count) + "," +
                          std::to_string(saved.succession_count) + "\r\n");
    auto before = directory_files();

    conversation_run run(false);
    run.script({"BYE"});
    EXPECT_EQ(run.run(), exit_bye);
    auto after = directory_files();
    // The counters are written out in the program's own form even though no value changed, so the
    // bytes differ from those put there above.
    EXPECT_EQ(after["DUVO4"], encode_counters(saved));
    // DUVO4 was just compared on its own; with it taken out of both maps, the other files must be
    // the same byte for byte.
    before.erase("DUVO4");
    after.erase("DUVO4");
    EXPECT_EQ(after, before);
}

TEST(Conversation, TheSeedIsThePhraseCountTimesTheClock) {
    conversation_run maker;
    knowledge_base_with(maker, {"one", "two", "three", "four", "five", "six"});
    // Six learned sentences and the phrase of the fresh base; the expected draws below rest on
    // this 7.
    ASSERT_EQ(counters_in_file().phrase_count, 7);
    std::vector<std::string> texts;
    {
        opened_base base = open_knowledge_base("", real_file_calls());
        for (record_number n = 1; n <= 7; ++n) texts.push_back(read_phrase(base.files, n).text);
        close_record_files(base.files);
    }
    // From midnight itself to the last tenth of a second of the day, with fractions between.
    for (double seconds : {0.0, 3600.25, 45296.7, 86399.9}) {
        SCOPED_TRACE(seconds);
        conversation_run run(false);
        run.clock_device.seconds = seconds;
        run.script({""});  // a sentence that is not stored gets a random phrase
        run.run();
        // Repeats the program's steps apart from it: seed with 7 phrases and the same seconds,
        // then a single draw from 1 to 7. The 1 is taken off because texts counts from 0.
        answer_generator expected;
        seed_generator(expected, 7, seconds);
        EXPECT_EQ(row_of(run.before_line(1), 4),
                  texts[static_cast<std::size_t>(draw(expected, 7) - 1)]);
        // A second reading would mean that the generator is seeded again during the run.
        EXPECT_EQ(run.clock_device.readings, 1);
    }
}

TEST(Conversation, AStopRequestEndsTheRunAsByeDoes) {
    {
        // Between turns.
        conversation_run run;
        run.fresh_knowledge_base();
        run.script({"Hello"});
        // The script has no BYE: when the keys run out, the program sees a stop request.
        EXPECT_EQ(run.run(), exit_bye);
        EXPECT_TRUE(run.keys.ran_out);
        EXPECT_EQ(row_of(run.final_screen(), 7), "BYE.....");
        EXPECT_EQ(file_bytes("DUVO4"), encode_counters({2, 1, 1}));
    }
    {
        // In the middle of a line: the half-typed line is neither learned nor answered.
        conversation_run run;
        run.fresh_knowledge_base();
        run.script({"Hello"});
        // Typed without Enter, so the request arrives while the line is still being edited.
        run.keys.type("Half a sent");
        EXPECT_EQ(run.run(), exit_bye);
        const screen_image& last = run.final_screen();
        EXPECT_EQ(row_of(last, 6), ">Half a sent");
        EXPECT_EQ(row_of(last, 7), "BYE.....");
        EXPECT_FALSE(last.cursor_visible);
        // The counts are those after Hello alone.
        EXPECT_EQ(file_bytes("DUVO4"), encode_counters({2, 1, 1}));
    }
    {
        // At the title screen: nothing has been opened, nothing is written.
        conversation_run run;
        run.fresh_knowledge_base();
        const auto before = directory_files();
        // No script is given, so not even the key that leaves the title screen arrives.
        EXPECT_EQ(run.run(), exit_bye);
        EXPECT_EQ(directory_files(), before);
        // The text begins in column 24. A row shorter than 23 characters would make substr throw,
        // which also fails the test.
        EXPECT_EQ(row_of(run.final_screen(), 24).substr(23), "<< PRESS ANY KEY TO CONTINUE >>");
    }
}

// Where the turn journal cannot be had (a folder at its name), the screen program hands
// over, for standard error once the screen is given back, why and what that means; the
// conversation goes on with its turns flushed in place.
TEST(Conversation, TheJournalOffIsHandedOverForStandardError) {
    conversation_run run;
    run.fresh_knowledge_base();
    // The directory must stand there before the run starts, as it is what keeps the journal from
    // being opened.
    std::filesystem::create_directory("DUVOJ");
    run.script({"Hello", "BYE"});
    EXPECT_EQ(run.run(), exit_bye);
    EXPECT_EQ(run.notices, (std::vector<std::string>{
                               "DUVOJ is a directory; turns are flushed in place: a kill is safe, "
                               "a power cut may lose the last turn"}));
    // The run must work around the directory, not remove or replace it.
    EXPECT_TRUE(std::filesystem::is_directory("DUVOJ"));
}

TEST(Conversation, AFailureInATurnIsReportedOnceAndTheCountersAreNotSaved) {
    // The knowledge base in memory, where the record writes fail as on a full disk.
    memory_files disk;
    const file_calls calls = memory_file_calls(disk);
    knowledge_files made = create_knowledge_base("", calls);
    close_record_files(made);
    const std::string counters_before = file_text(disk, "DUVO4");
    // The first write is the turn journal's header, at the opening.
    inject_fault(disk, {calls_of({file_call::pwrite}), 2, ENOSPC});
    conversation_run run;
    // The run keeps a pointer, so calls and the disk behind it have to outlive it; both are
    // declared before it.
    run.files = &calls;
    run.script({"Hello", "BYE"});

    EXPECT_EQ(run.run(), exit_failure);
    EXPECT_EQ(disk.counted, 2);             // the first record write failed, and no other was tried
    EXPECT_EQ(disk.open_files.size(), 0u);  // every file closed
    // Unlike after BYE, the old counters stay.
    EXPECT_EQ(file_text(disk, "DUVO4"), counters_before);
    // No key was read after the failing line.
    EXPECT_EQ(run.keys.at_key.size(), run.line_starts[1]);

    const screen_image& last = run.final_screen();
    EXPECT_EQ(row_of(last, 3), ">Hello");
    const std::string report = row_of(last, 4);
    // Only the beginning is compared; rfind with position 0 matches there or not at all. The
    // report takes the row where the answer would have stood.
    EXPECT_EQ(report.rfind("Error 61  at pgm-ctr: ", 0), 0u) << report;
    int reports = 0;
    for (int row = 1; row <= 25; ++row)
        if (row_of(last, row).find("Error") != std::string::npos) ++reports;
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(last.cursor_row, 5);
    EXPECT_EQ(last.cursor_column, 1);
}

TEST(Conversation, FindCommandKnowsExactlyTheSixWords) {
    struct case_t {
        std::string key;
        int number;
    };
    // The numbers are the values of the enumeration, 0 being no command. The key must already be
    // in capitals and stripped, as the match is exact: "bye", " BYE" and "BYE " all give 0.
    for (const case_t& c :
         {case_t{"BYE", 1}, case_t{"LINK", 2}, case_t{"PRINT", 3}, case_t{"NOPRINT", 4},
          case_t{"LEARN", 5}, case_t{"NOLEARN", 6}, case_t{"BYE NOW", 0}, case_t{" BYE", 0},
          case_t{"BYE ", 0}, case_t{"BY", 0}, case_t{"bye", 0}, case_t{"", 0}}) {
        EXPECT_EQ(static_cast<int>(find_command(c.key)), c.number) << c.key;
    }
}

TEST(WallClock, SecondsSinceMidnightComeInWholeTicks) {
    for (double seconds : {0.0, 0.05, 1.0, 3600.0, 45296.789, 86399.99}) {
        SCOPED_TRACE(seconds);
        const double stepped = in_clock_ticks(seconds);
        const double ticks = stepped * ticks_per_second;
        // The tolerance covers rounding in the multiplication; the two checks after it say that
        // the time is rounded down, by less than one tick.
        EXPECT_NEAR(ticks, std::round(ticks), 1e-6);
        EXPECT_LE(stepped, seconds);
        EXPECT_GT(stepped, seconds - 1 / ticks_per_second);
    }
    EXPECT_EQ(in_clock_ticks(0.05), 0.0);  // less than one tick
    // A tick lasts 65536/1193180, about 0.0549 seconds. One second holds 18.2 of them, so 18 whole
    // ticks remain, about 0.9887 seconds; 0.05 is shorter than one tick and becomes 0.
    EXPECT_DOUBLE_EQ(in_clock_ticks(1.0), 18 * 65536.0 / 1193180.0);

    wall_clock clock = local_wall_clock();
    const double now = clock.seconds_since_midnight(clock.context);
    EXPECT_GE(now, 0.0);
    // The bound lies one second above the 86400 of a day, so a reading during a leap second still
    // passes.
    EXPECT_LT(now, 86401.0);
    // The clock already delivers whole ticks, so rounding its reading again must give exactly the
    // same number.
    EXPECT_EQ(in_clock_ticks(now), now);
}
