#include "storage/base_replacement.h"

#include "storage/byte_order.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>

#include "host/failure.h"
#include "storage/byte_order.h"
#include "storage/file_safety.h"
#include "storage/record_kinds.h"

namespace duvo {
namespace {

constexpr std::string_view magic = "DUVO CHANGE 1\n";
constexpr std::string_view trailer = "END\n";
// A change file is never larger than three full files and its framing.
constexpr std::int64_t largest_change_file = 16 << 20;

struct reader {
    std::string_view text;
    std::size_t at = 0;
    bool ok = true;
    std::uint64_t take(int bytes) {
        if (!ok || text.size() - at < static_cast<std::size_t>(bytes)) {
            ok = false;
            return 0;
        }
        const std::uint64_t value = take_little_endian(text, at, bytes);
        at += static_cast<std::size_t>(bytes);
        return value;
    }
};

// The change file's bytes. Every integer is unsigned, low byte first; a signed value is
// written as its two's complement in that many bytes.
//
//   offset     length  field
//   0          14      magic        "DUVO CHANGE 1\n"
//   14         2 x 3   counters     phrase_count, context_count, succession_count (16-bit),
//                                   saved as the counters file once the pieces are written
//   20         8 x 3   lengths      phrase, context and succession file (64-bit): each file
//                                   is cut to its length after the pieces; -1 leaves it
//   44         4       piece count  N
//   48         ...     N pieces, each:
//                        1     file    1 phrase, 2 context, 3 succession
//                        8     offset  where in that file the bytes go (64-bit)
//                        4     size    S
//                        S     bytes   written there as they are
//   end - 12   8       checksum     64-bit FNV-1a of every byte before it
//   end - 4    4       trailer      "END\n"
//
// decode_change takes nothing else: a file that is shorter, longer, differently framed, of
// another checksum, or that names a length or a piece beyond the largest file of 32767
// records, is no change file and is never applied; nor is one over 16 MB read.
std::string encode_change(const base_change& change) {
    std::size_t size = magic.size() + 6 + 24 + 4 + 8 + trailer.size();
    for (const base_change::piece& p : change.pieces) size += 13 + p.bytes.size();
    std::string out;
    out.reserve(size);
    out += magic;
    for (const record_kind& kind : record_kinds)
        put_little_endian(out, static_cast<std::uint16_t>(counter_of(change.counts, kind.file)), 2);
    for (std::int64_t length : change.lengths)
        put_little_endian(out, static_cast<std::uint64_t>(length), 8);
    put_little_endian(out, change.pieces.size(), 4);
    for (const base_change::piece& p : change.pieces) {
        put_little_endian(out, static_cast<std::uint64_t>(p.file), 1);
        put_little_endian(out, static_cast<std::uint64_t>(p.offset), 8);
        put_little_endian(out, p.bytes.size(), 4);
        out += p.bytes;
    }
    put_little_endian(out, framing_checksum(out), 8);
    out += trailer;
    return out;
}

// The change a whole change file holds; nothing when it is cut short, damaged or not
// one at all.
std::optional<base_change> decode_change(std::string_view text) {
    const std::size_t framing = magic.size() + 8 + trailer.size();
    if (text.size() < framing || !text.starts_with(magic) || !text.ends_with(trailer))
        return std::nullopt;
    const std::string_view body = text.substr(0, text.size() - 8 - trailer.size());
    reader sum{text.substr(body.size(), 8)};
    if (sum.take(8) != framing_checksum(body)) return std::nullopt;
    reader in{body, magic.size()};
    base_change change;
    for (const record_kind& kind : record_kinds)
        counter_of(change.counts, kind.file) = static_cast<std::int16_t>(in.take(2));
    for (const record_kind& kind : record_kinds) {
        std::int64_t& length = change.lengths[kind_index(kind.file)];
        length = static_cast<std::int64_t>(in.take(8));
        if (length < -1 || length > largest_file_length(kind.file)) return std::nullopt;
    }
    const std::uint64_t pieces = in.take(4);
    for (std::uint64_t i = 0; in.ok && i < pieces; ++i) {
        base_change::piece p;
        const std::uint64_t file = in.take(1);
        p.offset = static_cast<std::int64_t>(in.take(8));
        const std::uint64_t size = in.take(4);
        if (!in.ok || file < 1 || file > 3 || body.size() - in.at < size) return std::nullopt;
        p.file = static_cast<data_file>(file);
        const auto end = p.offset + static_cast<std::int64_t>(size);
        if (p.offset < 0 || end > largest_file_length(p.file)) return std::nullopt;
        p.bytes.assign(body.substr(in.at, size));
        in.at += size;
        change.pieces.push_back(std::move(p));
    }
    if (!in.ok || in.at != body.size()) return std::nullopt;
    return change;
}

// Writes the change in place, flushes the files, replaces the counters file and removes
// the change file. Each step can be done again after a kill with the same result.
void apply_change(const knowledge_files& files, const base_change& change,
                  const std::string& name) {
    const file_calls& io = *files.io;
    std::array<bool, 3> changed{false, false, false};
    for (const base_change::piece& p : change.pieces) {
        if (!write_all(io, descriptor_of(files, p.file), p.bytes, static_cast<off_t>(p.offset)))
            fail_errno(errno);
        changed[kind_index(p.file)] = true;
    }
    for (const record_kind& kind : record_kinds) {
        const std::size_t f = kind_index(kind.file);
        const int fd = descriptor_of(files, kind.file);
        if (change.lengths[f] >= 0) {
            if (io.ftruncate(io.context, fd, static_cast<off_t>(change.lengths[f])) != 0)
                fail_errno(errno);
            changed[f] = true;
        }
        // A file the change file does not touch holds nothing new to flush (its appended
        // records were flushed before the change file was written).
        if (changed[f] && io.fsync(io.context, fd) != 0) fail_errno(errno);
    }
    write_counters_file(io, data_file_name(data_file::counters, files.extension), change.counts);
    // The removal need not reach the disk: a change file that comes back after a power cut
    // is whole and is only made again.
    if (io.unlink(io.context, name.c_str()) != 0 && errno != ENOENT) fail_errno(errno);
}

}  // namespace

std::string change_file_name(std::string_view extension) {
    // The rule of the four files' names, with the stem the data files leave free.
    std::string name = data_file_name(data_file::phrase, extension);
    name[4] = 'C';
    return name;
}

base_change whole_base_change(const base_image& image) {
    base_change change;
    change.counts = image.counts;
    for (const record_kind& kind : record_kinds) {
        change.pieces.push_back({kind.file, 0, file_bytes(image, kind.file)});
        change.lengths[kind_index(kind.file)] =
            static_cast<std::int64_t>(change.pieces.back().bytes.size());
    }
    return change;
}

void make_base_change(const knowledge_files& files, const base_change& change) {
    const file_calls& io = *files.io;
    const std::string name = change_file_name(files.extension);
    // The appended records are on the disk before any change file names them: a change
    // file that survives a power cut never makes the counters reach records that are not.
    // Until the change file is whole, a failure cuts the files back to their old lengths.
    std::array<off_t, 3> old_length{-1, -1, -1};
    auto cut_back = [&] {
        for (const record_kind& kind : record_kinds)
            if (const off_t length = old_length[kind_index(kind.file)]; length >= 0)
                io.ftruncate(io.context, descriptor_of(files, kind.file), length);
    };
    try {
        for (const base_change::appended_piece& p : change.appended) {
            const int fd = descriptor_of(files, p.file);
            off_t& old = old_length[kind_index(p.file)];
            struct stat status {};
            if (old < 0) {
                if (io.fstat(io.context, fd, &status) != 0) fail_errno(errno);
                old = status.st_size;
            }
            if (!write_all(io, fd, p.bytes, static_cast<off_t>(p.offset))) fail_errno(errno);
        }
        for (const record_kind& kind : record_kinds)
            if (old_length[kind_index(kind.file)] >= 0 &&
                io.fsync(io.context, descriptor_of(files, kind.file)) != 0)
                fail_errno(errno);
    } catch (...) {
        cut_back();
        throw;
    }
    const std::string bytes = encode_change(change);
    // A fresh file of our own: an existing file or link of that name is never opened.
    int fd = io.open(io.context, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0) {
        const int err = errno;
        cut_back();
        fail_errno(err);
    }
    try {
        if (!write_all(io, fd, bytes)) fail_errno(errno);
        if (io.fsync(io.context, fd) != 0) fail_errno(errno);
    } catch (...) {
        io.close(io.context, fd);
        io.unlink(io.context, name.c_str());
        cut_back();
        throw;
    }
    if (io.close(io.context, fd) != 0) {
        int err = errno;
        io.unlink(io.context, name.c_str());
        cut_back();
        fail_errno(err);
    }
    // The change file's name reaches the disk with its directory.
    flush_directory_of(io, name);
    // From here on the change is on the disk whole: a kill or a failure leaves it for the
    // next open to finish.
    apply_change(files, change, name);
}

namespace {

// The bytes of the open change file, when it is a regular file of a change file's size.
bool read_change_text(const file_calls& io, int fd, std::string& text) {
    struct stat status {};
    if (io.fstat(io.context, fd, &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_size > largest_change_file)
        return false;
    if (!read_all(io, fd, text, static_cast<std::size_t>(status.st_size))) {
        int err = errno;
        io.close(io.context, fd);
        fail_errno(err);
    }
    return true;
}

}  // namespace

bool finish_interrupted_change(const knowledge_files& files) {
    const file_calls& io = *files.io;
    const std::string name = change_file_name(files.extension);
    int fd = io.open(io.context, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
    if (fd < 0) {
        if (errno == ENOENT) return false;
        if (errno != ELOOP) fail_errno(errno);
        // A link in the change file's place was never written by a change: removed.
        if (io.unlink(io.context, name.c_str()) != 0) fail_errno(errno);
        return true;
    }
    // Only a change file that this user's programs wrote is applied or removed: one that
    // someone else planted is left alone, and the base is not opened over it.
    std::string not_own;
    if (!own_regular_file(io, fd, not_own)) {
        io.close(io.context, fd);
        throw change_file_refused{not_own};
    }
    std::string text;
    const bool regular = read_change_text(io, fd, text);
    io.close(io.context, fd);
    std::optional<base_change> change = regular ? decode_change(text) : std::nullopt;
    if (!change) {
        // Cut short by a kill before any record was written: the base is as it was.
        if (io.unlink(io.context, name.c_str()) != 0) fail_errno(errno);
        flush_directory_of(io, name);
        return true;
    }
    apply_change(files, *change, name);
    return true;
}

void discard_interrupted_change(const knowledge_files& files) {
    const std::string name = change_file_name(files.extension);
    if (files.io->unlink(files.io->context, name.c_str()) != 0 && errno != ENOENT)
        fail_errno(errno);
}

bool interrupted_change_waits(std::string_view extension, const file_calls& io) {
    const std::string name = change_file_name(extension);
    int fd = io.open(io.context, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
    if (fd >= 0) {
        io.close(io.context, fd);
        return true;
    }
    return errno != ENOENT;
}

std::optional<base_change> waiting_change(const file_calls& io, std::string_view extension) {
    const std::string name = change_file_name(extension);
    int fd = io.open(io.context, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
    if (fd < 0) return std::nullopt;
    std::string text, not_own;
    const bool whole = own_regular_file(io, fd, not_own) && read_change_text(io, fd, text);
    io.close(io.context, fd);
    return whole ? decode_change(text) : std::nullopt;
}

namespace {

changed_view& view_of(void* context) { return *static_cast<changed_view*>(context); }

// The kind of the record file `fd` is, or null for another file.
const record_kind* record_file_of(const changed_view& view, int fd) {
    for (const record_kind& kind : record_kinds)
        if (view.fds[kind_index(kind.file)] == fd) return &kind;
    return nullptr;
}

// The length of a record file once changed, from its length now.
off_t changed_length(const changed_view& view, data_file file, off_t now) {
    const std::int64_t cut = view.change.lengths[kind_index(file)];
    if (cut >= 0) return static_cast<off_t>(cut);
    off_t length = now;
    for (const base_change::piece& p : view.change.pieces)
        if (p.file == file)
            length = std::max(
                length, static_cast<off_t>(p.offset + static_cast<std::int64_t>(p.bytes.size())));
    return length;
}

}  // namespace

void view_after_change(changed_view& view) {
    view.calls = forwarding_calls(view);
    view.calls.fstat = [](void* context, int fd, struct stat* status) {
        const changed_view& v = view_of(context);
        if (v.below->fstat(v.below->context, fd, status) != 0) return -1;
        if (const record_kind* kind = record_file_of(v, fd))
            status->st_size = changed_length(v, kind->file, status->st_size);
        return 0;
    };
    view.calls.pread = [](void* context, int fd, void* buffer, size_t size,
                          off_t offset) -> ssize_t {
        const changed_view& v = view_of(context);
        const file_calls& b = *v.below;
        const record_kind* kind = record_file_of(v, fd);
        if (!kind) return b.pread(b.context, fd, buffer, size, offset);
        struct stat status {};
        if (b.fstat(b.context, fd, &status) != 0) return -1;
        const off_t length = changed_length(v, kind->file, status.st_size);
        if (offset < 0) return errno = EINVAL, -1;
        const std::size_t wanted =
            offset >= length
                ? 0
                : std::min<std::size_t>(size, static_cast<std::size_t>(length - offset));
        auto* bytes = static_cast<char*>(buffer);
        std::memset(bytes, 0, wanted);
        // The bytes there now, as far as the file holds them, then the change's over them.
        const std::size_t held =
            offset >= status.st_size
                ? 0
                : std::min<std::size_t>(wanted, static_cast<std::size_t>(status.st_size - offset));
        for (std::size_t done = 0; done < held;) {
            const ssize_t got = b.pread(b.context, fd, bytes + done, held - done,
                                        offset + static_cast<off_t>(done));
            if (got < 0) return -1;
            if (got == 0) break;
            done += static_cast<std::size_t>(got);
        }
        for (const base_change::piece& p : v.change.pieces) {
            if (p.file != kind->file) continue;
            const std::int64_t from = std::max<std::int64_t>(offset, p.offset);
            const std::int64_t to =
                std::min<std::int64_t>(offset + static_cast<std::int64_t>(wanted),
                                       p.offset + static_cast<std::int64_t>(p.bytes.size()));
            if (from < to)
                std::memcpy(bytes + (from - offset), p.bytes.data() + (from - p.offset),
                            static_cast<std::size_t>(to - from));
        }
        return static_cast<ssize_t>(wanted);
    };
}

}  // namespace duvo
