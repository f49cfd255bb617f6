// Faults of real files: a full disk (the file-size limit), a directory that cannot be
// written, a file replaced by a directory; and, where the machine gives no real way, an
// injected file layer. Whole runs of the conversation program through the headless
// driver: each shows the failure report (or the data-file error at start-up) on the
// screen and ends with a non-zero status, and the knowledge base still checks clean after
// the recovery, holding what was learned before the fault. The real duvo meets a full
// disk too.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "host/memory_files.h"
#include "init/initialise.h"
#include "storage/records.h"
#include "testing/status_file.h"
#include "testing/tmux_session.h"
#include "tests/conversation_fixture.h"
#include "tests/reliability_fixture.h"

using namespace duvo;
using namespace duvo::testing;

namespace {

void fresh_base() {
    knowledge_files made = create_knowledge_base("", real_file_calls());
    close_record_files(made);
}

// What a run showed at its end, as one number: the failure number of the failure report
// on the screen (exit status "failure"), -1 for the data-file error on the screen (exit
// status "data-file error"), 0 for a normal end; 1000 + the exit status for anything else.
int shown_outcome(const conversation_run& run) {
    std::string text;
    for (int row = 1; row <= screen_rows; ++row) text += row_of(run.final_screen(), row) + "\n";
    if (run.status == exit_data_file_error &&
        text.rfind("ERROR: PLEASE CHECK MY DATA FILES\n", 0) == 0)
        return -1;
    const auto at = text.find("Error");
    if (run.status == exit_failure && at != std::string::npos) {
        int number = 0;
        if (std::sscanf(text.c_str() + at, "Error %d  at pgm-ctr:", &number) == 1) return number;
    }
    if (run.status == exit_bye && at == std::string::npos) return 0;
    return 1000 + run.status;
}

// The sample conversation, then "BYE", as a whole run of the conversation program over
// the knowledge base in the current directory; what it showed at its end.
int converse_and_save(const file_calls& io = real_file_calls(),
                      const std::function<void(conversation_run&)>& prepare = {}) {
    conversation_run run(false);
    run.files = &io;
    std::vector<std::string> lines = sample_lines();
    lines.push_back("BYE");
    run.script(lines);
    if (prepare) prepare(run);
    run.run();
    return shown_outcome(run);
}

// The four files and nothing else: no temporary counters file is left behind.
std::vector<std::string> directory_names() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("."))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}
const std::vector<std::string> four_files{"DUVO1", "DUVO2", "DUVO3", "DUVO4"};
const std::vector<std::string> four_and_journal{"DUVO1", "DUVO2", "DUVO3", "DUVO4", "DUVOJ"};

// After recovery: no problem, and at least `learned` phrases kept.
void expect_recovered(int at_least_phrases = 1) {
    checked_base after = check_after_recovery();
    EXPECT_EQ(after.problems, std::vector<std::string>{});
    EXPECT_GE(after.counts.phrase_count, at_least_phrases);
}

int phrase_records_on_disk() {
    return records_held(static_cast<std::int64_t>(std::filesystem::file_size("DUVO1")),
                        phrase_record_length);
}

}  // namespace

