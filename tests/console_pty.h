#pragma once
// A program run on a pseudo-terminal of our own, for the tests and measurements that need
// the exact bytes a program writes to its terminal (cursor shapes, bytes per turn).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace duvo::testing {

class pty_program {
public:
    pty_program(const std::vector<std::string>& argv, const std::string& term, int rows = 25,
                int columns = 80) {
        struct winsize size {};
        size.ws_row = static_cast<unsigned short>(rows);
        size.ws_col = static_cast<unsigned short>(columns);
        pid_ = forkpty(&master_, nullptr, nullptr, &size);
        if (pid_ < 0) throw std::runtime_error("forkpty failed");
        if (pid_ == 0) {
            setenv("TERM", term.c_str(), 1);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    ~pty_program() {
        if (pid_ > 0 && status_ == -1) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
    }
    pty_program(const pty_program&) = delete;
    pty_program& operator=(const pty_program&) = delete;

    pid_t pid() const { return pid_; }

    // Closes our side of the terminal, as when a terminal window is closed.
    void hang_up() {
        if (master_ >= 0) close(master_);
        master_ = -1;
    }

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = write(master_, bytes.data(), bytes.size());
            if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
            else if (n < 0 && errno != EAGAIN && errno != EINTR) throw std::runtime_error("pty write");
        }
    }

    // Reads until the output read by this call ends with `marker` (or holds it, when
    // `anywhere`), or `seconds` pass. Returns what it read.
    std::string read_until(std::string_view marker, double seconds = 10, bool anywhere = false) {
        std::string got;
        auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            if (anywhere ? got.find(marker) != std::string::npos
                         : got.size() >= marker.size() &&
                               got.compare(got.size() - marker.size(), marker.size(), marker) == 0)
                return got;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return got;
            if (!read_some(got, static_cast<int>(left.count()))) return got;
        }
    }

    // Reads until nothing more comes for `quiet_seconds`.
    std::string read_quiet(double quiet_seconds) {
        std::string got;
        while (read_some(got, static_cast<int>(quiet_seconds * 1000))) {
        }
        return got;
    }

    // Waits for the program to end; its exit status, 128 + its signal, or -1 on time-out.
    int wait_exit(double seconds = 10) {
        auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        std::string ignored;
        while (status_ == -1) {
            int raw = 0;
            pid_t done = waitpid(pid_, &raw, WNOHANG);
            if (done == pid_) {
                status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                break;
            }
            if (std::chrono::steady_clock::now() > until) return -1;
            read_some(ignored, 20);  // keep the terminal drained
        }
        return status_;
    }

private:
    // Appends what arrives within `milliseconds`; false when nothing did.
    bool read_some(std::string& got, int milliseconds) {
        if (master_ < 0) {
            usleep(static_cast<useconds_t>(milliseconds) * 1000);
            return false;
        }
        struct pollfd wait {master_, POLLIN, 0};
        if (poll(&wait, 1, milliseconds) <= 0) return false;
        char buffer[4096];
        ssize_t n = read(master_, buffer, sizeof buffer);
        if (n <= 0) return false;
        got.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    int master_ = -1;
    pid_t pid_ = -1;
    int status_ = -1;
};

}  // namespace duvo::testing
