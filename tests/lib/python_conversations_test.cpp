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

// Test fixture that skips its tests where the library cannot be loaded by the system's python3.
// The tests share no state through it: each makes its own temporary directory and bases, passes a
// script to run_python and checks both the printed text and the files left behind.
class PythonConversations : public ::testing::Test {
protected:
    // GTEST_SKIP returns from SetUp, and GoogleTest then leaves out the test body, so no base is
    // made and no interpreter is started.
    void SetUp() override {
        if (sanitizer_build())
            GTEST_SKIP() << "the library of a sanitizer build needs its runtime in python3";
        if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "Debian's python3 is not installed";
    }
};

// Both bases start fresh and both opens use seed 31, so the ten answers can be compared as whole
// lists. The second conversation says NOLEARN before the first one speaks: if that reached beyond
// its own conversation, the answers or the saved files could differ from those of the lone
// session.
TEST_F(PythonConversations, OneConversationAnswersAsASessionAndEachEndsAlone) {
    temp_dir dir;
    // "a" and "b" are relative paths, so the script and files_in below must see the same current
    // directory as these calls.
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
    // BYE ends only the conversation that said it, hence "True False". Ending that one twice more
    // prints nothing. The second open is refused while the first still holds the base, in the same
    // process. Leaving the with block closes the base and ends the other conversation too, hence
    // "True True", and ending it after the close raises nothing.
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

// Four threads share one base, each with a conversation of its own, and say 2000 lines apiece by
// cycling through their scripts.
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
    // An exception in a Python thread does not change the exit status, so the threads collect
    // exceptions and empty answers in a list, and the empty list is the real proof of success.
    EXPECT_EQ(run.output, "[]\n");
    // The scripts hold ten different sentences and the count ends at 11, one more. Repeats must
    // add nothing: "Why?" is said 1000 times and still counts once. A file that does not parse
    // gives default counters and shows up as a mismatch.
    EXPECT_EQ(parse_counters(file_bytes("DUVO4.TST")).value_or(counters{}).phrase_count, 11);
    std::ostringstream out, err;
    EXPECT_EQ(check_command(real_file_calls(), "TST", out, err), exit_done)
        << out.str() << err.str();
    // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
    // rest of the line open.
    EXPECT_EQ(out.str().rfind("DUVO1.TST to DUVO4.TST are sound: ", 0), 0u) << out.str();
}

namespace {

// Runs the check on the base in `directory`. check_command is given an extension but no directory,
// so the current directory is switched for the call.
void expect_sound(const fs::path& directory) {
    const fs::path here = fs::current_path();
    fs::current_path(directory);
    std::ostringstream out, err;
    // EXPECT, not ASSERT: a fatal failure would return before the current directory is restored.
    EXPECT_EQ(check_command(real_file_calls(), "TST", out, err), exit_done)
        << out.str() << err.str();
    EXPECT_EQ(out.str().rfind("DUVO1.TST to DUVO4.TST are sound: ", 0), 0u) << out.str();
    // Callers pass relative names one after another: without this, "b" would be looked up inside
    // "a".
    fs::current_path(here);
}

}  // namespace

