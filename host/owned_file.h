#pragma once
// One open file descriptor and the calls it was opened through: the owner closes it once,
// when it is closed on purpose or goes out of scope, whatever path a failure takes. It can
// be moved, never copied, so no two owners close the same descriptor. (Not "file_handle":
// the C library already has a struct of that name.)
#include <utility>

#include "host/file_calls.h"

namespace duvo {

struct owned_file {
    const file_calls* io = nullptr;
    int fd = -1;

    owned_file() = default;
    owned_file(const file_calls& calls, int descriptor) : io(&calls), fd(descriptor) {}
    owned_file(owned_file&& other) noexcept : io(other.io), fd(std::exchange(other.fd, -1)) {}
    owned_file& operator=(owned_file&& other) noexcept {
        if (this != &other) {
            close();
            io = other.io;
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    owned_file(const owned_file&) = delete;
    owned_file& operator=(const owned_file&) = delete;
    ~owned_file() { close(); }

    bool is_open() const { return fd >= 0; }
    // Closes the descriptor now; 0, or -1 with errno from the close. The descriptor is
    // given up either way, as the system's close gives it up; a second close does nothing.
    int close() {
        if (fd < 0) return 0;
        return io->close(io->context, std::exchange(fd, -1));
    }
};

}  // namespace duvo
