// Every crash point: a scripted 40-turn conversation through the headless driver is
// stopped right before each one of its file writes in turn, as a killed process stops
// (the files in memory stay from then on as they were, whatever the run still tries).
// The next run opens the same files (the recovery), the checker finds nothing, the rest
// of the script runs, and the checker again finds nothing; of what the script taught, at
// most the turn in progress at the stop is missing. And a longer conversation with the
// power cut at every call, which also loses what no flush had put on the disk. Each with
// the turn journal, and without it (something else at its name: the turns are flushed in
// place).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <set>

#include "console/text_normalisation.h"
#include "driver/session.h"
#include "host/memory_files.h"
#include "init/initialise.h"
#include "knowledge/command_words.h"
#include "knowledge/phrase_tree.h"
#include "storage/turn_journal.h"
#include "testing/test_seed.h"
#include "tests/conversation_fixture.h"
#include "tests/reliability_fixture.h"

using namespace duvo;
using namespace duvo::testing;

namespace {

// Forty turns: new sentences, repeats (raising counts), pairs that become known, "LINK",
// learning switched off and on, then "BYE".
const std::vector<std::string> script_lines = {
    "Hello",
    "How are you?",
    "Fine, thanks.",
    "What is your name?",
    "Hello",
    "How are you?",
    "LINK",
    "I am hungry",
    "Hello",
    "How are you?",
    "Fine, thanks.",
    "Goodbye",
    "Hello",
    "What is your name?",
    "LINK",
    "Do you like music?",
    "Yes",
    "No",
    "Maybe",
    "Hello",
    "NOLEARN",
    "Not stored",
    "LEARN",
    "How are you?",
    "Fine, thanks.",
    "Why?",
    "Because",
    "Hello",
    "Yes",
    "LINK",
    "Tell me more",
    "Hello",
    "How are you?",
    "I am hungry",
    "What is your name?",
    "Goodbye",
    "Hello",
    "Fine, thanks.",
    "LINK",
    "BYE",
};

// The calls that count as crash points: every write to a file (the records, the counters
// line) and the rename that puts the new counters in place.
constexpr file_call_set crash_points =
    calls_of({file_call::pwrite, file_call::write, file_call::rename});

// With the turn journal, or with a directory at its name: no journal, turns flushed in place.
enum class journal_mode { on, off };
const char* mode_name(journal_mode mode) {
    return mode == journal_mode::on ? "with the journal" : "without a journal";
}

// A knowledge base in memory, and the turn of the script that each crash point came in.
struct crash_disk {
    memory_files disk;
    const file_calls io = memory_file_calls(disk);
    int turn = 0;  // the script line being taken
    std::vector<int> turn_of_call;

    explicit crash_disk(journal_mode mode = journal_mode::on) {
        disk.before_call = [this](file_call kind) {
            if (!disk.stopped && (crash_points & (1u << static_cast<unsigned>(kind))))
                turn_of_call.push_back(turn);
        };
        knowledge_files made = create_knowledge_base("", io);
        close_record_files(made);
        if (mode == journal_mode::off) disk.directories.insert("DUVOJ");
        turn_of_call.clear();
    }
    crash_disk(const crash_disk&) = delete;
    crash_disk& operator=(const crash_disk&) = delete;
};

// Runs the lines (the last one "BYE") in a new run on the knowledge base of `on`; returns
// the run's exit status.
int run_lines(crash_disk& on, const std::vector<std::string>& lines) {
    conversation_run run(false);
    run.files = &on.io;
    run.script(lines);
    // The line being taken: the count of lines whose first key has been handed out.
    std::size_t keys_taken = 0;
    run.keys.on_key = [&] {
        int line = 0;
        for (std::size_t start : run.line_starts)
            if (start <= keys_taken) ++line;
        on.turn = line;
        ++keys_taken;
    };
    return run.run();
}

bool phrase_in_tree(const knowledge_files& files, const std::string& key) {
    record_number n = 1;
    for (int steps = 0; n != 0 && steps <= largest_record_number; ++steps) {
        phrase_record r = read_phrase(files, n);
        int order = compare_keys(key, sentence_key(r.text));
        if (order == 0) return true;
        n = order > 0 ? r.greater : r.lesser;
    }
    return false;
}

// The script's stored sentences (not commands, not taken while learning is off), by the
// line number at which each is first said.
std::vector<std::pair<int, std::string>> stored_sentences() {
    std::vector<std::pair<int, std::string>> stored;
    bool learning = true;
    std::set<std::string> seen;
    for (std::size_t i = 0; i < script_lines.size(); ++i) {
        const std::string key = sentence_key(script_lines[i]);
        if (key == "NOLEARN") learning = false;
        if (key == "LEARN") learning = true;
        if (find_command(key) != command::none || !learning) continue;
        if (seen.insert(key).second) stored.push_back({static_cast<int>(i) + 1, key});
    }
    return stored;
}

// The stored sentences missing from the knowledge base in the current directory.
std::vector<int> missing_sentences(const file_calls& io) {
    opened_base base = open_knowledge_base("", io);
    std::vector<int> missing;
    for (const auto& [line, key] : stored_sentences())
        if (!phrase_in_tree(base.files, key)) missing.push_back(line);
    close_record_files(base.files);
    return missing;
}

const std::vector<std::string> four_files{"DUVO1", "DUVO2", "DUVO3", "DUVO4"};

}  // namespace

