// Sections 2, 4 and 5 on the real duvo at a terminal: from the key that leaves the title
// screen to the greeting, its peak memory, the bytes of an ordinary turn and the processor
// time while it waits for a key.
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "bench/bench_bases.h"
#include "bench/figures.h"
#include "storage/records.h"
#include "testing/pty_session.h"

namespace duvo::bench {
namespace {

// Characters a terminal shows, with control characters and escape sequences left out.
std::size_t shown_characters(std::string_view bytes) {
    std::size_t shown = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        // An ESC as the very last byte fails this test and is dropped below as a control
        // character.
        if (c == 0x1b && i + 1 < bytes.size()) {
            // Takes the byte after ESC as well, which is all there is to a two-byte sequence such
            // as ESC 7.
            char kind = bytes[++i];
            if (kind == '[') {  // CSI: parameters, then one final byte 0x40..0x7e
                while (i + 1 < bytes.size() && !(bytes[i + 1] >= 0x40 && bytes[i + 1] <= 0x7e)) ++i;
                // Steps onto the final byte, and the loop's own increment then passes it. In ESC [
                // 1 ; 3 1 m H i the index stops on m, and only H and i are counted.
                ++i;
            } else if (kind == ']') {  // OSC: up to BEL or ESC backslash
                while (i + 1 < bytes.size() && bytes[i + 1] != '\a' && bytes[i + 1] != 0x1b) ++i;
                ++i;
            } else if (kind == '(' || kind == ')' || kind == '#') {
                // These sequences have a third byte, as in ESC ( B, which must not count as a
                // shown letter.
                ++i;
            }
            continue;
        }
        if (c < 0x20 || c == 0x7f) continue;
        // Counting only the first byte makes a two-byte letter such as é one character.
        if ((c & 0xc0) == 0x80) continue;  // the rest of a UTF-8 character
        ++shown;
    }
    return shown;
}

// Phrases of the full base that a user can type as they stand.
std::vector<std::string> typeable_phrases(const std::vector<std::string>& samples) {
    phrase_tree_image tree = build_phrase_tree(largest_record_number, shape::random, samples, 777);
    // All of these are single bytes, so measure_duvo can send a phrase byte by byte with each byte
    // standing for one key.
    const std::string accepted =
        " 0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz!():;',./?-";
    std::vector<std::string> phrases;
    // Steps of 97 spread the choice over the tree instead of taking neighbouring records, up to
    // 200 phrases. Starting at 2 leaves out record 1, whose follow list measure_teach reads as the
    // greeting's.
    for (int n = 2; n <= tree.count() && phrases.size() < 200; n += 97) {
        const std::string& text = tree.records[static_cast<std::size_t>(n)].text;
        if (text.size() <= 60 && text.find_first_not_of(accepted) == std::string::npos)
            phrases.push_back(text);
    }
    return phrases;
}

// The time from the key on the title screen to the greeting, beside the in-process opening
// (the row named `opening`), whose floor it shares.
void add_greeting_row(const std::string& figure, const std::vector<double>& greeting_times,
                      const std::string& opening) {
    // The ratio is not set in this row. The target is judged by the median alone; p99 is only
    // shown.
    row start;
    start.figure = figure;
    start.median = time_text(median(greeting_times));
    start.p99 = time_text(p99(greeting_times));
    start.target = "< 50 ms";
    start.met = median(greeting_times) < 0.050 ? "yes" : "no";
    // The opening's row must already be in the table under exactly this name. Otherwise nothing
    // matches and the floor cells are not filled, without any error.
    for (const row& r : table)
        if (r.figure == opening) {
            start.floor_median = r.floor_median;
            start.floor_p99 = r.floor_p99;
        }
    table.push_back(start);
}

}  // namespace

