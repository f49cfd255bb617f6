// The real duvo in a real terminal: tmux at 80x25 (and 80x24), keys typed with send-keys,
// the screen read with capture-pane, the knowledge base read from its four files
// afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "storage/counters_file.h"
#include "storage/knowledge_base.h"
#include "storage/records.h"
#include "testing/status_file.h"
#include "testing/temp_dir.h"
#include "testing/tmux_session.h"
#include "tests/frozen_clock.h"

using namespace duvo;
using namespace duvo::testing;

namespace {

const std::string duvo_program = std::string(DUVO_BIN_DIR) + "/duvo";
const std::string duvoinit_program = std::string(DUVO_BIN_DIR) + "/duvoinit";

// Types a line, waits until the terminal shows it in the field, then presses Enter.
void say(tmux_session& term, int row, const std::string& line) {
    term.type(line);
    ASSERT_TRUE(term.wait_for([&](const auto& rows) {
        return rows[static_cast<std::size_t>(row - 1)] == ">" + line;
    })) << "typing "
        << line;
    term.keys({"Enter"});
}

// The rows that are not empty, without tmux's own line about the ended program.
std::vector<std::string> conversation_rows(const std::vector<std::string>& rows) {
    std::vector<std::string> kept;
    for (const auto& row : rows)
        if (!row.empty() && row.rfind("Pane is dead", 0) != 0) kept.push_back(row);
    return kept;
}

// duvo started in a tmux window of 80 columns and `rows` rows, `environment` before its
// name; its exit status lands in a file outside the directory of the knowledge base (tmux
// alone does not always tell it).
struct duvo_in_tmux {
    status_file status;
    tmux_session term;
    duvo_in_tmux(const temp_dir& dir, const std::string& arguments, int rows = 25,
                 const std::string& environment = "")
        : duvo_in_tmux(dir.path(), arguments, rows, environment) {}
    duvo_in_tmux(const std::filesystem::path& dir, const std::string& arguments, int rows = 25,
                 const std::string& environment = "")
        : status(dir.string() + ".status"),
          term(environment + shell_quote(duvo_program) +
                   (arguments.empty() ? "" : " " + arguments) + status.noted(),
               dir.string(), "tmux-256color", rows) {}

    // Waits for the program to end; its exit status, or -1.
    int exit_status() { return status.wait(); }
};

// Once the program has ended, tmux announces it below the pane's last screen and moves
// that screen up into the pane's history: everything the pane showed, history included.
std::vector<std::string> everything_shown(tmux_session& term) {
    return trimmed_rows(run_command("tmux -L " + term.socket() + " capture-pane -p -S - -t 0"));
}

bool prompt_on(tmux_session& term, int row) {
    return term.wait_for([&](const auto& rows) {
        return rows[static_cast<std::size_t>(row - 1)] == ">" &&
               rows[static_cast<std::size_t>(row)] == "";
    });
}

}  // namespace

