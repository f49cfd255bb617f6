#pragma once
// What show and dot print, gathered from a knowledge base opened for reading: every
// phrase with its follow list and its pairs. The lists are walked with care, because a
// damaged base may link out of its files or round in a circle; where a walk stops early
// the listing says why instead of failing.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storage/opened_base.h"
#include "storage/records.h"

namespace duvo {

struct follow_item {
    record_number phrase = 0;
    std::int16_t count = 0;
};

struct follow_listing {
    std::int16_t total = 0;          // the owner's follow_total
    std::vector<follow_item> items;  // in list order
    std::string broken;              // why the walk stopped early; empty when it did not
};

struct pair_listing {
    record_number before = 0;
    follow_listing follows;
};

struct phrase_listing {
    record_number number = 0;
    std::string text;
    std::string key;
    bool beyond_end = false;  // the record lies wholly beyond the end of the phrase file
    record_number greater = 0;
    record_number lesser = 0;
    follow_listing follows;
    std::vector<pair_listing> pairs;
    std::string pairs_broken;
};

struct base_listing {
    counters counts;        // as duvo would use them: raised to cover unsaved records
    counters saved_counts;  // as the counters file holds them
    std::string names;
    std::vector<phrase_listing> phrases;  // phrase n at index n - 1
    bool damaged = false;                 // some walk stopped early

    bool has_phrase(long n) const { return n >= 1 && n <= static_cast<long>(phrases.size()); }
    const phrase_listing& phrase(long n) const { return phrases[static_cast<std::size_t>(n - 1)]; }
};

base_listing list_knowledge_base(const opened_base& base);

// The phrase numbers in key order (ties, only in damaged bases, by number).
std::vector<record_number> phrases_in_key_order(const base_listing& listing);

// The phrase whose key the tree walk from record 1 finds, as duvo would find it; 0 when
// there is none. `broken` says why when the walk met a damaged link.
record_number find_phrase_by_key(const base_listing& listing, std::string_view key,
                                 std::string& broken);

// "1 phrase", "2 phrases".
std::string counted(long n, std::string_view thing);

// "5 phrases, 4 contexts, 7 successions".
std::string counters_text(const counters& counts);

// A text made safe for a terminal: a backslash as two, and every byte outside the
// printable characters 32 to 126 as \xHH.
std::string plain_text(std::string_view text);

}  // namespace duvo
