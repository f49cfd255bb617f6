#pragma once
// An open knowledge base: its files, its counters as saved and as recovered, the names for
// messages and what each record file holds. Every way of opening a base fills this one type;
// they differ in what they may do: the read-only open (open_read_only, here) never writes
// and takes no lock, the writable one (open_knowledge_base, storage/knowledge_base.h) takes
// the writer's lock and finishes what a killed program left.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/base_image.h"
#include "storage/base_replacement.h"
#include "storage/counters_file.h"
#include "storage/file_names.h"
#include "storage/record_kinds.h"
#include "storage/records.h"

namespace duvo {

enum class base_access { read_only, writable };

struct opened_base {
    knowledge_files files;
    counters counts;        // raised to cover what a run left beyond the saved ones, once
                            // recovered (the writable open always recovers them)
    counters saved_counts;  // as the counters file holds them
    std::string names;      // "DUVO1.TST to DUVO4.TST", for messages
    // Whole records each record file holds, from its length: element kind_index(file).
    std::array<std::int64_t, record_kinds.size()> records_in_file{};
    base_access access = base_access::read_only;
    // With the image asked for: the records in use under `counts`, as the open read them;
    // what needs the whole base takes it from here instead of reading the files again.
    std::optional<base_image> image;
    // The lines that name what the writable open found beside the base and left alone,
    // since it was no file of this user's (a pending reset planted by another user), for
    // the program to show: "DUVO4.TST.reset: a file that belongs to another user; it was
    // left alone".
    std::vector<std::string> left_alone;

    std::int64_t records_in(data_file file) const { return records_in_file[kind_index(file)]; }
};

enum class base_image_wanted { no, yes };

// The base opened for reading only, the counters as saved (not raised: raise_counters),
// or nothing with `why` saying which file could not be used and why. The files are in the
// current directory, or in `directory` when it is not empty. Every file is opened as
// open_data_file opens it. Writes nothing and takes no lock.
std::optional<opened_base> open_read_only(std::string_view extension, const file_calls& io,
                                          std::string& why, std::string_view directory = {});

// Raises the counters as duvo does at start-up, to cover the records that a run which
// ended without saving its counters left in the files; with the image wanted, keeps the
// records in use it read (one pass over each record file). Reads only; fails
// (duvo::failure) on a read error.
void raise_counters(opened_base& base, base_image_wanted image = base_image_wanted::no);

// Where a whole change of this user's waits beside the base, the base is read from now on
// as that change leaves it (the next open for writing finishes it), through `view`, which
// must outlive the base's files. False, changing nothing, when no such change waits.
bool read_as_changed(opened_base& base, changed_view& view);
// The base read from now on through `view` as `change` will leave it: its calls, and the
// records each file then holds.
void read_through(opened_base& base, changed_view& view, base_change change);

// Closes the record files (giving up the writer's lock of a writable open); the counters
// file is left as it is. Never fails.
void close_base(opened_base& base);

// Closes the base's files when it goes out of scope, a failed read included.
struct base_closer {
    opened_base& base;
    ~base_closer() { close_base(base); }
};

// "DUVO1 to DUVO4" or "DUVO1.TST to DUVO4.TST"; "DIR/DUVO1 to DIR/DUVO4" with a directory.
std::string base_names(std::string_view extension, std::string_view directory = {});

// The name of one of the files in `directory` (the current one when empty).
std::string file_in(std::string_view directory, data_file which, std::string_view extension);

// The whole records of each open record file, from its length.
std::array<std::int64_t, record_kinds.size()> records_in_files(const record_file_lengths& lengths);

}  // namespace duvo
