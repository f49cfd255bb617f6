#include "storage/writer_lock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "host/failure.h"
#include "host/owned_file.h"

namespace duvo {
namespace {

// Whether one of the "lock:" lines of a /proc/PID/fdinfo text is a write lock on the file
// `status` describes ("lock:\t1: OFDLCK ADVISORY  WRITE -1 08:01:1234567 0 EOF").
bool holds_write_lock(const std::string& text, const struct stat& status) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string label, number, kind, mode, access, pid, device;
        if (!(words >> label >> number >> kind >> mode >> access >> pid >> device)) continue;
        if (label != "lock:" || access != "WRITE") continue;
        unsigned major_number = 0, minor_number = 0;
        unsigned long inode = 0;
        if (std::sscanf(device.c_str(), "%x:%x:%lu", &major_number, &minor_number, &inode) != 3)
            continue;
        if (inode == status.st_ino && major_number == major(status.st_dev) &&
            minor_number == minor(status.st_dev))
            return true;
    }
    return false;
}

// The process that holds the writer's lock on the file `status` describes; 0 when none
// is found. The lock belongs to an open file, which the system lists under the process
// holding it (/proc/PID/fdinfo), not in /proc/locks; only the user's own are readable.
long lock_holder(const file_calls& io, const struct stat& status) {
    DIR* processes = ::opendir("/proc");
    if (!processes) return 0;
    long holder = 0;
    while (holder == 0) {
        const dirent* process = ::readdir(processes);
        if (!process) break;
        char* end = nullptr;
        const long pid = std::strtol(process->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        const std::string fdinfo = "/proc/" + std::string(process->d_name) + "/fdinfo";
        DIR* descriptors = ::opendir(fdinfo.c_str());
        if (!descriptors) continue;
        while (const dirent* descriptor = ::readdir(descriptors)) {
            if (descriptor->d_name[0] == '.') continue;
            owned_file info(
                io, io.open(io.context, (fdinfo + "/" + descriptor->d_name).c_str(), O_RDONLY, 0));
            if (!info.is_open()) continue;
            std::string text;
            // An fdinfo text is a few lines; a read that fails leaves what it read.
            read_all(io, info.fd, text, 64 * 1024);
            if (holds_write_lock(text, status)) {
                holder = pid;
                break;
            }
        }
        ::closedir(descriptors);
    }
    ::closedir(processes);
    return holder;
}

}  // namespace

std::string in_use_reason(const file_calls& io, int fd) {
    struct stat status {};
    if (io.fstat(io.context, fd, &status) == 0)
        if (long pid = lock_holder(io, status); pid > 0)
            return pid == static_cast<long>(::getpid())
                       ? "in use by this process"
                       : "in use by process " + std::to_string(pid);
    return "in use by another program";
}

bool take_writer_lock(const knowledge_files& files) {
    if (files.io->lock(files.io->context, files.phrase.fd, lock_write) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    fail_errno(errno);
}

}  // namespace duvo
