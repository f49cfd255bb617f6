// Knowledge bases in a directory that others can write, or with files that are not what
// they seem: planted links, FIFOs, devices, sockets and directories in place of the files.
// Every program refuses what it may not use before it writes anything, promptly, and never
// writes through a link of someone else's; a link the user made stays a link.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "host/memory_files.h"
#include "init/initialise.h"
#include "storage/counters_file.h"
#include "storage/file_safety.h"
#include "testing/process_state.h"
#include "tests/conversation_fixture.h"
#include "tests/reliability_fixture.h"

using namespace duvo;
using namespace duvo::testing;
namespace fs = std::filesystem;

namespace {

constexpr uid_t other_user = 65534;  // nobody

bool can_change_owners() { return geteuid() == 0; }

void fresh_base(const std::string& extension = "") {
    knowledge_files made = create_knowledge_base(extension, real_file_calls());
    close_record_files(made);
}

// Everything of a directory that a program could change, without opening anything that is
// not a regular file: each name with its kind, and for files their bytes and inode, for
// links where they lead.
std::map<std::string, std::string> directory_state(const fs::path& directory = ".") {
    std::map<std::string, std::string> state;
    for (const auto& entry : fs::directory_iterator(directory)) {
        struct stat status {};
        const std::string name = entry.path().filename().string();
        if (lstat(entry.path().c_str(), &status) != 0) continue;
        std::string& s = state[name];
        s = std::to_string(status.st_mode) + " " + std::to_string(status.st_ino) + " ";
        if (S_ISREG(status.st_mode)) s += file_bytes(entry.path());
        if (S_ISLNK(status.st_mode)) s += fs::read_symlink(entry.path()).string();
    }
    return state;
}

// Runs `body` in a child until it ends: its exit status, or -1 when it hung (and was
// killed). It hangs when it is seen asleep in a call that waits on a file (opening a FIFO
// with no other end, reading a device that never answers, waiting for a lock) twice in a
// row, or when it is still going after a deadline no run on a loaded machine comes near
// (reading a device that never ends).
int unless_it_hangs(const std::function<int()>& body) {
    const pid_t child = start_child(body);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int status = 0;
    int asleep = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        const process_state seen = state_of_process(child);
        asleep = seen.state == 'S' && seen.in_call(calls_that_wait_on_files()) ? asleep + 1 : 0;
        if (asleep >= 2 || std::chrono::steady_clock::now() > until) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return exit_code(status);
}

// A real program of the build, its standard input /dev/null (or the file `input`) and its
// output to out.txt; its exit status, or -1 when it hung.
int program(const std::string& name, const std::vector<std::string>& arguments,
            const std::string& input = "/dev/null") {
    return unless_it_hangs([&] {
        std::vector<std::string> words{std::string(DUVO_BIN_DIR) + "/" + name};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        int in = open(input.c_str(), O_RDONLY);
        int out = open("../out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        execv(argv[0], argv.data());
        return 97;
    });
}

// The conversation program through the headless driver: the sample lines and BYE.
int conversation() {
    return unless_it_hangs([] {
        conversation_run run(false);
        std::vector<std::string> lines = sample_lines();
        lines.push_back("BYE");
        run.script(lines);
        return run.run();
    });
}

// Puts something that is not a regular file at `name`.
void plant(const std::string& kind, const std::string& name) {
    fs::remove(name);
    if (kind == "FIFO") {
        ASSERT_EQ(mkfifo(name.c_str(), 0666), 0);
    } else if (kind == "directory") {
        fs::create_directory(name);
    } else if (kind == "socket") {
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", name.c_str());
        ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        close(s);
    } else {
        fs::create_symlink(kind, name);  // a device: /dev/zero, /dev/null
    }
}

const char* const four_names[] = {"DUVO1", "DUVO2", "DUVO3", "DUVO4"};

}  // namespace

// In place of each file: a FIFO, a device, a directory, a socket. duvo, duvokb teach and
// check, and duvoinit each end without hanging, refusing it, and nothing is written.
TEST(HostileFiles, WhatIsNoRegularFileIsRefusedAtOnceByEveryProgram) {
    for (const char* kind : {"FIFO", "/dev/zero", "/dev/null", "directory", "socket"}) {
        for (const char* name : four_names) {
            SCOPED_TRACE(std::string(kind) + " as " + name);
            temp_dir outer;
            fs::create_directory("base");
            fs::current_path("base");
            fresh_base();
            put_file("../talk.txt", "Hello\nWhat?\n");
            plant(kind, name);
            const auto before = directory_state();

            EXPECT_EQ(conversation(), exit_data_file_error);
            EXPECT_EQ(program("duvokb", {"teach", "../talk.txt"}), 2) << file_bytes("../out.txt");
            EXPECT_EQ(program("duvokb", {"check"}), 2) << file_bytes("../out.txt");
            EXPECT_NE(file_bytes("../out.txt").find(name), std::string::npos)
                << file_bytes("../out.txt");
            EXPECT_EQ(program("duvoinit", {}), 1) << file_bytes("../out.txt");
            EXPECT_NE(file_bytes("../out.txt").find("nothing was changed"), std::string::npos)
                << file_bytes("../out.txt");
            EXPECT_EQ(directory_state(), before);
        }
    }
}

// The reason the data-file error carries, for the line on standard error.
TEST(HostileFiles, TheRefusalNamesTheFileAndWhatItIs) {
    temp_dir dir;
    fresh_base();
    plant("FIFO", "DUVO3");
    try {
        open_knowledge_base("", real_file_calls());
        FAIL() << "opened";
    } catch (const data_file_error& e) {
        EXPECT_EQ(e.file, "DUVO3");
        EXPECT_EQ(e.reason, "a FIFO, not a file");
    }
}

// A link of another user's, or a link of one's own to another user's file, in place of each
// file: refused by every program, and the file it leads to is untouched.
TEST(HostileFiles, ALinkOfAnotherOwnerIsNotFollowed) {
    if (!can_change_owners()) GTEST_SKIP() << "needs root to give files to another user";
    for (const bool link_is_theirs : {true, false}) {
        for (const char* name : four_names) {
            SCOPED_TRACE(std::string(name) +
                         (link_is_theirs ? ": their link" : ": a link to their file"));
            temp_dir outer;
            fs::create_directory("base");
            fs::current_path("base");
            fresh_base();
            put_file("../talk.txt", "Hello\nWhat?\n");
            const std::string target = "../target";
            fs::copy_file(name, target);
            if (!link_is_theirs) {
                ASSERT_EQ(chown(target.c_str(), other_user, other_user), 0);
            }
            fs::remove(name);
            fs::create_symlink(target, name);
            if (link_is_theirs) {
                ASSERT_EQ(lchown(name, other_user, other_user), 0);
            }
            const auto before = directory_state();
            const std::string target_before = file_bytes(target);

            EXPECT_EQ(conversation(), exit_data_file_error);
            EXPECT_EQ(program("duvokb", {"teach", "../talk.txt"}), 2) << file_bytes("../out.txt");
            EXPECT_EQ(program("duvokb", {"check"}), 2) << file_bytes("../out.txt");
            EXPECT_NE(file_bytes("../out.txt").find("another user"), std::string::npos)
                << file_bytes("../out.txt");
            EXPECT_EQ(program("duvoinit", {}), 1) << file_bytes("../out.txt");
            EXPECT_EQ(directory_state(), before);
            EXPECT_EQ(file_bytes(target), target_before);
        }
    }
}

// The user keeps the base elsewhere and links the four names to it: every program works
// through the links, the counters are saved into the base elsewhere, and the links stay.
TEST(HostileFiles, LinksOfTheUsersOwnLeadToOneBase) {
    temp_dir outer;
    fs::create_directory("store");
    fs::create_directory("here");
    fs::current_path("store");
    fresh_base();
    fs::current_path("../here");
    for (const char* name : four_names) fs::create_symlink(std::string("../store/") + name, name);
    const auto links = directory_state();

    EXPECT_EQ(conversation(), exit_bye);
    put_file("../talk.txt", "Good morning\nMorning to you\n");
    EXPECT_EQ(program("duvokb", {"teach", "../talk.txt"}), 0) << file_bytes("../out.txt");
    EXPECT_EQ(directory_state(), links);
    fs::current_path("../store");
    checked_base after = check_after_recovery();
    EXPECT_EQ(after.problems, std::vector<std::string>{});
    EXPECT_EQ(file_bytes("DUVO4"), encode_counters(after.counts));  // nothing left to recover
    EXPECT_GT(after.counts.phrase_count, 5);
    EXPECT_EQ(fs::directory_entry("DUVO4").is_regular_file(), true);
    EXPECT_EQ(std::distance(fs::directory_iterator("."), {}), 4);  // no temporary file left

    fs::current_path("../here");
    EXPECT_EQ(program("duvoinit", {}), 0) << file_bytes("../out.txt");
    EXPECT_EQ(directory_state(), links);
    EXPECT_EQ(file_bytes("../store/DUVO4"), encode_counters({1, 0, 0}));
}

// A link planted at the name of the temporary counters file (DUVO4.new): BYE, teach and
// duvoinit remove it, never write through it, and DUVO4 stays a file of its own; one put
// back each time the save removes it makes the save fail, and still nothing is written
// through it.
TEST(HostileFiles, APlantedTemporaryCountersFileIsRemovedNotFollowed) {
    temp_dir outer;
    fs::create_directory("base");
    fs::current_path("base");
    fresh_base();
    put_file("../victim", "precious\n");
    put_file("../talk.txt", "Hello\nWhat?\n");
    for (const char* program_name : {"duvo", "duvokb", "duvoinit"}) {
        SCOPED_TRACE(program_name);
        fs::create_symlink("../victim", "DUVO4.new");
        // Planted by another user, where the test can make it so.
        if (can_change_owners()) {
            ASSERT_EQ(lchown("DUVO4.new", other_user, other_user), 0);
        }
        const std::string program_name_text = program_name;
        if (program_name_text == "duvo") {
            EXPECT_EQ(conversation(), exit_bye);
        } else if (program_name_text == "duvokb") {
            EXPECT_EQ(program("duvokb", {"teach", "../talk.txt"}), 0) << file_bytes("../out.txt");
        } else {
            EXPECT_EQ(program("duvoinit", {}), 0) << file_bytes("../out.txt");
        }
        EXPECT_EQ(file_bytes("../victim"), "precious\n");
        EXPECT_FALSE(fs::is_symlink("DUVO4"));
        EXPECT_FALSE(fs::exists(fs::symlink_status("DUVO4.new")));
        EXPECT_EQ(std::distance(fs::directory_iterator("."), {}), 4);
    }

    // Someone puts the link back as often as the save removes it.
    struct planting {
        const file_calls* below = &real_file_calls();
        int times = 0;
        int planted = 0;
    } layer;
    file_calls io = forwarding_calls(layer);
    io.open = [](void* c, const char* path, int flags, mode_t mode) {
        auto& self = *static_cast<planting*>(c);
        if ((flags & O_EXCL) && self.planted < self.times) {
            ++self.planted;
            fs::create_symlink("../victim", path);
        }
        return self.below->open(self.below->context, path, flags, mode);
    };
    layer.times = 3;
    write_counters_file(io, "DUVO4", counters{7, 0, 0});
    EXPECT_EQ(layer.planted, 3);
    EXPECT_EQ(file_bytes("DUVO4"), encode_counters({7, 0, 0}));
    layer.times = 1000;
    try {
        write_counters_file(io, "DUVO4", counters{8, 0, 0});
        FAIL() << "saved";
    } catch (const failure& f) {
        EXPECT_EQ(f.number, failure_access_denied);
    }
    EXPECT_EQ(file_bytes("DUVO4"), encode_counters({7, 0, 0}));
    EXPECT_EQ(file_bytes("../victim"), "precious\n");
}

// A DUVO4 link of another user's that appears during the run: BYE refuses to write through
// it (failure 75), and the file it leads to is untouched.
TEST(HostileFiles, SavingRefusesACountersLinkOfAnotherOwner) {
    if (!can_change_owners()) GTEST_SKIP() << "needs root to give a link to another user";
    temp_dir dir;
    fresh_base();
    knowledge_state state = open_state();
    take_turns(state, {"Hello"});
    put_file("elsewhere", "untouched\n");
    fs::remove("DUVO4");
    fs::create_symlink("elsewhere", "DUVO4");
    ASSERT_EQ(lchown("DUVO4", other_user, other_user), 0);
    try {
        save_counters(state.files, state.counts);
        FAIL() << "saved through the link";
    } catch (const failure& f) {
        // The link stands where the counters file was: it is not the file the open read.
        EXPECT_EQ(f.number, failure_file_not_found);
        EXPECT_EQ(f.reason, replaced_reason);
    }
    EXPECT_EQ(file_bytes("elsewhere"), "untouched\n");
    EXPECT_TRUE(fs::is_symlink("DUVO4"));
    EXPECT_EQ(std::distance(fs::directory_iterator("."), {}), 5);
}

// Run as an ordinary user (nobody) in a directory of its own: a link that root planted is
// refused, a link of its own is followed.
TEST(HostileFiles, AsAnOrdinaryUserOnlyItsOwnLinksAreFollowed) {
    if (!can_change_owners()) GTEST_SKIP() << "needs root to become another user";
    temp_dir outer;
    fs::create_directory("base");
    fs::current_path("base");
    fresh_base();
    put_file("../elsewhere", file_bytes("DUVO2"));
    fs::remove("DUVO2");
    fs::create_symlink("../elsewhere", "DUVO2");  // root's link
    for (const auto& entry : fs::directory_iterator(".")) {
        ASSERT_EQ(lchown(entry.path().c_str(), other_user, other_user), 0);
    }
    ASSERT_EQ(chown(".", other_user, other_user), 0);
    ASSERT_EQ(chown("../elsewhere", other_user, other_user), 0);
    fs::permissions(outer.path(), fs::perms::owner_all | fs::perms::others_exec);
    ASSERT_EQ(lchown("DUVO2", 0, 0), 0);
    auto as_nobody = [](const std::function<int()>& body) {
        return in_child([&] {
            if (setgid(other_user) != 0 || setuid(other_user) != 0) return 97;
            return body();
        });
    };
    auto opens = [] {
        try {
            opened_base base = open_knowledge_base("", real_file_calls());
            close_record_files(base.files);
            return 0;
        } catch (const data_file_error& e) {
            return e.reason == "a link that belongs to another user" ? 10 : 11;
        }
    };
    EXPECT_EQ(as_nobody(opens), 10);
    ASSERT_EQ(lchown("DUVO2", other_user, other_user), 0);  // now its own
    EXPECT_EQ(as_nobody(opens), 0);
}

// Something at the pending reset's name that no duvoinit of this user's left (a FIFO,
// another user's file holding what a reset holds): it resets nothing and stays as it is,
// and each program that opens the base to write, and check, says it was left alone.
TEST(HostileFiles, APendingResetOfNoneOfTheUsersIsLeftAloneAndNamed) {
    struct planted_reset {
        std::string kind;
        std::string reason;
    };
    std::vector<planted_reset> cases{{"FIFO", "a FIFO, not a file"}};
    if (can_change_owners()) cases.push_back({"file", "a file that belongs to another user"});
    for (const planted_reset& c : cases) {
        SCOPED_TRACE(c.kind);
        temp_dir dir;
        fresh_base();
        put_file("../talk.txt", "Good morning\nMorning to you\n");
        ASSERT_EQ(program("duvokb", {"teach", "../talk.txt"}), 0) << file_bytes("../out.txt");
        if (c.kind == "FIFO") {
            plant("FIFO", "DUVO4.reset");
        } else {
            put_file("DUVO4.reset", encode_counters({1, 0, 0}));  // what a reset holds
            ASSERT_EQ(chown("DUVO4.reset", other_user, other_user), 0);
        }
        const std::string line = "DUVO4.reset: " + c.reason + "; it was left alone\n";
        const auto learned = parse_counters(file_bytes("DUVO4"));
        ASSERT_TRUE(learned.has_value());

        program("duvo", {});
        EXPECT_NE(file_bytes("../out.txt").find("duvo: " + line), std::string::npos)
            << file_bytes("../out.txt");
        EXPECT_EQ(program("duvokb", {"check"}), 0) << file_bytes("../out.txt");
        EXPECT_NE(file_bytes("../out.txt").find(line), std::string::npos)
            << file_bytes("../out.txt");
        EXPECT_EQ(program("duvokb", {"rebuild"}), 0) << file_bytes("../out.txt");
        EXPECT_NE(file_bytes("../out.txt").find("duvokb: " + line), std::string::npos)
            << file_bytes("../out.txt");

        // Not reset: what was learned is all there, and the planted file where it was.
        EXPECT_EQ(parse_counters(file_bytes("DUVO4")), learned);
        struct stat status {};
        ASSERT_EQ(lstat("DUVO4.reset", &status), 0);
        EXPECT_EQ(c.kind == "FIFO" ? S_ISFIFO(status.st_mode) : S_ISREG(status.st_mode), true);
    }
}

// In place of the turn journal: a FIFO, a device, a directory, a socket. The conversation
// program neither hangs nor fails on it: it says once that the turns are flushed in place
// and why, learns, and saves; the name is left as it was; the base checks sound.
TEST(HostileFiles, WhatIsNoFileAtTheJournalsNameTurnsTheJournalOff) {
    const std::map<std::string, std::string> kinds = {{"FIFO", "a FIFO"},
                                                      {"/dev/zero", "a link"},
                                                      {"directory", "a directory"},
                                                      {"socket", "a socket"}};
    for (const auto& [kind, what] : kinds) {
        SCOPED_TRACE(kind);
        temp_dir outer;
        fs::create_directory("base");
        fs::current_path("base");
        fresh_base();
        put_file("../talk.txt", "Hello\nWhat?\nHow are you?\nBYE\n");
        plant(kind, "DUVOJ");
        const std::string planted = directory_state().at("DUVOJ");
        EXPECT_EQ(program("duvo", {}, "../talk.txt"), 0) << file_bytes("../out.txt");
        const std::string said = file_bytes("../out.txt");
        EXPECT_NE(said.find("duvo: DUVOJ is " + what +
                            "; turns are flushed in place: a kill is safe, a power cut may "
                            "lose the last turn\n"),
                  std::string::npos)
            << said;
        EXPECT_EQ(said.find("Error"), std::string::npos) << said;
        EXPECT_EQ(parse_counters(file_bytes("DUVO4")).value().phrase_count, 4);
        EXPECT_EQ(directory_state().at("DUVOJ"), planted);
        EXPECT_EQ(program("duvokb", {"check"}), 0) << file_bytes("../out.txt");
    }
}

// A link of the user's own that led to no file when it was looked at, and leads to another
// user's file when it is opened (someone made that file, or changed the link, in between):
// what was opened is refused, for its owner.
TEST(HostileFiles, ALinkThatLedToNoFileIsCheckedAgainOnceOpened) {
    memory_files disk;
    const file_calls io = memory_file_calls(disk);
    put_link(disk, "DUVO2", "elsewhere");
    int opens = 0;
    disk.before_call = [&](file_call kind) {
        // The first open meets the link, the second looks through it and finds nothing:
        // before the third, someone else's file appears where the link leads.
        if (kind == file_call::open && ++opens == 3) {
            put_file(disk, "elsewhere", "someone else's");
            disk.entries.at("elsewhere")->owner = geteuid() + 1;
        }
    };
    const safe_open_result opened = open_data_file(io, "DUVO2", O_RDWR);
    EXPECT_EQ(opens, 3);
    EXPECT_EQ(opened.fd, -1);
    EXPECT_EQ(opened.reason, "a link to a file that belongs to another user");
    EXPECT_EQ(file_text(disk, "elsewhere"), "someone else's");
}
