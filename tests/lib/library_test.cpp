// libduvo through its C interface (duvo.h), as another program uses it: sessions on real
// knowledge-base files in a temporary directory, its errors, sessions in threads, and a
// forked child's copy of a base.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "duvo.h"
#include "host/memory_files.h"
#include "storage/checker.h"
#include "storage/counters_file.h"
#include "storage/knowledge_base.h"
#include "storage/records.h"
#include "testing/shell_command.h"
#include "testing/temp_dir.h"
#include "tests/base_directories.h"
#include "tests/library_fixture.h"

using namespace duvo;
using namespace duvo::testing;
namespace fs = std::filesystem;

namespace {

const std::vector<std::string> conversation = {
    "Hello", "How are you?",  "Fine, thanks.", "Hello",        "What is your name?",
    "LINK",  "How are you?",  "NOLEARN",       "Who are you?", "LEARN",
    "Hello", "Fine, thanks.",
};

// The answers of a whole conversation on the base in `directory`, then BYE.
std::vector<std::string> talk(const fs::path& directory, std::uint32_t seed) {
    std::vector<std::string> answers;
    duvo_session* bot = nullptr;
    if (duvo_open(directory.c_str(), "tst", seed, &bot) != DUVO_OK) {
        ADD_FAILURE() << duvo_last_error_message();
        return answers;
    }
    for (const std::string& line : conversation) answers.push_back(say(bot, line).answer);
    answers.push_back(say(bot, "BYE").answer);
    EXPECT_EQ(duvo_close(bot), DUVO_OK);
    return answers;
}

}  // namespace

TEST(Library, ASessionTalksInItsDirectoryAndByeEndsItAndSaves) {
    temp_dir dir;
    fresh_base_in("kb");
    duvo_session* bot = nullptr;
    ASSERT_EQ(duvo_open("kb", "  tst", 99, &bot), DUVO_OK) << duvo_last_error_message();
    EXPECT_STREQ(duvo_greeting(), "HI THERE!  I'M DUVO!");
    EXPECT_EQ(say(bot, "Hello").answer, "HI THERE!");  // the only other phrase
    EXPECT_EQ(say(bot, "LEARN").answer, "");
    EXPECT_EQ(duvo_ended(bot), 0);
    EXPECT_EQ(say(bot, "Bye!").answer, "BYE.....");
    EXPECT_EQ(duvo_ended(bot), 1);
    // Saved at BYE, before the close.
    EXPECT_EQ(saved_counters("kb"), (counters{2, 1, 1}));
    EXPECT_EQ(say(bot, "Hello").status, DUVO_ERROR_ENDED);
    EXPECT_EQ(duvo_last_error(), DUVO_ERROR_ENDED);
    EXPECT_EQ(duvo_close(bot), DUVO_OK);
    EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()),
              1);  // kb/ alone
    EXPECT_EQ(duvo_close(nullptr), DUVO_OK);
    EXPECT_EQ(duvo_ended(nullptr), 0);
}

TEST(Library, CloseWithoutByeSavesTheCounters) {
    temp_dir dir;
    fresh_base_in(".");
    duvo_session* bot = nullptr;
    ASSERT_EQ(duvo_open(nullptr, "tst", 1, &bot), DUVO_OK) << duvo_last_error_message();
    EXPECT_EQ(say(bot, "Hello").status, DUVO_OK);
    EXPECT_EQ(saved_counters("."), (counters{1, 0, 0}));
    EXPECT_EQ(duvo_close(bot), DUVO_OK);
    EXPECT_EQ(saved_counters("."), (counters{2, 1, 1}));
}

// Where the turn journal cannot be had (here a folder at its name), the library says once
// on standard error why and what that means, as the programs do, and the session goes on
// with its turns flushed in place.
TEST(Library, TheJournalOffIsToldOnceOnStandardError) {
    temp_dir dir;
    fresh_base_in(".");
    fs::create_directory("DUVOJ.TST");
    duvo_session* bot = nullptr;
    ::testing::internal::CaptureStderr();
    const int opened = duvo_open(nullptr, "tst", 1, &bot);
    EXPECT_EQ(say(bot, "Hello").status, DUVO_OK);
    EXPECT_EQ(duvo_close(bot), DUVO_OK);
    const std::string told = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(opened, DUVO_OK);
    EXPECT_EQ(told,
              "libduvo: DUVOJ.TST is a directory; turns are flushed in place: a kill is safe, a "
              "power cut may lose the last turn\n");
    EXPECT_TRUE(fs::is_directory("DUVOJ.TST"));
    EXPECT_EQ(saved_counters("."), (counters{2, 1, 1}));
}

