#pragma once
// The file system as the knowledge base sees it: a plain table of POSIX-style calls.
// Every call returns -1 and sets errno on failure, as the system calls do. Tests put a
// table of their own in its place to fail or stop a run at a chosen call.
#include <sys/stat.h>
#include <sys/types.h>

namespace duvo {

struct file_calls {
    int (*open)(const char* path, int flags, mode_t mode);
    ssize_t (*read)(int fd, void* buffer, size_t size);
    ssize_t (*write)(int fd, const void* buffer, size_t size);
    ssize_t (*pread)(int fd, void* buffer, size_t size, off_t offset);
    ssize_t (*pwrite)(int fd, const void* buffer, size_t size, off_t offset);
    int (*fsync)(int fd);
    int (*close)(int fd);
    int (*rename)(const char* from, const char* to);
    int (*flock)(int fd, int operation);
    int (*unlink)(const char* path);
    int (*fstat)(int fd, struct stat* status);
    int (*ftruncate)(int fd, off_t length);
    int (*fchmod)(int fd, mode_t mode);
    int (*fchown)(int fd, uid_t owner, gid_t group);
};

// The operating system's own calls.
const file_calls& real_file_calls();

}  // namespace duvo
