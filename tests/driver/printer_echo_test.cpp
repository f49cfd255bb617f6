// The printer copy of the conversation: its lines on paper, the failure rule with its
// double beep, the real printer port over device files, and the speaker.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "driver/printer_echo.h"
#include "host/fake_printer.h"
#include "host/fake_speaker.h"
#include "host/memory_files.h"
#include "host/printer_port.h"
#include "host/speaker.h"
#include "init/initialise.h"
#include "storage/knowledge_base.h"
#include "testing/process_state.h"
#include "tests/conversation_fixture.h"

using namespace duvo;
using namespace duvo::testing;

namespace {

// The driver's state with the recording printer and speaker behind it, echo on.
struct echo_fixture {
    fake_printer paper_device;
    fake_speaker sound_device;
    printer paper = printer_of(paper_device);
    speaker sound = speaker_of(sound_device);
    session state;
    echo_fixture() {
        state.paper = &paper;
        state.sound = &sound;
        state.printer_echo = true;
    }
};

std::string letters(std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += static_cast<char>('a' + i % 26);
    return text;
}

}  // namespace

TEST(PrinterEcho, TypedLinesOnPaper) {
    struct case_t {
        std::size_t length;
        std::string expected;
    };
    const std::string t79 = letters(79), t80 = letters(80), t150 = letters(150);
    for (const case_t& c : {
             case_t{0, ">\r\n"},
             case_t{5, ">abcde\r\n"},
             // The 80th character ends the line, then the echo's own line end follows.
             case_t{79, ">" + t79 + "\r\n\r\n"},
             // The line does not fit behind ">": ">" stands alone.
             case_t{80, ">\r\n" + t80 + "\r\n\r\n"},
             case_t{150, ">\r\n" + t150.substr(0, 80) + "\r\n" + t150.substr(80) + "\r\n"},
         }) {
        SCOPED_TRACE(c.length);
        echo_fixture echo;
        echo_line(echo.state, letters(c.length));
        EXPECT_EQ(echo.paper_device.received, c.expected);
        EXPECT_EQ(echo.state.printer_column, 0);
        EXPECT_TRUE(echo.state.printer_echo);
        EXPECT_TRUE(echo.sound_device.calls.empty());
    }
}

TEST(PrinterEcho, AnswersOnPaper) {
    struct case_t {
        std::size_t length;
        std::string expected;
    };
    const std::string t80 = letters(80), t81 = letters(81), t150 = letters(150);
    for (const case_t& c : {
             case_t{9, "abcdefghi\r\n\r\n"},
             case_t{80, t80 + "\r\n\r\n\r\n"},
             // Longer than a line: an empty line first, broken after the 80th character.
             case_t{81, "\r\n" + t81.substr(0, 80) + "\r\n" + t81.substr(80) + "\r\n\r\n"},
             case_t{150, "\r\n" + t150.substr(0, 80) + "\r\n" + t150.substr(80) + "\r\n\r\n"},
         }) {
        SCOPED_TRACE(c.length);
        echo_fixture echo;
        echo_answer(echo.state, letters(c.length));
        EXPECT_EQ(echo.paper_device.received, c.expected);
        EXPECT_EQ(echo.state.printer_column, 0);
    }
}

TEST(PrinterEcho, NothingIsSentWhileTheEchoIsOff) {
    echo_fixture echo;
    echo.state.printer_echo = false;
    echo_line(echo.state, "Hello");
    echo_answer(echo.state, "HI THERE!");
    EXPECT_EQ(echo.paper_device.attempts, 0u);
}

