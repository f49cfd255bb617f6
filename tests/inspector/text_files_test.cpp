// The text files of duvokb. The file that export -o writes: a name that is no file of the
// user's own is refused at once with nothing written, and a failure while writing leaves
// the old file whole. The files that import and teach read: a FIFO or a device is refused
// at once, an import text beyond its bound too, and teach reads a long transcript a part
// at a time as it would read it whole.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <signal.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include "host/memory_files.h"
#include "inspector/text_file.h"
#include "testing/piped_program.h"
#include "testing/process_state.h"
#include "testing/shell_command.h"
#include "tests/base_commands_fixture.h"

using namespace duvo;
using namespace duvo::testing;

namespace {

const uid_t someone_else = 4242;

TEST(ExportTarget, RefusesWhatIsNoFileOfTheUsersOwnAtOnce) {
    struct target_case {
        const char* name;
        std::function<void()> make;  // puts the target "out.jsonl" in place
        const char* said;
        bool needs_root;
    } cases[] = {
        {"a FIFO", [] { ASSERT_EQ(mkfifo("out.jsonl", 0600), 0); }, "is a FIFO, not a file", false},
        {"a directory", [] { std::filesystem::create_directory("out.jsonl"); },
         "is a directory, not a file", false},
        {"a link to a device", [] { std::filesystem::create_symlink("/dev/null", "out.jsonl"); },
         geteuid() == 0 ? "is a device, not a file"
                        : "is a link to a file that belongs to another user",
         false},
        {"a link of another user's",
         [] {
             put_file("victim", "precious\n");
             std::filesystem::create_symlink("victim", "out.jsonl");
             ASSERT_EQ(lchown("out.jsonl", someone_else, someone_else), 0);
         },
         "is a link that belongs to another user", true},
        {"a file of another user's",
         [] {
             put_file("out.jsonl", "theirs\n");
             ASSERT_EQ(chown("out.jsonl", someone_else, someone_else), 0);
         },
         "is a file that belongs to another user", true},
    };
    for (const target_case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && geteuid() != 0) continue;  // no other user to be
        temp_dir dir;
        make_fresh_base();
        c.make();
        const auto before = std::filesystem::symlink_status("out.jsonl").type();
        command_result exported = duvokb_run({"export", "-o", "out.jsonl"});
        EXPECT_EQ(exported.status, exit_problems);
        EXPECT_NE(exported.err.find("out.jsonl " + std::string(c.said)), std::string::npos)
            << exported.err;
        EXPECT_EQ(std::filesystem::symlink_status("out.jsonl").type(), before);
        if (std::filesystem::exists("victim")) {
            EXPECT_EQ(file_bytes("victim"), "precious\n");
        }
        // Nothing beside it either, and the base is not held.
        EXPECT_FALSE(std::filesystem::exists("out.jsonl.new"));
        EXPECT_EQ(duvokb_run({"export", "-o", "mine.jsonl"}).status, exit_done);
    }
}

