#pragma once
// What a process or thread is doing, from /proc: the state letter of its stat file and the
// system call it is in. A test judges a hang by these (asleep in a call that waits on a
// file), or waits for a thread to block, instead of by a clock.
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace duvo::testing {

struct process_state {
    char state = '?';       // R running, S asleep, D in the disk, Z ended, ...; ? unknown
    long system_call = -2;  // the call it is in; -1 in none; -2 unknown
    bool known() const { return state != '?'; }
    bool in_call(const std::vector<long>& calls) const {
        for (long call : calls)
            if (call == system_call) return true;
        return false;
    }
};

// The state of "/proc/PID" or "/proc/PID/task/TID".
inline process_state state_at(const std::string& proc_path) {
    process_state seen;
    std::ifstream stat(proc_path + "/stat");
    std::string line;
    if (std::getline(stat, line)) {
        // The name in parentheses may hold blanks; the state follows the last ')'.
        const std::size_t close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size()) seen.state = line[close + 2];
    }
    std::ifstream call(proc_path + "/syscall");
    std::string first;
    if (call >> first) {
        if (first == "running") {
            seen.system_call = -1;
        } else {
            std::istringstream number(first);
            long n = -2;
            if (number >> n) seen.system_call = n;
        }
    }
    return seen;
}

inline process_state state_of_process(pid_t pid) {
    return state_at("/proc/" + std::to_string(pid));
}

inline process_state state_of_thread(pid_t tid) {
    return state_at("/proc/self/task/" + std::to_string(tid));
}

// Waits up to `seconds` until `condition` holds; true when it did.
inline bool wait_until(const std::function<bool()>& condition, double seconds = 60) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// The calls that wait for a file to be ready.
inline const std::vector<long>& calls_that_poll() {
    static const std::vector<long> calls = {
#ifdef SYS_poll
        SYS_poll,
#endif
        SYS_ppoll,
    };
    return calls;
}

// The calls in which a program blocked on a file waits: opening, reading or writing it,
// locking it, or polling it.
inline const std::vector<long>& calls_that_wait_on_files() {
    static const std::vector<long> calls = {
#ifdef SYS_open
        SYS_open,
#endif
#ifdef SYS_poll
        SYS_poll,
#endif
        SYS_openat, SYS_read,   SYS_pread64, SYS_write, SYS_pwrite64,
        SYS_readv,  SYS_writev, SYS_flock,   SYS_fcntl, SYS_ppoll,
    };
    return calls;
}

}  // namespace duvo::testing