// Two conversations of one base: PRINT, NOPRINT, LEARN and NOLEARN switch the one whose
// turn it is, and only the conversations with the echo on reach the base's printer.
TEST(PrinterEcho, EachConversationOfABaseHasItsOwnEchoAndSwitches) {
    echo_fixture echo;
    session_base& base = echo.state;
    session_conversation alice, bob;
    for (const char* line : {"PRINT", "NOLEARN"})
        EXPECT_EQ(take_turn(base, alice, line).answer, "");
    EXPECT_TRUE(alice.printer_echo);
    EXPECT_FALSE(alice.learning);
    EXPECT_FALSE(bob.printer_echo);
    EXPECT_TRUE(bob.learning);
    echo_line(base, alice, "Hi");
    echo_line(base, bob, "Unseen");
    EXPECT_EQ(echo.paper_device.received, ">Hi\r\n");
    echo.paper_device.received.clear();
    echo_answer(base, alice, "HI THERE!");
    EXPECT_EQ(echo.paper_device.received, "HI THERE!\r\n\r\n");
    EXPECT_EQ(take_turn(base, bob, "PRINT").answer, "");
    EXPECT_EQ(take_turn(base, alice, "NOPRINT").answer, "");
    EXPECT_FALSE(alice.printer_echo);
    EXPECT_TRUE(bob.printer_echo);
}

TEST(PrinterEcho, AFailureBeepsSwitchesOffAndLeavesTheColumnWhereItWas) {
    echo_fixture echo;
    echo.paper_device.fail_from = 3;  // ">He" goes out, the first "l" does not
    echo.paper_device.failure = printer_status::time_out;
    echo_line(echo.state, "Hello");
    EXPECT_EQ(echo.paper_device.received, ">He");
    EXPECT_EQ(echo.paper_device.attempts, 4u);
    EXPECT_FALSE(echo.state.printer_echo);
    EXPECT_EQ(echo.state.printer_column, 3);
    EXPECT_EQ(double_beeps_in(echo.sound_device.calls), 1);

    // Echo off: the answer of the same turn is not tried.
    echo_answer(echo.state, "HI THERE!");
    EXPECT_EQ(echo.paper_device.attempts, 4u);

    // "PRINT" again, the printer back: the column carries on from 3, so a line of 78
    // characters no longer fits behind ">".
    echo.paper_device.fail_from = static_cast<std::size_t>(-1);
    echo.state.printer_echo = true;
    const std::string t78 = letters(78);
    echo_line(echo.state, t78);
    EXPECT_EQ(echo.paper_device.received, ">He>\r\n" + t78 + "\r\n");
    EXPECT_EQ(double_beeps_in(echo.sound_device.calls), 1);
}

TEST(PrinterEcho, PaperRunningOutInTheAnswerBeepsTwice) {
    echo_fixture echo;
    echo.paper_device.fail_from = 4;
    echo_answer(echo.state, "HI THERE!");
    // The answer's step stops at its 5th character; the empty line's step is still
    // tried, fails too, and beeps again.
    EXPECT_EQ(echo.paper_device.received, "HI T");
    EXPECT_EQ(echo.paper_device.attempts, 6u);
    EXPECT_EQ(double_beeps_in(echo.sound_device.calls), 2);
    EXPECT_FALSE(echo.state.printer_echo);
}

TEST(PrinterEcho, DoubleBeepIsTwoTonesEachFollowedByEightTicks) {
    fake_speaker device;
    speaker sound = speaker_of(device);
    double_beep(sound);
    const std::vector<speaker_call> expected{{speaker_call::tone, 800, 250, 0},
                                             {speaker_call::wait, 0, 0, 8},
                                             {speaker_call::tone, 800, 250, 0},
                                             {speaker_call::wait, 0, 0, 8}};
    EXPECT_EQ(device.calls, expected);
}

// Whole runs.

TEST(PrinterEchoRun, AnExchangeIsThreeLinesAndCommandsAreNeverPrinted) {
    conversation_run run;
    run.fresh_knowledge_base();
    run.script({"PRINT", "Hello", "NOPRINT", "Again", "PRINT", "LEARN", "Once more", "BYE"});
    EXPECT_EQ(run.run(), exit_bye);
    const screen_image& last = run.final_screen();
    const std::string first_answer = row_of(last, 4);
    const std::string second_answer = row_of(last, 10);
    EXPECT_EQ(row_of(last, 9), ">Once more");
    EXPECT_EQ(run.paper_device.received, ">Hello\r\n" + first_answer + "\r\n\r\n" +
                                             ">Once more\r\n" + second_answer + "\r\n\r\n");
    EXPECT_TRUE(run.sound_device.calls.empty());
}

