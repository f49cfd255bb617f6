// Section 1, what a power cut costs to survive: a turn made durable (its records in the
// turn journal with one flush, then in place), beside the same turn without the journal
// and the floor, one flush of one record-sized write on this disk, turn by turn in the
// same loop. And duvokb teach of a one-line file as the program runs it, with the flushes
// it makes, beside a bare process start.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include "bench/bench_bases.h"
#include "bench/figures.h"
#include "console/text_normalisation.h"
#include "host/memory_files.h"
#include "init/initialise.h"
#include "inspector/inspector.h"
#include "knowledge/answer_choice.h"
#include "knowledge/knowledge_state.h"
#include "knowledge/learning.h"
#include "storage/knowledge_base.h"
#include "storage/turn_journal.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace duvo::bench {
namespace {

// The journal starts last, on the files already moved into the state that is returned. Bases with
// equal phrase counts seed their generators with the same arguments, whether durable or not.
knowledge_state open_state(const std::string& extension, bool durable) {
    opened_base opened = open_knowledge_base(extension, real_file_calls());
    knowledge_state state;
    state.files = std::move(opened.files);
    state.counts = opened.counts;
    seed_generator(state.generator, state.counts.phrase_count, 40000.0);
    if (durable) start_turn_journal(state.files);
    return state;
}

// The time runs from computing the key to the chosen answer and, for a durable turn, through
// `make_turns_durable`, so the journal's cost lies inside the figure. Learning comes first,
// because the answer is chosen from the state it leaves behind.
double one_turn(knowledge_state& state, const std::string& line, bool durable) {
    auto t0 = bench_clock::now();
    learn_sentence(state, sentence_key(line), line);
    const std::string answer = choose_answer(state);
    if (durable) make_turns_durable(state.files);
    if (answer.size() > phrase_text_length) throw std::runtime_error("impossible answer");
    return seconds_since(t0);
}

// Runs the program with its arguments to its end; the time it took.
double run_program(const std::vector<std::string>& arguments) {
    // The pointers borrow the text of `arguments`, which stays alive until the child has been
    // waited for; the closing null marks the end of the list for `posix_spawn`.
    std::vector<char*> argv;
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    auto t0 = bench_clock::now();
    pid_t pid = 0;
    // `posix_spawn` does not search PATH, so the first argument has to be a path to the program.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start " + arguments[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    const double took = seconds_since(t0);
    posix_spawn_file_actions_destroy(&actions);
    // Death by a signal and any non-zero status both throw. That includes status 3 of a teach,
    // which `teach_finished` would accept, so no partly stored run gets into the times.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(arguments[0] + " failed");
    return took;
}

}  // namespace

