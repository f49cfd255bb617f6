// Kills at random moments of rebuild, forget, merge and teach: the file calls stop for
// good at a chosen call (a write there may be cut short), as when the process is killed;
// then the base is opened as duvo opens it and must be the old base or the new one
// (rebuild, forget, merge), or the old base plus a whole batch of lines (teach), and
// sound. The seed is printed on failure; DUVO_TEST_SEED chooses another.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <random>

#include "host/memory_files.h"
#include "knowledge/image_learning.h"
#include "storage/base_replacement.h"
#include "storage/checker.h"
#include "storage/knowledge_base.h"
#include "testing/test_seed.h"
#include "testing/transcript_maker.h"
#include "tests/base_commands_fixture.h"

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
        std::filesystem::copy_file(name, folder + "/" + name,
                                   std::filesystem::copy_options::overwrite_existing);
}

void restore_base(const std::string& folder) {
    for (const char* name : base_names_here)
        std::filesystem::copy_file(folder + "/" + name, name,
                                   std::filesystem::copy_options::overwrite_existing);
    for (const auto& entry : std::filesystem::directory_iterator("."))
        if (entry.is_regular_file() && entry.path().filename().string().rfind("DUVO4.", 0) == 0)
            std::filesystem::remove(entry.path());
    std::filesystem::remove(change_file_name(""));
}

// Opens the base as duvo does (finishing or undoing an interrupted change) and reads it;
// without flushing to the disk, which only a power cut would need.
// The base as the open for writing finds it through `io`, the checker's problems with it
// added to `problems`.
base_image opened_image(const file_calls& io, std::string& problems) {
    opened_base opened = open_knowledge_base("", io);
    for (const knowledge_problem& p : check_knowledge_base(opened.files, opened.counts))
        problems += p.message + "\n";
    base_image image = read_base_image(opened.files, opened.counts);
    close_record_files(opened.files);
    return image;
}

base_image base_after_the_kill(std::string& problems) {
    static const file_calls unflushed = [] {
        file_calls c = real_file_calls();
        c.fsync = [](void*, int) { return 0; };
        return c;
    }();
    return opened_image(unflushed, problems);
}

// Runs `command` once to the end, counting its calls, then `kills` times killed at a
// random call; after each kill the base must be one of `allowed` (given the image
// before and after the whole run).
void kill_at_random(
    const std::string& what, int kills, const std::function<void(const file_calls&)>& command,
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
                      std::string::npos)
                << check_out.str();
            EXPECT_EQ(show_command(real_file_calls(), "", show_selection{}, show_out, show_err),
                      exit_done)
                << show_err.str();
            EXPECT_EQ(dot_command(real_file_calls(), "", dot_out, dot_err), exit_done)
                << dot_err.str();
            for (const std::ostringstream* err : {&show_err, &dot_err})
                EXPECT_EQ(err->str().rfind(
                              "duvokb: an interrupted change waits in DUVOC; the next duvo", 0),
                          0u)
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

std::vector<base_image> old_or_new(const base_image& before, const base_image& after) {
    return {before, after};
}

std::string lesson(std::size_t lines) {
    return make_large_transcript(corpus_excerpt_lines(DUVO_SOURCE_DIR), lines);
}

// The bases that teach may leave: the one before, then the base after each batch of the
// transcript, learned the same way in memory.
std::vector<base_image> states_after_each_batch(const base_image& before,
                                                const std::string& transcript,
                                                const teach_options& options) {
    std::vector<base_image> states{before};
    image_learner learner = start_learning(before);
    teach_transcript_in_memory(learner, transcript, "", options,
                               [&](image_learner& l, std::size_t) { states.push_back(l.image); });
    if (!same_records(states.back(), learner.image)) states.push_back(learner.image);
    return states;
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
    kill_at_random(
        "rebuild", 120,
        [](const file_calls& io) {
            std::ostringstream out, err;
            rebuild_command(io, "", out, err);
        },
        old_or_new);
}

TEST_F(KillTest, ForgetLeavesTheOldBaseOrTheNewOne) {
    const std::string sentence(phrase_text(image_on_disk().phrases[2]));
    kill_at_random(
        "forget", 120,
        [&](const file_calls& io) {
            std::ostringstream out, err;
            forget_command(io, "", {sentence}, out, err);
        },
        old_or_new);
}

