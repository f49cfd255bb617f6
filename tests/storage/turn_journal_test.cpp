// The turn journal on a disk in memory: a power cut that tears the first entry after the
// journal started again, a journal of another base or of an older copy of this one, a bit
// flipped anywhere in a journal, a flush that fails, the turns a conversation still held at
// its end, a name where no journal can be had, and the records read whole through the
// writes held.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver/line_mode.h"
#include "driver/session.h"
#include "host/memory_files.h"
#include "init/initialise.h"
#include "inspector/inspector.h"
#include "storage/byte_order.h"
#include "storage/turn_journal.h"
#include "testing/shell_command.h"
#include "testing/test_seed.h"
#include "tests/conversation_fixture.h"
#include "tests/memory_base_fixture.h"
#include "tests/reliability_fixture.h"

using namespace duvo;
using namespace duvo::testing;

namespace {

const std::vector<std::string> four_files{"DUVO1", "DUVO2", "DUVO3", "DUVO4"};

// A run's state with the turn journal on.
knowledge_state journaled_state(const file_calls& io) {
    knowledge_state state = open_state(io);
    start_turn_journal(state.files);
    return state;
}

// Each line a turn made durable on its own, as the programs take them.
void durable_turns(knowledge_state& state, const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        take_turns(state, {line});
        make_turns_durable(state.files);
    }
}

// What the open for writing makes of the base: what it left alone, and then the checker's
// problems and the records in use.
struct opened {
    std::vector<std::string> left_alone;
    std::vector<std::string> problems;
    records_in_use records;
};
opened open_and_check(const file_calls& io) {
    opened found;
    opened_base base;
    try {
        base = open_knowledge_base("", io);
    } catch (const data_file_error& e) {
        found.problems.push_back("refused: " + describe_data_file_error(e));
        return found;
    }
    found.left_alone = base.left_alone;
    found.problems = messages(check_knowledge_base(base.files, base.counts));
    found.records = records_in_use_of(base.files, base.counts);
    close_record_files(base.files);
    return found;
}

int count_of(const memory_files& disk, file_call kind) { return calls_made(disk, kind); }

}  // namespace

// The journal starts again over its own bytes after 64 entries. A power cut while the first
// entry after that is written keeps its second sector and loses its first: where that
// sector stood, the bytes of the generation before remain, a whole entry of it among them.
// The next open writes none of that: the base is as the 64 answered turns left it.
TEST(TurnJournal, APowerCutThatTearsTheFirstEntryAfterARestartWritesNoOldEntry) {
    base_disk on;
    records_in_use after_64;
    {
        knowledge_state state = journaled_state(on.io);
        // The first turn small, so that its whole entry fits in the journal's first sector.
        durable_turns(state, {"Hello"});
        for (int n = 2; n <= journal_entries_between_flushes; ++n)
            durable_turns(state, {sentence(n)});
        after_64 = records_in_use_of(state.files, state.counts);
        // The 65th: its entry is written, and the power fails before the flush.
        take_turns(state, {sentence(65)});
        inject_fault(on.disk, {calls_of({file_call::fsync}), 1, EIO, -1, true});
        EXPECT_THROW(make_turns_durable(state.files), failure);
    }
    const memory_file& journal = *on.disk.entries.at("DUVOJ");
    ASSERT_FALSE(journal.unflushed.empty());
    const unflushed_change& entry = journal.unflushed.back();
    ASSERT_LT(entry.offset, 512);
    ASSERT_GT(entry.offset + static_cast<off_t>(entry.bytes.size()), 512)
        << "the entry must reach the journal's second sector";
    const std::size_t last = journal.unflushed.size() - 1;
    cut_power(on.disk, [&](const memory_file& file, std::size_t change, off_t sector) {
        return &file == &journal && change == last && sector >= 512;
    });
    const opened found = open_and_check(on.io);
    EXPECT_EQ(found.problems, std::vector<std::string>{});
    EXPECT_TRUE(found.records == after_64);
    EXPECT_EQ(found.left_alone, std::vector<std::string>{});
    EXPECT_EQ(file_names(on.disk), four_files);
}

