// duvoinit over an existing knowledge base either completes or leaves the base as it was:
// a fault at any one of its file calls leaves the base byte for byte as it was or, once the
// next open has finished the reset, fresh; so does a stop (a kill) at any of its calls.
// On the file system in memory, which fails or stops the Nth call on demand.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>

#include "host/memory_files.h"
#include "init/initialise.h"
#include "storage/base_reset.h"
#include "testing/test_seed.h"
#include "tests/reliability_fixture.h"

using namespace duvo;
using namespace duvo::testing;

namespace {

using disk_image = std::map<std::string, std::string>;

disk_image image_of(const memory_files& disk) {
    disk_image image;
    for (const std::string& name : file_names(disk)) image[name] = file_text(disk, name);
    return image;
}

// A base with something in every file, more phrases than the reset keeps reachable.
disk_image learned_base() {
    memory_files disk;
    const file_calls io = memory_file_calls(disk);
    knowledge_files made = create_knowledge_base("", io);
    close_record_files(made);
    knowledge_state state = open_state(io);
    take_turns(state, sample_lines());
    save_counters(state.files, state.counts);
    return image_of(disk);
}

// A disk holding `image`.
struct disk_with {
    memory_files disk;
    const file_calls io = memory_file_calls(disk);
    explicit disk_with(const disk_image& image) {
        for (const auto& [name, bytes] : image) put_file(disk, name, bytes);
    }
};

// duvoinit's work with call `n` failing (or, with `stop`, the disk stopped there); whether
// a fault was met at all.
bool reset_with_fault(disk_with& on, int n, bool stop) {
    file_fault fault;
    fault.nth = n;
    fault.stop_there = stop;
    inject_fault(on.disk, fault);
    try {
        knowledge_files files = create_knowledge_base("", on.io);
        close_record_files(files);
    } catch (const failure&) {
    }
    const bool met = on.disk.counted >= n;
    clear_fault(on.disk);
    return met;
}

enum class left { old_base, fresh_base };

// What a fault left, by what the next open finds: the old base byte for byte, or a fresh
// one whose records beyond record 1 are those of the old base, and nothing else beside.
left what_was_left(disk_with& on, const disk_image& old) {
    disk_image now = image_of(on.disk);
    // A stop may leave the temporary counters file; the next open removes it.
    now.erase(counters_temporary_name("DUVO4"));
    if (now == old) return left::old_base;
    opened_base base = open_knowledge_base("", on.io);
    const std::vector<std::string> problems =
        messages(check_knowledge_base(base.files, base.counts));
    close_record_files(base.files);
    EXPECT_EQ(base.counts, (counters{1, 0, 0}));
    EXPECT_EQ(problems, std::vector<std::string>{});
    now = image_of(on.disk);
    const auto root = encode_phrase({"HI THERE!"});
    EXPECT_EQ(now["DUVO1"],
              std::string(root.begin(), root.end()) + old.at("DUVO1").substr(phrase_record_length));
    EXPECT_EQ(now["DUVO2"], old.at("DUVO2"));
    EXPECT_EQ(now["DUVO3"], old.at("DUVO3"));
    EXPECT_EQ(now["DUVO4"], encode_counters({1, 0, 0}));
    EXPECT_EQ(file_names(on.disk), (std::vector<std::string>{"DUVO1", "DUVO2", "DUVO3", "DUVO4"}));
    return left::fresh_base;
}

}  // namespace

TEST(BaseReset, AFaultOrAStopAtAnyCallLeavesTheOldBaseOrAFreshOne) {
    const disk_image old = learned_base();
    for (const bool stop : {false, true}) {
        int olds = 0, freshes = 0;
        for (int n = 1;; ++n) {
            SCOPED_TRACE((stop ? "stopped at call " : "fault at call ") + std::to_string(n));
            disk_with on(old);
            const bool met = reset_with_fault(on, n, stop);
            const left result = what_was_left(on, old);
            if (!met) {  // no fault was met: the reset ran whole
                EXPECT_EQ(result, left::fresh_base);
                break;
            }
            (result == left::old_base ? olds : freshes) += 1;
        }
        // Faults before record 1 is written, and faults after the counters are in place.
        EXPECT_GT(olds, 5);
        EXPECT_GT(freshes, 0);
    }
}