// A program that closed its standard input and error before opening a session: nothing
// of the session's (its data files, its folder) takes descriptor 0 or 2, where a read of
// the input or a message to standard error would reach it, or the program's next open of
// its own would be taken for a standard stream.
TEST(Library, NothingOfASessionIsHeldOnAStandardDescriptor) {
    temp_dir dir;
    fresh_base_in(".");
    const int saved_input = ::dup(0), saved_errors = ::dup(2);
    ASSERT_GE(saved_input, 0);
    ASSERT_GE(saved_errors, 0);
    ::close(0);
    ::close(2);
    duvo_session* bot = nullptr;
    const int opened = duvo_open(nullptr, "tst", 1, &bot);
    const int said_status = opened == DUVO_OK ? say(bot, "Hello").status : -1;
    bool held_on_standard = false;
    for (int fd : {0, 2}) {
        struct stat status {};
        if (::fstat(fd, &status) == 0) held_on_standard = true;
    }
    const int closed = duvo_close(bot);
    ::dup2(saved_input, 0);
    ::dup2(saved_errors, 2);
    ::close(saved_input);
    ::close(saved_errors);
    ASSERT_EQ(opened, DUVO_OK) << duvo_last_error_message();
    EXPECT_FALSE(held_on_standard);
    EXPECT_EQ(said_status, DUVO_OK);
    EXPECT_EQ(closed, DUVO_OK);
    EXPECT_EQ(saved_counters("."), (counters{2, 1, 1}));
}

// A session resolves the user's own link in its own directory: the counters go through
// DUVO4 of that directory to the file it leads to, and a base in the current directory
// stays as it was.
TEST(Library, TheCountersGoThroughTheUsersLinkInTheSessionsDirectory) {
    temp_dir dir;
    fresh_base_in(".");
    fresh_base_in("kb");
    fs::create_directory("kb/saved");
    fs::rename("kb/DUVO4.TST", "kb/saved/DUVO4.TST");
    fs::create_symlink("saved/DUVO4.TST", "kb/DUVO4.TST");
    const std::string here_before = file_bytes("DUVO1.TST") + file_bytes("DUVO2.TST") +
                                    file_bytes("DUVO3.TST") + file_bytes("DUVO4.TST");
    duvo_session* bot = nullptr;
    ASSERT_EQ(duvo_open("kb", "tst", 1, &bot), DUVO_OK) << duvo_last_error_message();
    EXPECT_EQ(say(bot, "Hello").status, DUVO_OK);
    EXPECT_EQ(duvo_close(bot), DUVO_OK);
    EXPECT_TRUE(fs::is_symlink("kb/DUVO4.TST"));
    EXPECT_EQ(saved_counters("kb/saved"), (counters{2, 1, 1}));
    EXPECT_EQ(file_bytes("DUVO1.TST") + file_bytes("DUVO2.TST") + file_bytes("DUVO3.TST") +
                  file_bytes("DUVO4.TST"),
              here_before);
}