namespace {

// A journal that a run killed after three turns left beside `on`'s base, and the records
// in use after those turns (which the journal makes whole again).
records_in_use leave_a_journal(base_disk& on, int first = 1) {
    knowledge_state state = journaled_state(on.io);
    durable_turns(state, {sentence(first), sentence(first + 1), sentence(first + 2)});
    return records_in_use_of(state.files, state.counts);
}

// A journal as the programs wrote it before the journal had a header: its entries from
// the first byte, each tagged "DVTJ", numbered, of generation 1, holding whole records.
std::string journal_of_an_earlier_version(const memory_files& disk) {
    std::string body;
    const std::string phrase = file_text(disk, "DUVO1").substr(0, phrase_record_length);
    put_little_endian(body, 1, 1);  // the phrase file
    put_little_endian(body, 0, 8);  // record 1
    body += phrase;
    std::string entry = "DVTJ";
    put_little_endian(entry, 1, 4);
    put_little_endian(entry, 1, 4);
    put_little_endian(entry, 1, 4);
    put_little_endian(entry, body.size(), 4);
    entry += body;
    put_little_endian(entry, framing_checksum(entry), 8);
    return entry;
}

// A copy of the base taken now, then two runs: the first saves its counters (or is killed
// before it can: the counters file never changes), the second is killed and leaves its
// journal; the copy is then put back over the files. The journal's.
std::string restore_in_place(base_disk& on, bool first_run_saves) {
    std::map<std::string, std::string> copy;
    for (const std::string& name : four_files) copy[name] = file_text(on.disk, name);
    leave_a_journal(on);
    {
        knowledge_state later = journaled_state(on.io);  // the journal written in place
        if (first_run_saves) save_counters(later.files, later.counts);
    }
    leave_a_journal(on, 10);
    for (const auto& [name, bytes] : copy) {
        memory_file& file = *on.disk.entries.at(name);
        file.bytes.assign(bytes.begin(), bytes.end());
        file.flushed = file.bytes;
        file.unflushed.clear();
    }
    return file_text(on.disk, "DUVOJ");
}

}  // namespace

