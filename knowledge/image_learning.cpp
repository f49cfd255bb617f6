#include "knowledge/image_learning.h"

#include <algorithm>
#include <cstring>

#include "console/text_normalisation.h"
#include "knowledge/learning.h"
#include "knowledge/phrase_tree.h"
#include "storage/record_kinds.h"
#include "storage/record_limits.h"

namespace duvo {
namespace {

constexpr std::uint32_t context_owner = 32768;

std::uint32_t pair_key(std::uint32_t owner, std::int16_t phrase) {
    return owner << 16 | static_cast<std::uint16_t>(phrase);
}

// The counters as knowledge/learning.cpp takes numbers from them.
record_number take_number(image_learner& l, data_file file) {
    const std::int16_t lowest_sound = file == data_file::phrase ? 1 : 0;
    record_number n = take_next_number(counter_of(l.image.counts, file), lowest_sound);
    if (n == 0) ++l.steps_without_room;
    return n;
}

void mark(image_learner& l, data_file file, record_number n) {
    image_learner::changed_records& changed = l.changed[kind_index(file)];
    changed.flags[n] = 1;
    changed.lowest = std::min<int>(changed.lowest, n);
    changed.highest = std::max<int>(changed.highest, n);
}

// Record n of the file the records are of, the file grown to hold it.
template <typename Bytes>
void put(image_learner& l, data_file file, record_vector<Bytes>& records, record_number n,
         const Bytes& bytes) {
    if (records.count() < n) records.resize(n);
    records[n] = bytes;
    mark(l, file, n);
}
void put_phrase(image_learner& l, record_number n, const phrase_bytes& bytes) {
    put(l, data_file::phrase, l.image.phrases, n, bytes);
}
void put_context(image_learner& l, record_number n, const context_record& record) {
    put(l, data_file::context, l.image.contexts, n, encode_context(record));
}
void put_succession(image_learner& l, record_number n, const succession_record& record) {
    put(l, data_file::succession, l.image.successions, n, encode_succession(record));
}
// A phrase record rewritten with new integers, as write_phrase writes what read_phrase
// gave: its text left-justified (read_phrase drops leading blanks).
void rewrite_phrase(image_learner& l, record_number n, const phrase_links& links) {
    phrase_bytes& bytes = l.image.phrases[n];
    if (bytes[0] == ' ') {
        phrase_record record;
        decode_phrase(bytes, record);
        bytes = encode_phrase(record);
    }
    encode_phrase_links(links, bytes);
    mark(l, data_file::phrase, n);
}

succession_record succession(const image_learner& l, record_number n) {
    return decode_succession(l.image.successions[n]);
}
context_record context(const image_learner& l, record_number n) {
    return decode_context(l.image.contexts[n]);
}

std::string_view key_of(const image_learner& l, int n) {
    return std::string_view(l.key_bytes).substr(l.key_end[n - 1], l.key_end[n] - l.key_end[n - 1]);
}

// The key of the next phrase.
void append_key(image_learner& l, std::string_view key) {
    l.key_bytes += key;
    l.key_end.push_back(static_cast<std::uint32_t>(l.key_bytes.size()));
}

// The hash of a key, eight characters a step.
std::uint32_t key_hash(std::string_view key) {
    constexpr std::uint64_t mix = 0x9E3779B97F4A7C15u;
    std::uint64_t h = key.size() * mix;
    std::size_t at = 0;
    for (; key.size() - at >= 8; at += 8) {
        std::uint64_t word;
        std::memcpy(&word, key.data() + at, 8);
        h = (h ^ word) * mix;
        h ^= h >> 29;
    }
    std::uint64_t rest = 0;
    for (; at < key.size(); ++at) rest = rest << 8 | static_cast<unsigned char>(key[at]);
    h = (h ^ rest) * mix;
    return static_cast<std::uint32_t>(h >> 32);
}

// The first eight characters of a key as a number, the first the highest byte, zeros
// after a shorter key's end: keys hold no zero byte, so the numbers order as the keys'
// first eight characters do, a prefix first.
std::uint64_t key_prefix(std::string_view key) {
    std::uint64_t prefix = 0;
    for (std::size_t i = 0; i < 8; ++i)
        prefix = prefix << 8 | (i < key.size() ? static_cast<unsigned char>(key[i]) : 0u);
    return prefix;
}

// The slot of a key in phrase_of_key: its phrase, or the free slot where it goes. The
// slot's own hash and place of the key decide without a look at the key's phrase.
std::size_t key_slot(const image_learner& l, std::string_view key, std::uint32_t hash) {
    const std::size_t mask = l.phrase_of_key.size() - 1;
    const auto tag = static_cast<std::uint16_t>(hash >> 16);
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
        const image_learner::key_entry& entry = l.phrase_of_key[at];
        if (entry.phrase == 0) return at;
        if (entry.hash == tag && (entry.place & 0xFF) == key.size() &&
            std::memcmp(l.key_bytes.data() + (entry.place >> 8), key.data(), key.size()) == 0)
            return at;
    }
}

// The entry for phrase n, whose key was appended last.
image_learner::key_entry key_entry_of(const image_learner& l, int n, std::uint32_t hash) {
    const std::uint32_t start = l.key_end[n - 1];
    return {static_cast<std::uint16_t>(hash >> 16), static_cast<std::int16_t>(n),
            start << 8 | (l.key_end[n] - start)};
}

void index_key(image_learner& l, int n) {
    const std::string_view key = key_of(l, n);
    const std::uint32_t hash = key_hash(key);
    image_learner::key_entry& entry = l.phrase_of_key[key_slot(l, key, hash)];
    if (entry.phrase == 0) entry = key_entry_of(l, n, hash);
}

// find_or_add_phrase, with the keys of the visited phrases known.
record_number find_or_add(image_learner& l, std::string_view key, std::string_view line) {
    const std::uint32_t hash = key_hash(key);
    const std::size_t slot = key_slot(l, key, hash);
    if (l.phrase_of_key[slot].phrase != 0) return l.phrase_of_key[slot].phrase;
    // A new key: the walk finds its parent, deciding on the first eight characters where
    // they differ.
    const std::uint64_t prefix = key_prefix(key);
    record_number number = 1, parent = 0;
    int order = 0;
    walk_guard guard;
    while (number != 0) {
        guard.visit();
        const image_learner::tree_node& node = l.tree[number];
        order = prefix != node.prefix ? (prefix < node.prefix ? -1 : 1)
                                      : compare_keys(key, key_of(l, number));
        if (order == 0) return number;
        parent = number;
        number = order > 0 ? node.greater : node.lesser;
    }
    record_number added = take_number(l, data_file::phrase);
    if (added == 0) return 0;
    put_phrase(l, added, encode_phrase(phrase_record{std::string(line)}));
    append_key(l, key);
    l.phrase_of_key[slot] = key_entry_of(l, added, hash);
    l.tree.resize(added);
    l.tree[added].prefix = prefix;
    image_learner::tree_node& above = l.tree[parent];
    phrase_links links = decode_phrase_links(l.image.phrases[parent]);
    (order > 0 ? links.greater : links.lesser) = added;
    (order > 0 ? above.greater : above.lesser) = added;
    rewrite_phrase(l, parent, links);
    return added;
}

// learn_in_follow_list of knowledge/learning.cpp for the list of `owner`, whose total
// and head are given; false when nothing was written (the owner is then not written).
bool learn_in_list(image_learner& l, std::uint32_t owner, std::int16_t& total, std::int16_t& head,
                   record_number phrase) {
    if (total >= largest_record_number) {
        ++l.steps_at_count_limit;
        return false;
    }
    if (const record_number found = l.follower.find(pair_key(owner, phrase)); found != 0) {
        succession_record entry = succession(l, found);
        if (entry.count >= largest_record_number) {
            ++l.steps_at_count_limit;
            return false;
        }
        ++entry.count;
        put_succession(l, found, entry);
        ++total;
        return true;
    }
    record_number added = take_number(l, data_file::succession);
    if (added == 0) return false;
    if (head == 0) {
        head = added;
    } else {
        const record_number last = l.follow_tail[owner];
        succession_record tail = succession(l, last);
        tail.next = added;
        put_succession(l, last, tail);
    }
    put_succession(l, added, {phrase, 1, 0});
    l.follower.add(pair_key(owner, phrase), added);
    l.follow_tail[owner] = added;
    ++total;
    return true;
}

void learn_follow(image_learner& l, record_number a, record_number b) {
    phrase_links links = decode_phrase_links(l.image.phrases[a]);
    if (!learn_in_list(l, static_cast<std::uint32_t>(a), links.follow_total, links.follow_head, b))
        return;
    rewrite_phrase(l, a, links);
}

// The context record of a pair (pair_key(phrase, before)), or 0; the last two pairs are
// remembered, since the pair that one line looks up or adds is the one the next line's
// learning in context looks up.
void remember_pair(image_learner& l, std::uint32_t key, record_number record) {
    l.recent_pairs[1] = l.recent_pairs[0];
    l.recent_pairs[0] = {key, record};
}

record_number find_pair(image_learner& l, std::uint32_t key) {
    for (const image_learner::recent_pair& recent : l.recent_pairs)
        if (recent.key == key) return recent.record;
    const record_number found = l.context_of.find(key);
    remember_pair(l, key, found);
    return found;
}

void learn_context(image_learner& l, record_number a, record_number b) {
    const std::uint32_t key = pair_key(static_cast<std::uint32_t>(b), a);
    if (find_pair(l, key) != 0) return;
    record_number added = take_number(l, data_file::context);
    if (added == 0) return;
    remember_pair(l, key, added);
    phrase_links links = decode_phrase_links(l.image.phrases[b]);
    if (links.context_head == 0) {
        links.context_head = added;
        rewrite_phrase(l, b, links);
    } else {
        const record_number last = l.context_tail[b];
        context_record tail = context(l, last);
        tail.next = added;
        put_context(l, last, tail);
    }
    put_context(l, added, {a, 0, 0, 0});
    l.context_of.add(pair_key(static_cast<std::uint32_t>(b), a), added);
    l.context_tail[b] = added;
}

void learn_follow_in_context(image_learner& l, record_number a, record_number b, record_number c) {
    const record_number found = find_pair(l, pair_key(static_cast<std::uint32_t>(b), a));
    if (found == 0) return;
    context_record pair = context(l, found);
    if (!learn_in_list(l, context_owner + static_cast<std::uint32_t>(found), pair.follow_total,
                       pair.follow_head, c))
        return;
    put_context(l, found, pair);
}

// Indexes one follow list.
void index_follow_list(image_learner& l, std::uint32_t owner, std::int16_t head) {
    for (std::int16_t s = head; s != 0;) {
        const succession_record r = succession(l, s);
        l.follower.add(pair_key(owner, r.phrase), s);
        l.follow_tail[owner] = s;
        s = r.next;
    }
}

}  // namespace

