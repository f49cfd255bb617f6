// The examples against an install tree, as a user builds them: the build installed with
// cmake --install into a temporary prefix; the C program built with pkg-config alone
// (shared and static) and with find_package(duvo); the Python relay and the module run by
// Debian's python3.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "init/initialise.h"
#include "storage/counters_file.h"
#include "storage/records.h"
#include "testing/shell_command.h"
#include "testing/temp_dir.h"

using namespace duvo;
using namespace duvo::testing;
namespace fs = std::filesystem;

namespace {

// The programs' directory lies directly under the root of the build tree, where cache_value reads
// CMakeCache.txt and which cmake --install is given.
const fs::path build_dir = fs::path(DUVO_BIN_DIR).parent_path();
const fs::path examples = fs::path(DUVO_SOURCE_DIR) / "examples";

// Standard error is merged into the output, so the exact comparisons below also fail on a stray
// warning. The redirection is appended as text and binds to the last command of a pipeline only.
// The command inherits the current directory, which is why the programs built with a bare -o name
// can be run as ./name.
program_result run(const std::string& command) {
    program_result r;
    r.output = run_command(command + " 2>&1", &r.status);
    return r;
}

// A cache entry reads KEY:TYPE=value, so "CMAKE_COMMAND:INTERNAL=/usr/bin/cmake" gives
// "/usr/bin/cmake". The colon in the prefix keeps a key from matching a longer key that begins
// with it. An unreadable cache, an absent key or a type not in the list gives the fallback; an
// entry with an empty value gives the empty string.
std::string cache_value(const std::string& key, const std::string& fallback) {
    std::ifstream cache(build_dir / "CMakeCache.txt");
    for (std::string line; std::getline(cache, line);) {
        for (const char* type : {":INTERNAL=", ":STRING=", ":FILEPATH=", ":PATH=", ":BOOL="}) {
            const std::string prefix = key + type;
            if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
        }
    }
    return fallback;
}

// The build installed under a fresh prefix (by default a directory of its own; or the
// user's base ~/.local of a home in the temporary directory, HOME given to the install),
// and a knowledge base "tst" in the directory.
struct install_tree {
    // The order of these members matters: home is built from dir, and prefix from either of them,
    // in the order of declaration.
    temp_dir dir;
    fs::path home = dir.path() / "home";
    fs::path prefix;
    // Ends in a space so that it can stand directly before a command. Such an assignment holds for
    // that one command, so each pkg-config inside a $(...) is given it anew.
    std::string pkg_config;  // the environment for pkg-config
    explicit install_tree(bool users_base = false)
        : prefix(users_base ? home / ".local" : dir.path() / "prefix") {
        fs::create_directories(home);
        const program_result installed =
            run("HOME=" + shell_quote(home.string()) + " " +
                shell_quote(cache_value("CMAKE_COMMAND", "cmake")) + " --install " +
                shell_quote(build_dir.string()) + " --prefix " + shell_quote(prefix.string()));
        // An ASSERT returns from its function and cannot be used in a constructor, so a failed
        // install is recorded here and the construction goes on.
        EXPECT_EQ(installed.status, 0) << installed.output;
        // Only after the install, since libdir searches the installed tree for the library.
        pkg_config = "PKG_CONFIG_PATH=" + shell_quote(libdir().string() + "/pkgconfig") + " ";
        knowledge_files made = create_knowledge_base("TST", real_file_calls());
        // Closed before any test goes on, so that the example programs open a base that this
        // process no longer holds.
        close_record_files(made);
    }
    // The library's directory under the prefix depends on how the build was configured, so it is
    // found by looking for the file: prefix/lib/x86_64-linux-gnu/libduvo.so gives
    // prefix/lib/x86_64-linux-gnu. With no library there, the answer is the plain lib directory.
    fs::path libdir() const {
        for (const auto& entry : fs::recursive_directory_iterator(prefix))
            if (entry.path().filename() == "libduvo.so") return entry.path().parent_path();
        return prefix / "lib";
    }
    // Found by search like libdir, as the module's place varies with the prefix. Without a module
    // the prefix itself is returned, and the import in the test then fails.
    fs::path python_dir() const {
        for (const auto& entry : fs::recursive_directory_iterator(prefix))
            if (entry.path().filename() == "duvo.py") return entry.path().parent_path();
        return prefix;
    }
};

// Asks the cache of the build being installed, not the flags this test was compiled with. Only the
// exact value ON counts.
bool sanitized() { return cache_value("DUVO_SANITIZE", "OFF") == "ON"; }

}  // namespace

