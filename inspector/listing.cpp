/*
 * Turns an opened base into a listing in memory and answers questions about it.
 * list_knowledge_base takes the phrases by number and, for each, walks its follow list and then
 * its chain of contexts, each of which has a follow list of its own. A link that cannot be
 * followed ends that walk and is kept as a message beside what was already read, so a damaged base
 * can still be listed. Key order and look-up by key work on the finished listing and read no
 * files. The last functions put counts and raw bytes into printable text.
 */
#include "inspector/listing.h"

#include <algorithm>

#include "console/text_normalisation.h"
#include "storage/record_kinds.h"
#include "storage/record_vector.h"

namespace duvo {
namespace {

// Marks the records one walk has visited, so that a chain that comes back to a record is
// seen as a circle. A fresh mark for each walk saves clearing the table.
struct visit_marks {
    // One mark per record, holding the number of the last walk that met it. `walk` starts at 0
    // like the marks, so start() must come before the first visit(), or a fresh record would look
    // visited.
    record_vector<std::uint32_t> marks;
    std::uint32_t walk = 0;
    explicit visit_marks(std::int16_t count) : marks(count, 0) {}
    void start() { ++walk; }
    // False when n was visited before in this walk.
    bool visit(record_number n) {
        // Indexes the table unchecked, so callers put the link through bad_link first. Two walks
        // may meet the same record without complaint; only a return within one walk is a circle.
        std::uint32_t& mark = marks[n];
        if (mark == walk) return false;
        mark = walk;
        return true;
    }
};

// Why a link cannot be followed, or empty when it can.
std::string bad_link(std::string_view from, record_number link, std::int16_t count,
                     std::string_view kind) {
    // Callers stop at a link of 0 before asking, so 0 is not taken for damage here. A negative
    // count is shown as 0 in use.
    if (link < 1 || link > count) {
        return std::string(from) + " links to " + std::string(kind) + " record " +
               std::to_string(link) + ", outside the " + std::to_string(std::max<int>(count, 0)) +
               " in use";
    }
    return {};
}

follow_listing list_follows(const opened_base& base, visit_marks& marks, std::int16_t total,
                            record_number head, const std::string& owner) {
    follow_listing list;
    // The total is kept as stored and not compared with the counts in the list.
    list.total = total;
    marks.start();
    std::string from = owner;
    for (record_number n = head; n != 0;) {
        // The range is checked before the visit and the read, as both use `n` as a record number.
        // On a break the items gathered so far stay in the list.
        list.broken = bad_link(from, n, base.counts.succession_count, "succession");
        if (!list.broken.empty()) return list;
        if (!marks.visit(n)) {
            list.broken =
                from + " links back to succession record " + std::to_string(n) + " (a circle)";
            return list;
        }
        succession_record entry = read_succession(base.files, n);
        list.items.push_back({entry.phrase, entry.count});
        from = "succession record " + std::to_string(n);
        n = entry.next;
    }
    return list;
}

void list_pairs(const opened_base& base, visit_marks& contexts, visit_marks& successions,
                phrase_listing& phrase, record_number head) {
    // Contexts and successions need separate marks: list_follows starts a new succession walk
    // inside this one, which with shared marks would make it forget the contexts already met.
    contexts.start();
    std::string from = "phrase " + std::to_string(phrase.number);
    for (record_number n = head; n != 0;) {
        phrase.pairs_broken = bad_link(from, n, base.counts.context_count, "context");
        if (!phrase.pairs_broken.empty()) return;
        if (!contexts.visit(n)) {
            phrase.pairs_broken =
                from + " links back to context record " + std::to_string(n) + " (a circle)";
            return;
        }
        context_record context = read_context(base.files, n);
        from = "context record " + std::to_string(n);
        // A break in a pair's follow list is kept in that pair and does not stop the chain; only a
        // bad context link does.
        phrase.pairs.push_back(
            {context.before,
             list_follows(base, successions, context.follow_total, context.follow_head, from)});
        n = context.next;
    }
}

}  // namespace

base_listing list_knowledge_base(const opened_base& base) {
    base_listing listing;
    listing.saved_counts = base.saved_counts;
    listing.counts = base.counts;
    listing.names = base.names;
    const std::int16_t count = std::max<std::int16_t>(base.counts.phrase_count, 0);
    // The marks are made once and serve the walks of all phrases, so no table is built or cleared
    // per phrase.
    visit_marks contexts(base.counts.context_count);
    visit_marks successions(base.counts.succession_count);
    listing.phrases.resize(static_cast<std::size_t>(count));
    phrase_record record;
    for (int i = 1; i <= count; ++i) {
        const auto n = static_cast<record_number>(i);
        phrase_listing& phrase = listing.phrases[static_cast<std::size_t>(i - 1)];
        read_phrase_into(base.files, n, record);
        phrase.number = n;
        // The counters may name more phrases than the file has records; such a phrase is still
        // listed, but marks the base as damaged.
        phrase.beyond_end = n > base.records_in(data_file::phrase);
        phrase.text = record.text;
        phrase.key = sentence_key(record.text);
        phrase.greater = record.greater;
        phrase.lesser = record.lesser;
        phrase.follows = list_follows(base, successions, record.follow_total, record.follow_head,
                                      "phrase " + std::to_string(n));
        list_pairs(base, contexts, successions, phrase, record.context_head);
        bool broken = !phrase.follows.broken.empty() || !phrase.pairs_broken.empty();
        for (const pair_listing& pair : phrase.pairs)
            broken = broken || !pair.follows.broken.empty();
        // Covers follow lists, pairs and records past the end. The tree links are copied as they
        // stand and have no part in this flag; find_phrase_by_key checks those it follows.
        listing.damaged = listing.damaged || broken || phrase.beyond_end;
    }
    return listing;
}

std::vector<record_number> phrases_in_key_order(const base_listing& listing) {
    std::vector<record_number> order;
    order.reserve(listing.phrases.size());
    // Numbers are sorted, not the listings. Phrases with equal keys stay in number order because
    // the sort is stable.
    for (const phrase_listing& phrase : listing.phrases) order.push_back(phrase.number);
    // std::string compares its bytes as unsigned values, a prefix first: the order of keys.
    std::stable_sort(order.begin(), order.end(), [&](record_number a, record_number b) {
        return listing.phrase(a).key < listing.phrase(b).key;
    });
    return order;
}

// Walks the tree from phrase 1, going to `greater` when the key sorts after the phrase's key and
// to `lesser` otherwise. A result of 0 with `broken` untouched means the key is absent; with a
// message in it, the walk met a bad link. The caller should pass it empty. With no phrases, the
// start itself is reported as outside the 0 in use.
record_number find_phrase_by_key(const base_listing& listing, std::string_view key,
                                 std::string& broken) {
    record_vector<bool> visited(static_cast<int>(listing.phrases.size()), false);
    record_number n = 1;
    std::string from = "the tree";
    while (n != 0) {
        if (!listing.has_phrase(n)) {
            broken = from + " links to phrase " + std::to_string(n) + ", outside the " +
                     std::to_string(listing.phrases.size()) + " in use";
            return 0;
        }
        if (visited[n]) {
            broken = from + " links back to phrase " + std::to_string(n) + " (a circle)";
            return 0;
        }
        visited[n] = true;
        const phrase_listing& phrase = listing.phrase(n);
        int order = std::string_view(key).compare(phrase.key);
        if (order == 0) return n;
        from = "phrase " + std::to_string(n);
        n = order > 0 ? phrase.greater : phrase.lesser;
    }
    return 0;
}

std::string counted(long n, std::string_view thing) {
    return std::to_string(n) + " " + std::string(thing) + (n == 1 ? "" : "s");
}

std::string counters_text(const counters& counts) {
    std::string text;
    for (const record_kind& kind : record_kinds) {
        if (!text.empty()) text += ", ";
        text += counted(counter_of(counts, kind.file), kind.name);
    }
    return text;
}

// Leaves printable ASCII as it is and writes other bytes as two hex digits: a line feed becomes
// \x0A. Backslashes are doubled so that one in the text cannot be mistaken for an escape.
std::string plain_text(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string shown;
    shown.reserve(text.size());
    for (char c : text) {
        // Without the cast, a byte above 127 could be negative as a char, and the shift would
        // index outside `hex`.
        auto byte = static_cast<unsigned char>(c);
        if (byte == '\\') {
            shown += "\\\\";
        } else if (byte >= 32 && byte <= 126) {
            shown += c;
        } else {
            shown += "\\x";
            shown += hex[byte >> 4];
            shown += hex[byte & 15];
        }
    }
    return shown;
}

}  // namespace duvo
