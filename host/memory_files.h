#pragma once
// A file system in memory behind the file calls: files and directory entries, open files
// with their positions, the exclusive locks, and faults on demand. A test or a fuzz target
// runs whole runs on it, with no disk, and makes the Nth call (of one kind, or of any) fail
// with a chosen errno or write only part of its bytes, or stops the disk altogether at a
// call, as a killed process leaves its files. Every call is counted, by kind.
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
    open, read, write, pread, pwrite, fsync, close, rename, lock, unlink, fstat, lstat,
    ftruncate, fchmod, fchown, link, readlink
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

struct memory_file {
    std::vector<unsigned char> bytes;
    mode_t mode = 0644;  // the permission bits
    uid_t owner = geteuid();  // a file made in memory belongs to whoever runs
    gid_t group = getegid();
};

// A symbolic link: followed by open unless O_NOFOLLOW, seen as itself by lstat.
struct memory_link {
    std::string target;  // a name as the calls take it
    uid_t owner = geteuid();
};

struct memory_open_file {
    std::shared_ptr<memory_file> file;  // null for a directory
    int flags = 0;
    off_t position = 0;
    bool locked = false;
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
};

// The calls, with `files` as their context; `files` must outlive them.
file_calls memory_file_calls(memory_files& files);

// Arms a fault and starts counting towards it from now.
void inject_fault(memory_files& files, const file_fault& fault);
// Takes the fault away (and a stop with it); the files stay as they are.
void clear_fault(memory_files& files);

int calls_made(const memory_files& files, file_call kind);

bool has_file(const memory_files& files, const std::string& name);
// The bytes of a file; empty when there is no such file.
std::string file_text(const memory_files& files, const std::string& name);
void put_file(memory_files& files, const std::string& name, const std::string& bytes);
// Puts a link at `name` leading to `target`, belonging to `owner`.
void put_link(memory_files& files, const std::string& name, const std::string& target,
              uid_t owner = geteuid());
// The names of the files, in order.
std::vector<std::string> file_names(const memory_files& files);

}  // namespace duvo
