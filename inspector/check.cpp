// duvokb check: the checker run over a knowledge base opened for reading.
#include <sys/file.h>

#include <cerrno>
#include <ostream>

#include "inspector/inspector.h"
#include "inspector/listing.h"
#include "inspector/read_only_base.h"
#include "knowledge/base_reset.h"
#include "knowledge/checker.h"
#include "host/failure.h"

namespace duvo {
namespace {

// Whether another program holds the writer's lock on the base just now. The check takes no
// lock itself: a conversation starting meanwhile must not find the base in use.
bool held_by_another_program(const read_only_base& base) {
    const file_calls& io = *base.files.io;
    if (io.flock(io.context, base.files.phrase.fd, LOCK_SH | LOCK_NB) == 0) {
        io.flock(io.context, base.files.phrase.fd, LOCK_UN);
        return false;
    }
    if (errno == EWOULDBLOCK) return true;
    fail_errno(errno);
}

}  // namespace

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
        if (reset_was_interrupted(*base->files.io, base->files.extension)) {
            out << base->names << ": a reset by duvoinit was interrupted; the next duvo, duvoinit "
                << "or duvokb teach finishes it\n";
            return exit_done;
        }
        if (held_by_another_program(*base)) {
            // The running program saves its counters only at its end: what it has learned so
            // far is found as the next open would find it, not taken for damage.
            out << base->names << " are in use by another program: what is shown may lag the "
                << "running program\n";
            raise_counters(*base);
        }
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