image_learner start_learning(base_image image) {
    image_learner l;
    l.image = std::move(image);
    // Room for full files from the start: appending never moves the records.
    for_each_kind(
        l.image, [](const record_kind&, auto& records) { records.reserve(largest_record_number); });
    l.written = l.image.counts;
    l.follow_tail.assign(2 * context_owner, 0);
    l.context_tail.assign(largest_record_number, 0);
    l.key_end.reserve(largest_record_number);
    l.key_end.assign(0, 0);
    l.tree.reserve(largest_record_number);
    l.tree.resize(l.image.phrases.count());
    std::string key;
    for (int n = 1; n <= l.image.phrases.count(); ++n) {
        sentence_key_into(phrase_text(l.image.phrases[n]), key);
        append_key(l, key);
        index_key(l, n);
        const phrase_links links = decode_phrase_links(l.image.phrases[n]);
        l.tree[n] = {key_prefix(key), links.greater, links.lesser};
        index_follow_list(l, static_cast<std::uint32_t>(n), links.follow_head);
        for (std::int16_t c = links.context_head; c != 0;) {
            const context_record r = context(l, c);
            l.context_of.add(pair_key(static_cast<std::uint32_t>(n), r.before), c);
            l.context_tail[n] = c;
            index_follow_list(l, context_owner + static_cast<std::uint32_t>(c), r.follow_head);
            c = r.next;
        }
    }
    return l;
}

