#pragma once
// Shell commands for the tests that run the real programs: quoting, and a run that gives
// back what the command wrote and its exit status.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace duvo::testing {

inline std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// Runs `command` by sh: what it wrote to standard output, and in `status` its exit status
// (-1 when a signal ended it).
inline std::string run_command(const std::string& command, int* status = nullptr) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("popen failed");
    std::string output;
    char buffer[4096];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    int result = pclose(pipe);
    if (status) *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
    return output;
}

// What a run of a program left: its exit status (-1 when a signal ended it), what it wrote
// to standard output and, when kept apart, to standard error.
struct program_result {
    int status = -1;
    std::string output;
    std::string errors;
};

// Runs `command` by sh, its standard error kept apart from its standard output.
inline program_result run_with_errors_apart(const std::string& command) {
    char errors_name[] = "/tmp/duvo-errors-XXXXXX";
    const int errors_fd = mkstemp(errors_name);
    if (errors_fd < 0) throw std::runtime_error("mkstemp failed");
    close(errors_fd);
    program_result result;
    result.output =
        run_command("{ " + command + "\n} 2>" + shell_quote(errors_name), &result.status);
    if (FILE* errors = std::fopen(errors_name, "rb")) {
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, errors))
            result.errors.append(buffer, n);
        std::fclose(errors);
    }
    std::remove(errors_name);
    return result;
}

// The lines of a text, each without its line feed; a last line without one counts.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace duvo::testing
