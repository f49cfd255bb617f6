#pragma once
// The time of day as the PC's clock gave it: seconds since local midnight, counted in
// whole ticks of 65536 / 1193180 seconds.
#include "host/host.h"

namespace duvo {

// The seconds rounded down to a whole number of clock ticks.
double in_clock_ticks(double seconds_since_midnight);

// The real clock: local time of day from the system clock.
wall_clock local_wall_clock();

}  // namespace duvo
