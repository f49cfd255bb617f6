// The copy of a base that a writer holds, on a disk in memory, with the writer let in at the
// worst moments of a reading: its journal starting again, or its run ending, between the
// reading of the record files and of the journal; a turn flushed in place between the
// reading of one record file and the next. Each time the reading is taken again, and the
// copy is the base as the writer's last turn left it.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <memory>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/memory_files.h"
#include "init/initialise.h"
#include "storage/base_copy.h"
#include "storage/checker.h"
#include "storage/knowledge_base.h"
#include "storage/turn_journal.h"
#include "tests/memory_base_fixture.h"
#include "tests/reliability_fixture.h"

using namespace duvo;
using namespace duvo::testing;

namespace {

// The calls the copy reads through: each open and each positioned read told to the test
// first, which may let the writer in there.
struct watched_reads {
    const file_calls* below = nullptr;
    std::function<void(const std::string& name, int flags)> before_open;
    std::function<void(int fd)> before_pread;
    std::function<void(const std::string& name, int fd)> opened;
    int changes = 0;  // calls that would change a file or a name
};
file_calls watching(watched_reads& w) {
    file_calls calls = forwarding_calls(w);
    calls.pwrite = [](void* context, int, const void*, size_t, off_t) -> ssize_t {
        ++static_cast<watched_reads*>(context)->changes;
        return errno = EROFS, -1;
    };
    calls.write = [](void* context, int, const void*, size_t) -> ssize_t {
        ++static_cast<watched_reads*>(context)->changes;
        return errno = EROFS, -1;
    };
    calls.rename = [](void* context, const char*, const char*) {
        ++static_cast<watched_reads*>(context)->changes;
        return errno = EROFS, -1;
    };
    calls.unlink = [](void* context, const char*) {
        ++static_cast<watched_reads*>(context)->changes;
        return errno = EROFS, -1;
    };
    calls.ftruncate = [](void* context, int, off_t) {
        ++static_cast<watched_reads*>(context)->changes;
        return errno = EROFS, -1;
    };
    calls.link = [](void* context, const char*, const char*) {
        ++static_cast<watched_reads*>(context)->changes;
        return errno = EROFS, -1;
    };
    calls.open = [](void* context, const char* path, int flags, mode_t mode) {
        watched_reads& self = *static_cast<watched_reads*>(context);
        if (self.before_open) self.before_open(path, flags);
        const int fd = self.below->open(self.below->context, path, flags, mode);
        if (fd >= 0 && self.opened) self.opened(path, fd);
        return fd;
    };
    calls.pread = [](void* context, int fd, void* buffer, size_t size, off_t offset) {
        watched_reads& self = *static_cast<watched_reads*>(context);
        if (self.before_pread) self.before_pread(fd);
        return self.below->pread(self.below->context, fd, buffer, size, offset);
    };
    return calls;
}

// The records in use of a copy, as records_in_use_of gives those of a base.
records_in_use records_of(const base_image& image) {
    records_in_use in_use{image.counts, {}};
    for_each_kind(image, [&](const record_kind& kind, const auto& records) {
        std::string& bytes = in_use.bytes[kind_index(kind.file)];
        for (int n = 1; n <= records.count(); ++n)
            bytes.append(reinterpret_cast<const char*>(records[n].data()), records[n].size());
    });
    return in_use;
}

void durable_turns(knowledge_state& state, int first, int last) {
    for (int n = first; n <= last; ++n) {
        take_turns(state, {sentence(n)});
        make_turns_durable(state.files);
    }
}

struct race_case {
    const char* name;
    bool journal;  // else a directory at the journal's name: turns flushed in place
    int readings;  // that the copy takes
    bool applied;  // the last reading took turns from the journal
    // Lets the writer in while the copy reads; `state` is the writer's.
    std::function<void(watched_reads&, knowledge_state& state)> arm;
};

}  // namespace

