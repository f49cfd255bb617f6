#pragma once
// The seed of a random test: fixed, so every run draws the same, unless DUVO_TEST_SEED
// names another. A test that draws from it shows the seed when it fails, so the run can
// be repeated exactly with DUVO_TEST_SEED=that seed.
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace duvo::testing {

inline unsigned test_seed(unsigned fixed) {
    const char* chosen = std::getenv("DUVO_TEST_SEED");
    if (chosen == nullptr || *chosen == '\0') return fixed;
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(chosen, &end, 10);
    if (*end != '\0' || errno != 0 || value > 0xffffffffUL)
        throw std::invalid_argument(std::string("DUVO_TEST_SEED is not a seed: ") + chosen);
    return static_cast<unsigned>(value);
}

// What SCOPED_TRACE shows beside a failure of a random test.
inline std::string seed_note(unsigned seed) {
    return "seed " + std::to_string(seed) + " (DUVO_TEST_SEED=" + std::to_string(seed) +
           " draws it again)";
}

}  // namespace duvo::testing