// Every run starts a new duvo and times its greeting. Only the first run goes on to the turns, the
// idle wait and the memory figures, so those come from a single process.
void measure_duvo(const options& opt, const std::vector<std::string>& samples) {
    const std::string duvo_program = opt.bin + "/duvo";
    const std::string directory = std::filesystem::current_path().string();
    const std::vector<std::string> sentences = typeable_phrases(samples);
    const int starts = opt.quick ? 3 : 10;
    const int turns = opt.quick ? 8 : 20;
    const int idle_seconds = 10;

    std::vector<double> greeting_times, turn_bytes, turn_floor;
    long title_peak = 0, run_peak = 0;
    // Minus one marks a value not yet measured; for the nanoseconds it can stay so to the end, and
    // the note on them is then left out.
    long idle_ticks = -1;
    long long idle_nanoseconds = -1;
    for (int run = 0; run < starts; ++run) {
        if (run == 0)
            progress("duvo on a terminal: start-up, " + std::to_string(turns) + " turns, " +
                     std::to_string(idle_seconds) + " s waiting for a key");
        duvo::testing::pty_session duvo({duvo_program, full_extension}, "xterm-256color",
                                        directory);
        if (!duvo.wait_for("CONTINUE")) throw std::runtime_error("duvo showed no title screen");
        // Lets the title screen finish drawing, so that its last output is not taken for an answer
        // to the key.
        duvo.settle(20);
        // VmHWM is a peak and does not fall as memory is given back, so the title screen's share
        // has to be read before the key is sent.
        if (run == 0) title_peak = duvo.status_kib("VmHWM");
        // The greeting is looked for only from here on, so text already on the title screen cannot
        // end the timing early.
        std::size_t mark = duvo.output().size();
        auto t0 = bench_clock::now();
        duvo.send(" ");
        if (!duvo.wait_for("DUVO!", mark)) throw std::runtime_error("duvo showed no greeting");
        greeting_times.push_back(seconds_since(t0));
        duvo.settle(20);

        if (run == 0) {
            // The first turns fill the window; only the turns after them, which scroll it
            // as every turn of a longer conversation does, are counted.
            const int filling = 8;
            for (int t = 0; t < filling + turns; ++t) {
                const std::string& typed =
                    sentences[static_cast<std::size_t>(t) % sentences.size()];
                mark = duvo.output().size();
                // Each key is sent alone and its output awaited, as with a person typing. Sent in
                // one go, the keys could be answered by fewer redraws and the turn would look
                // cheaper.
                for (char c : typed) {
                    duvo.send(std::string_view(&c, 1));
                    duvo.settle(3);
                }
                // Separates the echo of the typing from the answer, as the floor below counts the
                // two differently.
                const std::size_t before_enter = duvo.output().size();
                duvo.send("\r");
                duvo.settle(30);
                const std::string_view all = duvo.output();
                if (t < filling) continue;
                // The whole turn, from the first key to the end of the answer, with all escape
                // sequences.
                turn_bytes.push_back(static_cast<double>(all.size() - mark));
                // The least a turn could send: one byte for each typed character and one for each
                // character shown after Enter. Typing 12 characters and showing 40 gives a floor
                // of 52 B.
                turn_floor.push_back(
                    static_cast<double>(typed.size() + shown_characters(all.substr(before_enter))));
            }
            // Both counters are cumulative, so they are read before and after the wait and
            // subtracted.
            const long ticks0 = duvo.cpu_ticks();
            const long long ns0 = duvo.cpu_nanoseconds();
            auto idle_start = bench_clock::now();
            while (seconds_since(idle_start) < idle_seconds) duvo.take_output(100);
            idle_ticks = duvo.cpu_ticks() - ticks0;
            // A negative first reading means that there is no such counter to use, and
            // idle_nanoseconds then keeps its -1.
            if (ns0 >= 0) idle_nanoseconds = duvo.cpu_nanoseconds() - ns0;
            // Read last, so the peak covers the greeting, all the turns and the wait.
            run_peak = duvo.status_kib("VmHWM");
        }
        // Every run must end in an orderly way; any exit status but 0 stops the benchmark.
        duvo.send("BYE\r");
        if (duvo.wait_exit() != 0) throw std::runtime_error("duvo did not end with BYE");
    }

    add_greeting_row("2 start-up: duvo, key to greeting", greeting_times,
                     "2 start-up: open full base + scan + check");

    row memory;
    memory.figure = "4 duvo peak memory (VmHWM), full base";
    memory.median = mib_text(run_peak);
    // The floor is the same process's own peak at the title screen, so the ratio shows what the
    // conversation adds.
    memory.floor_median = mib_text(title_peak);
    memory.ratio = fixed(static_cast<double>(run_peak) / static_cast<double>(title_peak), 2);
    memory.target = "< 8 MiB";
    // run_peak is in KiB, so the limit of 8 MiB is 8192.
    memory.met = run_peak < 8 * 1024 ? "yes" : "no";
    table.push_back(memory);

    row bytes;
    bytes.figure = "5 terminal bytes per ordinary turn";
    bytes.median = fixed(median(turn_bytes), 0) + " B";
    bytes.p99 = fixed(p99(turn_bytes), 0) + " B";
    bytes.floor_median = fixed(median(turn_floor), 0) + " B";
    bytes.floor_p99 = fixed(p99(turn_floor), 0) + " B";
    bytes.ratio = fixed(median(turn_bytes) / median(turn_floor), 2);
    bytes.target = "< 300 B";
    // With 8 or 20 turns p99 is the largest of them, so a single counted turn of 300 bytes or more
    // is enough for "no".
    bytes.met = median(turn_bytes) < 300 && p99(turn_bytes) < 300 ? "yes" : "no";
    table.push_back(bytes);

    row idle;
    idle.figure = "5 CPU while waiting " + std::to_string(idle_seconds) + " s for a key";
    const long tick = sysconf(_SC_CLK_TCK);
    // Ticks become milliseconds through the system's ticks per second: at 100 a second, one tick
    // shows as 10 ms.
    idle.median =
        fixed(static_cast<double>(idle_ticks) * 1000.0 / static_cast<double>(tick), 0) + " ms";
    idle.floor_median = "0 ms";
    idle.target = "0";
    // Even one tick fails. Work too short to show up as a tick passes here, which is why the finer
    // nanosecond figure goes into a note.
    idle.met = idle_ticks == 0 ? "yes" : "no";
    table.push_back(idle);
    if (idle_nanoseconds >= 0)
        notes.push_back("  idle wait: utime+stime " + std::to_string(idle_ticks) + " ticks; " +
                        fixed(static_cast<double>(idle_nanoseconds) / 1e3, 0) +
                        " us on a processor (schedstat)");
}

