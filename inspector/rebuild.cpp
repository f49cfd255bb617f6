// duvokb rebuild: the same knowledge written as a new base whose phrase tree is balanced.
#include <ostream>

#include "host/failure.h"
#include "inspector/base_opening.h"
#include "inspector/inspector.h"
#include "inspector/listing.h"
#include "knowledge/knowledge_model.h"

namespace duvo {

int rebuild_command(const file_calls& io, std::string_view extension, std::ostream& out,
                    std::ostream& err) {
    std::optional<opened_base> base =
        open_for_change(io, extension, true, "nothing was changed", err);
    if (!base) return exit_unreadable;
    // The old depth is measured and the whole new image built before replace_base is called, so
    // the replacement never starts from a half-built tree.
    const int depth_before = tree_depth(*base->image);
    const base_image rebuilt = balanced_image(model_of(*base->image));
    // A failed replacement returns here with err already handed to it, so out carries the line
    // comparing the two depths only when the replacement succeeded.
    if (!replace_base(*base, rebuilt, "rebuilt", err)) return exit_problems;
    out << "rebuilt " << base->names << ": tree depth " << tree_depth(rebuilt) << " (was "
        << depth_before << ")\n"
        << base->names << " hold " << counters_text(rebuilt.counts) << '\n';
    return exit_done;
}

}  // namespace duvo
