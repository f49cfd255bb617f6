/*
 * Logs tones and waits in one list, in call order and without any delay, so that double_beeps_in
 * can check the exact sequence.
 */
#include "host/fake_speaker.h"

namespace duvo {
namespace {

void record_tone(void* context, int hertz, int milliseconds) {
    auto& fake = *static_cast<fake_speaker*>(context);
    if (fake.on_tone) fake.on_tone();
    fake.calls.push_back({speaker_call::tone, hertz, milliseconds, 0});
}

void record_wait(void* context, int ticks) {
    static_cast<fake_speaker*>(context)->calls.push_back({speaker_call::wait, 0, 0, ticks});
}

}  // namespace

speaker speaker_of(fake_speaker& fake) { return speaker{&fake, &record_tone, &record_wait}; }

int double_beeps_in(const std::vector<speaker_call>& calls) {
    const speaker_call tone{speaker_call::tone, 800, 250, 0};
    const speaker_call wait{speaker_call::wait, 0, 0, 8};
    int beeps = 0;
    std::size_t i = 0;
    // Takes whole groups of four: eight matching calls give 2, while a ninth stops the loop short
    // of the end and gives -1. An empty list gives 0.
    while (i + 4 <= calls.size() && calls[i] == tone && calls[i + 1] == wait &&
           calls[i + 2] == tone && calls[i + 3] == wait) {
        ++beeps;
        i += 4;
    }
    return i == calls.size() ? beeps : -1;
}

}  // namespace duvo