// A journal is written in place only over the base it names: one of another base with the
// same name, one beside files restored from an older copy (in place, or as new files), and
// one the programs wrote before the journal had a header are never applied. Each is named
// and set aside as DUVOJ.stale (or left alone where that name is taken), and the base opens
// as its record files are.
TEST(TurnJournal, AJournalOfAnotherBaseOrOfAnOlderCopyIsNeverApplied) {
    struct journal_case {
        const char* name;
        const char* reason;
        // Makes `on` a base whose journal is not its own; returns the journal's bytes.
        std::function<std::string(base_disk& on)> make;
        bool stale_taken = false;
    };
    const char* another =
        "the turn journal of another base, or of this one before its files "
        "were replaced";
    const std::vector<journal_case> cases = {
        {"another base's", another,
         [](base_disk& on) {
             base_disk elsewhere;
             leave_a_journal(elsewhere);
             const std::string journal = file_text(elsewhere.disk, "DUVOJ");
             put_file(on.disk, "DUVOJ", journal);
             return journal;
         }},
        {"beside files restored in place from an older copy", another,
         [](base_disk& on) { return restore_in_place(on, true); }},
        {"beside record files restored in place from an older copy, the counters file the same",
         another, [](base_disk& on) { return restore_in_place(on, false); }},
        {"beside files restored as new files", another,
         [](base_disk& on) {
             leave_a_journal(on);
             std::map<std::string, std::string> copy;
             for (const std::string& name : four_files) copy[name] = file_text(on.disk, name);
             for (const auto& [name, bytes] : copy) {
                 on.disk.entries.erase(name);
                 on.disk.flushed_entries.erase(name);
                 put_file(on.disk, name, bytes);
             }
             return file_text(on.disk, "DUVOJ");
         }},
        {"of an earlier version", "a turn journal of an earlier version of the programs",
         [](base_disk& on) {
             const std::string journal = journal_of_an_earlier_version(on.disk);
             put_file(on.disk, "DUVOJ", journal);
             return journal;
         }},
        {"another base's, with the name to set it aside taken", another,
         [](base_disk& on) {
             base_disk elsewhere;
             leave_a_journal(elsewhere);
             const std::string journal = file_text(elsewhere.disk, "DUVOJ");
             put_file(on.disk, "DUVOJ", journal);
             put_file(on.disk, "DUVOJ.stale", "an older one");
             return journal;
         },
         true},
    };
    for (const journal_case& c : cases) {
        SCOPED_TRACE(c.name);
        base_disk on;
        const std::string journal = c.make(on);
        const std::map<std::string, std::string> before = [&] {
            std::map<std::string, std::string> files;
            for (const std::string& name : four_files) files[name] = file_text(on.disk, name);
            return files;
        }();
        opened_base base = open_knowledge_base("", on.io);
        const std::string outcome = c.stale_taken ? "it was left alone, as DUVOJ.stale is taken"
                                                  : "it was set aside as DUVOJ.stale";
        const std::vector<std::string> named = {"DUVOJ: " + std::string(c.reason) + "; " + outcome};
        EXPECT_EQ(base.left_alone, named);
        EXPECT_EQ(messages(check_knowledge_base(base.files, base.counts)),
                  std::vector<std::string>{});
        close_record_files(base.files);
        for (const std::string& name : four_files)
            EXPECT_EQ(file_text(on.disk, name), before.at(name)) << name;
        EXPECT_EQ(file_text(on.disk, c.stale_taken ? "DUVOJ" : "DUVOJ.stale"), journal);
        EXPECT_EQ(has_file(on.disk, "DUVOJ"), c.stale_taken);
        if (c.stale_taken) {
            EXPECT_EQ(file_text(on.disk, "DUVOJ.stale"), "an older one");
            // The journal is off while that stands there, and the program says why.
            session talk;
            open_session(talk, on.io);
            const std::vector<std::string> told = {
                "DUVOJ: " + std::string(c.reason) + "; " + outcome,
                "DUVOJ is a turn journal that was left alone; turns are flushed in place: a "
                "kill is safe, a power cut may lose the last turn"};
            EXPECT_EQ(talk.left_alone, told);
            end_session(talk);
        }
    }
}

// A bit flipped in any byte of a small journal (three turns, the run killed after them),
// one byte at a time: the next open writes nothing past the flip and nothing older over a
// newer record. The files a kill leaves hold every turn but the last one's rewrites, and
// no entry is taken that would write an older record there; the base is sound every time.
// A damaged header or an entry damaged before a whole one is named and set aside; a
// damaged last entry is as a torn one, its turn lost.
TEST(TurnJournal, ABitFlippedInAnyByteWritesNothingPastItNorOlderOverNewer) {
    std::size_t size = 0;
    {
        base_disk on;
        leave_a_journal(on);
        size = file_text(on.disk, "DUVOJ").size();
    }
    ASSERT_GT(size, 1000u);
    int named = 0, silent = 0;
    for (std::size_t at = 0; at < size; ++at) {
        SCOPED_TRACE("bit " + std::to_string(at % 8) + " of byte " + std::to_string(at));
        base_disk on;
        leave_a_journal(on);
        memory_file& journal = *on.disk.entries.at("DUVOJ");
        ASSERT_EQ(journal.bytes.size(), size);
        journal.bytes[at] ^= static_cast<unsigned char>(1u << (at % 8));
        journal.flushed = journal.bytes;
        const records_in_use as_left = records_in_use_of(on.io);
        const opened found = open_and_check(on.io);
        EXPECT_EQ(found.problems, std::vector<std::string>{});
        EXPECT_TRUE(found.records == as_left) << "an entry was written over newer records";
        EXPECT_FALSE(has_file(on.disk, "DUVOJ"));
        (found.left_alone.empty() ? silent : named) += 1;
        for (const std::string& line : found.left_alone)
            EXPECT_EQ(line,
                      "DUVOJ: a turn journal damaged after it was written; it was set aside "
                      "as DUVOJ.stale");
        if (::testing::Test::HasFailure()) return;
    }
    std::printf("flipped bits: %zu bytes, %d named and set aside, %d taken as a torn end\n", size,
                named, silent);
    EXPECT_GT(named, 0);
    EXPECT_GT(silent, 0);
}

