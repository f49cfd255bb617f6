// Kills at random moments of rebuild, forget, merge and teach: the file calls stop for
// good at a chosen call (a write there may be cut short), as when the process is killed;
// then the base is opened as duvo opens it and must be the old base or the new one
// (rebuild, forget, merge), or the old base plus a whole batch of lines (teach), and
// sound. The seed is printed on failure; DUVO_TEST_SEED chooses another.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <random>

#include "knowledge/base_replacement.h"
#include "knowledge/checker.h"
#include "knowledge/image_learning.h"
#include "knowledge/knowledge_base.h"
#include "testing/test_seed.h"
#include "tests/base_commands_fixture.h"
#include "testing/transcript_maker.h"

using namespace duvo;
using namespace duvo::testing;

namespace {

// The process as the file system sees it: alive until call `kill_at`, then gone.
struct killing {
    const file_calls* below = &real_file_calls();
    long calls = 0;
    long kill_at = 0;  // 0: never
    bool dead = false;
    std::mt19937 random;

    bool alive() {
        if (dead) return false;
        if (++calls == kill_at) dead = true;
        return !dead;
    }
    bool killed_now() const { return calls == kill_at; }
    // A write at the moment of the kill reaches the file in part, or not at all.
    size_t torn(size_t size) { return static_cast<size_t>(random() % (size + 1)); }
};

int gone() {
    errno = EIO;
    return -1;
}

killing& of(void* context) { return *static_cast<killing*>(context); }

file_calls killing_calls(killing& world) {
    file_calls c = forwarding_calls(world);
    c.open = [](void* k, const char* path, int flags, mode_t mode) {
        const file_calls& b = *of(k).below;
        return of(k).alive() ? b.open(b.context, path, flags, mode) : gone();
    };
    c.read = [](void* k, int fd, void* buffer, size_t n) -> ssize_t {
        const file_calls& b = *of(k).below;
        return of(k).alive() ? b.read(b.context, fd, buffer, n) : gone();
    };
    c.write = [](void* k, int fd, const void* buffer, size_t n) -> ssize_t {
        const file_calls& b = *of(k).below;
        if (of(k).alive()) return b.write(b.context, fd, buffer, n);
        if (of(k).killed_now()) b.write(b.context, fd, buffer, of(k).torn(n));
        return gone();
    };
    c.pread = [](void* k, int fd, void* buffer, size_t n, off_t at) -> ssize_t {
        const file_calls& b = *of(k).below;
        return of(k).alive() ? b.pread(b.context, fd, buffer, n, at) : gone();
    };
    c.pwrite = [](void* k, int fd, const void* buffer, size_t n, off_t at) -> ssize_t {
        const file_calls& b = *of(k).below;
        if (of(k).alive()) return b.pwrite(b.context, fd, buffer, n, at);
        if (of(k).killed_now()) b.pwrite(b.context, fd, buffer, of(k).torn(n), at);
        return gone();
    };
    // A kill loses nothing the system already took: flushing to the disk is for power
    // cuts, and skipping it keeps hundreds of kills quick.
    c.fsync = [](void* k, int) { return of(k).alive() ? 0 : gone(); };
    // A killed process's files are closed by the system, its locks with them.
    c.close = [](void* k, int fd) {
        const file_calls& b = *of(k).below;
        const bool was_alive = of(k).alive();
        b.close(b.context, fd);
        return was_alive ? 0 : gone();
    };
    c.rename = [](void* k, const char* from, const char* to) {
        const file_calls& b = *of(k).below;
        return of(k).alive() ? b.rename(b.context, from, to) : gone();
    };
    c.lock = [](void* k, int fd, int operation) {
        const file_calls& b = *of(k).below;
        return of(k).alive() ? b.lock(b.context, fd, operation) : gone();
    };
    c.unlink = [](void* k, const char* path) {
        const file_calls& b = *of(k).below;
        return of(k).alive() ? b.unlink(b.context, path) : gone();
    };
    c.fstat = [](void* k, int fd, struct stat* status) {
        const file_calls& b = *of(k).below;
        return of(k).alive() ? b.fstat(b.context, fd, status) : gone();
    };
    c.lstat = [](void* k, const char* path, struct stat* status) {
        const file_calls& b = *of(k).below;
        return of(k).alive() ? b.lstat(b.context, path, status) : gone();
    };
    c.ftruncate = [](void* k, int fd, off_t length) {
        const file_calls& b = *of(k).below;
        return of(k).alive() ? b.ftruncate(b.context, fd, length) : gone();
    };
    return c;
}

const char* const base_names_here[] = {"DUVO1", "DUVO2", "DUVO3", "DUVO4"};

void keep_base(const std::string& folder) {
    std::filesystem::create_directory(folder);
    for (const char* name : base_names_here)
        std::filesystem::copy_file(name, folder + "/" + name, std::filesystem::copy_options::overwrite_existing);
}

void restore_base(const std::string& folder) {
    for (const char* name : base_names_here)
        std::filesystem::copy_file(folder + "/" + name, name, std::filesystem::copy_options::overwrite_existing);
    for (const auto& entry : std::filesystem::directory_iterator("."))
        if (entry.is_regular_file() && entry.path().filename().string().rfind("DUVO4.", 0) == 0)
            std::filesystem::remove(entry.path());
    std::filesystem::remove(change_file_name(""));
}

// Opens the base as duvo does (finishing or undoing an interrupted change) and reads it;
// without flushing to the disk, which only a power cut would need.
base_image base_after_the_kill(std::string& problems) {
    static const file_calls unflushed = [] {
        file_calls c = real_file_calls();
        c.fsync = [](void*, int) { return 0; };
        return c;
    }();
    opened_knowledge_base opened = open_knowledge_base("", unflushed);
    for (const knowledge_problem& p : check_knowledge_base(opened.files, opened.counts)) problems += p.message + "\n";
    base_image image = read_base_image(opened.files, opened.counts);
    close_record_files(opened.files);
    return image;
}

// Runs `command` once to the end, counting its calls, then `kills` times killed at a
// random call; after each kill the base must be one of `allowed` (given the image
// before and after the whole run).
void kill_at_random(const std::string& what, int kills, const std::function<void(const file_calls&)>& command,
                    const std::function<std::vector<base_image>(const base_image&, const base_image&)>& allowed) {
    const unsigned chosen = test_seed(20261222u);
    SCOPED_TRACE(what + ", " + seed_note(chosen));
    keep_base("pristine");
    const base_image before = image_on_disk();
    killing world;
    file_calls calls_through = killing_calls(world);
    command(calls_through);
    const long calls = world.calls;
    const base_image after = image_on_disk();
    ASSERT_FALSE(same_records(before, after)) << "the command changed nothing";
    const std::vector<base_image> states = allowed(before, after);

    std::mt19937 random(chosen);
    std::vector<int> seen(states.size(), 0);
    int whole_changes_waiting = 0;
    for (int k = 0; k < kills; ++k) {
        restore_base("pristine");
        world = killing{};
        world.kill_at = 1 + static_cast<long>(random() % static_cast<unsigned long>(calls));
        world.random.seed(random());
        command(calls_through);
        // A whole change waiting: the commands that only read judge the base as the next
        // open will leave it, sound, and say that the next open finishes it.
        if (waiting_change(real_file_calls(), "")) {
            ++whole_changes_waiting;
            std::ostringstream check_out, show_out, dot_out, check_err, show_err, dot_err;
            EXPECT_EQ(check_command(real_file_calls(), "", check_out, check_err), exit_done)
                << "killed at call " << world.kill_at << ": " << check_out.str();
            EXPECT_NE(check_out.str().find("an interrupted change waits in DUVOC; the next duvo"),
                      std::string::npos) << check_out.str();
            EXPECT_EQ(show_command(real_file_calls(), "", show_selection{}, show_out, show_err), exit_done)
                << show_err.str();
            EXPECT_EQ(dot_command(real_file_calls(), "", dot_out, dot_err), exit_done) << dot_err.str();
            for (const std::ostringstream* err : {&show_err, &dot_err})
                EXPECT_EQ(err->str().rfind("duvokb: an interrupted change waits in DUVOC; the next duvo", 0), 0u)
                    << err->str();
        }
        std::string problems;
        const base_image found = base_after_the_kill(problems);
        EXPECT_EQ(problems, "") << "killed at call " << world.kill_at << " of " << calls;
        bool known = false;
        for (std::size_t s = 0; s < states.size() && !known; ++s) {
            if (same_records(found, states[s])) {
                known = true;
                ++seen[s];
            }
        }
        EXPECT_TRUE(known) << "killed at call " << world.kill_at << " of " << calls
                           << ": the base is neither as it was nor a whole change";
        if (::testing::Test::HasFailure()) return;
    }
    // The kills fell both before and after the change was made whole.
    EXPECT_GT(seen.front(), 0);
    EXPECT_GT(seen.back(), 0);
    EXPECT_GT(whole_changes_waiting, 0);
}

std::vector<base_image> old_or_new(const base_image& before, const base_image& after) { return {before, after}; }

std::string lesson(std::size_t lines) {
    return make_large_transcript(corpus_excerpt_lines(DUVO_SOURCE_DIR), lines);
}

class KillTest : public ::testing::Test {
protected:
    temp_dir dir;
    void SetUp() override {
        make_fresh_base();
        ASSERT_EQ(teach_text(ascending_lines(300) + "\n" + lesson(1500)).status, exit_done);
    }
};

TEST_F(KillTest, RebuildLeavesTheOldBaseOrTheNewOne) {
    kill_at_random("rebuild", 120, [](const file_calls& io) {
        std::ostringstream out, err;
        rebuild_command(io, "", out, err);
    }, old_or_new);
}

TEST_F(KillTest, ForgetLeavesTheOldBaseOrTheNewOne) {
    const std::string sentence(phrase_text(image_on_disk().phrases[2]));
    kill_at_random("forget", 120, [&](const file_calls& io) {
        std::ostringstream out, err;
        forget_command(io, "", {sentence}, out, err);
    }, old_or_new);
}

TEST_F(KillTest, MergeLeavesTheOldBaseOrTheNewOne) {
    std::filesystem::create_directory("other");
    std::filesystem::current_path("other");
    make_fresh_base();
    ASSERT_EQ(teach_text(different_lines(400) + "\n" + lesson(700)).status, exit_done);
    std::filesystem::current_path("..");
    kill_at_random("merge", 120, [](const file_calls& io) {
        std::ostringstream out, err;
        merge_command(io, "", "other", "", out, err);
    }, old_or_new);
}

TEST_F(KillTest, TeachLeavesTheOldBasePlusWholeBatchesOfLines) {
    const std::string transcript = lesson(1200) + different_lines(300);
    put_file("more.txt", transcript);
    teach_options options;
    options.batch_lines = 100;
    kill_at_random("teach", 150, [&](const file_calls& io) {
        std::ostringstream out, err;
        teach_command(io, "more.txt", "", out, err, options);
    }, [&](const base_image& before, const base_image&) {
        // The base after each batch, learned the same way in memory.
        std::vector<base_image> states{before};
        image_learner learner = start_learning(before);
        teach_transcript_in_memory(learner, transcript, "", options,
                                   [&](image_learner& l, std::size_t) { states.push_back(l.image); });
        if (!same_records(states.back(), learner.image)) states.push_back(learner.image);
        return states;
    });
}

}  // namespace
