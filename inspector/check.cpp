// duvokb check: the checker run over a knowledge base opened for reading.
#include <ostream>

#include "inspector/inspector.h"
#include "inspector/read_only_base.h"
#include "knowledge/checker.h"

namespace duvo {

int check_command(std::string_view extension, std::ostream& out, std::ostream& err) {
    std::string why;
    std::optional<read_only_base> base = open_read_only(extension, why);
    if (!base) {
        err << "duvokb: " << why << '\n';
        return exit_unreadable;
    }
    std::vector<knowledge_problem> problems = check_knowledge_base(base->files, base->counts);
    close_read_only(*base);

    const counters& c = base->counts;
    if (problems.empty()) {
        out << base->names << " are sound: " << c.phrase_count << " phrases, " << c.context_count
            << " contexts, " << c.succession_count << " successions\n";
        return exit_done;
    }
    for (const knowledge_problem& problem : problems) out << problem.message << '\n';
    out << base->names << ": " << problems.size()
        << (problems.size() == 1 ? " problem" : " problems") << " found (counters "
        << c.phrase_count << ", " << c.context_count << ", " << c.succession_count << ")\n";
    return exit_problems;
}

}  // namespace duvo
