#include "knowledge/knowledge_model.h"

#include <algorithm>
#include <deque>
#include <stdexcept>

#include "console/text_normalisation.h"
#include "host/failure.h"
#include "knowledge/phrase_tree.h"

namespace duvo {
namespace {

std::vector<model_follow> follow_list_of(const base_image& image, std::int16_t head) {
    std::vector<model_follow> list;
    for (std::int16_t s = head; s != 0;) {
        const succession_record r = decode_succession(image.successions[static_cast<std::size_t>(s)]);
        list.push_back({r.phrase - 1, r.count});
        s = r.next;
    }
    return list;
}

struct subtree {
    int index = -1;  // into the model's phrases; -1 = none
    int lesser = -1, greater = -1;
};

}  // namespace

knowledge_model model_of(const base_image& image) {
    knowledge_model model;
    const std::size_t count = image.phrases.size() - 1;
    model.phrases.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const phrase_bytes& bytes = image.phrases[i + 1];
        model_phrase& p = model.phrases[i];
        p.record = bytes;
        sentence_key_into(phrase_text(bytes), p.key);
        const phrase_links links = decode_phrase_links(bytes);
        p.follow_total = links.follow_total;
        p.follows = follow_list_of(image, links.follow_head);
        for (std::int16_t c = links.context_head; c != 0;) {
            const context_record r = decode_context(image.contexts[static_cast<std::size_t>(c)]);
            p.contexts.push_back({r.before - 1, r.follow_total, follow_list_of(image, r.follow_head)});
            c = r.next;
        }
    }
    return model;
}

counters records_needed(const knowledge_model& model) {
    long contexts = 0, successions = 0;
    for (const model_phrase& p : model.phrases) {
        successions += static_cast<long>(p.follows.size());
        contexts += static_cast<long>(p.contexts.size());
        for (const model_context& c : p.contexts) successions += static_cast<long>(c.follows.size());
    }
    auto capped = [](long n) { return static_cast<std::int16_t>(std::min<long>(n, 32767)); };
    counters needed{capped(static_cast<long>(model.phrases.size())), capped(contexts),
                    capped(successions)};
    if (static_cast<long>(model.phrases.size()) > 32767 || contexts > 32767 || successions > 32767)
        needed.phrase_count = -1;  // does not fit
    return needed;
}

base_image balanced_image(const knowledge_model& model) {
    const counters needed = records_needed(model);
    if (model.phrases.empty() || needed.phrase_count < 1) fail(failure_out_of_range);
    const int count = static_cast<int>(model.phrases.size());

    // The phrases other than the root in key order, split at the root's key.
    std::vector<int> order;
    order.reserve(static_cast<std::size_t>(count));
    for (int i = 1; i < count; ++i) order.push_back(i);
    std::sort(order.begin(), order.end(), [&](int a, int b) {
        return compare_keys(model.phrases[static_cast<std::size_t>(a)].key,
                            model.phrases[static_cast<std::size_t>(b)].key) < 0;
    });
    const auto split = std::partition_point(order.begin(), order.end(), [&](int i) {
        return compare_keys(model.phrases[static_cast<std::size_t>(i)].key, model.phrases[0].key) < 0;
    });

    // Each side from its median down.
    std::vector<subtree> nodes(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) nodes[static_cast<std::size_t>(i)].index = i;
    auto build = [&](auto& self, std::vector<int>::const_iterator lo,
                     std::vector<int>::const_iterator hi) -> int {
        if (lo == hi) return -1;
        const auto mid = lo + (hi - lo) / 2;
        subtree& node = nodes[static_cast<std::size_t>(*mid)];
        node.lesser = self(self, lo, mid);
        node.greater = self(self, mid + 1, hi);
        return *mid;
    };
    nodes[0].lesser = build(build, order.cbegin(), std::vector<int>::const_iterator(split));
    nodes[0].greater = build(build, std::vector<int>::const_iterator(split), order.cend());

    // Numbers level by level from the root.
    std::vector<int> number_of(static_cast<std::size_t>(count), 0), by_number{-1};
    std::deque<int> queue{0};
    while (!queue.empty()) {
        int i = queue.front();
        queue.pop_front();
        number_of[static_cast<std::size_t>(i)] = static_cast<int>(by_number.size());
        by_number.push_back(i);
        for (int child : {nodes[static_cast<std::size_t>(i)].lesser, nodes[static_cast<std::size_t>(i)].greater})
            if (child >= 0) queue.push_back(child);
    }
    auto number = [&](int i) {
        return static_cast<std::int16_t>(i < 0 ? 0 : number_of[static_cast<std::size_t>(i)]);
    };

    base_image image;
    image.counts = needed;
    image.phrases.assign(static_cast<std::size_t>(count) + 1, {});
    image.contexts.reserve(static_cast<std::size_t>(needed.context_count) + 1);
    image.successions.reserve(static_cast<std::size_t>(needed.succession_count) + 1);
    // A follow list as consecutive succession records; its head.
    auto put_follows = [&](const std::vector<model_follow>& list) -> std::int16_t {
        if (list.empty()) return 0;
        const auto head = static_cast<std::int16_t>(image.successions.size());
        for (std::size_t k = 0; k < list.size(); ++k) {
            const std::int16_t next = k + 1 < list.size() ? static_cast<std::int16_t>(head + k + 1) : 0;
            image.successions.push_back(encode_succession({number(list[k].phrase), list[k].count, next}));
        }
        return head;
    };
    for (std::size_t n = 1; n < by_number.size(); ++n) {
        const int i = by_number[n];
        const model_phrase& p = model.phrases[static_cast<std::size_t>(i)];
        phrase_links links;
        links.greater = number(nodes[static_cast<std::size_t>(i)].greater);
        links.lesser = number(nodes[static_cast<std::size_t>(i)].lesser);
        links.follow_total = p.follow_total;
        links.follow_head = put_follows(p.follows);
        if (!p.contexts.empty()) {
            links.context_head = static_cast<std::int16_t>(image.contexts.size());
            for (std::size_t k = 0; k < p.contexts.size(); ++k) image.contexts.push_back({});
            for (std::size_t k = 0; k < p.contexts.size(); ++k) {
                const model_context& c = p.contexts[k];
                const std::int16_t next =
                    k + 1 < p.contexts.size() ? static_cast<std::int16_t>(links.context_head + k + 1) : 0;
                image.contexts[static_cast<std::size_t>(links.context_head) + k] =
                    encode_context({number(c.before), c.follow_total, put_follows(c.follows), next});
            }
        }
        phrase_bytes bytes = p.record;
        encode_phrase_links(links, bytes);
        image.phrases[n] = bytes;
    }
    return image;
}

int tree_depth(const base_image& image) {
    int deepest = 0;
    std::vector<std::pair<std::int16_t, int>> stack{{1, 1}};
    const auto count = static_cast<std::int16_t>(image.phrases.size() - 1);
    while (!stack.empty()) {
        auto [n, depth] = stack.back();
        stack.pop_back();
        if (n < 1 || n > count || depth > count) continue;
        deepest = std::max(deepest, depth);
        const phrase_links links = decode_phrase_links(image.phrases[static_cast<std::size_t>(n)]);
        stack.push_back({links.greater, depth + 1});
        stack.push_back({links.lesser, depth + 1});
    }
    return deepest;
}

}  // namespace duvo