TEST(DuvoTerminal, AConversationFromTheTitleScreenToBye) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    temp_dir dir;
    ASSERT_EQ(run_quietly_in(dir.path().string(), duvoinit_program), 0);

    duvo_in_tmux duvo(dir, "");
    tmux_session& term = duvo.term;
    ASSERT_TRUE(term.wait_for_text("<< PRESS ANY KEY TO CONTINUE >>"));
    auto title = term.screen();
    EXPECT_EQ(title[1], std::string(36, ' ') + "D U V O");
    EXPECT_EQ(title[3].substr(64), "VERSION: 1.00");
    EXPECT_EQ(title[23], std::string(23, ' ') + "<< PRESS ANY KEY TO CONTINUE >>");

    term.keys({"F1"});  // a key without a character continues too
    ASSERT_TRUE(term.wait_for_text("HI THERE!  I'M DUVO!"));
    ASSERT_TRUE(prompt_on(term, 3));
    auto first = term.screen();
    EXPECT_EQ(first[0], "HI THERE!  I'M DUVO!");
    EXPECT_EQ(first[1], "");
    for (std::size_t row = 3; row < 25; ++row) EXPECT_EQ(first[row], "") << row + 1;
    EXPECT_EQ(term.cursor(), std::make_pair(3, 2));

    say(term, 3, "Hello there");
    ASSERT_TRUE(prompt_on(term, 6));
    const std::string answer = term.row(4);
    EXPECT_TRUE(answer == "HI THERE!" || answer == "Hello there") << answer;

    say(term, 6, "How are you");
    ASSERT_TRUE(prompt_on(term, 9));
    EXPECT_NE(term.row(7), "");

    // Each command blanks its row; the prompt comes back on the same row.
    for (const char* command : {"LINK", "PRINT", "NOPRINT", "NOLEARN"}) {
        say(term, 9, command);
        ASSERT_TRUE(prompt_on(term, 9)) << command;
        EXPECT_EQ(term.cursor(), std::make_pair(9, 2)) << command;
    }
    say(term, 9, "what now");  // not learned
    ASSERT_TRUE(prompt_on(term, 12));
    say(term, 12, "LEARN");
    ASSERT_TRUE(prompt_on(term, 12));
    auto before_bye = term.screen();
    EXPECT_EQ(before_bye[0], "HI THERE!  I'M DUVO!");
    EXPECT_EQ(before_bye[2], ">Hello there");
    EXPECT_EQ(before_bye[5], ">How are you");
    EXPECT_EQ(before_bye[8], ">what now");
    EXPECT_NE(before_bye[9], "");
    EXPECT_EQ(before_bye[11], ">");
    say(term, 12, "BYE");

    EXPECT_EQ(duvo.exit_status(), 0);
    ASSERT_TRUE(term.wait_until_ended());
    // The last screen stays in the terminal.
    const std::vector<std::string> conversation{
        "HI THERE!  I'M DUVO!", ">Hello there", before_bye[3],
        ">How are you",         before_bye[6],  ">what now",
        before_bye[9],          ">BYE",         "BYE....."};
    EXPECT_EQ(conversation_rows(everything_shown(term)), conversation);

    // Two phrases learned, LINK recorded the answer to the second; "what now" was not
    // stored.
    EXPECT_EQ(file_bytes(dir.path() / "DUVO4"), encode_counters({3, 3, 4}));
    EXPECT_EQ(std::filesystem::file_size(dir.path() / "DUVO1"), 3 * phrase_record_length);
    EXPECT_EQ(std::filesystem::file_size(dir.path() / "DUVO2"), 3 * context_record_length);
    EXPECT_EQ(std::filesystem::file_size(dir.path() / "DUVO3"), 4 * succession_record_length);
    opened_base base = open_knowledge_base("", real_file_calls());
    EXPECT_EQ(read_phrase(base.files, 1).text, "HI THERE!");
    EXPECT_EQ(read_phrase(base.files, 2).text, "Hello there");
    EXPECT_EQ(read_phrase(base.files, 3).text, "How are you");
    close_record_files(base.files);
}

// duvo with these arguments in `dir`, past the title screen: it ends with the data-file
// error, and the line on standard error that says why.
void expect_the_error_screen(const temp_dir& dir, const std::string& arguments,
                             const std::string& why) {
    duvo_in_tmux duvo(dir, arguments);
    tmux_session& term = duvo.term;
    ASSERT_TRUE(term.wait_for_text("<< PRESS ANY KEY TO CONTINUE >>"));
    term.keys({"Enter"});
    EXPECT_EQ(duvo.exit_status(), 1);
    ASSERT_TRUE(term.wait_until_ended());
    // The screen stays as it was; below it, once the terminal is given back, one line
    // names the file and the reason.
    EXPECT_EQ(conversation_rows(everything_shown(term)),
              (std::vector<std::string>{"ERROR: PLEASE CHECK MY DATA FILES", "duvo: " + why}));
}

TEST(DuvoTerminal, MissingDataFilesGiveTheErrorScreen) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    temp_dir dir;
    expect_the_error_screen(dir, "abc", "DUVO1.ABC: No such file or directory");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A FIFO in place of the phrase file: the error screen at once, not a program that hangs
