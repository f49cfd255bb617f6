// The long crash test: crash_soak BIN_DIR [KILLS [SEED [no-journal]]] kills the real duvo
// KILLS times (300 unless told) at random moments of conversations over one knowledge base
// and prints the figures; with no-journal, a directory stands at the turn journal's name
// (the turns are flushed in place). Exit status 0 when every kill was survived.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "tests/crash_soak.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: crash_soak BIN_DIR [KILLS [SEED [no-journal]]]\n");
        return 2;
    }
    const int kills = argc > 2 ? std::atoi(argv[2]) : 300;
    const unsigned seed = argc > 3 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10))
                                   : std::random_device{}();
    const bool journal = !(argc > 4 && std::string(argv[4]) == "no-journal");
    duvo::testing::soak_figures f = duvo::testing::crash_soak(
        argv[1], kills, seed, true,
        journal ? duvo::testing::soak_journal::on : duvo::testing::soak_journal::off);
    std::printf("turn journal:            %s\n", journal ? "on" : "off (flushed in place)");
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
