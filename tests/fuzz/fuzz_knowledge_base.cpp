// The four knowledge-base files, opened as duvo opens them (the lock, the recovery),
// checked, and talked to for a few turns. Two kinds of input:
//   raw:   the four files as any bytes;
//   grown: a knowledge base grown by learning the input's sentences, stopped before any
//          one of its writes as a killed run would be, then perhaps damaged byte by byte.
// Properties: nothing crashes, hangs or leaks on any files; a grown base, stopped anywhere,
// checks clean after the recovery; and a clean base stays clean after more turns.
// The files are in memory, a fresh set for every input.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "console/text_normalisation.h"
#include "host/failure.h"
#include "host/memory_files.h"
#include "init/initialise.h"
#include "knowledge/answer_choice.h"
#include "knowledge/knowledge_state.h"
#include "knowledge/learning.h"
#include "storage/checker.h"
#include "storage/file_names.h"
#include "storage/knowledge_base.h"
#include "tests/fuzz/fuzz_support.h"

using namespace duvo;

namespace {

// A typed line: printable characters only, as the line editor lets through, at most 150.
std::string typed_line(FuzzedDataProvider& in) {
    std::string line = in.ConsumeRandomLengthString(150);
    for (char& c : line) c = static_cast<char>(32 + static_cast<unsigned char>(c) % 95);
    return line;
}

struct opened {
    knowledge_state state;
    bool open = false;
};

// Opens the knowledge base in the current directory; not open on the data-file error.
opened open_run(const file_calls& io, double seconds) {
    opened run;
    try {
        opened_base base = open_knowledge_base("", io);
        run.state.files = std::move(base.files);
        run.state.counts = base.counts;
        seed_generator(run.state.generator, run.state.counts.phrase_count, seconds);
        run.open = true;
    } catch (const data_file_error&) {
    }
    return run;
}

bool is_clean(opened& run) {
    return check_knowledge_base(run.state.files, run.state.counts).empty();
}

// Learns and answers the lines; "LINK" confirms. False when a failure ended the run.
bool talk(knowledge_state& state, const std::vector<std::string>& lines) {
    try {
        for (const auto& line : lines) {
            std::string key = sentence_key(line);
            if (key == "LINK") {
                confirm_answer(state);
                continue;
            }
            if (key == "NOLEARN") state.learning = false;
            if (key == "LEARN") state.learning = true;
            learn_sentence(state, key, line);
            choose_answer(state);
        }
        return true;
    } catch (const failure&) {
        return false;
    }
}

// More turns on an opened knowledge base (`clean` when it checked clean), its counters then
// saved: a clean one takes them without a failure and still checks clean when opened again.
void talk_then_reopen(opened& run, bool clean, const std::vector<std::string>& lines,
                      double seconds) {
    const bool ended_normally = talk(run.state, lines);
    fuzzing::require(ended_normally || !clean, "no failure on a clean knowledge base");
    if (!ended_normally) {
        close_record_files(run.state.files);
        return;
    }
    save_counters(run.state.files, run.state.counts);
    if (!clean) return;
    opened again = open_run(*run.state.files.io, seconds);
    fuzzing::require(again.open && is_clean(again), "a clean knowledge base stays clean");
    close_record_files(again.state.files);
}

void raw_files(FuzzedDataProvider& in, memory_files& disk, const file_calls& io) {
    put_file(disk, "DUVO4", in.ConsumeRandomLengthString(48));
    put_file(disk, "DUVO2", in.ConsumeRandomLengthString(300));
    put_file(disk, "DUVO3", in.ConsumeRandomLengthString(300));
    std::vector<std::string> lines;
    for (int n = in.ConsumeIntegralInRange(0, 6); n > 0; --n) lines.push_back(typed_line(in));
    put_file(disk, "DUVO1", in.ConsumeRemainingBytesAsString());

    opened run = open_run(io, 1000.0);
    if (!run.open) return;
    const bool clean = is_clean(run);
    talk_then_reopen(run, clean, lines, 1000.0);
}

void grown_base(FuzzedDataProvider& in, memory_files& disk, const file_calls& io) {
    knowledge_files made = create_knowledge_base("", io);
    close_record_files(made);
    std::vector<std::string> lines;
    for (int n = in.ConsumeIntegralInRange(1, 12); n > 0; --n) lines.push_back(typed_line(in));
    const double seconds = in.ConsumeFloatingPointInRange(0.0, 86399.0);

    // The run, stopped before one of its record writes or not: from there on the files
    // stay as a killed process leaves them.
    inject_fault(disk,
                 {calls_of({file_call::pwrite}), in.ConsumeIntegralInRange(0, 120), EIO, -1, true});
    opened run = open_run(io, seconds);
    fuzzing::require(run.open, "a fresh knowledge base opens");
    const bool ended_normally = talk(run.state, lines);
    if (disk.stopped) {
        close_record_files(run.state.files);  // as the end of a killed process would
    } else {
        fuzzing::require(ended_normally, "no failure while a sound knowledge base grows");
        save_counters(run.state.files, run.state.counts);
    }
    clear_fault(disk);

    opened next = open_run(io, seconds);
    fuzzing::require(next.open, "a grown knowledge base opens");
    fuzzing::require(is_clean(next), "a stopped run leaves a knowledge base that checks clean");
    close_record_files(next.state.files);

    // Damage: bytes of the files overwritten.
    bool damaged = false;
    const char* names[] = {"DUVO1", "DUVO2", "DUVO3", "DUVO4"};
    for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) {
        const char* name = names[in.ConsumeIntegralInRange(0, 3)];
        std::string file = file_text(disk, name);
        const std::string bytes = in.ConsumeRandomLengthString(8);
        const auto at = in.ConsumeIntegralInRange<std::size_t>(0, 4000);
        if (file.size() < at + bytes.size()) file.resize(at + bytes.size(), '\0');
        file.replace(at, bytes.size(), bytes);
        put_file(disk, name, file);
        damaged = true;
    }

    std::vector<std::string> more;
    while (in.remaining_bytes() > 0 && more.size() < 8) more.push_back(typed_line(in));
    opened later = open_run(io, seconds + 1);
    if (!later.open) {
        fuzzing::require(damaged, "an undamaged knowledge base opens");
        return;
    }
    const bool clean = is_clean(later);
    fuzzing::require(clean || damaged, "an undamaged knowledge base checks clean");
    talk_then_reopen(later, clean, more, seconds);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    memory_files disk;
    const file_calls io = memory_file_calls(disk);
    if (in.ConsumeBool())
        grown_base(in, disk, io);
    else
        raw_files(in, disk, io);
    return 0;
}
