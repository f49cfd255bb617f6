#include "storage/new_base_placement.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/failure.h"
#include "host/owned_file.h"
#include "storage/counters_file.h"
#include "storage/knowledge_base.h"
#include "storage/records.h"

namespace duvo {
namespace {

constexpr data_file in_order[] = {data_file::phrase, data_file::context, data_file::succession,
                                  data_file::counters};

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The entry `name` as a regular file of the running user's.
bool own_regular_file(const file_calls& io, const std::string& name, struct stat& status) {
    return io.lstat(io.context, name.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           status.st_uid == geteuid();
}

// Removes `name` only while it is still the file `made`: never a file of anyone else's that
// took the name meanwhile. False when it is still there.
bool remove_if_still(const file_calls& io, const std::string& name, const struct stat& made) {
    struct stat now {};
    if (io.lstat(io.context, name.c_str(), &now) != 0) return errno == ENOENT;
    if (!S_ISREG(now.st_mode) || !same_file(now, made)) return true;
    return io.unlink(io.context, name.c_str()) == 0 || errno == ENOENT;
}

// What a killed placement left, its claim locked by this run (`claim` its status).
void remove_leftovers(const file_calls& io, std::string_view extension, const struct stat& claim) {
    struct stat temporaries[4] = {claim, {}, {}, {}};
    bool held[4] = {true, false, false, false};
    for (int f = 1; f < 4; ++f)
        held[f] =
            own_regular_file(io, placement_temporary_name(in_order[f], extension), temporaries[f]);
    struct stat counters_entry {};
    const bool counters_placed =
        io.lstat(io.context, data_file_name(data_file::counters, extension).c_str(),
                 &counters_entry) == 0;
    if (!counters_placed) {
        // No program took these names for a base: they are the placement's own.
        for (int f = 0; f < 3; ++f)
            if (held[f])
                remove_if_still(io, data_file_name(in_order[f], extension), temporaries[f]);
    }
    for (int f = 3; f >= 0; --f)
        if (held[f] &&
            !remove_if_still(io, placement_temporary_name(in_order[f], extension), temporaries[f]))
            return;
}

void write_and_flush(const file_calls& io, int fd, const std::string& bytes) {
    if (!write_all(io, fd, bytes) || io.fsync(io.context, fd) != 0) fail_errno(errno);
}

}  // namespace

std::string placement_temporary_name(data_file which, std::string_view extension) {
    return data_file_name(which, extension) + ".import";
}

bool clear_unfinished_placement(const file_calls& io, std::string_view extension) {
    const std::string claim_name = placement_temporary_name(data_file::phrase, extension);
    struct stat entry {};
    if (io.lstat(io.context, claim_name.c_str(), &entry) != 0) return errno == ENOENT;
    if (!S_ISREG(entry.st_mode) || entry.st_uid != geteuid()) return false;
    knowledge_files claim;
    claim.io = &io;
    claim.extension = std::string(extension);
    claim.phrase = owned_file(
        io, io.open(io.context, claim_name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK, 0));
    if (!claim.phrase.is_open()) return errno == ENOENT;
    struct stat held {};
    if (io.fstat(io.context, claim.phrase.fd, &held) != 0 || !same_file(held, entry)) return false;
    try {
        if (!take_writer_lock(claim)) return false;  // a placement under way
    } catch (const failure&) {
        return false;
    }
    // Still the same file now that it is held: no one else clears it meanwhile.
    if (io.lstat(io.context, claim_name.c_str(), &entry) != 0 || !same_file(held, entry))
        return false;
    remove_leftovers(io, extension, held);
    return true;
}

placement_outcome place_new_base(const file_calls& io, std::string_view extension,
                                 const std::string (&bytes)[4]) {
    if (!clear_unfinished_placement(io, extension)) return placement_outcome::under_way;
    std::string temporaries[4], names[4];
    for (int f = 0; f < 4; ++f) {
        temporaries[f] = placement_temporary_name(in_order[f], extension);
        names[f] = data_file_name(in_order[f], extension);
    }
    knowledge_files claim;  // the phrase file's temporary, locked
    claim.io = &io;
    claim.extension = std::string(extension);
    struct stat made[4]{};
    bool have[4] = {false, false, false, false};
    int placed = 0;
    auto take_back = [&] {
        for (int f = placed - 1; f >= 0; --f)
            if (!remove_if_still(io, names[f], made[f])) return;
        for (int f = 3; f >= 0; --f)
            if (have[f] && !remove_if_still(io, temporaries[f], made[f])) return;
    };
    try {
        for (int f = 0; f < 4; ++f) {
            owned_file file(io, io.open(io.context, temporaries[f].c_str(),
                                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0666));
            struct stat left {};
            if (!file.is_open() && errno == EEXIST && f > 0 &&
                own_regular_file(io, temporaries[f], left)) {
                // With the claim held no other placement is under way: the user's own
                // temporary is what a run cut off before its claim was on the disk left
                // (a power cut keeps some names and loses others).
                if (remove_if_still(io, temporaries[f], left))
                    file = owned_file(io, io.open(io.context, temporaries[f].c_str(),
                                                  O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0666));
            }
            if (!file.is_open()) {
                if (errno != EEXIST) fail_errno(errno);
                take_back();
                return placement_outcome::under_way;
            }
            if (io.fstat(io.context, file.fd, &made[f]) != 0) {
                const int err = errno;
                io.unlink(io.context, temporaries[f].c_str());  // made just now, exclusively
                fail_errno(err);
            }
            have[f] = true;
            if (f == 0) {
                claim.phrase = std::move(file);
                const bool locked = take_writer_lock(claim);
                struct stat entry {};
                const bool looked = io.lstat(io.context, temporaries[0].c_str(), &entry) == 0;
                if (!looked && errno != ENOENT) fail_errno(errno);
                if (!locked || !looked || !same_file(entry, made[0])) {
                    // A clearing run took the claim for a leftover between its creation and
                    // its lock: it removes it.
                    have[0] = false;
                    take_back();
                    return placement_outcome::under_way;
                }
                write_and_flush(io, claim.phrase.fd, bytes[f]);
            } else {
                write_and_flush(io, file.fd, bytes[f]);
                if (file.close() != 0) fail_errno(errno);
            }
        }
        flush_directory_of(io, temporaries[0]);
        for (int f = 0; f < 4; ++f) {
            // The record files' names are on the disk before the counters file's: after a
            // power cut, a counters file means the whole base.
            if (f == 3) flush_directory_of(io, names[0]);
            if (io.link(io.context, temporaries[f].c_str(), names[f].c_str()) != 0) {
                if (errno != EEXIST) fail_errno(errno);
                take_back();
                return placement_outcome::names_taken;
            }
            ++placed;
        }
        flush_directory_of(io, names[0]);
    } catch (...) {
        take_back();
        throw;
    }
    // The base is in place. A temporary that will not go now is cleared by the next run,
    // which finds them by the claim: that goes last.
    for (int f = 3; f >= 0; --f)
        if (!remove_if_still(io, temporaries[f], made[f])) break;
    return placement_outcome::placed;
}

}  // namespace duvo
