// The four knowledge-base files, opened as duvo opens them (the lock, the recovery),
// checked, and talked to for a few turns. Two kinds of input:
//   raw:   the four files as any bytes;
//   grown: a knowledge base grown by learning the input's sentences, stopped before any
//          one of its writes as a killed run would be, then perhaps damaged byte by byte.
// Properties: nothing crashes, hangs or leaks on any files; a grown base, stopped anywhere,
// checks clean after the recovery; and a clean base stays clean after more turns.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "console/text_normalisation.h"
#include "host/failure.h"
#include "init/initialise.h"
#include "knowledge/answer_choice.h"
#include "knowledge/checker.h"
#include "knowledge/file_names.h"
#include "knowledge/knowledge_base.h"
#include "knowledge/knowledge_state.h"
#include "knowledge/learning.h"
#include "tests/fuzz/fuzz_support.h"

using namespace duvo;

namespace {

// The run stops right before this write (1-based); 0 = it runs to its end.
int stop_before_write = 0;
int writes = 0;
struct run_stopped {};

const file_calls& stopping_calls() {
    static const file_calls calls = [] {
        file_calls c = real_file_calls();
        c.pwrite = [](int fd, const void* buffer, size_t size, off_t offset) -> ssize_t {
            if (++writes == stop_before_write) throw run_stopped{};
            return real_file_calls().pwrite(fd, buffer, size, offset);
        };
        return c;
    }();
    return calls;
}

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
        opened_knowledge_base base = open_knowledge_base("", io);
        run.state.files = base.files;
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
    opened again = open_run(real_file_calls(), seconds);
    fuzzing::require(again.open && is_clean(again), "a clean knowledge base stays clean");
    close_record_files(again.state.files);
}

void raw_files(FuzzedDataProvider& in) {
    fuzzing::put("DUVO4", in.ConsumeRandomLengthString(48));
    fuzzing::put("DUVO2", in.ConsumeRandomLengthString(300));
    fuzzing::put("DUVO3", in.ConsumeRandomLengthString(300));
    std::vector<std::string> lines;
    for (int n = in.ConsumeIntegralInRange(0, 6); n > 0; --n) lines.push_back(typed_line(in));
    fuzzing::put("DUVO1", in.ConsumeRemainingBytesAsString());

    opened run = open_run(real_file_calls(), 1000.0);
    if (!run.open) return;
    const bool clean = is_clean(run);
    talk_then_reopen(run, clean, lines, 1000.0);
}

void grown_base(FuzzedDataProvider& in) {
    // A fresh knowledge base where none was: nothing of an earlier input is left.
    for (const char* name : {"DUVO1", "DUVO2", "DUVO3", "DUVO4"}) unlink(name);
    knowledge_files made = create_knowledge_base("");
    close_record_files(made);
    std::vector<std::string> lines;
    for (int n = in.ConsumeIntegralInRange(1, 12); n > 0; --n) lines.push_back(typed_line(in));
    const double seconds = in.ConsumeFloatingPointInRange(0.0, 86399.0);

    // The run, stopped before one of its writes or not.
    writes = 0;
    stop_before_write = in.ConsumeIntegralInRange(0, 120);
    opened run = open_run(stopping_calls(), seconds);
    fuzzing::require(run.open, "a fresh knowledge base opens");
    try {
        fuzzing::require(talk(run.state, lines), "no failure while a sound knowledge base grows");
        save_counters(run.state.files, run.state.counts);
    } catch (const run_stopped&) {
        close_record_files(run.state.files);  // as the end of a killed process would
    }
    stop_before_write = 0;

    opened next = open_run(real_file_calls(), seconds);
    fuzzing::require(next.open, "a grown knowledge base opens");
    fuzzing::require(is_clean(next), "a stopped run leaves a knowledge base that checks clean");
    close_record_files(next.state.files);

    // Damage: bytes of the files overwritten.
    bool damaged = false;
    const char* names[] = {"DUVO1", "DUVO2", "DUVO3", "DUVO4"};
    for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) {
        const char* name = names[in.ConsumeIntegralInRange(0, 3)];
        int fd = ::open(name, O_WRONLY);
        if (fd < 0) abort();
        std::string bytes = in.ConsumeRandomLengthString(8);
        ssize_t put = pwrite(fd, bytes.data(), bytes.size(), in.ConsumeIntegralInRange<off_t>(0, 4000));
        (void)put;
        ::close(fd);
        damaged = true;
    }

    std::vector<std::string> more;
    while (in.remaining_bytes() > 0 && more.size() < 8) more.push_back(typed_line(in));
    opened later = open_run(real_file_calls(), seconds + 1);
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
    // Here rather than at start-up, so that the fuzzer has read its corpus directories.
    fuzzing::enter_private_directory();
    FuzzedDataProvider in(data, size);
    if (in.ConsumeBool())
        grown_base(in);
    else
        raw_files(in);
    return 0;
}