TEST(CrashPoints, EveryWriteOfAFortyTurnConversation) {
    for (const journal_mode mode : {journal_mode::on, journal_mode::off}) {
        SCOPED_TRACE(mode_name(mode));
        // The whole run once, to count its crash points.
        int writes = 0;
        std::vector<int> turn_of_call;
        {
            crash_disk on(mode);
            ASSERT_EQ(run_lines(on, script_lines), exit_bye);
            turn_of_call = on.turn_of_call;
            writes = static_cast<int>(turn_of_call.size());
            EXPECT_EQ(problems_with(check_after_recovery("", on.io).counts, "", on.io),
                      std::vector<std::string>{});
            EXPECT_EQ(missing_sentences(on.io), std::vector<int>{});
        }
        ASSERT_GT(writes, 200);

        int clean = 0;
        for (int k = 1; k <= writes; ++k) {
            SCOPED_TRACE("stopped before write " + std::to_string(k) + " of " +
                         std::to_string(writes));
            crash_disk on(mode);
            inject_fault(on.disk, {crash_points, k, EIO, -1, true});
            const int stopped_status = run_lines(on, script_lines);
            ASSERT_TRUE(on.disk.stopped);
            ASSERT_NE(stopped_status, exit_bye);
            clear_fault(on.disk);

            // Reopened: the recovery finds everything the stopped run had written.
            const int stopped_turn = turn_of_call[static_cast<std::size_t>(k - 1)];
            checked_base after = check_after_recovery("", on.io);
            bool sound = after.problems.empty();
            EXPECT_EQ(after.problems, std::vector<std::string>{});
            // Nothing is left beside the four files, the counters' temporary file included.
            EXPECT_EQ(file_names(on.disk), four_files);
            for (int line : missing_sentences(on.io)) {
                sound = sound && line >= stopped_turn;
                EXPECT_GE(line, stopped_turn) << "a sentence of an earlier turn was lost";
            }

            // The rest of the script, from the turn after the interrupted one.
            std::vector<std::string> rest(script_lines.begin() + std::min<int>(stopped_turn, 39),
                                          script_lines.end());
            EXPECT_EQ(run_lines(on, rest), exit_bye);
            std::vector<std::string> problems = check_after_recovery("", on.io).problems;
            sound = sound && problems.empty();
            EXPECT_EQ(problems, std::vector<std::string>{});
            // Saved by "BYE": the counters cover everything without any recovery.
            EXPECT_EQ(problems_with(parse_counters(file_text(on.disk, "DUVO4")).value(), "", on.io),
                      std::vector<std::string>{});
            for (int line : missing_sentences(on.io)) {
                sound = sound && line == stopped_turn;
                EXPECT_EQ(line, stopped_turn) << "lost more than the interrupted turn";
            }
            if (sound) ++clean;
            if (::testing::Test::HasFailure()) return;
        }
        std::printf("crash points %s: %d of %d clean\n", mode_name(mode), clean, writes);
        EXPECT_EQ(clean, writes);
    }
}