// A base that others talk to has no printer and no speaker: PRINT and NOPRINT switch the
// echo as a mode, and a sentence with the echo on is learned and answered as any other,
// with nothing sent, no failure counted and no sound.
TEST(PrinterEcho, ABaseWithoutDevicesKeepsTheEchoAsAModeOnly) {
    memory_files disk;
    const file_calls io = memory_file_calls(disk);
    knowledge_files made = create_knowledge_base("", io);
    close_record_files(made);
    session_base base;
    open_base(base, io);
    ASSERT_EQ(base.paper, nullptr);
    ASSERT_EQ(base.sound, nullptr);
    session_conversation talk;
    EXPECT_EQ(take_turn(base, talk, "PRINT").command, command::print);
    EXPECT_TRUE(talk.printer_echo);
    const turn_outcome said = take_turn(base, talk, "Hello there");
    EXPECT_EQ(said.command, command::none);
    EXPECT_FALSE(said.answer.empty());
    EXPECT_TRUE(talk.printer_echo);  // no printer failed: the mode stays on
    EXPECT_EQ(talk.printer_failures, 0);
    EXPECT_EQ(talk.printer_column, 0);
    EXPECT_EQ(take_turn(base, talk, "NOPRINT").command, command::noprint);
    EXPECT_FALSE(talk.printer_echo);
    EXPECT_EQ(base.knowledge.counts.phrase_count, 2);
    end_session(base);
}

TEST(PrinterEchoRun, PrintSendsNothingByItself) {
    conversation_run run;
    run.fresh_knowledge_base();
    run.script({"PRINT", "NOPRINT", "PRINT"});
    run.run();
    EXPECT_EQ(run.paper_device.attempts, 0u);
    EXPECT_EQ(row_text(run.before_line(3), 3), ">" + blanks(79));
}

TEST(PrinterEchoRun, NoPrinterBeepsOnceAndTheTurnGoesOn) {
    conversation_run run;
    run.fresh_knowledge_base();
    run.paper_device.fail_from = 0;
    run.paper_device.failure = printer_status::device_error;
    run.script({"PRINT", "Hello", "Again", "BYE"});
    EXPECT_EQ(run.run(), exit_bye);
    EXPECT_EQ(double_beeps_in(run.sound_device.calls), 1);
    EXPECT_EQ(run.paper_device.attempts, 1u);  // the ">" of the first line, nothing after it
    // Learned and answered as usual.
    const screen_image& last = run.final_screen();
    EXPECT_EQ(row_of(last, 3), ">Hello");
    EXPECT_NE(row_of(last, 4), "");
    EXPECT_EQ(row_of(last, 6), ">Again");
    EXPECT_EQ(file_bytes("DUVO4"), encode_counters({3, 2, 2}));
}

TEST(PrinterEchoRun, PaperRunningOutMidAnswerGivesTwoDoubleBeepsInOneTurn) {
    conversation_run run;
    run.fresh_knowledge_base();
    const std::string line_on_paper = ">Hello\r\n";
    run.paper_device.fail_from = line_on_paper.size() + 3;
    int beeps_before_second_line = -1;
    run.script({"PRINT", "Hello", "Again"});
    const std::size_t second_line = run.line_starts[2];
    run.keys.on_key = [&] {
        if (run.keys.at_key.size() == second_line + 1)
            beeps_before_second_line = double_beeps_in(run.sound_device.calls);
    };
    run.run();
    EXPECT_EQ(beeps_before_second_line, 2);
    EXPECT_EQ(double_beeps_in(run.sound_device.calls), 2);
    const std::string answer = row_of(run.final_screen(), 4);
    EXPECT_EQ(run.paper_device.received, line_on_paper + answer.substr(0, 3));
}

// The real printer port over device files.

namespace {

std::string fifo_in(const temp_dir& dir) {
    std::string path = (dir.path() / "lp").string();
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    return path;
}

}  // namespace

