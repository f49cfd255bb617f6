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

#include "init/initialise.h"
#include "knowledge/records.h"
#include "testing/tmux_session.h"
#include "tests/conversation_fixture.h"
#include "tests/reliability_fixture.h"

using namespace duvo;
using namespace duvo::testing;

namespace {

void fresh_base() {
    knowledge_files made = create_knowledge_base("");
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
        EXPECT_EQ(directory_names(), four_files);
        // What was learned before the fault is kept: the recovery finds it.
        expect_recovered(phrase_records_on_disk());
    }
}

// duvoinit on a full disk: the failure report, not a silent end by SIGXFSZ.
TEST(FaultInjection, DuvoinitOnAFullDisk) {
    temp_dir dir;
    int status = -1;
    const std::string output =
        run_command("ulimit -f 0; " + shell_quote(std::string(DUVO_BIN_DIR) + "/duvoinit") +
                        " </dev/null 2>&1",
                    &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(output, "CREATING DUVO DATA FILES....\nError 61  at pgm-ctr:" +
                          output.substr(output.rfind(':') + 1));
}

// The counters file cannot be replaced when the disk fills while it is written: the old
// counters stay whole, the temporary file goes, and the recovery finds what the run learned.
TEST(FaultInjection, FullDiskWhileTheCountersAreSaved) {
    temp_dir dir;
    fresh_base();
    const std::string counters_before = file_bytes("DUVO4");
    int status = in_child([] {
        signal(SIGXFSZ, SIG_IGN);
        return converse_and_save(real_file_calls(), [](conversation_run& run) {
            run.keys.on_key = [&run] {
                if (run.keys.size() != 4) return;  // "BYE" and Enter still to come
                rlimit r{10, 10};                  // the counters line is 33 bytes
                if (setrlimit(RLIMIT_FSIZE, &r) != 0) _exit(97);
            };
        });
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
    std::filesystem::permissions(".", std::filesystem::perms::owner_all |
                                          std::filesystem::perms::group_read |
                                          std::filesystem::perms::group_exec |
                                          std::filesystem::perms::others_read |
                                          std::filesystem::perms::others_exec);
    if (!root) std::filesystem::permissions(".", std::filesystem::perms::owner_write,
                                            std::filesystem::perm_options::remove);
    auto as_user = [root](const std::function<int()>& body) {
        return in_child([&] {
            if (root && (setgid(65534) != 0 || setuid(65534) != 0)) return 96;
            return body();
        });
    };
    EXPECT_EQ(as_user([] { return converse_and_save(); }), failure_access_denied);
    EXPECT_EQ(file_bytes("DUVO4"), counters_before);
    EXPECT_EQ(directory_names(), four_files);

    // duvoinit, as a program, over a directory where the files do not exist yet.
    std::filesystem::create_directory("empty");
    std::filesystem::permissions("empty", std::filesystem::perms::owner_read |
                                              std::filesystem::perms::owner_exec |
                                              std::filesystem::perms::others_read |
                                              std::filesystem::perms::others_exec);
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
// failure at the end.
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
              failure_access_denied);
    std::filesystem::remove("DUVO4");
    std::filesystem::rename("DUVO4.kept", "DUVO4");
    EXPECT_EQ(directory_names(), four_files);
    EXPECT_EQ(file_bytes("DUVO4"), counters_before);
    expect_recovered(phrase_records_on_disk());
    EXPECT_GT(phrase_records_on_disk(), 5);
}

// Faults the machine gives no real way to make: a failing read, a full disk (ENOSPC), a
// failing flush or rename at the end, a lock or a length that cannot be had at start-up.
namespace {

struct injected {
    static inline int calls = 0;         // calls of the faulty kind so far
    static inline int fail_at = 0;       // the call (1-based) that fails; 0 = none
    static inline int error = EIO;
    static bool now() { return fail_at != 0 && ++calls == fail_at; }
};

file_calls faulty(const char* which) {
    file_calls io = real_file_calls();
    const std::string kind = which;
    if (kind == "pread")
        io.pread = [](int fd, void* b, size_t n, off_t at) -> ssize_t {
            if (injected::now()) return errno = injected::error, -1;
            return real_file_calls().pread(fd, b, n, at);
        };
    if (kind == "pwrite")
        io.pwrite = [](int fd, const void* b, size_t n, off_t at) -> ssize_t {
            if (injected::now()) return errno = injected::error, -1;
            return real_file_calls().pwrite(fd, b, n, at);
        };
    if (kind == "fsync")
        io.fsync = [](int fd) {
            if (injected::now()) return errno = injected::error, -1;
            return real_file_calls().fsync(fd);
        };
    if (kind == "rename")
        io.rename = [](const char* from, const char* to) {
            if (injected::now()) return errno = injected::error, -1;
            return real_file_calls().rename(from, to);
        };
    if (kind == "flock")
        io.flock = [](int fd, int operation) {
            if (injected::now()) return errno = injected::error, -1;
            return real_file_calls().flock(fd, operation);
        };
    if (kind == "fstat")
        io.fstat = [](int fd, struct stat* status) {
            if (injected::now()) return errno = injected::error, -1;
            return real_file_calls().fstat(fd, status);
        };
    return io;
}

}  // namespace

TEST(FaultInjection, AnInjectedFileLayer) {
    struct fault_case {
        const char* name;
        const char* call;
        int fail_at;
        int error;
        int expected;  // the failure number, or -1 for the data-file error
    } cases[] = {
        {"a record read fails", "pread", 30, EIO, failure_disk_not_ready},
        {"the disk is full", "pwrite", 12, ENOSPC, failure_disk_full},
        {"the disk quota is used up", "pwrite", 5, EDQUOT, failure_disk_full},
        {"a record file cannot be flushed at the end", "fsync", 2, EIO, failure_disk_not_ready},
        {"the counters cannot be flushed", "fsync", 4, EIO, failure_disk_not_ready},
        {"the counters cannot be renamed", "rename", 1, EIO, failure_disk_not_ready},
        {"no lock to be had", "flock", 1, ENOLCK, -1},
        {"no length to be had", "fstat", 1, EIO, -1},
        {"the start-up read fails", "pread", 1, EIO, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        fresh_base();
        const std::string counters_before = file_bytes("DUVO4");
        const file_calls io = faulty(c.call);
        injected::calls = 0;
        injected::fail_at = c.fail_at;
        injected::error = c.error;
        const int got = converse_and_save(io);
        injected::fail_at = 0;
        EXPECT_EQ(got, c.expected);
        EXPECT_GE(injected::calls, c.fail_at);  // the fault was reached
        EXPECT_EQ(file_bytes("DUVO4"), counters_before);
        EXPECT_EQ(directory_names(), four_files);
        expect_recovered(phrase_records_on_disk());
    }
}

// The order of the end of a run: the record files flushed, the counters line written to a
// temporary file and flushed, renamed over the counters file, then the directory flushed;
// the lock is given up only after all that.
TEST(FaultInjection, SavingFlushesTheRecordsThenReplacesTheCountersThenFlushesTheDirectory) {
    temp_dir dir;
    fresh_base();
    static std::vector<std::string> log;
    file_calls io = real_file_calls();
    io.open = [](const char* path, int flags, mode_t mode) {
        int fd = real_file_calls().open(path, flags, mode);
        log.push_back(std::string("open ") + path + " " + std::to_string(fd));
        return fd;
    };
    io.write = [](int fd, const void* b, size_t n) {
        log.push_back("write " + std::to_string(fd));
        return real_file_calls().write(fd, b, n);
    };
    io.fsync = [](int fd) {
        log.push_back("fsync " + std::to_string(fd));
        return real_file_calls().fsync(fd);
    };
    io.rename = [](const char* from, const char* to) {
        log.push_back(std::string("rename ") + from + " " + to);
        return real_file_calls().rename(from, to);
    };
    io.close = [](int fd) {
        log.push_back("close " + std::to_string(fd));
        return real_file_calls().close(fd);
    };
    knowledge_state state = open_state(io);
    take_turns(state, {"Hello"});
    const std::string p = std::to_string(state.files.phrase), c = std::to_string(state.files.context),
                      s = std::to_string(state.files.succession);
    log.clear();
    save_counters(state.files, state.counts);
    ASSERT_EQ(log.size(), 14u);
    const std::string t = log[3].substr(log[3].rfind(' ') + 1);
    const std::string d = log[8].substr(log[8].rfind(' ') + 1);
    EXPECT_EQ(log, (std::vector<std::string>{
                       "fsync " + p, "fsync " + c, "fsync " + s,           //
                       "open DUVO4.new " + t, "write " + t, "fsync " + t,  //
                       "close " + t, "rename DUVO4.new DUVO4",             //
                       "open . " + d, "fsync " + d, "close " + d,          //
                       "close " + p, "close " + c, "close " + s,           //
                   }));
    EXPECT_EQ(file_bytes("DUVO4"), encode_counters({2, 1, 1}));
}

// The real duvo on a disk that fills up (the file-size limit of its shell, 512 bytes:
// room for three phrase records): the failure report on the screen, a non-zero exit, and
// what was learned before is kept.
TEST(FaultInjection, TheRealProgramOnAFullDisk) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    temp_dir dir;
    fresh_base();
    const std::string counters_before = file_bytes("DUVO4");
    const std::string status_file = dir.path().string() + ".status";
    tmux_session term("sh -c 'ulimit -f 1; exec " + shell_quote(std::string(DUVO_BIN_DIR) + "/duvo") +
                          "'; echo $? >" + shell_quote(status_file) + "; exec sleep 60",
                      dir.path().string());
    ASSERT_TRUE(term.wait_for_text("<< PRESS ANY KEY TO CONTINUE >>"));
    term.keys({"Enter"});
    int row = 3;
    for (const char* line : {"Apple", "Banana", "Cherry"}) {
        ASSERT_TRUE(term.wait_for([&](const auto& rows) { return rows[row - 1] == ">"; })) << line;
        term.type(line);
        term.keys({"Enter"});
        row += 3;
    }
    // The third new phrase is record 4, which no longer fits.
    ASSERT_TRUE(term.wait_for_text("Error 61  at pgm-ctr:"));
    std::string shown_status;
    for (int tries = 0; tries < 250 && shown_status.empty(); ++tries) {
        shown_status = file_bytes(status_file);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::filesystem::remove(status_file);
    EXPECT_EQ(shown_status, std::to_string(exit_failure) + "\n");
    EXPECT_EQ(file_bytes("DUVO4"), counters_before);
    EXPECT_EQ(directory_names(), four_files);
    checked_base after = check_after_recovery();
    EXPECT_EQ(after.problems, std::vector<std::string>{});
    EXPECT_EQ(after.counts.phrase_count, 3);  // Apple and Banana kept
}
