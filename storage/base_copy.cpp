#include "storage/base_copy.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

#include "host/failure.h"
#include "host/owned_file.h"
#include "storage/base_replacement.h"
#include "storage/base_reset.h"
#include "storage/file_identity.h"
#include "storage/file_names.h"
#include "storage/file_safety.h"
#include "storage/opened_base.h"
#include "storage/record_kinds.h"
#include "storage/turn_journal.h"

namespace duvo {
namespace {

// The record files as one reading took them: their reads and their lengths come from
// these bytes, whatever the writer does to the files meanwhile.
struct frozen_records {
    const file_calls* below = nullptr;
    std::array<int, 3> fds{-1, -1, -1};
    std::array<std::string, 3> bytes;
    file_calls calls{};
};

const std::string* frozen_bytes(void* context, int fd) {
    const frozen_records& f = *static_cast<const frozen_records*>(context);
    for (std::size_t i = 0; i < f.fds.size(); ++i)
        if (f.fds[i] == fd) return &f.bytes[i];
    return nullptr;
}

void freeze(frozen_records& f) {
    f.calls = forwarding_calls(f);
    f.calls.fstat = [](void* context, int fd, struct stat* status) {
        const file_calls& b = *static_cast<frozen_records*>(context)->below;
        if (b.fstat(b.context, fd, status) != 0) return -1;
        if (const std::string* bytes = frozen_bytes(context, fd))
            status->st_size = static_cast<off_t>(bytes->size());
        return 0;
    };
    f.calls.pread = [](void* context, int fd, void* buffer, size_t size, off_t offset) -> ssize_t {
        const std::string* bytes = frozen_bytes(context, fd);
        if (!bytes) {
            const file_calls& b = *static_cast<frozen_records*>(context)->below;
            return b.pread(b.context, fd, buffer, size, offset);
        }
        if (offset < 0) return errno = EINVAL, -1;
        if (static_cast<std::size_t>(offset) >= bytes->size()) return 0;
        const std::size_t got = std::min(size, bytes->size() - static_cast<std::size_t>(offset));
        std::memcpy(buffer, bytes->data() + offset, got);
        return static_cast<ssize_t>(got);
    };
}

// A record file's bytes up to its length as the reading begins (what a writer appends
// meanwhile belongs to later turns) and as far as records can be in use. False, errno
// set, on a failed read.
bool read_record_file(const file_calls& io, int fd, data_file file, std::string& bytes) {
    struct stat status {};
    if (io.fstat(io.context, fd, &status) != 0) return false;
    const auto most =
        static_cast<std::size_t>(std::min<std::int64_t>(largest_file_length(file), status.st_size));
    bytes.clear();
    std::string chunk(std::size_t{1} << 20, '\0');
    while (bytes.size() < most) {
        const ssize_t got =
            io.pread(io.context, fd, chunk.data(), std::min(chunk.size(), most - bytes.size()),
                     static_cast<off_t>(bytes.size()));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;
        bytes.append(chunk.data(), static_cast<std::size_t>(got));
    }
    return true;
}

// What one look at a name saw. Only the parts that nothing but another program's start,
// end or change would alter are kept: a record file's identity (its length grows with
// every turn), the journal's identity and the bytes that name its generation (its entries
// grow), and of the counters, change and reset files everything.
struct name_seen {
    int error = 0;  // of the look: ENOENT when nothing is there
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified = 0;
    std::string bytes;
    bool operator==(const name_seen&) const = default;
};

name_seen look_at(const file_calls& io, const std::string& name, bool follow, bool whole) {
    name_seen seen;
    struct stat status {};
    if (follow) {
        seen.error = status_at_name(io, name, status);
    } else if (io.lstat(io.context, name.c_str(), &status) != 0) {
        seen.error = errno;
    }
    if (seen.error != 0) return seen;
    const file_identity id = identity_of(status, whole);
    seen.device = id.device;
    seen.inode = id.inode;
    seen.modified = id.modified;
    if (whole) seen.size = static_cast<std::int64_t>(status.st_size);
    return seen;
}

struct beside_base {
    std::array<name_seen, 4> files;  // DUVO1 to DUVO4
    name_seen journal, change, reset;
    bool operator==(const beside_base&) const = default;
};

beside_base look_beside(const file_calls& io, std::string_view extension) {
    beside_base seen;
    for (data_file file :
         {data_file::phrase, data_file::context, data_file::succession, data_file::counters}) {
        const bool counters_file = file == data_file::counters;
        name_seen& at = seen.files[static_cast<std::size_t>(file) - 1];
        at = look_at(io, data_file_name(file, extension), true, counters_file);
        if (counters_file && at.error == 0) {
            const safe_open_result opened =
                open_data_file(io, data_file_name(file, extension), O_RDONLY);
            owned_file counters(io, opened.fd);
            if (counters.is_open() && !read_all(io, counters.fd, at.bytes, 64 * 1024))
                at.bytes.clear();
        }
    }
    seen.journal = look_at(io, turn_journal_name(extension), false, false);
    seen.journal.bytes = turn_journal_generation(io, extension);
    seen.change = look_at(io, change_file_name(extension), false, true);
    std::string reason;
    if (const std::string reset = pending_reset_name(io, std::string(extension), reason);
        !reset.empty())
        seen.reset = look_at(io, reset, false, true);
    return seen;
}

enum class reading { copied, moved, failed };

// One reading: the files, then the journal and a waiting change over them, in memory.
// `moved` when what a writer changes beside the base changed meanwhile, or, without a
// journal of the base, the record files differ from a second reading.
reading read_once(const file_calls& io, std::string_view extension, base_copy& copy,
                  std::string& why) {
    // Declared before the base, whose files read through them until it is closed.
    frozen_records frozen;
    changed_view journaled, changed;
    const beside_base before = look_beside(io, extension);
    if (reset_was_interrupted(io, std::string(extension))) {
        why = base_names(extension) +
              ": a reset by duvoinit was interrupted; the next duvo, duvoinit or duvokb teach "
              "finishes it";
        return reading::moved;
    }
    std::optional<opened_base> base = open_read_only(extension, io, why);
    if (!base) return look_beside(io, extension) == before ? reading::failed : reading::moved;
    base_closer closer{*base};
    frozen.below = &io;
    for (const record_kind& kind : record_kinds) {
        const std::size_t f = kind_index(kind.file);
        frozen.fds[f] = descriptor_of(base->files, kind.file);
        if (!read_record_file(io, frozen.fds[f], kind.file, frozen.bytes[f])) {
            why =
                "cannot read " + data_file_name(kind.file, extension) + ": " + std::strerror(errno);
            return reading::failed;
        }
    }
    freeze(frozen);
    base->files.io = &frozen.calls;
    try {
        const waiting_journal journal = read_as_journaled(*base, journaled);
        const bool change = read_as_changed(*base, changed);
        if (!(look_beside(io, extension) == before)) return reading::moved;
        if (!journal.applies && !change) {
            std::string again;
            for (const record_kind& kind : record_kinds) {
                const std::size_t f = kind_index(kind.file);
                if (!read_record_file(io, frozen.fds[f], kind.file, again) ||
                    again != frozen.bytes[f])
                    return reading::moved;
            }
        }
        raise_counters(*base, base_image_wanted::yes);
        copy.journal_applied = journal.applies;
    } catch (const failure& f) {
        why = failure_report(f) + "(" + failure_reason(f) + "): cannot read " + base->names;
        return reading::failed;
    }
    copy.image = std::move(*base->image);
    copy.names = base->names;
    return reading::copied;
}

}  // namespace

std::optional<base_copy> copy_base_in_use(std::string_view extension, const file_calls& io,
                                          std::string& why) {
    if (std::string refusal = extension_refusal(extension); !refusal.empty()) {
        why = refusal;
        return std::nullopt;
    }
    base_copy copy;
    for (int n = 1; n <= most_base_readings; ++n) {
        // A writer that moved on meanwhile is given a moment, more each time.
        if (n > 1) std::this_thread::sleep_for(std::chrono::milliseconds(5 * (n - 1)));
        why.clear();
        copy.readings = n;
        switch (read_once(io, extension, copy, why)) {
            case reading::copied: return copy;
            case reading::failed: return std::nullopt;
            case reading::moved: break;
        }
    }
    if (why.empty())
        why = base_names(extension) + " changed during each of " +
              std::to_string(most_base_readings) +
              " readings; try again when the program writing them is quieter";
    return std::nullopt;
}

}  // namespace duvo
