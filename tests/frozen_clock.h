#pragma once
// The moment at which the frozen clock stands (tests/frozen_clock/frozen_clock.cpp): the
// real programs started with it preloaded, and TZ=UTC, seed their answers from it, so a
// test knows the seed. Kept out of the programs: nothing but a test preloads it.
#include <ctime>
#include <string>

namespace duvo::testing {

inline constexpr std::time_t frozen_seconds = 20444L * 86400 + 37230;  // 10:20:30 UTC
inline constexpr long frozen_nanoseconds = 250000000;

// The time of day the programs read from it.
inline double frozen_seconds_since_midnight() {
    return static_cast<double>(frozen_seconds % 86400) +
           static_cast<double>(frozen_nanoseconds) / 1e9;
}

#ifdef DUVO_FROZEN_CLOCK
// The environment to put before a program's name in a shell command.
inline std::string frozen_clock_environment() {
    return std::string("TZ=UTC LD_PRELOAD=") + DUVO_FROZEN_CLOCK + " ";
}
#endif

}  // namespace duvo::testing
