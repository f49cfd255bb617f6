#pragma once
// Changing many records of a knowledge base so that a kill at any moment leaves either
// the whole base as it was or the whole changed base, never a mix.
//
// Records beyond the counters (appended ones) are written and flushed first, in place:
// the base as it was reaches none of them. The rest of the change (the new bytes of every
// record it rewrites, the new lengths of the files and the new counters) is then written
// whole to a file beside the base, DUVOC.ext, and flushed to the disk; its last bytes are
// a checksum, so a change file that a kill cut short is known as such. Only then are the records
// written in place, the files flushed, the counters file replaced, and the change file removed. The
// next program to open the base for writing finishes a change file that is whole (writing the same
// bytes again is harmless) and removes one that is not, before it reads the counters. The record
// files are written in place, so they keep their mode, owner, links and the writer's lock.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/base_image.h"
#include "storage/counters_file.h"
#include "storage/file_names.h"
#include "storage/records.h"

namespace duvo {

struct base_change {
    struct piece {
        data_file file = data_file::phrase;  // phrase, context or succession
        std::int64_t offset = 0;
        std::string bytes;
    };
    counters counts;
    std::vector<piece> pieces;
    // Records beyond the counters the files hold now: no list or counter reaches them
    // until the change is made, so they are written to their files directly, and flushed
    // there before the change file is written, instead of going through it. Their bytes
    // are views of the caller's records, which must outlive make_base_change.
    struct appended_piece {
        data_file file = data_file::phrase;
        std::int64_t offset = 0;
        std::string_view bytes;
    };
    std::vector<appended_piece> appended;
    // The length each record file is cut to after the pieces are written; -1 leaves it.
    std::array<std::int64_t, 3> lengths{-1, -1, -1};
};

// "DUVOC.TST", or "DUVOC" without an extension.
std::string change_file_name(std::string_view extension);

// The change that makes the open base exactly `image`: every record, each file cut to
// the records in use.
base_change whole_base_change(const base_image& image);

// Makes the change on the base whose record files are open (with the writer's lock), as
// described above. Fails (duvo::failure) on any error; a failure after the change file
// was written leaves it for the next open to finish.
void make_base_change(const knowledge_files& files, const base_change& change);

// A change file that is not this user's own regular file: never applied or removed.
struct change_file_refused {
    std::string reason;  // "a file that belongs to another user"
};

// Finishes or removes a change that a kill interrupted; call with the writer's lock held,
// before the counters are read. False when there was none. Throws change_file_refused for
// a change file that someone else planted.
bool finish_interrupted_change(const knowledge_files& files);

// Removes a change file without finishing it: for duvoinit, whose fresh base leaves
// nothing of the old one reachable. With the writer's lock held.
void discard_interrupted_change(const knowledge_files& files);

// The change that a whole change file of this user's, waiting beside the base, would make;
// nothing when there is none, when it was cut short or when it is not the user's own.
std::optional<base_change> waiting_change(const file_calls& io, std::string_view extension);

// The file calls `below`, with the record files open at `fds` (phrase, context,
// succession) read as `change` leaves them: its pieces over their bytes, their lengths as
// it cuts them. For the commands that only read, to judge a base as the next open will
// leave it. `calls` is filled by view_after_change, with the view as its context.
struct changed_view {
    const file_calls* below = nullptr;
    std::array<int, 3> fds{-1, -1, -1};
    base_change change;
    file_calls calls{};
};
void view_after_change(changed_view& view);

// Whether a change file of that base exists (for the commands that only read).
bool interrupted_change_waits(std::string_view extension, const file_calls& io);

}  // namespace duvo