TEST(Examples, TheCProgramBuildsWithPkgConfigAloneAndRuns) {
    // GTEST_SKIP returns from the test, so it stands before the install, which would be wasted
    // work.
    if (sanitized())
        GTEST_SKIP() << "the library of a sanitizer build needs its runtime in the program";
    install_tree tree;
    // This is text for the shell, not the flags themselves: the shell of each compile command runs
    // pkg-config when it meets the $(...).
    const std::string cflags = "$(" + tree.pkg_config + "pkg-config --cflags duvo)";
    const program_result shared =
        run("cc -Wall -Wextra -Werror " + shell_quote((examples / "hello.c").string()) + " " +
            cflags + " $(" + tree.pkg_config + "pkg-config --libs duvo) -o hello");
    // With -Werror a warning in hello.c or in the installed header fails the build as well.
    ASSERT_EQ(shared.status, 0) << shared.output;
    // Learned with the answer one of the two phrases there are, and saved at the close; the
    // program finds the library of the prefix by the run path that pkg-config gave it.
    const program_result said = run("./hello tst Hello LEARN");
    EXPECT_EQ(said.status, 0);
    EXPECT_TRUE(said.output == "HI THERE!  I'M DUVO!\n> Hello\nHI THERE!\n> LEARN\n\n" ||
                said.output == "HI THERE!  I'M DUVO!\n> Hello\nHello\n> LEARN\n\n")
        << said.output;
    // The one learned line makes the difference: a conversation with learning off leaves 1, 0, 0,
    // as the test of the two conversations shows.
    EXPECT_EQ(parse_counters(file_bytes("DUVO4.TST")), (counters{2, 1, 1}));

    // The static library alone, with what its pkg-config file names for static linking.
    const program_result static_build =
        run("cc " + shell_quote((examples / "hello.c").string()) + " " + cflags + " " +
            shell_quote((tree.libdir() / "libduvo.a").string()) + " $(" + tree.pkg_config +
            "pkg-config --static --libs-only-l duvo | sed 's/-lduvo//') -o hello-static");
    // The archive is named by its path and sed takes -lduvo out of the list, as the linker would
    // otherwise be free to choose the shared library beside it. The other libraries of the list
    // stay.
    ASSERT_EQ(static_build.status, 0) << static_build.output;
    // The output is compared and not the status, because grep -c prints 0 but exits with 1 when
    // nothing matches.
    EXPECT_EQ(run("ldd ./hello-static | grep -c libduvo").output, "0\n");
    EXPECT_EQ(run("./hello-static tst BYE").output, "HI THERE!  I'M DUVO!\n> BYE\nBYE.....\n");
}

