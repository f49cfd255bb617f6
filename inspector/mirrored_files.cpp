#include "inspector/mirrored_files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <vector>

namespace duvo {
namespace {

struct file_copy {
    bool loaded = false;
    std::vector<unsigned char> bytes;
};

// The copies by file descriptor; descriptors are small numbers, so a table indexed by
// them is the quickest look-up for the many reads of a long transcript.
std::vector<std::unique_ptr<file_copy>>& copies() {
    static std::vector<std::unique_ptr<file_copy>> open_copies;
    return open_copies;
}

const file_calls& below() { return real_file_calls(); }

// The copy of a file opened for reading and writing, loaded now if it is not yet; null
// for any other file, or (errno set) when the file cannot be read.
file_copy* copy_of(int fd, bool& failed) {
    failed = false;
    if (fd < 0 || static_cast<std::size_t>(fd) >= copies().size() ||
        !copies()[static_cast<std::size_t>(fd)]) {
        return nullptr;
    }
    file_copy& copy = *copies()[static_cast<std::size_t>(fd)];
    if (!copy.loaded) {
        struct stat status {};
        if (below().fstat(fd, &status) != 0) {
            failed = true;
            return nullptr;
        }
        copy.bytes.resize(static_cast<std::size_t>(status.st_size));
        std::size_t done = 0;
        while (done < copy.bytes.size()) {
            ssize_t got = below().pread(fd, copy.bytes.data() + done, copy.bytes.size() - done,
                                        static_cast<off_t>(done));
            if (got < 0) {
                failed = true;
                return nullptr;
            }
            if (got == 0) break;  // the file became shorter meanwhile
            done += static_cast<std::size_t>(got);
        }
        copy.bytes.resize(done);
        copy.loaded = true;
    }
    return &copy;
}

int mirrored_open(const char* path, int flags, mode_t mode) {
    int fd = below().open(path, flags, mode);
    if (fd >= 0 && (flags & O_ACCMODE) == O_RDWR) {
        const auto at = static_cast<std::size_t>(fd);
        if (copies().size() <= at) copies().resize(at + 1);
        copies()[at] = std::make_unique<file_copy>();
    }
    return fd;
}

ssize_t mirrored_pread(int fd, void* buffer, size_t size, off_t offset) {
    bool failed = false;
    file_copy* copy = copy_of(fd, failed);
    if (failed) return -1;
    if (!copy) return below().pread(fd, buffer, size, offset);
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    const auto at = static_cast<std::size_t>(offset);
    if (at >= copy->bytes.size()) return 0;
    const std::size_t got = std::min(size, copy->bytes.size() - at);
    std::memcpy(buffer, copy->bytes.data() + at, got);
    return static_cast<ssize_t>(got);
}

ssize_t mirrored_pwrite(int fd, const void* buffer, size_t size, off_t offset) {
    bool failed = false;
    file_copy* copy = copy_of(fd, failed);
    if (failed) return -1;
    ssize_t put = below().pwrite(fd, buffer, size, offset);
    if (!copy || put <= 0) return put;
    // What the file now holds: the bytes written, and zero bytes in any gap before them.
    const auto at = static_cast<std::size_t>(offset);
    const auto end = at + static_cast<std::size_t>(put);
    if (copy->bytes.size() < end) copy->bytes.resize(end, 0);
    std::memcpy(copy->bytes.data() + at, buffer, static_cast<std::size_t>(put));
    return put;
}

int mirrored_close(int fd) {
    if (fd >= 0 && static_cast<std::size_t>(fd) < copies().size()) {
        copies()[static_cast<std::size_t>(fd)].reset();
    }
    return below().close(fd);
}

const file_calls& make_calls() {
    static const file_calls calls = [] {
        file_calls c = below();
        c.open = mirrored_open;
        c.pread = mirrored_pread;
        c.pwrite = mirrored_pwrite;
        c.close = mirrored_close;
        return c;
    }();
    return calls;
}

}  // namespace

const file_calls& mirrored_file_calls() { return make_calls(); }

}  // namespace duvo
