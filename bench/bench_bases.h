#pragma once
// Knowledge bases for the benchmarks, written in one go into the current directory: phrase
// trees of a chosen size and shape, linked as inserting the phrases one by one in number
// order would have linked them, and a full knowledge base with every file at 32767 records.
//
// Phrase texts are a short distinct prefix (it decides the order of the keys) followed by a
// sample sentence, so that texts have the lengths of real conversation and every visited
// record costs the key computation a real one costs.
#include <unistd.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "console/text_normalisation.h"
#include "knowledge/answer_choice.h"
#include "knowledge/knowledge_state.h"
#include "knowledge/learning.h"
#include "knowledge/phrase_tree.h"
#include "storage/counters_file.h"
#include "storage/file_names.h"
#include "storage/records.h"
#include "testing/temp_dir.h"

namespace duvo::bench {

enum class shape {
    chain,   // keys arrived in ascending order: one chain through the greater links
    random,  // keys arrived in random order
};

// A few sentences for when no corpus is at hand.
inline std::vector<std::string> default_samples() {
    return {"How are you today?",
            "I like talking to you.",
            "What is your favourite colour?",
            "The weather is lovely, isn't it?",
            "Tell me a story about a dragon.",
            "Do you ever get tired of questions?",
            "Yes.",
            "I am not sure what you mean."};
}

// `width` capitals spelling `value` in base 26.
inline std::string letters(std::uint32_t value, int width) {
    std::string s(static_cast<std::size_t>(width), 'A');
    for (int i = width - 1; i >= 0; --i, value /= 26)
        s[static_cast<std::size_t>(i)] = static_cast<char>('A' + value % 26);
    return s;
}

inline std::string with_sample(std::string prefix, const std::string& sample) {
    prefix += ' ';
    prefix += sample;
    if (prefix.size() > phrase_text_length) prefix.resize(phrase_text_length);
    return prefix;
}

struct phrase_tree_image {
    std::vector<phrase_record> records;  // records[n] is phrase n; [0] unused
    std::vector<int> depth;              // records the walk visits to find phrase n
    long depth_sum = 0;
    int count() const { return static_cast<int>(records.size()) - 1; }
};

// `count` phrases: record 1 is the greeting "HI THERE!", the others carry samples in turn.
inline phrase_tree_image build_phrase_tree(int count, shape kind,
                                           const std::vector<std::string>& samples,
                                           std::uint32_t seed = 12345) {
    phrase_tree_image tree;
    tree.records.resize(static_cast<std::size_t>(count) + 1);
    tree.depth.assign(tree.records.size(), 0);
    tree.records[1].text = "HI THERE!";
    tree.depth[1] = 1;
    tree.depth_sum = 1;
    std::mt19937 random(seed);
    std::vector<std::string> keys(tree.records.size());
    keys[1] = sentence_key(tree.records[1].text);
    for (int n = 2; n <= count; ++n) {
        const std::string& sample = samples[static_cast<std::size_t>(n) % samples.size()];
        auto& added = tree.records[static_cast<std::size_t>(n)];
        // "Z..." sorts after the root's key "HI THERE", so ascending prefixes form a chain.
        added.text =
            kind == shape::chain
                ? with_sample(letters(static_cast<std::uint32_t>(n), 4).insert(0, 1, 'Z'), sample)
                : with_sample(letters(random() % 308915776u, 6), sample);  // 26^6
        keys[static_cast<std::size_t>(n)] = sentence_key(added.text);
        int at = kind == shape::chain ? n - 1 : 1;
        for (;;) {
            auto& parent = tree.records[static_cast<std::size_t>(at)];
            int order =
                compare_keys(keys[static_cast<std::size_t>(n)], keys[static_cast<std::size_t>(at)]);
            if (order == 0) {  // a repeated random prefix: draw another and start again
                added.text = with_sample(letters(random() % 308915776u, 6), sample);
                keys[static_cast<std::size_t>(n)] = sentence_key(added.text);
                at = 1;
                continue;
            }
            std::int16_t& link = order > 0 ? parent.greater : parent.lesser;
            if (link == 0) {
                link = static_cast<std::int16_t>(n);
                tree.depth[static_cast<std::size_t>(n)] =
                    tree.depth[static_cast<std::size_t>(at)] + 1;
                break;
            }
            at = link;
        }
        tree.depth_sum += tree.depth[static_cast<std::size_t>(n)];
    }
    return tree;
}

// The deepest phrase for a chain (the last one), else the last phrase at the tree's
// average depth.
inline int typical_phrase(const phrase_tree_image& tree, shape kind) {
    const int count = tree.count();
    if (kind == shape::chain) return count;
    const int wanted = static_cast<int>(tree.depth_sum / count);
    for (int n = count; n >= 2; --n)
        if (tree.depth[static_cast<std::size_t>(n)] == wanted) return n;
    return count;
}

template <typename Record, typename Encode>
std::string encoded_file(const std::vector<Record>& records, Encode encode) {
    std::string bytes;
    for (std::size_t n = 1; n < records.size(); ++n) {
        auto r = encode(records[n]);
        bytes.append(r.begin(), r.end());
    }
    return bytes;
}

// Writes the four files under `extension`; records[0] of each list is unused.
inline void write_knowledge_base(const std::string& extension,
                                 const std::vector<phrase_record>& phrases,
                                 const std::vector<context_record>& contexts,
                                 const std::vector<succession_record>& successions) {
    using duvo::testing::put_file;
    auto count = [](const auto& v) {
        return static_cast<std::int16_t>(v.empty() ? 0 : v.size() - 1);
    };
    put_file(data_file_name(data_file::phrase, extension), encoded_file(phrases, encode_phrase));
    put_file(data_file_name(data_file::context, extension), encoded_file(contexts, encode_context));
    put_file(data_file_name(data_file::succession, extension),
             encoded_file(successions, encode_succession));
    put_file(data_file_name(data_file::counters, extension),
             encode_counters({count(phrases), count(contexts), count(successions)}));
}

// Every file at 32767 records: a random tree of phrases, each with a follow list of one
// entry and a context list of one record, all consistent.
inline void write_full_knowledge_base(const std::string& extension,
                                      const std::vector<std::string>& samples) {
    const int count = largest_record_number;
    phrase_tree_image tree = build_phrase_tree(count, shape::random, samples, 777);
    std::vector<context_record> contexts(static_cast<std::size_t>(count) + 1);
    std::vector<succession_record> successions(static_cast<std::size_t>(count) + 1);
    std::mt19937 random(4242);
    for (int n = 1; n <= count; ++n) {
        auto& phrase = tree.records[static_cast<std::size_t>(n)];
        phrase.follow_total = 1;
        phrase.follow_head = static_cast<std::int16_t>(n);
        phrase.context_head = static_cast<std::int16_t>(n);
        successions[static_cast<std::size_t>(n)] = {static_cast<std::int16_t>(1 + random() % count),
                                                    1, 0};
        contexts[static_cast<std::size_t>(n)] = {static_cast<std::int16_t>(1 + random() % count), 0,
                                                 0, 0};
    }
    write_knowledge_base(extension, tree.records, contexts, successions);
}

// The lists one turn walks, made afresh. The program said 3 after the user's 2; the user
// now types the sentence (phrase k). The pair (2, 3) is known, and phrase k has a follow
// list and a pair list for (3, k), so the turn walks every kind of list and the answer is a
// weighted pick nine times in ten. Made afresh now and then, they keep the counts the turns
// raise far below 32767, so that every turn does the same reads and writes.
inline void make_turn_lists(knowledge_state& state, record_number k) {
    for (record_number n : {record_number{3}, k}) {
        phrase_record r = read_phrase(state.files, n);
        r.follow_total = r.follow_head = r.context_head = 0;
        write_phrase(state.files, n, r);
    }
    if (::ftruncate(state.files.context.fd, 0) != 0 ||
        ::ftruncate(state.files.succession.fd, 0) != 0)
        throw std::runtime_error("cannot empty the list files");
    state.counts.context_count = state.counts.succession_count = 0;
    learn_context(state, 2, 3);
    learn_follow(state, k, 4);
    learn_follow(state, k, 5);
    learn_context(state, 3, k);
    learn_follow_in_context(state, 3, k, 6);
}

}  // namespace duvo::bench
