#pragma once
// A real program on two pipes, for the tests and benchmarks that talk to duvo's line
// mode: lines in, lines out, and what happens while it waits (a signal, a kill, a reader
// that went away).
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/shell_command.h"

extern char** environ;

namespace duvo::testing {

struct piped_program {
    pid_t pid = -1;
    int to = -1;    // its standard input
    int from = -1;  // its standard output
    std::string pending;

    // Starts `program` with the arguments, its standard error left as it is.
    piped_program(const std::string& program, std::vector<std::string> arguments) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        for (int fd : {in[0], in[1], out[0], out[1]})
            posix_spawn_file_actions_addclose(&actions, fd);
        std::string name = program;
        std::vector<char*> argv{name.data()};
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        const int spawned =
            posix_spawn(&pid, name.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        to = in[1];
        from = out[0];
        if (spawned != 0) {
            pid = -1;
            throw std::runtime_error("cannot start " + program);
        }
    }
    ~piped_program() {
        close_input();
        close_output();
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    piped_program(const piped_program&) = delete;
    piped_program& operator=(const piped_program&) = delete;

    // Writes the text whole; false when the program took it not.
    bool send(const std::string& text) {
        for (std::size_t at = 0; at < text.size();) {
            const ssize_t n = ::write(to, text.data() + at, text.size() - at);
            if (n <= 0) return false;
            at += static_cast<std::size_t>(n);
        }
        return true;
    }
    void close_input() {
        if (to >= 0) ::close(to);
        to = -1;
    }
    void close_output() {
        if (from >= 0) ::close(from);
        from = -1;
    }
    // The next line it writes, without its line feed, waiting up to `seconds`; "<none>"
    // when none came.
    std::string line(double seconds = 60) {
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            if (auto end = pending.find('\n'); end != std::string::npos) {
                std::string got = pending.substr(0, end);
                pending.erase(0, end + 1);
                return got;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd watch{from, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&watch, 1, static_cast<int>(left.count())) <= 0)
                return "<none>";
            char buffer[4096];
            const ssize_t n = ::read(from, buffer, sizeof buffer);
            if (n <= 0) return "<none>";
            pending.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // Its exit status, waiting up to 10 s; -1 for an end by a signal, -2 while it runs on.
    int exit_status() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (std::chrono::steady_clock::now() > until) return -2;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
};

}  // namespace duvo::testing