TEST(PrinterPort, AMissingDeviceIsADeviceErrorAndIsNeverCreated) {
    temp_dir dir;
    printer_port port;
    port.device = (dir.path() / "lp0").string();
    printer paper = printer_of(port);
    EXPECT_EQ(paper.send(paper.context, 'A'), printer_status::device_error);
    EXPECT_EQ(paper.send(paper.context, 'A'), printer_status::device_error);
    EXPECT_FALSE(std::filesystem::exists(port.device));
    EXPECT_EQ(port.fd, -1);
}

TEST(PrinterPort, ADeviceWithoutAReaderIsADeviceError) {
    temp_dir dir;
    printer_port port;
    port.device = fifo_in(dir);  // opening a FIFO for writing without a reader: ENXIO
    EXPECT_EQ(send_to_port(port, 'A'), printer_status::device_error);
}

TEST(PrinterPort, AFullDeviceIsOutOfPaper) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    printer_port port;
    port.device = "/dev/full";
    EXPECT_EQ(send_to_port(port, 'A'), printer_status::out_of_paper);
    close_printer_port(port);
}

TEST(PrinterPort, OpensAtTheFirstCharacterAndSendsEachOne) {
    temp_dir dir;
    printer_port port;
    port.device = fifo_in(dir);
    int reader = open(port.device.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(port.fd, -1);
    for (char c : std::string("HI\r\n"))
        EXPECT_EQ(send_to_port(port, static_cast<unsigned char>(c)), printer_status::ready);
    const int opened = port.fd;
    EXPECT_GE(opened, 0);
    EXPECT_EQ(send_to_port(port, '!'), printer_status::ready);
    EXPECT_EQ(port.fd, opened);  // kept open
    char got[16] = {};
    EXPECT_EQ(read(reader, got, sizeof got), 5);
    EXPECT_EQ(std::string(got, 5), "HI\r\n!");
    close_printer_port(port);
    close(reader);
}

TEST(PrinterPort, ABusyDeviceTimesOutUnlessItClearsInTime) {
    temp_dir dir;
    printer_port port;
    port.device = fifo_in(dir);
    port.time_out_milliseconds = 300;
    int reader = open(port.device.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(send_to_port(port, 'A'), printer_status::ready);
    const int capacity = fcntl(port.fd, F_SETPIPE_SZ, 4096);
    ASSERT_GT(capacity, 0);
    for (int i = 1; i < capacity; ++i) ASSERT_EQ(send_to_port(port, 'A'), printer_status::ready);
    // Full and nobody reading: a time-out.
    EXPECT_EQ(send_to_port(port, 'B'), printer_status::time_out);

    // A reader that takes characters before the time-out is over lets the next one go: it
    // drains the device once the sender waits for room.
    port.time_out_milliseconds = 60000;
    const pid_t sender = static_cast<pid_t>(syscall(SYS_gettid));
    if (!state_of_thread(sender).known() || state_of_thread(sender).system_call == -2)
        GTEST_SKIP() << "the system call of a thread cannot be read here";
    std::thread drain([reader, sender] {
        EXPECT_TRUE(wait_until([&] {
            const process_state seen = state_of_thread(sender);
            return seen.state == 'S' && seen.in_call(calls_that_poll());
        })) << "the sender never waited for room";
        char buffer[512];
        while (read(reader, buffer, sizeof buffer) > 0) {
        }
    });
    EXPECT_EQ(send_to_port(port, 'C'), printer_status::ready);
    drain.join();
    close_printer_port(port);
    close(reader);
}

// The real speaker away from a virtual console.

TEST(Speaker, OffTheConsoleTheToneIsTheTerminalBellAndTheWaitStillHappens) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    speaker_device device = open_speaker(ends[1]);
    EXPECT_FALSE(device.console_tone);
    speaker sound = speaker_of(device);
    sound.tone(sound.context, 800, 250);
    char got[4] = {};
    EXPECT_EQ(read(ends[0], got, sizeof got), 1);
    EXPECT_EQ(got[0], '\a');

    const auto start = std::chrono::steady_clock::now();
    sound.wait_ticks(sound.context, 2);
    EXPECT_GE(std::chrono::steady_clock::now() - start,
              std::chrono::duration<double>(2 / ticks_per_second));
    close(ends[0]);
    close(ends[1]);
}
