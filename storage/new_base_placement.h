#pragma once
// Putting a whole new knowledge base in place under names that no one holds yet, as import
// does. Each file is written in full under its temporary name (the data file's name with
// ".import"), flushed, and only then given its own name by a link that replaces nothing, DUVO1
// first and DUVO4 last; the temporaries go at the end. So each of the four names appears
// whole or not at all, and where another program (duvoinit) took a name first, that program
// made the base and the placement takes back only what it made itself.
//
// The phrase file's temporary is the placement's claim: it carries the writer's lock from
// its creation to the end. One whose lock is free is a leftover of a run that was killed:
// clear_unfinished_placement removes it, with the names that were already linked to the
// temporaries, when the counters name was never placed (no program takes such files for a
// base); when it was, the base is whole and only the temporaries go.
#include <string>
#include <string_view>

#include "host/file_calls.h"
#include "storage/file_names.h"

namespace duvo {

std::string placement_temporary_name(data_file which, std::string_view extension);

enum class placement_outcome {
    placed,       // the four names now hold the base
    names_taken,  // another program made one of the names first; nothing of this run is left
    under_way,    // another placement holds the temporaries; nothing was done
};

// Places the four files' bytes (phrase, context, succession, counters in that order).
// A failure (duvo::failure) leaves none of the names and none of the temporaries that this
// run made, except where the removal itself fails (as after a kill), for the next run to
// clear.
placement_outcome place_new_base(const file_calls& io, std::string_view extension,
                                 const std::string (&bytes)[4]);

// Removes what a killed placement on this extension left, when the temporaries are the
// running user's own regular files and no placement holds them. False when a placement is
// under way or the leftover is not the user's to remove (it is left as it is).
bool clear_unfinished_placement(const file_calls& io, std::string_view extension);

}  // namespace duvo
