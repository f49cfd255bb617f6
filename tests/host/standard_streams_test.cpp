// The programs at the edges of the system: a standard descriptor closed by the caller never
// lets a data file take its place, a standard output that cannot be written is a failure,
// and the command line is read the way Linux programs read theirs.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "testing/shell_command.h"
#include "testing/temp_dir.h"
#include "tests/frozen_clock.h"

using namespace duvo::testing;
namespace fs = std::filesystem;

namespace {

const std::string bin_dir = DUVO_BIN_DIR;

std::string program(const std::string& name) { return shell_quote(bin_dir + "/" + name); }

// Every file of the directory with its bytes.
std::map<std::string, std::string> contents_of(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(dir))
        files[entry.path().filename().string()] = file_bytes(entry.path());
    return files;
}

struct run_result {
    int status = -1;
    std::string out, err;
};

// Runs a shell command in `dir`, its standard error apart.
run_result run_in(const fs::path& dir, const std::string& command) {
    run_result result;
    const fs::path err_file = dir / ".." / (dir.filename().string() + ".err");
    result.out = run_command("cd " + shell_quote(dir.string()) + " && { " + command + "; } 2>" +
                                 shell_quote(err_file.string()),
                             &result.status);
    result.err = file_bytes(err_file);
    fs::remove(err_file);
    return result;
}

}  // namespace

// Each program's run, with REDIRECT put after every program's name: once with a standard
// descriptor closed, once with it open on /dev/null; the files left must be the same.
TEST(StandardDescriptors, AClosedOneLeavesTheFilesAsTheSameRunWithItOpen) {
    const std::string clock = frozen_clock_environment();
    struct program_case {
        const char* what;
        std::string setup;    // run with every descriptor open
        std::string command;  // REDIRECT stands where the descriptor is closed or opened
    } programs[] = {
        {"duvo", clock + program("duvoinit") + " tst >/dev/null",
         "printf 'Hello\\nHow are you today\\nFine thanks\\nBYE\\n' | " + clock + program("duvo") +
             " tst REDIRECT"},
        {"duvoinit", "", clock + program("duvoinit") + " tst REDIRECT"},
        {"duvokb",
         clock + program("duvoinit") + " tst >/dev/null && printf 'Hi\\nHello there\\n' >talk.txt",
         clock + program("duvokb") + " teach talk.txt tst REDIRECT; " + clock + program("duvokb") +
             " export tst REDIRECT; " + clock + program("duvokb") + " check tst REDIRECT; " +
             clock + program("duvokb") + " show tst REDIRECT; " + clock + program("duvokb") +
             " dot tst REDIRECT"},
    };
    struct descriptor_case {
        const char* closed;
        const char* open;
    } descriptors[] = {{"<&-", "</dev/null"}, {">&-", ">/dev/null"}, {"2>&-", "2>/dev/null"}};
    for (const auto& p : programs) {
        for (const auto& d : descriptors) {
            SCOPED_TRACE(std::string(p.what) + " " + d.closed);
            std::map<std::string, std::string> files[2];
            for (int closed = 0; closed < 2; ++closed) {
                temp_dir dir;
                if (!p.setup.empty()) {
                    ASSERT_EQ(run_in(dir.path(), p.setup).status, 0);
                }
                std::string command = p.command;
                for (std::size_t at; (at = command.find("REDIRECT")) != std::string::npos;)
                    command.replace(at, 8, closed ? d.closed : d.open);
                run_in(dir.path(), command);
                files[closed] = contents_of(dir.path());
            }
            EXPECT_TRUE(files[0].count("DUVO1.TST") && files[0].count("DUVO4.TST"));
            EXPECT_TRUE(files[0] == files[1]) << "the files differ";
        }
    }
}

TEST(StandardOutput, AFailedWriteIsOneLineOnStandardErrorAndAFailingStatus) {
    temp_dir dir;
    ASSERT_EQ(run_in(dir.path(), program("duvoinit") + " tst >/dev/null").status, 0);
    struct output_case {
        std::string program;
        std::string words;
    } cases[] = {
        {"duvo", "--help"},        {"duvo", "--version"},    {"duvoinit", "-h"},
        {"duvoinit", "--version"}, {"duvoinit", "new"},      {"duvokb", "--help"},
        {"duvokb", "--version"},   {"duvokb", "show tst"},   {"duvokb", "dot tst"},
        {"duvokb", "check tst"},   {"duvokb", "export tst"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program + " " + c.words);
        run_result r =
            run_in(dir.path(), program(c.program) + " " + c.words + " </dev/null >/dev/full");
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
        EXPECT_EQ(r.err.rfind(c.program + ": ", 0), 0u) << r.err;
    }
    // In lines too: the answers that cannot be written.
    run_result talk =
        run_in(dir.path(), "printf 'Hello\\nBYE\\n' | " + program("duvo") + " tst >/dev/full");
    EXPECT_NE(talk.status, 0);
    EXPECT_EQ(lines_of(talk.err).size(), 1u) << talk.err;
}

