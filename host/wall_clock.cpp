#include "host/wall_clock.h"

#include <cmath>
#include <ctime>

#include "host/speaker.h"

namespace duvo {
namespace {

double local_seconds_since_midnight(void*) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::tm local{};
    time_t whole = now.tv_sec;
    ::localtime_r(&whole, &local);
    double seconds = local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec +
                     static_cast<double>(now.tv_nsec) / 1e9;
    return in_clock_ticks(seconds);
}

}  // namespace

double in_clock_ticks(double seconds_since_midnight) {
    // The small allowance keeps a reading that is already on a tick on that tick: k / t * t
    // can come out a hair below k in floating point.
    return std::floor(seconds_since_midnight * ticks_per_second + 1e-6) / ticks_per_second;
}

wall_clock local_wall_clock() { return wall_clock{nullptr, &local_seconds_since_midnight}; }

}  // namespace duvo
