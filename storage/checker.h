#pragma once
// Verifies a knowledge base: links in range, the tree ordered with each key once, every
// chain ending, lists without repeats, totals matching their lists, file lengths covering
// the counters, and no record within the counters that nothing links to.
#include <string>
#include <string_view>
#include <vector>

#include "storage/counters_file.h"
#include "storage/file_names.h"
#include "storage/record_vector.h"
#include "storage/records.h"

namespace duvo {

// What is wrong, one kind for each wording of a problem.
enum class problem_kind {
    phrase_count_below_one,  // the counters name no phrase 1
    counter_negative,        // the context or succession counter
    file_too_short,          // a record file holds fewer records than its counter
    link_out_of_range,       // a link field neither 0 (where allowed) nor a record in use
    count_below_one,         // a succession's count
    tree_goes_round,         // a tree link back to a record above it
    linked_twice,            // a phrase reached from two places in the tree
    key_out_of_order,        // a key on the wrong side of a record above it
    key_twice,               // two phrases with the same sentence key
    not_in_tree,             // a phrase in use that the tree does not reach
    list_goes_round,         // a context or follow list that comes back to one of its records
    in_two_lists,            // a record in the lists of two owners
    named_twice,             // a list naming one phrase (or before) twice
    in_no_list,              // a context or succession in use that no list reaches
    total_of_empty_list,     // a follow_total other than 0 with an empty follow list
    total_above_sum,         // a follow_total above the sum of its list's counts
    total_below_one,         // a follow_total below 1 with a non-empty list
};

struct knowledge_problem {
    data_file file = data_file::phrase;  // the file that holds what is wrong
    problem_kind kind = problem_kind::link_out_of_range;
    // The record of `file` it is found at; 0 when it is the file, or the counters, as a whole.
    int record = 0;
    // The record's field at fault ("greater", "next", "follow_total", ...); empty when the
    // record as a whole is.
    std::string_view field;
    std::string message;      // one line naming the problem and its record numbers
    bool repairable = false;  // what the next open's raise of the counters mends
    bool operator==(const knowledge_problem&) const = default;
};

// What the check looks at: everything, or everything but the order and the uniqueness of
// the keys in the phrase tree (which needs every phrase's text and its sentence key, most of
// the check's time), as the writing programs check a base when they open it.
enum class check_scope { whole, links_only };

std::vector<knowledge_problem> check_knowledge_base(const knowledge_files& files,
                                                    const counters& counts,
                                                    check_scope scope = check_scope::whole);

// What the check of the links takes, and no phrase text: the links of each phrase in use
// and the context and succession records in use (element n for record n; element 0
// unused), under the counters, with the lengths of the files they were read from.
struct base_links {
    counters counts;
    record_file_lengths lengths;
    record_vector<phrase_links> phrases;
    record_vector<context_bytes> contexts;
    record_vector<succession_bytes> successions;
};
// The problems check_knowledge_base finds with check_scope::links_only.
std::vector<knowledge_problem> check_base_links(base_links base);

// A base checked twice: with its saved counters, and with the counters that the next
// open raises them to (recover_counters). What the raise mends, the leftovers of a run
// that ended without saving its counters, is repairable; what is left after it is damage.
struct knowledge_check {
    counters saved;
    counters recovered;
    // The damage (found with the recovered counters) first, then what is found with the
    // saved ones only, marked repairable.
    std::vector<knowledge_problem> problems;
    bool needs_repair() const { return !(saved == recovered); }
    std::size_t damage_count() const;
};

knowledge_check check_with_recovery(const knowledge_files& files, const counters& saved);

}  // namespace duvo