TEST(StandardOutput, APipeNobodyReadsIsAFailureReportedNotASilentEnd) {
    temp_dir dir;
    ASSERT_EQ(run_in(dir.path(), program("duvoinit") + " tst >/dev/null").status, 0);
    // Standard output a pipe whose reading end is closed, SIGPIPE at its default (which
    // would end the program silently): each program reports the failure and ends with 1.
    const std::string closed_pipe =
        "/usr/bin/python3 -c 'import os, signal, sys; r, w = os.pipe(); os.close(r); "
        "os.dup2(w, 1); signal.signal(signal.SIGPIPE, signal.SIG_DFL); "
        "os.execv(sys.argv[1], sys.argv[1:])' ";
    const std::pair<std::string, std::string> cases[] = {{"duvo", "--help"},
                                                         {"duvoinit", "--version"},
                                                         {"duvokb", "show tst"},
                                                         {"duvokb", "export tst"},
                                                         {"duvokb", "--help"}};
    for (const auto& [name, words] : cases) {
        SCOPED_TRACE(name + " " + words);
        run_result r =
            run_in(dir.path(), closed_pipe + program(name) + " " + words + " </dev/null");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind(name + ": cannot write the standard output", 0), 0u) << r.err;
        EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
    }
}

TEST(CommandLine, OptionsStandAnywhereAndAWrongLineIsRefusedWithTheUsageLine) {
    temp_dir dir;
    struct wrong_case {
        std::string program;
        std::string words;
        std::string why;
    } wrong[] = {
        {"duvo", "-x", "unknown option '-x'"},
        {"duvo", "tst --if-absent", "unknown option '--if-absent'"},
        {"duvo", "kid more", "one argument only, not also 'more'"},
        {"duvoinit", "kid --bogus", "unknown option '--bogus'"},
        {"duvoinit", "x -", "one argument only, not also '-'"},
        {"duvoinit", "kid --if-absent more", "one argument only, not also 'more'"},
        {"duvokb", "check -x", "unknown option '-x' for check"},
        {"duvokb", "--bogus", "unknown option '--bogus'; the command comes first"},
        {"duvokb", "check a b", "check takes an extension only"},
    };
    for (const auto& c : wrong) {
        SCOPED_TRACE(c.program + " " + c.words);
        run_result r = run_in(dir.path(), program(c.program) + " " + c.words + " </dev/null");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        const std::vector<std::string> lines = lines_of(r.err);
        ASSERT_EQ(lines.size(), 3u) << r.err;
        EXPECT_EQ(lines[0], c.program + ": " + c.why);
        EXPECT_EQ(lines[1].rfind("Usage: " + c.program + " ", 0), 0u) << lines[1];
        EXPECT_EQ(lines[2], "Try '" + c.program + " --help' for more information.");
        EXPECT_TRUE(fs::is_empty(dir.path()));
    }
    for (const std::string p : {"duvo", "duvoinit", "duvokb"}) {
        run_result help = run_in(dir.path(), program(p) + " -h </dev/null");
        EXPECT_EQ(help.status, 0) << p;
        EXPECT_EQ(help.out.rfind("Usage: " + p + " ", 0), 0u) << help.out;
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));

    // An option after the argument is the same option: a whole base is left alone.
    ASSERT_EQ(run_in(dir.path(), program("duvoinit") + " kid >/dev/null").status, 0);
    put_file(dir.path() / "DUVO4.KID", " 9  8  7\r\n");
    const auto before = contents_of(dir.path());
    run_result again = run_in(dir.path(), program("duvoinit") + " kid --if-absent");
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out + again.err, "");
    EXPECT_EQ(contents_of(dir.path()), before);

    // After "--" a word that starts with "-" is the argument.
    run_result named = run_in(dir.path(), program("duvo") + " -- -h </dev/null");
    EXPECT_NE(named.err.find("DUVO1.-H: No such file or directory"), std::string::npos)
        << named.err;
}
