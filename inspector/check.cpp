// duvokb check: the checker run over a knowledge base opened for reading.
#include <ostream>

#include "inspector/inspector.h"
#include "inspector/listing.h"
#include "inspector/read_only_base.h"
#include "knowledge/checker.h"

namespace duvo {

int check_command(const file_calls& io, std::string_view extension, std::ostream& out,
                  std::ostream& err) {
    std::string why;
    std::optional<read_only_base> base = open_read_only(extension, io, why);
    if (!base) {
        err << "duvokb: " << why << '\n';
        return exit_unreadable;
    }
    std::vector<knowledge_problem> problems;
    {
        read_only_closer closer{*base};
        problems = check_knowledge_base(base->files, base->counts);
    }

    const counters& c = base->counts;
    if (problems.empty()) {
        out << base->names << " are sound: " << counters_text(c) << '\n';
        return exit_done;
    }
    for (const knowledge_problem& problem : problems) out << plain_text(problem.message) << '\n';
    out << base->names << ": " << counted(static_cast<long>(problems.size()), "problem")
        << " found; the counters say " << counters_text(c) << '\n';
    return exit_problems;
}

}  // namespace duvo