// in the open; nothing is written.
TEST(DuvoTerminal, AFifoInPlaceOfAFileGivesTheErrorScreenAtOnce) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    temp_dir dir;
    ASSERT_EQ(mkfifo((dir.path() / "DUVO1").c_str(), 0666), 0);
    for (const char* name : {"DUVO2", "DUVO3"}) put_file(dir.path() / name, "");
    put_file(dir.path() / "DUVO4", encode_counters({1, 0, 0}));
    expect_the_error_screen(dir, "", "DUVO1: a FIFO, not a file");
    EXPECT_EQ(file_bytes(dir.path() / "DUVO4"), encode_counters({1, 0, 0}));
    EXPECT_EQ(std::filesystem::file_size(dir.path() / "DUVO2"), 0u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 4);
}

// Without a terminal duvo talks in lines; with no knowledge base it names the missing file.
TEST(DuvoTerminal, WithoutATerminalOrAKnowledgeBaseItSaysSoAndTouchesNothing) {
    temp_dir dir;
    int status = -1;
    const std::string output =
        run_command("cd " + shell_quote(dir.path().string()) + " && " + shell_quote(duvo_program) +
                        " </dev/null 2>&1 >/dev/null",
                    &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(output.rfind("duvo: DUVO1: ", 0), 0u) << output;
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(DuvoTerminal, WithoutAPrinterTheEchoBeepsAndTheConversationGoesOn) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    if (std::filesystem::exists("/dev/lp0")) GTEST_SKIP() << "a printer port is present";
    temp_dir dir;
    ASSERT_EQ(run_quietly_in(dir.path().string(), duvoinit_program), 0);
    duvo_in_tmux duvo(dir, "");
    tmux_session& term = duvo.term;
    run_command("tmux -L " + term.socket() + " set-option -g bell-action any >/dev/null");
    ASSERT_TRUE(term.wait_for_text("<< PRESS ANY KEY TO CONTINUE >>"));
    term.keys({"Enter"});
    ASSERT_TRUE(prompt_on(term, 3));
    say(term, 3, "PRINT");
    ASSERT_TRUE(prompt_on(term, 3));
    say(term, 3, "Hello");
    ASSERT_TRUE(prompt_on(term, 6));  // answered after the double beep
    EXPECT_EQ(
        run_command("tmux -L " + term.socket() + " display-message -p -t 0 '#{window_bell_flag}'"),
        "1\n");
    EXPECT_FALSE(std::filesystem::exists("/dev/lp0"));  // never created
    say(term, 6, "BYE");
    EXPECT_EQ(duvo.exit_status(), 0);
    EXPECT_EQ(file_bytes(dir.path() / "DUVO4"), encode_counters({2, 1, 1}));
}

namespace {

// One step of a run typed on the screen: the keys, then the wait until the screen shows
// their outcome.
struct typed_step {
    std::string what;
    std::function<void(tmux_session&)> keys;
    std::function<bool(tmux_session&, const std::vector<std::string>&)> done;
};

// The row of the prompt the cursor waits behind, or 0.
int prompt_row(tmux_session& term, const std::vector<std::string>& rows) {
    const auto [row, column] = term.cursor();
    return column == 2 && row >= 1 && row <= 25 && rows[static_cast<std::size_t>(row - 1)] == ">"
               ? row
               : 0;
}

// A sentence or a command typed at the prompt, then Enter: done once the line stood in the
// field and the next prompt waits (on the same row after a command).
std::vector<typed_step> say_steps(const std::string& line) {
    auto shown = std::make_shared<std::vector<std::string>>();
    return {
        {"typing " + line, [line](tmux_session& term) { term.type(line); },
         [line, shown](tmux_session& term, const std::vector<std::string>& rows) {
             const auto [row, column] = term.cursor();
             (void)column;
             // The field runs from column 2 of the prompt's row on to the row below it.
             for (int prompt = row; prompt >= row - 1 && prompt >= 1; --prompt) {
                 const auto at = static_cast<std::size_t>(prompt - 1);
                 std::string field = rows[at];
                 if (line.size() > 79 && at + 1 < rows.size()) field += rows[at + 1];
                 if (field == ">" + line) {
                     *shown = rows;
                     return true;
                 }
             }
             return false;
         }},
        {"Enter after " + line, [](tmux_session& term) { term.keys({"Enter"}); },
         [shown](tmux_session& term, const std::vector<std::string>& rows) {
             return rows != *shown && prompt_row(term, rows) != 0;
         }},
    };
}

}  // namespace

// The same run, keys and frozen clock, in a window of 80x24 and one of 80x25: the title
// screen, the conversation and the commands give the same bytes on rows 1 to 24 at every
// step, row 25 stays blank, the last screen left in the terminal and the files are the same.
TEST(DuvoTerminal, On80x24EveryScreenIsRows1To24OfThe80x25One) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    temp_dir dir;
    const std::filesystem::path tall = dir.path() / "tall", short_one = dir.path() / "short";
    for (const auto& base : {tall, short_one}) {
        std::filesystem::create_directory(base);
        ASSERT_EQ(run_quietly_in(base.string(), duvoinit_program), 0);
        // Long phrases to answer with: some answers start a row lower, some take two rows.
        int status = -1;
        run_command("cd " + shell_quote(base.string()) + " && " +
                        shell_quote(std::string(DUVO_BIN_DIR) + "/duvokb") + " teach " +
                        shell_quote(std::string(DUVO_SOURCE_DIR) +
                                    "/tests/data/corpus/conversations-excerpt.txt") +
                        " >/dev/null 2>&1",
                    &status);
        ASSERT_EQ(status, 0);
    }
    duvo_in_tmux tall_run(tall, "", 25, frozen_clock_environment());
    duvo_in_tmux short_run(short_one, "", 24, frozen_clock_environment());

    std::vector<typed_step> steps{
        {"the title screen", [](tmux_session&) {},
         [](tmux_session&, const std::vector<std::string>& rows) {
             return rows[23].find("<< PRESS ANY KEY TO CONTINUE >>") != std::string::npos;
         }},
        {"the key at the title screen", [](tmux_session& term) { term.keys({"F1"}); },
         [](tmux_session& term, const std::vector<std::string>& rows) {
             return rows[0] == "HI THERE!  I'M DUVO!" && prompt_row(term, rows) == 3;
         }},
    };
    const std::string long_line =
        "This line is longer than one row of the screen, so that the "
        "field goes on below the prompt and the answer comes after it";
    std::vector<std::string> lines{"What is AI?", "Are you sentient?", long_line,  "LINK", "PRINT",
                                   "NOPRINT",     "NOLEARN",           "what now", "LEARN"};
    for (const char* line :
         {"Are you sapient?", "What language are you written in?", "You sound like Data",
          "Hello there", "How are you", "What is AI?", "Tell me more", "Are you sentient?"})
        lines.push_back(line);
    for (const std::string& line : lines)
        for (typed_step& step : say_steps(line)) steps.push_back(std::move(step));

    for (const typed_step& step : steps) {
        SCOPED_TRACE(step.what);
        step.keys(tall_run.term);
        step.keys(short_run.term);
        ASSERT_TRUE(tall_run.term.wait_for([&](const auto& rows) {
            return step.done(tall_run.term, rows);
        })) << "80x25 never showed it";
        const std::vector<std::string> expected = tall_run.term.exact_screen();
        const auto expected_cursor = tall_run.term.cursor();
        ASSERT_EQ(expected.size(), 25u);
        EXPECT_EQ(expected[24], std::string(80, ' ')) << "row 25 was written";
        const std::vector<std::string> rows_1_to_24(expected.begin(), expected.begin() + 24);
        std::vector<std::string> shown;
        const bool same = short_run.term.wait_for([&](const auto&) {
            shown = short_run.term.exact_screen();
            return shown == rows_1_to_24 && short_run.term.cursor() == expected_cursor;
        });
        ASSERT_TRUE(same) << "80x24 shows\n"
                          << ::testing::PrintToString(shown) << "\n80x25 shows\n"
                          << ::testing::PrintToString(rows_1_to_24);
    }

    for (duvo_in_tmux* run : {&tall_run, &short_run}) {
        run->term.type("BYE");
        run->term.keys({"Enter"});
        EXPECT_EQ(run->exit_status(), 0);
        ASSERT_TRUE(run->term.wait_until_ended());
    }
    const std::vector<std::string> left = conversation_rows(everything_shown(tall_run.term));
    EXPECT_EQ(left.back(), "BYE.....");
    EXPECT_EQ(conversation_rows(everything_shown(short_run.term)), left);
    for (const char* name : {"DUVO1", "DUVO2", "DUVO3", "DUVO4"})
        EXPECT_EQ(file_bytes(short_one / name), file_bytes(tall / name)) << name;
}