// A full disk: the file-size limit stops a record write part-way (a short write) or at
// once (EFBIG). SIGXFSZ is ignored so the fault arrives as an error: failure 61.
TEST(FaultInjection, FullDiskFromTheFileSizeLimit) {
    struct limit_case {
        const char* name;
        long extra_bytes;  // limit = the phrase file as it was before the run + this
    } cases[] = {
        {"at once", 0},
        {"a record written part-way", 100},
        {"some turns later", 162 * 4 + 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        fresh_base();
        {
            knowledge_state state = open_state();
            take_turns(state, {"Hello", "What?"});
            save_counters(state.files, state.counts);
        }
        const std::string counters_before = file_bytes("DUVO4");
        const auto limit = static_cast<rlim_t>(std::filesystem::file_size("DUVO1") + c.extra_bytes);
        int status = in_child([&] {
            signal(SIGXFSZ, SIG_IGN);
            rlimit r{limit, limit};
            if (setrlimit(RLIMIT_FSIZE, &r) != 0) return 97;
            return converse_and_save();
        });
        EXPECT_EQ(status, failure_disk_full);
        EXPECT_EQ(file_bytes("DUVO4"), counters_before);  // not saved on this path
        // The turn journal, where it holds turns, stays for the next open to write them.
        EXPECT_TRUE(directory_names() == four_files || directory_names() == four_and_journal);
        // What was learned before the fault is kept: the recovery finds it.
        expect_recovered(phrase_records_on_disk());
        EXPECT_EQ(directory_names(), four_files);
    }
}

// duvoinit on a full disk: the failure report, not a silent end by SIGXFSZ. The new
// counters are written first (aside), so that is where the disk is found full.
TEST(FaultInjection, DuvoinitOnAFullDisk) {
    temp_dir dir;
    int status = -1;
    const std::string output = run_command(
        "ulimit -f 0; " + shell_quote(std::string(DUVO_BIN_DIR) + "/duvoinit") + " </dev/null 2>&1",
        &status);
    EXPECT_EQ(status, 1);
    const std::string report = output.substr(0, output.find('\n', 29) + 1);
    EXPECT_EQ(report, "CREATING DUVO DATA FILES....\nError 61  at pgm-ctr:" +
                          report.substr(report.rfind(':') + 1));
    EXPECT_EQ(output.substr(report.size()), "duvoinit: DUVO4: File too large\n");
    EXPECT_TRUE(std::filesystem::is_empty("."));  // the files it had made went again
}

// The counters file cannot be replaced when the disk fills while it is written: the old
// counters stay whole, the temporary file goes, and the recovery finds what the run learned.
TEST(FaultInjection, FullDiskWhileTheCountersAreSaved) {
    temp_dir dir;
    fresh_base();
    const std::string counters_before = file_bytes("DUVO4");
    int status = in_child([] {
        signal(SIGXFSZ, SIG_IGN);
        // The disk fills as the counters' new file is made, once every record is in place.
        struct filling_disk {
            const file_calls* below = &real_file_calls();
        } layer;
        file_calls calls = forwarding_calls(layer);
        calls.open = [](void* context, const char* path, int flags, mode_t mode) {
            const file_calls& below = *static_cast<filling_disk*>(context)->below;
            if (std::string_view(path).ends_with("DUVO4.new")) {
                rlimit r{10, 10};  // the counters line is 33 bytes
                if (setrlimit(RLIMIT_FSIZE, &r) != 0) _exit(97);
            }
            return below.open(below.context, path, flags, mode);
        };
        return converse_and_save(calls);
    });
    EXPECT_EQ(status, failure_disk_full);
    EXPECT_EQ(file_bytes("DUVO4"), counters_before);
    EXPECT_EQ(directory_names(), four_files);
    expect_recovered(phrase_records_on_disk());
    EXPECT_GT(phrase_records_on_disk(), 5);
}

// A directory in which no file can be created: the counters cannot be replaced at the end
// (failure 75), and duvoinit cannot start a knowledge base there. Root writes everywhere,
// so the run is made as the user nobody then.
TEST(FaultInjection, ADirectoryThatCannotBeWritten) {
    temp_dir dir;
    fresh_base();
    const std::string counters_before = file_bytes("DUVO4");
    const bool root = getuid() == 0;
    if (root) {
        for (const auto& name : four_files) ASSERT_EQ(chown(name.c_str(), 65534, 65534), 0);
    }
    std::filesystem::permissions(
        ".", std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                 std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                 std::filesystem::perms::others_exec);
    if (!root)
        std::filesystem::permissions(".", std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::remove);
    auto as_user = [root](const std::function<int()>& body) {
        return in_child([&] {
            if (root && (setgid(65534) != 0 || setuid(65534) != 0)) return 96;
            return body();
        });
    };
    // No file can be made beside the counters file: it is rewritten in place, and the
    // conversation's counters are saved all the same.
    EXPECT_EQ(as_user([] { return converse_and_save(); }), 0);
    EXPECT_EQ(directory_names(), four_files);
    const std::optional<counters> saved = parse_counters(file_bytes("DUVO4"));
    ASSERT_TRUE(saved.has_value()) << file_bytes("DUVO4");
    EXPECT_EQ(file_bytes("DUVO4"), encode_counters(*saved));
    EXPECT_GT(saved->phrase_count, 5);
    EXPECT_NE(file_bytes("DUVO4"), counters_before);

    // duvoinit, as a program, over a directory where the files do not exist yet.
    std::filesystem::create_directory("empty");
    std::filesystem::permissions(
        "empty", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
                     std::filesystem::perms::others_read | std::filesystem::perms::others_exec);
    int status = as_user([] {
        if (chdir("empty") != 0) return 95;
        std::string output = run_command(std::string(DUVO_BIN_DIR) + "/duvoinit </dev/null 2>&1");
        return output.find("Error 75 ") != std::string::npos ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(std::filesystem::is_empty("empty"));
    std::filesystem::remove("empty");

    std::filesystem::permissions(".", std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
    expect_recovered(phrase_records_on_disk());
    EXPECT_GT(phrase_records_on_disk(), 5);
}

// A knowledge-base file replaced by a directory: at start-up the data-file error, with
// nothing created or changed; the counters file replaced by one during the run, the
// failure at the end, which writes nothing and keeps the turns in the journal.
TEST(FaultInjection, AFileReplacedByADirectory) {
    for (const std::string& name : four_files) {
        SCOPED_TRACE(name);
        temp_dir dir;
        fresh_base();
        std::filesystem::remove(name);
        std::filesystem::create_directory(name);
        EXPECT_EQ(converse_and_save(), -1);
        EXPECT_EQ(directory_names(), four_files);
        EXPECT_TRUE(std::filesystem::is_empty(name));
    }

    temp_dir dir;
    fresh_base();
    const std::string counters_before = file_bytes("DUVO4");
    EXPECT_EQ(converse_and_save(real_file_calls(),
                                [](conversation_run& run) {
                                    run.keys.on_key = [&run] {
                                        if (run.keys.size() != 4) return;  // before "BYE"
                                        std::filesystem::rename("DUVO4", "DUVO4.kept");
                                        std::filesystem::create_directory("DUVO4");
                                    };
                                }),
              failure_file_not_found);
    std::filesystem::remove("DUVO4");
    std::filesystem::rename("DUVO4.kept", "DUVO4");
    EXPECT_EQ(directory_names(), four_and_journal);
    EXPECT_EQ(file_bytes("DUVO4"), counters_before);
    expect_recovered(phrase_records_on_disk());
    EXPECT_EQ(directory_names(), four_files);
    EXPECT_GT(phrase_records_on_disk(), 5);
}

// Faults the machine gives no real way to make: a failing read, a full disk (ENOSPC), a
// journal that cannot be written or flushed, a failing flush or rename at the end, a lock
// or a length that cannot be had at start-up. The knowledge base is in memory, where any
// call can be made to fail; each fault is counted from its moment: the opening, the first
// line, or "BYE".
TEST(FaultInjection, AnInjectedFileLayer) {
    enum class moment { opening, first_line, bye };
    struct fault_case {
        const char* name;
        moment from;
        file_call call;
        int fail_at;
        int error;
        int expected;  // the failure number, or -1 for the data-file error
        long short_write = -1;
    } cases[] = {
        // The first turn appends three records (a phrase, a context, a succession) before
        // its entry goes to the journal.
        {"a record read fails", moment::first_line, file_call::pread, 30, EIO,
         failure_disk_not_ready},
        {"the disk is full", moment::first_line, file_call::pwrite, 1, ENOSPC, failure_disk_full},
        {"the disk quota is used up", moment::first_line, file_call::pwrite, 2, EDQUOT,
         failure_disk_full},
        {"a record written part-way", moment::first_line, file_call::pwrite, 3, EIO,
         failure_disk_full, 100},
        {"the journal cannot be written", moment::first_line, file_call::pwrite, 4, EIO,
         failure_disk_not_ready},
        {"the journal cannot be flushed", moment::first_line, file_call::fsync, 1, EIO,
         failure_disk_not_ready},
        {"the journal cannot be flushed later on", moment::first_line, file_call::fsync, 5, EIO,
         failure_disk_not_ready},
        {"the counters line written part-way", moment::bye, file_call::write, 1, EIO,
         failure_disk_full, 10},
        {"a record file cannot be flushed at the end", moment::bye, file_call::fsync, 2, EIO,
         failure_disk_not_ready},
        // Three record files and the folder flushed, then the counters' new file.
        {"the counters cannot be flushed", moment::bye, file_call::fsync, 5, EIO,
         failure_disk_not_ready},
        {"the counters cannot be renamed", moment::bye, file_call::rename, 1, EIO,
         failure_disk_not_ready},
        {"no lock to be had", moment::opening, file_call::lock, 1, ENOLCK, -1},
        {"no length to be had", moment::opening, file_call::fstat, 1, EIO, -1},
        {"the start-up read fails", moment::opening, file_call::pread, 1, EIO, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        memory_files disk;
        const file_calls io = memory_file_calls(disk);
        knowledge_files made = create_knowledge_base("", io);
        close_record_files(made);
        const std::string counters_before = file_text(disk, "DUVO4");
        const file_fault fault{calls_of({c.call}), c.fail_at, c.error, c.short_write};
        if (c.from == moment::opening) inject_fault(disk, fault);
        const int got = converse_and_save(io, [&](conversation_run& run) {
            std::size_t handed = 0;
            run.keys.on_key = [&run, &disk, &c, fault, handed]() mutable {
                const std::size_t line = c.from == moment::bye ? run.line_starts.size() - 2 : 0;
                if (c.from != moment::opening && handed == run.line_starts.at(line))
                    inject_fault(disk, fault);
                ++handed;
            };
        });
        EXPECT_GE(disk.counted, c.fail_at);  // the fault was reached
        clear_fault(disk);
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(file_text(disk, "DUVO4"), counters_before);
        checked_base after = check_after_recovery("", io);
        EXPECT_EQ(after.problems, std::vector<std::string>{});
        // A turn journal that holds turns stays for that opening to write them; then
        // nothing is left beside the four files.
        EXPECT_EQ(file_names(disk), four_files);
        EXPECT_GE(after.counts.phrase_count,
                  records_held(static_cast<std::int64_t>(file_text(disk, "DUVO1").size()),
                               phrase_record_length));
    }
}

// The order of the end of a run: the record files flushed, the counters line written to a
// temporary file and flushed, renamed over the counters file, then the directory flushed;
// the lock is given up only after all that.
TEST(FaultInjection, SavingFlushesTheRecordsThenReplacesTheCountersThenFlushesTheDirectory) {
    memory_files disk;
    const file_calls io = memory_file_calls(disk);
    knowledge_files made = create_knowledge_base("", io);
    close_record_files(made);
    std::vector<std::string> log;
    disk.log = &log;
    knowledge_state state = open_state(io);
    take_turns(state, {"Hello"});
    const std::string p = std::to_string(state.files.phrase.fd),
                      c = std::to_string(state.files.context.fd),
                      s = std::to_string(state.files.succession.fd);
    log.clear();
    save_counters(state.files, state.counts);
    ASSERT_EQ(log.size(), 16u);
    // The old counters file is opened first (without truncating it), for its mode and
    // owner, and stays open until the new one is in its place.
    const std::string o = log[3].substr(log[3].rfind(' ') + 1);
    const std::string t = log[4].substr(log[4].rfind(' ') + 1);
    const std::string d = log[9].substr(log[9].rfind(' ') + 1);
    EXPECT_EQ(log, (std::vector<std::string>{
                       "fsync " + p, "fsync " + c, "fsync " + s,           //
                       "open DUVO4 " + o,                                  //
                       "open DUVO4.new " + t, "write " + t, "fsync " + t,  //
                       "close " + t, "rename DUVO4.new DUVO4",             //
                       "open . " + d, "fsync " + d, "close " + d,          //
                       "close " + o,                                       //
                       "close " + p, "close " + c, "close " + s,           //
                   }));
    EXPECT_EQ(file_text(disk, "DUVO4"), encode_counters({2, 1, 1}));
    // The lock is given up with the files: the next run takes it.
    EXPECT_EQ(check_after_recovery("", io).problems, std::vector<std::string>{});
}

// The real duvo on a disk that fills up (the file-size limit of its shell, 1024 bytes:
// room for six phrase records, and for the turn journal of a turn or two): the failure report
// on the screen, a non-zero exit, and what was learned before is kept.
TEST(FaultInjection, TheRealProgramOnAFullDisk) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    temp_dir dir;
    fresh_base();
    const std::string counters_before = file_bytes("DUVO4");
    const status_file status(dir.path().string() + ".status");
    tmux_session term("sh -c 'ulimit -f 2; exec " +
                          shell_quote(std::string(DUVO_BIN_DIR) + "/duvo") + "'" + status.noted() +
                          "; exec sleep 60",
                      dir.path().string());
    ASSERT_TRUE(term.wait_for_text("<< PRESS ANY KEY TO CONTINUE >>"));
    term.keys({"Enter"});
    int row = 3;
    for (const char* line : {"Apple", "Banana", "Cherry", "Date", "Elder", "Fig"}) {
        ASSERT_TRUE(term.wait_for([&](const auto& rows) { return rows[row - 1] == ">"; })) << line;
        term.type(line);
        term.keys({"Enter"});
        row += 3;
    }
    // The sixth new phrase is record 7, which no longer fits.
    ASSERT_TRUE(term.wait_for_text("Error 61  at pgm-ctr:"));
    EXPECT_EQ(status.wait(), exit_failure);
    EXPECT_EQ(file_bytes("DUVO4"), counters_before);
    // The journal holds the turns before: the next open writes them and removes it.
    EXPECT_EQ(directory_names(), four_and_journal);
    checked_base after = check_after_recovery();
    EXPECT_EQ(after.problems, std::vector<std::string>{});
    EXPECT_EQ(after.counts.phrase_count, 6);  // Apple to Elder kept
    EXPECT_EQ(directory_names(), four_files);
}
