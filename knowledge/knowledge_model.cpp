/*
 * Turns a base image into a model whose phrases refer to each other by index instead of record
 * number, and builds a fresh image from such a model. The way back runs in a fixed sequence: count
 * the records, shape a balanced tree over the sorted keys, number its phrases level by level, then
 * write each phrase with its lists. Numbers must all be settled before the first record is
 * written, because links and list entries may name phrases that come later. Model indexes start at
 * 0 and record numbers at 1, with -1 and 0 as their respective marks for none.
 */
#include "knowledge/knowledge_model.h"

#include <algorithm>
#include <deque>
#include <stdexcept>

#include "console/text_normalisation.h"
#include "host/failure.h"
#include "knowledge/phrase_tree.h"

namespace duvo {
namespace {

// Follows the next links from head, so the list keeps its stored order. The walk ends only at a
// next of 0, which is why the image has to be sound.
std::vector<model_follow> follow_list_of(const base_image& image, std::int16_t head) {
    std::vector<model_follow> list;
    for (std::int16_t s = head; s != 0;) {
        const succession_record r = decode_succession(image.successions[s]);
        list.push_back({r.phrase - 1, r.count});
        s = r.next;
    }
    return list;
}

// Links here are model indexes, since record numbers are given out only once the whole tree has
// its shape.
struct subtree {
    int index = -1;  // into the model's phrases; -1 = none
    int lesser = -1, greater = -1;
};

}  // namespace

knowledge_model model_of(const base_image& image) {
    knowledge_model model;
    model.phrases.reserve(static_cast<std::size_t>(image.phrases.count()));
    for (const phrase_bytes& bytes : image.phrases) {
        model_phrase& p = model.phrases.emplace_back();
        p.record = bytes;
        // The key is worked out again from the stored text, because the record itself does not
        // hold it.
        sentence_key_into(phrase_text(bytes), p.key);
        const phrase_links links = decode_phrase_links(bytes);
        p.follow_total = links.follow_total;
        p.follows = follow_list_of(image, links.follow_head);
        for (std::int16_t c = links.context_head; c != 0;) {
            const context_record r = decode_context(image.contexts[c]);
            p.contexts.push_back(
                {r.before - 1, r.follow_total, follow_list_of(image, r.follow_head)});
            c = r.next;
        }
    }
    return model;
}

// Counts in long and reports a model that is too large through a phrase_count of -1. With 40000
// successions, for example, succession_count is capped at 32767 and phrase_count becomes -1, so
// callers must test phrase_count before relying on the others.
counters records_needed(const knowledge_model& model) {
    long contexts = 0, successions = 0;
    for (const model_phrase& p : model.phrases) {
        successions += static_cast<long>(p.follows.size());
        contexts += static_cast<long>(p.contexts.size());
        for (const model_context& c : p.contexts)
            successions += static_cast<long>(c.follows.size());
    }
    auto capped = [](long n) { return static_cast<std::int16_t>(std::min<long>(n, 32767)); };
    counters needed{capped(static_cast<long>(model.phrases.size())), capped(contexts),
                    capped(successions)};
    if (static_cast<long>(model.phrases.size()) > 32767 || contexts > 32767 || successions > 32767)
        needed.phrase_count = -1;  // does not fit
    return needed;
}

namespace {

// The phrases other than the root in key order, and where the root's key splits them.
struct phrases_in_key_order {
    std::vector<int> order;
    std::ptrdiff_t split = 0;  // the first that comes after the root
};

phrases_in_key_order in_key_order(const knowledge_model& model) {
    const int count = static_cast<int>(model.phrases.size());
    phrases_in_key_order sorted;
    sorted.order.reserve(static_cast<std::size_t>(count));
    // Starts at 1 because phrase 0 is fixed as the root and takes no part in choosing medians.
    for (int i = 1; i < count; ++i) sorted.order.push_back(i);
    std::sort(sorted.order.begin(), sorted.order.end(), [&](int a, int b) {
        return compare_keys(model.phrases[static_cast<std::size_t>(a)].key,
                            model.phrases[static_cast<std::size_t>(b)].key) < 0;
    });
    const auto& root_key = model.phrases[0].key;
    const auto before_root = [&](int i) {
        return compare_keys(model.phrases[static_cast<std::size_t>(i)].key, root_key) < 0;
    };
    const auto& order = sorted.order;
    // The binary search works only because order was just sorted by the same compare_keys. A key
    // equal to the root's would fall on the greater side.
    sorted.split = std::partition_point(order.cbegin(), order.cend(), before_root) - order.cbegin();
    return sorted;
}

// The balanced tree under the root: each side from its median down.
std::vector<subtree> balanced_tree(const knowledge_model& model) {
    const int count = static_cast<int>(model.phrases.size());
    const phrases_in_key_order sorted = in_key_order(model);
    std::vector<subtree> nodes(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) nodes[static_cast<std::size_t>(i)].index = i;
    // Builds the half-open range from lo to hi and returns the index of its top phrase, or -1 for
    // an empty range. With four phrases the third is the top, leaving two on the lesser side and
    // one on the greater.
    auto build = [&](auto& self, std::vector<int>::const_iterator lo,
                     std::vector<int>::const_iterator hi) -> int {
        if (lo == hi) return -1;
        const auto mid = lo + (hi - lo) / 2;
        // This reference stays valid through the recursion because nodes got its full size
        // beforehand and never grows here.
        subtree& node = nodes[static_cast<std::size_t>(*mid)];
        node.lesser = self(self, lo, mid);
        node.greater = self(self, mid + 1, hi);
        return *mid;
    };
    const auto split = sorted.order.cbegin() + sorted.split;
    nodes[0].lesser = build(build, sorted.order.cbegin(), split);
    nodes[0].greater = build(build, split, sorted.order.cend());
    return nodes;
}

// The record numbers of the tree's phrases, level by level from the root: the number of
// each phrase, and the phrase of each number.
struct phrase_numbering {
    std::vector<int> number_of;
    record_vector<int> by_number{0, -1};

