// libduvo through its C interface (duvo.h), as another program uses it: sessions on real
// knowledge-base files in a temporary directory, its errors, and sessions in threads.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "duvo.h"
#include "host/memory_files.h"
#include "storage/checker.h"
#include "storage/counters_file.h"
#include "storage/knowledge_base.h"
#include "storage/records.h"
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

// A program that closed its standard input and error before opening a session: the
// session's data files never take descriptor 0 or 2, where a read of the input or a
// message to standard error would reach them.
TEST(Library, NoDataFileIsHeldOnAStandardDescriptor) {
    temp_dir dir;
    fresh_base_in(".");
    const int saved_input = ::dup(0), saved_errors = ::dup(2);
    ASSERT_GE(saved_input, 0);
    ASSERT_GE(saved_errors, 0);
    ::close(0);
    ::close(2);
    duvo_session* bot = nullptr;
    const int opened = duvo_open(nullptr, "tst", 1, &bot);
    bool data_file_on_standard = false;
    for (int fd : {0, 2}) {
        struct stat status {};
        if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) data_file_on_standard = true;
    }
    const int said_status = opened == DUVO_OK ? say(bot, "Hello").status : -1;
    const int closed = duvo_close(bot);
    ::dup2(saved_input, 0);
    ::dup2(saved_errors, 2);
    ::close(saved_input);
    ::close(saved_errors);
    ASSERT_EQ(opened, DUVO_OK) << duvo_last_error_message();
    EXPECT_FALSE(data_file_on_standard);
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
// in the program, the session is over and its counters are not saved.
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
    EXPECT_EQ(duvo_close(bot), DUVO_OK);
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
