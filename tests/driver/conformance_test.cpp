// The three ways in run one turn: the same lines said in line mode, through the library
// and typed on the screen in tmux, each on its own copy of a knowledge base with the same
// seed (the programs' clock frozen), leave byte-identical files and get the same answers.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "console/line_editor.h"
#include "console/text_normalisation.h"
#include "driver/outside_text.h"
#include "driver/session.h"
#include "duvo.h"
#include "host/wall_clock.h"
#include "knowledge/answer_choice.h"
#include "storage/records.h"
#include "testing/piped_program.h"
#include "testing/status_file.h"
#include "testing/temp_dir.h"
#include "testing/tmux_session.h"
#include "tests/base_directories.h"
#include "tests/frozen_clock.h"

using namespace duvo;
using namespace duvo::testing;
namespace fs = std::filesystem;

namespace {

const std::string duvo_program = std::string(DUVO_BIN_DIR) + "/duvo";

// Short utterances of the corpus, so that every line and answer fits its row, with the
// commands and a few characters the editor refuses among them.
std::vector<std::string> conversation_lines() {
    std::ifstream corpus(std::string(DUVO_SOURCE_DIR) +
                         "/tests/data/corpus/conversations-excerpt.txt");
    std::vector<std::string> lines;
    for (std::string line; std::getline(corpus, line) && lines.size() < 24;) {
        if (!line.empty() && line.size() <= 60) lines.push_back(line);
    }
    lines.insert(lines.begin() + 4, "LINK");
    lines.insert(lines.begin() + 9, "NOLEARN");
    lines.insert(lines.begin() + 13, "LEARN");
    lines.insert(lines.begin() + 15, "Caf\xc3\xa9 \"au lait\"?");
    lines.push_back("LINK");
    lines.push_back("What is AI?");
    return lines;
}

// The seed the programs take from the frozen clock on a fresh knowledge base (one phrase).
std::uint32_t frozen_seed() {
    answer_generator generator;
    seed_generator(generator, 1, in_clock_ticks(frozen_seconds_since_midnight()));
    return generator.state;
}

std::vector<std::string> in_line_mode(const std::vector<std::string>& lines) {
    std::string input;
    for (const std::string& line : lines) input += line + "\n";
    input += "BYE\n";
    put_file("line-mode.in", input);
    int status = -1;
    run_command("cd lines && " + frozen_clock_environment() + shell_quote(duvo_program) +
                    " tst <../line-mode.in >../line-mode.out",
                &status);
    EXPECT_EQ(status, 0);
    std::vector<std::string> out = lines_of(file_bytes("line-mode.out"));
    EXPECT_EQ(out.at(0), "HI THERE!  I'M DUVO!");
    out.erase(out.begin());
    return out;
}

std::vector<std::string> through_the_library(const std::vector<std::string>& lines) {
    std::vector<std::string> answers;
    duvo_session* bot = nullptr;
    EXPECT_EQ(duvo_open("library", "tst", frozen_seed(), &bot), DUVO_OK)
        << duvo_last_error_message();
    if (!bot) return answers;
    char answer[DUVO_ANSWER_SIZE];
    for (const std::string& line : lines) {
        EXPECT_EQ(duvo_say(bot, line.c_str(), answer, sizeof answer, nullptr), DUVO_OK);
        answers.push_back(answer);
    }
    EXPECT_EQ(duvo_say(bot, "BYE", answer, sizeof answer, nullptr), DUVO_OK);
    answers.push_back(answer);
    EXPECT_EQ(duvo_close(bot), DUVO_OK);
    return answers;
}

// Typed on the screen: after each sentence the answer is the row two above the new prompt
// (every answer here fits its row); a command leaves its row blank with the prompt again.
std::vector<std::string> on_the_screen(const std::vector<std::string>& lines) {
    std::vector<std::string> answers;
    const status_file status((fs::current_path() / "screen.status").string());
    tmux_session term(
        frozen_clock_environment() + shell_quote(duvo_program) + " tst" + status.noted(),
        (fs::current_path() / "screen").string());
    EXPECT_TRUE(term.wait_for_text("<< PRESS ANY KEY TO CONTINUE >>"));
    term.keys({"Enter"});
    const std::string accepted = accepted_characters();
    auto at_prompt = [&](const std::vector<std::string>& rows, int row) {
        return rows[static_cast<std::size_t>(row - 1)] == ">" && term.cursor() == std::pair{row, 2};
    };
    int row = 3;
    EXPECT_TRUE(term.wait_for([&](const auto& rows) { return at_prompt(rows, row); }));
    for (const std::string& line : lines) {
        const std::string typed = typed_line_from_utf8(line, accepted);
        term.type(line);
        if (!term.wait_for([&](const auto& rows) {
                return rows[static_cast<std::size_t>(row - 1)] == ">" + typed;
            })) {
            ADD_FAILURE() << "typing " << line;
            return answers;
        }
        term.keys({"Enter"});
        if (find_command(sentence_key(typed)) != command::none) {
            EXPECT_TRUE(term.wait_for([&](const auto& rows) { return at_prompt(rows, row); }))
                << line;
            answers.push_back("");
            continue;
        }
        const int next = std::min(row + 3, 22);
        std::string answer;
        EXPECT_TRUE(term.wait_for([&](const auto& rows) {
            if (!at_prompt(rows, next) || rows[static_cast<std::size_t>(next - 2)] != "" ||
                rows[static_cast<std::size_t>(next - 4)] != ">" + typed)
                return false;
            answer = rows[static_cast<std::size_t>(next - 3)];
            return !answer.empty();
        })) << line;
        answers.push_back(answer);
        row = next;
    }
    term.type("BYE");
    term.keys({"Enter"});
    EXPECT_TRUE(term.wait_for_text("BYE....."));
    answers.push_back("BYE.....");
    EXPECT_EQ(status.wait(), 0);
    return answers;
}

}  // namespace

TEST(ThreeWaysIn, LineModeTheLibraryAndTheScreenLeaveTheSameFilesAndAnswers) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    temp_dir dir;
    for (const char* way : {"lines", "library", "screen"}) fresh_base_in(way);
    const std::vector<std::string> lines = conversation_lines();

    const std::vector<std::string> from_line_mode = in_line_mode(lines);
    const std::vector<std::string> from_library = through_the_library(lines);
    const std::vector<std::string> from_screen = on_the_screen(lines);

    ASSERT_EQ(from_line_mode.size(), lines.size() + 1);
    EXPECT_EQ(from_line_mode.back(), "BYE.....");
    EXPECT_EQ(from_library, from_line_mode);
    EXPECT_EQ(from_screen, from_line_mode);
    const auto files = files_in("lines");
    EXPECT_EQ(files.size(), 4u);
    EXPECT_GT(file_bytes("lines/DUVO1.TST").size(), 162u * 10);
    EXPECT_EQ(files_in("library"), files);
    EXPECT_EQ(files_in("screen"), files);
}