    // An index of -1 becomes 0, the link value for no record.
    std::int16_t number(int i) const {
        return static_cast<std::int16_t>(i < 0 ? 0 : number_of[static_cast<std::size_t>(i)]);
    }
};

// Breadth first, lesser child before greater: a root with two children gives them the numbers 2
// and 3.
phrase_numbering level_by_level(const std::vector<subtree>& nodes) {
    phrase_numbering numbering;
    numbering.number_of.assign(nodes.size(), 0);
    std::deque<int> queue{0};
    while (!queue.empty()) {
        int i = queue.front();
        queue.pop_front();
        numbering.by_number.push_back(i);
        // The count just after the push is the number of the phrase pushed, so both directions of
        // the mapping agree.
        numbering.number_of[static_cast<std::size_t>(i)] = numbering.by_number.count();
        for (int child : {nodes[static_cast<std::size_t>(i)].lesser,
                          nodes[static_cast<std::size_t>(i)].greater})
            if (child >= 0) queue.push_back(child);
    }
    return numbering;
}

// Writes the records of the model's phrases into an image, in the order of their numbers.
struct image_writer {
    const phrase_numbering& numbering;
    base_image& image;

    // A follow list as consecutive succession records; its head.
    std::int16_t put_follows(const std::vector<model_follow>& list) {
        if (list.empty()) return 0;
        // The head can be known before anything is written because the list's records are appended
        // without a gap. With 10 successions present, a list of three takes 11, 12 and 13, whose
        // next links are 12, 13 and 0.
        const auto head = static_cast<std::int16_t>(image.successions.count() + 1);
        for (std::size_t k = 0; k < list.size(); ++k) {
            const std::int16_t next =
                k + 1 < list.size() ? static_cast<std::int16_t>(head + k + 1) : 0;
            image.successions.push_back(
                encode_succession({numbering.number(list[k].phrase), list[k].count, next}));
        }
        return head;
    }

    // A context list as consecutive context records, each followed by its follow list; its
    // head.
    std::int16_t put_contexts(const std::vector<model_context>& contexts) {
        if (contexts.empty()) return 0;
        const auto head = static_cast<std::int16_t>(image.contexts.count() + 1);
        // Makes room for the whole list first, so that each record can be stored by its number.
        // The follow lists written meanwhile go to successions and leave this block consecutive.
        image.contexts.resize(head - 1 + static_cast<int>(contexts.size()));
        for (std::size_t k = 0; k < contexts.size(); ++k) {
            const model_context& c = contexts[k];
            const std::int16_t next =
                k + 1 < contexts.size() ? static_cast<std::int16_t>(head + k + 1) : 0;
            image.contexts[head + static_cast<int>(k)] = encode_context(
                {numbering.number(c.before), c.follow_total, put_follows(c.follows), next});
        }
        return head;
    }

    // The phrase's own follow list is written before those of its contexts, and this order decides
    // their succession numbers.
    void put_phrase(int n, const model_phrase& p, const subtree& node) {
        phrase_links links;
        links.greater = numbering.number(node.greater);
        links.lesser = numbering.number(node.lesser);
        links.follow_total = p.follow_total;
        links.follow_head = put_follows(p.follows);
        links.context_head = put_contexts(p.contexts);
        // Starts from the stored record to keep its text; the old links in it are then
        // overwritten.
        phrase_bytes bytes = p.record;
        encode_phrase_links(links, bytes);
        image.phrases[n] = bytes;
    }
};

}  // namespace

base_image balanced_image(const knowledge_model& model) {
    const counters needed = records_needed(model);
    // An empty model has to stop here, since the steps below read phrases[0] as the root.
    if (model.phrases.empty() || needed.phrase_count < 1) fail(failure_out_of_range);
    const std::vector<subtree> nodes = balanced_tree(model);
    const phrase_numbering numbering = level_by_level(nodes);

    base_image image;
    image.counts = needed;
    // Phrases are stored by number and need their full size now, while contexts and successions
    // grow as lists are added and only reserve space.
    image.phrases.assign(static_cast<int>(model.phrases.size()), {});
    image.contexts.reserve(needed.context_count);
    image.successions.reserve(needed.succession_count);
    image_writer writer{numbering, image};
    for (int n = 1; n <= numbering.by_number.count(); ++n) {
        const auto i = static_cast<std::size_t>(numbering.by_number[n]);
        writer.put_phrase(n, model.phrases[i], nodes[i]);
    }
    return image;
}

// Uses its own stack rather than recursion, so a tree that has degenerated into a long chain does
// not use up the call stack. An image without phrases gives 0.
int tree_depth(const base_image& image) {
    int deepest = 0;
    std::vector<std::pair<std::int16_t, int>> stack{{1, 1}};
    const int count = image.phrases.count();
    while (!stack.empty()) {
        auto [n, depth] = stack.back();
        stack.pop_back();
        // Drops links of 0 and numbers outside the file. No path in a tree of count phrases is
        // longer than count, so a deeper one is not followed.
        if (n < 1 || n > count || depth > count) continue;
        deepest = std::max(deepest, depth);
        const phrase_links links = decode_phrase_links(image.phrases[n]);
        stack.push_back({links.greater, depth + 1});
        stack.push_back({links.lesser, depth + 1});
    }
    return deepest;
}

}  // namespace duvo