TEST(Library, EveryFailureHasItsCodeAndAMessage) {
    temp_dir dir;
    fresh_base_in("good");
    fresh_base_in("no_context");
    fs::remove("no_context/DUVO2.TST");
    fresh_base_in("bad_counters");
    put_file("bad_counters/DUVO4.TST", " 1 \r\n");
    struct case_t {
        const char* directory;
        const char* argument;
        int code;
        std::string message;
    };
    for (const case_t& c : {
             case_t{"missing", "tst", DUVO_ERROR_DATA_FILES, "missing: No such file or directory"},
             case_t{"good", "xyz", DUVO_ERROR_DATA_FILES,
                    "good/DUVO1.XYZ: No such file or directory"},
             case_t{"no_context", "tst", DUVO_ERROR_DATA_FILES,
                    "no_context/DUVO2.TST: No such file or directory"},
             case_t{"bad_counters", "tst", DUVO_ERROR_DATA_FILES,
                    "bad_counters/DUVO4.TST: damaged: it does not hold three counters from "
                    "-32768 to 32767; duvokb check tst names every problem"},
             case_t{"good", "../", DUVO_ERROR_DATA_FILES,
                    "the extension \"../\" holds a \"/\", which would name a file in another "
                    "directory"},
         }) {
        duvo_session* bot = reinterpret_cast<duvo_session*>(&dir);
        EXPECT_EQ(duvo_open(c.directory, c.argument, 0, &bot), c.code) << c.directory;
        EXPECT_EQ(bot, nullptr);
        EXPECT_EQ(duvo_last_error(), c.code);
        EXPECT_EQ(duvo_last_error_message(), c.message);
    }
    EXPECT_EQ(duvo_open("good", "tst", 0, nullptr), DUVO_ERROR_ARGUMENT);

    // The base in use: by another session here, or by any other program.
    duvo_session* first = nullptr;
    ASSERT_EQ(duvo_open("good", "tst", 0, &first), DUVO_OK);
    duvo_session* second = nullptr;
    EXPECT_EQ(duvo_open("good", "tst", 0, &second), DUVO_ERROR_IN_USE);
    EXPECT_EQ(std::string(duvo_last_error_message()), "good/DUVO1.TST: in use by this process");
    char answer[DUVO_ANSWER_SIZE];
    EXPECT_EQ(duvo_say(first, nullptr, answer, sizeof answer, nullptr), DUVO_ERROR_ARGUMENT);
    EXPECT_EQ(duvo_say(nullptr, "Hello", answer, sizeof answer, nullptr), DUVO_ERROR_ARGUMENT);
    EXPECT_EQ(duvo_close(first), DUVO_OK);
    EXPECT_EQ(duvo_open("good", "tst", 0, &second), DUVO_OK);
    EXPECT_EQ(duvo_close(second), DUVO_OK);
}

TEST(Library, ABufferTooSmallIsAnErrorThatChangesNothing) {
    temp_dir dir;
    fresh_base_in(".");
    duvo_session* bot = nullptr;
    ASSERT_EQ(duvo_open(".", "tst", 5, &bot), DUVO_OK);
    const auto before = files_in(".");
    char answer[DUVO_ANSWER_SIZE];
    size_t length = 7;
    EXPECT_EQ(duvo_say(bot, "Hello", answer, DUVO_ANSWER_SIZE - 1, &length),
              DUVO_ERROR_BUFFER_TOO_SMALL);
    EXPECT_NE(std::string(duvo_last_error_message()).find("451"), std::string::npos);
    EXPECT_EQ(length, 7u);
    EXPECT_EQ(files_in("."), before);
    // The conversation goes on as if the line had not been said: "LINK" finds no answer
    // of the program to confirm, so it writes nothing either.
    EXPECT_EQ(say(bot, "LINK").status, DUVO_OK);
    EXPECT_EQ(files_in("."), before);
    EXPECT_EQ(duvo_close(bot), DUVO_OK);
}

TEST(Library, TheSameSeedGivesTheSameAnswersAndFilesInParallelThreads) {
    temp_dir dir;
    for (const char* name : {"a", "b", "c"}) fresh_base_in(name);
    const std::vector<std::string> alone = talk("a", 424242);
    std::vector<std::string> in_thread_b, in_thread_c;
    std::thread b([&] { in_thread_b = talk("b", 424242); });
    std::thread c([&] { in_thread_c = talk("c", 424242); });
    b.join();
    c.join();
    ASSERT_EQ(alone.size(), conversation.size() + 1);
    EXPECT_EQ(in_thread_b, alone);
    EXPECT_EQ(in_thread_c, alone);
    EXPECT_EQ(files_in("b"), files_in("a"));
    EXPECT_EQ(files_in("c"), files_in("a"));
    EXPECT_EQ(saved_counters("a").phrase_count, 5);  // "Who are you?" came with learning off
    // Another seed takes other turns somewhere in the conversation.
    fresh_base_in("d");
    EXPECT_NE(talk("d", 7), alone);
}

