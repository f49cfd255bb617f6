#pragma once
// The counters file (DUVO4): one line of text holding phrase_count, context_count and
// succession_count.
//
// Layout as written: each number is a sign character (blank, or "-"), its digits and one
// blank; the second number starts at the 15th character and the third at the 29th (the
// line padded with blanks to 14 and to 28 characters); the line ends with CR LF and
// nothing follows. (1, 0, 0) is these 33 bytes:
//   20 31 20, 11 x 20, 20 30 20, 11 x 20, 20 30 20, 0D 0A
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/file_calls.h"
#include "host/owned_file.h"
#include "storage/file_identity.h"

namespace duvo {

struct counters {
    std::int16_t phrase_count = 1;
    std::int16_t context_count = 0;
    std::int16_t succession_count = 0;
    bool operator==(const counters&) const = default;
};

std::string encode_counters(const counters& values);

// Reads the three numbers tolerantly: blanks before a number are skipped; a number ends
// at a blank, comma, CR, LF or the end; after it, blanks, tabs and double quotes are
// skipped with at most one comma or one line end; byte 26 ends the file; a fraction is
// rounded half to even. Nothing when the file ends before the third number begins, when
// a number is outside -32768..32767 or is not a number at all.
std::optional<counters> parse_counters(std::string_view text);

// The counters the open counters file `fd` holds: read from its position to its end and
// parsed. A counters line is 33 bytes: what lies beyond 64 KiB is no counters file's and is
// not read. `error` is the errno of a read that failed (then no values), else 0; no values
// with no error: the text holds no three counters (parse_counters).
struct counters_reading {
    int error = 0;
    std::optional<counters> values;
};
counters_reading read_counters(const file_calls& io, int fd);

// The temporary file beside the counters file `name` that write_counters_file fills before
// renaming it over `name`. A run killed in between leaves it; the writable open removes it.
std::string counters_temporary_name(const std::string& name);

// Replaces the counters file `name` as a whole: the line goes to the temporary file in the
// same directory, created afresh (whatever stood at its name removed first, never opened
// or followed; removed again on any failure), is flushed to the disk and then renamed over
// the old file, so that no end of a run can leave the counters file empty or half written;
// then the directory is flushed so that the rename itself is on the disk. The new file
// takes the mode and the owner of the old one. Where the directory allows no new file, or
// the new one cannot have the old one's owner, the old file is rewritten in place in one
// write instead. Where `name` is a link of the user's own, the file it leads to is replaced
// the same way beside it; a link of another user's fails with failure 75. A counters file
// that this process may not write is left as it is: that fails, as does any other error.
// With `opened`, only the counters file of that identity is replaced: when it is gone, or
// another file stands in its place, nothing is written (failure 53, see
// storage/file_identity.h).
void write_counters_file(const file_calls& io, const std::string& name, const counters& values,
                         const file_identity* opened = nullptr);

// The name a new counters file is renamed onto: `name`, or the file a link of the user's
// own leads to. Fails with failure 75 on a link of another user's.
std::string counters_target(const file_calls& io, const std::string& name);

// The counters file that a new one replaces, open for writing without truncating it (so
// that a read-only one fails here, unchanged), with its status; not open when there is
// none. Fails on a name that is no regular file and on any other error.
struct replaced_counters {
    owned_file file;
    struct stat status {};
};
replaced_counters open_replaced_counters(const file_calls& io, const std::string& target);

// Writes the counters line to the temporary file beside `target`, with the owner and the
// mode of `old`, and flushes it; returns its name. Empty when the directory lets no file
// be made or the new one cannot have the old one's owner (only where `old` is open): the
// old file is then to be rewritten in place. Nothing is left behind on a failure.
std::string write_counters_aside(const file_calls& io, const std::string& target,
                                 const counters& values, const replaced_counters& old);

// Flushes the directory that holds `name` so that a rename into it is on the disk.
void flush_directory_of(const file_calls& io, const std::string& name);

}  // namespace duvo
