#pragma once
// Verifies a knowledge base: links in range, the tree ordered with each key once, every
// chain ending, lists without repeats, totals matching their lists, file lengths covering
// the counters, and no record within the counters that nothing links to.
#include <string>
#include <vector>

#include "storage/counters_file.h"
#include "storage/records.h"

namespace duvo {

struct knowledge_problem {
    std::string message;  // one line naming the problem and its record numbers
};

// What the check looks at: everything, or everything but the order and the uniqueness of
// the keys in the phrase tree (which needs every phrase's text and its sentence key, most of
// the check's time), as the writing programs check a base when they open it.
enum class check_scope { whole, links_only };

std::vector<knowledge_problem> check_knowledge_base(const knowledge_files& files,
                                                    const counters& counts,
                                                    check_scope scope = check_scope::whole);

// The same checks of the records in use alone, already in memory: element n of each
// vector is record n (element 0 unused), one element for each record the counters name.
// File lengths are not checked.
std::vector<knowledge_problem> check_knowledge_records(const counters& counts,
                                                       std::vector<phrase_record> phrases,
                                                       std::vector<context_record> contexts,
                                                       std::vector<succession_record> successions);
// A base checked twice: with its saved counters, and with the counters that the next
// open raises them to (recover_counters). What the raise mends, the leftovers of a run
// that ended without saving its counters, is repairable; what is left after it is damage.
struct knowledge_check {
    counters saved;
    counters recovered;
    std::vector<knowledge_problem> damage;      // found with the recovered counters
    std::vector<knowledge_problem> repairable;  // found with the saved ones only
    bool needs_repair() const { return !(saved == recovered); }
};

knowledge_check check_with_recovery(const knowledge_files& files, const counters& saved);

}  // namespace duvo
