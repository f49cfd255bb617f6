// duvo without a terminal: the conversation in lines. The real program is run with its
// input and output on files and pipes; the printer echo and the error line are checked in
// this process through run_line_mode with the recording printer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "console/line_editor.h"
#include "driver/line_mode.h"
#include "driver/outside_text.h"
#include "driver/turn_loop.h"
#include "host/memory_files.h"
#include "init/initialise.h"
#include "storage/checker.h"
#include "storage/counters_file.h"
#include "storage/knowledge_base.h"
#include "storage/records.h"
#include "testing/piped_program.h"
#include "testing/process_state.h"
#include "testing/shell_command.h"
#include "testing/temp_dir.h"
#include "testing/test_seed.h"
#include "tests/conversation_fixture.h"
#include "tests/reliability_fixture.h"

using namespace duvo;
using namespace duvo::testing;

namespace {

const std::string duvo_program = std::string(DUVO_BIN_DIR) + "/duvo";

void fresh_base(std::string_view extension = "TST") {
    knowledge_files made = create_knowledge_base(extension, real_file_calls());
    close_record_files(made);
}

counters saved_counters(const std::string& name = "DUVO4.TST") {
    return parse_counters(file_bytes(name)).value_or(counters{-1, -1, -1});
}

std::string phrase_text(record_number n, std::string_view extension = "TST") {
    opened_base base = open_knowledge_base(extension, real_file_calls());
    std::string text = read_phrase(base.files, n).text;
    close_record_files(base.files);
    return text;
}

// The real duvo with `input` as its standard input (a file, so not a terminal).
program_result run_duvo(const std::string& input, const std::string& argument = "tst") {
    put_file("input.txt", input);
    program_result run;
    run_command(shell_quote(duvo_program) + " " + argument + " <input.txt >output.txt 2>errors.txt",
                &run.status);
    run.output = file_bytes("output.txt");
    run.errors = file_bytes("errors.txt");
    for (const char* name : {"input.txt", "output.txt", "errors.txt"}) std::remove(name);
    return run;
}

// The machine of an in-process run: the recording printer, speaker and clock.
struct recorded_machine {
    conversation_run parts{false};
    host machine{nullptr, nullptr, &parts.paper, &parts.sound, &parts.time, parts.files};
};

}  // namespace

TEST(LineMode, GreetsThenWritesOneLineForEveryLineAndByeSavesTheCounters) {
    temp_dir dir;
    fresh_base();
    const program_result run =
        run_duvo("Hello\nLINK\nNOPRINT\nNOLEARN\nLEARN\nHow are you?\nbye.\nNot read\n");
    EXPECT_EQ(run.status, exit_bye) << run.errors;
    EXPECT_EQ(run.errors, "");
    const std::vector<std::string> lines = lines_of(run.output);
    ASSERT_EQ(lines.size(), 8u) << run.output;
    EXPECT_EQ(lines[0], "HI THERE!  I'M DUVO!");
    EXPECT_FALSE(lines[1].empty());
    for (std::size_t command = 2; command <= 5; ++command) EXPECT_EQ(lines[command], "");
    EXPECT_FALSE(lines[6].empty());
    EXPECT_EQ(lines[7], "BYE.....");
    EXPECT_EQ(run.output.back(), '\n');
    // Hello and How are you? were learned, nothing after BYE was read.
    EXPECT_EQ(saved_counters().phrase_count, 3);
    EXPECT_EQ(phrase_text(3), "How are you?");
}

