/*
 * Keeps a small file system in memory behind the file_calls table, with faults and power cuts on
 * demand. Each call passes through enter, which counts it and decides whether it goes ahead, and
 * then works on the names, links and open files held in memory_files. Beside the current state
 * stands what the disk holds: changed bytes wait in their file, and changed file names in one
 * list, until an fsync of the file or of its folder moves them over. A power cut rebuilds the
 * current state from the disk's, plus whichever waiting changes are chosen to survive.
 */
#include "host/memory_files.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <random>

namespace duvo {
namespace {

// What enter decides for a call. short_write is returned for write and pwrite only, so those two
// test for fail and pass the verdict on to write_at, while the others treat whatever is not go as
// a failure.
enum class verdict { go, fail, short_write };

memory_files& state(void* context) { return *static_cast<memory_files*>(context); }

// Must run once at the start of each call, since it moves the counters that decide which call
// fails. The total is raised before any check, so calls that fail are counted too.
verdict enter(memory_files& m, file_call kind) {
    m.calls[static_cast<std::size_t>(kind)]++;
    // The hook runs before the fault is looked at, so a fault it injects with nth 1 can already
    // hit this very call.
    if (m.before_call) m.before_call(kind);
    if (m.stopped) return verdict::fail;
    const file_fault& f = m.fault;
    // An nth of 0 means no fault. Calls whose kind is not in the mask go through without moving
    // `counted`.
    if (f.nth == 0 || !(f.kinds & (1u << static_cast<unsigned>(kind)))) return verdict::go;
    // Only the nth matching call is hit: with nth 3 and a mask of open and write, the third call
    // among both kinds together. The count then runs past nth, so later calls succeed unless the
    // fault stops everything.
    if (++m.counted != f.nth) return verdict::go;
    // From here on each call fails at the `stopped` test above, until inject_fault, clear_fault or
    // a power cut resets it.
    if (f.stop_there) {
        m.stopped = true;
        return verdict::fail;
    }
    // A limit of 0 is a valid short write that takes nothing. A fault with a limit that hits
    // another kind of call is a plain failure.
    if (f.short_write >= 0 && (kind == file_call::write || kind == file_call::pwrite))
        return verdict::short_write;
    return verdict::fail;
}

int failed(const memory_files& m) {
    errno = m.fault.error;
    return -1;
}

// The log is optional: without one, nothing is recorded.
void note(memory_files& m, const std::string& line) {
    if (m.log) m.log->push_back(line);
}

// Gives null with errno EBADF for a descriptor that is not open, so callers return -1 without
// touching errno.
memory_open_file* open_file(memory_files& m, int fd) {
    auto at = m.open_files.find(fd);
    if (at == m.open_files.end()) {
        errno = EBADF;
        return nullptr;
    }
    return &at->second;
}

// The folder a name is in: what comes before its last "/", or ".".
std::string folder_of(const std::string& name) {
    const std::size_t slash = name.rfind('/');
    return slash == std::string::npos ? std::string(".") : name.substr(0, slash);
}

// Puts one change of a name into a table of names; a rename whose name is not there (on
// the disk, its making was lost) changes nothing.
void apply_name(std::map<std::string, std::shared_ptr<memory_file>>& table,
                const unflushed_name& change) {
    // A change takes one of three forms: `from` set for a rename, only `file` set for a new name,
    // and no file for a removal.
    if (!change.from.empty()) {
        auto at = table.find(change.from);
        // The file is compared as well as the name, because the old name may by now stand for a
        // different file in this table.
        if (at == table.end() || at->second != change.file) return;
        table.erase(at);
        table[change.name] = change.file;
    } else if (change.file) {
        table[change.name] = change.file;
    } else {
        table.erase(change.name);
    }
}

// The bytes are copied, since the caller's buffer may be gone or reused by the time a power cut
// replays the change.
void note_unflushed(memory_file& file, off_t offset, const void* bytes, size_t size) {
    const auto* from = static_cast<const unsigned char*>(bytes);
    file.unflushed.push_back({offset, std::vector<unsigned char>(from, from + size), false});
}

// A truncation is queued among the writes, with the new length in the offset field, so that a
// replay meets both in the order they were made.
void note_truncate(memory_file& file, off_t length) {
    file.unflushed.push_back({length, {}, true});
}

// The access mode is a value within O_ACCMODE and not a set of separate bits: O_RDONLY is 0 on the
// usual systems, so testing for its bit would not work.
bool readable(const memory_open_file& f) { return (f.flags & O_ACCMODE) != O_WRONLY; }
bool writable(const memory_open_file& f) { return (f.flags & O_ACCMODE) != O_RDONLY; }

// The mode argument is not used: a new file keeps the mode memory_file starts with until fchmod
// changes it.
int memory_open(void* context, const char* path, int flags, mode_t) {
    memory_files& m = state(context);
    if (enter(m, file_call::open) != verdict::go) return failed(m);
    std::string name = path;
    // Tested before links are followed: an exclusive create must fail on a link even when its
    // target does not exist.
    if (m.links.count(name) && (flags & O_CREAT) && (flags & O_EXCL)) return errno = EEXIST, -1;
    // Follows up to 40 links in a row and gives ELOOP at one more, which also ends a circle of
    // links. A target is looked up just as it is written, not relative to the link's folder.
    for (int hop = 0; m.links.count(name); ++hop) {
        if ((flags & O_NOFOLLOW) || hop == 40) return errno = ELOOP, -1;
        name = m.links.at(name).target;
    }
    memory_open_file opened;
    opened.flags = flags;
    // A folder opens for reading only. Its record has no file, and that is how the other calls
    // tell it from a regular file.
    if (m.directories.count(name)) {
        if (writable(opened) || (flags & O_CREAT)) return errno = EISDIR, -1;
        opened.directory = name;
    } else {
        if (flags & O_DIRECTORY) return errno = m.entries.count(name) ? ENOTDIR : ENOENT, -1;
        auto entry = m.entries.find(name);
        if (entry == m.entries.end()) {
            if (!(flags & O_CREAT)) return errno = ENOENT, -1;
            entry = m.entries.emplace(name, std::make_shared<memory_file>()).first;
            // A new file belongs to whoever runs, as the system gives it.
            entry->second->owner = geteuid();
            entry->second->group = getegid();
            // The name is visible at once but not yet on the disk: until its folder is flushed, a
            // power cut may lose it even if the file's bytes were flushed.
            m.unflushed_names.push_back({name, {}, entry->second});
        } else if ((flags & O_CREAT) && (flags & O_EXCL)) {
            return errno = EEXIST, -1;
        }
        // Emptying a file that is already empty changes nothing, so no truncation is queued for
        // it.
        if ((flags & O_TRUNC) && writable(opened) && !entry->second->bytes.empty()) {
            entry->second->bytes.clear();
            note_truncate(*entry->second, 0);
        }
        opened.file = entry->second;
    }
    // Numbers only go up here, so a descriptor used after its close gives EBADF instead of
    // reaching a file opened later.
    const int fd = m.next_fd++;
    m.open_files.emplace(fd, opened);
    note(m, "open " + name + " " + std::to_string(fd));
    return fd;
}

// Serves both read and pread and leaves the position alone. Reading 4 bytes at offset 8 of a
// 10-byte file gives 2, and at offset 10 or beyond gives 0, the end of the file.
ssize_t read_at(memory_open_file& f, void* buffer, size_t size, off_t offset) {
    if (!f.file) return errno = EISDIR, -1;
    if (!readable(f)) return errno = EBADF, -1;
    if (offset < 0) return errno = EINVAL, -1;
    const auto& bytes = f.file->bytes;
    const auto at = static_cast<std::size_t>(offset);
    if (at >= bytes.size()) return 0;
    const std::size_t got = std::min(size, bytes.size() - at);
    std::memcpy(buffer, bytes.data() + at, got);
    return static_cast<ssize_t>(got);
}

ssize_t write_at(memory_files& m, memory_open_file& f, const void* buffer, size_t size,
                 off_t offset, verdict v) {
    if (!f.file) return errno = EISDIR, -1;
    if (!writable(f)) return errno = EBADF, -1;
    if (offset < 0) return errno = EINVAL, -1;
    // Cut down before anything is stored, so the file, the queued change and the returned count
    // all agree on what was taken.
    if (v == verdict::short_write) size = std::min(size, static_cast<size_t>(m.fault.short_write));
    auto& bytes = f.file->bytes;
    const auto at = static_cast<std::size_t>(offset);
    // A write past the end fills the gap with zeros: 2 bytes at offset 10 of a 4-byte file make it
    // 12 long, with bytes 4 to 9 zero.
    if (bytes.size() < at + size) bytes.resize(at + size, 0);
    if (size) std::memcpy(bytes.data() + at, buffer, size);
    if (size) note_unflushed(*f.file, offset, buffer, size);
    return static_cast<ssize_t>(size);
}

ssize_t memory_read(void* context, int fd, void* buffer, size_t size) {
    memory_files& m = state(context);
    if (enter(m, file_call::read) != verdict::go) return failed(m);
    memory_open_file* f = open_file(m, fd);
    if (!f) return -1;
    ssize_t got = read_at(*f, buffer, size, f->position);
    if (got > 0) f->position += got;
    return got;
}

ssize_t memory_write(void* context, int fd, const void* buffer, size_t size) {
    memory_files& m = state(context);
    const verdict v = enter(m, file_call::write);
    if (v == verdict::fail) return failed(m);
    memory_open_file* f = open_file(m, fd);
    if (!f) return -1;
    note(m, "write " + std::to_string(fd));
    ssize_t put = write_at(m, *f, buffer, size, f->position, v);
    // Moves on by what was taken, so after a short write the caller can carry on with the rest.
    if (put > 0) f->position += put;
    return put;
}

ssize_t memory_pread(void* context, int fd, void* buffer, size_t size, off_t offset) {
    memory_files& m = state(context);
    if (enter(m, file_call::pread) != verdict::go) return failed(m);
    memory_open_file* f = open_file(m, fd);
    return f ? read_at(*f, buffer, size, offset) : -1;
}

ssize_t memory_pwrite(void* context, int fd, const void* buffer, size_t size, off_t offset) {
    memory_files& m = state(context);
    const verdict v = enter(m, file_call::pwrite);
    if (v == verdict::fail) return failed(m);
    memory_open_file* f = open_file(m, fd);
    return f ? write_at(m, *f, buffer, size, offset, v) : -1;
}

int memory_fsync(void* context, int fd) {
    memory_files& m = state(context);
    if (enter(m, file_call::fsync) != verdict::go) return failed(m);
    memory_open_file* f = open_file(m, fd);
    if (!f) return -1;
    note(m, "fsync " + std::to_string(fd));
    // Flushing a file covers its bytes only. A new or changed name reaches the disk through a
    // flush of its folder.
    if (f->file) {
        f->file->flushed = f->file->bytes;
        f->file->unflushed.clear();
    } else {
        // A folder's flush puts the changes of its names on the disk, in order.
        std::vector<unflushed_name> others;
        for (unflushed_name& change : m.unflushed_names) {
            // A rename between two folders is a single change, so flushing either folder puts both
            // sides of it on the disk.
            if (folder_of(change.name) == f->directory || folder_of(change.from) == f->directory)
                apply_name(m.flushed_entries, change);
            else
                others.push_back(std::move(change));
        }
        // What belongs to other folders stays queued in its old order, which later flushes and
        // power cuts rely on.
        m.unflushed_names = std::move(others);
    }
    return 0;
}

int memory_close(void* context, int fd) {
    memory_files& m = state(context);
    // As the system's close: the descriptor and its lock are gone even when it fails.
    const verdict v = enter(m, file_call::close);
    // An unknown descriptor gives EBADF even when a fault was due for this call.
    auto at = m.open_files.find(fd);
    if (at == m.open_files.end()) return errno = EBADF, -1;
    // The lock is a flag in this record, so erasing the record gives it up.
    m.open_files.erase(at);
    note(m, "close " + std::to_string(fd));
    return v == verdict::go ? 0 : failed(m);
}

int memory_rename(void* context, const char* from, const char* to) {
    memory_files& m = state(context);
    if (enter(m, file_call::rename) != verdict::go) return failed(m);
    // The link itself gets the new name, not the file it points to.
    if (auto link = m.links.find(from); link != m.links.end()) {
        memory_link moved = link->second;
        m.links.erase(link);
        m.entries.erase(to);
        m.links[to] = moved;
        note(m, std::string("rename ") + from + " " + to);
        return 0;
    }
    auto entry = m.entries.find(from);
    if (entry == m.entries.end()) return errno = ENOENT, -1;
    m.links.erase(to);
    if (m.directories.count(to)) return errno = EISDIR, -1;
    // Holds the file while its old name is erased, and makes renaming a file to its own name work.
    // A file replaced at `to` lives on for the descriptors that have it open.
    auto file = entry->second;
    m.entries.erase(entry);
    m.entries[to] = file;
    // Queued as one change, so a power cut leaves the old name or the new one, never half a
    // rename.
    m.unflushed_names.push_back({to, from, file});
    note(m, std::string("rename ") + from + " " + to);
    return 0;
}

int memory_lock(void* context, int fd, int operation) {
    memory_files& m = state(context);
    if (enter(m, file_call::lock) != verdict::go) return failed(m);
    memory_open_file* f = open_file(m, fd);
    if (!f) return -1;
    if (operation == lock_release) {
        f->locked = false;
        return 0;
    }
    // As the system's write lock: only a file open for writing may take it.
    if (operation == lock_write && !writable(*f)) return errno = EBADF, -1;
    // Conflicts are found by file and not by name, so a lock also holds against a descriptor
    // opened through another hard link. The caller's own descriptor is skipped, so taking a lock
    // twice succeeds.
    for (const auto& [other_fd, other] : m.open_files) {
        if (other_fd != fd && other.locked && other.file == f->file) return errno = EWOULDBLOCK, -1;
    }
    if (operation == lock_write) f->locked = true;
    return 0;
}

int memory_unlink(void* context, const char* path) {
    memory_files& m = state(context);
    if (enter(m, file_call::unlink) != verdict::go) return failed(m);
    if (m.directories.count(path)) return errno = EISDIR, -1;
    if (m.entries.erase(path) != 0) {
        // The null file marks a removal for apply_name. Only the name goes: open descriptors still
        // reach the bytes.
        m.unflushed_names.push_back({path, {}, nullptr});
    } else if (m.links.erase(path) == 0) {
        return errno = ENOENT, -1;
    }
    note(m, std::string("unlink ") + path);
    return 0;
}

int memory_fstat(void* context, int fd, struct stat* status) {
    memory_files& m = state(context);
    if (enter(m, file_call::fstat) != verdict::go) return failed(m);
    memory_open_file* f = open_file(m, fd);
    if (!f) return -1;
    *status = {};
    // Files in memory belong to whoever runs.
    status->st_uid = geteuid();
    status->st_gid = getegid();
    if (f->file) {
        status->st_mode = S_IFREG | f->file->mode;
        status->st_size = static_cast<off_t>(f->file->bytes.size());
        // Without a number of its own, a file is numbered by the address of its object. fstat and
        // lstat therefore agree on the same file under each of its names, and a file put in its
        // place while it lives has another number.
        status->st_ino = f->file->inode != 0
                             ? f->file->inode
                             : static_cast<ino_t>(reinterpret_cast<std::uintptr_t>(f->file.get()));
        status->st_dev = f->file->device;
        status->st_uid = f->file->owner;
        status->st_gid = f->file->group;
    } else {
        status->st_mode = S_IFDIR | 0755;
    }
    status->st_nlink = 1;
    return 0;
}

int memory_lstat(void* context, const char* path, struct stat* status) {
    memory_files& m = state(context);
    if (enter(m, file_call::lstat) != verdict::go) return failed(m);
    *status = {};
    status->st_nlink = 1;
    status->st_uid = geteuid();
    status->st_gid = getegid();
    // Folders and links are looked up before files, and a link is described as itself, its size
    // being the length of its target.
    if (m.directories.count(path)) {
        status->st_mode = S_IFDIR | 0755;
        return 0;
    }
    if (auto link = m.links.find(path); link != m.links.end()) {
        status->st_mode = S_IFLNK | 0777;
        status->st_size = static_cast<off_t>(link->second.target.size());
        status->st_uid = link->second.owner;
        return 0;
    }
    auto entry = m.entries.find(path);
    if (entry == m.entries.end()) return errno = ENOENT, -1;
    status->st_mode = S_IFREG | entry->second->mode;
    status->st_size = static_cast<off_t>(entry->second->bytes.size());
    // One number a file, as long as it lives, as the system numbers its files.
    status->st_ino =
        entry->second->inode != 0
            ? entry->second->inode
            : static_cast<ino_t>(reinterpret_cast<std::uintptr_t>(entry->second.get()));
    status->st_dev = entry->second->device;
    status->st_uid = entry->second->owner;
    status->st_gid = entry->second->group;
    return 0;
}

int memory_ftruncate(void* context, int fd, off_t length) {
    memory_files& m = state(context);
    if (enter(m, file_call::ftruncate) != verdict::go) return failed(m);
    memory_open_file* f = open_file(m, fd);
    if (!f) return -1;
    if (!f->file) return errno = EISDIR, -1;
    if (!writable(*f) || length < 0) return errno = EINVAL, -1;
    // Growing a file fills it with zeros, as the replay after a power cut does too.
    f->file->bytes.resize(static_cast<std::size_t>(length), 0);
    note_truncate(*f->file, length);
    note(m, "truncate " + std::to_string(fd));
    return 0;
}

int memory_fchmod(void* context, int fd, mode_t mode) {
    memory_files& m = state(context);
    if (enter(m, file_call::fchmod) != verdict::go) return failed(m);
    memory_open_file* f = open_file(m, fd);
    if (!f) return -1;
    // Only the permission and set-id bits are kept, as fstat and lstat add the file type: 0100644
    // is stored as 0644. The mode is not among the queued changes, so a power cut does not undo
    // it.
    if (f->file) f->file->mode = mode & 07777;
    return 0;
}

int memory_fchown(void* context, int fd, uid_t owner, gid_t group) {
    memory_files& m = state(context);
    if (enter(m, file_call::fchown) != verdict::go) return failed(m);
    memory_open_file* f = open_file(m, fd);
    if (!f) return -1;
    if (f->file) {
        f->file->owner = owner;
        f->file->group = group;
    }
    return 0;
}

int memory_hard_link(void* context, const char* from, const char* to) {
    memory_files& m = state(context);
    if (enter(m, file_call::link) != verdict::go) return failed(m);
    auto entry = m.entries.find(from);
    if (entry == m.entries.end()) return errno = ENOENT, -1;
    if (m.entries.count(to) || m.links.count(to) || m.directories.count(to))
        return errno = EEXIST, -1;
    // Both names share one file object, so bytes written through one are seen through the other.
    m.entries[to] = entry->second;
    m.unflushed_names.push_back({to, {}, entry->second});
    note(m, std::string("link ") + from + " " + to);
    return 0;
}

ssize_t memory_readlink(void* context, const char* path, char* buffer, size_t size) {
    memory_files& m = state(context);
    if (enter(m, file_call::readlink) != verdict::go) return failed(m);
    auto link = m.links.find(path);
    // EINVAL tells that the name is a file and not a link.
    if (link == m.links.end()) return errno = m.entries.count(path) ? EINVAL : ENOENT, -1;
    const std::size_t put = std::min(size, link->second.target.size());
    std::memcpy(buffer, link->second.target.data(), put);
    return static_cast<ssize_t>(put);
}

}  // namespace

// The functions are matched to file_calls by position alone. Some fields have the same type, such
// as fsync and close or rename and link, so a swapped pair would still compile. The table points
// at `files`, which must outlive it and stay where it is.
file_calls memory_file_calls(memory_files& files) {
    return {&files,        memory_open,      memory_read,    memory_write,     memory_pread,
            memory_pwrite, memory_fsync,     memory_close,   memory_rename,    memory_lock,
            memory_unlink, memory_fstat,     memory_lstat,   memory_ftruncate, memory_fchmod,
            memory_fchown, memory_hard_link, memory_readlink};
}

// Starts counting anew, so nth is counted from this moment. The totals that calls_made reads are
// left as they are.
void inject_fault(memory_files& files, const file_fault& fault) {
    files.fault = fault;
    files.counted = 0;
    files.stopped = false;
}

void clear_fault(memory_files& files) { inject_fault(files, file_fault{}); }

int calls_made(const memory_files& files, file_call kind) {
    return files.calls[static_cast<std::size_t>(kind)];
}

bool has_file(const memory_files& files, const std::string& name) {
    return files.entries.count(name) != 0;
}

// Gives the current bytes, flushed or not. A missing file and an empty one both give an empty
// text; has_file tells them apart.
std::string file_text(const memory_files& files, const std::string& name) {
    auto at = files.entries.find(name);
    if (at == files.entries.end()) return {};
    return {at->second->bytes.begin(), at->second->bytes.end()};
}

// Sets up a file without going through the calls, so no fault, count or log entry is involved.
// Name and bytes are on the disk at once. An existing file keeps its object and owner, so open
// descriptors see the new bytes.
void put_file(memory_files& files, const std::string& name, const std::string& bytes) {
    auto& file = files.entries[name];
    if (!file) {
        file = std::make_shared<memory_file>();
        file->owner = geteuid();
        file->group = getegid();
    }
    file->bytes.assign(bytes.begin(), bytes.end());
    file->flushed = file->bytes;
    file->unflushed.clear();
    files.flushed_entries[name] = file;
}

namespace {

// A power cut that keeps of each unflushed change what the three choose: each change of a
// name, each change of a file's bytes (its place among the file's changes), and of a write
// kept, each sector it falls on (the sector's first byte in the file).
template <typename KeepName, typename KeepWrite, typename KeepSector>
void cut_power_choosing(memory_files& files, KeepName keep_name, KeepWrite keep_write,
                        KeepSector keep_sector) {
    // Every file the disk may still name.
    std::set<std::shared_ptr<memory_file>> all;
    // Gathered before the tables are replaced, because a file may be named only by a change still
    // waiting. The set holds a file with several names once.
    for (const auto& [name, file] : files.entries) all.insert(file);
    for (const auto& [name, file] : files.flushed_entries) all.insert(file);
    for (const unflushed_name& change : files.unflushed_names)
        if (change.file) all.insert(change.file);

    // Starts from the names on the disk and replays the kept changes in order. If the making of
    // "a.tmp" is lost but its rename to "a" is kept, apply_name finds no "a.tmp" and an older "a"
    // stays.
    std::map<std::string, std::shared_ptr<memory_file>> names = files.flushed_entries;
    for (const unflushed_name& change : files.unflushed_names)
        if (keep_name()) apply_name(names, change);
    files.entries = names;
    files.flushed_entries = std::move(names);
    files.unflushed_names.clear();

    constexpr std::size_t sector = 512;
    for (const std::shared_ptr<memory_file>& file : all) {
        std::vector<unsigned char> bytes = file->flushed;
        for (std::size_t c = 0; c < file->unflushed.size(); ++c) {
            const unflushed_change& change = file->unflushed[c];
            if (!keep_write(*file, c)) continue;
            const auto at = static_cast<std::size_t>(change.offset);
            if (change.truncate) {
                bytes.resize(at, 0);
                continue;
            }
            // Sector by sector, on the sectors of the file the write falls on.
            for (std::size_t begin = at; begin < at + change.bytes.size();) {
                const std::size_t end =
                    std::min(at + change.bytes.size(), (begin / sector + 1) * sector);
                if (keep_sector(*file, c, static_cast<off_t>(begin / sector * sector))) {
                    // The file grows only as far as the pieces kept. If an earlier piece past the
                    // old end was lost, its place reads as zeros.
                    if (bytes.size() < end) bytes.resize(end, 0);
                    std::memcpy(bytes.data() + begin, change.bytes.data() + (begin - at),
                                end - begin);
                }
                begin = end;
            }
        }
        // After the cut, memory and disk agree, and nothing is left waiting.
        file->bytes = bytes;
        file->flushed = std::move(bytes);
        file->unflushed.clear();
    }
    // No descriptor or lock outlives the cut. Clearing the fault also lets calls through again
    // after a fault that stopped them.
    files.open_files.clear();
    clear_fault(files);
}

}  // namespace

void cut_power(memory_files& files, power_cut_kind kind, unsigned seed) {
    std::mt19937 random(seed);
    // For any other kind this is false without drawing a number, so everything unflushed is lost.
    auto kept = [&] { return kind == power_cut_kind::keep_random && random() % 2 == 0; };
    // Each write kept or not; a kept one torn or whole; a torn one kept sector by sector.
    bool torn = false;
    cut_power_choosing(
        files, kept,
        [&](const memory_file& file, std::size_t change) {
            if (!kept()) return false;
            // `torn` is set here and read by the sector choice below, which relies on each write
            // being asked about before its sectors. A truncation has no sectors and leaves it
            // alone.
            if (!file.unflushed[change].truncate) torn = random() % 2 == 0;
            return true;
        },
        [&](const memory_file&, std::size_t, off_t) { return !torn || random() % 2 == 0; });
}

void cut_power(memory_files& files, const power_cut_choice& keep) {
    // Changes of names are all lost here; the caller chooses among changes of bytes only.
    cut_power_choosing(
        files, [] { return false; },
        [&](const memory_file& file, std::size_t change) {
            // A truncation is put to `keep` once, with -1 in place of a sector. A write is let
            // through at this point, and `keep` then decides on each of its sectors.
            return !file.unflushed[change].truncate || keep(file, change, -1);
        },
        [&](const memory_file& file, std::size_t change, off_t sector_start) {
            return keep(file, change, sector_start);
        });
}

// The name stops being a file both now and on the disk. A power cut does not touch links, so this
// one survives it. The target need not exist: opening the link then gives ENOENT, or makes the
// target if O_CREAT is set.
void put_link(memory_files& files, const std::string& name, const std::string& target,
              uid_t owner) {
    files.entries.erase(name);
    files.flushed_entries.erase(name);
    files.links[name] = memory_link{target, owner};
}

// Lists regular files only, in the map's sorted order. Links and folders are kept elsewhere, and a
// file with two names appears twice.
std::vector<std::string> file_names(const memory_files& files) {
    std::vector<std::string> names;
    for (const auto& [name, file] : files.entries) names.push_back(name);
    return names;
}

}  // namespace duvo
