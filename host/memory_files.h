#pragma once
// A file system in memory behind the file calls: files and directory entries, open files
// with their positions, the exclusive locks, and faults on demand. A test or a fuzz target
// runs whole runs on it, with no disk, and makes the Nth call (of one kind, or of any) fail
// with a chosen errno or write only part of its bytes, or stops the disk altogether at a
// call, as a killed process leaves its files. Every call is counted, by kind.
//
// It also keeps apart what is on the disk from what only the system holds: each file's
// writes since its last flush, and the names made, renamed or removed since the last flush
// of their folder, so that a power cut can be played on it (cut_power below).
//
// Names are taken as given ("DUVO1" and "./DUVO1" are two names); "." is the only
// directory unless more are added. One thread only; the state is the object itself.
#include <array>
#include <cerrno>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "host/file_calls.h"

namespace duvo {

enum class file_call {
    open,
    read,
    write,
    pread,
    pwrite,
    fsync,
    close,
    rename,
    lock,
    unlink,
    fstat,
    lstat,
    ftruncate,
    fchmod,
    fchown,
    link,
    readlink
};
inline constexpr std::size_t file_call_kinds = 17;

// A set of kinds of call, for the faults that count only some.
using file_call_set = unsigned;
inline constexpr file_call_set every_file_call = (1u << file_call_kinds) - 1;
constexpr file_call_set calls_of(std::initializer_list<file_call> kinds) {
    file_call_set set = 0;
    for (file_call k : kinds) set |= 1u << static_cast<unsigned>(k);
    return set;
}

struct file_fault {
    file_call_set kinds = every_file_call;  // the calls that count towards `nth`
    int nth = 0;                            // the call (from 1) that fails; 0 = none
    int error = EIO;                        // the errno it fails with
    // Instead of failing: a write or pwrite puts only this many bytes (fewer than asked)
    // and reports them, as a disk that fills up mid-write does. Negative = no short write.
    long short_write = -1;
    // From that call on, every call fails with `error` and changes nothing (the disk as a
    // killed process left it); close still gives up its descriptor and lock.
    bool stop_there = false;
};

// A change to a file's bytes that no flush has put on the disk yet: a write of `bytes` at
// `offset`, or (with `truncate`) the length set to `offset`.
struct unflushed_change {
    off_t offset = 0;
    std::vector<unsigned char> bytes;
    bool truncate = false;
};

struct memory_file {
    std::vector<unsigned char> bytes;  // as the running programs see them
    mode_t mode = 0644;                // the permission bits
    uid_t owner = geteuid();           // a file made in memory belongs to whoever runs
    gid_t group = getegid();
    // On the disk: the bytes as of the last flush, and the changes made since, in order.
    std::vector<unsigned char> flushed;
    std::vector<unflushed_change> unflushed;
    // The device and inode numbers the status calls give; 0: one number a file, the
    // file's own, on device 0. (A test sets them to stand for a real file.)
    dev_t device = 0;
    ino_t inode = 0;
};

// A symbolic link: followed by open unless O_NOFOLLOW, seen as itself by lstat.
struct memory_link {
    std::string target;  // a name as the calls take it
    uid_t owner = geteuid();
};

// A change to a folder's names that no flush of the folder has put on the disk yet: `name`
// made (or given another file) or removed, or renamed from `from`.
struct unflushed_name {
    std::string name;
    std::string from;                   // a rename: the name it had
    std::shared_ptr<memory_file> file;  // the file it names now; null when removed
};

struct memory_open_file {
    std::shared_ptr<memory_file> file;  // null for a directory
    int flags = 0;
    off_t position = 0;
    bool locked = false;
    std::string directory;  // the folder's name, for a directory
};

struct memory_files {
    std::map<std::string, std::shared_ptr<memory_file>> entries;
    std::map<std::string, memory_link> links;
    std::set<std::string> directories{"."};
    std::map<int, memory_open_file> open_files;
    int next_fd = 3;

    std::array<int, file_call_kinds> calls{};  // calls made so far, by kind
    int counted = 0;                           // calls of the current fault's kinds so far
    file_fault fault;
    bool stopped = false;  // a fault with stop_there was reached
    // Called before every call with its kind, e.g. to note where a run was.
    std::function<void(file_call)> before_call;
    // When set, one line per call that changes or flushes something ("open DUVO4.new 5",
    // "write 5", "fsync 5", "close 5", "rename DUVO4.new DUVO4", "link A B", "unlink X",
    // "truncate 5").
    std::vector<std::string>* log = nullptr;
    // The names as the disk holds them (as of each folder's last flush) and the changes to
    // names made since, in order.
    std::map<std::string, std::shared_ptr<memory_file>> flushed_entries;
    std::vector<unflushed_name> unflushed_names;
};

// The calls, with `files` as their context; `files` must outlive them.
file_calls memory_file_calls(memory_files& files);

// Arms a fault and starts counting towards it from now.
void inject_fault(memory_files& files, const file_fault& fault);
// Takes the fault away (and a stop with it); the files stay as they are.
void clear_fault(memory_files& files);

int calls_made(const memory_files& files, file_call kind);

// What a power cut leaves on the disk of what no flush had put there.
enum class power_cut_kind {
    drop_all,    // nothing: every file as of its last flush, every name as of its folder's
    keep_random  // a seeded random part: each write kept or not, a kept one torn at 512-byte
                 // sectors (each sector kept or not), each change of a name kept or not
};
// The machine loses its power now: the files and names become what the disk holds, as
// `kind` and `seed` choose; every open file is gone with its lock, a stopped disk runs
// again (the next boot), and what is left counts as flushed.
void cut_power(memory_files& files, power_cut_kind kind, unsigned seed = 0);
// The same with the part kept chosen sector by sector: `keep` is asked for every 512-byte
// sector that each unflushed write falls on (the file, the write's place among the file's
// unflushed changes, the sector's first byte in the file); a truncation is kept when it is
// asked for its change at sector -1. Every unflushed change of a name is lost.
using power_cut_choice =
    std::function<bool(const memory_file& file, std::size_t change, off_t sector_start)>;
void cut_power(memory_files& files, const power_cut_choice& keep);

bool has_file(const memory_files& files, const std::string& name);
// The bytes of a file; empty when there is no such file.
std::string file_text(const memory_files& files, const std::string& name);
// A file put on the disk as it is (flushed, its name too).
void put_file(memory_files& files, const std::string& name, const std::string& bytes);
// Puts a link at `name` leading to `target`, belonging to `owner`.
void put_link(memory_files& files, const std::string& name, const std::string& target,
              uid_t owner = geteuid());
// The names of the files, in order.
std::vector<std::string> file_names(const memory_files& files);

}  // namespace duvo
