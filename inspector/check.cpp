// duvokb check: the checker run over a knowledge base opened for reading; with --repair,
// the repair that the next start of duvo would make, made now under the writer's lock.

#include <cerrno>
#include <ostream>
#include <vector>

#include "host/failure.h"
#include "inspector/inspector.h"
#include "inspector/listing.h"
#include "inspector/summary_text.h"
#include "storage/base_image.h"
#include "storage/base_replacement.h"
#include "storage/base_reset.h"
#include "storage/checker.h"
#include "storage/knowledge_base.h"
#include "storage/opened_base.h"
#include "storage/turn_journal.h"

namespace duvo {
namespace {

std::string raise_text(const counters& from, const counters& to) {
    return "the counters file says " + counters_text(from) + ", but the records in use reach " +
           counters_text(to);
}

// Whether another program holds the writer's lock on the base just now. The check takes no
// lock itself: a conversation starting meanwhile must not find the base in use.
bool held_by_another_program(const opened_base& base) {
    const file_calls& io = *base.files.io;
    if (io.lock(io.context, base.files.phrase.fd, lock_test) == 0) return false;
    if (errno == EWOULDBLOCK) return true;
    fail_errno(errno);
}

}  // namespace

int check_command(const file_calls& io, std::string_view extension, std::ostream& out,
                  std::ostream& err) {
    std::string why;
    std::optional<opened_base> base = open_read_only(extension, io, why);
    if (!base) {
        err << "duvokb: " << why << '\n';
        return exit_unreadable;
    }
    knowledge_check check;
    bool in_use = false;
    changed_view journaled, changed;
    waiting_journal journal;
    {
        base_closer closer{*base};
        std::string left_alone;
        if (reset_was_interrupted(io, base->files.extension, &left_alone)) {
            out << base->names << ": a reset by duvoinit was interrupted; the next duvo, duvoinit "
                << "or duvokb teach finishes it\n";
            return exit_done;
        }
        // No reset of this user's: the open leaves it alone too, and says so.
        if (!left_alone.empty()) out << plain_text(left_alone) << '\n';
        in_use = held_by_another_program(*base);
        // The turns waiting in a journal, then a whole change waiting, are judged as they
        // will leave the base. (The journal of a running program is its own to finish.)
        if (!in_use) journal = read_as_journaled(*base, journaled);
        read_as_changed(*base, changed);
        check = check_with_recovery(base->files, base->counts);
    }
    if (in_use) {
        // The running program saves its counters only at its end: what it has learned so far
        // is counted as the next start would count it, and is neither damage nor a repair.
        out << base->names << " are in use by another program: what is shown may lag the "
            << "running program\n";
        check.saved = check.recovered;
        std::erase_if(check.problems,
                      [](const knowledge_problem& problem) { return problem.repairable; });
    }

    // A change that a kill interrupted is finished by the next program that opens the base
    // for writing; until then the files may be half old, half new.
    if (interrupted_change_waits(extension, io))
        out << "an interrupted change waits in " << change_file_name(extension)
            << "; the next duvo or duvokb teach, export, rebuild, forget or merge finishes it\n";
    // The turns a conversation made durable wait in its journal until they are in place;
    // what is no journal of this base's is set aside or left alone.
    if (journal.applies)
        out << journal.line
            << "; the next duvo or duvokb teach, export, rebuild, forget or merge writes them\n";
    else if (!journal.line.empty())
        out << plain_text(journal.line) << '\n';
    for (const knowledge_problem& problem : check.problems)
        out << (problem.repairable ? "repairable: " : "") << plain_text(problem.message) << '\n';
    if (const std::size_t damage = check.damage_count(); damage > 0) {
        out << wrapped_summary(
            base->names + ": " + counted(static_cast<long>(damage), "problem") +
            " found; the counters say " + counters_text(check.recovered) +
            (check.needs_repair() ? " once raised as the next start raises them" : ""));
        return exit_problems;
    }
    if (!check.needs_repair()) {
        out << base->names << " are sound: " << counters_text(check.saved) << '\n';
        return exit_done;
    }
    out << wrapped_summary(
        base->names + " are sound once repaired: " + raise_text(check.saved, check.recovered) +
        ", as a run that ended without saving its counters leaves them. The next start of duvo "
        "raises the counters; duvokb check --repair saves them now.");
    return exit_done;
}

int repair_command(const file_calls& io, std::string_view extension, std::ostream& out,
                   std::ostream& err) {
    const std::string names = base_names(extension);
    auto no_repair_mends = [&](const std::vector<knowledge_problem>& damage) {
        for (const knowledge_problem& problem : damage) out << plain_text(problem.message) << '\n';
        out << wrapped_summary(names + ": " + counted(static_cast<long>(damage.size()), "problem") +
                               " found that no repair mends; nothing was repaired");
        return exit_problems;
    };
    opened_base base;
    try {
        base = open_knowledge_base(extension, io, base_image_wanted::yes);
    } catch (const data_file_error& error) {
        // The open refuses a damaged base: the check read-only says what the damage is.
        if (!error.in_use) {
            std::string why;
            if (std::optional<opened_base> seen = open_read_only(extension, io, why)) {
                knowledge_check check;
                {
                    base_closer closer{*seen};
                    check = check_with_recovery(seen->files, seen->counts);
                }
                std::erase_if(check.problems,
                              [](const knowledge_problem& problem) { return problem.repairable; });
                if (!check.problems.empty()) return no_repair_mends(check.problems);
            }
        }
        err << "duvokb: " << describe_data_file_error(error) << "; nothing was repaired\n";
        return exit_unreadable;
    }
    for (const std::string& line : base.left_alone) err << "duvokb: " << line << '\n';
    std::vector<knowledge_problem> damage;
    try {
        const record_file_lengths lengths = measure_record_files(base.files);
        damage = check_base_image(*base.image, check_scope::whole, &lengths);
    } catch (...) {
        close_base(base);
        throw;
    }
    if (!damage.empty()) {
        close_base(base);
        return no_repair_mends(damage);
    }
    if (base.counts == base.saved_counts) {
        close_base(base);
        out << names << " are sound: " << counters_text(base.counts) << "; nothing to repair\n";
        return exit_done;
    }
    save_counters(base.files, base.counts);
    out << wrapped_summary("repaired " + names + ": the counters were raised from " +
                           counters_text(base.saved_counts) + " to " + counters_text(base.counts) +
                           ", to cover the records in use; " + names + " are sound.");
    return exit_done;
}

}  // namespace duvo