TEST(LineMode, TheEndOfTheInputActsAsByeAndLineEndsMayBeCrLfOrMissing) {
    temp_dir dir;
    for (const std::string& input : {std::string("Hello\r\nHow are you?"),
                                     std::string("Hello\nHow are you?\r\n"), std::string("")}) {
        fresh_base();
        const program_result run = run_duvo(input);
        EXPECT_EQ(run.status, exit_bye) << run.errors;
        const std::vector<std::string> lines = lines_of(run.output);
        const std::size_t said = input.empty() ? 0 : 2;
        ASSERT_EQ(lines.size(), said + 2) << run.output;
        EXPECT_EQ(lines.back(), "BYE.....");
        EXPECT_EQ(saved_counters().phrase_count, static_cast<std::int16_t>(1 + said));
        if (said) {
            EXPECT_EQ(phrase_text(2), "Hello");
            EXPECT_EQ(phrase_text(3), "How are you?");
        }
    }
}

TEST(LineMode, LinesAreTakenAsTheLineEditorWouldTakeThemTyped) {
    const std::string accepted = accepted_characters();
    struct case_t {
        std::string what, text, typed;
    };
    const std::string a150(150, 'a');
    for (const case_t& c : {
             case_t{"plain", "Hello, you!", "Hello, you!"},
             case_t{"marks the editor refuses", "say \"hi\" #1 @home\t", "say hi 1 home"},
             case_t{"characters outside ASCII", "Caf\xc3\xa9 \xe2\x82\xac 5 \xf0\x9f\x98\x80!",
                    "Caf  5 !"},
             case_t{"over 150 kept characters", a150 + "bcd", a150},
             case_t{"dropped characters do not count", std::string(200, '\t') + "ok", "ok"},
             case_t{"a bad byte ends it",
                    "ab\xff"
                    "cd",
                    "ab"},
             case_t{"a character cut off", "ab\xc3", "ab"},
             case_t{"a lone continuation byte",
                    "ab\x80"
                    "cd",
                    "ab"},
             case_t{"an overlong form",
                    "ab\xc0\xaf"
                    "cd",
                    "ab"},
             case_t{"an overlong three-byte form",
                    "ab\xe0\x80\xaf"
                    "cd",
                    "ab"},
             case_t{"a surrogate",
                    "ab\xed\xa0\x80"
                    "cd",
                    "ab"},
             case_t{"past U+10FFFF",
                    "ab\xf4\x90\x80\x80"
                    "cd",
                    "ab"},
             case_t{"control characters",
                    "a\bb\x7f"
                    "c\rd",
                    "abcd"},
         }) {
        EXPECT_EQ(typed_line_from_utf8(c.text, accepted), c.typed) << c.what;
    }
    // Pieces may split a character; the builder starts afresh after each line.
    typed_line_builder builder(accepted);
    builder.add("x\xc3");
    builder.add("\xa9y\xe2\x82");
    builder.add("\xacz");
    EXPECT_EQ(builder.finish(), "xyz");
    builder.add("ab\xff");
    EXPECT_EQ(builder.finish(), "ab");
    builder.add("cd");
    EXPECT_EQ(builder.finish(), "cd");
}

TEST(LineMode, ABadOrOverlongLineIsStillATurnWithWhatWasTaken) {
    temp_dir dir;
    fresh_base();
    const program_result run = run_duvo("Hi\xff there\n" + std::string(160, 'b') + "\n");
    EXPECT_EQ(run.status, exit_bye) << run.errors;
    EXPECT_EQ(lines_of(run.output).size(), 4u) << run.output;
    EXPECT_EQ(phrase_text(2), "Hi");
    EXPECT_EQ(phrase_text(3), std::string(150, 'b'));
}

TEST(LineMode, AnswersAreUtf8WithTheGlyphsTheScreenShows) {
    temp_dir dir;
    fresh_base();
    {
        opened_base base = open_knowledge_base("TST", real_file_calls());
        write_phrase(base.files, 1, phrase_record{"Caf\x82 \xf8 \x01 \xb3"});
        close_record_files(base.files);
    }
    // With learning off the key is not stored, so the answer is a random phrase of one.
    const program_result run = run_duvo("NOLEARN\nanything\n");
    const std::vector<std::string> lines = lines_of(run.output);
    ASSERT_EQ(lines.size(), 4u) << run.output;
    EXPECT_EQ(lines[2], "Caf\xc3\xa9 \xc2\xb0 \xe2\x98\xba \xe2\x94\x82");
    EXPECT_EQ(answer_in_utf8(std::string(1, '\0')), " ");
}

