// duvoinit over an existing knowledge base either completes or leaves the base as it was:
// a fault at any one of its file calls leaves the base byte for byte as it was or, once the
// next open has finished the reset, fresh; so does a kill at any of its calls.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include "init/initialise.h"
#include "knowledge/base_reset.h"
#include "tests/reliability_fixture.h"

using namespace duvo;
using namespace duvo::testing;
namespace fs = std::filesystem;

namespace {

// File calls that count every call and, at call `at`, fail it with EIO (or end the process
// there, as a kill would).
namespace faulty {
int calls = 0;
int at = 0;
bool kill_instead = false;

bool strikes() {
    if (++calls != at) return false;
    if (kill_instead) _exit(9);
    errno = EIO;
    return true;
}

const file_calls& io() {
    static const file_calls calls_table = [] {
        file_calls c{};
        c.open = [](const char* p, int f, mode_t m) { return strikes() ? -1 : real_file_calls().open(p, f, m); };
        c.read = [](int fd, void* b, size_t n) -> ssize_t { return strikes() ? -1 : real_file_calls().read(fd, b, n); };
        c.write = [](int fd, const void* b, size_t n) -> ssize_t {
            return strikes() ? -1 : real_file_calls().write(fd, b, n);
        };
        c.pread = [](int fd, void* b, size_t n, off_t o) -> ssize_t {
            return strikes() ? -1 : real_file_calls().pread(fd, b, n, o);
        };
        c.pwrite = [](int fd, const void* b, size_t n, off_t o) -> ssize_t {
            return strikes() ? -1 : real_file_calls().pwrite(fd, b, n, o);
        };
        c.fsync = [](int fd) { return strikes() ? -1 : real_file_calls().fsync(fd); };
        c.close = [](int fd) {
            const bool fails = strikes();  // the descriptor is gone either way, as in close(2)
            const int result = real_file_calls().close(fd);
            return fails ? -1 : result;
        };
        c.rename = [](const char* a, const char* b) { return strikes() ? -1 : real_file_calls().rename(a, b); };
        c.flock = [](int fd, int op) { return strikes() ? -1 : real_file_calls().flock(fd, op); };
        c.unlink = [](const char* p) { return strikes() ? -1 : real_file_calls().unlink(p); };
        c.fstat = [](int fd, struct stat* s) { return strikes() ? -1 : real_file_calls().fstat(fd, s); };
        return c;
    }();
    return calls_table;
}
}  // namespace faulty

std::map<std::string, std::string> files_here() {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(".")) files[entry.path().filename().string()] = file_bytes(entry.path());
    return files;
}

// A base with something in every file, more phrases than the reset keeps reachable.
std::map<std::string, std::string> learned_base() {
    write_base(sound_base());
    knowledge_state state = open_state();
    take_turns(state, sample_lines());
    save_counters(state.files, state.counts);
    return files_here();
}

void put_back(const std::map<std::string, std::string>& files) {
    for (const auto& entry : fs::directory_iterator(".")) fs::remove_all(entry.path());
    for (const auto& [name, bytes] : files) put_file(name, bytes);
}

// duvoinit's work through the faulty calls; false when a failure ended it.
bool reset_through_faults() {
    try {
        knowledge_files files = create_knowledge_base("", faulty::io());
        close_record_files(files);
        return true;
    } catch (const failure&) {
        return false;
    }
}

enum class left { old_base, fresh_base };

// What a fault left, by what the next open finds: the old base byte for byte, or a fresh
// one whose records beyond record 1 are those of the old base.
left what_was_left(const std::map<std::string, std::string>& old, bool temporaries_allowed) {
    std::map<std::string, std::string> now = files_here();
    if (temporaries_allowed) std::erase_if(now, [](const auto& f) { return f.first.find(".new-") != std::string::npos; });
    if (now == old) return left::old_base;
    opened_knowledge_base base = open_knowledge_base("");
    const std::vector<std::string> problems = messages(check_knowledge_base(base.files, base.counts));
    close_record_files(base.files);
    EXPECT_EQ(base.counts, (counters{1, 0, 0}));
    EXPECT_EQ(problems, std::vector<std::string>{});
    now = files_here();
    if (temporaries_allowed) std::erase_if(now, [](const auto& f) { return f.first.find(".new-") != std::string::npos; });
    auto root = encode_phrase({"HI THERE!"});
    EXPECT_EQ(now["DUVO1"], std::string(root.begin(), root.end()) + old.at("DUVO1").substr(phrase_record_length));
    EXPECT_EQ(now["DUVO2"], old.at("DUVO2"));
    EXPECT_EQ(now["DUVO3"], old.at("DUVO3"));
    EXPECT_EQ(now["DUVO4"], encode_counters({1, 0, 0}));
    EXPECT_EQ(now.size(), 4u) << "left behind: " << now.rbegin()->first;
    return left::fresh_base;
}

}  // namespace

