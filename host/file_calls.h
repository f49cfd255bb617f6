#pragma once
// The file system as the knowledge base sees it: a plain table of POSIX-style calls.
// Every call returns -1 and sets errno on failure, as the system calls do, and takes the
// table's own context first, so that a table in memory (host/memory_files.h) or one that
// wraps another keeps its state in its own object. Callers always pass a table: the
// programs choose the operating system's in their main.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace duvo {

// The operations of file_calls::lock.
inline constexpr int lock_write = 1;    // take the writer's lock (the file open for writing)
inline constexpr int lock_test = 2;     // 0 when no other holds it, else -1 with EWOULDBLOCK;
                                        // takes nothing, so it never keeps a writer out
inline constexpr int lock_release = 3;  // give it up

struct file_calls {
    void* context;
    int (*open)(void* context, const char* path, int flags, mode_t mode);
    ssize_t (*read)(void* context, int fd, void* buffer, size_t size);
    ssize_t (*write)(void* context, int fd, const void* buffer, size_t size);
    ssize_t (*pread)(void* context, int fd, void* buffer, size_t size, off_t offset);
    ssize_t (*pwrite)(void* context, int fd, const void* buffer, size_t size, off_t offset);
    int (*fsync)(void* context, int fd);
    int (*close)(void* context, int fd);
    int (*rename)(void* context, const char* from, const char* to);
    // The writer's lock on an open file, one of the lock_ operations below. It needs the
    // file open for writing, so that one who may only read it cannot keep its owner out.
    // Never waits: a lock another holds fails with EWOULDBLOCK.
    int (*lock)(void* context, int fd, int operation);
    int (*unlink)(void* context, const char* path);
    int (*fstat)(void* context, int fd, struct stat* status);
    // The directory entry itself: a link is not followed.
    int (*lstat)(void* context, const char* path, struct stat* status);
    int (*ftruncate)(void* context, int fd, off_t length);
    int (*fchmod)(void* context, int fd, mode_t mode);
    int (*fchown)(void* context, int fd, uid_t owner, gid_t group);
    // A second name for the file `from`; fails with EEXIST, changing nothing, when `to`
    // is taken: a name that appears this way appears whole and replaces no one's file.
    int (*link)(void* context, const char* from, const char* to);
    // The text of the link `path` (not NUL-terminated), as readlink: the layer that takes
    // names in its own directory resolves links there too.
    ssize_t (*readlink)(void* context, const char* path, char* buffer, size_t size);
};

// The operating system's own calls (context unused).
const file_calls& real_file_calls();

// Writes all of `bytes` to `fd`, a call at a time: from `offset` on (pwrite), or at the
// file's position when `offset` is negative. False when a call fails (errno tells why) or
// takes nothing, the disk having no more room (errno ENOSPC).
bool write_all(const file_calls& io, int fd, std::string_view bytes, off_t offset = -1);

// Reads `fd` from its position to its end, a call at a time, appending to `text`, but no
// more than `most` bytes (ask for one more to tell a file that is too long). For the small
// whole files (counters, token, transcript, journal); false when a call fails, errno
// telling why.
bool read_all(const file_calls& io, int fd, std::string& text, std::size_t most);

// A layer over other calls: every call passed on to `layer.below`, with the layer itself as
// the context, for the layer to replace the calls it changes. `Layer` is any struct with
// a member `const file_calls* below`.
template <typename Layer>
file_calls forwarding_calls(Layer& layer) {
    file_calls calls{};
    calls.context = &layer;
    calls.open = [](void* c, const char* path, int flags, mode_t mode) {
        const file_calls& b = *static_cast<Layer*>(c)->below;
        return b.open(b.context, path, flags, mode);
    };
    calls.read = [](void* c, int fd, void* buffer, size_t size) {
        const file_calls& b = *static_cast<Layer*>(c)->below;
        return b.read(b.context, fd, buffer, size);
    };
    calls.write = [](void* c, int fd, const void* buffer, size_t size) {
        const file_calls& b = *static_cast<Layer*>(c)->below;
        return b.write(b.context, fd, buffer, size);
    };
    calls.pread = [](void* c, int fd, void* buffer, size_t size, off_t offset) {
        const file_calls& b = *static_cast<Layer*>(c)->below;
        return b.pread(b.context, fd, buffer, size, offset);
    };
    calls.pwrite = [](void* c, int fd, const void* buffer, size_t size, off_t offset) {
        const file_calls& b = *static_cast<Layer*>(c)->below;
        return b.pwrite(b.context, fd, buffer, size, offset);
    };
    calls.fsync = [](void* c, int fd) {
        const file_calls& b = *static_cast<Layer*>(c)->below;
        return b.fsync(b.context, fd);
    };
    calls.close = [](void* c, int fd) {
        const file_calls& b = *static_cast<Layer*>(c)->below;
        return b.close(b.context, fd);
    };
    calls.rename = [](void* c, const char* from, const char* to) {
        const file_calls& b = *static_cast<Layer*>(c)->below;
        return b.rename(b.context, from, to);
    };
    calls.lock = [](void* c, int fd, int operation) {
        const file_calls& b = *static_cast<Layer*>(c)->below;
        return b.lock(b.context, fd, operation);
    };
    calls.unlink = [](void* c, const char* path) {
        const file_calls& b = *static_cast<Layer*>(c)->below;
        return b.unlink(b.context, path);
    };
    calls.fstat = [](void* c, int fd, struct stat* status) {
        const file_calls& b = *static_cast<Layer*>(c)->below;
        return b.fstat(b.context, fd, status);
    };
    calls.lstat = [](void* c, const char* path, struct stat* status) {
        const file_calls& b = *static_cast<Layer*>(c)->below;
        return b.lstat(b.context, path, status);
    };
    calls.ftruncate = [](void* c, int fd, off_t length) {
        const file_calls& b = *static_cast<Layer*>(c)->below;
        return b.ftruncate(b.context, fd, length);
    };
    calls.fchmod = [](void* c, int fd, mode_t mode) {
        const file_calls& b = *static_cast<Layer*>(c)->below;
        return b.fchmod(b.context, fd, mode);
    };
    calls.fchown = [](void* c, int fd, uid_t owner, gid_t group) {
        const file_calls& b = *static_cast<Layer*>(c)->below;
        return b.fchown(b.context, fd, owner, group);
    };
    calls.link = [](void* c, const char* from, const char* to) {
        const file_calls& b = *static_cast<Layer*>(c)->below;
        return b.link(b.context, from, to);
    };
    calls.readlink = [](void* c, const char* path, char* buffer, size_t size) {
        const file_calls& b = *static_cast<Layer*>(c)->below;
        return b.readlink(b.context, path, buffer, size);
    };
    return calls;
}

}  // namespace duvo
