#include "storage/file_identity.h"

#include <cerrno>
#include <fcntl.h>

#include "host/failure.h"
#include "host/owned_file.h"
#include "storage/file_names.h"
#include "storage/record_kinds.h"
#include "storage/records.h"

namespace duvo {

file_identity identity_of(const struct stat& status, bool with_time) {
    file_identity id{static_cast<std::uint64_t>(status.st_dev),
                     static_cast<std::uint64_t>(status.st_ino), 0};
    if (with_time)
        id.modified = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 +
                      static_cast<std::int64_t>(status.st_mtim.tv_nsec);
    return id;
}

bool same_file(const file_identity& noted, const struct stat& status) {
    return identity_of(status, noted.modified != 0) == noted;
}

int status_at_name(const file_calls& io, const std::string& name, struct stat& status) {
    if (io.lstat(io.context, name.c_str(), &status) != 0) return errno;
    if (!S_ISLNK(status.st_mode)) return 0;
    // A link of the user's own that the open followed: what it leads to now.
    owned_file target(io, io.open(io.context, name.c_str(), O_PATH, 0));
    if (!target.is_open()) return errno;
    if (io.fstat(io.context, target.fd, &status) != 0) return errno;
    return 0;
}

void note_opened_files(knowledge_files& files, const struct stat& counters_file) {
    const file_calls& io = *files.io;
    for (const record_kind& kind : record_kinds) {
        struct stat status {};
        if (io.fstat(io.context, descriptor_of(files, kind.file), &status) != 0) fail_errno(errno);
        files.opened.of(kind.file) = identity_of(status);
    }
    files.opened.of(data_file::counters) = identity_of(counters_file, true);
    files.opened.known = true;
}

void fail_not_opened(const std::string& name, bool removed, int where) {
    failure f{failure_file_not_found, where};
    f.file = name;
    f.reason = std::string(removed ? removed_reason : replaced_reason);
    throw f;
}

namespace {

// Whether the name leads to the file noted; a name that leads nowhere is a file removed.
void check_name(const file_calls& io, const std::string& name, const file_identity& opened) {
    struct stat status {};
    if (const int err = status_at_name(io, name, status); err != 0) {
        if (err == ENOENT) fail_not_opened(name, true);
        failure f{failure_number_for_errno(err), __LINE__, err};
        f.file = name;
        throw f;
    }
    if (!same_file(opened, status)) fail_not_opened(name, false);
}

}  // namespace

void check_opened_files(const knowledge_files& files) {
    if (!files.opened.known) return;
    const file_calls& io = *files.io;
    for (const record_kind& kind : record_kinds) {
        // The name leads to the file opened: then that file has a name still (its link
        // count is above 0), and nothing else need be asked of it. Each turn makes these
        // calls, so they are no more than that.
        check_name(io, data_file_name(kind.file, files.extension), files.opened.of(kind.file));
    }
    // The counters file is open only to be read at the start and written at the end: its
    // name must still lead to the file the start read.
    check_name(io, data_file_name(data_file::counters, files.extension),
               files.opened.of(data_file::counters));
}

}  // namespace duvo
