#include "host/speaker.h"

#include <cerrno>
#include <ctime>
#include <linux/kd.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace duvo {
namespace {

constexpr long pc_timer_hertz = 1193180;

void sound_tone(void* context, int hertz, int milliseconds) {
    auto& device = *static_cast<speaker_device*>(context);
    if (device.console_tone && hertz > 0 && milliseconds > 0) {
        // KDMKTONE: the timer divisor in the low 16 bits, the length in ms in the high.
        unsigned long divisor = static_cast<unsigned long>(pc_timer_hertz / hertz) & 0xffff;
        unsigned long length = static_cast<unsigned long>(milliseconds) & 0xffff;
        if (::ioctl(device.terminal_fd, KDMKTONE, (length << 16) | divisor) == 0) return;
    }
    // No tone generator of our own: the terminal's bell stands for the tone. The
    // terminal layer has flushed its output before every wait, so the one byte cannot
    // land inside one of its sequences.
    if (device.terminal_fd >= 0) {
        const char bell = '\a';
        while (::write(device.terminal_fd, &bell, 1) < 0 && errno == EINTR) {
        }
    }
}

void wait_for_ticks(void*, int ticks) { wait_clock_ticks(ticks); }

}  // namespace

speaker_device open_speaker(int terminal_fd) {
    speaker_device device;
    device.terminal_fd = terminal_fd;
    char keyboard_type = 0;
    device.console_tone = terminal_fd >= 0 && ::ioctl(terminal_fd, KDGKBTYPE, &keyboard_type) == 0;
    return device;
}

speaker speaker_of(speaker_device& device) {
    return speaker{&device, &sound_tone, &wait_for_ticks};
}

void wait_clock_ticks(int ticks) {
    if (ticks <= 0) return;
    timespec until{};
    ::clock_gettime(CLOCK_MONOTONIC, &until);
    const double seconds = ticks / ticks_per_second;
    const long whole = static_cast<long>(seconds);
    until.tv_sec += whole;
    until.tv_nsec += static_cast<long>((seconds - static_cast<double>(whole)) * 1e9);
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    // An absolute deadline: a signal that interrupts the sleep does not shorten it.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

}  // namespace duvo
