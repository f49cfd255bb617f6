/*
 * Fills one constant table with thin wrappers over the POSIX calls and adds write_all and
 * read_all, two loops that work through any such table. The wrappers that go through retry do not
 * let EINTR reach the caller. Results and errno otherwise pass straight through, save in
 * real_lock, which reports a held lock as EWOULDBLOCK.
 */
#include "host/file_calls.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace duvo {
namespace {

// Interrupted calls are retried here so that a signal arriving mid-turn never turns into
// a failure report.
template <typename F>
auto retry(F call) {
    for (;;) {
        auto result = call();
        if (result != -1 || errno != EINTR) return result;
    }
}

int real_open(void*, const char* path, int flags, mode_t mode) {
    return retry([&] { return ::open(path, flags | O_CLOEXEC, mode); });
}
ssize_t real_read(void*, int fd, void* buffer, size_t size) {
    return retry([&] { return ::read(fd, buffer, size); });
}
ssize_t real_write(void*, int fd, const void* buffer, size_t size) {
    return retry([&] { return ::write(fd, buffer, size); });
}
ssize_t real_pread(void*, int fd, void* buffer, size_t size, off_t offset) {
    return retry([&] { return ::pread(fd, buffer, size, offset); });
}
ssize_t real_pwrite(void*, int fd, const void* buffer, size_t size, off_t offset) {
    return retry([&] { return ::pwrite(fd, buffer, size, offset); });
}
int real_fsync(void*, int fd) {
    return retry([&] { return ::fsync(fd); });
}
// Made once: on Linux the descriptor is gone even when close reports EINTR, and a second try could
// close one opened since.
int real_close(void*, int fd) { return ::close(fd); }
int real_rename(void*, const char* from, const char* to) { return ::rename(from, to); }
// An open-file-description lock over the whole file: a write lock needs the file open for
// writing, so a reader's shared lock (flock -s) does not stand in its way, and it belongs to
// the open file, not the process, so closing another descriptor of the file keeps it.
int real_lock(void*, int fd, int operation) {
    struct flock range {};
    // With l_start and l_len left 0 the range runs to the end of the file, however far it grows;
    // l_pid must be 0 for the F_OFD_ commands.
    range.l_whence = SEEK_SET;
    range.l_type = operation == lock_release ? F_UNLCK : F_WRLCK;
    if (operation == lock_test) {
        // Asks about a read lock, which other readers do not block; the kernel writes F_UNLCK into
        // l_type when nothing stands in the way.
        range.l_type = F_RDLCK;
        if (retry([&] { return ::fcntl(fd, F_OFD_GETLK, &range); }) != 0) return -1;
        if (range.l_type == F_UNLCK) return 0;
        errno = EWOULDBLOCK;
        return -1;
    }
    const int result = retry([&] { return ::fcntl(fd, F_OFD_SETLK, &range); });
    if (result != 0 && (errno == EACCES || errno == EAGAIN)) errno = EWOULDBLOCK;
    return result;
}
int real_unlink(void*, const char* path) { return ::unlink(path); }
int real_fstat(void*, int fd, struct stat* status) { return ::fstat(fd, status); }
int real_lstat(void*, const char* path, struct stat* status) { return ::lstat(path, status); }
int real_ftruncate(void*, int fd, off_t length) {
    return retry([&] { return ::ftruncate(fd, length); });
}
int real_fchmod(void*, int fd, mode_t mode) { return ::fchmod(fd, mode); }
int real_fchown(void*, int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group); }
int real_link(void*, const char* from, const char* to) { return ::link(from, to); }
ssize_t real_readlink(void*, const char* path, char* buffer, size_t size) {
    return ::readlink(path, buffer, size);
}

// The entries follow the order of the fields in file_calls. Swapping two of the same type, such as
// fsync and close, would still compile.
const file_calls real_calls{nullptr,     real_open,  real_read,    real_write,     real_pread,
                            real_pwrite, real_fsync, real_close,   real_rename,    real_lock,
                            real_unlink, real_fstat, real_lstat,   real_ftruncate, real_fchmod,
                            real_fchown, real_link,  real_readlink};

}  // namespace

const file_calls& real_file_calls() { return real_calls; }

bool write_all(const file_calls& io, int fd, std::string_view bytes, off_t offset) {
    for (std::size_t done = 0; done < bytes.size();) {
        const char* rest = bytes.data() + done;
        const std::size_t left = bytes.size() - done;
        // With offset 100 and 30 bytes done, the next pwrite goes to 130; plain write moves the
        // file's position itself.
        const ssize_t put =
            offset < 0 ? io.write(io.context, fd, rest, left)
                       : io.pwrite(io.context, fd, rest, left, offset + static_cast<off_t>(done));
        if (put < 0) return false;
        // Without this exit a call that takes nothing would be repeated for ever.
        if (put == 0) {
            errno = ENOSPC;
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    return true;
}

bool read_all(const file_calls& io, int fd, std::string& text, std::size_t most) {
    constexpr std::size_t step = 64 * 1024;
    for (std::size_t read = 0; read < most;) {
        // With most at 70000 the calls ask for 65536 bytes and then, if all of them came, for
        // 4464.
        const std::size_t want = std::min(step, most - read);
        const std::size_t at = text.size();
        text.resize(at + want);
        const ssize_t got = io.read(io.context, fd, text.data() + at, want);
        // Cuts off the part that was not filled; a failed call counts as 0 bytes, so text read
        // earlier stays.
        text.resize(at + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        if (got < 0) return false;
        if (got == 0) break;
        read += static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace duvo
