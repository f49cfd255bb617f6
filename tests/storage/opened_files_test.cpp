// A writer's files removed or replaced under it, on a disk in memory: each durable step (a
// turn through the journal, a step with nothing to write, a turn flushed in place where no
// journal can be had, the end that saves the counters, with or without a journal) fails
// the base at once, names the file, and writes nothing more: not into the files it opened,
// not into the files now at their names, and no counters file where there is none.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "host/memory_files.h"
#include "init/initialise.h"
#include "storage/counters_file.h"
#include "storage/file_identity.h"
#include "storage/knowledge_base.h"
#include "storage/turn_journal.h"
#include "tests/memory_base_fixture.h"
#include "tests/reliability_fixture.h"

using namespace duvo;
using namespace duvo::testing;

namespace {

// Every file of the disk with its bytes.
std::map<std::string, std::string> files_of(const memory_files& disk) {
    std::map<std::string, std::string> out;
    for (const std::string& name : file_names(disk)) out[name] = file_text(disk, name);
    return out;
}

// The calls that change a file or a name.
int changes_made(const memory_files& disk) {
    int made = 0;
    for (file_call kind : {file_call::write, file_call::pwrite, file_call::rename,
                           file_call::unlink, file_call::ftruncate, file_call::link})
        made += calls_made(disk, kind);
    return made;
}

// What happens to the files under the run: each named file removed, or replaced by the
// file of that name of a fresh base (as one moves another base's files over them).
struct files_change {
    const char* name;
    std::vector<std::string> files;  // in the order the check takes them
    bool removed;
    bool journal;  // the change is to the journal: only where there is one
};

void make_change(base_disk& on, const files_change& change) {
    base_disk other;
    std::uint64_t inode = 900000;
    for (const std::string& name : change.files) {
        if (change.removed) {
            ASSERT_EQ(on.io.unlink(on.io.context, name.c_str()), 0) << name;
            continue;
        }
        const std::string bytes =
            name == "DUVOJ" ? std::string("not a journal") : file_text(other.disk, name);
        put_file(on.disk, name + ".new", bytes);
        // A number no file of the run has, as a new file gets from the system.
        on.disk.entries.at(name + ".new")->inode = ++inode;
        ASSERT_EQ(on.io.rename(on.io.context, (name + ".new").c_str(), name.c_str()), 0) << name;
    }
}

enum class step_kind { turn, nothing_to_write, end };

struct durable_step {
    const char* name;
    bool journal;          // the turn journal started (the programs' way)
    bool journal_blocked;  // a directory at its name: the turns are flushed in place
    step_kind kind;
};

}  // namespace

TEST(OpenedFiles, EachDurableStepFailsTheBaseOnceAFileIsRemovedOrReplacedAndWritesNothing) {
    const std::vector<files_change> changes = {
        {"DUVO2 removed", {"DUVO2"}, true, false},
        {"DUVO4 removed", {"DUVO4"}, true, false},
        {"DUVO3 replaced", {"DUVO3"}, false, false},
        {"DUVO4 replaced", {"DUVO4"}, false, false},
        {"the base removed", {"DUVO1", "DUVO2", "DUVO3", "DUVO4"}, true, false},
        {"the base replaced by another", {"DUVO1", "DUVO2", "DUVO3", "DUVO4"}, false, false},
        {"the journal removed", {"DUVOJ"}, true, true},
        {"the journal replaced", {"DUVOJ"}, false, true},
    };
    const std::vector<durable_step> steps = {
        {"a turn through the journal", true, false, step_kind::turn},
        {"a step with nothing to write", true, false, step_kind::nothing_to_write},
        {"a turn flushed in place", true, true, step_kind::turn},
        {"the end", true, false, step_kind::end},
        {"the end without a journal", false, false, step_kind::end},
    };
    for (const durable_step& step : steps) {
        for (const files_change& change : changes) {
            if (change.journal && (!step.journal || step.journal_blocked)) continue;
            SCOPED_TRACE(std::string(step.name) + ", " + change.name);
            base_disk on;
            if (step.journal_blocked) on.disk.directories.insert("DUVOJ");
            knowledge_state state = open_state(on.io);
            if (step.journal) {
                start_turn_journal(state.files);
                for (int n = 1; n <= 3; ++n) {
                    take_turns(state, {sentence(n)});
                    make_turns_durable(state.files);
                }
            }
            make_change(on, change);
            if (::testing::Test::HasFatalFailure()) return;
            const std::map<std::string, std::string> before = files_of(on.disk);
            const int changed = changes_made(on.disk);
            if (step.kind == step_kind::turn) take_turns(state, {sentence(50)});
            failure failed{0, 0};
            try {
                if (step.kind == step_kind::end)
                    save_counters(state.files, state.counts);
                else
                    make_turns_durable(state.files);
                ADD_FAILURE() << "the step went on";
            } catch (const failure& f) {
                failed = f;
            }
            EXPECT_EQ(failed.number, failure_file_not_found);
            EXPECT_EQ(failed.file, change.files.front());
            EXPECT_EQ(failed.reason, change.removed ? removed_reason : replaced_reason);
            if (step.kind != step_kind::end) {
                // The base is failed for good: the end saves nothing either.
                EXPECT_TRUE(turns_failed(state.files));
                EXPECT_THROW(save_counters(state.files, state.counts), failure);
            }
            EXPECT_EQ(changes_made(on.disk), changed);
            EXPECT_EQ(files_of(on.disk), before);
            if (change.removed) {
                for (const std::string& name : change.files) EXPECT_FALSE(has_file(on.disk, name));
            }
        }
    }
}

