/*
 * Reads whole texts from files or standard input and replaces files as a whole, doing its I/O
 * mostly through the caller's table of calls. Reading a file goes through the opener, which checks
 * type and size before any byte is read; the size is then checked again on what arrived. Writing
 * settles the target and its mode first, fills a temporary, and renames it last. Failures come
 * back as an empty optional or false, with the reason in `why`.
 */
#include "inspector/text_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/failure.h"
#include "host/owned_file.h"
#include "storage/counters_file.h"
#include "storage/file_safety.h"

namespace duvo {
namespace {

// Whole mebibytes are shown as such, other sizes in bytes: 67108864 gives "64 MiB", 1048577 gives
// "1048577 bytes".
std::string size_text(std::size_t bytes) {
    return bytes % (1024 * 1024) == 0 ? std::to_string(bytes / (1024 * 1024)) + " MiB"
                                      : std::to_string(bytes) + " bytes";
}

}  // namespace

std::optional<owned_file> open_text_file(const file_calls& io, const std::string& name,
                                         std::size_t most, std::string& why) {
    // Without blocking: a FIFO opens at once, and is refused below with a device.
    owned_file file(io, io.open(io.context, name.c_str(), O_RDONLY | O_NONBLOCK, 0));
    if (!file.is_open()) {
        why = "cannot open " + name + ": " + std::strerror(errno);
        return std::nullopt;
    }
    struct stat status {};
    // The status is taken from the open descriptor, not the name, so the checks below hold for the
    // very file that will be read, even if the name is pointed elsewhere meanwhile.
    if (io.fstat(io.context, file.fd, &status) != 0) {
        why = "cannot read " + name + ": " + std::strerror(errno);
        return std::nullopt;
    }
    if (!S_ISREG(status.st_mode)) {
        why = name + " is " + kind_of(status.st_mode) + ", not a file";
        return std::nullopt;
    }
    if (static_cast<std::size_t>(status.st_size) > most) {
        why = name + " is larger than " + size_text(most);
        return std::nullopt;
    }
    return file;
}

std::optional<std::string> read_text_file(const file_calls& io, const std::string& name,
                                          std::size_t most, std::string& why) {
    std::optional<owned_file> file = open_text_file(io, name, most, why);
    if (!file) return std::nullopt;
    std::string text;
    // One byte past the limit is asked for, so that a file of exactly `most` bytes can be told
    // from one that has outgrown it.
    if (!read_all(io, file->fd, text, most + 1)) {
        why = "cannot read " + name + ": " + std::strerror(errno);
        return std::nullopt;
    }
    if (text.size() > most) {  // it grew meanwhile
        why = name + " is larger than " + size_text(most);
        return std::nullopt;
    }
    return text;
}

std::string shown_name(const std::string& name) {
    return name == standard_input_name ? std::string(standard_input_text) : name;
}

std::optional<std::string> read_standard_input(const file_calls& io, std::size_t most,
                                               const volatile std::sig_atomic_t* stop,
                                               std::string& why) {
    std::string text;
    std::string buffer(64 * 1024, '\0');
    for (;;) {
        // Tested on every round, since an interrupted wait or read comes back here; a signal that
        // leaves the flag at zero just resumes the reading.
        if (stop && *stop) {
            why = "stopped while reading " + std::string(standard_input_text);
            return std::nullopt;
        }
        if (stop) {
            // The reads carry on through a signal (SA_RESTART); the wait for input does
            // not, so that Ctrl+C ends a transcript typed at the terminal.
            struct pollfd waiting = {STDIN_FILENO, POLLIN, 0};
            if (poll(&waiting, 1, -1) < 0) {
                if (errno == EINTR) continue;
                why =
                    "cannot read " + std::string(standard_input_text) + ": " + std::strerror(errno);
                return std::nullopt;
            }
        }
        const ssize_t got = io.read(io.context, STDIN_FILENO, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            why = "cannot read " + std::string(standard_input_text) + ": " + std::strerror(errno);
            return std::nullopt;
        }
        // Only the end of input returns the text, so empty input gives an empty string, not a
        // failure.
        if (got == 0) return text;
        // `text` never exceeds `most`, so the subtraction cannot wrap. With a limit of 100 and 90
        // bytes held, 10 more are taken and 11 are refused.
        if (static_cast<std::size_t>(got) > most - text.size()) {
            why = std::string(standard_input_text) + " holds more than " + size_text(most);
            return std::nullopt;
        }
        text.append(buffer.data(), static_cast<std::size_t>(got));
    }
}

bool write_text_file(const file_calls& io, const std::string& name, std::string_view text,
                     std::string& why) {
    std::string reason;
    const std::string target = replacement_target(io, name, reason);
    if (target.empty()) {
        why = name + " is " + reason + "; nothing was written";
        return false;
    }
    // The file that is replaced: only a regular file of the user's own, whose mode the new
    // one takes.
    mode_t mode = 0;
    struct stat old {};
    // The status is that of `target` itself: lstat does not follow a link, so one found there is
    // refused as not a regular file.
    if (io.lstat(io.context, target.c_str(), &old) == 0) {
        if (!S_ISREG(old.st_mode)) {
            why = name + " is " + kind_of(old.st_mode) + ", not a file; nothing was written";
            return false;
        }
        if (old.st_uid != geteuid()) {
            why = name + " is a file that belongs to another user; nothing was written";
            return false;
        }
        // Keeps the permission, set-ID and sticky bits and drops the file type: 0100644 becomes
        // 0644.
        mode = old.st_mode & 07777;
    } else if (errno != ENOENT) {
        why = "cannot write " + name + ": " + std::strerror(errno);
        return false;
    } else {
        // The mask can only be read by setting it, so it is put back at once. A mask of 022 gives
        // a new file 0666 & ~022 = 0644.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    // The text goes to a temporary beside it, owner-only until it is whole, and is renamed
    // over the old file only once it is on the disk: a failure leaves the old file whole.
    const std::string temporary = target + ".new";
    owned_file file(io, create_afresh(io, temporary, 0600));
    if (!file.is_open()) {
        why = "cannot write " + name + ": cannot make " + temporary + ": " + std::strerror(errno);
        return false;
    }
    // Each step runs only if the one before succeeded. The mode is set explicitly because the
    // temporary was created as 0600.
    bool done = write_all(io, file.fd, text) && io.fsync(io.context, file.fd) == 0 &&
                io.fchmod(io.context, file.fd, mode) == 0;
    // Saved before the close, which may overwrite errno; the close runs even after a failure, but
    // its own error counts only if nothing failed earlier.
    int err = errno;
    if (file.close() != 0 && done) {
        done = false;
        err = errno;
    }
    if (done && io.rename(io.context, temporary.c_str(), target.c_str()) != 0) {
        done = false;
        err = errno;
    }
    if (!done) {
        io.unlink(io.context, temporary.c_str());
        why = "writing " + name + " failed: " + std::strerror(err) + "; " + name + " is as it was";
        return false;
    }
    // The rename has already happened, so a failure here leaves the new text under the name, and
    // the message does not say the file is as it was.
    try {
        flush_directory_of(io, target);
    } catch (const failure&) {
        why = "writing " + name + " failed: the directory could not be flushed";
        return false;
    }
    return true;
}

}  // namespace duvo
