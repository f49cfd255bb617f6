// figures: the performance figures that bench/run prints, as one table. Every figure has
// beside it, measured in the same run, the floor it cannot go below on this machine:
//
//   1. one turn (learn a sentence, choose an answer) on phrase trees of 1,000, 8,000 and
//      32,767 phrases whose keys arrived in random and in ascending order, timed turn by
//      turn; floor: as many bare 162-byte positioned reads of the phrase file as the turn
//      made record operations. A durable turn (turn journal, one flush); floor: the turn
//      without the journal plus one flush of a 162-byte write. A one-line teach as the
//      program runs it; floor: a bare process start;
//   2. opening a full knowledge base (with the start-up scan of the counters and the check
//      of the links that refuses a damaged base), and that check alone; floor: a plain read
//      of the four files' bytes. And the real duvo, from the key that leaves the title
//      screen to the greeting on the terminal. The line-mode turn of 1 and the start-up of
//      2 also on a base that duvokb teach made from the corpus file itself;
//   3. duvokb teach on a 100,000-line transcript made from the corpus, as the program
//      runs it; and the same learning in this process with every record operation going
//      to its file; floor: as many bare positioned reads, of the same record lengths, as
//      that made record operations;
//   4. duvo's peak memory on a full knowledge base; floor: its peak at the title screen,
//      before the knowledge base is opened;
//   6. duvod: turns a second and their latency at 1, 16 and 256 keep-alive connections
//      (wrk), beside the same turn in this process through libduvo; the turn beside 1,000
//      slow connections; its resident memory with 10,000 conversations open;
//   5. bytes duvo writes to the terminal in an ordinary turn; floor: the characters the
//      turn shows (typed line, prompt, answer). Processor time while duvo waits 10 s for
//      a key; floor 0.
//
// Usage: figures --bin DIR [--corpus FILE] [--quick] [--sections 123456]
//   DIR holds duvo, duvoinit and duvokb; FILE is a transcript, one utterance a line, blank
//   lines between conversations. --quick takes fewer samples; --sections measures only
//   the sections named by their numbers.
//        figures --write-transcript OUT [--corpus FILE]
//   only writes the teach transcript to OUT.
#include <algorithm>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "bench/bench_bases.h"
#include "bench/figures.h"
#include "testing/temp_dir.h"

using namespace duvo;
using namespace duvo::bench;

int main(int argc, char** argv) {
    options opt;
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if (word == "--bin" && i + 1 < argc) {
            opt.bin = argv[++i];
        } else if (word == "--corpus" && i + 1 < argc) {
            opt.corpus = argv[++i];
        } else if (word == "--quick") {
            opt.quick = true;
        } else if (word == "--write-transcript" && i + 1 < argc) {
            opt.transcript_out = argv[++i];
        } else if (word == "--sections" && i + 1 < argc) {
            opt.sections = argv[++i];
        } else {
            std::cerr << "usage: figures --bin DIR [--corpus FILE] [--quick] [--sections 123456]\n"
                         "       figures --write-transcript OUT [--corpus FILE]\n";
            return 2;
        }
    }
    if (!opt.transcript_out.empty()) {
        try {
            duvo::testing::put_file(opt.transcript_out,
                                    make_transcript(read_conversations(opt.corpus), teach_lines));
        } catch (const std::exception& e) {
            std::cerr << "figures: " << e.what() << '\n';
            return 1;
        }
        return 0;
    }
    if (opt.bin.empty()) {
        std::cerr << "figures: --bin DIR is needed (where duvo, duvoinit and duvokb are)\n";
        return 2;
    }
    opt.bin = std::filesystem::absolute(opt.bin).string();
    if (!opt.corpus.empty()) opt.corpus = std::filesystem::absolute(opt.corpus).string();
    try {
        const std::vector<conversation> conversations = read_conversations(opt.corpus);
        const std::vector<std::string> samples = sample_sentences(conversations);
        duvo::testing::temp_dir dir;
        auto start = bench_clock::now();
        if (opt.wants('1')) measure_turns(opt, samples);
        if (opt.wants('1')) measure_rebuilt_chain_turn(opt, samples);
        if (opt.wants('1')) measure_line_mode_turns(opt, samples);
        const bool taught = (opt.wants('1') || opt.wants('2')) && make_taught_base(opt);
        if (taught && opt.wants('1')) measure_taught_line_mode_turns(opt);
        if (opt.wants('1')) measure_conversation_turns(opt, samples);
        if (opt.wants('1')) measure_durable_turns(opt, samples);
        if (opt.wants('2') || opt.wants('3') || opt.wants('4') || opt.wants('5')) {
            progress("writing a full knowledge base");
            write_full_knowledge_base(full_extension, samples);
        }
        if (opt.wants('2')) measure_opening(opt, full_extension, "full base");
        if (taught && opt.wants('2')) measure_opening(opt, taught_extension, "taught base");
        if (taught && opt.wants('2')) measure_taught_greeting(opt);
        if (opt.wants('3')) measure_teach(opt, conversations);
        if (opt.wants('2') || opt.wants('4') || opt.wants('5')) measure_duvo(opt, samples);
        if (opt.wants('6')) measure_server(opt, conversations, samples);
        // The rows in the order of their sections.
        std::stable_sort(table.begin(), table.end(),
                         [](const row& a, const row& b) { return a.figure[0] < b.figure[0]; });
        notes.insert(notes.begin(),
                     "  ops: record operations (positioned reads and writes) of one turn; walk: "
                     "phrase records the tree walk visits");
        notes.push_back(
            "  x floor: the figure's time over its floor's (medians); files in the page cache; "
            "measured in " +
            fixed(seconds_since(start), 0) + " s");
        print_table("DUVO performance figures, release build: " + machine_text());
    } catch (const std::exception& e) {
        std::cerr << "figures: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