TEST_F(KillTest, MergeLeavesTheOldBaseOrTheNewOne) {
    std::filesystem::create_directory("other");
    std::filesystem::current_path("other");
    make_fresh_base();
    ASSERT_EQ(teach_text(different_lines(400) + "\n" + lesson(700)).status, exit_done);
    std::filesystem::current_path("..");
    kill_at_random(
        "merge", 120,
        [](const file_calls& io) {
            std::ostringstream out, err;
            merge_command(io, "", "other", "", out, err);
        },
        old_or_new);
}

TEST_F(KillTest, TeachLeavesTheOldBasePlusWholeBatchesOfLines) {
    const std::string transcript = lesson(1200) + different_lines(300);
    put_file("more.txt", transcript);
    teach_options options;
    options.batch_lines = 100;
    kill_at_random(
        "teach", 150,
        [&](const file_calls& io) {
            std::ostringstream out, err;
            teach_command(io, "more.txt", "", out, err, options);
        },
        [&](const base_image& before, const base_image&) {
            return states_after_each_batch(before, transcript, options);
        });
}

}  // namespace

// The same commands, and duvokb check --repair and import, on a disk in memory whose power
// is cut at every call that changes or flushes something: the unflushed writes and names
// dropped, or for two seeds kept in part (writes torn at sectors). The next open must find
// a sound base that is one the command could leave, and holding every batch that was
// whole before the cut (a change whose change file was removed).
namespace {

using disk_image = std::map<std::string, std::string>;

constexpr file_call_set power_cut_points =
    calls_of({file_call::pwrite, file_call::write, file_call::fsync, file_call::rename,
              file_call::unlink, file_call::ftruncate, file_call::open});

disk_image image_of(const memory_files& disk) {
    disk_image image;
    for (const std::string& name : file_names(disk)) image[name] = file_text(disk, name);
    return image;
}

// A disk in memory holding `image`, flushed.
struct memory_disk {
    memory_files disk;
    const file_calls io = memory_file_calls(disk);
    explicit memory_disk(const disk_image& image) {
        disk.directories.insert("other");
        for (const auto& [name, bytes] : image) put_file(disk, name, bytes);
    }
};

// The calls of a command, counting the cut points and noting after which of them each
// change was whole (its change file removed).
struct change_watch {
    const file_calls* below = nullptr;
    memory_files* disk = nullptr;
    std::vector<long> changes_whole;
    long points = 0;
};

change_watch& watch_of(void* context) { return *static_cast<change_watch*>(context); }

file_calls watched_calls(change_watch& watch) {
    file_calls c = forwarding_calls(watch);
    c.unlink = [](void* w, const char* path) {
        const file_calls& b = *watch_of(w).below;
        const int result = b.unlink(b.context, path);
        if (result == 0 && change_file_name("") == path)
            watch_of(w).changes_whole.push_back(watch_of(w).points);
        return result;
    };
    return c;
}

void cut_at_every_call(
    const std::string& what, const disk_image& start,
    const std::function<void(const file_calls&)>& command,
    const std::function<std::vector<base_image>(const base_image&, const base_image&)>& allowed) {
    const unsigned first_seed = test_seed(20261225u);
    SCOPED_TRACE(what + ", " + seed_note(first_seed));
    base_image before, after;
    std::vector<long> changes_whole;
    long points = 0;
    {
        memory_disk on(start);
        std::string problems;
        before = opened_image(on.io, problems);
        change_watch watch;
        watch.below = &on.io;
        watch.disk = &on.disk;
        on.disk.before_call = [&](file_call kind) {
            if (power_cut_points & (1u << static_cast<unsigned>(kind))) ++watch.points;
        };
        const file_calls calls = watched_calls(watch);
        command(calls);
        on.disk.before_call = nullptr;
        after = opened_image(on.io, problems);
        ASSERT_EQ(problems, "");
        changes_whole = watch.changes_whole;
        points = watch.points;
    }
    ASSERT_FALSE(same_records(before, after)) << "the command changed nothing";
    const std::vector<base_image> states = allowed(before, after);
    ASSERT_GE(states.size(), changes_whole.size());
    std::printf("%s: power cut at each of %ld calls, 3 ways; %zu changes\n", what.c_str(), points,
                changes_whole.size());
    for (long k = 1; k <= points; ++k) {
        for (unsigned way = 0; way < 3; ++way) {
            SCOPED_TRACE("power cut at call " + std::to_string(k) + " of " +
                         std::to_string(points) + ", way " + std::to_string(way));
            memory_disk on(start);
            inject_fault(on.disk, {power_cut_points, static_cast<int>(k), EIO, -1, true});
            try {
                command(on.io);
            } catch (...) {
            }
            cut_power(on.disk, way == 0 ? power_cut_kind::drop_all : power_cut_kind::keep_random,
                      first_seed + way * 104729u + static_cast<unsigned>(k));
            std::string problems;
            base_image found;
            try {
                found = opened_image(on.io, problems);
            } catch (const data_file_error& e) {
                ADD_FAILURE() << "refused: " << describe_data_file_error(e);
                return;
            }
            EXPECT_EQ(problems, "");
            // The changes whole before call k are all there.
            std::size_t whole = 0;
            while (whole < changes_whole.size() && changes_whole[whole] < k) ++whole;
            bool known = false;
            for (std::size_t s = whole; s < states.size() && !known; ++s)
                known = same_records(found, states[s]);
            EXPECT_TRUE(known) << "not a base the command could leave with its " << whole
                               << " whole changes";
            if (::testing::Test::HasFailure()) return;
        }
    }
}

disk_image taught_base(std::size_t lines) {
    memory_files disk;
    const file_calls io = memory_file_calls(disk);
    knowledge_files made = create_knowledge_base("", io);
    close_record_files(made);
    put_file(disk, "lesson.txt", ascending_lines(60) + "\n" + lesson(lines));
    std::ostringstream out, err;
    EXPECT_EQ(teach_command(io, "lesson.txt", "", out, err), exit_done) << err.str();
    disk_image image = image_of(disk);
    image.erase("lesson.txt");
    return image;
}

}  // namespace