// A file that cannot grow (the file-size limit stands for a full disk): the turn fails as
// in the program, the session is over, its counters are not saved, and its close says so.
TEST(Library, AFailureInATurnEndsTheSessionWithoutSavingTheCounters) {
    temp_dir dir;
    fresh_base_in(".");
    duvo_session* bot = nullptr;
    ASSERT_EQ(duvo_open(".", "tst", 1, &bot), DUVO_OK);
    auto before = files_in(".");
    before.erase("DUVOJ.TST");  // the open base's turn journal, which holds no turn
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = phrase_record_length;  // the phrase file as it is, and no more
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const said failed = say(bot, "Hello");
    ::setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(failed.status, DUVO_ERROR_FAILURE);
    EXPECT_EQ(std::string(duvo_last_error_message()).rfind("Error 61  at pgm-ctr:", 0), 0u)
        << duvo_last_error_message();
    EXPECT_EQ(duvo_ended(bot), 1);
    EXPECT_EQ(say(bot, "Hello").status, DUVO_ERROR_ENDED);
    EXPECT_EQ(duvo_close(bot), DUVO_ERROR_FAILURE);
    EXPECT_NE(std::string(duvo_last_error_message()).find("failed and saved nothing"),
              std::string::npos)
        << duvo_last_error_message();
    EXPECT_EQ(files_in("."), before);
}

TEST(Library, AFailureIsToldOnlyInTheThreadWhereItHappened) {
    temp_dir dir;
    duvo_session* bot = nullptr;
    ASSERT_EQ(duvo_open("nowhere", "tst", 0, &bot), DUVO_ERROR_DATA_FILES);
    std::string elsewhere = "unset";
    std::thread other([&] { elsewhere = duvo_last_error_message(); });
    other.join();
    EXPECT_EQ(elsewhere, "");
    EXPECT_EQ(std::string(duvo_last_error_message()), "nowhere: No such file or directory");
    EXPECT_STREQ(duvo_version(), "1.2.0");
    EXPECT_EQ(duvo_answer_size(), std::size_t{DUVO_ANSWER_SIZE});
}

namespace {

// What the opening finds after a power cut now, that drops every write not flushed: the
// record files of `directory` as `flushed` holds them (nothing since was flushed to them)
// beside its turn journal as it stands. The disk is in memory, its files standing for
// those of `directory` (the same device and inode numbers, which the journal names).
struct base_after_a_cut {
    std::vector<std::string> phrases;   // of the records in use, from phrase 2 on
    std::vector<std::string> problems;  // that the checker finds
    bool journal_left = false;          // the journal is still there after the opening
};
base_after_a_cut open_after_a_cut(const std::map<std::string, std::string>& flushed,
                                  const fs::path& directory) {
    memory_files disk;
    const file_calls io = memory_file_calls(disk);
    for (const auto& [name, bytes] : flushed) {
        put_file(disk, name, bytes);
        struct stat status {};
        EXPECT_EQ(::stat((directory / name).c_str(), &status), 0);
        disk.entries[name]->device = status.st_dev;
        disk.entries[name]->inode = status.st_ino;
    }
    if (fs::exists(directory / "DUVOJ.TST"))
        put_file(disk, "DUVOJ.TST", file_bytes(directory / "DUVOJ.TST"));
    base_after_a_cut found;
    opened_base base = open_knowledge_base("TST", io);
    for (const knowledge_problem& p : check_knowledge_base(base.files, base.counts))
        found.problems.push_back(p.message);
    for (int n = 2; n <= base.counts.phrase_count; ++n)
        found.phrases.push_back(read_phrase(base.files, static_cast<record_number>(n)).text);
    EXPECT_EQ(base.left_alone, std::vector<std::string>{});
    close_record_files(base.files);
    found.journal_left = has_file(disk, "DUVOJ.TST");
    return found;
}

}  // namespace