TEST(Examples, TheTwoConversationsProgramBuildsWithPkgConfigAloneAndRuns) {
    if (sanitized())
        GTEST_SKIP() << "the library of a sanitizer build needs its runtime in the program";
    install_tree tree;
    // The version is written out here and has to change together with the project's.
    EXPECT_EQ(run(tree.pkg_config + "pkg-config --modversion duvo").output, "1.2.0\n");
    const program_result built =
        run("cc -Wall -Wextra -Werror " + shell_quote((examples / "two_conversations.c").string()) +
            " $(" + tree.pkg_config + "pkg-config --cflags --libs duvo) -o two_conversations");
    ASSERT_EQ(built.status, 0) << built.output;
    // The lines go to Alice and Bob in turn. Bob's BYE ends his conversation only: his
    // next line is not said, Alice's conversation goes on.
    const program_result said = run("LD_LIBRARY_PATH=" + shell_quote(tree.libdir().string()) +
                                    " ./two_conversations tst NOLEARN BYE 'How are you?' Hello");
    EXPECT_EQ(said.status, 0) << said.output;
    const std::vector<std::string> lines = lines_of(said.output);
    // Two greetings, then a line and its answer for each of NOLEARN, BYE and "How are you?", make
    // 2 + 3 * 2 = 8. The last word, Hello, falls to Bob and adds nothing. Fatal, because the lines
    // are indexed below.
    ASSERT_EQ(lines.size(), 8u) << said.output;
    EXPECT_EQ(lines[0], "alice: HI THERE!  I'M DUVO!");
    EXPECT_EQ(lines[1], "bob: HI THERE!  I'M DUVO!");
    EXPECT_EQ(lines[2], "alice> NOLEARN");
    EXPECT_EQ(lines[3], "alice: ");
    EXPECT_EQ(lines[4], "bob> BYE");
    EXPECT_EQ(lines[5], "bob: BYE.....");
    EXPECT_EQ(lines[6], "alice> How are you?");
    // Alice's learning is off: the one phrase is the greeting, and nothing is stored.
    EXPECT_EQ(lines[7], "alice: HI THERE!");
    EXPECT_EQ(parse_counters(file_bytes("DUVO4.TST")), (counters{1, 0, 0}));
}

TEST(Examples, TheCProgramBuildsWithFindPackage) {
    if (sanitized())
        GTEST_SKIP() << "the library of a sanitizer build needs its runtime in the program";
    install_tree tree;
    const std::string cmake = shell_quote(cache_value("CMAKE_COMMAND", "cmake"));
    // The build goes into examples-build under the current directory, so the source tree stays
    // untouched; CMAKE_PREFIX_PATH leads find_package to the temporary prefix.
    const program_result configured =
        run(cmake + " -S " + shell_quote(examples.string()) +
            " -B examples-build -DCMAKE_PREFIX_PATH=" + shell_quote(tree.prefix.string()));
    ASSERT_EQ(configured.status, 0) << configured.output;
    const program_result built = run(cmake + " --build examples-build");
    ASSERT_EQ(built.status, 0) << built.output;
    // With learning off the answer is the one phrase there is.
    EXPECT_EQ(run("examples-build/hello tst NOLEARN Hello").output,
              "HI THERE!  I'M DUVO!\n> NOLEARN\n\n> Hello\nHI THERE!\n");
}

TEST(Examples, ThePythonRelayAndModuleRunOnDebiansPython) {
    if (sanitized())
        GTEST_SKIP() << "the library of a sanitizer build needs its runtime in the program";
    if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "Debian's python3 is not installed";
    install_tree tree;
    // The interpreter is named by its full path, so that another python3 earlier in PATH is not
    // taken.
    const std::string python =
        "PYTHONPATH=" + shell_quote(tree.python_dir().string()) + " /usr/bin/python3 ";
    const std::string relay = python + shell_quote((examples / "relay.py").string());
    // Learning is off for the second line and on again for the last, so only Hello is stored.
    put_file("input.txt", "NOLEARN\nHow are you?\nLEARN\nHello\n");
    const program_result relayed = run(relay + " tst <input.txt");
    EXPECT_EQ(relayed.status, 0) << relayed.output;
    // The empty lines are the answers to NOLEARN and LEARN. The answer to Hello may be either of
    // two phrases, so the comparison stops before it.
    EXPECT_EQ(relayed.output.rfind("HI THERE!  I'M DUVO!\n\nHI THERE!\n\n", 0), 0u)
        << relayed.output;
    // The input holds no BYE, so the relay has to end the conversation itself at the end of the
    // input. "BYE....." and its newline are 9 characters.
    EXPECT_EQ(relayed.output.substr(relayed.output.size() - 9), "BYE.....\n") << relayed.output;
    EXPECT_EQ(parse_counters(file_bytes("DUVO4.TST")), (counters{2, 1, 1}));

    // The relay has left a second phrase in the base, so the seed is fixed to make the answer to
    // Hello repeatable. The second open comes inside the with block, while the base is still held;
    // the later one succeeds because the block has released it.
    put_file("module.py", R"(import duvo
with duvo.open(".", "tst", seed=3) as bot:
    print(bot.say("NOLEARN") == "", bot.say("Hello"), bot.ended)
    try:
        duvo.open(".", "tst")
    except duvo.InUseError as e:
        print("in use:", str(e) == "DUVO1.TST: in use by this process", e.code)
try:
    duvo.open("nowhere", "tst")
except duvo.DataFilesError as e:
    print("missing:", e)
bot = duvo.open(".", "tst")
print(bot.say("bye"), bot.ended)
try:
    bot.say("Hello")
except duvo.EndedError as e:
    print("ended:", e)
bot.close()
)");
    const program_result module = run(python + "module.py");
    EXPECT_EQ(module.status, 0) << module.output;
    EXPECT_EQ(module.output,
              "True HI THERE! False\n"
              "in use: True 3\n"
              "missing: nowhere: No such file or directory\n"
              "BYE..... True\n"
              "ended: duvo_say: the session has ended\n");
}