TEST(PowerCut, TeachKeepsEveryWholeBatch) {
    disk_image start = taught_base(200);
    const std::string transcript = lesson(300) + different_lines(60);
    start["more.txt"] = transcript;
    teach_options options;
    options.batch_lines = 100;
    cut_at_every_call(
        "teach", start,
        [&](const file_calls& io) {
            std::ostringstream out, err;
            teach_command(io, "more.txt", "", out, err, options);
        },
        [&](const base_image& before, const base_image&) {
            return states_after_each_batch(before, transcript, options);
        });
}

TEST(PowerCut, TeachingOneLineIntoAFreshBase) {
    memory_files disk;
    const file_calls io = memory_file_calls(disk);
    knowledge_files made = create_knowledge_base("", io);
    close_record_files(made);
    disk_image start = image_of(disk);
    start["one.txt"] = "Hello there, how are you?\n";
    cut_at_every_call(
        "teach one line", start,
        [](const file_calls& calls) {
            std::ostringstream out, err;
            teach_command(calls, "one.txt", "", out, err);
        },
        old_or_new);
}

TEST(PowerCut, RebuildForgetAndRepairLeaveTheOldBaseOrTheNewOne) {
    const disk_image start = taught_base(150);
    cut_at_every_call(
        "rebuild", start,
        [](const file_calls& io) {
            std::ostringstream out, err;
            rebuild_command(io, "", out, err);
        },
        old_or_new);
    std::string sentence;
    {
        memory_disk on(start);
        std::string problems;
        sentence = std::string(phrase_text(opened_image(on.io, problems).phrases[2]));
    }
    cut_at_every_call(
        "forget", start,
        [&](const file_calls& io) {
            std::ostringstream out, err;
            forget_command(io, "", {sentence}, out, err);
        },
        old_or_new);
    // Counters left behind the records, as a run that ended without saving them leaves them:
    // the repair saves the raised ones; a cut leaves the old line or the new, and once the
    // repair has returned, the new.
    disk_image behind = start;
    behind["DUVO4"] = encode_counters({1, 0, 0});
    std::string repaired;
    long points = 0;
    {
        memory_disk on(behind);
        on.disk.before_call = [&](file_call kind) {
            if (power_cut_points & (1u << static_cast<unsigned>(kind))) ++points;
        };
        std::ostringstream out, err;
        ASSERT_EQ(repair_command(on.io, "", out, err), exit_done) << err.str();
        repaired = file_text(on.disk, "DUVO4");
        ASSERT_NE(repaired, behind["DUVO4"]);
    }
    for (long k = 1; k <= points; ++k) {
        for (unsigned way = 0; way < 3; ++way) {
            SCOPED_TRACE("check --repair, power cut at call " + std::to_string(k) + ", way " +
                         std::to_string(way));
            memory_disk on(behind);
            inject_fault(on.disk, {power_cut_points, static_cast<int>(k), EIO, -1, true});
            std::ostringstream out, err;
            bool returned = false;
            try {
                returned = repair_command(on.io, "", out, err) == exit_done && !on.disk.stopped;
            } catch (...) {
            }
            cut_power(on.disk, way == 0 ? power_cut_kind::drop_all : power_cut_kind::keep_random,
                      77u * k + way);
            const std::string line = file_text(on.disk, "DUVO4");
            EXPECT_TRUE(line == repaired || (!returned && line == behind["DUVO4"])) << line;
            std::string problems;
            try {
                opened_image(on.io, problems);
            } catch (const data_file_error& e) {
                problems = "refused: " + describe_data_file_error(e);
            }
            EXPECT_EQ(problems, "");
            if (::testing::Test::HasFailure()) return;
        }
    }
}