// What a power cut that drops every write not flushed leaves after each answer returned:
// the record files as the opening found them (nothing since was flushed to them) beside
// the turn journal as it stands. Opened, that base is sound and holds every sentence said.
TEST(Library, EveryAnswerReturnedIsOnTheDiskAlready) {
    temp_dir dir;
    fresh_base_in("kb");
    const std::map<std::string, std::string> flushed = files_in("kb");
    duvo_session* bot = nullptr;
    ASSERT_EQ(duvo_open("kb", "tst", 7, &bot), DUVO_OK) << duvo_last_error_message();
    std::vector<std::string> said_so_far;
    for (const std::string line : {"Hello", "How are you?", "LINK", "Fine, thanks."}) {
        SCOPED_TRACE(line);
        ASSERT_EQ(say(bot, line).status, DUVO_OK);
        if (line != "LINK") said_so_far.push_back(line);
        const base_after_a_cut cut = open_after_a_cut(flushed, "kb");
        EXPECT_EQ(cut.problems, std::vector<std::string>{});
        EXPECT_EQ(cut.phrases, said_so_far);
        EXPECT_FALSE(cut.journal_left);  // written in place and removed
    }
    EXPECT_EQ(duvo_close(bot), DUVO_OK);
    EXPECT_FALSE(fs::exists("kb/DUVOJ.TST"));
}

// Group commit: held turns of two conversations are on the disk after the one flush that
// follows them, and not before it (so a server that answers after the flush loses none).
TEST(Library, HeldTurnsOfManyConversationsAreOnTheDiskAfterTheirFlush) {
    temp_dir dir;
    fresh_base_in("kb");
    const std::map<std::string, std::string> flushed = files_in("kb");
    // The phrases a power cut now would leave: the files as flushed at the opening, and
    // the journal as it stands.
    auto phrases_after_a_cut = [&] {
        const base_after_a_cut cut = open_after_a_cut(flushed, "kb");
        EXPECT_EQ(cut.problems, std::vector<std::string>{});
        return cut.phrases;
    };
    duvo_base* base = nullptr;
    ASSERT_EQ(duvo_base_open("kb", "tst", 7, &base), DUVO_OK) << duvo_last_error_message();
    ASSERT_EQ(duvo_base_hold_turns(base, 1), DUVO_OK);
    duvo_conversation *alice = nullptr, *bob = nullptr;
    ASSERT_EQ(duvo_conversation_start(base, &alice), DUVO_OK);
    ASSERT_EQ(duvo_conversation_start(base, &bob), DUVO_OK);
    char answer[DUVO_ANSWER_SIZE];
    ASSERT_EQ(duvo_conversation_say(alice, "Hello", answer, sizeof answer, nullptr), DUVO_OK);
    ASSERT_EQ(duvo_conversation_say(bob, "Good morning", answer, sizeof answer, nullptr), DUVO_OK);
    EXPECT_EQ(phrases_after_a_cut(), std::vector<std::string>{});
    ASSERT_EQ(duvo_base_flush(base), DUVO_OK) << duvo_last_error_message();
    EXPECT_EQ(phrases_after_a_cut(), (std::vector<std::string>{"Hello", "Good morning"}));
    // Held or not, the close puts everything on the disk.
    ASSERT_EQ(duvo_conversation_say(alice, "Still here", answer, sizeof answer, nullptr), DUVO_OK);
    EXPECT_EQ(duvo_conversation_end(alice), DUVO_OK);
    EXPECT_EQ(duvo_conversation_end(bob), DUVO_OK);
    EXPECT_EQ(duvo_base_close(base), DUVO_OK);
    EXPECT_EQ(duvo_base_flush(nullptr), DUVO_ERROR_ARGUMENT);
    std::vector<std::string> saved;
    fs::current_path("kb");
    opened_base reopened = open_knowledge_base("TST", real_file_calls());
    for (int n = 2; n <= reopened.counts.phrase_count; ++n)
        saved.push_back(read_phrase(reopened.files, static_cast<record_number>(n)).text);
    close_record_files(reopened.files);
    fs::current_path("..");
    EXPECT_EQ(saved, (std::vector<std::string>{"Hello", "Good morning", "Still here"}));
}

namespace {

using std::chrono::steady_clock;

// A deadline that holds on a loaded machine under the sanitizers.
steady_clock::time_point deadline_from_now() {
    return steady_clock::now() + std::chrono::seconds(120);
}

// One line the other process writes on `fd`, without its line end; "(nothing)" when the
// writer ended first or the deadline passed.
std::string line_from(int fd) {
    std::string line;
    const steady_clock::time_point deadline = deadline_from_now();
    for (char c = 0; steady_clock::now() < deadline;) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) continue;
        if (::read(fd, &c, 1) != 1) break;
        if (c == '\n') return line;
        line += c;
    }
    return "(nothing)";
}

