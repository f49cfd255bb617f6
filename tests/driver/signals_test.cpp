// The real duvo in tmux ended by SIGHUP (the terminal closed, or the signal sent),
// SIGTERM and SIGINT: the run ends as "BYE" does, so the counters file afterwards covers
// every record learned (no recovery needed), and the terminal is left as it was found.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "storage/records.h"
#include "testing/status_file.h"
#include "testing/tmux_session.h"
#include "tests/reliability_fixture.h"

using namespace duvo;
using namespace duvo::testing;

namespace {

const std::string duvo_program = std::string(DUVO_BIN_DIR) + "/duvo";
const std::string duvoinit_program = std::string(DUVO_BIN_DIR) + "/duvoinit";

// duvo in a tmux window, run by a shell that notes the terminal's settings before and
// after it, its process number and its exit status, in files beside the directory of the
// knowledge base. The window then stays open (a dead pane would show tmux's own modes).
struct watched_duvo {
    std::string notes;
    tmux_session term;
    explicit watched_duvo(const temp_dir& dir)
        : notes(dir.path().string() + ".notes"),
          term("stty -g >" + shell_quote(notes + ".before") + "; sh -c 'echo $$ >" +
                   shell_quote(notes + ".pid") + "; exec " + shell_quote(duvo_program) +
                   "'; echo $? >" + shell_quote(notes + ".status") + "; stty -g >" +
                   shell_quote(notes + ".after") + "; exec sleep 60",
               dir.path().string()) {}
    ~watched_duvo() {
        for (const char* kind : {".before", ".pid", ".status", ".after"})
            std::filesystem::remove(notes + kind);
    }
    std::string note(const char* kind, double seconds = 60) {
        return wait_for_note(notes + kind, seconds);
    }
    int pid() { return std::atoi(note(".pid").c_str()); }
    // The terminal's modes: alternate screen, cursor shown, keypad modes, mouse, insert.
    // tmux takes in what the program wrote in its own time, so this waits a little for
    // the expected modes before it gives what it sees.
    std::string flags(const std::string& expected) {
        std::string seen;
        for (int tries = 0; tries < 100; ++tries) {
            seen = run_command(
                "tmux -L " + term.socket() +
                " display-message -p -t 0 '#{alternate_on} #{cursor_flag} "
                "#{keypad_flag} #{keypad_cursor_flag} #{mouse_any_flag} #{insert_flag}'");
            if (seen == expected) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return seen;
    }
};

// Types a line and presses Enter once the field shows it; waits for the next prompt, three
// rows down after a sentence, on the same row after a command.
void say(tmux_session& term, int row, const std::string& line, int next_row = 0) {
    term.type(line);
    ASSERT_TRUE(term.wait_for([&](const auto& rows) {
        return rows[static_cast<std::size_t>(row - 1)] == ">" + line;
    })) << line;
    term.keys({"Enter"});
    const auto prompt = static_cast<std::size_t>((next_row != 0 ? next_row : row + 3) - 1);
    ASSERT_TRUE(term.wait_for([&](const auto& rows) { return rows[prompt] == ">"; })) << line;
}

// Past the title screen, to the greeting.
void go_past_the_title(tmux_session& term) {
    ASSERT_TRUE(term.wait_for_text("<< PRESS ANY KEY TO CONTINUE >>"));
    term.keys({"Enter"});
    ASSERT_TRUE(term.wait_for_text("HI THERE!  I'M DUVO!"));
}

// Waits until no program holds the knowledge base any more (a deadline that holds for a
// loaded sanitizer build).
bool released(double seconds = 60) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        try {
            opened_base base = open_knowledge_base("", real_file_calls());
            close_record_files(base.files);
            return true;
        } catch (const data_file_error& e) {
            if (!e.in_use || std::chrono::steady_clock::now() > until) return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The counters file as saved covers every record in the files: each counter equals the
// records its file holds, and the checker needs no recovery to find nothing.
void expect_counters_cover_the_files(const counters& at_least) {
    std::optional<counters> saved = parse_counters(file_bytes("DUVO4"));
    ASSERT_TRUE(saved);
    raw_files raw;
    record_file_lengths lengths = measure_record_files(raw.files);
    EXPECT_EQ(saved->phrase_count, records_held(lengths.phrase, phrase_record_length));
    EXPECT_EQ(saved->context_count, records_held(lengths.context, context_record_length));
    EXPECT_EQ(saved->succession_count, records_held(lengths.succession, succession_record_length));
    EXPECT_GE(saved->phrase_count, at_least.phrase_count);
    EXPECT_GE(saved->context_count, at_least.context_count);
    EXPECT_GE(saved->succession_count, at_least.succession_count);
    EXPECT_EQ(messages(check_knowledge_base(raw.files, *saved)), std::vector<std::string>{});
}

void start_knowledge_base(const temp_dir& dir) {
    ASSERT_EQ(run_quietly_in(dir.path().string(), duvoinit_program), 0);
}

}  // namespace

TEST(Signals, HangupTerminateAndInterruptEndTheRunAsByeDoes) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    for (int signal_number : {SIGHUP, SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal_number));
        temp_dir dir;
        start_knowledge_base(dir);
        watched_duvo duvo(dir);
        tmux_session& term = duvo.term;
        ASSERT_TRUE(term.wait_for_text("<< PRESS ANY KEY TO CONTINUE >>"));
        const std::string before = duvo.note(".before");
        const std::string normal_modes = "0 1 0 0 0 0\n";
        term.keys({"Enter"});
        ASSERT_TRUE(term.wait_for_text("HI THERE!  I'M DUVO!"));
        say(term, 3, "Hello");
        say(term, 6, "How are you?");
        say(term, 9, "LINK", 9);
        term.type("half a li");  // a line being typed when the signal comes
        ASSERT_TRUE(term.wait_for_text(">half a li"));