// A flush that fails fails the base: at the journal's restart (the record files' flush
// after the 64th entry) or at an entry's own flush. The system may have dropped the writes
// it could not put on the disk, so nothing that failure could have lost is trusted to a
// later flush: every later durable step and the end throw again and write nothing, the
// journal stays, and the next open, after the writes the system dropped are gone, has every
// turn whose durable step returned.
TEST(TurnJournal, AFailedFlushFailsTheBaseAndTheJournalKeepsEveryAnsweredTurn) {
    struct flush_case {
        const char* name;
        int turns_before;   // turns made durable before the failing one
        int failing_flush;  // of the failing turn's durable step
    };
    const flush_case cases[] = {
        {"the record files' flush at the restart", journal_entries_between_flushes - 1, 2},
        {"an entry's flush", 5, 1},
    };
    for (const flush_case& c : cases) {
        SCOPED_TRACE(c.name);
        base_disk on;
        records_in_use answered, with_the_failing_turn;
        {
            knowledge_state state = journaled_state(on.io);
            for (int n = 1; n <= c.turns_before; ++n) durable_turns(state, {sentence(n)});
            answered = records_in_use_of(state.files, state.counts);
            take_turns(state, {sentence(100)});
            with_the_failing_turn = records_in_use_of(state.files, state.counts);
            inject_fault(on.disk, {calls_of({file_call::fsync}), c.failing_flush, EIO});
            EXPECT_THROW(make_turns_durable(state.files), failure);
            clear_fault(on.disk);
            EXPECT_TRUE(turns_failed(state.files));
            const int writes = count_of(on.disk, file_call::pwrite) +
                               count_of(on.disk, file_call::write) +
                               count_of(on.disk, file_call::unlink);
            take_turns(state, {sentence(101)});
            EXPECT_THROW(make_turns_durable(state.files), failure);
            const std::string counters_file = file_text(on.disk, "DUVO4");
            EXPECT_THROW(save_counters(state.files, state.counts), failure);
            EXPECT_EQ(count_of(on.disk, file_call::pwrite) + count_of(on.disk, file_call::write) +
                          count_of(on.disk, file_call::unlink),
                      writes);
            EXPECT_EQ(file_text(on.disk, "DUVO4"), counters_file);
            EXPECT_TRUE(has_file(on.disk, "DUVOJ"));
        }
        // The writes no flush put on the disk are dropped, as the system may drop them.
        cut_power(on.disk, power_cut_kind::drop_all);
        const opened found = open_and_check(on.io);
        EXPECT_EQ(found.problems, std::vector<std::string>{});
        // The failing turn was not answered; its entry may be whole on the disk all the same.
        EXPECT_TRUE(found.records == answered || found.records == with_the_failing_turn);
        EXPECT_EQ(file_names(on.disk), four_files);
    }
}

namespace {

// The calls a stop may come before: every write to a file and the rename of the counters.
constexpr file_call_set write_calls =
    calls_of({file_call::pwrite, file_call::write, file_call::rename});

// Names of the journal's place that leave no journal to be had: a directory there.
void block_the_journal(memory_files& disk) { disk.directories.insert("DUVOJ"); }

}  // namespace

