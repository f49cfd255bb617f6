#pragma once
// A real terminal for end-to-end tests: a private tmux server running one program in a
// window of exactly 80x25 (or 80 columns and the rows asked for). Keys go in with
// send-keys, the screen comes out with capture-pane.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/shell_command.h"

namespace duvo::testing {

inline bool have_tmux() {
    int status = -1;
    run_command("tmux -V >/dev/null 2>&1", &status);
    return status == 0;
}

// Runs `program` by sh in `directory`, with no input and its output dropped; its exit status.
inline int run_quietly_in(const std::string& directory, const std::string& program) {
    int status = -1;
    run_command("cd " + shell_quote(directory) + " && " + shell_quote(program) +
                    " </dev/null >/dev/null 2>&1",
                &status);
    return status;
}

// What capture-pane printed, as rows without trailing blanks.
inline std::vector<std::string> trimmed_rows(const std::string& text) {
    std::vector<std::string> rows = lines_of(text);
    for (auto& row : rows)
        while (!row.empty() && row.back() == ' ') row.pop_back();
    return rows;
}

class tmux_session {
public:
    // Starts `command` (run by sh in `directory`) in a detached window of 80 columns and
    // `rows` rows.
    explicit tmux_session(const std::string& command, const std::string& directory = ".",
                          const std::string& term = "tmux-256color", int rows = 25) {
        static int counter = 0;
        socket_ = "duvo-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
        // One tmux command: the server starts with remain-on-exit already in force, so the
        // pane of a program that ends at once stays, with its last screen readable.
        std::string start = "tmux -L " + socket_ + " -f /dev/null start-server \\; " +
                            "set-option -g remain-on-exit on \\; new-session -d -x 80 -y " +
                            std::to_string(rows) + " -c " + shell_quote(directory) +
                            " -e TERM=" + term + " " + shell_quote(command) + " \\; " +
                            "set-option -g default-terminal " + term;
        int status = 0;
        run_command(start + " 2>&1", &status);
        if (status != 0) throw std::runtime_error("tmux failed to start");
    }
    ~tmux_session() { run_command("tmux -L " + socket_ + " kill-server >/dev/null 2>&1"); }
    tmux_session(const tmux_session&) = delete;
    tmux_session& operator=(const tmux_session&) = delete;

    // send-keys with tmux key names (Enter, F1, C-Left, M-q, ...), one argument each.
    void keys(const std::vector<std::string>& names) {
        std::string command = "tmux -L " + socket_ + " send-keys -t 0";
        for (const auto& name : names) command += " " + shell_quote(name);
        run_command(command);
    }
    // Types text literally.
    void type(const std::string& text) {
        run_command("tmux -L " + socket_ + " send-keys -t 0 -l " + shell_quote(text));
    }
    // The 25 rows of the screen as text, each without trailing blanks (rows the window
    // lacks are empty).
    std::vector<std::string> screen() {
        std::vector<std::string> rows =
            trimmed_rows(run_command("tmux -L " + socket_ + " capture-pane -p -t 0"));
        rows.resize(25);
        return rows;
    }
    std::string row(int n) { return screen()[static_cast<std::size_t>(n - 1)]; }
    // The window's rows exactly as tmux holds them: trailing blanks kept, attributes as
    // escape sequences.
    std::vector<std::string> exact_screen() {
        return lines_of(run_command("tmux -L " + socket_ + " capture-pane -p -e -N -t 0"));
    }
    // Cursor position as (row, column), 1-based.
    std::pair<int, int> cursor() {
        std::string text = run_command("tmux -L " + socket_ +
                                       " display-message -p -t 0 '#{cursor_y} #{cursor_x}'");
        int y = 0, x = 0;
        std::sscanf(text.c_str(), "%d %d", &y, &x);
        return {y + 1, x + 1};
    }
    // True once the program in the window has ended.
    bool ended() {
        return run_command("tmux -L " + socket_ + " display-message -p -t 0 '#{pane_dead}'")
                   .rfind("1", 0) == 0;
    }
    // Exit status of the ended program, or -1 while it runs.
    int exit_status() {
        std::string text =
            run_command("tmux -L " + socket_ + " display-message -p -t 0 '#{pane_dead_status}'");
        return text.empty() || text == "\n" ? -1 : std::atoi(text.c_str());
    }
    int pid() {
        return std::atoi(
            run_command("tmux -L " + socket_ + " display-message -p -t 0 '#{pane_pid}'").c_str());
    }
    // Bytes the program in the window has read so far, all its reads together (rchar of
    // /proc/PID/io); -1 when they cannot be read. The program must be the pane's process
    // itself (started with exec).
    long bytes_read() {
        std::ifstream io("/proc/" + std::to_string(pid()) + "/io");
        std::string name;
        long value = -1;
        while (io >> name >> value)
            if (name == "rchar:") return value;
        return -1;
    }
    // Types `text` and waits until the program has read it: the keys reached the program.
    bool type_and_wait_until_read(const std::string& text, double seconds = 60) {
        const long before = bytes_read();
        if (before < 0) return false;
        type(text);
        auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (bytes_read() < before + static_cast<long>(text.size())) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    void resize(int columns, int rows) {
        run_command("tmux -L " + socket_ + " resize-window -t 0 -x " + std::to_string(columns) +
                    " -y " + std::to_string(rows));
    }
    // Waits up to `seconds` for the condition on the screen; true when it held.
    bool wait_for(const std::function<bool(const std::vector<std::string>&)>& condition,
                  double seconds = 60) {
        auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            if (condition(screen())) return true;
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    bool wait_for_text(const std::string& text, double seconds = 60) {
        return wait_for(
            [&](const std::vector<std::string>& rows) {
                for (const auto& r : rows)
                    if (r.find(text) != std::string::npos) return true;
                return false;
            },
            seconds);
    }
    bool wait_until_ended(double seconds = 60) {
        auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!ended()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    const std::string& socket() const { return socket_; }

private:
    std::string socket_;
};

}  // namespace duvo::testing
