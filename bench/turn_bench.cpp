// One learned-and-answered turn on a full knowledge base of 32767 phrases, beside the
// floor that going to the file for every record sets: the same number of bare 162-byte
// positioned reads of the phrase file.
//
// Two shapes of phrase tree: keys that arrived in ascending order (a chain through the
// greater links, the worst case, the sentence being the last of the chain) and keys that
// arrived in random order (the sentence at the tree's average depth).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_bases.h"
#include "console/text_normalisation.h"
#include "knowledge/answer_choice.h"
#include "knowledge/conversation_history.h"
#include "knowledge/knowledge_state.h"
#include "knowledge/learning.h"
#include "knowledge/phrase_tree.h"
#include "storage/file_names.h"
#include "storage/knowledge_base.h"
#include "testing/temp_dir.h"

using namespace duvo;
using namespace duvo::bench;

namespace {

// Counts record operations, to know how many reads the floor must make.
struct call_counter {
    const file_calls* below;
    long calls = 0;
};
file_calls counting_file_calls(call_counter& counter) {
    file_calls c = forwarding_calls(counter);
    c.pread = [](void* context, int fd, void* b, size_t n, off_t o) -> ssize_t {
        auto& k = *static_cast<call_counter*>(context);
        ++k.calls;
        return k.below->pread(k.below->context, fd, b, n, o);
    };
    c.pwrite = [](void* context, int fd, const void* b, size_t n, off_t o) -> ssize_t {
        auto& k = *static_cast<call_counter*>(context);
        ++k.calls;
        return k.below->pwrite(k.below->context, fd, b, n, o);
    };
    return c;
}

struct full_base {
    std::string extension;
    std::string line;            // the sentence typed in every turn
    int depth = 0;               // records the tree walk visits to find it
    record_number sentence = 0;  // its phrase number
    knowledge_state state;
    conversation_history start;  // the history before every turn
    long operations = 0;         // record reads and writes of one turn
};

// Writes the 32767 phrase records in one go; links as inserting them one by one in
// number order would have made them.
void write_phrases(const std::string& extension, shape kind, full_base& base) {
    phrase_tree_image tree = build_phrase_tree(largest_record_number, kind, default_samples());
    const int chosen = typical_phrase(tree, kind);
    base.line = tree.records[static_cast<std::size_t>(chosen)].text;
    base.depth = tree.depth[static_cast<std::size_t>(chosen)];
    write_knowledge_base(extension, tree.records, {}, {});
}

void turn(full_base& base) {
    base.state.history = base.start;
    learn_sentence(base.state, sentence_key(base.line), base.line);
    benchmark::DoNotOptimize(choose_answer(base.state));
}

// The turn's lists (make_turn_lists), made afresh for every run of a benchmark.
void prepare_lists(full_base& base) {
    knowledge_state& state = base.state;
    make_turn_lists(state, base.sentence);
    base.start = {1, 2, 3};

    // One turn counted.
    call_counter counter{&real_file_calls()};
    const file_calls counting = counting_file_calls(counter);
    state.files.io = &counting;
    turn(base);
    base.operations = counter.calls;
    state.files.io = &real_file_calls();
}

full_base& knowledge_base_of(shape kind) {
    static duvo::testing::temp_dir dir;
    static std::unique_ptr<full_base> bases[2];
    auto& slot = bases[kind == shape::chain ? 0 : 1];
    if (slot) return *slot;
    slot = std::make_unique<full_base>();
    full_base& base = *slot;
    base.extension = kind == shape::chain ? "CHN" : "RND";
    write_phrases(base.extension, kind, base);
    opened_base opened = open_knowledge_base(base.extension, real_file_calls());
    base.state.files = std::move(opened.files);
    base.state.counts = opened.counts;
    seed_generator(base.state.generator, base.state.counts.phrase_count, 40000.0);
    base.sentence = find_or_add_phrase(base.state, sentence_key(base.line), base.line);
    prepare_lists(base);
    return base;
}

void report(benchmark::State& state, const full_base& base) {
    state.counters["record_operations"] = static_cast<double>(base.operations);
    state.counters["tree_depth"] = base.depth;
}

void BM_turn(benchmark::State& state, shape kind) {
    full_base& base = knowledge_base_of(kind);
    prepare_lists(base);
    for (auto _ : state) turn(base);
    report(state, base);
}

void BM_floor(benchmark::State& state, shape kind) {
    full_base& base = knowledge_base_of(kind);
    std::uint8_t buffer[phrase_record_length];
    const int fd = base.state.files.phrase.fd;
    for (auto _ : state) {
        for (long i = 0; i < base.operations; ++i) {
            off_t at = static_cast<off_t>(i % largest_record_number) * phrase_record_length;
            benchmark::DoNotOptimize(::pread(fd, buffer, sizeof buffer, at));
        }
    }
    report(state, base);
}

// Fixed iteration counts keep the counts and totals of one run well below 32767.
BENCHMARK_CAPTURE(BM_turn, chain, shape::chain)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK_CAPTURE(BM_floor, chain, shape::chain)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK_CAPTURE(BM_turn, random, shape::random)->Unit(benchmark::kMicrosecond)->Iterations(20000);
BENCHMARK_CAPTURE(BM_floor, random, shape::random)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(20000);

}  // namespace

BENCHMARK_MAIN();
