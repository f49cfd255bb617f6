#pragma once
// Verifies a knowledge base: links in range, the tree ordered with each key once, every
// chain ending, lists without repeats, totals matching their lists, file lengths covering
// the counters, and no record within the counters that nothing links to.
#include <string>
#include <vector>

#include "knowledge/counters_file.h"
#include "knowledge/records.h"

namespace duvo {

struct knowledge_problem {
    std::string message;  // one line naming the problem and its record numbers
};

std::vector<knowledge_problem> check_knowledge_base(const knowledge_files& files,
                                                    const counters& counts);

// The same checks of the records in use alone, already in memory: element n of each
// vector is record n (element 0 unused), one element for each record the counters name.
// File lengths are not checked.
std::vector<knowledge_problem> check_knowledge_records(const counters& counts,
                                                       std::vector<phrase_record> phrases,
                                                       std::vector<context_record> contexts,
                                                       std::vector<succession_record> successions);

}  // namespace duvo
