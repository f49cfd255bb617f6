#pragma once
// Notes that the shell running a program in tmux writes beside the test's directory (tmux
// alone does not always tell the exit status): a note is complete once its line ends.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "testing/shell_command.h"
#include "testing/temp_dir.h"

namespace duvo::testing {

// The line in `path` once it is whole, waiting up to `seconds`; "" when none came.
inline std::string wait_for_note(const std::string& path, double seconds = 60) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        std::string text = file_bytes(path);
        if (!text.empty() && text.back() == '\n') return text;
        if (std::chrono::steady_clock::now() > until) return "";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The exit status of a program run in tmux, written to a file by the shell after it.
class status_file {
public:
    explicit status_file(std::string path) : path_(std::move(path)) {
        std::filesystem::remove(path_);
    }
    ~status_file() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    status_file(const status_file&) = delete;
    status_file& operator=(const status_file&) = delete;

    // The shell words that note the exit status of the command before them.
    std::string noted() const { return "; echo $? >" + shell_quote(path_); }
    // The exit status once noted, waiting up to `seconds`; -1 when none came.
    int wait(double seconds = 60) const {
        const std::string text = wait_for_note(path_, seconds);
        return text.empty() ? -1 : std::atoi(text.c_str());
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace duvo::testing