void pass_sentence_in_image(image_learner& l) {
    conversation_history& h = l.history;
    h.earlier = h.previous;
    h.previous = h.current;
    h.current = 0;
}

void learn_sentence_in_image(image_learner& l, std::string_view key, std::string_view line) {
    if (key_names_the_program_or_is_empty(key)) {
        pass_sentence_in_image(l);
        return;
    }
    conversation_history& h = l.history;
    h.earlier = h.previous;
    h.previous = h.current;
    h.current = find_or_add(l, key, line);
    if (h.previous == 0 || h.current == 0) return;
    learn_follow(l, h.previous, h.current);
    learn_context(l, h.previous, h.current);
    if (h.earlier != 0) learn_follow_in_context(l, h.earlier, h.previous, h.current);
}

base_change base_change_since_last(image_learner& l) {
    base_change change;
    change.counts = l.image.counts;
    for_each_kind(l.image, [&](const record_kind& kind, const auto& records) {
        const data_file file = kind.file;
        image_learner::changed_records& changed = l.changed[kind_index(file)];
        const std::int16_t written = counter_of(l.written, file);
        const std::size_t length = kind.record_length;
        const int first_new = std::max<int>(written, 0) + 1;
        for (int n = changed.lowest; n <= changed.highest;) {
            if (!changed.flags[n]) {
                ++n;
                continue;
            }
            // A run of changed records, cut where the new records begin.
            const int limit =
                n < first_new ? std::min(first_new, changed.highest + 1) : changed.highest + 1;
            int end = n;
            while (end < limit && changed.flags[end]) changed.flags[end++] = 0;
            const auto offset =
                static_cast<std::int64_t>(n - 1) * static_cast<std::int64_t>(length);
            const std::string_view bytes(reinterpret_cast<const char*>(records[n].data()),
                                         static_cast<std::size_t>(end - n) * length);
            if (n >= first_new)
                change.appended.push_back({file, offset, bytes});
            else
                change.pieces.push_back({file, offset, std::string(bytes)});
            n = end;
        }
        changed.lowest = changed.flags.count() + 1;
        changed.highest = 0;
    });
    l.written = l.image.counts;
    return change;
}

}  // namespace duvo
