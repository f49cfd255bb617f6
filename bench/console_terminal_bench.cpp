// What the terminal costs: the bytes written to the terminal for a conversation turn, and
// the CPU used while the program waits for a key. Runs console_probe (built beside this
// benchmark) on a pseudo-terminal of its own.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "testing/pty_session.h"

using duvo::testing::pty_session;

namespace {

std::string probe_path() {
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "console_probe")
        .string();
}

const char* const sentences[] = {
    "how are you today",       "i am fine, thank you", "what is your name?",  "do you like music",
    "tell me a story, please", "why is the sky blue?", "good morning to you",
};

void conversation_turns(benchmark::State& state, const std::string& term) {
    pty_session program({probe_path(), "turn"}, term);
    // The screen is shown only when the program waits for a key, so the output of a key
    // or a turn is complete once the terminal falls quiet.
    const std::size_t first_screen = program.read_quiet(0.3).size();

    std::size_t turn = 0, answer_bytes = 0, typed_bytes = 0, typed_characters = 0;
    auto one_turn = [&](bool counted) {
        std::string sentence = sentences[turn++ % std::size(sentences)];
        for (char c : sentence) {
            program.send(std::string(1, c));
            std::size_t n = program.read_quiet(0.005).size();
            if (counted) typed_bytes += n;
        }
        program.send("\r");
        std::size_t n = program.read_quiet(0.03).size();
        if (counted) {
            answer_bytes += n;
            typed_characters += sentence.size();
        }
    };
    // Fill the window first, so that every measured turn scrolls it as a long
    // conversation does.
    for (int i = 0; i < 10; ++i) one_turn(false);
    for (auto _ : state) one_turn(true);

    const double turns = static_cast<double>(state.iterations());
    state.counters["answer_and_prompt_bytes"] = static_cast<double>(answer_bytes) / turns;
    state.counters["bytes_per_typed_char"] =
        static_cast<double>(typed_bytes) / static_cast<double>(typed_characters);
    state.counters["whole_turn_bytes"] = static_cast<double>(answer_bytes + typed_bytes) / turns;
    state.counters["first_screen_bytes"] = static_cast<double>(first_screen);
    program.send("bye\r");
    program.wait_exit();
}

struct cpu_use {
    double seconds = 0;  // time on a CPU
    long wakeups = 0;    // voluntary context switches: each sleep and wake-up
};

cpu_use cpu_of(pid_t pid) {
    cpu_use use;
    std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
    double nanoseconds = 0;
    schedstat >> nanoseconds;
    use.seconds = nanoseconds / 1e9;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            use.wakeups = std::stol(line.substr(line.find(':') + 1));
    return use;
}

void idle_wait(benchmark::State& state) {
    const auto wait = std::chrono::seconds(state.range(0));
    double cpu_seconds = 0;
    long wakeups = 0;
    for (auto _ : state) {
        pty_session program({probe_path(), "keys"}, "xterm-256color");
        program.read_until("COUNT 0", 10, true);
        program.read_quiet(0.2);
        cpu_use before = cpu_of(program.pid());
        std::this_thread::sleep_for(wait);
        cpu_use after = cpu_of(program.pid());
        cpu_seconds += after.seconds - before.seconds;
        wakeups += after.wakeups - before.wakeups;
        program.send("\x04");
        program.wait_exit();
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["cpu_ms_while_waiting"] = cpu_seconds * 1000 / runs;
    state.counters["wakeups_while_waiting"] = static_cast<double>(wakeups) / runs;
}

}  // namespace

BENCHMARK_CAPTURE(conversation_turns, xterm_256color, std::string("xterm-256color"))
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(conversation_turns, tmux_256color, std::string("tmux-256color"))
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(conversation_turns, screen, std::string("screen"))
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(conversation_turns, linux, std::string("linux"))
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(idle_wait)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
