#pragma once
// A real program on a pseudo-terminal of our own (80x25 unless asked otherwise), driven as
// a user at a terminal would drive it: keys go in at the master side, and every byte the
// program writes to the terminal is taken in and kept. For the tests and measurements that
// need those exact bytes (cursor shapes, bytes per turn); also reads the program's memory
// and processor time from /proc.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace duvo::testing {

class pty_session {
public:
    // Starts argv[0] with the rest of argv as its arguments, TERM set to `term`, in
    // `directory` (the current one when empty).
    pty_session(const std::vector<std::string>& argv, const std::string& term = "xterm-256color",
                const std::string& directory = "", int rows = 25, int columns = 80) {
        struct winsize size {};
        size.ws_row = static_cast<unsigned short>(rows);
        size.ws_col = static_cast<unsigned short>(columns);
        std::vector<std::string> words = argv;
        std::vector<char*> args;
        for (auto& w : words) args.push_back(w.data());
        args.push_back(nullptr);
        pid_ = forkpty(&master_, nullptr, nullptr, &size);
        if (pid_ < 0) throw std::runtime_error("forkpty failed");
        if (pid_ == 0) {
            if (!directory.empty() && chdir(directory.c_str()) != 0) _exit(126);
            setenv("TERM", term.c_str(), 1);
            unsetenv("LINES");
            unsetenv("COLUMNS");
            execv(args[0], args.data());
            _exit(127);
        }
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    ~pty_session() {
        if (pid_ > 0 && status_ == -1) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
    }
    pty_session(const pty_session&) = delete;
    pty_session& operator=(const pty_session&) = delete;

    pid_t pid() const { return pid_; }

    // Every byte the program has written to the terminal so far.
    const std::string& output() const { return output_; }

    // Closes our side of the terminal, as when a terminal window is closed.
    void hang_up() {
        if (master_ >= 0) close(master_);
        master_ = -1;
    }

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = write(master_, bytes.data(), bytes.size());
            if (n > 0)
                bytes.remove_prefix(static_cast<std::size_t>(n));
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                throw std::runtime_error("pty write");
        }
    }

    // Takes in whatever arrives within `milliseconds`; false when nothing did (or the
    // program has gone: EIO on the master).
    bool take_output(int milliseconds) {
        if (master_ < 0) {
            usleep(static_cast<useconds_t>(milliseconds) * 1000);
            return false;
        }
        struct pollfd wait {
            master_, POLLIN, 0
        };
        if (poll(&wait, 1, milliseconds) <= 0) return false;
        char buffer[65536];
        ssize_t n = read(master_, buffer, sizeof buffer);
        if (n <= 0) return false;
        output_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    // Reads until the output read by this call ends with `marker` (or holds it, when
    // `anywhere`), or `seconds` pass. Returns what it read.
    std::string read_until(std::string_view marker, double seconds = 60, bool anywhere = false) {
        const std::size_t start = output_.size();
        auto until = clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            std::string_view got = std::string_view(output_).substr(start);
            if (anywhere ? got.find(marker) != std::string::npos
                         : got.size() >= marker.size() &&
                               got.compare(got.size() - marker.size(), marker.size(), marker) == 0)
                return std::string(got);
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now());
            if (left.count() <= 0 || !take_output(static_cast<int>(left.count())))
                return output_.substr(start);
        }
    }

    // Reads until nothing more comes for `quiet_seconds`; returns what it read.
    std::string read_quiet(double quiet_seconds) {
        const std::size_t start = output_.size();
        while (take_output(static_cast<int>(quiet_seconds * 1000))) {
        }
        return output_.substr(start);
    }

    // Reads until `text` appears in the output after position `from`; false at the
    // time-out.
    bool wait_for(std::string_view text, std::size_t from = 0, int timeout_ms = 5000) {
        const auto end = clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            if (output_.find(text, from) != std::string::npos) return true;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now());
            if (left.count() <= 0) return false;
            take_output(static_cast<int>(left.count()));
        }
    }

    // Reads until at least one byte has come and then nothing for `quiet_ms`.
    void settle(int quiet_ms = 5, int timeout_ms = 2000) {
        const auto end = clock::now() + std::chrono::milliseconds(timeout_ms);
        const std::size_t before = output_.size();
        while (clock::now() < end) {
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

    // Waits for the program to end, taking in its last output; its exit status, 128 + its
    // signal, or -1 on time-out.
    int wait_exit(double seconds = 60) {
        auto until = clock::now() + std::chrono::duration<double>(seconds);
        while (status_ == -1) {
            int raw = 0;
            pid_t done = waitpid(pid_, &raw, WNOHANG);
            if (done == pid_) {
                status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                while (take_output(0)) {
                }
                break;
            }
            if (clock::now() > until) return -1;
            take_output(10);  // keep the terminal drained
        }
        return status_;
    }

private:
    using clock = std::chrono::steady_clock;

    int master_ = -1;
    pid_t pid_ = -1;
    int status_ = -1;
    std::string output_;
};

}  // namespace duvo::testing
