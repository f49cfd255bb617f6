// Opening a knowledge base after a run that did not save its counters: the recovery of the
// counters, and the one-writer lock of duvo and duvoinit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>

#include "host/memory_files.h"
#include "init/initialise.h"
#include "storage/base_reset.h"
#include "storage/counters_file.h"
#include "storage/file_safety.h"
#include "storage/opened_base.h"
#include "storage/recovery.h"
#include "testing/tmux_session.h"
#include "tests/reliability_fixture.h"

using namespace duvo;
using namespace duvo::testing;

namespace {

struct recovery_case {
    const char* name;
    std::function<void(hand_made_base&)> prepare;
    counters expected;
};

std::string run_duvoinit(const std::string& args, int* status) {
    return run_command(std::string(DUVO_BIN_DIR) + "/duvoinit " + args + " </dev/null 2>&1",
                       status);
}

}  // namespace

TEST(Recovery, RaisesTheCountersToWhatTheRecordsInUseLinkTo) {
    const std::vector<recovery_case> cases = {
        {"saved counters that are right", [](hand_made_base&) {}, {3, 3, 4}},
        // A run that learned everything beyond the fresh counters: reaching it all takes
        // several rounds (phrase 3 only comes into use through phrase 1, its context list
        // only through phrase 3, the pair's follow list only through that).
        {"a whole run lost",
         [](hand_made_base& b) {
             b.counts = counters{1, 0, 0};
         },
         {3, 3, 4}},
        {"one turn lost",
         [](hand_made_base& b) {
             b.counts = counters{3, 2, 3};
         },
         {3, 3, 4}},
        // Records beyond the counters that nothing in use links to stay unreached, as
        // duvoinit leaves them when it resets a knowledge base.
        {"a reset knowledge base",
         [](hand_made_base& b) {
             b.phrase(1) = {"HI THERE!"};
             b.counts = counters{1, 0, 0};
         },
         {1, 0, 0}},
        // A new record written but not yet linked when the run stopped.
        {"an unlinked last record",
         [](hand_made_base& b) {
             b.successions.push_back({2, 1, 0});
             b.counts = counters{3, 3, 4};
         },
         {3, 3, 4}},
        // Only records that the file holds are covered.
        {"a link beyond the file",
         [](hand_made_base& b) {
             b.phrase(3).greater = 9;
             b.counts = counters{1, 0, 0};
         },
         {3, 3, 4}},
        {"counters larger than the files are kept",
         [](hand_made_base& b) {
             b.counts = counters{7, 8, 9};
         },
         {7, 8, 9}},
        {"negative and garbage links change nothing",
         [](hand_made_base& b) {
             b.phrase(1) = {"HI THERE!", -5, -32768, 0, 0, -1};
             b.counts = counters{1, 0, 0};
         },
         {1, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        const hand_made_base b = write_changed_sound_base(c.prepare);
        // The recovery itself: the damaged cases among these are refused by the open.
        raw_files raw;
        EXPECT_EQ(recover_counters(raw.files, b.counts_or_sizes()), c.expected);
    }
}

TEST(Recovery, RecoveredBaseChecksClean) {
    temp_dir dir;
    hand_made_base b = sound_base();
    b.counts = counters{1, 0, 0};
    write_base(b);
    EXPECT_FALSE(problems_with({1, 0, 0}).empty());
    checked_base after = check_after_recovery();
    EXPECT_EQ(after.counts, (counters{3, 3, 4}));
    EXPECT_EQ(after.problems, std::vector<std::string>{});
}

// The recovery reads a large knowledge base in a few large reads, not one per record, even
// when its records come into use one at a time (a chain of greater links lost whole).
// The read-only open and the writable one fill the same base: the same names, counters as
// saved and as raised, records per file and image; only the access differs. An unlinked
// record beyond the raised counters shows the records per file come from the lengths.
TEST(Recovery, BothOpensFillTheSameBase) {
    temp_dir dir;
    hand_made_base b = sound_base();
    b.successions.push_back({2, 1, 0});
    const counters saved{1, 0, 0};
    b.counts = saved;
    write_base(b, "TST");
    const std::array<std::int64_t, 3> held{3, 3, 5};

    std::string why;
    std::optional<opened_base> seen = open_read_only("TST", real_file_calls(), why);
    ASSERT_TRUE(seen) << why;
    EXPECT_EQ(seen->counts, saved);  // not raised until asked
    raise_counters(*seen, base_image_wanted::yes);
    close_base(*seen);
    opened_base writable = open_knowledge_base("TST", real_file_calls(), base_image_wanted::yes);
    close_base(writable);

    for (const opened_base* base : {&*seen, &writable}) {
        const bool read_only = base == &*seen;
        SCOPED_TRACE(read_only ? "read-only" : "writable");
        EXPECT_EQ(base->access, read_only ? base_access::read_only : base_access::writable);
        EXPECT_EQ(base->names, "DUVO1.TST to DUVO4.TST");
        EXPECT_EQ(base->saved_counts, saved);
        EXPECT_EQ(base->counts, (counters{3, 3, 4}));
        EXPECT_EQ(base->records_in_file, held);
        ASSERT_TRUE(base->image);
        EXPECT_EQ(base->image->counts, base->counts);
        EXPECT_EQ(base->image->successions.count(), 4);  // the four in use
    }
    EXPECT_EQ(seen->image->phrases, writable.image->phrases);
    EXPECT_EQ(seen->image->contexts, writable.image->contexts);
    EXPECT_EQ(seen->image->successions, writable.image->successions);
    // Neither open writes the counters file: only a save does.
    EXPECT_EQ(file_bytes("DUVO4.TST"), encode_counters(saved));
}

TEST(Recovery, ReadsInLargeSequentialReads) {
    temp_dir dir;
    hand_made_base b;
    b.phrases.push_back({"HI THERE!", 2});
    for (int p = 2; p <= 3000; ++p) {
        std::string text = "HI THERE Z";
        for (int k = p, digit = 0; digit < 3; ++digit, k /= 26)
            text.insert(10, 1, static_cast<char>('A' + k % 26));
        b.phrases.push_back({text, static_cast<std::int16_t>(p < 3000 ? p + 1 : 0)});
    }
    b.counts = counters{1, 0, 0};
    write_base(b);

    struct read_counter {
        const file_calls* below;
        int reads = 0;
    } counter{&real_file_calls()};
    file_calls counting = forwarding_calls(counter);
    counting.pread = [](void* context, int fd, void* buffer, size_t size, off_t offset) -> ssize_t {
        auto& c = *static_cast<read_counter*>(context);
        ++c.reads;
        return c.below->pread(c.below->context, fd, buffer, size, offset);
    };
    opened_base base = open_knowledge_base("", counting);
    EXPECT_EQ(base.counts, (counters{3000, 0, 0}));
    EXPECT_LE(counter.reads,
              4);  // windows of 256 KiB: two for the recovery, two for the check of the links
    close_record_files(base.files);
    EXPECT_EQ(problems_with(base.counts), std::vector<std::string>{});
}

TEST(WriterLock, ASecondOpenIsADataFileErrorUntilTheFirstSaves) {
    temp_dir dir;
    write_base(sound_base());
    opened_base first = open_knowledge_base("", real_file_calls());
    try {
        opened_base second = open_knowledge_base("", real_file_calls());
        close_record_files(second.files);
        ADD_FAILURE() << "a second writer opened the knowledge base";
    } catch (const data_file_error& e) {
        EXPECT_TRUE(e.in_use);
    }
    // No lock file: the four files stay the only files.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator("."), {}), 4);
    save_counters(first.files, first.counts);
    opened_base third = open_knowledge_base("", real_file_calls());
    close_record_files(third.files);

    // Other data-file errors are not "in use".
    std::filesystem::remove("DUVO3");
    try {
        open_knowledge_base("", real_file_calls());
        ADD_FAILURE() << "opened without a succession file";
    } catch (const data_file_error& e) {
        EXPECT_FALSE(e.in_use);
    }
}

// duvoinit started on a knowledge base that another program uses says so in one line,
// exits non-zero and changes nothing.
TEST(WriterLock, DuvoinitOnABaseInUseChangesNothing) {
    temp_dir dir;
    write_base(sound_base());
    const auto before = std::vector<std::string>{file_bytes("DUVO1"), file_bytes("DUVO2"),
                                                 file_bytes("DUVO3"), file_bytes("DUVO4")};
    opened_base running = open_knowledge_base("", real_file_calls());
    int status = 0;
    std::string output = run_duvoinit("", &status);
    EXPECT_NE(status, 0);
    // One line for the one problem, naming the program that holds the base, and nothing
    // printed before it.
    EXPECT_EQ(output, "duvoinit: DUVO1: in use by process " + std::to_string(getpid()) +
                          "; nothing was changed\n");
    EXPECT_EQ(before, (std::vector<std::string>{file_bytes("DUVO1"), file_bytes("DUVO2"),
                                                file_bytes("DUVO3"), file_bytes("DUVO4")}));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator("."), {}), 4);

    // While duvoinit holds it, a conversation cannot open it.
    close_record_files(running.files);
    knowledge_files resetting = create_knowledge_base("", real_file_calls());
    EXPECT_THROW(open_knowledge_base("", real_file_calls()), data_file_error);
    close_record_files(resetting);
    output = run_duvoinit("", &status);
    EXPECT_EQ(status, 0) << output;
}

