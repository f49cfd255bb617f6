// What the programs say beside their screens: --help and --version, the "--" that makes
// any word an argument, the rule that turns an argument into an extension, and the one
// line on standard error that names the file and the reason of a data-file error.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "host/file_calls.h"
#include "knowledge/program_options.h"
#include "storage/file_names.h"
#include "storage/knowledge_base.h"
#include "testing/shell_command.h"
#include "testing/temp_dir.h"
#include "testing/tmux_session.h"
#include "tests/conversation_fixture.h"
#include "tests/reliability_fixture.h"

using namespace duvo;
using namespace duvo::testing;
namespace fs = std::filesystem;

namespace {

const std::string bin_dir = DUVO_BIN_DIR;

struct program_output {
    int status = -1;
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs a program of the build with the given shell words, no input, in the current
// directory; its two streams apart.
program_output run_program(const std::string& program, const std::string& words) {
    program_output result;
    const std::string err_file =
        fs::temp_directory_path() / ("duvo-err-" + std::to_string(getpid()));
    result.out = run_command(shell_quote(bin_dir + "/" + program) + " " + words + " </dev/null 2>" +
                                 shell_quote(err_file),
                             &result.status);
    result.err = file_bytes(err_file);
    fs::remove(err_file);
    return result;
}

std::size_t lines_in(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

struct opening {
    int status = -1;
    std::string data_file_problem;
};

// A conversation run that gets as far as opening the base: the title screen's key only.
opening opened_with(std::string_view command_line, const file_calls* io = nullptr) {
    conversation_run run(false);
    if (io) run.files = io;
    run.script({});
    run.run(command_line);
    return {run.status, run.data_file_problem};
}

void fresh_base() {
    knowledge_files made = create_knowledge_base("", real_file_calls());
    close_record_files(made);
}

}  // namespace

TEST(ProgramOptions, OptionsStandAnywhereUntilDoubleDashAndOneWordIsTheArgument) {
    struct option_case {
        std::vector<std::string> words;
        program_request request;
        std::string argument;
    } cases[] = {
        {{}, program_request::run, ""},
        {{"--help"}, program_request::help, ""},
        {{"-h"}, program_request::help, ""},
        {{"--version"}, program_request::version, ""},
        {{"tst", "--help"}, program_request::help, ""},
        {{"--help", "x"}, program_request::help, ""},
        {{"--version", "--help"}, program_request::version, ""},
        {{"--", "--help"}, program_request::run, "--help"},
        {{"--", "-h"}, program_request::run, "-h"},
        {{"--", "--version"}, program_request::run, "--version"},
        {{"tst", "--", "x"}, program_request::wrong, ""},
        {{" --help"}, program_request::run, " --help"},  // a word that starts with a blank
        {{"a b"}, program_request::run, "a b"},
        {{"-"}, program_request::run, "-"},
        {{"--"}, program_request::run, ""},
        {{"--", "--"}, program_request::run, "--"},
        {{"-x"}, program_request::wrong, ""},
        {{"tst", "--if-absent"}, program_request::wrong, ""},  // not an option of duvo
        {{"--helpx"}, program_request::wrong, ""},
        {{"tst", "more"}, program_request::wrong, ""},
        {{"-x", "--help"}, program_request::wrong, ""},  // the first one met wins
    };
    for (const auto& c : cases) {
        std::vector<std::string> storage = c.words;
        std::vector<char*> argv{const_cast<char*>("duvo")};
        for (auto& word : storage) argv.push_back(word.data());
        program_options got = read_program_options(static_cast<int>(argv.size()), argv.data());
        std::string shown;
        for (const auto& word : c.words) shown += "[" + word + "]";
        EXPECT_EQ(got.request, c.request) << shown;
        EXPECT_EQ(got.argument, c.argument) << shown;
        EXPECT_EQ(got.wrong.empty(), c.request != program_request::wrong) << shown;
    }
}

TEST(FileNames, TheExtensionIsThreeWholeCharactersAndRefusesControlCharacters) {
    struct extension_case {
        std::string command_line;
        std::string extension;
    } cases[] = {
        {"\xC3\xA9t\xC3\xA9s", "\xC3\xA9t\xC3\xA9"},  // étés: é t é, each é whole
        {"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC",
         "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"},
        {"\xF0\x9F\x98\x80"
         "ab"
         "c",
         "\xF0\x9F\x98\x80"
         "ab"},  // a four-byte character
        {"  \xC3\xA9", "\xC3\xA9"},
        {"\xC3"
         "abc",
         "\xC3"
         "ab"},  // a lead byte without its continuation: one byte
        {"\xFF\xFE"
         "ab",
         "\xFF\xFE"
         "a"},                     // not UTF-8: one character a byte
        {"ab\xE2\x82", "ab\xE2"},  // a sequence cut short by the end
        {"\xE0\x80\x80"
         "ab",
         "\xE0\x80\x80"},  // an overlong form: one character a byte
        {"\xED\xA0\x80"
         "ab",
         "\xED\xA0\x80"},  // a surrogate: one character a byte
        {"abcdef", "abc"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(data_file_extension(c.command_line), c.extension) << c.command_line;
    // Upper-casing stays a to z: é is kept as typed.
    EXPECT_EQ(data_file_name(data_file::phrase, "\xC3\xA9t"), "DUVO1.\xC3\xA9T");

    for (const std::string usable : {"", "tst", "a b", "\xC3\xA9t", "--H"})
        EXPECT_EQ(extension_refusal(usable), "") << usable;
    for (const std::string refused : {"a\nb", "\t", "x\x1b", "\x7f", "a/b"})
        EXPECT_NE(extension_refusal(refused), "") << refused;
    EXPECT_NE(extension_refusal("a\nb").find("\"a\\x0Ab\" holds a control character"),
              std::string::npos)
        << extension_refusal("a\nb");
}

TEST(HelpAndVersion, EveryProgramAnswersThemOnStandardOutputAndTouchesNoFile) {
    temp_dir dir;
    for (const std::string program : {"duvo", "duvoinit", "duvokb"}) {
        SCOPED_TRACE(program);
        program_output help = run_program(program, "--help");
        EXPECT_EQ(help.status, 0) << help.err;
        EXPECT_EQ(help.out.rfind("Usage: " + program + " ", 0), 0u) << help.out;
        EXPECT_EQ(help.err, "");
        program_output version = run_program(program, "--version");
        EXPECT_EQ(version.status, 0) << version.err;
        EXPECT_EQ(version.out, program + " 1.2.0\n");  // the project's version
        EXPECT_EQ(version.err, "");
        // Not even a terminal is needed, and nothing is made, opened or locked.
        EXPECT_TRUE(fs::is_empty(".")) << program;
    }
    // "--" makes the word an argument again: the base of the extension "--H".
    program_output made = run_program("duvoinit", "-- --help");
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.out, "CREATING DUVO DATA FILES....\n");
    EXPECT_TRUE(fs::exists("DUVO1.--H") && fs::exists("DUVO4.--H"));
    // After --if-absent the same; a first "--" makes --if-absent itself the argument.
    program_output absent = run_program("duvoinit", "--if-absent -- --version");
    EXPECT_EQ(absent.status, 0) << absent.err;
    EXPECT_TRUE(fs::exists("DUVO1.--V") && fs::exists("DUVO4.--V"));
    EXPECT_EQ(run_program("duvoinit", "--if-absent --version").out, "duvoinit 1.2.0\n");
    EXPECT_EQ(run_program("duvoinit", "-- --if-absent").status, 0);
    EXPECT_TRUE(fs::exists("DUVO1.--I") && fs::exists("DUVO4.--I"));
    program_output checked = run_program("duvokb", "check -- --help");
    EXPECT_EQ(checked.status, 0) << checked.err;
    EXPECT_EQ(checked.out.rfind("DUVO1.--H to DUVO4.--H are sound", 0), 0u) << checked.out;
}

TEST(HelpAndVersion, DuvoWithDoubleDashUsesTheExtensionOfTheWordAfterIt) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    temp_dir dir;
    tmux_session term(shell_quote(bin_dir + "/duvo") + " -- --help", dir.path().string());
    ASSERT_TRUE(term.wait_for_text("<< PRESS ANY KEY TO CONTINUE >>"));
    term.keys({"Enter"});
    ASSERT_TRUE(term.wait_until_ended());
    EXPECT_TRUE(term.wait_for_text("duvo: DUVO1.--H: No such file or directory"));
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(ControlCharacters, AnExtensionHoldingOneIsRefusedByEveryProgramAndNothingIsMade) {
    temp_dir dir;
    program_output init = run_program("duvoinit", "\"$(printf 'a\\nb')\"");
    EXPECT_NE(init.status, 0);
    EXPECT_EQ(lines_in(init.err), 1u) << init.err;
    EXPECT_NE(init.err.find("duvoinit: the extension \"a\\x0Ab\" holds a control character"),
              std::string::npos)
        << init.err;
    EXPECT_TRUE(fs::is_empty("."));

    for (const std::string command : {"check", "show", "dot"}) {
        program_output kb = run_program("duvokb", command + " \"$(printf '\\tx')\"");
        EXPECT_EQ(kb.status, 2) << command;
        EXPECT_EQ(kb.err.rfind("duvokb: the extension \"\\x09x\" holds a control character", 0), 0u)
            << kb.err;
    }
    fresh_base();  // a base without extension, to be sure the refusal is not "missing"
    put_file("talk.txt", "Hello\n");
    // Every command that names a base, the one it writes and the one it reads from alike.
    const std::string control = "\"$(printf 'x\\177')\"";
    for (const std::string& words :
         {"teach talk.txt " + control, "import talk.txt " + control,
          "merge " + control + " --from .", "merge --from . --from-ext " + control,
          "forget " + control + " --sentence Hello", "rebuild " + control,
          "export " + control + " -o out.txt"}) {
        program_output refused = run_program("duvokb", words);
        EXPECT_EQ(refused.status, 2) << words;
        EXPECT_EQ(lines_in(refused.err), 1u) << refused.err;
        EXPECT_NE(refused.err.find("duvokb: the extension \"x\\x7F\" holds a control character"),
                  std::string::npos)
            << words << ": " << refused.err;
    }

    opening run = opened_with(
        "a\x01"
        "b");
    EXPECT_EQ(run.status, exit_data_file_error);
    EXPECT_EQ(run.data_file_problem,
              "the extension \"a\\x01b\" holds a control character, which no file name here "
              "may hold");
    fs::remove("talk.txt");
    EXPECT_EQ(directory_files().size(), 4u);
}

// The reason beside the data-file error, for each kind of cause: the screen stays the
// Part's, the line names the file.
TEST(DataFileError, TheReasonNamesTheFileForEveryCause) {
    temp_dir dir;
    fresh_base();

    fs::remove("DUVO3");
    EXPECT_EQ(opened_with("").data_file_problem, "DUVO3: No such file or directory");
    fresh_base();

    // No permission (injected: the tests may run as root, who reads everything).
    static const std::string* refused_name = nullptr;
    file_calls refusing = real_file_calls();
    refusing.open = [](void* context, const char* path, int flags, mode_t mode) {
        if (refused_name && *refused_name == path) {
            errno = EACCES;
            return -1;
        }
        return real_file_calls().open(context, path, flags, mode);
    };
    for (const std::string name : {"DUVO1", "DUVO2", "DUVO4"}) {
        refused_name = &name;
        opening run = opened_with("", &refusing);
        EXPECT_EQ(run.status, exit_data_file_error);
        EXPECT_EQ(run.data_file_problem, name + ": Permission denied");
    }
    refused_name = nullptr;

    put_file("DUVO4", " 1  0\r\n");
    EXPECT_EQ(opened_with("").data_file_problem,
              "DUVO4: damaged: it does not hold three counters from -32768 to 32767; duvokb "
              "check names every problem");
    // The command to run names the extension, quoted for the shell where it must be.
    EXPECT_EQ(damage_reason("x", "tst"), "damaged: x; duvokb check tst names every problem");
    EXPECT_EQ(damage_reason("x", "a b"), "damaged: x; duvokb check 'a b' names every problem");
    EXPECT_EQ(damage_reason("x", "--H"), "damaged: x; duvokb check -- --H names every problem");
    fresh_base();

    const int holder = open("DUVO1", O_RDWR);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(duvo::real_file_calls().lock(nullptr, holder, duvo::lock_write), 0);
    // The holder is the caller itself here.
    EXPECT_EQ(opened_with("").data_file_problem, "DUVO1: in use by this process");
    close(holder);

    // Nothing was created or changed by any of these.
    EXPECT_EQ(directory_files().size(), 4u);
    EXPECT_EQ(opened_with("").status, exit_bye);
}