// The relay's command line is read as the programs read theirs: options anywhere before
// "--", the one argument naming the base, --directory for where it is, and a wrong line
// told in their words.
TEST(Examples, ThePythonRelayTakesItsCommandLineAsTheProgramsDo) {
    if (sanitized())
        GTEST_SKIP() << "the library of a sanitizer build needs its runtime in the program";
    if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "Debian's python3 is not installed";
    install_tree tree;
    const std::string relay_py = shell_quote((examples / "relay.py").string());
    const std::string relay =
        "PYTHONPATH=" + shell_quote(tree.python_dir().string()) + " /usr/bin/python3 " + relay_py;
    // The words of the programs, with the relay's name.
    auto as_the_programs_say = [](std::string text) {
        // The loop ends because the new name does not contain the old one. Both are 8 characters
        // long.
        for (std::size_t at; (at = text.find("duvoinit")) != std::string::npos;)
            text.replace(at, 8, "relay.py");
        return text;
    };
    const std::string bin = shell_quote(std::string(DUVO_BIN_DIR) + "/duvoinit");
    // The expected words are taken from a real run of duvoinit, so a change to the programs'
    // messages has to be followed by the relay.
    const std::string wrong_option = as_the_programs_say(run(bin + " --bogus").output);
    ASSERT_EQ(wrong_option.rfind("duvoinit", 0), std::string::npos);
    const std::string version = as_the_programs_say(run(bin + " --version").output);

    fs::create_directory("sub");
    // A second base, in sub, for the rows with --directory. The cd affects only the shell of this
    // command.
    ASSERT_EQ(run("cd sub && " + bin + " tst").status, 0);
    // Status 2 stands for a wrong command line, 1 for a base that cannot be opened. The "..."
    // leaves out the system's own words or the rest of a long text.
    struct line_case {
        const char* words;
        int status;
        std::string output;  // exactly, or its start where it ends in "..."
    } cases[] = {
        {"--bogus", 2, wrong_option},
        {"tst --bogus", 2, wrong_option},
        {"--version tst", 0, version},
        {"--help", 0, "Usage: relay.py [OPTION]... [--] [ARGUMENT]\n..."},
        {"sub tst", 2,
         "relay.py: one argument only, not also 'tst'; the directory goes after "
         "--directory\nUsage: relay.py [OPTION]... [--] [ARGUMENT]\nTry 'relay.py --help' for "
         "more information.\n"},
        {"tst --directory", 2, "relay.py: --directory needs a value\n..."},
        {"--directory sub tst", 0, "HI THERE!  I'M DUVO!\n\nHI THERE!\nBYE.....\n"},
        {"tst --directory=sub", 0, "HI THERE!  I'M DUVO!\n\nHI THERE!\nBYE.....\n"},
        {"--directory sub -- -x", 1, "relay.py: sub/DUVO1.-X: ..."},
        {"abc", 1, "relay.py: DUVO1.ABC: ..."},
    };
    for (const line_case& c : cases) {
        SCOPED_TRACE(c.words);
        // The status is that of the relay, the last command of the pipeline. NOLEARN comes first
        // so that no row changes a base: both rows that talk to sub can then expect the one phrase
        // there is.
        const program_result result = run("printf 'NOLEARN\\nHello\\n' | " + relay + " " + c.words);
        EXPECT_EQ(result.status, c.status) << result.output;
        const std::string& expected = c.output;
        if (expected.size() > 3 && expected.substr(expected.size() - 3) == "...")
            EXPECT_EQ(result.output.rfind(expected.substr(0, expected.size() - 3), 0), 0u)
                << result.output;
        else
            EXPECT_EQ(result.output, expected);
    }
    // Help and a wrong line need no library.
    EXPECT_EQ(run("/usr/bin/python3 " + relay_py + " --help").status, 0);
    // PYTHONPATH is left out of these two commands, so nothing leads python to the module in the
    // prefix; the relay has to read its options before it imports duvo.
    EXPECT_EQ(run("/usr/bin/python3 " + relay_py + " --bogus").output, wrong_option);
}