// The end of a conversation that still holds turns never made durable (the library's close
// of a base that holds its turns) puts them on the disk through the journal, or without
// one in the order the learning made them: a kill at any write of the end leaves a sound
// base, holding all of those turns or none of them (through the journal), or a part of the
// last (without).
TEST(TurnJournal, TheEndOfAConversationHoldingTurnsSurvivesAKillAtEveryWrite) {
    const std::vector<std::string> lines = {"Hello", "How are you?", "Fine, thanks.",
                                            "LINK",  "Hello",        "What is your name?",
                                            "Why?",  "Because",      "Hello"};
    for (const bool journal : {true, false}) {
        SCOPED_TRACE(journal ? "with the journal" : "without a journal");
        int writes = 0;
        records_in_use none, all;
        {
            base_disk on;
            if (!journal) block_the_journal(on.disk);
            knowledge_state state = journaled_state(on.io);
            none = records_in_use_of(state.files, state.counts);
            take_turns(state, lines);
            const int before = count_of(on.disk, file_call::pwrite) +
                               count_of(on.disk, file_call::write) +
                               count_of(on.disk, file_call::rename);
            save_counters(state.files, state.counts);
            writes = count_of(on.disk, file_call::pwrite) + count_of(on.disk, file_call::write) +
                     count_of(on.disk, file_call::rename) - before;
            const opened saved = open_and_check(on.io);
            EXPECT_EQ(saved.problems, std::vector<std::string>{});
            all = saved.records;
        }
        ASSERT_GT(writes, 10);
        int whole = 0;
        for (int k = 1; k <= writes; ++k) {
            SCOPED_TRACE("stopped before write " + std::to_string(k) + " of " +
                         std::to_string(writes));
            base_disk on;
            if (!journal) block_the_journal(on.disk);
            {
                knowledge_state state = journaled_state(on.io);
                take_turns(state, lines);
                inject_fault(on.disk, {write_calls, k, EIO, -1, true});
                EXPECT_THROW(save_counters(state.files, state.counts), failure);
                clear_fault(on.disk);
            }
            const opened found = open_and_check(on.io);
            EXPECT_EQ(found.problems, std::vector<std::string>{});
            if (journal) {
                EXPECT_TRUE(found.records == none || found.records == all);
            }
            whole += found.records == all ? 1 : 0;
            EXPECT_EQ(file_names(on.disk), four_files);
            if (::testing::Test::HasFailure()) return;
        }
        std::printf("the end %s, stopped at each of %d writes: %d with every turn\n",
                    journal ? "with the journal" : "without a journal", writes, whole);
    }
}

namespace {

// The file calls of a disk in memory that counts the opens of one name and makes any
// creation of it fail with `error`.
struct watched_name {
    const file_calls* below = nullptr;
    std::string name;
    int opens = 0;
    int error = 0;  // 0: creations go through
};
file_calls watching(watched_name& w) {
    file_calls calls = forwarding_calls(w);
    calls.open = [](void* context, const char* path, int flags, mode_t mode) {
        watched_name& self = *static_cast<watched_name*>(context);
        if (self.name == path) {
            ++self.opens;
            if (self.error != 0 && (flags & O_CREAT)) {
                errno = self.error;
                return -1;
            }
        }
        return self.below->open(self.below->context, path, flags, mode);
    };
    return calls;
}

}  // namespace

