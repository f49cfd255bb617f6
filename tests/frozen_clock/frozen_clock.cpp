// A system clock that stands still, preloaded into the real programs by the tests that
// need to know their seed: every reading of the time of day gives the same moment. The
// other clocks (the monotonic one of the pauses) go on as they are.
#include <dlfcn.h>
#include <time.h>

#include "tests/frozen_clock.h"

extern "C" int clock_gettime(clockid_t clock, struct timespec* now) {
    if (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE) {
        now->tv_sec = duvo::testing::frozen_seconds;
        now->tv_nsec = duvo::testing::frozen_nanoseconds;
        return 0;
    }
    using real_clock = int (*)(clockid_t, struct timespec*);
    static const auto real = reinterpret_cast<real_clock>(dlsym(RTLD_NEXT, "clock_gettime"));
    return real(clock, now);
}
