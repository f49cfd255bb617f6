// Whole runs of the conversation program through the headless driver: a knowledge base
// (a fresh one, or the four files as any bytes) and a short key script. Properties: no
// crash, hang, leak or sanitizer report; a run on a clean knowledge base never ends with a
// failure and leaves it clean, with counters that cover it when the run saved them.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "driver/turn_loop.h"
#include "host/fake_clock.h"
#include "host/fake_display.h"
#include "host/fake_keyboard.h"
#include "host/fake_printer.h"
#include "host/fake_speaker.h"
#include "init/initialise.h"
#include "storage/checker.h"
#include "storage/knowledge_base.h"
#include "tests/fuzz/fuzz_support.h"

using namespace duvo;

namespace {

// Whether the knowledge base in the current directory opens and checks clean, as the
// next run would open it.
bool clean_after_recovery() {
    try {
        opened_base base = open_knowledge_base("", real_file_calls());
        bool clean = check_knowledge_base(base.files, base.counts).empty();
        close_record_files(base.files);
        return clean;
    } catch (const data_file_error&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::enter_private_directory();
    FuzzedDataProvider in(data, size);
    for (const char* name : {"DUVO1", "DUVO2", "DUVO3", "DUVO4"}) unlink(name);
    if (in.ConsumeBool()) {
        knowledge_files made = create_knowledge_base("", real_file_calls());
        close_record_files(made);
    } else {
        fuzzing::put("DUVO4", in.ConsumeRandomLengthString(48));
        fuzzing::put("DUVO2", in.ConsumeRandomLengthString(200));
        fuzzing::put("DUVO3", in.ConsumeRandomLengthString(200));
        fuzzing::put("DUVO1", in.ConsumeRandomLengthString(1000));
    }
    const bool clean_before = clean_after_recovery();

    fake_display shown;
    fake_keyboard keys;
    fake_printer paper_device;
    paper_device.fail_from = in.ConsumeIntegralInRange<std::size_t>(0, 400);
    fake_speaker sound_device;
    fake_clock clock_device;
    clock_device.seconds = in.ConsumeFloatingPointInRange(0.0, 86399.9);
    fuzzing::script_keys(in, keys);
    printer paper = printer_of(paper_device);
    speaker sound = speaker_of(sound_device);
    wall_clock time = clock_of(clock_device);
    host machine{&shown.screen, &keys.keys, &paper, &sound, &time, &real_file_calls()};
    const int status = run_conversation(machine, "");

    fuzzing::require(status == exit_bye || status == exit_data_file_error || status == exit_failure,
                     "a known exit status");
    if (!clean_before) return 0;
    fuzzing::require(status == exit_bye, "a run on a clean knowledge base ends normally");
    fuzzing::require(clean_after_recovery(), "a clean knowledge base stays clean");
    // Saved at the end: the counters alone cover the knowledge base.
    {
        knowledge_files files;
        files.io = &real_file_calls();
        files.phrase = owned_file(real_file_calls(), ::open("DUVO1", O_RDONLY));
        files.context = owned_file(real_file_calls(), ::open("DUVO2", O_RDONLY));
        files.succession = owned_file(real_file_calls(), ::open("DUVO3", O_RDONLY));
        std::string text;
        if (FILE* f = std::fopen("DUVO4", "rb")) {
            char buffer[64];
            text.append(buffer, std::fread(buffer, 1, sizeof buffer, f));
            std::fclose(f);
        }
        std::optional<counters> saved = parse_counters(text);
        fuzzing::require(saved.has_value(), "the counters file reads back");
        fuzzing::require(check_knowledge_base(files, *saved).empty(),
                         "the saved counters cover the knowledge base");
        close_record_files(files);
    }
    return 0;
}
