#pragma once
// A clock for tests: always the time it was set to; counts how often it was asked.
#include "host/host.h"

namespace duvo {

struct fake_clock {
    double seconds = 0;
    int readings = 0;
};

wall_clock clock_of(fake_clock& fake);

}  // namespace duvo