// Where no journal can be had (another user's file, a directory or a link at its name, a
// folder that lets no file be made), the program says once why and what that means, and
// the turns go to the record files in the learning's order, flushed: learning works, the
// end saves, and what stands at the journal's name is never opened, changed or removed.
TEST(TurnJournal, WhereNoJournalCanBeHadTheProgramSaysWhyAndTheTurnsAreFlushedInPlace) {
    struct place_case {
        const char* name;
        std::function<void(memory_files&)> occupy;
        int create_error;
        const char* line;
        bool never_opened;
    };
    const std::string consequence =
        "; turns are flushed in place: a kill is safe, a power cut may lose the last turn";
    const std::vector<place_case> cases = {
        {"another user's file",
         [](memory_files& disk) {
             put_file(disk, "DUVOJ", "someone else's");
             disk.entries.at("DUVOJ")->owner = geteuid() + 1;
         },
         0, "DUVOJ belongs to another user", true},
        {"a directory", [](memory_files& disk) { disk.directories.insert("DUVOJ"); }, 0,
         "DUVOJ is a directory", true},
        {"a link of the user's own",
         [](memory_files& disk) {
             put_file(disk, "elsewhere", "kept");
             put_link(disk, "DUVOJ", "elsewhere");
         },
         0, "DUVOJ is a link", true},
        {"a folder where nothing can be made", [](memory_files&) {}, EACCES,
         "DUVOJ cannot be made here (Permission denied)", false},
    };
    for (const place_case& c : cases) {
        SCOPED_TRACE(c.name);
        base_disk on;
        c.occupy(on.disk);
        const std::string there = file_text(on.disk, "DUVOJ");
        watched_name watch{&on.io, "DUVOJ", 0, c.create_error};
        const file_calls io = watching(watch);
        session talk;
        open_session(talk, io);
        // Said once, with the open's own line about the name replaced by it.
        EXPECT_EQ(talk.left_alone, std::vector<std::string>{c.line + consequence});
        const int flushes = count_of(on.disk, file_call::fsync);
        for (const std::string line : {"Hello", "How are you?", "Fine, thanks."})
            EXPECT_FALSE(take_line(talk, line).answer.empty()) << line;
        EXPECT_GT(count_of(on.disk, file_call::fsync), flushes + 3);  // each turn flushed
        const counters learned = talk.knowledge.counts;
        EXPECT_EQ(learned.phrase_count, 4);
        end_session(talk);
        EXPECT_EQ(file_text(on.disk, "DUVO4"), encode_counters(learned));
        if (c.never_opened) {
            EXPECT_EQ(watch.opens, 0);
        }
        EXPECT_EQ(file_text(on.disk, "DUVOJ"), there);
        EXPECT_EQ(open_and_check(on.io).problems, std::vector<std::string>{});
    }
}

// The open names what stands at the journal's name and is no journal of the user's, and
// leaves it as it is; so does duvoinit, which removes only a journal of the user's own.
TEST(TurnJournal, AnotherUsersFileAtTheJournalsNameIsLeftAloneAndNamed) {
    base_disk on;
    put_file(on.disk, "DUVOJ", "someone else's");
    on.disk.entries.at("DUVOJ")->owner = geteuid() + 1;
    opened_base base = open_knowledge_base("", on.io);
    EXPECT_EQ(
        base.left_alone,
        std::vector<std::string>{"DUVOJ: a file that belongs to another user; it was left alone"});
    close_record_files(base.files);
    knowledge_files reset = create_knowledge_base("", on.io);
    close_record_files(reset);
    EXPECT_EQ(file_text(on.disk, "DUVOJ"), "someone else's");
    // The user's own goes with the reset.
    on.disk.entries.at("DUVOJ")->owner = geteuid();
    knowledge_files again = create_knowledge_base("", on.io);
    close_record_files(again);
    EXPECT_FALSE(has_file(on.disk, "DUVOJ"));
}

// At the end everything is on the disk before the journal is removed: a journal that then
// cannot be removed is told, emptied, and no failure; the counters are saved, and the next
// open finds nothing to do.
TEST(TurnJournal, AJournalThatCannotBeRemovedAtTheEndIsToldNotFailed) {
    base_disk on;
    session talk;
    open_session(talk, on.io);
    take_line(talk, "Hello");
    take_line(talk, "How are you?");
    inject_fault(on.disk, {calls_of({file_call::unlink}), 1, EACCES});
    EXPECT_NO_THROW(end_session(talk));
    clear_fault(on.disk);
    EXPECT_EQ(talk.left_alone, std::vector<std::string>{"DUVOJ could not be removed (Permission "
                                                        "denied); every turn in it is in the "
                                                        "record files"});
    EXPECT_EQ(file_text(on.disk, "DUVO4"), encode_counters(counters{3, 2, 2}));
    EXPECT_EQ(file_text(on.disk, "DUVOJ"), "");
    const opened found = open_and_check(on.io);
    EXPECT_EQ(found.left_alone, std::vector<std::string>{});
    EXPECT_EQ(found.problems, std::vector<std::string>{});
    EXPECT_EQ(file_names(on.disk), four_files);
}

