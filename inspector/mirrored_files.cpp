/*
 * Replaces four of the file calls and leaves the rest as forwarding_calls sets them up. Open gives
 * a read-write descriptor an empty slot in the table, the first positioned read or write fills it
 * through copy_of, and close empties it again. Between those, reads are answered from memory,
 * while writes go to the layer below first and are then repeated in the copy. A descriptor without
 * a slot passes straight through.
 */
#include "inspector/mirrored_files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <vector>

namespace duvo {
namespace {

// The copy of a file opened for reading and writing, loaded now if it is not yet; null
// for any other file, or (errno set) when the file cannot be read.
mirrored_file_copy* copy_of(mirrored_files& m, int fd, bool& failed) {
    // A null result has two meanings, and this flag tells them apart: false means no copy is kept
    // and the caller goes to the layer below, true means loading failed and the caller returns -1.
    failed = false;
    const file_calls& below = *m.below;
    if (fd < 0 || static_cast<std::size_t>(fd) >= m.copies.size() ||
        !m.copies[static_cast<std::size_t>(fd)]) {
        return nullptr;
    }
    mirrored_file_copy& copy = *m.copies[static_cast<std::size_t>(fd)];
    if (!copy.loaded) {
        struct stat status {};
        if (below.fstat(below.context, fd, &status) != 0) {
            failed = true;
            return nullptr;
        }
        copy.bytes.resize(static_cast<std::size_t>(status.st_size));
        std::size_t done = 0;
        while (done < copy.bytes.size()) {
            ssize_t got = below.pread(below.context, fd, copy.bytes.data() + done,
                                      copy.bytes.size() - done, static_cast<off_t>(done));
            if (got < 0) {
                failed = true;
                return nullptr;
            }
            if (got == 0) break;  // the file became shorter meanwhile
            done += static_cast<std::size_t>(got);
        }
        copy.bytes.resize(done);
        // Set only once the whole read has succeeded, so after a failed load the next call starts
        // again from offset 0.
        copy.loaded = true;
    }
    return &copy;
}

int mirrored_open(void* context, const char* path, int flags, mode_t mode) {
    mirrored_files& m = *static_cast<mirrored_files*>(context);
    int fd = m.below->open(m.below->context, path, flags, mode);
    // The mask strips flags such as O_CREAT before the access mode is compared.
    if (fd >= 0 && (flags & O_ACCMODE) == O_RDWR) {
        const auto at = static_cast<std::size_t>(fd);
        if (m.copies.size() <= at) m.copies.resize(at + 1);
        m.copies[at] = std::make_unique<mirrored_file_copy>();
    }
    return fd;
}

ssize_t mirrored_pread(void* context, int fd, void* buffer, size_t size, off_t offset) {
    mirrored_files& m = *static_cast<mirrored_files*>(context);
    bool failed = false;
    mirrored_file_copy* copy = copy_of(m, fd, failed);
    if (failed) return -1;
    if (!copy) return m.below->pread(m.below->context, fd, buffer, size, offset);
    // Converted to size_t, a negative offset would become huge and pass for end of file.
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    const auto at = static_cast<std::size_t>(offset);
    if (at >= copy->bytes.size()) return 0;
    // Near the end the read is short: 64 bytes asked at offset 80 of a 100-byte copy give 20.
    const std::size_t got = std::min(size, copy->bytes.size() - at);
    std::memcpy(buffer, copy->bytes.data() + at, got);
    return static_cast<ssize_t>(got);
}

ssize_t mirrored_pwrite(void* context, int fd, const void* buffer, size_t size, off_t offset) {
    mirrored_files& m = *static_cast<mirrored_files*>(context);
    bool failed = false;
    // Loading comes before the write, so a failed load is reported while the file is still
    // untouched.
    mirrored_file_copy* copy = copy_of(m, fd, failed);
    if (failed) return -1;
    ssize_t put = m.below->pwrite(m.below->context, fd, buffer, size, offset);
    if (!copy || put <= 0) return put;
    // What the file now holds: the bytes written, and zero bytes in any gap before them.
    const auto at = static_cast<std::size_t>(offset);
    const auto end = at + static_cast<std::size_t>(put);
    // With 10 bytes held, 4 written at offset 12 grow the copy to 16, and bytes 10 and 11 become
    // zero.
    if (copy->bytes.size() < end) copy->bytes.resize(end, 0);
    std::memcpy(copy->bytes.data() + at, buffer, static_cast<std::size_t>(put));
    return put;
}

int mirrored_close(void* context, int fd) {
    mirrored_files& m = *static_cast<mirrored_files*>(context);
    if (fd >= 0 && static_cast<std::size_t>(fd) < m.copies.size()) {
        // Dropped before the descriptor is released, because the system may hand the same number
        // to another file.
        m.copies[static_cast<std::size_t>(fd)].reset();
    }
    return m.below->close(m.below->context, fd);
}

}  // namespace

file_calls mirrored_file_calls(mirrored_files& files) {
    file_calls calls = forwarding_calls(files);
    calls.open = mirrored_open;
    calls.pread = mirrored_pread;
    calls.pwrite = mirrored_pwrite;
    calls.close = mirrored_close;
    return calls;
}

}  // namespace duvo
