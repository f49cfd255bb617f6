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
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "console/text_normalisation.h"
#include "knowledge/conversation.h"
#include "knowledge/file_names.h"
#include "knowledge/knowledge_base.h"
#include "knowledge/phrase_tree.h"
#include "tests/temp_dir.h"

using namespace duvo;

namespace {

// Counts record operations, to know how many reads the floor must make.
long counted_calls = 0;
const file_calls& counting_file_calls() {
    static const file_calls calls = [] {
        file_calls c = real_file_calls();
        c.pread = [](int fd, void* b, size_t n, off_t o) -> ssize_t {
            ++counted_calls;
            return real_file_calls().pread(fd, b, n, o);
        };
        c.pwrite = [](int fd, const void* b, size_t n, off_t o) -> ssize_t {
            ++counted_calls;
            return real_file_calls().pwrite(fd, b, n, o);
        };
        return c;
    }();
    return calls;
}

enum class shape { chain, random };

struct full_base {
    std::string extension;
    std::string line;  // the sentence typed in every turn
    int depth = 0;     // records the tree walk visits to find it
    record_number sentence = 0;  // its phrase number
    knowledge_state state;
    conversation_history start;  // the history before every turn
    long operations = 0;         // record reads and writes of one turn
};

// Keys of capitals only, so that every text is its own key.
std::string letters(std::uint32_t value, int width) {
    std::string s(static_cast<std::size_t>(width), 'A');
    for (int i = width - 1; i >= 0; --i, value /= 26) s[static_cast<std::size_t>(i)] = char('A' + value % 26);
    return s;
}

// Writes the 32767 phrase records in one go; links as inserting them one by one in
// number order would have made them.
void write_phrases(const std::string& extension, shape kind, full_base& base) {
    const int count = largest_record_number;
    std::vector<phrase_record> records(static_cast<std::size_t>(count) + 1);
    records[1].text = "HI THERE!";
    std::mt19937 random(12345);
    for (int n = 2; n <= count; ++n) {
        // "Z..." sorts after the root's key "HI THERE", so ascending keys form a chain.
        records[static_cast<std::size_t>(n)].text =
            kind == shape::chain ? "Z" + letters(static_cast<std::uint32_t>(n), 4)
                                 : letters(random() % 308915776u, 6);  // 26^6
    }
    std::vector<int> depth(records.size(), 0);
    depth[1] = 1;
    long depth_sum = 1;
    int last = 1;
    for (int n = 2; n <= count; ++n) {
        auto& added = records[static_cast<std::size_t>(n)];
        int at = kind == shape::chain ? last : 1;
        for (;;) {
            auto& parent = records[static_cast<std::size_t>(at)];
            int order = compare_keys(sentence_key(added.text), sentence_key(parent.text));
            if (order == 0) {  // a repeated random key: make it distinct and start again
                added.text += "Q";
                at = 1;
                continue;
            }
            std::int16_t& link = order > 0 ? parent.greater : parent.lesser;
            if (link == 0) {
                link = static_cast<std::int16_t>(n);
                depth[static_cast<std::size_t>(n)] = depth[static_cast<std::size_t>(at)] + 1;
                break;
            }
            at = link;
        }
        last = n;
        depth_sum += depth[static_cast<std::size_t>(n)];
    }
    int wanted = kind == shape::chain ? count : static_cast<int>(depth_sum / count);
    int chosen = count;
    for (int n = count; n >= 2; --n) {
        if (depth[static_cast<std::size_t>(n)] == wanted) {
            chosen = n;
            break;
        }
    }
    base.line = records[static_cast<std::size_t>(chosen)].text;
    base.depth = depth[static_cast<std::size_t>(chosen)];

    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(count) * phrase_record_length);
    for (int n = 1; n <= count; ++n) {
        auto r = encode_phrase(records[static_cast<std::size_t>(n)]);
        bytes.append(r.begin(), r.end());
    }
    duvo::testing::put_file(data_file_name(data_file::phrase, extension), bytes);
    duvo::testing::put_file(data_file_name(data_file::context, extension), "");
    duvo::testing::put_file(data_file_name(data_file::succession, extension), "");
    duvo::testing::put_file(data_file_name(data_file::counters, extension),
                            encode_counters({largest_record_number, 0, 0}));
}

void turn(full_base& base) {
    base.state.history = base.start;
    learn_sentence(base.state, sentence_key(base.line), base.line);
    benchmark::DoNotOptimize(choose_answer(base.state));
}

// The turn: the program said 3 after the user's 2; the user now types the sentence
// (phrase k). The pair (2, 3) is known, and phrase k has a follow list and a pair list for
// (3, k), so the turn walks every kind of list and the answer is a weighted pick nine times
// in ten. Lists are made afresh for every run of a benchmark, so that the counts the turns
// raise stay far below 32767 and every turn does the same reads and writes.
void prepare_lists(full_base& base) {
    knowledge_state& state = base.state;
    for (record_number n : {record_number{3}, base.sentence}) {
        phrase_record r = read_phrase(state.files, n);
        r.follow_total = r.follow_head = r.context_head = 0;
        write_phrase(state.files, n, r);
    }
    if (::ftruncate(state.files.context, 0) != 0 || ::ftruncate(state.files.succession, 0) != 0)
        throw std::runtime_error("cannot empty the list files");
    state.counts.context_count = state.counts.succession_count = 0;
    record_number k = base.sentence;
    learn_context(state, 2, 3);
    learn_follow(state, k, 4);
    learn_follow(state, k, 5);
    learn_context(state, 3, k);
    learn_follow_in_context(state, 3, k, 6);
    base.start = {1, 2, 3};

    // One turn counted.
    state.files.io = &counting_file_calls();
    counted_calls = 0;
    turn(base);
    base.operations = counted_calls;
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
    opened_knowledge_base opened = open_knowledge_base(base.extension);
    base.state.files = opened.files;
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
    const int fd = base.state.files.phrase;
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
BENCHMARK_CAPTURE(BM_floor, random, shape::random)->Unit(benchmark::kMicrosecond)->Iterations(20000);

}  // namespace

BENCHMARK_MAIN();