TEST(Examples, AnInstallIntoTheUsersBaseIsFoundByPythonAndPkgConfigAlone) {
    if (sanitized())
        GTEST_SKIP() << "the library of a sanitizer build needs its runtime in the program";
    if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "Debian's python3 is not installed";
    install_tree tree(true);
    // Nothing but HOME: the module is in the user's site, and finds its library.
    const std::string home = "HOME=" + shell_quote(tree.home.string()) + " ";
    const program_result imported =
        run(home +
            "/usr/bin/python3 -c 'import duvo, site; "
            "print(duvo.__file__.startswith(site.getusersitepackages() + \"/\"), "
            "duvo.open(\".\", \"tst\").say(\"BYE\"))'");
    // True means that the module was loaded from the user's site directory, which python derives
    // from HOME, and not from some other place on its path.
    EXPECT_EQ(imported.output, "True BYE.....\n");
    EXPECT_EQ(imported.status, 0);

    const program_result built = run("cc " + shell_quote((examples / "hello.c").string()) + " $(" +
                                     tree.pkg_config + "pkg-config --cflags --libs duvo) -o hello");
    ASSERT_EQ(built.status, 0) << built.output;
    // Run without LD_LIBRARY_PATH, so the run path from pkg-config has to lead to the library
    // under .local.
    EXPECT_EQ(run("./hello tst BYE").output, "HI THERE!  I'M DUVO!\n> BYE\nBYE.....\n");
}

// Not skipped for a sanitizer build, because the module is only located here and never loaded.
TEST(Examples, TheModuleGoesWhereDebiansPythonLooksForThePrefix) {
    if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "Debian's python3 is not installed";
    const program_result path =
        run("/usr/bin/python3 -c 'import sys; print(\"\\n\".join(sys.path))'");
    for (const std::string prefix : {"/usr", "/usr/local"}) {
        // A fresh directory for each prefix, so that the module of the first install cannot be
        // found in place of the second's.
        temp_dir dir;
        // DESTDIR is put before the prefix when files are written, so the install chooses its
        // paths as for the real prefix while the system's own directories stay untouched.
        const program_result installed =
            run("DESTDIR=" + shell_quote((dir.path() / "root").string()) + " " +
                shell_quote(cache_value("CMAKE_COMMAND", "cmake")) + " --install " +
                shell_quote(build_dir.string()) + " --prefix " + prefix + " --component python");
        ASSERT_EQ(installed.status, 0) << installed.output;
        // Stays so when no module was installed, and then matches no entry of the path, so that
        // the check below fails.
        std::string module_dir = "(none)";
        for (const auto& entry : fs::recursive_directory_iterator(dir.path() / "root"))
            if (entry.path().filename() == "duvo.py")
                module_dir = entry.path().parent_path().string().substr(
                    (dir.path() / "root").string().size());
        // With newlines on both sides only a whole entry matches: /usr/lib/python3 is not found
        // within /usr/lib/python3/dist-packages. The newline put before the output lets its first
        // entry match too.
        EXPECT_NE(("\n" + path.output).find("\n" + module_dir + "\n"), std::string::npos)
            << prefix << ": " << module_dir << " is not in\n"
            << path.output;
    }
}