void write_line(int fd, const std::string& text) {
    const std::string line = text + "\n";
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(90);
}

// The exit status of the child `pid`, which holds the only writing end of `ended` (at
// its end that pipe reads as ended); -1, the child killed, when it is still running at
// the deadline.
int exit_status_of(pid_t pid, int ended) {
    const steady_clock::time_point deadline = deadline_from_now();
    bool gone = false;
    while (!gone && steady_clock::now() < deadline) {
        pollfd ready{ended, POLLIN, 0};
        if (::poll(&ready, 1, 100) > 0) {
            char c = 0;
            gone = ::read(ended, &c, 1) <= 0;
        }
    }
    if (!gone) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!gone) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Whether the child `pid` is still running, by the pipe it alone holds open.
bool still_running(int ended) {
    pollfd ready{ended, POLLIN, 0};
    return ::poll(&ready, 1, 0) == 0;
}

// The descriptors of this process that lead into `directory`, as "FD -> PATH" lines.
std::string descriptors_into(const fs::path& directory) {
    const std::string prefix = fs::absolute(directory).string() + "/";
    std::string found;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ignored;
        const std::string target = fs::read_symlink(entry.path(), ignored).string();
        if (target.rfind(prefix, 0) == 0)
            found += entry.path().filename().string() + " -> " + target + "; ";
    }
    return found;
}

// Every file of `directory` with its bytes and its inode: a file rewritten through a new
// one (the counters) shows even with the same bytes.
std::map<std::string, std::string> files_and_inodes(const fs::path& directory) {
    std::map<std::string, std::string> files = files_in(directory);
    for (auto& [name, bytes] : files) {
        struct stat status {};
        ::stat((directory / name).c_str(), &status);
        bytes += " @" + std::to_string(status.st_ino);
    }
    return files;
}

std::string duvokb_check(const fs::path& directory) {
    int status = -1;
    std::string out = run_command("cd " + shell_quote(directory.string()) + " && " +
                                      shell_quote((fs::path(DUVO_BIN_DIR) / "duvokb").string()) +
                                      " check tst 2>&1",
                                  &status);
    return std::to_string(status) + ": " + out;
}

// What the calls of a child forked with `base`, `c` and `session` open in the parent gave,
// where it differs from the refusal: "" when all were refused as they must be.
std::string forked_calls_refused(duvo_base* base, duvo_conversation* c, duvo_session* session) {
    std::string wrong;
    const std::string owner = "belongs to process " + std::to_string(::getppid()) + ", which";
    auto expect = [&](const char* what, int got, int wanted) {
        if (got != wanted) wrong += std::string(what) + " gave " + std::to_string(got) + "; ";
        if (wanted == DUVO_ERROR_CLOSED &&
            std::string(duvo_last_error_message()).find(owner) == std::string::npos)
            wrong += std::string(what) + " said \"" + duvo_last_error_message() + "\"; ";
    };
    char answer[DUVO_ANSWER_SIZE];
    expect("duvo_conversation_say",
           duvo_conversation_say(c, "Hello from the child", answer, sizeof answer, nullptr),
           DUVO_ERROR_CLOSED);
    expect("duvo_say", duvo_say(session, "Hello from the child", answer, sizeof answer, nullptr),
           DUVO_ERROR_CLOSED);
    expect("duvo_say BYE", duvo_say(session, "BYE", answer, sizeof answer, nullptr),
           DUVO_ERROR_CLOSED);
    duvo_conversation* started = reinterpret_cast<duvo_conversation*>(&wrong);
    expect("duvo_conversation_start", duvo_conversation_start(base, &started), DUVO_ERROR_CLOSED);
    if (started != nullptr) wrong += "a conversation was started; ";
    long phrases = -1;
    expect("duvo_base_counts", duvo_base_counts(base, &phrases, nullptr, nullptr),
           DUVO_ERROR_CLOSED);
    expect("duvo_base_hold_turns", duvo_base_hold_turns(base, 1), DUVO_ERROR_CLOSED);
    expect("duvo_base_flush", duvo_base_flush(base), DUVO_ERROR_CLOSED);
    expect("duvo_conversation_ended", duvo_conversation_ended(c), 1);
    expect("duvo_ended", duvo_ended(session), 1);
    return wrong;
}

}  // namespace

