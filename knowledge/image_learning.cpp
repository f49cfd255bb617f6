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

std::uint32_t owner_key(follow_owner owner) {
    const auto number = static_cast<std::uint32_t>(owner.number);
    return owner.file == data_file::context ? context_owner + number : number;
}

// The image as a record store: phrase records as their five integers (the text is only
// ever written new), every look-up through an index, every write marked, and the indexes
// kept as new records are written.
struct image_store {
    // Where a new key goes in phrase_of_key and in the tree.
    struct new_key {
        std::size_t slot = 0;
        std::uint32_t hash = 0;
        std::uint64_t prefix = 0;
    };
    using phrase = phrase_links;
    using tree_place = duvo::tree_place<phrase_links, new_key>;

    image_learner& l;

    counters& counts() { return l.image.counts; }
    void no_room() { ++l.steps_without_room; }
    void at_count_limit() { ++l.steps_at_count_limit; }

    phrase_links read_phrase(record_number n) { return decode_phrase_links(l.image.phrases[n]); }
    void write_phrase(record_number n, const phrase_links& links) {
        rewrite_phrase(l, n, links);
        l.tree[n].greater = links.greater;
        l.tree[n].lesser = links.lesser;
    }

    // A key known is found by its hash; the walk, deciding on the first eight characters
    // where they differ, finds a new key's parent.
    tree_place find_phrase(std::string_view key) {
        tree_place place;
        place.hint.hash = key_hash(key);
        place.hint.slot = key_slot(l, key, place.hint.hash);
        if (l.phrase_of_key[place.hint.slot].phrase != 0) {
            place.found = l.phrase_of_key[place.hint.slot].phrase;
            return place;
        }
        place.hint.prefix = key_prefix(key);
        record_number number = 1;
        walk_guard guard;
        while (number != 0) {
            guard.visit();
            const image_learner::tree_node& node = l.tree[number];
            place.order = place.hint.prefix != node.prefix
                              ? (place.hint.prefix < node.prefix ? -1 : 1)
                              : compare_keys(key, key_of(l, number));
            if (place.order == 0) {
                place.found = number;
                return place;
            }
            place.parent_number = number;
            number = place.order > 0 ? node.greater : node.lesser;
        }
        place.parent = read_phrase(place.parent_number);
        return place;
    }
    void write_new_phrase(const tree_place& place, record_number n, std::string_view key,
                          std::string_view line) {
        put_phrase(l, n, encode_phrase(phrase_record{std::string(line)}));
        append_key(l, key);
        l.phrase_of_key[place.hint.slot] = key_entry_of(l, n, place.hint.hash);
        l.tree.resize(n);
        l.tree[n] = {place.hint.prefix, 0, 0};
    }

    list_place<succession_record> find_follower(follow_owner owner, record_number,
                                                record_number phrase) {
        const std::uint32_t key = owner_key(owner);
        if (const record_number found = l.follower.find(pair_key(key, phrase)); found != 0)
            return {found, succession(l, found), 0};
        const record_number last = l.follow_tail[key];
        return {0, succession(l, last), last};
    }
    void write_succession(record_number n, const succession_record& record) {
        put_succession(l, n, record);
    }
    void write_new_succession(follow_owner owner, record_number n,
                              const succession_record& record) {
        put_succession(l, n, record);
        const std::uint32_t key = owner_key(owner);
        l.follower.add(pair_key(key, record.phrase), n);
        l.follow_tail[key] = n;
    }

    list_place<context_record> find_context(record_number phrase, record_number,
                                            record_number before) {
        const std::uint32_t key = pair_key(static_cast<std::uint32_t>(phrase), before);
        if (const record_number found = find_pair(l, key); found != 0)
            return {found, context(l, found), 0};
        const record_number last = l.context_tail[phrase];
        return {0, context(l, last), last};
    }
    void write_context(record_number n, const context_record& record) { put_context(l, n, record); }
    void write_new_context(record_number phrase, record_number n, const context_record& record) {
        put_context(l, n, record);
        const std::uint32_t key = pair_key(static_cast<std::uint32_t>(phrase), record.before);
        remember_pair(l, key, n);
        l.context_of.add(key, n);
        l.context_tail[phrase] = n;
    }
};
static_assert(record_store<image_store>);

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

// The whole step in one function (teach calls it once a line): the store's operations are
// a few loads and stores each, not worth a call.
[[gnu::flatten]] void learn_sentence(image_learner& l, std::string_view key,
                                     std::string_view line) {
    image_store store{l};
    learn_sentence(store, l.history, l.learning, key, line);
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