TEST(LineMode, EveryAnswerIsWrittenAtOnceWhileTheInputStaysOpen) {
    temp_dir dir;
    fresh_base();
    piped_program duvo(duvo_program, {"tst"});
    EXPECT_EQ(duvo.line(), "HI THERE!  I'M DUVO!");
    EXPECT_TRUE(duvo.send("Hello\n"));
    EXPECT_NE(duvo.line(), "<none>");
    EXPECT_TRUE(duvo.send("LEARN\n"));
    EXPECT_EQ(duvo.line(), "");
    EXPECT_TRUE(duvo.send("BYE\n"));
    EXPECT_EQ(duvo.line(), "BYE.....");
    EXPECT_EQ(duvo.exit_status(), exit_bye);
    EXPECT_EQ(saved_counters().phrase_count, 2);
}

TEST(LineMode, EndSignalsAndAClosedOutputSaveTheCounters) {
    temp_dir dir;
    for (int signal_number : {SIGTERM, SIGHUP, SIGINT, 0}) {
        fresh_base();
        piped_program duvo(duvo_program, {"tst"});
        ASSERT_EQ(duvo.line(), "HI THERE!  I'M DUVO!");
        EXPECT_TRUE(duvo.send("Hello\n"));
        ASSERT_NE(duvo.line(), "<none>");
        if (signal_number != 0) {
            ::kill(duvo.pid, signal_number);
            EXPECT_EQ(duvo.line(), "BYE.....") << signal_number;
        } else {
            // Nobody reads the answers any more: the next one meets a closed pipe.
            duvo.close_output();
            EXPECT_TRUE(duvo.send("How are you?\n"));
        }
        EXPECT_EQ(duvo.exit_status(), exit_bye) << signal_number;
        EXPECT_EQ(saved_counters().phrase_count, signal_number ? 2 : 3) << signal_number;
    }
}

