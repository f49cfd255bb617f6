// Section 1: one turn (learn a sentence, choose an answer) on phrase trees of three sizes and
// two shapes, and on the largest chain after duvokb rebuild; floor: as many bare
// phrase-record reads as the turn made record operations.
#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include "bench/bench_bases.h"
#include "bench/figures.h"
#include "console/text_normalisation.h"
#include "inspector/inspector.h"
#include "knowledge/answer_choice.h"
#include "knowledge/knowledge_state.h"
#include "knowledge/learning.h"
#include "knowledge/phrase_tree.h"
#include "storage/knowledge_base.h"
#include "storage/records.h"

namespace duvo::bench {
namespace {

// `sentence` and `line` must name the same phrase: the lists are made for the number, while each
// turn learns the text. `depth` serves the row's label, and `records` tells the floor how many
// records the case's tree has.
struct turn_base {
    knowledge_state state;
    std::string line;
    record_number sentence = 0;
    int depth = 0;
    int records = 0;
};

// The lists of the turn (make_turn_lists), made through the plain file calls so that the
// count of one turn's operations is not disturbed.
void prepare_lists(turn_base& base) {
    knowledge_state& state = base.state;
    const file_calls* io = state.files.io;
    // The former table goes back at the end, so time_turns can call this in the middle of a
    // counted run.
    state.files.io = &real_file_calls();
    make_turn_lists(state, base.sentence);
    state.files.io = io;
}

void one_turn(turn_base& base) {
    // Every turn starts from the same history, whatever the turn before left there, so the times
    // stay comparable.
    base.state.history = {1, 2, 3};
    learn_sentence(base.state, sentence_key(base.line), base.line);
    std::string answer = choose_answer(base.state);
    if (answer.size() > phrase_text_length) throw std::runtime_error("impossible answer");
}

// `turns` turns, each timed, and beside each as many bare reads as it made operations.
void time_turns(turn_base& base, operation_counter& counter, int turns,
                std::vector<double>& turn_times, std::vector<double>& floor_times) {
    long cursor = 0;
    for (int i = 0; i < turns; ++i) {
        // The lists are renewed before turns 999, 1999 and so on, counting from 0. This comes
        // ahead of both the count and the clock, so the renewal shows in neither; a run of 60
        // turns does not reach it.
        if (i % 1000 == 999) prepare_lists(base);
        // The counter runs on from the warm-up turns without a reset, so one turn's share is taken
        // as a difference.
        const long before = counter.operations;
        auto t0 = bench_clock::now();
        one_turn(base);
        turn_times.push_back(seconds_since(t0));
        const long made = counter.operations - before;
        // The bare reads get the descriptor and not the call table. Making them right after their
        // turn lets a slow spell of the machine fall on both figures.
        floor_times.push_back(
            time_bare_reads(base.state.files.phrase.fd, made, base.records, cursor));
    }
}

}  // namespace

void measure_turns(const options& opt, const std::vector<std::string>& samples) {
    int index = 0;
    for (int size : {1000, 8000, 32767}) {
        for (shape kind : {shape::random, shape::chain}) {
            const bool chain = kind == shape::chain;
            progress("one turn, " + with_thousands(size) +
                     (chain ? " phrases in a chain" : " random phrases"));
            // The index runs on across sizes and shapes, giving R0, C1, R2, C3, R4 and C5, so no
            // case shares its extension with another.
            const std::string extension = std::string(chain ? "C" : "R") + std::to_string(index++);
            phrase_tree_image tree = build_phrase_tree(size, kind, samples);
            write_knowledge_base(extension, tree.records, {}, {});
            turn_base base;
            opened_base opened = open_knowledge_base(extension, real_file_calls());
            base.state.files = std::move(opened.files);
            base.state.counts = opened.counts;
            seed_generator(base.state.generator, base.state.counts.phrase_count, 40000.0);
            base.sentence = static_cast<record_number>(typical_phrase(tree, kind));
            base.line = tree.records[static_cast<std::size_t>(base.sentence)].text;
            base.depth = tree.depth[static_cast<std::size_t>(base.sentence)];
            base.records = size;
            prepare_lists(base);
            operation_counter counter;
            const file_calls counting = counting_file_calls(counter);
            // The state keeps a pointer to this local table, so the turns and the closing of the
            // files must come before the block ends.
            base.state.files.io = &counting;

            // A few turns to warm up and to size the run: about a second per case
            // (half of it for the floor), at least 60 turns.
            auto start = bench_clock::now();
            long before = counter.operations;
            for (int i = 0; i < 3; ++i) one_turn(base);
            const double estimate = seconds_since(start) / 3;
            // Whole-number division is enough here, since this figure goes into the label; the
            // floor uses the count of each single turn.
            const long operations = (counter.operations - before) / 3;
            const double budget = opt.quick ? 0.25 : 0.75;
            // At 0.025 s a turn, a full run would get 30 turns and is raised to 60; at 10
            // microseconds it would get about 75,000 and is cut to 20,000.
            const int turns =
                std::clamp(static_cast<int>(budget / estimate), opt.quick ? 20 : 60, 20000);

            std::vector<double> turn_times, floor_times;
            time_turns(base, counter, turns, turn_times, floor_times);
            close_record_files(base.state.files);

            row r = timed_row("1 turn, " + with_thousands(size) + (chain ? " chain" : " random") +
                                  " (walk " + with_thousands(base.depth) + ", " +
                                  with_thousands(operations) + " ops)",
                              turn_times, floor_times);
            // A few turns held up by the system hardly move a median. With a floor of 10
            // microseconds, a turn may take up to 15.
            const double m = median(turn_times), fm = median(floor_times);
            bool met = m <= 1.5 * fm;
            r.target = "<= 1.5x floor";
            // The largest trees get an absolute limit besides the ratio, and both must hold. Times
            // are in seconds, so 1e-4 is 0.1 ms.
            if (size == 32767 && !chain) {
                r.target += ", < 0.1 ms";
                met = met && m < 1e-4;
            }
            if (size == 32767 && chain) {
                r.target += ", < 30 ms";
                met = met && m < 0.030;
                // The wording tells whether bare reads alone break the limit: a 40 ms turn gives
                // "no: floor" when the floor is 32 ms, but "no, floor" when it is 20 ms.
                if (m >= 0.030) r.met = (fm >= 0.030 ? "no: floor " : "no, floor ") + time_text(fm);
            }
            // A verdict already written for the large chain stays, as it carries the floor's time.
            if (r.met.empty()) r.met = met ? "yes" : "no";
            table.push_back(r);
        }
    }
}

// The number of the phrase holding `line`'s key and how many records the walk visits.
std::pair<record_number, int> walk_to(const knowledge_files& files, const std::string& line) {
    const std::string key = sentence_key(line);
    // The walk starts at record 1, the root, and a link of 0 ends it. The root counts as visited,
    // so a phrase found there gives 1 and one two links down gives 3.
    record_number n = 1;
    for (int visited = 1; n != 0; ++visited) {
        const phrase_record r = read_phrase(files, n);
        const int order = compare_keys(key, sentence_key(r.text));
        if (order == 0) return {n, visited};
        n = order > 0 ? r.greater : r.lesser;
    }
    throw std::runtime_error("the rebuilt base lost a phrase");
}

void measure_rebuilt_chain_turn(const options& opt, const std::vector<std::string>& samples) {
    progress("one turn, 32,767 phrases in a chain, after duvokb rebuild");
    const std::string extension = "CRB";
    phrase_tree_image tree = build_phrase_tree(32767, shape::chain, samples);
    write_knowledge_base(extension, tree.records, {}, {});
    // The text is kept because it identifies the phrase after the rebuild; its number and depth in
    // the tree built here are not relied on.
    const std::string line =
        tree.records[static_cast<std::size_t>(typical_phrase(tree, shape::chain))].text;
    std::ostringstream out, err;
    if (rebuild_command(real_file_calls(), extension, out, err) != exit_done)
        throw std::runtime_error("rebuild failed: " + err.str());

    turn_base base;
    opened_base opened = open_knowledge_base(extension, real_file_calls());
    base.state.files = std::move(opened.files);
    base.state.counts = opened.counts;
    seed_generator(base.state.generator, base.state.counts.phrase_count, 40000.0);
    // This needs the files open, and it runs before the counting table is set, so the walk's reads
    // are not counted.
    std::tie(base.sentence, base.depth) = walk_to(base.state.files, line);
    base.line = line;
    base.records = 32767;
    prepare_lists(base);
    operation_counter counter;
    const file_calls counting = counting_file_calls(counter);
    base.state.files.io = &counting;
    long before = counter.operations;
    for (int i = 0; i < 3; ++i) one_turn(base);
    const long operations = (counter.operations - before) / 3;
    // The number of turns is fixed here, so the three turns above serve as warm-up and for the
    // label, not to size the run.
    const int turns = opt.quick ? 2000 : 10000;
    std::vector<double> turn_times, floor_times;
    time_turns(base, counter, turns, turn_times, floor_times);
    close_record_files(base.state.files);
    row r = timed_row("1 turn, 32,767 chain, rebuilt (walk " + with_thousands(base.depth) + ", " +
                          with_thousands(operations) + " ops)",
                      turn_times, floor_times);
    r.target = "< 0.1 ms";
    // The verdict rests on the absolute limit alone; the floor times go into the row without
    // deciding it.
    r.met = median(turn_times) < 1e-4 ? "yes" : "no";
    table.push_back(r);
}

}  // namespace duvo::bench