// A run killed while it saved its counters leaves their temporary file beside the counters
// file. The next run that takes the knowledge base removes it; one refused because another
// program holds the base leaves it alone, and the counters file is never touched.
TEST(Recovery, TheCountersTemporaryFileOfAKilledRunGoesAtTheNextStart) {
    for (const std::string ext : {"", "TST"}) {
        SCOPED_TRACE("extension \"" + ext + "\"");
        temp_dir dir;
        write_base(sound_base(), ext);
        const std::string counters_name = data_file_name(data_file::counters, ext);
        const std::string temporary = counters_temporary_name(counters_name);
        put_file(temporary, " 9 ");  // the counters line as far as it got
        const std::string counters_before = file_bytes(counters_name);

        opened_base first = open_knowledge_base(ext, real_file_calls());
        EXPECT_FALSE(std::filesystem::exists(temporary));
        EXPECT_EQ(file_bytes(counters_name), counters_before);

        put_file(temporary, " 9 ");
        EXPECT_THROW(open_knowledge_base(ext, real_file_calls()), data_file_error);
        EXPECT_EQ(file_bytes(temporary), " 9 ");  // the holder's, not the refused run's
        close_record_files(first.files);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator("."), {}), 5);
    }
}

// The writer's lock needs the file open for writing: a reader's file lock, shared or
// exclusive, does not keep the owner out, and two writers still exclude each other.
TEST(WriterLock, AReadersFileLockDoesNotKeepTheOwnerOut) {
    temp_dir dir;
    write_base(sound_base());
    for (const int operation : {LOCK_SH, LOCK_EX}) {
        SCOPED_TRACE(operation == LOCK_SH ? "shared" : "exclusive");
        const int reader = open("DUVO1", O_RDONLY);
        ASSERT_GE(reader, 0);
        ASSERT_EQ(flock(reader, operation | LOCK_NB), 0);
        opened_base owner = open_knowledge_base("", real_file_calls());
        EXPECT_THROW(open_knowledge_base("", real_file_calls()), data_file_error);
        close_record_files(owner.files);
        close(reader);
    }
}

