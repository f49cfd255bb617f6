#include "inspector/text_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "host/owned_file.h"

namespace duvo {

std::optional<std::string> read_text_file(const file_calls& io, const std::string& name, std::string& why) {
    owned_file file(io, io.open(io.context, name.c_str(), O_RDONLY, 0));
    if (!file.is_open()) {
        why = "cannot open " + name + ": " + std::strerror(errno);
        return std::nullopt;
    }
    struct stat status {};
    if (io.fstat(io.context, file.fd, &status) == 0 && S_ISDIR(status.st_mode)) {
        why = name + " is a directory";
        return std::nullopt;
    }
    std::string text;
    if (status.st_size > 0) text.reserve(static_cast<std::size_t>(status.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t got = io.read(io.context, file.fd, buffer, sizeof buffer);
        if (got < 0) {
            why = "cannot read " + name + ": " + std::strerror(errno);
            return std::nullopt;
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

bool write_text_file(const file_calls& io, const std::string& name, std::string_view text, std::string& why) {
    owned_file file(io, io.open(io.context, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666));
    if (!file.is_open()) {
        why = "cannot write " + name + ": " + std::strerror(errno);
        return false;
    }
    for (std::size_t done = 0; done < text.size();) {
        ssize_t put = io.write(io.context, file.fd, text.data() + done, text.size() - done);
        if (put <= 0) {
            why = "writing " + name + " failed: " + std::strerror(put < 0 ? errno : ENOSPC);
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    if (file.close() != 0) {
        why = "writing " + name + " failed: " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace duvo