TEST(BaseCopy, AWriterThatMovesDuringAReadingIsReadAgainAndTheCopyIsItsLastTurn) {
    const std::vector<race_case> cases = {
        {"no writer meanwhile", true, 1, true, [](watched_reads&, knowledge_state&) {}},
        {"the journal starts again between the files and the journal", true, 2, true,
         [](watched_reads& w, knowledge_state& state) {
             // The journal is opened once to see its generation, then to be read.
             auto opens = std::make_shared<int>(0);
             w.before_open = [&state, opens](const std::string& name, int) {
                 if (name != "DUVOJ" || ++*opens != 2) return;
                 const std::uint32_t generation = state.files.held->generation;
                 for (int n = 100; state.files.held->generation == generation; ++n)
                     durable_turns(state, n, n);
                 durable_turns(state, 200, 200);
             };
         }},
        {"the run ends between the files and the journal", true, 2, false,
         [](watched_reads& w, knowledge_state& state) {
             auto opens = std::make_shared<int>(0);
             w.before_open = [&state, opens](const std::string& name, int) {
                 if (name == "DUVOJ" && ++*opens == 2) save_counters(state.files, state.counts);
             };
         }},
        {"a turn in place between one record file and the next", false, 2, false,
         [](watched_reads& w, knowledge_state& state) {
             auto context_file = std::make_shared<int>(-1);
             w.opened = [context_file](const std::string& name, int fd) {
                 if (name == "DUVO2" && *context_file < 0) *context_file = fd;
             };
             w.before_pread = [&state, context_file, done = std::make_shared<bool>(false)](int fd) {
                 if (fd != *context_file || *done) return;
                 *done = true;
                 durable_turns(state, 300, 300);
             };
         }},
    };
    for (const race_case& c : cases) {
        SCOPED_TRACE(c.name);
        base_disk on;
        if (!c.journal) on.disk.directories.insert("DUVOJ");
        knowledge_state state = open_state(on.io);
        start_turn_journal(state.files);
        durable_turns(state, 1, 10);
        ASSERT_EQ(has_file(on.disk, "DUVOJ"), c.journal);

        watched_reads w;
        w.below = &on.io;
        c.arm(w, state);
        const file_calls through = watching(w);
        std::string why;
        const std::optional<base_copy> copy = copy_base_in_use("", through, why);
        ASSERT_TRUE(copy) << why;
        EXPECT_EQ(copy->readings, c.readings);
        EXPECT_EQ(copy->journal_applied, c.applied);
        EXPECT_EQ(w.changes, 0);
        EXPECT_EQ(messages(check_base_image(copy->image)), std::vector<std::string>{});
        // The writer's every turn, the last one taken included, and nothing after it.
        const records_in_use written = state.files.phrase.is_open()
                                           ? records_in_use_of(state.files, state.counts)
                                           : records_in_use_of(on.io);
        EXPECT_TRUE(records_of(copy->image) == written);
        close_record_files(state.files);
    }
}

// A writer that never holds still: the copy gives up after its readings, saying so, and
// writes nothing.
TEST(BaseCopy, AWriterThatMovesDuringEveryReadingIsToldAndNothingIsWritten) {
    base_disk on;
    on.disk.directories.insert("DUVOJ");
    knowledge_state state = open_state(on.io);
    start_turn_journal(state.files);
    durable_turns(state, 1, 3);
    watched_reads w;
    w.below = &on.io;
    int next = 1000;
    int phrase_file = -1;
    w.opened = [&](const std::string& name, int fd) {
        if (name == "DUVO1") phrase_file = fd;
    };
    w.before_pread = [&](int fd) {
        if (fd == phrase_file) durable_turns(state, next, next), ++next;
    };
    const file_calls through = watching(w);
    std::string why;
    EXPECT_FALSE(copy_base_in_use("", through, why));
    EXPECT_EQ(why, "DUVO1 to DUVO4 changed during each of " + std::to_string(most_base_readings) +
                       " readings; try again when the program writing them is quieter");
    EXPECT_GE(next, 1000 + most_base_readings);
    EXPECT_EQ(w.changes, 0);
    close_record_files(state.files);
}