// A file moved aside and back while the base was failed: the next open finds every turn
// that a durable step put on the disk before the failure, rolled forward from the journal.
TEST(OpenedFiles, TheTurnsBeforeTheFailureWaitInTheJournalForTheNextOpen) {
    base_disk on;
    records_in_use answered;
    {
        knowledge_state state = open_state(on.io);
        start_turn_journal(state.files);
        for (int n = 1; n <= 5; ++n) {
            take_turns(state, {sentence(n)});
            make_turns_durable(state.files);
        }
        answered = records_in_use_of(state.files, state.counts);
        ASSERT_EQ(on.io.rename(on.io.context, "DUVO2", "DUVO2.aside"), 0);
        take_turns(state, {sentence(6)});
        EXPECT_THROW(make_turns_durable(state.files), failure);
        EXPECT_THROW(save_counters(state.files, state.counts), failure);
        EXPECT_TRUE(has_file(on.disk, "DUVOJ"));
    }
    ASSERT_EQ(on.io.rename(on.io.context, "DUVO2.aside", "DUVO2"), 0);
    opened_base base = open_knowledge_base("", on.io);
    EXPECT_EQ(messages(check_knowledge_base(base.files, base.counts)), std::vector<std::string>{});
    EXPECT_TRUE(records_in_use_of(base.files, base.counts) == answered);
    close_record_files(base.files);
    EXPECT_FALSE(has_file(on.disk, "DUVOJ"));
}

// The counters file is written only over the file the open read, even when another takes
// its place between the last check and the write.
TEST(OpenedFiles, TheCountersGoOnlyToTheCountersFileThatWasOpened) {
    base_disk on;
    struct stat status {};
    ASSERT_EQ(on.io.lstat(on.io.context, "DUVO4", &status), 0);
    const file_identity opened = identity_of(status, true);
    const counters learned{5, 3, 7};
    write_counters_file(on.io, "DUVO4", learned, &opened);  // the file itself: written
    EXPECT_EQ(file_text(on.disk, "DUVO4"), encode_counters(learned));
    ASSERT_EQ(on.io.lstat(on.io.context, "DUVO4", &status), 0);
    const file_identity written = identity_of(status, true);

    put_file(on.disk, "DUVO4.other", "  9   9   9\r\n");
    on.disk.entries.at("DUVO4.other")->inode = 900001;
    ASSERT_EQ(on.io.rename(on.io.context, "DUVO4.other", "DUVO4"), 0);
    const int changed = changes_made(on.disk);
    try {
        write_counters_file(on.io, "DUVO4", counters{}, &written);
        ADD_FAILURE() << "written over another file";
    } catch (const failure& f) {
        EXPECT_EQ(f.reason, replaced_reason);
    }
    EXPECT_EQ(file_text(on.disk, "DUVO4"), "  9   9   9\r\n");
    ASSERT_EQ(on.io.unlink(on.io.context, "DUVO4"), 0);
    try {
        write_counters_file(on.io, "DUVO4", counters{}, &written);
        ADD_FAILURE() << "written where no counters file is";
    } catch (const failure& f) {
        EXPECT_EQ(f.reason, removed_reason);
    }
    EXPECT_EQ(changes_made(on.disk), changed + 1);  // the unlink above
    EXPECT_EQ(file_names(on.disk), (std::vector<std::string>{"DUVO1", "DUVO2", "DUVO3"}));
}