// import makes a base where there was none: after a power cut at any of its calls there is
// no base (the counters file missing, and import may be run again) or the whole imported
// one, sound; the whole one once import has reported it done.
TEST(PowerCut, ImportLeavesNoBaseOrTheWholeOne) {
    const disk_image taught = taught_base(150);
    std::string text;
    {
        memory_disk on(taught);
        std::ostringstream out, err;
        ASSERT_EQ(export_command(on.io, "", "base.txt", out, err), exit_done) << err.str();
        text = file_text(on.disk, "base.txt");
    }
    base_image imported;
    long points = 0;
    {
        memory_disk on({{"base.txt", text}});
        on.disk.before_call = [&](file_call kind) {
            if (power_cut_points & (1u << static_cast<unsigned>(kind))) ++points;
        };
        std::ostringstream out, err;
        ASSERT_EQ(import_command(on.io, "base.txt", "", out, err), exit_done) << err.str();
        on.disk.before_call = nullptr;
        std::string problems;
        imported = opened_image(on.io, problems);
    }
    const unsigned first_seed = test_seed(20261225u);
    SCOPED_TRACE(seed_note(first_seed));
    for (long k = 1; k <= points; ++k) {
        for (unsigned way = 0; way < 3; ++way) {
            SCOPED_TRACE("import, power cut at call " + std::to_string(k) + ", way " +
                         std::to_string(way));
            memory_disk on({{"base.txt", text}});
            inject_fault(on.disk, {power_cut_points, static_cast<int>(k), EIO, -1, true});
            bool done = false;
            try {
                std::ostringstream out, err;
                done = import_command(on.io, "base.txt", "", out, err) == exit_done &&
                       !on.disk.stopped;
            } catch (...) {
            }
            cut_power(on.disk, way == 0 ? power_cut_kind::drop_all : power_cut_kind::keep_random,
                      first_seed + way * 104729u + static_cast<unsigned>(k));
            if (!has_file(on.disk, "DUVO4")) {
                EXPECT_FALSE(done);
                std::ostringstream out, err;
                for (const char* name : {"DUVO1", "DUVO2", "DUVO3"})
                    on.io.unlink(on.io.context, name);
                EXPECT_EQ(import_command(on.io, "base.txt", "", out, err), exit_done) << err.str();
                continue;
            }
            std::string problems;
            base_image found;
            try {
                found = opened_image(on.io, problems);
            } catch (const data_file_error& e) {
                FAIL() << "refused: " << describe_data_file_error(e);
            }
            EXPECT_EQ(problems, "");
            EXPECT_TRUE(same_records(found, imported));
            if (::testing::Test::HasFailure()) return;
        }
    }
}

TEST(PowerCut, MergeLeavesTheOldBaseOrTheNewOne) {
    disk_image start = taught_base(150);
    memory_files other;
    {
        const file_calls io = memory_file_calls(other);
        knowledge_files made = create_knowledge_base("", io);
        close_record_files(made);
        put_file(other, "lesson.txt", different_lines(80));
        std::ostringstream out, err;
        ASSERT_EQ(teach_command(io, "lesson.txt", "", out, err), exit_done) << err.str();
    }
    for (const char* name : {"DUVO1", "DUVO2", "DUVO3", "DUVO4"})
        start[std::string("other/") + name] = file_text(other, name);
    cut_at_every_call(
        "merge", start,
        [](const file_calls& io) {
            std::ostringstream out, err;
            merge_command(io, "", "other", "", out, err);
        },
        old_or_new);
}
