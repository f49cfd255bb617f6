#pragma once
// The printer on the first parallel port: a device file (/dev/lp0 unless the build names
// another), opened when the first character is sent and kept open for the rest of the run.
#include <string>

#include "host/host.h"

namespace duvo {

// The device the build chose for the first parallel port.
const char* default_printer_device();

struct printer_port {
    std::string device = default_printer_device();
    // How long a printer that does not take a character may hold the conversation before
    // it counts as timed out.
    int time_out_milliseconds = 10000;
    int fd = -1;  // -1 until the first character is sent, or after a failed open
};

// The printer interface backed by the port; the port must outlive it.
printer printer_of(printer_port& port);

// Hands one character to the port: opens the device first when it is not open yet
// (O_WRONLY | O_NONBLOCK, never creating it), then writes the one byte. ENOSPC is out of
// paper; a device that stays busy (EAGAIN) past the time-out is a time-out; any other
// error, at opening or writing, is a device error.
printer_status send_to_port(printer_port& port, unsigned char character);

void close_printer_port(printer_port& port);

}  // namespace duvo
