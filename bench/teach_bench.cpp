// duvokb teach: lines learned per second from a large transcript of repeated and new
// lines, on a fresh knowledge base each time.
//
//   BM_teach_command      the whole command: reading the file, opening the base (with its
//                         recovery scan), learning, saving the counters
//   BM_teach_lines_from_the_files  the learning alone, line after line through the record
//                         files, every record read going to its file, as duvo reads
//   BM_teach_lines_in_memory  the learning alone on a base in memory, as teach learns,
//                         without reading the transcript or writing the base
//
// The transcript is the corpus excerpt in tests/data/corpus, again and again: its
// conversations with the case changed or marks and tabs added (the same phrases), a new
// word on every twentieth line (new phrases), now and then a command word or a sentence
// that names the program. The argument is the number of lines.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "init/initialise.h"
#include "inspector/inspector.h"
#include "knowledge/image_learning.h"
#include "storage/knowledge_base.h"
#include "testing/teach_through_files.h"
#include "testing/temp_dir.h"
#include "testing/transcript_maker.h"

using namespace duvo;

namespace {

std::string large_transcript(std::size_t wanted_lines) {
    // The source tree, from where this file is.
    const std::vector<std::string> lines = duvo::testing::corpus_excerpt_lines(
        std::filesystem::path(__FILE__).parent_path().parent_path());
    if (lines.empty()) throw std::runtime_error("the corpus excerpt is missing");
    return duvo::testing::make_large_transcript(lines, wanted_lines);
}

void fresh_base() {
    knowledge_files files = create_knowledge_base("", real_file_calls());
    close_record_files(files);
}

void BM_teach_command(benchmark::State& state) {
    const auto lines = static_cast<std::size_t>(state.range(0));
    duvo::testing::temp_dir dir;
    duvo::testing::put_file("talk.txt", large_transcript(lines));
    for (auto _ : state) {
        state.PauseTiming();
        fresh_base();
        std::ostringstream out, err;
        state.ResumeTiming();
        int status = teach_command(real_file_calls(), "talk.txt", "", out, err);
        // A transcript larger than a base can hold fills it: teach saves what fitted and says so.
        if (status != exit_done && status != exit_not_all_stored)
            state.SkipWithError(err.str().c_str());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(lines));
}

void teach_lines(benchmark::State& state, const file_calls& io) {
    const auto lines = static_cast<std::size_t>(state.range(0));
    duvo::testing::temp_dir dir;
    const std::string transcript = large_transcript(lines);
    for (auto _ : state) {
        state.PauseTiming();
        fresh_base();
        opened_base base = open_knowledge_base("", io);
        knowledge_state knowledge;
        knowledge.files = std::move(base.files);
        knowledge.counts = base.counts;
        state.ResumeTiming();
        teach_summary summary =
            duvo::testing::teach_transcript_through_files(knowledge, transcript);
        benchmark::DoNotOptimize(summary);
        state.PauseTiming();
        save_counters(knowledge.files, knowledge.counts);
        state.counters["phrases"] = knowledge.counts.phrase_count;
        state.counters["successions"] = knowledge.counts.succession_count;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(lines));
}

void BM_teach_lines_from_the_files(benchmark::State& state) {
    teach_lines(state, real_file_calls());
}

void BM_teach_lines_in_memory(benchmark::State& state) {
    const auto lines = static_cast<std::size_t>(state.range(0));
    duvo::testing::temp_dir dir;
    const std::string transcript = large_transcript(lines);
    fresh_base();
    opened_base base = open_knowledge_base("", real_file_calls());
    const base_image fresh = read_base_image(base.files, base.counts);
    close_record_files(base.files);
    for (auto _ : state) {
        state.PauseTiming();
        image_learner learner = start_learning(fresh);
        state.ResumeTiming();
        teach_summary summary = teach_transcript_in_memory(learner, transcript, "", {},
                                                           [](image_learner&, std::size_t) {});
        benchmark::DoNotOptimize(summary);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(lines));
}

}  // namespace

BENCHMARK(BM_teach_command)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_teach_lines_from_the_files)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_teach_lines_in_memory)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