TEST(LineMode, AnEndSignalIsTakenWhileNobodyReadsTheAnswers) {
    temp_dir dir;
    fresh_base();
    piped_program duvo(duvo_program, {"tst"});
    ASSERT_EQ(duvo.line(), "HI THERE!  I'M DUVO!");
    // Lines until both pipes are full: duvo then sleeps in the system waiting to write an
    // answer (in write or in poll, as /proc tells), with lines still to read.
    ASSERT_EQ(::fcntl(duvo.to, F_SETFL, O_NONBLOCK), 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<long> waiting_calls = calls_that_poll();
    waiting_calls.push_back(SYS_write);
    auto waits_to_write = [&] {
        int unread = 0;
        if (::ioctl(duvo.from, FIONREAD, &unread) != 0 || unread < 32768) return false;
        return state_of_process(duvo.pid).in_call(waiting_calls);
    };
    bool waiting = false;
    for (int n = 0; !waiting && std::chrono::steady_clock::now() < until;) {
        std::string line = "Line ";  // a word of its own for each: keys have no digits
        for (int k = n; k > 0 || line.size() == 5; k /= 26) line += static_cast<char>('a' + k % 26);
        line += "\n";
        if (::write(duvo.to, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
            ++n;
        } else {
            waiting = waits_to_write();
            if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ASSERT_TRUE(waiting);
    ::kill(duvo.pid, SIGTERM);
    EXPECT_EQ(duvo.exit_status(), exit_bye);
    EXPECT_GT(saved_counters().phrase_count, 1000);
}

TEST(LineMode, KilledMidStreamItLeavesASoundKnowledgeBase) {
    temp_dir dir;
    fresh_base();
    piped_program duvo(duvo_program, {"tst"});
    ASSERT_EQ(duvo.line(), "HI THERE!  I'M DUVO!");
    for (int i = 0; i < 40; ++i)
        EXPECT_TRUE(duvo.send("Sentence number " + std::string(1, static_cast<char>('a' + i % 26)) +
                              " and " + std::to_string(i) + "\n"));
    for (int i = 0; i < 20; ++i) ASSERT_NE(duvo.line(), "<none>");
    ::kill(duvo.pid, SIGKILL);
    EXPECT_EQ(duvo.exit_status(), -1);
    EXPECT_EQ(saved_counters().phrase_count, 1);  // never saved
    // The next opening recovers what it had learned, and the base checks clean.
    opened_base base = open_knowledge_base("TST", real_file_calls());
    EXPECT_GE(base.counts.phrase_count, 21);
    EXPECT_TRUE(check_knowledge_base(base.files, base.counts).empty());
    close_record_files(base.files);
}

// The files taken away under a running duvo: the next turn gets no answer, the run ends
// with the failure report naming the file, and nothing is written after it: no counters
// file where the base's was removed, not a byte of the base that was put in its place.
TEST(LineMode, FilesRemovedOrReplacedUnderItEndTheRunAndNothingMoreIsWritten) {
    const std::vector<std::string> base = {"DUVO1.TST", "DUVO2.TST", "DUVO3.TST", "DUVO4.TST"};
    struct case_t {
        std::string what;
        std::vector<std::string> removed;  // the others are replaced
        std::string named;
        std::string reason;
    };
    for (const case_t& c : {
             case_t{"DUVO2 removed", {"DUVO2.TST"}, "DUVO2.TST", "removed"},
             case_t{"the base removed", base, "DUVO1.TST", "removed"},
             case_t{"the base replaced by another", {}, "DUVO1.TST", "replaced by another file"},
         }) {
        SCOPED_TRACE(c.what);
        temp_dir dir;
        fresh_base();
        // Another base, as duvoinit makes it, with a turn of its own.
        std::filesystem::create_directory("other");
        int status = -1;
        run_command("cd other && " + shell_quote(std::string(DUVO_BIN_DIR) + "/duvoinit") +
                        " tst </dev/null >/dev/null && echo 'Its own turn' | " +
                        shell_quote(duvo_program) + " tst >/dev/null",
                    &status);
        ASSERT_EQ(status, 0);
        piped_program duvo("/bin/sh",
                           {"-c", "exec " + shell_quote(duvo_program) + " tst 2>errors.txt"});
        ASSERT_EQ(duvo.line(), "HI THERE!  I'M DUVO!");
        for (const std::string line : {"Hello", "How are you?", "Fine, thanks"}) {
            EXPECT_TRUE(duvo.send(line + "\n"));
            ASSERT_NE(duvo.line(), "<none>");
        }
        const std::string counters_before = file_bytes("DUVO4.TST");
        std::map<std::string, std::string> put_in_place;
        for (const std::string& name : base) {
            if (std::find(c.removed.begin(), c.removed.end(), name) != c.removed.end()) {
                std::filesystem::remove(name);
            } else if (c.removed.empty()) {
                put_in_place[name] = file_bytes("other/" + name);
                std::filesystem::rename("other/" + name, name);
            }
        }
        EXPECT_TRUE(duvo.send("Something new to learn\nBYE\n"));
        EXPECT_EQ(duvo.line(), "<none>");
        EXPECT_EQ(duvo.exit_status(), exit_failure);
        const std::string errors = file_bytes("errors.txt");
        EXPECT_EQ(errors.rfind("duvo: Error 53  at pgm-ctr: ", 0), 0u) << errors;
        EXPECT_NE(errors.find("(" + c.reason + " since the knowledge base was opened) in " +
                              c.named + "\n"),
                  std::string::npos)
            << errors;
        EXPECT_EQ(lines_of(errors).size(), 1u) << errors;
        for (const std::string& name : base) {
            if (!put_in_place.empty()) {
                EXPECT_EQ(file_bytes(name), put_in_place[name]) << name;
            } else if (std::find(c.removed.begin(), c.removed.end(), name) != c.removed.end()) {
                EXPECT_FALSE(std::filesystem::exists(name)) << name;
            }
        }
        if (c.removed.size() == 1) {
            EXPECT_EQ(file_bytes("DUVO4.TST"), counters_before);
        }
    }
}

// A second writer, a missing file, a damaged counters file: one line names the file and
// the reason, and nothing is created or changed.
TEST(LineMode, AKnowledgeBaseThatCannotBeOpenedIsNamedInOneLineAndNothingChanges) {
    struct case_t {
        std::string what;
        std::function<void()> spoil;
        std::string error;
    };
    std::optional<opened_base> holder;
    const std::string holder_pid = std::to_string(::getpid());
    for (const case_t& c : {
             case_t{"in use", [&] { holder = open_knowledge_base("TST", real_file_calls()); },
                    "duvo: DUVO1.TST: in use by process " + holder_pid + "\n"},
             case_t{"missing", [] { std::remove("DUVO3.TST"); },
                    "duvo: DUVO3.TST: No such file or directory\n"},
             case_t{"damaged counters", [] { put_file("DUVO4.TST", " 1  2 \r\n"); },
                    "duvo: DUVO4.TST: damaged: it does not hold three counters from -32768 to "
                    "32767; duvokb check tst names every problem\n"},
         }) {
        temp_dir dir;
        fresh_base();
        c.spoil();
        const auto before = directory_files();
        const program_result run = run_duvo("Hello\nBYE\n");
        EXPECT_EQ(run.status, exit_data_file_error) << c.what;
        EXPECT_EQ(run.output, "") << c.what;
        EXPECT_EQ(run.errors, c.error) << c.what;
        EXPECT_EQ(directory_files(), before) << c.what;
        if (holder) close_record_files(holder->files);
        holder.reset();
    }
}

// In this process, with the input on a pipe that a thread of the test fills piece by piece,
// each piece read before the next is written: a line that comes in pieces is one line.
TEST(LineMode, ALineThatComesInPiecesIsOneTurn) {
    temp_dir dir;
    fresh_base("");
    recorded_machine fakes;
    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    const int out = ::open("out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(out, 0);
    std::thread writer([&] {
        for (std::string piece : {"Hel", "lo", "\n", "Caf\xc3", "\xa9s", "\r", "\n"}) {
            // Waits (up to 10 s) until the program has read all that was written.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            for (int unread = 1; unread > 0 && std::chrono::steady_clock::now() < until;) {
                if (::ioctl(in[0], FIONREAD, &unread) != 0) break;
                if (unread > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (::write(in[1], piece.data(), piece.size()) != static_cast<ssize_t>(piece.size()))
                break;
        }
        ::close(in[1]);
    });
    EXPECT_EQ(run_line_mode(line_mode_streams{in[0], out, out}, fakes.machine, ""), exit_bye);
    writer.join();
    ::close(in[0]);
    ::close(out);
    EXPECT_EQ(lines_of(file_bytes("out")).size(), 4u) << file_bytes("out");
    EXPECT_EQ(phrase_text(2, ""), "Hello");
    EXPECT_EQ(phrase_text(3, ""), "Cafs");
}

// In this process: the printer takes the echo after PRINT, as on the screen.
TEST(LineMode, PrintEchoesTheExchangeToThePrinter) {
    temp_dir dir;
    fresh_base("");
    put_file("in", "PRINT\nNOLEARN\nHello\nNOPRINT\nAgain\n");
    recorded_machine fakes;
    const int in = ::open("in", O_RDONLY);
    const int out = ::open("out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    EXPECT_EQ(run_line_mode(line_mode_streams{in, out, out}, fakes.machine, ""), exit_bye);
    ::close(in);
    ::close(out);
    EXPECT_EQ(fakes.parts.paper_device.received, ">Hello\r\nHI THERE!\r\n\r\n");
    EXPECT_EQ(file_bytes("out"), "HI THERE!  I'M DUVO!\n\n\nHI THERE!\n\nHI THERE!\nBYE.....\n");
    EXPECT_EQ(fakes.parts.clock_device.readings, 1);
}

// Without a screen the error sound may go unheard: a printer that does not answer is told
// once on standard error, and a failure names the base and the reason.
TEST(LineMode, APrinterThatDoesNotAnswerIsToldOnceAndAFailureNamesTheBaseAndTheReason) {
    temp_dir dir;
    fresh_base("tst");
    put_file("in", "PRINT\nHello\nPRINT\nAgain\n");
    recorded_machine fakes;
    fakes.parts.paper_device.fail_from = 0;
    const int in = ::open("in", O_RDONLY);
    const int out = ::open("out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int errors = ::open("errors", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    ASSERT_GE(errors, 0);
    EXPECT_EQ(run_line_mode(line_mode_streams{in, out, errors}, fakes.machine, "tst"), exit_bye);
    ::close(in);
    ::close(out);
    ::close(errors);
    EXPECT_EQ(file_bytes("errors"),
              "duvo: the printer does not answer; the printer echo is off until PRINT\n");
    EXPECT_EQ(lines_of(file_bytes("out")).size(), 6u) << file_bytes("out");

    // A disk that fills under the first phrase learned.
    file_calls full = real_file_calls();
    full.pwrite = [](void*, int, const void*, size_t, off_t) -> ssize_t {
        errno = ENOSPC;
        return -1;
    };
    full.write = [](void*, int, const void*, size_t) -> ssize_t {
        errno = ENOSPC;
        return -1;
    };
    recorded_machine failing;
    failing.machine.files = &full;
    put_file("in", "Something new to learn\nBYE\n");
    const int in2 = ::open("in", O_RDONLY);
    const int out2 = ::open("out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int errors2 = ::open("errors", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(in2, 0);
    EXPECT_EQ(run_line_mode(line_mode_streams{in2, out2, errors2}, failing.machine, "tst"),
              exit_failure);
    ::close(in2);
    ::close(out2);
    ::close(errors2);
    // The turn journal's header cannot be written at the opening either: the turns are
    // flushed in place, and the first of them fails.
    const std::string said = file_bytes("errors");
    EXPECT_EQ(said.rfind("duvo: DUVOJ.TST cannot be written (No space left on device); turns are "
                         "flushed in place: a kill is safe, a power cut may lose the last turn\n",
                         0),
              0u)
        << said;
    const std::string report = said.substr(said.find('\n') + 1);
    EXPECT_EQ(report.rfind("duvo: Error 61  at pgm-ctr: ", 0), 0u) << said;
    EXPECT_NE(report.find("(No space left on device) in DUVO1.TST to DUVO4.TST\n"),
              std::string::npos)
        << said;
    EXPECT_EQ(lines_of(said).size(), 2u) << said;
}

// In this process on a disk in memory, with the power cut at every call that changes or
// flushes something (the unflushed writes and names dropped, or kept in a seeded random
// part): the next open finds a sound base holding exactly the turns whose answer lines
// were written before the cut, or those and the turn in progress.
TEST(LineMode, APowerCutKeepsEveryTurnWhoseAnswerWasWritten) {
    const unsigned seed = test_seed(20261225u);
    SCOPED_TRACE(seed_note(seed));
    temp_dir dir;
    put_file("in",
             "Hello\nHow are you?\nFine\nLINK\nHello\nWhat now?\nHow are you?\nFine\nBye now\n");
    constexpr file_call_set cut_points =
        calls_of({file_call::pwrite, file_call::write, file_call::fsync, file_call::rename,
                  file_call::unlink, file_call::ftruncate, file_call::open});
    using record_files = std::array<std::string, 3>;
    auto records_of = [](const memory_files& disk) {
        return record_files{file_text(disk, "DUVO1"), file_text(disk, "DUVO2"),
                            file_text(disk, "DUVO3")};
    };
    auto lines_out = [] { return static_cast<int>(lines_of(file_bytes("out")).size()); };
    // One run with the power cut at call `cut` (0: none); the record files as they stood
    // when each answer line was about to be written are noted in `at_line` (of a run
    // without the turn journal, whose turns are all in place), and the lines written
    // before each cut point in `lines_at_call`.
    auto run = [&](memory_files& disk, int cut, std::map<int, record_files>* at_line,
                   std::vector<int>* lines_at_call) {
        const file_calls io = memory_file_calls(disk);
        knowledge_files made = create_knowledge_base("", io);
        close_record_files(made);
        if (at_line) disk.directories.insert("DUVOJ");
        recorded_machine fakes;
        fakes.machine.files = &io;
        const int in = ::open("in", O_RDONLY);
        const int out = ::open("out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int seen = -1;
        disk.before_call = [&](file_call kind) {
            const int lines = lines_out();
            if (at_line)
                for (; seen < lines; ++seen) at_line->emplace(seen + 1, records_of(disk));
            if (lines_at_call && (cut_points & (1u << static_cast<unsigned>(kind))))
                lines_at_call->push_back(lines);
        };
        if (cut > 0) inject_fault(disk, {cut_points, cut, EIO, -1, true});
        // Without the journal the program says so first: that line is no answer.
        const int errors = at_line ? ::open("/dev/null", O_WRONLY) : out;
        run_line_mode(line_mode_streams{in, out, errors}, fakes.machine, "");
        if (errors != out) ::close(errors);
        ::close(in);
        ::close(out);
        disk.before_call = nullptr;
        if (at_line)
            for (; seen <= lines_out(); ++seen) at_line->emplace(seen + 1, records_of(disk));
    };
    std::map<int, record_files> at_line;
    std::vector<int> lines_at_call;
    {
        memory_files disk;
        run(disk, 0, &at_line, nullptr);
        ASSERT_EQ(lines_out(), 11);  // the greeting, nine answers, BYE.....
        memory_files journaled;
        run(journaled, 0, nullptr, &lines_at_call);
        ASSERT_EQ(lines_out(), 11);
    }
    const std::string fresh_counters = encode_counters(counters{1, 0, 0});
    for (int k = 1; k <= static_cast<int>(lines_at_call.size()); ++k) {
        for (unsigned way = 0; way < 3; ++way) {
            SCOPED_TRACE("power cut at call " + std::to_string(k) + ", way " + std::to_string(way));
            memory_files disk;
            const file_calls io = memory_file_calls(disk);
            run(disk, k, nullptr, nullptr);
            // The lines written when the cut came: the greeting, then an answer a turn.
            const int written = lines_at_call[static_cast<std::size_t>(k - 1)];
            cut_power(disk, way == 0 ? power_cut_kind::drop_all : power_cut_kind::keep_random,
                      seed + way * 7919u + static_cast<unsigned>(k));
            opened_base base;
            try {
                base = open_knowledge_base("", io);
            } catch (const data_file_error& e) {
                FAIL() << "refused: " << describe_data_file_error(e);
            }
            std::vector<std::string> problems;
            for (const knowledge_problem& p : check_knowledge_base(base.files, base.counts))
                problems.push_back(p.message);
            close_record_files(base.files);
            EXPECT_EQ(problems, std::vector<std::string>{});
            // The records in use: what the cut kept beyond them, linked from nothing, is
            // no turn's.
            const records_in_use found = records_in_use_of(io);
            EXPECT_TRUE(found == records_in_use_of(at_line.at(written), fresh_counters) ||
                        found == records_in_use_of(at_line.at(written + 1), fresh_counters))
                << written << " lines were written";
            if (::testing::Test::HasFailure()) return;
        }
    }
}