// os.fork() with a session and a base open: the child's calls are refused, its ends do
// nothing, the parent goes on, and once it has closed them both open again while the child
// still lives.
TEST_F(PythonConversations, AForkedChildIsRefusedAndKeepsNoLockOnTheParentsBases) {
    temp_dir dir;
    fresh_base_in("a");
    fresh_base_in("b");
    // The delimiter py is needed because "(nothing)" in the script contains the characters that
    // would end a plain raw string. One pipe carries the child's report, the other the parent's
    // word to exit. The child reports only after its own ends and closes, so the parent's next
    // lines show that these did no harm. The child is told to exit only after both bases have been
    // reopened.
    const program_result run = run_python(R"py(import os, select, time
import duvo

def line_from(fd):
    """One line the other process writes, or "(nothing)" at the deadline or its end."""
    got, deadline = b"", time.monotonic() + 120
    while not got.endswith(b"\n") and time.monotonic() < deadline:
        if select.select([fd], [], [], 0.1)[0]:
            more = os.read(fd, 1)
            if not more:
                break
            got += more
    return got.decode().rstrip("\n") if got.endswith(b"\n") else "(nothing)"

session = duvo.open("a", "tst", seed=3)
base = duvo.open_base("b", "tst", seed=4)
talk = base.conversation()
session.say("Hello from the parent")
talk.say("Hello from the parent")
report, go = os.pipe(), os.pipe()
child = os.fork()
if child == 0:
    os.close(go[1])  # a parent that ends early ends the child's wait
    seen = []
    for attempt in (lambda: session.say("Hello from the child"),
                    lambda: talk.say("Hello from the child"), base.conversation):
        try:
            attempt()
            seen.append("said")
        except duvo.ClosedError as e:
            seen.append(str(e).replace(str(os.getppid()), "PARENT"))
    seen.append("ended %s %s closed %s" % (session.ended, talk.ended, base.closed))
    with base:
        pass
    talk.end()
    session.close()
    base.close()
    del talk, session, base
    os.write(report[1], ("; ".join(seen) + "\n").encode())
#Alive until the parent has opened its bases again.
    os._exit(0 if line_from(go[0]) == "exit" else 2)
os.close(go[0])
os.close(report[1])
print(line_from(report[0]))
print(talk.say("Still the parent") != "", session.say("Still the parent") != "")
talk.end()
base.close()
session.close()
with duvo.open("a", "tst") as again, duvo.open_base("b", "tst") as other:
    print("opened again, the child alive:", os.waitpid(child, os.WNOHANG) == (0, 0))
os.write(go[1], b"exit\n")
print("child:", os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]))
)py");
    EXPECT_EQ(run.status, 0) << run.output;
    const std::string refused =
        "the knowledge base belongs to process PARENT, which opened it; a forked process "
        "cannot use it";
    // The three refusals are for the session, the conversation and a new conversation. The child
    // sees everything as ended and closed before it ends anything itself, while the parent can
    // still talk.
    EXPECT_EQ(run.output, refused + "; " + refused + "; " + refused +
                              "; ended True True closed True\n"
                              "True True\n"
                              "opened again, the child alive: True\n"
                              "child: 0\n");
    for (const char* directory : {"a", "b"}) {
        // The parent said the same two sentences to each base, so both must show equal counters,
        // with nothing from the child. An unparsable file gives an empty optional, which never
        // equals a value.
        EXPECT_EQ(parse_counters(file_bytes(fs::path(directory) / "DUVO4.TST")),
                  (counters{3, 2, 2}))
            << directory;
        expect_sound(directory);
    }
}

// multiprocessing with the "fork" start method: the workers inherit the base and are
// refused; the parent's close frees it for another open while they still run.
TEST_F(PythonConversations, MultiprocessingWorkersForkedWithABaseAreRefused) {
    temp_dir dir;
    fresh_base_in(".");
    // Each worker queues one result and then waits for the event, which keeps it alive while the
    // parent closes and reopens the base. The timeouts of 120 seconds keep a lost result or signal
    // from hanging the test.
    const program_result run = run_python(R"(import multiprocessing
import duvo
context = multiprocessing.get_context("fork")
base = duvo.open_base(".", "tst", seed=5)
talk = base.conversation()
talk.say("Hello from the parent")
results = context.Queue()
done = context.Event()

def work(n):
    try:
        talk.say("Hello from worker %d" % n)
        results.put("said")
    except duvo.ClosedError as e:
        results.put(type(e).__name__)
    base.close()
    done.wait(120)

if __name__ == "__main__":
    # Daemons: a parent that fails ends them at its exit.
    workers = [context.Process(target=work, args=(n,), daemon=True) for n in range(3)]
    for w in workers:
        w.start()
    print(sorted(results.get(timeout=120) for w in workers))
    print(talk.say("Still the parent") != "")
    talk.end()
    base.close()
    with duvo.open_base(".", "tst") as again:
        print("opened again, the workers alive:", all(w.is_alive() for w in workers))
    done.set()
    for w in workers:
        w.join(120)
    print([w.exitcode for w in workers])
)");
    EXPECT_EQ(run.status, 0) << run.output;
    // The results are sorted because the workers finish in no fixed order. Exit codes of 0 also
    // show that closing the inherited base raised nothing in a worker.
    EXPECT_EQ(run.output,
              "['ClosedError', 'ClosedError', 'ClosedError']\n"
              "True\n"
              "opened again, the workers alive: True\n"
              "[0, 0, 0]\n");
    // Two sentences from the parent give the same counters as in the fork test: none of the three
    // workers' lines was learned.
    EXPECT_EQ(parse_counters(file_bytes("DUVO4.TST")), (counters{3, 2, 2}));
    expect_sound(".");
}