// What a program applies or follows of its own making (a change file, a pending reset, a
// counters temporary) is applied or removed only when it is a regular file of the user
// running it; one that another user planted is left as it was.
TEST(PlantedFiles, AnotherUsersChangeResetOrTemporaryIsLeftAlone) {
    if (geteuid() != 0) GTEST_SKIP() << "only root may give a file to another owner";
    struct planted_case {
        const char* name;
        std::string file;
        std::string bytes;
        bool open_refused;  // the open refuses, naming the file
    };
    const std::vector<planted_case> cases = {
        {"change file", "DUVOC", "not a change of ours", true},
        {"pending reset", "DUVO4.reset", encode_counters(counters{1, 0, 0}), false},
        {"counters temporary", counters_temporary_name("DUVO4"), " 9 ", false},
    };
    for (const planted_case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        write_base(sound_base());
        put_file(c.file, c.bytes);
        ASSERT_EQ(chown(c.file.c_str(), 65534, 65534), 0);
        const std::string before =
            file_bytes("DUVO1") + file_bytes("DUVO2") + file_bytes("DUVO3") + file_bytes("DUVO4");
        try {
            opened_base base = open_knowledge_base("", real_file_calls());
            EXPECT_FALSE(c.open_refused);
            EXPECT_GT(base.counts.phrase_count, 1);  // not a fresh base
            close_record_files(base.files);
        } catch (const data_file_error& refused) {
            EXPECT_TRUE(c.open_refused);
            EXPECT_EQ(describe_data_file_error(refused),
                      c.file + ": a file that belongs to another user; it was left alone");
        }
        EXPECT_EQ(file_bytes(c.file), c.bytes);
        EXPECT_EQ(
            file_bytes("DUVO1") + file_bytes("DUVO2") + file_bytes("DUVO3") + file_bytes("DUVO4"),
            before);
    }
}

// The link rules hold on the files in memory as on the disk: the user's own link to the
// user's own file is followed (and a replacement goes to the file it leads to); a link or
// a file of another user's is refused.
TEST(PlantedFiles, TheLinkRulesHoldOnTheFilesInMemory) {
    struct link_case {
        const char* name;
        uid_t link_owner;
        uid_t file_owner;
        std::string refusal;  // empty: followed
    };
    const uid_t me = geteuid(), other = me + 1;
    const std::vector<link_case> cases = {
        {"own link to own file", me, me, ""},
        {"another user's link", other, me, "a link that belongs to another user"},
        {"own link to another user's file", me, other,
         "a link to a file that belongs to another user"},
    };
    for (const link_case& c : cases) {
        SCOPED_TRACE(c.name);
        memory_files disk;
        const file_calls io = memory_file_calls(disk);
        put_file(disk, "saved/DUVO4", " 1 0 0 ");
        disk.entries["saved/DUVO4"]->owner = c.file_owner;
        put_link(disk, "DUVO4", "saved/DUVO4", c.link_owner);
        const safe_open_result opened = open_data_file(io, "DUVO4", O_RDONLY);
        std::string why;
        const std::string target = replacement_target(io, "DUVO4", why);
        if (c.refusal.empty()) {
            EXPECT_GE(opened.fd, 0) << opened.reason;
            EXPECT_EQ(target, "saved/DUVO4");
        } else {
            EXPECT_LT(opened.fd, 0);
            EXPECT_EQ(opened.reason, c.refusal);
            EXPECT_EQ(target, "");
            EXPECT_EQ(why, c.refusal);
        }
    }
}
