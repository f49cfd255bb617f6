#include "storage/base_reset.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "host/failure.h"
#include "storage/counters_file.h"
#include "storage/file_names.h"
#include "storage/file_safety.h"

namespace duvo {
namespace {

const counters initial_counters{1, 0, 0};

std::string pending_name_of(const std::string& counters_target) {
    return counters_target + ".reset";
}

void write_initial_record(const knowledge_files& files) {
    write_phrase(files, 1, phrase_record{"HI THERE!"});
    if (files.io->fsync(files.io->context, files.phrase.fd) != 0) fail_errno(errno);
}

// After a failed reset: record 1 as it was, and no pending reset. Where record 1 cannot be
// put back whole (the file held less than a record, or the write fails), the pending reset
// stays for the next open to finish, unless the phrase file is new and goes anyway.
void put_back(const knowledge_files& files, const phrase_bytes& old, ssize_t held,
              const std::string& pending, bool phrase_file_created) {
    const file_calls& io = *files.io;
    bool restored = phrase_file_created;
    if (!restored && held == static_cast<ssize_t>(old.size())) {
        restored = io.pwrite(io.context, files.phrase.fd, old.data(), old.size(), 0) == held &&
                   io.fsync(io.context, files.phrase.fd) == 0;
    }
    if (restored) io.unlink(io.context, pending.c_str());
}

}  // namespace

std::string pending_reset_name(const file_calls& io, const std::string& extension,
                               std::string& reason) {
    const std::string target =
        replacement_target(io, data_file_name(data_file::counters, extension), reason);
    return target.empty() ? target : pending_name_of(target);
}

std::string reset_knowledge_base(const knowledge_files& files, bool phrase_file_created) {
    const file_calls& io = *files.io;
    const std::string target =
        counters_target(io, data_file_name(data_file::counters, files.extension));
    const std::string pending = pending_name_of(target);
    phrase_bytes old{};
    const ssize_t held = io.pread(io.context, files.phrase.fd, old.data(), old.size(), 0);
    if (held < 0) fail_errno(errno);

    // The new counters file takes the owner and the mode of the old one; a reset cannot be
    // whole without a new file beside it.
    const replaced_counters old_counters = open_replaced_counters(io, target);
    const std::string temporary = write_counters_aside(io, target, initial_counters, old_counters);
    if (temporary.empty()) fail(failure_access_denied);
    if (io.rename(io.context, temporary.c_str(), pending.c_str()) != 0) {
        const int err = errno;
        io.unlink(io.context, temporary.c_str());
        fail_errno(err);
    }
    try {
        flush_directory_of(io, pending);
        write_initial_record(files);
        if (io.rename(io.context, pending.c_str(), target.c_str()) != 0) fail_errno(errno);
    } catch (...) {
        put_back(files, old, held, pending, phrase_file_created);
        throw;
    }
    return target;
}

bool reset_was_interrupted(const file_calls& io, const std::string& extension,
                           std::string* left_alone) {
    std::string why;
    const std::string pending = pending_reset_name(io, extension, why);
    if (pending.empty()) return false;  // the counters file itself is refused when it is read
    const safe_open_result opened = open_data_file(io, pending, O_RDONLY);
    if (opened.fd < 0) {
        if (left_alone && opened.error != ENOENT)
            *left_alone = pending + ": " + opened.reason + "; it was left alone";
        return false;
    }
    // Only a pending reset that this user's duvoinit left, holding what it writes: a file of
    // that name planted by someone else resets nothing.
    std::string text;
    std::string not_own;
    const bool own = own_regular_file(io, opened.fd, not_own);
    const bool read = own && read_all(io, opened.fd, text, 64);
    io.close(io.context, opened.fd);
    if (!own && left_alone) *left_alone = pending + ": " + not_own + "; it was left alone";
    return read && text == encode_counters(initial_counters);
}

bool finish_interrupted_reset(const knowledge_files& files, std::string* left_alone) {
    const file_calls& io = *files.io;
    if (!reset_was_interrupted(io, files.extension, left_alone)) return false;
    std::string why;
    const std::string pending = pending_reset_name(io, files.extension, why);
    if (pending.empty()) fail(failure_access_denied);
    const std::string target = pending.substr(0, pending.size() - std::string(".reset").size());
    write_initial_record(files);
    if (io.rename(io.context, pending.c_str(), target.c_str()) != 0) fail_errno(errno);
    flush_directory_of(io, target);
    return true;
}

}  // namespace duvo