// Where there was no base, a failure leaves nothing behind, or a fresh base.
TEST(BaseReset, AFaultWhereThereWasNoBaseLeavesNothingOrAFreshBase) {
    for (int n = 1;; ++n) {
        SCOPED_TRACE("fault at call " + std::to_string(n));
        disk_with on({});
        const bool met = reset_with_fault(on, n, false);
        if (met && file_names(on.disk).empty()) continue;
        checked_base after = check_after_recovery("", on.io);
        EXPECT_EQ(after.counts, (counters{1, 0, 0}));
        EXPECT_EQ(after.problems, std::vector<std::string>{});
        EXPECT_EQ(file_names(on.disk).size(), 4u);
        if (!met) break;
    }
}

// Only a pending reset of this user's that holds the initial counters resets anything.
TEST(BaseReset, APendingResetFileOfAnotherKindResetsNothing) {
    const disk_image old = learned_base();
    {
        disk_with on(old);
        put_file(on.disk, "DUVO4.reset", encode_counters({5, 0, 0}));
        opened_base base = open_knowledge_base("", on.io);
        close_record_files(base.files);
        EXPECT_NE(base.counts, (counters{1, 0, 0}));
        disk_image now = image_of(on.disk);
        now.erase("DUVO4.reset");
        EXPECT_EQ(now, old);
    }
    if (geteuid() != 0) return;  // giving a real file away needs root
    temp_dir dir;
    for (const auto& [name, bytes] : old) put_file(name, bytes);
    put_file("DUVO4.reset", encode_counters({1, 0, 0}));
    ASSERT_EQ(chown("DUVO4.reset", 65534, 65534), 0);
    opened_base base = open_knowledge_base("", real_file_calls());
    close_record_files(base.files);
    EXPECT_NE(base.counts, (counters{1, 0, 0}));
    EXPECT_EQ(file_bytes("DUVO1"), old.at("DUVO1"));
    EXPECT_EQ(file_bytes("DUVO4"), old.at("DUVO4"));
}

// A power cut at every call of duvoinit, over a learned base and where there was none,
// with the unflushed writes and names dropped or, for several seeds, kept in part: the
// next open finds the old base or a fresh one, sound; fresh once duvoinit has returned.
// Where there was none, a cut before it returned may leave no base (a file missing), and
// duvoinit then makes one.
TEST(BaseReset, APowerCutAtAnyCallLeavesTheOldBaseOrAFreshOne) {
    const unsigned first_seed = test_seed(20261225u);
    SCOPED_TRACE(seed_note(first_seed));
    const disk_image old = learned_base();
    for (const bool had_base : {true, false}) {
        int olds = 0, freshes = 0;
        for (int n = 1;; ++n) {
            bool done = false;
            for (unsigned way = 0; way < 4; ++way) {
                SCOPED_TRACE(std::string(had_base ? "over a base" : "where there was none") +
                             ", power cut at call " + std::to_string(n) + ", way " +
                             std::to_string(way));
                disk_with on(had_base ? old : disk_image{});
                done = !reset_with_fault(on, n, true);
                cut_power(on.disk,
                          way == 0 ? power_cut_kind::drop_all : power_cut_kind::keep_random,
                          first_seed + way * 7919u + static_cast<unsigned>(n));
                try {
                    opened_base base = open_knowledge_base("", on.io);
                    EXPECT_EQ(messages(check_knowledge_base(base.files, base.counts)),
                              std::vector<std::string>{});
                    const bool fresh = base.counts == counters{1, 0, 0};
                    close_record_files(base.files);
                    if (!fresh) {
                        EXPECT_FALSE(done) << "duvoinit returned, and the base is not fresh";
                        EXPECT_TRUE(had_base);
                        EXPECT_EQ(file_text(on.disk, "DUVO1"), old.at("DUVO1"));
                        EXPECT_EQ(file_text(on.disk, "DUVO2"), old.at("DUVO2"));
                        EXPECT_EQ(file_text(on.disk, "DUVO3"), old.at("DUVO3"));
                    } else {
                        const auto root = encode_phrase({"HI THERE!"});
                        EXPECT_EQ(file_text(on.disk, "DUVO1").substr(0, phrase_record_length),
                                  std::string(root.begin(), root.end()));
                    }
                    (fresh ? freshes : olds) += 1;
                } catch (const data_file_error& e) {
                    // Only a base that was never there may be missing a file.
                    EXPECT_FALSE(had_base || done) << describe_data_file_error(e);
                    EXPECT_FALSE(e.in_use);
                    knowledge_files made = create_knowledge_base("", on.io);
                    close_record_files(made);
                    EXPECT_EQ(check_after_recovery("", on.io).problems, std::vector<std::string>{});
                }
                if (::testing::Test::HasFailure()) return;
            }
            if (done) break;
        }
        if (had_base) {
            EXPECT_GT(olds, 0);
        }
        EXPECT_GT(freshes, 0);
    }
}