TEST(ExportTarget, ReplacesTheUsersOwnFileAndLinkKeepingItsMode) {
    temp_dir dir;
    make_fresh_base();
    put_file("real.jsonl", "old\n");
    ASSERT_EQ(chmod("real.jsonl", 0640), 0);
    std::filesystem::create_symlink("real.jsonl", "out.jsonl");
    ASSERT_EQ(duvokb_run({"export", "-o", "out.jsonl"}).status, exit_done);
    EXPECT_TRUE(std::filesystem::is_symlink("out.jsonl"));
    EXPECT_EQ(file_bytes("real.jsonl"), duvokb_run({"export"}).out);
    struct stat status {};
    ASSERT_EQ(stat("real.jsonl", &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
}

TEST(ExportTarget, AFailureAtAnyWriteLeavesTheOldFileWhole) {
    memory_files m;
    const file_calls io = memory_file_calls(m);
    knowledge_files made = create_knowledge_base("", io);
    close_record_files(made);
    std::ostringstream whole, err;
    ASSERT_EQ(run_duvokb(io, {"export"}, whole, err), exit_done);
    const std::vector<std::string> names{"DUVO1", "DUVO2", "DUVO3", "DUVO4", "out.jsonl"};
    for (const int error : {ENOSPC, EIO}) {
        for (int nth = 1;; ++nth) {
            SCOPED_TRACE("errno " + std::to_string(error) + " at write or flush " +
                         std::to_string(nth));
            put_file(m, "out.jsonl", "the old export\n");
            inject_fault(m, {calls_of({file_call::write, file_call::fsync, file_call::close,
                                       file_call::rename}),
                             nth, error, -1, false});
            std::ostringstream out, said;
            const int status = run_duvokb(io, {"export", "-o", "out.jsonl"}, out, said);
            const bool reached = m.counted >= nth;
            clear_fault(m);
            EXPECT_EQ(file_names(m), names);
            // Old or new, never a part; new only when done (a failure to flush the directory
            // after the rename leaves the new one, not yet surely on the disk).
            const std::string now = file_text(m, "out.jsonl");
            if (status == exit_done) {
                EXPECT_EQ(now, whole.str());
            } else {
                EXPECT_TRUE(now == "the old export\n" || now == whole.str()) << now;
            }
            if (!reached) {
                EXPECT_EQ(status, exit_done);
                break;
            }
            if (HasFailure()) break;
        }
    }
}

TEST(TextInput, ImportAndTeachRefuseAFifoADeviceAndAnImportBeyondItsBoundAtOnce) {
    struct input_case {
        const char* name;
        std::function<void()> make;  // puts "in.txt" in place
        const char* said;
        bool for_teach;
    } cases[] = {
        {"a FIFO", [] { ASSERT_EQ(mkfifo("in.txt", 0600), 0); }, "in.txt is a FIFO, not a file",
         true},
        {"a link to an endless device",
         [] { std::filesystem::create_symlink("/dev/zero", "in.txt"); },
         "in.txt is a device, not a file", true},
        {"a text beyond 64 MiB",
         [] {
             const int fd = open("in.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(ftruncate(fd, static_cast<off_t>(largest_import_text) + 1), 0);  // sparse
             close(fd);
         },
         "in.txt is larger than 64 MiB", false},
    };
    for (const input_case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        c.make();
        // A FIFO with no writer would hold an open or a read for ever: these return.
        command_result imported = duvokb_run({"import", "in.txt", "new"});
        EXPECT_EQ(imported.status, exit_unreadable);
        EXPECT_NE(imported.err.find(c.said), std::string::npos) << imported.err;
        EXPECT_FALSE(std::filesystem::exists("DUVO1.NEW"));
        if (!c.for_teach) continue;
        make_fresh_base();
        const std::string before = file_bytes("DUVO1") + file_bytes("DUVO4");
        command_result taught = duvokb_run({"teach", "in.txt"});
        EXPECT_EQ(taught.status, exit_unreadable);
        EXPECT_NE(taught.err.find(c.said), std::string::npos) << taught.err;
        EXPECT_EQ(file_bytes("DUVO1") + file_bytes("DUVO4"), before);
    }
}

TEST(TextInput, TeachTakesLinesAcrossItsReadsAsFromOneWholeText) {
    // Lines of some thousand bytes that cannot be typed around a short sentence: the
    // transcript spans several reads, and lines are cut between them.
    const std::size_t count = 3000;
    std::string padded, plain;
    for (std::size_t n = 0; n < count; ++n) {
        padded +=
            std::string(n % 1500, '\x01') + numbered_sentence(n) + std::string(700, '\x02') + "\n";
        plain += numbered_sentence(n) + "\n";
        if (n % 100 == 99) padded += "\n", plain += "\n";
    }
    ASSERT_GT(padded.size(), 3u * 1024 * 1024);
    base_image taught[2];
    for (int which = 0; which < 2; ++which) {
        temp_dir dir;
        make_fresh_base();
        command_result result = teach_text(which == 0 ? padded : plain);
        ASSERT_EQ(result.status, exit_done) << result.err;
        EXPECT_NE(result.out.find("taught lesson.txt: 3030 lines (3000 stored"), std::string::npos)
            << result.out;
        taught[which] = image_on_disk();
    }
    EXPECT_TRUE(same_records(taught[0], taught[1]));
    EXPECT_GT(taught[0].counts.phrase_count, 3000);
}

TEST(TextInput, TeachRefusesANulByteOrAnEndlessLineBeforeLearningAnything) {
    struct bad_case {
        const char* name;
        std::string text;
        const char* said;
    } cases[] = {
        {"a NUL byte after a megabyte", different_lines(200000) + std::string(1, '\0') + "\n",
         "lesson.txt is not a text file (it holds a NUL byte at offset"},
        {"a line of two megabytes", "Hello\n" + std::string(2 * 1024 * 1024, 'a') + "\n",
         "lesson.txt line 2 is longer than 1 MiB"},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        make_fresh_base();
        const std::string before = file_bytes("DUVO1") + file_bytes("DUVO4");
        command_result taught = teach_text(c.text);
        EXPECT_EQ(taught.status, exit_unreadable);
        EXPECT_NE(taught.err.find(c.said), std::string::npos) << taught.err;
        EXPECT_EQ(file_bytes("DUVO1") + file_bytes("DUVO4"), before);
    }
}

// duvokb itself, by the shell in the current directory; its standard input as `input` says.
program_result duvokb_program(const std::string& arguments, const std::string& input) {
    return run_with_errors_apart(shell_quote(std::string(DUVO_BIN_DIR) + "/duvokb") + " " +
                                 arguments + " " + input);
}

std::string base_bytes(const std::string& extension) {
    std::string bytes;
    for (const char* stem : {"DUVO1.", "DUVO2.", "DUVO3.", "DUVO4."})
        bytes += file_bytes(stem + extension) + "|";
    return bytes;
}

// "-" is standard input for teach and import: the same base, and the same report with
// "standard input" for the file's name, as from the file itself; a file called "-" is
// reached as ./-.
TEST(StandardInput, TeachAndImportTakeItForDashAsTheyTakeAFile) {
    temp_dir dir;
    // More than one read of a pipe, lines cut between reads.
    put_file("lesson.txt", different_lines(3000) + "\n" + different_lines(2000, 5000));
    for (const char* extension : {"fil", "pip"}) make_fresh_base(extension);
    const program_result from_file = duvokb_program("teach lesson.txt fil", "</dev/null");
    const program_result from_pipe = duvokb_program("teach - pip", "<lesson.txt");
    ASSERT_EQ(from_file.status, exit_done) << from_file.errors;
    ASSERT_EQ(from_pipe.status, exit_done) << from_pipe.errors;
    EXPECT_EQ(from_pipe.errors, "");
    EXPECT_EQ(base_bytes("PIP"), base_bytes("FIL"));
    auto report_of = [](std::string text, const std::string& file, const std::string& ext) {
        text.replace(text.find(file), file.size(), "FILE");
        for (std::size_t at; (at = text.find("." + ext)) != std::string::npos;)
            text.replace(at, ext.size() + 1, ".EXT");
        return text;
    };
    EXPECT_EQ(from_pipe.output.rfind("taught standard input: 5001 lines", 0), 0u)
        << from_pipe.output;
    EXPECT_EQ(report_of(from_pipe.output, "standard input", "PIP"),
              report_of(from_file.output, "lesson.txt", "FIL"));

    ASSERT_EQ(duvokb_program("export fil -o fil.jsonl", "</dev/null").status, exit_done);
    const program_result imported_file = duvokb_program("import fil.jsonl new", "</dev/null");
    const program_result imported_pipe = duvokb_program("import - inp", "<fil.jsonl");
    ASSERT_EQ(imported_file.status, exit_done) << imported_file.errors;
    ASSERT_EQ(imported_pipe.status, exit_done) << imported_pipe.errors;
    EXPECT_EQ(base_bytes("INP"), base_bytes("NEW"));
    EXPECT_EQ(report_of(imported_pipe.output, "standard input", "INP"),
              report_of(imported_file.output, "fil.jsonl", "NEW"));

    // A file called "-" is not what "-" reads.
    put_file("-", "Hello\nHow are you\n");
    make_fresh_base("dsh");
    const program_result empty = duvokb_program("teach - dsh", "</dev/null");
    EXPECT_EQ(empty.status, exit_done) << empty.errors;
    EXPECT_EQ(empty.output.rfind("taught standard input: 0 lines", 0), 0u) << empty.output;
    const program_result named = duvokb_program("teach ./- dsh", "</dev/null");
    EXPECT_EQ(named.output.rfind("taught ./-: 2 lines", 0), 0u) << named.output;
}

TEST(StandardInput, WhatTeachAndImportRefuseThereChangesNothing) {
    struct refusal_case {
        const char* what;
        const char* arguments;
        std::string input;  // the shell's words for standard input
        const char* said;
    } cases[] = {
        {"a NUL byte to teach", "teach - tst", "<nul.txt",
         "duvokb: standard input is not a text file (it holds a NUL byte at offset 5); nothing "
         "was learned\n"},
        {"a bad line to import", "import - new", "<bad.jsonl",
         "duvokb: standard input line 1: the field \"format\" is missing; nothing was "
         "imported\n"},
        {"more than import takes", "import - new",
         "< <(head -c " + std::to_string(largest_import_text + 1) + " /dev/zero)",
         "duvokb: standard input holds more than 64 MiB; nothing was imported\n"},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir dir;
        put_file("nul.txt", std::string("Hello\0\n", 7));
        put_file("bad.jsonl", "{\"bad\":1}\n");
        make_fresh_base("tst");
        const std::string before = base_bytes("TST");
        const program_result refused = run_with_errors_apart(
            "bash -c " + shell_quote(shell_quote(std::string(DUVO_BIN_DIR) + "/duvokb") + " " +
                                     c.arguments + " " + c.input));
        EXPECT_EQ(refused.status, exit_unreadable);
        EXPECT_EQ(refused.output, "");
        EXPECT_EQ(refused.errors, c.said);
        EXPECT_EQ(base_bytes("TST"), before);
        EXPECT_FALSE(std::filesystem::exists("DUVO1.NEW"));
    }
}

// Ctrl+C while teach waits for more of standard input (a terminal, a pipe kept open) ends
// the wait: nothing is learned and the status says it was stopped.
TEST(StandardInput, CtrlCWhileTeachWaitsForInputStopsIt) {
    temp_dir dir;
    make_fresh_base("tst");
    const std::string before = base_bytes("TST");
    piped_program teach(std::string(DUVO_BIN_DIR) + "/duvokb", {"teach", "-", "tst"});
    auto bytes_read = [&] {
        std::istringstream io(file_bytes("/proc/" + std::to_string(teach.pid) + "/io"));
        std::string name;
        long value = -1;
        while (io >> name >> value)
            if (name == "rchar:") return value;
        return -1L;
    };
    auto waiting = [&] {
        const process_state now = state_of_process(teach.pid);
        return now.state == 'S' && now.in_call(calls_that_wait_on_files());
    };
    ASSERT_TRUE(wait_until(waiting));
    const long read_before = bytes_read();
    const std::string lines = "Hello\nHow are you\n";
    ASSERT_TRUE(teach.send(lines));
    // The lines taken, and waiting for more.
    ASSERT_TRUE(wait_until([&] {
        return bytes_read() >= read_before + static_cast<long>(lines.size()) && waiting();
    }));
    ASSERT_EQ(kill(teach.pid, SIGINT), 0);
    EXPECT_EQ(teach.line(), "interrupted before the first line; nothing was learned");
    EXPECT_EQ(teach.exit_status(), 130);
    EXPECT_EQ(base_bytes("TST"), before);
}

}  // namespace
