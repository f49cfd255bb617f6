/*
 * Answers each reading with the seconds set in the fake, counting the reading first.
 */
#include "host/fake_clock.h"

namespace duvo {
namespace {

double read_clock(void* context) {
    auto& fake = *static_cast<fake_clock*>(context);
    ++fake.readings;
    return fake.seconds;
}

}  // namespace

wall_clock clock_of(fake_clock& fake) { return wall_clock{&fake, &read_clock}; }

}  // namespace duvo
