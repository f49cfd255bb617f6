#pragma once
// Choosing the answer, and the generator whose draws choose it.
#include <cstdint>
#include <string>

namespace duvo {

struct knowledge_state;

// The 32-bit linear congruential generator of the answer choice.
struct answer_generator {
    std::uint32_t state = 0;
};

// The generator: seeded with the binary32 pattern of the float nearest to
// phrase_count x seconds since midnight.
void seed_generator(answer_generator& generator, std::int16_t phrase_count, double seconds);
// A draw 1 in n: 1 + floor(r x n), with r the next number in [0, 1). An n below 1 (only
// from damaged files) still makes the draw and gives 1.
int draw(answer_generator& generator, int n);

// Moves the history on, sets current to the chosen phrase and returns its text.
std::string choose_answer(knowledge_state& state);

}  // namespace duvo
