#include "storage/file_safety.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "host/failure.h"

namespace duvo {

std::string kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISLNK(mode)) return "a link";
    return "a special file";
}

namespace {

std::string not_a_file(mode_t mode) { return kind_of(mode) + ", not a file"; }

safe_open_result refused(int cause, std::string reason) {
    safe_open_result r;
    r.cause = cause;
    r.reason = std::move(reason);
    return r;
}

safe_open_result refused_errno(int err) {
    safe_open_result r = refused(failure_number_for_errno(err), std::strerror(err));
    r.system_error = true;
    r.error = err;
    return r;
}

// The status of `name` itself (a link as a link), or of what it leads to through an
// O_PATH descriptor: opening that way reads nothing and wakes no device.
bool status_of(const file_calls& io, const std::string& name, bool follow, struct stat& status,
               int& err) {
    if (!follow) {
        const bool ok = io.lstat(io.context, name.c_str(), &status) == 0;
        err = errno;
        return ok;
    }
    int fd = io.open(io.context, name.c_str(), O_PATH, 0);
    if (fd < 0) {
        err = errno;
        return false;
    }
    const bool ok = io.fstat(io.context, fd, &status) == 0;
    err = errno;
    io.close(io.context, fd);
    return ok;
}

bool owned_here(const struct stat& status) { return status.st_uid == geteuid(); }

// Where `name` is a link: whether it may be followed. Fills `why` when not; `target`
// holds the status of what it leads to (st_mode 0 when that does not exist).
bool link_may_be_followed(const file_calls& io, const std::string& name, struct stat& target,
                          safe_open_result& why) {
    struct stat link {};
    int err = 0;
    if (!status_of(io, name, false, link, err)) {
        why = refused_errno(err);
        return false;
    }
    if (!owned_here(link)) {
        why = refused(failure_access_denied, "a link that belongs to another user");
        return false;
    }
    target = {};
    if (!status_of(io, name, true, target, err)) {
        if (err == ENOENT) return true;  // leads to no file yet
        why = refused_errno(err);
        return false;
    }
    if (!owned_here(target)) {
        why = refused(failure_access_denied, "a link to a file that belongs to another user");
        return false;
    }
    return true;
}

// Whether `name` is still a link of the user's own.
bool still_own_link(const file_calls& io, const std::string& name) {
    struct stat link {};
    int err = 0;
    return status_of(io, name, false, link, err) && S_ISLNK(link.st_mode) && owned_here(link);
}

}  // namespace

safe_open_result open_data_file(const file_calls& io, const std::string& name, int flags,
                                mode_t mode) {
    // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer; what it is decides
    // right after. A regular file does not heed the flag.
    int fd = io.open(io.context, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK, mode);
    struct stat target {};
    bool through_link = false;
    bool followed = false;
    if (fd < 0 && errno == ELOOP) {
        safe_open_result why;
        if (!link_may_be_followed(io, name, target, why)) return why;
        if (target.st_mode != 0 && !S_ISREG(target.st_mode))
            return refused(failure_access_denied,
                           "a link to " + kind_of(target.st_mode) + ", not to a file");
        through_link = target.st_mode != 0;
        followed = true;
        fd = io.open(io.context, name.c_str(), flags | O_NONBLOCK, mode);
    }
    if (fd < 0) {
        const int err = errno;
        // A socket, or a FIFO opened for writing, will not open at all: say what it is.
        struct stat status {};
        int ignored = 0;
        if ((err == ENXIO || err == EISDIR || err == EOPNOTSUPP) &&
            status_of(io, name, false, status, ignored) && !S_ISREG(status.st_mode))
            return refused(failure_access_denied, not_a_file(status.st_mode));
        return refused_errno(err);
    }
    const bool created = (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
    struct stat status {};
    if (io.fstat(io.context, fd, &status) != 0) {
        const int err = errno;
        io.close(io.context, fd);
        safe_open_result result = refused_errno(err);
        result.created = created;
        return result;
    }
    safe_open_result result;
    result.created = created;
    if (!S_ISREG(status.st_mode)) {
        result = refused(failure_access_denied, not_a_file(status.st_mode));
    } else if (through_link && (status.st_dev != target.st_dev || status.st_ino != target.st_ino)) {
        // The link was changed between the look and the open.
        result = refused(failure_access_denied, "a link that changed while it was opened");
    } else if (followed && !owned_here(status)) {
        // A link that led to no file when it was looked at may have been changed since:
        // what it leads to now must be the user's own, as the link itself must still be.
        result = refused(failure_access_denied, "a link to a file that belongs to another user");
    } else if (followed && !through_link && !still_own_link(io, name)) {
        result = refused(failure_access_denied, "a link that changed while it was opened");
    } else {
        result.fd = fd;
        return result;
    }
    io.close(io.context, fd);
    return result;
}

std::string refusal_text(const std::string& name, const safe_open_result& refused) {
    return refused.system_error ? "cannot open " + name + ": " + refused.reason
                                : name + " is " + refused.reason;
}

std::string replacement_target(const file_calls& io, const std::string& name, std::string& reason) {
    struct stat status {};
    int err = 0;
    if (!status_of(io, name, false, status, err) || !S_ISLNK(status.st_mode)) return name;
    struct stat target {};
    safe_open_result why;
    if (!link_may_be_followed(io, name, target, why)) {
        reason = why.reason;
        return {};
    }
    if (target.st_mode == 0) {
        reason = "a link that leads to no file";
        return {};
    }
    // The file the links lead to, named as the file calls take names: a relative link is
    // taken beside the link, as the system takes it.
    std::string at = name;
    for (int hop = 0; hop < 40; ++hop) {
        if (!status_of(io, at, false, status, err) || !S_ISLNK(status.st_mode)) return at;
        char text[PATH_MAX];
        const ssize_t length = io.readlink(io.context, at.c_str(), text, sizeof text);
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof text) break;
        std::string next(text, static_cast<std::size_t>(length));
        const std::size_t slash = at.rfind('/');
        if (next.front() != '/' && slash != std::string::npos)
            next = at.substr(0, slash + 1) + next;
        at = next;
    }
    reason = "a link that leads to no file";
    return {};
}

bool own_regular_file(const file_calls& io, int fd, std::string& reason) {
    struct stat status {};
    if (io.fstat(io.context, fd, &status) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        reason = not_a_file(status.st_mode);
        return false;
    }
    if (!owned_here(status)) {
        reason = "a file that belongs to another user";
        return false;
    }
    return true;
}

int create_afresh(const file_calls& io, const std::string& name, mode_t mode) {
    // What stands at the name goes first; removing a link removes the link itself. Someone
    // who puts it back each time only makes this fail, never write anywhere else.
    for (int attempt = 0; attempt < 5; ++attempt) {
        int fd = io.open(io.context, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
        if (io.unlink(io.context, name.c_str()) != 0 && errno != ENOENT) return -1;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace duvo