// Two children forked with a base, a conversation and a session open: every call the one
// makes is refused and leaves the files as they are, its close included, while the
// parent's turn journal is there to lose; the other never touches them. Neither holds a
// descriptor of the files, so once the parent has closed them they open again while both
// children live.
TEST(Library, AForkedChildIsRefusedTouchesNothingAndKeepsNoLock) {
    temp_dir dir;
    fresh_base_in("kb");
    fresh_base_in("one");
    duvo_base* base = nullptr;
    ASSERT_EQ(duvo_base_open("kb", "tst", 5, &base), DUVO_OK) << duvo_last_error_message();
    duvo_conversation* c = nullptr;
    ASSERT_EQ(duvo_conversation_start(base, &c), DUVO_OK);
    duvo_session* session = nullptr;
    ASSERT_EQ(duvo_open("one", "tst", 6, &session), DUVO_OK) << duvo_last_error_message();
    ASSERT_EQ(say(c, "Hello from the parent").status, DUVO_OK);
    ASSERT_EQ(say(session, "Hello from the parent").status, DUVO_OK);
    ASSERT_TRUE(fs::exists("kb/DUVOJ.TST"));  // the turn journal, which the child must leave
    ASSERT_TRUE(fs::exists("one/DUVOJ.TST"));
    const auto kb_before = files_and_inodes("kb"), one_before = files_and_inodes("one");

    // Each child reports on `report` and waits for its orders on `orders`; `ended` reads as
    // ended once it has exited.
    struct forked {
        int report[2], orders[2], ended[2];
        pid_t pid;
    } caller{}, idle{};
    for (forked* f : {&caller, &idle}) {
        ASSERT_EQ(::pipe(f->report), 0);
        ASSERT_EQ(::pipe(f->orders), 0);
        ASSERT_EQ(::pipe(f->ended), 0);
        f->pid = ::fork();
        ASSERT_GE(f->pid, 0);
        if (f->pid == 0 && f == &idle) ::_exit(line_from(f->orders[0]) == "exit" ? 0 : 2);
        if (f->pid == 0) {
            write_line(f->report[1], descriptors_into("kb") + descriptors_into("one") +
                                         forked_calls_refused(base, c, session));
            if (line_from(f->orders[0]) != "close") ::_exit(2);
            std::string wrong;
            if (duvo_conversation_end(c) != DUVO_OK) wrong += "duvo_conversation_end failed; ";
            if (duvo_base_close(base) != DUVO_ERROR_CLOSED) wrong += "duvo_base_close; ";
            if (duvo_close(session) != DUVO_ERROR_CLOSED) wrong += "duvo_close; ";
            if (std::string(duvo_last_error_message()).find("frees its copy and saves nothing") ==
                std::string::npos)
                wrong += std::string("duvo_close said \"") + duvo_last_error_message() + "\"; ";
            write_line(f->report[1], wrong);
            ::_exit(line_from(f->orders[0]) == "exit" ? 0 : 2);
        }
        for (int fd : {f->report[1], f->orders[0], f->ended[1]}) ::close(fd);
    }
    EXPECT_EQ(line_from(caller.report[0]), "");
    EXPECT_EQ(files_and_inodes("kb"), kb_before);
    EXPECT_EQ(files_and_inodes("one"), one_before);
    write_line(caller.orders[1], "close");
    EXPECT_EQ(line_from(caller.report[0]), "");
    EXPECT_EQ(files_and_inodes("kb"), kb_before);
    EXPECT_EQ(files_and_inodes("one"), one_before);

    // The parent goes on talking and closes; the files open again while the children live.
    EXPECT_EQ(say(c, "Still the parent").status, DUVO_OK);
    EXPECT_EQ(say(session, "Still the parent").status, DUVO_OK);
    EXPECT_EQ(duvo_conversation_end(c), DUVO_OK);
    EXPECT_EQ(duvo_base_close(base), DUVO_OK);
    EXPECT_EQ(duvo_close(session), DUVO_OK);
    duvo_base* again = nullptr;
    EXPECT_EQ(duvo_base_open("kb", "tst", 0, &again), DUVO_OK) << duvo_last_error_message();
    EXPECT_EQ(duvo_base_close(again), DUVO_OK);
    duvo_session* one_again = nullptr;
    EXPECT_EQ(duvo_open("one", "tst", 0, &one_again), DUVO_OK) << duvo_last_error_message();
    EXPECT_EQ(duvo_close(one_again), DUVO_OK);
    for (forked* f : {&caller, &idle}) {
        EXPECT_TRUE(still_running(f->ended[0]));
        write_line(f->orders[1], "exit");
        EXPECT_EQ(exit_status_of(f->pid, f->ended[0]), 0);
        for (int fd : {f->report[0], f->orders[1], f->ended[0]}) ::close(fd);
    }

    EXPECT_EQ(saved_counters("kb"), (counters{3, 2, 2}));
    EXPECT_EQ(saved_counters("one"), (counters{3, 2, 2}));
    for (const char* directory : {"kb", "one"}) {
        const std::string checked = duvokb_check(directory);
        EXPECT_EQ(checked.rfind("0: DUVO1.TST to DUVO4.TST are sound: ", 0), 0u) << checked;
    }
}