namespace {

// The calls at which the power is cut: every call that changes or flushes a file or a name.
constexpr file_call_set power_cut_points =
    calls_of({file_call::pwrite, file_call::write, file_call::fsync, file_call::rename,
              file_call::unlink, file_call::ftruncate, file_call::open});

using record_files = std::array<std::string, 3>;

// The forty turns four times over before "BYE": more than twice the entries the journal
// takes between two flushes of the record files, so that the cuts fall around its start
// and around two of its starts again.
std::vector<std::string> long_script() {
    std::vector<std::string> lines;
    for (int pass = 0; pass < 4; ++pass)
        lines.insert(lines.end(), script_lines.begin(), script_lines.end() - 1);
    lines.push_back("BYE");
    return lines;
}

record_files record_files_of(const memory_files& disk) {
    return {file_text(disk, "DUVO1"), file_text(disk, "DUVO2"), file_text(disk, "DUVO3")};
}

// The base a run without a journal has made when each line's turn begins (and at the end):
// every turn before is in place, whole. The same lines make the same base with the
// journal, turn by turn.
std::map<int, records_in_use> bases_at_turn_starts(const std::vector<std::string>& script) {
    crash_disk on(journal_mode::off);
    const std::string fresh_counters = file_text(on.disk, "DUVO4");
    std::map<int, record_files> files_at;
    int seen = -1;
    on.disk.before_call = [&](file_call) {
        for (; seen < on.turn; ++seen) files_at[seen + 1] = record_files_of(on.disk);
    };
    run_lines(on, script);
    for (; seen <= on.turn; ++seen) files_at[seen + 1] = record_files_of(on.disk);
    std::map<int, records_in_use> bases;
    for (const auto& [turn, files] : files_at)
        bases[turn] = records_in_use_of(files, fresh_counters);
    return bases;
}

// The cut points drawn at random besides those near the journal's starts.
constexpr int sampled_points = 120;

// The cut points to try: all of them, or, with `sample` > 0, every one of the calls near
// the journal's starts (each call's `near_start` true) and `sample` others drawn with
// `random`.
std::vector<int> cut_points(const std::vector<bool>& near_start, int sample, std::mt19937& random) {
    std::vector<int> points, others;
    for (int k = 1; k <= static_cast<int>(near_start.size()); ++k)
        (sample == 0 || near_start[static_cast<std::size_t>(k - 1)] ? points : others).push_back(k);
    std::shuffle(others.begin(), others.end(), random);
    if (static_cast<int>(others.size()) > sample) others.resize(static_cast<std::size_t>(sample));
    points.insert(points.end(), others.begin(), others.end());
    std::sort(points.begin(), points.end());
    return points;
}

}  // namespace

