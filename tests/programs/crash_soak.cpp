// The long crash test: crash_soak BIN_DIR [KILLS [SEED]] kills the real duvo KILLS times
// (300 unless told) at random moments of conversations over one knowledge base and prints
// the figures. Exit status 0 when every kill was survived.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "tests/crash_soak.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: crash_soak BIN_DIR [KILLS [SEED]]\n");
        return 2;
    }
    const int kills = argc > 2 ? std::atoi(argv[2]) : 300;
    const unsigned seed = argc > 3 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10))
                                   : std::random_device{}();
    duvo::testing::soak_figures f = duvo::testing::crash_soak(argv[1], kills, seed, true);
    std::printf("seed:                    %u\n", seed);
    std::printf("kills survived:          %d of %d\n", f.kills_survived, f.kills_made);
    std::printf("corrupted knowledge bases: %d\n", f.corrupted_bases);
    std::printf("kills before the burst of turns was answered: %d\n", f.kills_mid_burst);
    std::printf("failed starts:           %d\n", f.failed_starts);
    std::printf("answers checked:         %d (%d no phrase of the knowledge base)\n",
                f.answers_checked, f.foreign_answers);
    std::printf("phrases at the end:      %d\n", f.turns_learned);
    for (const auto& note : f.notes) std::printf("  %s\n", note.c_str());
    return f.kills_survived == f.kills_made && f.kills_made == kills ? 0 : 1;
}
