#pragma once
// A real program on a pseudo-terminal of 80x25, driven as a user at a terminal would drive
// it: keys go in at the master side, and every byte the program writes to the terminal is
// taken in and counted. Also reads the program's memory and processor time from /proc.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace duvo::bench {

using bench_clock = std::chrono::steady_clock;

class pty_session {
public:
    // Starts `program` with `arguments` in `directory`, TERM set to `term`.
    pty_session(const std::string& program, const std::vector<std::string>& arguments,
                const std::string& directory, const std::string& term = "xterm-256color") {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            throw std::runtime_error("no pseudo-terminal");
        const std::string slave_name = ptsname(master_);
        int slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
        if (slave < 0) throw std::runtime_error("cannot open " + slave_name);
        struct winsize size {};
        size.ws_row = 25;
        size.ws_col = 80;
        ioctl(slave, TIOCSWINSZ, &size);

        std::vector<std::string> words{program};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);

        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            setsid();
            ioctl(slave, TIOCSCTTY, 0);
            dup2(slave, 0);
            dup2(slave, 1);
            dup2(slave, 2);
            if (slave > 2) close(slave);
            if (chdir(directory.c_str()) != 0) _exit(126);
            setenv("TERM", term.c_str(), 1);
            unsetenv("LINES");
            unsetenv("COLUMNS");
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        close(slave);
    }
    ~pty_session() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        if (master_ >= 0) close(master_);
    }
    pty_session(const pty_session&) = delete;
    pty_session& operator=(const pty_session&) = delete;

    pid_t pid() const { return pid_; }
    // Every byte the program has written to the terminal so far.
    const std::string& output() const { return output_; }

    void send(std::string_view keys) {
        while (!keys.empty()) {
            ssize_t n = write(master_, keys.data(), keys.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::runtime_error("the terminal took no keys");
            keys.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Takes in whatever arrives within `milliseconds`; false when nothing did.
    bool take_output(int milliseconds) {
        struct pollfd wait {master_, POLLIN, 0};
        int ready = poll(&wait, 1, milliseconds);
        if (ready <= 0) return false;
        char buffer[65536];
        ssize_t n = read(master_, buffer, sizeof buffer);
        if (n <= 0) return false;  // the program has gone (EIO on the master)
        output_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    // Reads until `text` appears in the output after position `from`; false at the
    // time-out.
    bool wait_for(std::string_view text, std::size_t from = 0, int timeout_ms = 5000) {
        const auto end = bench_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            if (output_.find(text, from) != std::string::npos) return true;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - bench_clock::now());
            if (left.count() <= 0) return false;
            take_output(static_cast<int>(left.count()));
        }
    }

    // Reads until at least one byte has come and then nothing for `quiet_ms`.
    void settle(int quiet_ms = 5, int timeout_ms = 2000) {
        const auto end = bench_clock::now() + std::chrono::milliseconds(timeout_ms);
        const std::size_t before = output_.size();
        while (bench_clock::now() < end) {
            bool got = take_output(quiet_ms);
            if (!got && output_.size() > before) return;
        }
    }

    // A field of /proc/PID/status in kB ("VmHWM", "VmRSS"); -1 when absent.
    long status_kib(const std::string& field) const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
        }
        return -1;
    }

    // utime + stime from /proc/PID/stat, in clock ticks.
    long cpu_ticks() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        std::size_t close_paren = text.rfind(')');
        if (close_paren == std::string::npos) return -1;
        std::istringstream fields(text.substr(close_paren + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; fields >> field; ++i) {  // field 3 is the state
            if (i == 14) utime = std::atol(field.c_str());
            if (i == 15) {
                stime = std::atol(field.c_str());
                break;
            }
        }
        return utime + stime;
    }

    // Nanoseconds the process has run on a processor (/proc/PID/schedstat); -1 when the
    // kernel does not tell.
    long long cpu_nanoseconds() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/schedstat");
        long long run = -1;
        if (!(in >> run)) return -1;
        return run;
    }

    // Waits for the program to end, taking in its last output; its exit status, or -1.
    int wait_exit(int timeout_ms = 5000) {
        const auto end = bench_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (bench_clock::now() < end) {
            take_output(10);
            int status = 0;
            pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                reaped_ = true;
                while (take_output(0)) {
                }
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
        }
        return -1;
    }

private:
    int master_ = -1;
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::string output_;
};

}  // namespace duvo::bench