// A power cut at calls of a long conversation that change or flush something, with the
// unflushed writes and names all dropped and, for several seeds, a random part of them kept
// (writes torn at sectors). With the journal: the next open gives a sound base that holds
// exactly what the turns answered before the cut made (and perhaps the turn in progress,
// whole), and nothing beside the four files. Without it: a sound base holding every turn
// answered before the cut, and at most a part of the turn in progress. The rest of the
// script then runs on. The calls around the journal's starts are all tried; of the others a
// sample drawn from the seed, and every call of the end.
TEST(CrashPoints, APowerCutAtEveryCallOfAConversation) {
    const std::vector<std::string> script = long_script();
    const unsigned first_seed = test_seed(20261225u);
    SCOPED_TRACE(seed_note(first_seed));
    std::mt19937 random(first_seed);
    const std::map<int, records_in_use> at_turn_start = bases_at_turn_starts(script);
    for (const journal_mode mode : {journal_mode::on, journal_mode::off}) {
        SCOPED_TRACE(mode_name(mode));
        // The whole run once: its cut points, the turn of each, and whether it is near a
        // start of the journal (in a turn that flushes the record files before "BYE", or
        // in the turn after one).
        std::vector<int> turn_of_call;
        std::vector<bool> near_start;
        {
            crash_disk on(mode);
            std::vector<std::string> log;
            std::vector<std::size_t> log_at_call;
            on.disk.log = &log;
            on.disk.before_call = [&](file_call kind) {
                if (!(power_cut_points & (1u << static_cast<unsigned>(kind)))) return;
                turn_of_call.push_back(on.turn);
                log_at_call.push_back(log.size());
            };
            ASSERT_EQ(run_lines(on, script), exit_bye);
            on.disk.log = nullptr;
            on.disk.before_call = nullptr;
            // The turns in which the record files were flushed before "BYE" flushed them:
            // where the journal started, and started again.
            std::string journal_fd;
            std::set<int> start_turns;
            for (std::size_t i = 0; i < log.size(); ++i) {
                const std::string& line = log[i];
                if (line.rfind("open DUVOJ ", 0) == 0) journal_fd = line.substr(11);
                if (!journal_fd.empty() && line.rfind("open DUVO4", 0) == 0) break;
                if (journal_fd.empty() || line.rfind("fsync ", 0) != 0 ||
                    line.substr(6) == journal_fd)
                    continue;
                const auto call = std::upper_bound(log_at_call.begin(), log_at_call.end(), i);
                start_turns.insert(turn_of_call[static_cast<std::size_t>(
                    std::max<std::ptrdiff_t>(call - log_at_call.begin() - 1, 0))]);
            }
            if (mode == journal_mode::on) {
                ASSERT_GE(start_turns.size(), 3u) << "the journal did not start again twice";
            }
            // And the end, where the journal goes before the counters are saved.
            start_turns.insert(turn_of_call.back());
            for (int turn : turn_of_call)
                near_start.push_back(start_turns.count(turn) || start_turns.count(turn - 1));
            EXPECT_EQ(check_after_recovery("", on.io).problems, std::vector<std::string>{});
            EXPECT_TRUE(records_in_use_of(on.io) == at_turn_start.rbegin()->second);
        }
        const int calls = static_cast<int>(turn_of_call.size());
        ASSERT_GT(calls, 500);
        const std::vector<int> points = cut_points(near_start, sampled_points, random);

        struct cut_mode {
            power_cut_kind kind;
            unsigned seed;
        };
        const std::vector<cut_mode> modes = {{power_cut_kind::drop_all, 0},
                                             {power_cut_kind::keep_random, first_seed},
                                             {power_cut_kind::keep_random, first_seed + 1},
                                             {power_cut_kind::keep_random, first_seed + 2}};
        int unsound = 0, lost = 0, tried = 0;
        for (const cut_mode& way : modes) {
            for (int k : points) {
                SCOPED_TRACE("power cut at call " + std::to_string(k) + " of " +
                             std::to_string(calls) +
                             (way.kind == power_cut_kind::drop_all
                                  ? ", all unflushed dropped"
                                  : ", kept at random, seed " + std::to_string(way.seed)));
                ++tried;
                crash_disk on(mode);
                inject_fault(on.disk, {power_cut_points, k, EIO, -1, true});
                run_lines(on, script);  // a cut at the last calls may leave "BYE" its end
                cut_power(on.disk, way.kind, way.seed + static_cast<unsigned>(k));

                const int turn = turn_of_call[static_cast<std::size_t>(k - 1)];
                checked_base after;
                try {
                    after = check_after_recovery("", on.io);
                } catch (const data_file_error& e) {
                    ADD_FAILURE() << "refused: " << describe_data_file_error(e);
                    ++unsound;
                    continue;
                }
                if (!after.problems.empty()) ++unsound;
                EXPECT_EQ(after.problems, std::vector<std::string>{});
                EXPECT_EQ(file_names(on.disk), four_files);
                const records_in_use found = records_in_use_of(on.io);
                bool kept;
                if (mode == journal_mode::on) {
                    // Every turn before the cut, and the turn in progress whole or not at all.
                    kept = found == at_turn_start.at(turn) || found == at_turn_start.at(turn + 1);
                    EXPECT_TRUE(kept) << "the records are neither those after turn " << turn - 1
                                      << " nor those after turn " << turn;
                } else {
                    // Every turn before the cut; of the turn in progress, any part.
                    const std::vector<int> missing = missing_sentences(on.io);
                    kept = std::all_of(missing.begin(), missing.end(),
                                       [&](int line) { return line >= turn; });
                    const counters& before = at_turn_start.at(turn).counts;
                    kept = kept && found.counts.phrase_count >= before.phrase_count &&
                           found.counts.context_count >= before.context_count &&
                           found.counts.succession_count >= before.succession_count;
                    EXPECT_TRUE(kept) << "an answered turn before turn " << turn << " was lost";
                }
                if (!kept) ++lost;

                // A dozen more turns of the script, from the turn after the interrupted one.
                const int last = static_cast<int>(script.size()) - 1;
                std::vector<std::string> rest(script.begin() + std::min(turn, last),
                                              script.begin() + std::min(turn + 12, last));
                rest.push_back("BYE");
                EXPECT_EQ(run_lines(on, rest), exit_bye);
                EXPECT_EQ(check_after_recovery("", on.io).problems, std::vector<std::string>{});
                if (::testing::Test::HasFailure()) return;
            }
        }
        std::printf(
            "power cuts %s: %zu of %d calls x %zu ways: %d unsound, %d with answered turns lost\n",
            mode_name(mode), points.size(), calls, modes.size(), unsound, lost);
        EXPECT_GE(tried, 4 * sampled_points);
    }
}

