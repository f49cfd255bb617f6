#include "host/file_calls.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <cstdio>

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
int real_fsync(void*, int fd) { return retry([&] { return ::fsync(fd); }); }
int real_close(void*, int fd) { return ::close(fd); }
int real_rename(void*, const char* from, const char* to) { return ::rename(from, to); }
int real_flock(void*, int fd, int operation) {
    return retry([&] { return ::flock(fd, operation); });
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

const file_calls real_calls{nullptr,     real_open,      real_read,    real_write,
                            real_pread,  real_pwrite,    real_fsync,   real_close,
                            real_rename, real_flock,     real_unlink,  real_fstat,
                            real_lstat,  real_ftruncate, real_fchmod,  real_fchown,
                            real_link};

}  // namespace

const file_calls& real_file_calls() { return real_calls; }

}  // namespace duvo
