#pragma once
// A speaker for tests: records the tones and the waits, in order.
#include <functional>
#include <vector>

#include "host/host.h"

namespace duvo {

struct speaker_call {
    enum kind_t { tone, wait } kind;
    int hertz = 0;         // tone
    int milliseconds = 0;  // tone
    int ticks = 0;         // wait
    bool operator==(const speaker_call&) const = default;
};

struct fake_speaker {
    std::vector<speaker_call> calls;
    std::function<void()> on_tone;  // called at every tone, before it is recorded
};

speaker speaker_of(fake_speaker& fake);

// How many double beeps the calls make (800 Hz for 250 ms, 8 ticks, twice each);
// -1 when the calls are anything else.
int double_beeps_in(const std::vector<speaker_call>& calls);

}  // namespace duvo