void measure_durable_turns(const options& opt, const std::vector<std::string>& samples) {
    progress("a durable turn, beside the turn without the journal and one flush");
    phrase_tree_image tree = build_phrase_tree(8000, shape::random, samples);
    // Two bases from one image: each turn changes its base, so the two sides need their own
    // copies. Given the same lines in the same order, they start alike and grow side by side.
    write_knowledge_base("DJA", tree.records, {}, {});
    write_knowledge_base("DJB", tree.records, {}, {});
    knowledge_state today = open_state("DJA", false);
    knowledge_state durable = open_state("DJB", true);
    const int floor_fd = ::open("FLOOR.BIN", O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (floor_fd < 0) throw std::runtime_error("cannot make the floor's file");
    const std::string record(phrase_record_length, 'x');
    const int turns = opt.quick ? 100 : 400;
    std::vector<double> today_times, durable_times, flush_times, sums;
    // Five rounds more than are kept: a quick run makes 105 and records 100.
    for (int i = 0; i < turns + 5; ++i) {
        const std::string& line = samples[static_cast<std::size_t>(i) % samples.size()];
        const double t = one_turn(today, line, false);
        const double d = one_turn(durable, line, true);
        auto t0 = bench_clock::now();
        // The offset wraps after 64 records, so round 64 writes at offset 0 again. From then on
        // the writes replace existing bytes and the file no longer grows, which leaves the flush
        // less to do for the file's size.
        if (::pwrite(floor_fd, record.data(), record.size(),
                     static_cast<off_t>((i % 64) * phrase_record_length)) !=
                static_cast<ssize_t>(record.size()) ||
            ::fsync(floor_fd) != 0)
            throw std::runtime_error("the floor's write failed");
        const double f = seconds_since(t0);
        // The warming-up turns have still been taught to both bases; only their times are dropped.
        if (i < 5) continue;  // warming up
        today_times.push_back(t);
        durable_times.push_back(d);
        flush_times.push_back(f);
        // Added within the round, since the median of sums is not the sum of medians: turns of 1,
        // 2, 9 and flushes of 9, 2, 1 have medians of 2 and 2, yet their sums 10, 4, 10 have a
        // median of 10.
        sums.push_back(t + f);
    }
    ::close(floor_fd);
    ::unlink("FLOOR.BIN");
    // Done after the loop, so that saving the counters is in no turn's time.
    save_counters(today.files, today.counts);
    save_counters(durable.files, durable.counts);

    row r = timed_row("1 durable turn, 8,000 random (journal, 1 flush)", durable_times, sums);
    r.target = "<= 1.5x (turn + flush)";
    // Judged on the medians alone: with a floor of 4 ms, 6 ms still passes and 6.1 ms does not.
    // The 99th percentiles are shown but decide nothing.
    r.met = median(durable_times) <= 1.5 * median(sums) ? "yes" : "no";
    table.push_back(r);
    row plain = timed_row("1 turn without the journal, 8,000 random", today_times, today_times);
    // `timed_row` wants a floor, so the row was given its own times; the columns are blanked
    // because a ratio of a row to itself says nothing.
    plain.floor_median = plain.floor_p99 = plain.ratio = "-";
    table.push_back(plain);
    row flush = timed_row("1 flush of a 162-byte write (floor)", flush_times, flush_times);
    flush.floor_median = flush.floor_p99 = flush.ratio = "-";
    table.push_back(flush);
    notes.push_back(
        "  durable turn: floor = the turn without the journal + one flush, measured turn by turn");

    // The flushes of a one-line teach, counted on the file calls in memory.
    progress("duvokb teach of a one-line file");
    int flushes = 0;
    {
        memory_files disk;
        const file_calls io = memory_file_calls(disk);
        knowledge_files made = create_knowledge_base("", io);
        close_record_files(made);
        put_file(disk, "one.txt", "Hello there, how are you today?\n");
        // Making the base goes through the same calls, so its flushes are taken off the total and
        // only those of the teach remain.
        const int before = calls_made(disk, file_call::fsync);
        std::ostringstream out, err;
        if (teach_command(io, "one.txt", "", out, err) != exit_done)
            throw std::runtime_error("teach failed");
        flushes = calls_made(disk, file_call::fsync) - before;
    }
    testing::put_file("ONE.TXT", "Hello there, how are you today?\n");
    // Makes the base that all the timed runs share; the time it returns is ignored. The base is
    // not made again between runs, so from the second run on the line has been taught before.
    run_program({opt.bin + "/duvoinit", "ONE"});
    const int runs = opt.quick ? 20 : 60;
    std::vector<double> teach_times, start_times;
    for (int i = 0; i < runs + 2; ++i) {
        const double t = run_program({opt.bin + "/duvokb", "teach", "ONE.TXT", "ONE"});
        const double s = run_program({"/bin/true"});
        // The first two pairs are left out as warming up, after both programs have run.
        if (i < 2) continue;
        teach_times.push_back(t);
        start_times.push_back(s);
    }
    // The number of flushes in the name comes from the run in memory above, while the times come
    // from the real program on the disk.
    row teach =
        timed_row("duvokb teach of a one-line file (" + std::to_string(flushes) + " flushes)",
                  teach_times, start_times);
    teach.target = "-";
    table.push_back(teach);
    notes.push_back("  one-line teach: floor = a bare process start (/bin/true)");
}

}  // namespace duvo::bench
