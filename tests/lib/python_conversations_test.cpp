// The Python module's knowledge base with many conversations (duvo.open_base), run by
// Debian's python3 on the library of this build: the same answers as a 1.0 session for
// one conversation, its errors, and conversations in several threads.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "inspector/inspector.h"
#include "storage/counters_file.h"
#include "testing/shell_command.h"
#include "testing/temp_dir.h"
#include "tests/base_directories.h"
#include "tests/python_fixture.h"

using namespace duvo;
using namespace duvo::testing;
namespace fs = std::filesystem;

namespace {}  // namespace

// Runs scripts in python3 and compares what they print with fixed text. The bases have relative
// names, so each test makes its temporary directory first and the fresh bases in it. When the
// script has ended and closed its base, the C++ side reads the files on disk, so a test covers
// both the answers and what was saved.
class PythonConversations : public ::testing::Test {
protected:
    void SetUp() override {
        if (sanitizer_build())
            GTEST_SKIP() << "the library of a sanitizer build needs its runtime in python3";
        if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "Debian's python3 is not installed";
    }
};

// Both runs use seed 31 and the same ten lines, so answers and files can be compared exactly. The
// other conversation says NOLEARN before talk begins; equal results also show that this setting
// stays within its own conversation.
TEST_F(PythonConversations, OneConversationAnswersAsASessionAndEachEndsAlone) {
    temp_dir dir;
    fresh_base_in("a");
    fresh_base_in("b");
    const program_result run = run_python(R"(import duvo
lines = ["Hello", "How are you?", "Fine, thanks.", "LINK", "NOLEARN", "Who are you?",
         "LEARN", "Hello", "What is your name?", "BYE"]
with duvo.open("a", "tst", seed=31) as session:
    one = [session.say(line) for line in lines]
with duvo.open_base("b", "tst", seed=31) as base:
    talk = base.conversation()
    other = base.conversation()
    print(other.say("NOLEARN") == "")
    print([talk.say(line) for line in lines] == one, one[-1], talk.ended, other.ended)
    try:
        talk.say("Hello")
    except duvo.EndedError as e:
        print("ended:", e.code, e)
    talk.end()
    talk.end()
    try:
        duvo.open_base("b", "tst")
    except duvo.InUseError as e:
        print("in use:", e.code)
print(base.closed, other.ended)
try:
    other.say("Hello")
except duvo.ClosedError as e:
    print("closed:", e.code, e)
other.end()
try:
    base.conversation()
except duvo.ClosedError as e:
    print("no new one:", e)
try:
    duvo.open_base("nowhere", "tst")
except duvo.DataFilesError as e:
    print("missing:", e)
)");
    EXPECT_EQ(run.status, 0) << run.output;
    // BYE ends talk and leaves other open, hence True False; closing the base then ends other too.
    // Calling end() twice, or after the close, must raise nothing: an uncaught exception would
    // give a nonzero status.
    EXPECT_EQ(run.output,
              "True\n"
              "True BYE..... True False\n"
              "ended: 5 duvo_conversation_say: the conversation has ended\n"
              "in use: 3\n"
              "True True\n"
              "closed: 8 duvo_conversation_say: the knowledge base is closed\n"
              "no new one: the knowledge base is closed\n"
              "missing: nowhere: No such file or directory\n");
    // The session saved at BYE, the base at its close: the same files.
    EXPECT_EQ(files_in("a"), files_in("b"));
}

// Four threads take 2,000 turns each. talk collects its exceptions because one that escaped a
// thread would not change python3's exit status. The joins stand inside the with block, so the
// base closes after the last turn.
TEST_F(PythonConversations, ConversationsInSeveralThreadsLeaveASoundBase) {
    temp_dir dir;
    fresh_base_in(".");
    const program_result run = run_python(R"(import threading
import duvo
scripts = [["Hello", "How are you?", "Fine."], ["Good morning.", "Is it raining?"],
           ["I like tea.", "Do you?", "Yes."], ["Why?", "Because."]]
problems = []
with duvo.open_base(".", "tst", seed=8) as base:
    def talk(script):
        try:
            with base.conversation() as c:
                for i in range(2000):
                    if not c.say(script[i % len(script)]):
                        problems.append("no answer")
        except Exception as e:
            problems.append(repr(e))
    threads = [threading.Thread(target=talk, args=(s,)) for s in scripts]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
print(problems)
)");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, "[]\n");
    // The scripts hold 3 + 2 + 3 + 2 = 10 different sentences, and the greeting makes 11; repeats
    // add nothing.
    EXPECT_EQ(parse_counters(file_bytes("DUVO4.TST")).value_or(counters{}).phrase_count, 11);
    std::ostringstream out, err;
    EXPECT_EQ(check_command(real_file_calls(), "TST", out, err), exit_done)
        << out.str() << err.str();
    // rfind from position 0 matches at the start only; what follows the colon is left open.
    EXPECT_EQ(out.str().rfind("DUVO1.TST to DUVO4.TST are sound: ", 0), 0u) << out.str();
}
