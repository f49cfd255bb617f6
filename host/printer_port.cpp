#include "host/printer_port.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

#ifndef DUVO_PRINTER_DEVICE
#define DUVO_PRINTER_DEVICE "/dev/lp0"
#endif

namespace duvo {
namespace {

printer_status send_character(void* context, std::uint8_t character) {
    return send_to_port(*static_cast<printer_port*>(context), character);
}

}  // namespace

const char* default_printer_device() { return DUVO_PRINTER_DEVICE; }

printer printer_of(printer_port& port) { return printer{&port, &send_character}; }

printer_status send_to_port(printer_port& port, unsigned char character) {
    if (port.fd < 0) {
        // Never O_CREAT: run as root, a missing device would otherwise become a plain
        // file in /dev that swallows the conversation.
        port.fd = ::open(port.device.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (port.fd < 0) return printer_status::device_error;
    }
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(port.time_out_milliseconds);
    for (;;) {
        ssize_t written = ::write(port.fd, &character, 1);
        if (written == 1) return printer_status::ready;
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && errno == ENOSPC) return printer_status::out_of_paper;
        if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return printer_status::device_error;
        // Busy: wait until the device takes characters again or the time-out is over.
        // Some printer drivers report themselves writable even while busy, so a short
        // pause between tries keeps the wait from spinning on them.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) return printer_status::time_out;
        pollfd watch{port.fd, POLLOUT, 0};
        int ready = ::poll(&watch, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
        if (ready < 0 && errno != EINTR) return printer_status::device_error;
        if (ready > 0 && (watch.revents & (POLLERR | POLLNVAL)) != 0)
            return printer_status::device_error;
        if (ready > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void close_printer_port(printer_port& port) {
    if (port.fd >= 0) ::close(port.fd);
    port.fd = -1;
}

}  // namespace duvo