namespace {

// The file calls of a disk in memory whose journal's `nth` flush fails with EIO.
struct failing_journal {
    const file_calls* below = nullptr;
    int nth = 0;
    int journal_fd = -1;
    int flushes = 0;
};
file_calls failing(failing_journal& f) {
    file_calls calls = forwarding_calls(f);
    calls.open = [](void* context, const char* path, int flags, mode_t mode) {
        failing_journal& self = *static_cast<failing_journal*>(context);
        const int fd = self.below->open(self.below->context, path, flags, mode);
        if (std::string_view(path) == "DUVOJ" && fd >= 0) self.journal_fd = fd;
        return fd;
    };
    calls.fsync = [](void* context, int fd) {
        failing_journal& self = *static_cast<failing_journal*>(context);
        if (fd == self.journal_fd && ++self.flushes == self.nth) {
            errno = EIO;
            return -1;
        }
        return self.below->fsync(self.below->context, fd);
    };
    return calls;
}

}  // namespace

// A disk too full for the journal to grow: the journal starts again as after 64 entries
// (the record files flushed, a new header and salt flushed first) and the turn's entry is
// written after it; the turn is answered, and a power cut then keeps every turn.
TEST(TurnJournal, ADiskTooFullForTheJournalToGrowStartsItAgain) {
    base_disk on;
    struct full_journal {
        const file_calls* below = nullptr;
        int journal_fd = -1;
        bool full = false;  // the next write past the journal's end fails, once
        std::int64_t end = 0;
    } layer{&on.io};
    file_calls io = forwarding_calls(layer);
    io.open = [](void* context, const char* path, int flags, mode_t mode) {
        full_journal& self = *static_cast<full_journal*>(context);
        const int fd = self.below->open(self.below->context, path, flags, mode);
        if (std::string_view(path) == "DUVOJ" && fd >= 0) self.journal_fd = fd;
        return fd;
    };
    io.pwrite = [](void* context, int fd, const void* bytes, size_t size, off_t offset) {
        full_journal& self = *static_cast<full_journal*>(context);
        if (fd == self.journal_fd && self.full && offset + static_cast<off_t>(size) > self.end) {
            self.full = false;
            errno = ENOSPC;
            return ssize_t{-1};
        }
        return self.below->pwrite(self.below->context, fd, bytes, size, offset);
    };
    records_in_use all;
    std::string header_before;
    {
        knowledge_state state = journaled_state(io);
        durable_turns(state, {sentence(1), sentence(2), sentence(3)});
        header_before = file_text(on.disk, "DUVOJ").substr(0, 111);
        layer.end = static_cast<std::int64_t>(file_text(on.disk, "DUVOJ").size());
        layer.full = true;
        const int record_flushes = count_of(on.disk, file_call::fsync);
        durable_turns(state, {sentence(4)});
        EXPECT_FALSE(layer.full);  // the disk was found full
        // The record files (3) and the new header flushed, then the entry.
        EXPECT_EQ(count_of(on.disk, file_call::fsync), record_flushes + 5);
        EXPECT_LE(file_text(on.disk, "DUVOJ").size(), static_cast<std::size_t>(layer.end));
        EXPECT_NE(file_text(on.disk, "DUVOJ").substr(0, 111), header_before);
        all = records_in_use_of(state.files, state.counts);
    }
    cut_power(on.disk, power_cut_kind::drop_all);
    const opened found = open_and_check(on.io);
    EXPECT_EQ(found.problems, std::vector<std::string>{});
    EXPECT_TRUE(found.records == all);
    EXPECT_EQ(found.left_alone, std::vector<std::string>{});
}