        ASSERT_EQ(::kill(duvo.pid(), signal_number), 0);
        EXPECT_EQ(duvo.note(".status"), "0\n");
        EXPECT_EQ(duvo.note(".after"), before);             // the terminal's settings as they were
        EXPECT_EQ(duvo.flags(normal_modes), normal_modes);  // normal screen, cursor shown
        ASSERT_TRUE(released());
        // Hello and How are you? with their follow and context records, and LINK's.
        expect_counters_cover_the_files({3, 2, 3});
    }
}

// Closing the terminal window: the terminal goes away under the program (SIGHUP, and
// the input gone); the counters are saved all the same.
TEST(Signals, ClosingTheTerminalSavesTheCounters) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    temp_dir dir;
    start_knowledge_base(dir);
    {
        watched_duvo duvo(dir);
        tmux_session& term = duvo.term;
        ASSERT_NO_FATAL_FAILURE(go_past_the_title(term));
        say(term, 3, "Hello");
        say(term, 6, "What is your name?");
        ASSERT_GT(duvo.pid(), 0);
        run_command("tmux -L " + term.socket() + " kill-server");
    }
    ASSERT_TRUE(released());
    expect_counters_cover_the_files({3, 2, 2});
}

// A signal while a burst of typed lines is being worked through: the turn in progress
// finishes its writes and the counters cover them all.
TEST(Signals, ASignalInTheMiddleOfTurnsLetsTheTurnFinish) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    for (unsigned round = 0; round < 5; ++round) {
        SCOPED_TRACE("after " + std::to_string(round) + " sentences");
        temp_dir dir;
        start_knowledge_base(dir);
        watched_duvo duvo(dir);
        tmux_session& term = duvo.term;
        ASSERT_NO_FATAL_FAILURE(go_past_the_title(term));
        const int pid = duvo.pid();
        for (const char* line : {"One", "Two", "Three", "Four", "Five", "Six", "Seven", "Eight"}) {
            term.type(line);
            term.keys({"Enter"});
        }
        // The signal comes once `round` of the eight sentences are stored, the others
        // typed and waiting or in progress.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::filesystem::file_size("DUVO1") < (1u + round) * phrase_record_length &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(::kill(pid, SIGTERM), 0);
        EXPECT_EQ(duvo.note(".status"), "0\n");
        ASSERT_TRUE(released());
        expect_counters_cover_the_files({1, 0, 0});
    }
}