// Forks while another thread takes turn after turn: each child finds the base between two
// turns, holds none of its descriptors, is refused at once and frees its copy of the base,
// the conversation the other thread was using included (no lock of the parent's left
// taken in the child, no memory half changed), and the parent's base stays sound.
TEST(Library, ForksWhileAnotherThreadTalksGiveChildrenThatAreRefusedAtOnce) {
    temp_dir dir;
    fresh_base_in("kb");
    duvo_base* base = nullptr;
    ASSERT_EQ(duvo_base_open("kb", "tst", 11, &base), DUVO_OK) << duvo_last_error_message();
    duvo_conversation *talker = nullptr, *idle = nullptr;
    ASSERT_EQ(duvo_conversation_start(base, &talker), DUVO_OK);
    ASSERT_EQ(duvo_conversation_start(base, &idle), DUVO_OK);
    std::atomic<int> turns{0};
    std::atomic<bool> stop{false};
    std::string talk_failure;
    std::thread talking([&] {
        const char* lines[] = {"Hello", "How are you?", "Fine, thanks.", "LINK", "Why?"};
        for (int i = 0; !stop; ++i, ++turns) {
            const said got = say(talker, lines[i % 5]);
            if (got.status != DUVO_OK) {
                talk_failure = duvo_last_error_message();
                return;
            }
        }
    });
    for (int n = 0; n < 20; ++n) {
        const int before = turns.load();
        const steady_clock::time_point deadline = deadline_from_now();
        while (turns.load() == before && talk_failure.empty() && steady_clock::now() < deadline)
            std::this_thread::yield();
        int ended[2];
        ASSERT_EQ(::pipe(ended), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ended[0]);
            char answer[DUVO_ANSWER_SIZE];
            const bool clean = descriptors_into("kb").empty() &&
                               duvo_conversation_say(idle, "From a child", answer, sizeof answer,
                                                     nullptr) == DUVO_ERROR_CLOSED &&
                               duvo_conversation_end(idle) == DUVO_OK &&
                               duvo_conversation_end(talker) == DUVO_OK &&
                               duvo_base_close(base) == DUVO_ERROR_CLOSED;
            ::_exit(clean ? 0 : 1);
        }
        ::close(ended[1]);
        const int status = exit_status_of(child, ended[0]);
        ::close(ended[0]);
        EXPECT_EQ(status, 0) << "fork " << n;
        if (status != 0) break;
    }
    stop = true;
    talking.join();
    EXPECT_EQ(talk_failure, "");
    EXPECT_GT(turns.load(), 20);
    EXPECT_EQ(duvo_conversation_end(talker), DUVO_OK);
    EXPECT_EQ(duvo_conversation_end(idle), DUVO_OK);
    EXPECT_EQ(duvo_base_close(base), DUVO_OK);
    EXPECT_EQ(saved_counters("kb").phrase_count, 5);  // the greeting and four sentences
    const std::string checked = duvokb_check("kb");
    EXPECT_EQ(checked.rfind("0: DUVO1.TST to DUVO4.TST are sound: ", 0), 0u) << checked;
}