// A failure of the journal itself names the journal, not the base's four files.
TEST(TurnJournal, AFailureOfTheJournalNamesIt) {
    temp_dir dir;
    put_file("in", "Hello\nHow are you?\n");
    base_disk on;
    failing_journal layer{&on.io, 2};  // the header's flush at the opening, then the first turn's
    const file_calls io = failing(layer);
    conversation_run parts(false);
    host machine{nullptr, nullptr, &parts.paper, &parts.sound, &parts.time, &io};
    const int in = ::open("in", O_RDONLY);
    const int out = ::open("out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int errors = ::open("errors", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(run_line_mode(line_mode_streams{in, out, errors}, machine, ""), exit_failure);
    ::close(in);
    ::close(out);
    ::close(errors);
    const std::string said = file_bytes("errors");
    EXPECT_EQ(said.rfind("duvo: Error 71  at pgm-ctr: ", 0), 0u) << said;
    EXPECT_TRUE(said.ends_with("(Input/output error) in DUVOJ\n")) << said;
    EXPECT_EQ(lines_of(said).size(), 1u) << said;
}

// The reads of whole files see the writes a turn holds, as the record operations do; a
// descriptor that is no record file's is refused while writes are held.
TEST(TurnJournal, WholeFileReadsSeeTheHeldWrites) {
    base_disk on;
    knowledge_state state = journaled_state(on.io);
    take_turns(state, {"Hello"});
    const record_vector<phrase_record> phrases = read_all_phrases(state.files, 2);
    EXPECT_EQ(phrases[2].text, "Hello");
    EXPECT_EQ(phrases[1].lesser, 2);
    EXPECT_EQ(read_all_contexts(state.files, 1)[1].before, 1);
    EXPECT_EQ(read_all_successions(state.files, 1)[1].phrase, 2);
    std::array<std::uint8_t, phrase_record_length> bytes{};
    const int other = on.io.open(on.io.context, "DUVO4", O_RDONLY, 0);
    EXPECT_THROW(read_records_into(state.files, other, phrase_record_length, 1, 1, bytes.data()),
                 failure);
    on.io.close(on.io.context, other);
    make_turns_durable(state.files);
    EXPECT_EQ(read_all_phrases(state.files, 2)[1].lesser, 2);
}

// duvokb check judges a base whose journal waits as the next open will leave it, and
// writes nothing: after power cuts that kept a random part of the record files' writes,
// the check calls the base sound (where the files alone are not, for some of the cuts).
TEST(TurnJournal, CheckJudgesABaseWithAWaitingJournalAsTheJournalLeavesIt) {
    const unsigned first_seed = test_seed(20270105u);
    SCOPED_TRACE(seed_note(first_seed));
    int damaged_without = 0;
    for (unsigned seed = first_seed; seed < first_seed + 24; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        base_disk on;
        {
            knowledge_state state = journaled_state(on.io);
            // Past a restart, so that the files hold flushed turns and unflushed ones.
            for (int n = 1; n <= journal_entries_between_flushes + 6; ++n)
                durable_turns(state, {n % 3 == 0 ? "Hello" : sentence(n), "LINK"});
        }
        cut_power(on.disk, power_cut_kind::keep_random, seed);
        std::map<std::string, std::string> before;
        for (const std::string& name : file_names(on.disk)) before[name] = file_text(on.disk, name);
        {
            std::string why;
            std::optional<opened_base> raw = open_read_only("", on.io, why);
            ASSERT_TRUE(raw) << why;
            base_closer closer{*raw};
            if (check_with_recovery(raw->files, raw->saved_counts).damage_count() > 0)
                ++damaged_without;
        }
        std::ostringstream out, err;
        EXPECT_EQ(check_command(on.io, "", out, err), exit_done) << out.str() << err.str();
        EXPECT_NE(out.str().find("the turns of a conversation wait in DUVOJ; the next duvo"),
                  std::string::npos)
            << out.str();
        EXPECT_NE(out.str().find("are sound"), std::string::npos) << out.str();
        for (const std::string& name : file_names(on.disk))
            EXPECT_EQ(file_text(on.disk, name), before[name]) << name;
        EXPECT_EQ(file_names(on.disk).size(), before.size());
    }
    EXPECT_GT(damaged_without, 0) << "no cut left files that only the journal makes sound";
}
