// The Python module run by Debian's python3 over the library of this build: one session
// shared by two threads, and the arguments it refuses before they reach the library.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "console/typed_line.h"
#include "init/initialise.h"
#include "knowledge/version.h"
#include "storage/counters_file.h"
#include "storage/records.h"
#include "testing/shell_command.h"
#include "testing/temp_dir.h"
#include "tests/python_fixture.h"

using namespace duvo;
using namespace duvo::testing;
namespace fs = std::filesystem;

namespace {

// Drives the module through scripts that work on one small knowledge base, made anew for each
// test. SetUp creates the base and closes its files before python3 opens them. The tests then
// judge the printed lines and, where a script talks to the base, the files it leaves. The paths
// are relative to the temporary directory, a member that exists before SetUp runs and lasts until
// the test is over.
class PythonModule : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp at once, so a skipped test creates no base and its body
        // does not run.
        if (sanitizer_build())
            GTEST_SKIP() << "the library of a sanitizer build needs its runtime in the program";
        if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "Debian's python3 is not installed";
        knowledge_files made = create_knowledge_base("TST", real_file_calls());
        close_record_files(made);
    }
    temp_dir dir;
};

}  // namespace

// Each thread says 700 different sentences, told apart by the letter a or b, and 5,000 turns go
// through them seven times with 100 left over. For example, 699 is spelled gjj. The repeats must
// find what is already learned, even when the other thread is adding its own.
TEST_F(PythonModule, TwoThreadsOnOneSessionLeaveASoundBase) {
    // 10,000 turns in all, on sentences enough to grow the tree and the follow lists.
    const program_result threads = run_python(R"(import threading, duvo
bot = duvo.open(".", "tst", seed=7)
failures = []
# Keys hold letters only: the numbers are spelled in letters.
def spelled(n):
    return "".join("abcdefghij"[int(d)] for d in str(n))
def talk(who):
    try:
        for i in range(5000):
            bot.say("Thread %s says sentence %s." % ("ab"[who - 1], spelled(i % 700)))
    except Exception as e:
        failures.append(repr(e))
workers = [threading.Thread(target=talk, args=(n,)) for n in (1, 2)]
for w in workers: w.start()
for w in workers: w.join()
bot.close()
print(failures)
)");
    ASSERT_EQ(threads.status, 0) << threads.output;
    EXPECT_EQ(threads.output, "[]\n");
    // The lambda is called on the spot so that checked can be const although run_command writes
    // the status through a pointer. The script has closed its session by now, so duvokb reads the
    // finished files.
    const program_result checked = [] {
        program_result r;
        r.output = run_command(
            shell_quote((fs::path(DUVO_BIN_DIR) / "duvokb").string()) + " check tst 2>&1",
            &r.status);
        return r;
    }();
    EXPECT_EQ(checked.status, 0) << checked.output;
    // Every sentence of both threads was learned once: 1,400 and the greeting.
    EXPECT_EQ(parse_counters(file_bytes("DUVO4.TST")).value_or(counters{}).phrase_count, 1401)
        << file_bytes("DUVO4.TST");
}

TEST_F(PythonModule, ArgumentsThatAreNotTextsOrOutOfRangeAreRefusedAndNothingIsLearned) {
    // Each pair holds an expression and what attempt prints for it: the name of the exception's
    // type, ok for None, or the value itself. The seeds test both ends of the range: -1 and 2**32
    // are refused, 2**32 - 1 is taken.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"bot.say(None)", "TypeError"},
        {"bot.say(b'Hello')", "TypeError"},
        {"bot.say(42)", "TypeError"},
        {"bot.say('Hel\\0lo')", "ValueError"},
        {"duvo.open('.', 'tst', seed=2**32)", "ValueError"},
        {"duvo.open('.', 'tst', seed=-1)", "ValueError"},
        {"duvo.open('.', 'tst', seed='1')", "TypeError"},
        {"duvo.open('.', 'tst', seed=1.0)", "TypeError"},
        {"duvo.open('.', 5)", "TypeError"},
        {"duvo.open('.', 't\\0st')", "ValueError"},
        {"duvo.open('.\\0', 'tst')", "ValueError"},
        {"duvo.open('.', 'tst', seed=2**32 - 1).close()", "ok"},
        {"'open' in duvo.__all__", "False"},
        {"all(hasattr(duvo, name) for name in duvo.__all__)", "True"},
    };
    std::string script =
        "import duvo\nbot = duvo.open('.', 'tst', seed=1)\n"
        "def attempt(expression):\n"
        "    try:\n"
        "        value = eval(expression)\n"
        "        print('ok' if value is None else value)\n"
        "    except Exception as e:\n"
        "        print(type(e).__name__)\n";
    std::string expected;
    // The order of the cases matters: the bot.say cases need the open session, so they come before
    // the first duvo.open, where the close is added once.
    for (const auto& [expression, outcome] : cases) {
        // The session is closed for the opens, which would find it in use.
        if (expression.rfind("duvo.open", 0) == 0 &&
            script.find("bot.close()") == std::string::npos)
            script += "bot.close()\n";
        // The expression is placed between double quotes in the script, so a case may use only
        // single quotes.
        script += "attempt(" + std::string("\"") + expression + "\")\n";
        expected += expression + " -> " + outcome + "\n";
    }
    const std::string before =
        file_bytes("DUVO1.TST") + file_bytes("DUVO2.TST") + file_bytes("DUVO3.TST");
    const program_result refused = run_python(script);
    ASSERT_EQ(refused.status, 0) << refused.output;
    // Each printed line is joined to its expression again, so a mismatch shows which case failed;
    // if the script stopped early, the remaining cases read (nothing).
    std::string got;
    const auto lines = lines_of(refused.output);
    for (std::size_t i = 0; i < cases.size(); ++i)
        got += cases[i].first + " -> " + (i < lines.size() ? lines[i] : "(nothing)") + "\n";
    EXPECT_EQ(got, expected) << refused.output;
    EXPECT_EQ(file_bytes("DUVO1.TST") + file_bytes("DUVO2.TST") + file_bytes("DUVO3.TST"), before);
    // Counters that cannot be parsed give an empty optional, which equals no counters and fails
    // here.
    EXPECT_EQ(parse_counters(file_bytes("DUVO4.TST")), (counters{1, 0, 0}));
}

// With 150 characters the size is 150 * 3 + 1 = 451; print puts the space between it and the
// version.
TEST_F(PythonModule, AsksTheLibraryItsAnswerSizeAndVersion) {
    // 150 characters of at most three bytes of UTF-8 each, and the zero byte.
    const program_result asked =
        run_python("import duvo\nprint(duvo.ANSWER_SIZE, duvo.__version__)\n");
    ASSERT_EQ(asked.status, 0) << asked.output;
    EXPECT_EQ(asked.output, std::to_string(longest_line * 3 + 1) + " " DUVO_VERSION_TEXT "\n");
}
