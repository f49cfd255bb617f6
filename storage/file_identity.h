#pragma once
// The files a writer opened, known by their device and inode, so that a file removed or
// replaced under a running program (deleted, renamed over, a copy put back) is found at
// its next durable step, and nothing the program writes ever reaches a file it did not
// open: the record files keep going to the files it opened, which may no longer be the
// base, and the counters would go to whatever stands at the name.
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <string>

#include "host/file_calls.h"
#include "storage/file_names.h"

namespace duvo {

struct knowledge_files;

struct file_identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    // For a file that nobody writes meanwhile (the counters file): when it was last
    // written, in nanoseconds, since a number freed by a removal may be given to a new file
    // at once. 0: not compared.
    std::int64_t modified = 0;
    bool operator==(const file_identity&) const = default;
};
// The device and inode of `status`, and with `with_time` when it was last written.
file_identity identity_of(const struct stat& status, bool with_time = false);
// Whether `status` is of the file noted.
bool same_file(const file_identity& noted, const struct stat& status);

// The four files of a base as its writable open found them, element data_file - 1
// (phrase, context, succession, counters). Not known: no check (a base opened otherwise).
struct opened_identities {
    bool known = false;
    std::array<file_identity, 4> files{};
    file_identity& of(data_file file) { return files[static_cast<std::size_t>(file) - 1]; }
    const file_identity& of(data_file file) const {
        return files[static_cast<std::size_t>(file) - 1];
    }
};

// The reasons of the failures below, for messages and tests.
inline constexpr std::string_view removed_reason = "removed since the knowledge base was opened";
inline constexpr std::string_view replaced_reason =
    "replaced by another file since the knowledge base was opened";

// The status of what `name` leads to: the name itself, or through a link what it leads to
// (opened with O_PATH: nothing is read, no device woken). 0, or the errno of the failure.
int status_at_name(const file_calls& io, const std::string& name, struct stat& status);

// Notes the identities of the open record files and of the counters file the open read
// (`counters_file`, the status of its open descriptor). Fails (duvo::failure) when a
// record file cannot be measured.
void note_opened_files(knowledge_files& files, const struct stat& counters_file);

// Fails (duvo::failure 53, the file named, the reason in words) unless each of the four
// files is still the one the open found: each name leads to the device and inode noted
// (so each open record file still has a name), and the counters file was not written
// since. Nothing when no identities were noted. Reads only the names' status: one call
// for each file.
void check_opened_files(const knowledge_files& files);

// The failure of those checks: `name` removed (else replaced) since the base was opened.
[[noreturn]] void fail_not_opened(const std::string& name, bool removed,
                                  int where = __builtin_LINE());

}  // namespace duvo