namespace {

// Another disk with copies of the files of `from`, as they are now.
void copy_disk(const memory_files& from, memory_files& to) {
    for (const auto& [name, file] : from.entries)
        to.entries[name] = std::make_shared<memory_file>(*file);
    to.links = from.links;
    to.directories = from.directories;
}

// One disk at two moments: the reading begins on its copy as it was (`before`) and goes on,
// from the call that `now_later` picks, on the disk as it is later; each file the reading
// opened before is opened there too, so that its descriptor goes on there.
struct two_moments {
    const file_calls* before = nullptr;
    const file_calls* after = nullptr;
    const file_calls* below = nullptr;  // the one in use
    std::function<bool(const std::string& name)> now_later;
    std::map<int, int> later_fd;
};
file_calls across(two_moments& t) {
    t.below = t.before;
    file_calls calls = forwarding_calls(t);
    auto fd_now = [](two_moments& self, int fd) {
        if (self.below == self.before) return fd;
        const auto at = self.later_fd.find(fd);
        return at == self.later_fd.end() ? fd : at->second;
    };
    calls.open = [](void* context, const char* path, int flags, mode_t mode) {
        two_moments& self = *static_cast<two_moments*>(context);
        if (self.below == self.before && self.now_later(path)) self.below = self.after;
        const int fd = self.below->open(self.below->context, path, flags, mode);
        if (fd >= 0 && self.below == self.before) {
            const int there = self.after->open(self.after->context, path, flags, mode);
            if (there >= 0) self.later_fd[fd] = there;
        }
        return fd;
    };
    static auto fd_of = fd_now;
    calls.pread = [](void* context, int fd, void* buffer, size_t size, off_t offset) {
        two_moments& self = *static_cast<two_moments*>(context);
        return self.below->pread(self.below->context, fd_of(self, fd), buffer, size, offset);
    };
    calls.read = [](void* context, int fd, void* buffer, size_t size) {
        two_moments& self = *static_cast<two_moments*>(context);
        return self.below->read(self.below->context, fd_of(self, fd), buffer, size);
    };
    calls.fstat = [](void* context, int fd, struct stat* status) {
        two_moments& self = *static_cast<two_moments*>(context);
        return self.below->fstat(self.below->context, fd_of(self, fd), status);
    };
    calls.close = [](void* context, int fd) {
        two_moments& self = *static_cast<two_moments*>(context);
        if (const auto at = self.later_fd.find(fd); at != self.later_fd.end()) {
            self.after->close(self.after->context, at->second);
            self.later_fd.erase(at);
            if (self.below == self.after) return 0;
        }
        return self.before->close(self.before->context, fd);
    };
    return calls;
}

}  // namespace

// The worst moment the reading of a writer's journal can meet: the record files read while
// the writer's 64th turn was under way (its new records appended, the rewrites of the turn
// before it not yet in place), and the journal read once the writer had started it again
// and taken one more turn. The new journal names this base and its files' lengths; its
// one entry over those files would lose the two turns in between. The reading sees the
// journal's generation change and is taken again.
TEST(BaseCopy, AJournalThatStartedAgainAfterTheFilesWereReadIsNotAppliedOverThem) {
    base_disk on;
    std::uint64_t inode = 100;
    for (const std::string& name : file_names(on.disk)) on.disk.entries.at(name)->inode = ++inode;
    knowledge_state state = open_state(on.io);
    start_turn_journal(state.files);
    // The journal too keeps its number in the copy below (as the writer knows it).
    on.disk.entries.at("DUVOJ")->inode = ++inode;
    state.files.held->journal_identity.inode = inode;
    const int last = journal_entries_between_flushes;
    durable_turns(state, 1, last - 1);
    take_turns(state, {sentence(last)});
    // The records the 64th turn appends, written before its entry.
    const held_writes& held = *state.files.held;
    std::set<record_place> appended;
    for (const held_write& w : held.turns)
        if (w.place.offset >= held.lengths[kind_index(w.place.file)]) appended.insert(w.place);
    memory_files during;
    int pwrites = 0;
    on.disk.before_call = [&](file_call kind) {
        if (kind == file_call::pwrite && ++pwrites == static_cast<int>(appended.size()) + 1)
            copy_disk(on.disk, during);
    };
    const std::uint32_t generation = held.generation;
    make_turns_durable(state.files);
    on.disk.before_call = nullptr;
    ASSERT_FALSE(during.entries.empty());
    ASSERT_NE(state.files.held->generation, generation) << "the journal must have started again";
    durable_turns(state, last + 1, last + 1);

    const file_calls then = memory_file_calls(during);
    two_moments t;
    t.before = &then;
    t.after = &on.io;
    int journal_opens = 0;
    // The journal is opened once to see its generation, then to be read.
    t.now_later = [&](const std::string& name) { return name == "DUVOJ" && ++journal_opens == 2; };
    const file_calls reading = across(t);
    std::string why;
    const std::optional<base_copy> copy = copy_base_in_use("", reading, why);
    ASSERT_TRUE(copy) << why;
    EXPECT_EQ(copy->readings, 2);
    EXPECT_EQ(messages(check_base_image(copy->image)), std::vector<std::string>{});
    EXPECT_TRUE(records_of(copy->image) == records_in_use_of(state.files, state.counts));
    close_record_files(state.files);
}