// The same sentence again and again writes entries of one size, so that once the journal
// has started again over its old entries, an old one stands exactly where the next new one
// would: a power cut then must not write that old turn over the newer records.
TEST(CrashPoints, APowerCutAfterTheJournalStartedAgainWritesNoOldTurn) {
    for (int turns : {journal_entries_between_flushes + 3, journal_entries_between_flushes + 20}) {
        SCOPED_TRACE(std::to_string(turns) + " turns");
        crash_disk on;
        {
            knowledge_state first = open_state(on.io);
            take_turns(first, {"Hello", "Hello"});
            save_counters(first.files, first.counts);
        }
        knowledge_state state = open_state(on.io);
        EXPECT_EQ(start_turn_journal(state.files), "");
        for (int i = 0; i < turns; ++i) {
            state.history = {2, 2, 2};  // the same records each turn
            learn_sentence(state, "HELLO", "Hello");
            make_turns_durable(state.files);
        }
        const records_in_use before_the_cut = records_in_use_of(state.files, state.counts);
        cut_power(on.disk, power_cut_kind::drop_all);
        EXPECT_EQ(check_after_recovery("", on.io).problems, std::vector<std::string>{});
        EXPECT_TRUE(records_in_use_of(on.io) == before_the_cut);
    }
}

// Several turns made durable together: nothing of them reaches the disk until the one
// durable step, which flushes the journal once; after it a power cut keeps all of them.
TEST(CrashPoints, TurnsMadeDurableTogetherFlushOnceAndSurviveTogether) {
    crash_disk on;
    session talk;
    open_session(talk, on.io);
    EXPECT_EQ(talk.left_alone, std::vector<std::string>{});
    EXPECT_TRUE(has_file(on.disk, "DUVOJ"));  // made, and flushed, at the opening
    const int flushes = calls_made(on.disk, file_call::fsync);
    const int writes = calls_made(on.disk, file_call::pwrite);
    const std::vector<std::string> lines = {"Hello", "How are you?", "Fine, thanks."};
    for (const std::string& line : lines)
        EXPECT_FALSE(take_line_unflushed(talk, line).answer.empty());
    EXPECT_EQ(calls_made(on.disk, file_call::fsync), flushes);
    EXPECT_EQ(calls_made(on.disk, file_call::pwrite), writes);
    make_session_durable(talk);
    EXPECT_EQ(calls_made(on.disk, file_call::fsync), flushes + 1);
    cut_power(on.disk, power_cut_kind::drop_all);
    opened_base base = open_knowledge_base("", on.io);
    EXPECT_EQ(messages(check_knowledge_base(base.files, base.counts)), std::vector<std::string>{});
    for (const std::string& line : lines)
        EXPECT_TRUE(phrase_in_tree(base.files, sentence_key(line))) << line;
    close_record_files(base.files);
}

// A turn journal is written in place only when it is a regular file of the user who runs
// the program: one of another user's at its name changes nothing, and is named.
TEST(CrashPoints, OnlyATurnJournalOfTheUsersOwnIsWrittenInPlace) {
    for (const bool own : {true, false}) {
        SCOPED_TRACE(own ? "the user's own" : "another user's");
        crash_disk on;
        {
            // Two turns, then the run is gone as a kill leaves it: the journal holds both.
            session talk;
            open_session(talk, on.io);
            take_line(talk, "Hello");
            take_line(talk, "How are you?");
        }
        ASSERT_TRUE(has_file(on.disk, "DUVOJ"));
        const record_files left = record_files_of(on.disk);
        const std::string journal = file_text(on.disk, "DUVOJ");
        on.disk.entries["DUVOJ"]->owner = own ? geteuid() : geteuid() + 1;
        opened_base base = open_knowledge_base("", on.io);
        // Of the second turn only the new phrase is in place, linked from nothing yet.
        EXPECT_EQ(base.counts.phrase_count, own ? 3 : 2);
        EXPECT_EQ(base.left_alone,
                  own ? std::vector<std::string>{}
                      : std::vector<std::string>{
                            "DUVOJ: a file that belongs to another user; it was left alone"});
        close_record_files(base.files);
        EXPECT_EQ(record_files_of(on.disk) == left, !own);
        EXPECT_EQ(has_file(on.disk, "DUVOJ"), !own);  // applied and removed, or left alone
        if (!own) {
            EXPECT_EQ(file_text(on.disk, "DUVOJ"), journal);
        }
    }
}