TEST(BaseReset, AFaultAtAnyCallLeavesTheOldBaseOrAFreshOne) {
    temp_dir dir;
    const auto old = learned_base();
    int olds = 0, freshes = 0;
    for (int n = 1;; ++n) {
        SCOPED_TRACE("fault at call " + std::to_string(n));
        put_back(old);
        faulty::calls = 0;
        faulty::at = n;
        const bool done = reset_through_faults();
        faulty::at = 0;
        if (faulty::calls < n) {  // no fault was met: the reset is whole
            ASSERT_TRUE(done);
            EXPECT_EQ(what_was_left(old, false), left::fresh_base);
            break;
        }
        (what_was_left(old, false) == left::old_base ? olds : freshes) += 1;
    }
    // Faults before record 1 is written, and faults after the counters are in place.
    EXPECT_GT(olds, 5);
    EXPECT_GT(freshes, 0);
}

TEST(BaseReset, AKillAtAnyCallLeavesTheOldBaseOrAFreshOne) {
    temp_dir dir;
    const auto old = learned_base();
    int olds = 0, freshes = 0;
    for (int n = 1; n < 200; ++n) {
        SCOPED_TRACE("killed at call " + std::to_string(n));
        put_back(old);
        const int status = in_child([n] {
            faulty::calls = 0;
            faulty::at = n;
            faulty::kill_instead = true;
            return reset_through_faults() ? 0 : 1;
        });
        if (status == 0) {  // ran to its end before call n
            EXPECT_EQ(what_was_left(old, false), left::fresh_base);
            break;
        }
        ASSERT_EQ(status, 9);
        (what_was_left(old, true) == left::old_base ? olds : freshes) += 1;
    }
    EXPECT_GT(olds, 5);
    EXPECT_GT(freshes, 0);
}

// In an empty directory a failure leaves nothing behind, or a fresh base.
TEST(BaseReset, AFaultInAnEmptyDirectoryLeavesNothingOrAFreshBase) {
    temp_dir dir;
    for (int n = 1;; ++n) {
        SCOPED_TRACE("fault at call " + std::to_string(n));
        put_back({});
        faulty::calls = 0;
        faulty::at = n;
        const bool done = reset_through_faults();
        faulty::at = 0;
        const auto now = files_here();
        if (!done && now.empty()) continue;
        checked_base after = check_after_recovery();
        EXPECT_EQ(after.counts, (counters{1, 0, 0}));
        EXPECT_EQ(after.problems, std::vector<std::string>{});
        EXPECT_EQ(files_here().size(), 4u);
        if (faulty::calls < n) break;
    }
}

// Only a pending reset of this user's that holds the initial counters resets anything.
TEST(BaseReset, APendingResetFileOfAnotherKindResetsNothing) {
    temp_dir dir;
    const auto old = learned_base();
    struct pending_case {
        const char* name;
        std::string bytes;
        bool others;
    } cases[] = {
        {"other counters", encode_counters({5, 0, 0}), false},
        {"another user's", encode_counters({1, 0, 0}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.others && geteuid() != 0) continue;  // needs root to give the file away
        put_back(old);
        put_file("DUVO4.reset", c.bytes);
        if (c.others) {
            ASSERT_EQ(chown("DUVO4.reset", 65534, 65534), 0);
        }
        opened_knowledge_base base = open_knowledge_base("");
        close_record_files(base.files);
        EXPECT_NE(base.counts, (counters{1, 0, 0}));
        auto now = files_here();
        now.erase("DUVO4.reset");
        EXPECT_EQ(now, old);
    }
}