// Needs the base that make_taught_base leaves under taught_extension. The start-up is timed step
// for step as in measure_duvo, so the two greeting rows can be compared.
void measure_taught_greeting(const options& opt) {
    const std::string directory = std::filesystem::current_path().string();
    const int starts = opt.quick ? 3 : 10;
    progress("duvo on a terminal: start-up on the taught base");
    std::vector<double> greeting_times;
    for (int run = 0; run < starts; ++run) {
        duvo::testing::pty_session duvo({opt.bin + "/duvo", taught_extension}, "xterm-256color",
                                        directory);
        if (!duvo.wait_for("CONTINUE")) throw std::runtime_error("duvo showed no title screen");
        duvo.settle(20);
        const std::size_t mark = duvo.output().size();
        auto t0 = bench_clock::now();
        duvo.send(" ");
        if (!duvo.wait_for("DUVO!", mark)) throw std::runtime_error("duvo showed no greeting");
        greeting_times.push_back(seconds_since(t0));
        duvo.settle(20);
        duvo.send("BYE\r");
        if (duvo.wait_exit() != 0) throw std::runtime_error("duvo did not end with BYE");
    }
    // The row for opening the taught base has to be in the table by now, since the floor is copied
    // from it. With at most 10 starts, p99 is the slowest one.
    add_greeting_row("2 start-up: duvo, key to greeting, taught base", greeting_times,
                     "2 start-up: open taught base + scan + check");
}

}  // namespace duvo::bench
