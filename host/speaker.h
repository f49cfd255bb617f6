#pragma once
// The speaker: the tone generator of a Linux virtual console when the program runs on
// one, the terminal's bell anywhere else. Waits are counted on the monotonic clock.
#include "host/host.h"

namespace duvo {

// System-clock ticks a second: the PC timer's 1193180 Hz divided by 65536.
inline constexpr double ticks_per_second = 1193180.0 / 65536.0;

struct speaker_device {
    int terminal_fd = -1;       // the terminal the program runs in
    bool console_tone = false;  // true on a virtual console whose tone generator answers
};

// Asks the terminal on `terminal_fd` whether it is a virtual console (KDGKBTYPE).
speaker_device open_speaker(int terminal_fd);

// The speaker interface backed by the device; the device must outlive it.
speaker speaker_of(speaker_device& device);

// Sleeps `ticks` system-clock ticks on the monotonic clock, whatever signals arrive.
void wait_clock_ticks(int ticks);

}  // namespace duvo
