// duvokb import creates nothing it cannot take back: a failed call, a full disk or a kill
// at any moment leaves the directory as it was, or the base whole, and never anything that
// stands in the way of the next import or of duvoinit --if-absent; raced against duvoinit
// on one empty directory, exactly one of them makes the base.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>

#include "host/memory_files.h"
#include "tests/base_commands_fixture.h"

using namespace duvo;
using namespace duvo::testing;

namespace {

const std::vector<std::string> four_files{"DUVO1", "DUVO2", "DUVO3", "DUVO4"};

int import_in_memory(memory_files& m) {
    std::ostringstream out, err;
    return run_duvokb(memory_file_calls(m), {"import", "base.jsonl"}, out, err);
}

// An export of a small taught base, made on files in memory.
std::string small_export() {
    memory_files m;
    const file_calls io = memory_file_calls(m);
    knowledge_files made = create_knowledge_base("", io);
    close_record_files(made);
    put_file(m, "lesson.txt",
             "Hello there\nHow are you?\nFine, thanks.\n\nHello there\nGood day\n");
    std::ostringstream out, err;
    EXPECT_EQ(run_duvokb(io, {"teach", "lesson.txt"}, out, err), exit_done) << err.str();
    std::ostringstream text;
    EXPECT_EQ(run_duvokb(io, {"export"}, text, err), exit_done) << err.str();
    return text.str();
}

std::map<std::string, std::string> files_of(const memory_files& m) {
    std::map<std::string, std::string> files;
    for (const std::string& name : file_names(m)) files[name] = file_text(m, name);
    return files;
}

TEST(ImportPlacement, AFaultAtAnyCallLeavesNothingOrTheWholeBase) {
    const std::string text = small_export();
    memory_files good;
    put_file(good, "base.jsonl", text);
    ASSERT_EQ(import_in_memory(good), exit_done);
    const std::map<std::string, std::string> whole = files_of(good);
    ASSERT_EQ(whole.size(), 5u);

    struct fault_case {
        const char* name;
        file_fault fault;
    };
    const file_call_set writes = calls_of({file_call::write, file_call::pwrite, file_call::fsync});
    const fault_case cases[] = {
        {"an I/O error", {every_file_call, 0, EIO, -1, false}},
        {"a full disk", {writes, 0, ENOSPC, -1, false}},
        {"a short write", {calls_of({file_call::write}), 0, ENOSPC, 3, false}},
        {"a kill", {every_file_call, 0, EIO, -1, true}},
    };
    for (const fault_case& c : cases) {
        for (int nth = 1;; ++nth) {
            SCOPED_TRACE(std::string(c.name) + " at call " + std::to_string(nth));
            memory_files m;
            put_file(m, "base.jsonl", text);
            file_fault fault = c.fault;
            fault.nth = nth;
            inject_fault(m, fault);
            const int status = import_in_memory(m);
            const bool reached = m.counted >= nth;
            clear_fault(m);
            if (status == exit_done) {
                for (const std::string& name : four_files)
                    EXPECT_EQ(file_text(m, name), whole.at(name)) << name;
            } else if (!c.fault.stop_there) {
                EXPECT_EQ(file_names(m), std::vector<std::string>{"base.jsonl"});
            }
            // What the next duvoinit --if-absent sees: all four names or none, never a part.
            const std::size_t missing = missing_knowledge_files("", memory_file_calls(m)).size();
            EXPECT_TRUE(missing == 0 || missing == 4) << missing << " missing";
            // The next import makes the base, or finds it made; either way it is whole
            // and nothing else is left.
            const int again = import_in_memory(m);
            EXPECT_EQ(again, missing == 4 ? exit_done : exit_unreadable);
            EXPECT_EQ(files_of(m), whole);
            if (!reached || HasFailure()) break;
        }
    }
}

// Runs a program in `directory`, its standard error to `errors` (else nowhere).
pid_t start(const std::vector<std::string>& arguments, const std::filesystem::path& directory,
            const std::string& errors = "/dev/null") {
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(directory.c_str()) != 0) _exit(127);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        const int error_file = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(error_file, 2);
        std::vector<char*> argv;
        for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// The exit status, or -signal.
int finish(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

std::vector<std::string> names_in(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

const std::string duvokb = std::string(DUVO_BIN_DIR) + "/duvokb";
const std::string duvoinit = std::string(DUVO_BIN_DIR) + "/duvoinit";

// A base of some thousands of phrases exported to `name`, for an import that takes a while.
std::string large_export(const std::filesystem::path& name, std::size_t lines = 6000) {
    make_fresh_base();
    EXPECT_EQ(teach_text(different_lines(lines)).status, exit_done);
    command_result exported = duvokb_run({"export", "-o", name.string()});
    EXPECT_EQ(exported.status, exit_done) << exported.err;
    for (const std::string& f : four_files) std::filesystem::remove(f);
    std::filesystem::remove("lesson.txt");
    return name.string();
}

TEST(ImportPlacement, AKilledImportLeavesNothingInTheWay) {
    temp_dir top;
    const std::string text = large_export(top.path() / "base.jsonl");
    const std::filesystem::path round_dir = top.path() / "round";
    // The moment of the kill: the first of these names seen in the directory.
    const char* moments[] = {"DUVO1.import", "DUVO3.import", "DUVO4.import",
                             "DUVO1",        "DUVO3",        "DUVO4"};
    int killed = 0;
    for (int round = 0; round < 36; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::filesystem::create_directory(round_dir);
        const std::string moment = moments[round % 6];
        const pid_t pid = start({duvokb, "import", text}, round_dir);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int status = 0;
        bool ended = false;
        while (!ended && !std::filesystem::exists(round_dir / moment) &&
               std::chrono::steady_clock::now() < deadline)
            ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!ended) {
            kill(pid, SIGKILL);
            const int result = finish(pid);
            killed += result == -SIGKILL;
            status = result;
        } else {
            status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        // Every other round duvoinit --if-absent comes next, else a second import: each
        // finds no part of a base in its way, and leaves a whole base and nothing else.
        const bool init_next = round % 2 == 1;
        const int next = init_next ? finish(start({duvoinit, "--if-absent"}, round_dir))
                                   : finish(start({duvokb, "import", text}, round_dir));
        EXPECT_EQ(names_in(round_dir), four_files) << "killed import: " << status;
        if (status != -SIGKILL) {
            EXPECT_EQ(status, 0);
        }
        {
            std::filesystem::current_path(round_dir);
            command_result checked = duvokb_run({"check"});
            EXPECT_EQ(checked.status, exit_done) << checked.out << checked.err;
            const base_image image = image_on_disk();
            std::filesystem::current_path(top.path());
            if (init_next) {
                EXPECT_EQ(next, 0);
            } else {
                // Made by the second import, or whole already when the first finished or
                // was killed after it was in place (the second then finds it there).
                EXPECT_TRUE(next == 0 || next == exit_unreadable) << next;
                if (status == 0) {
                    EXPECT_EQ(next, exit_unreadable);
                }
                EXPECT_GT(image.counts.phrase_count, 6000);
            }
            if (status == 0) {
                EXPECT_GT(image.counts.phrase_count, 6000);
            }
        }
        std::filesystem::remove_all(round_dir);
        if (HasFailure()) break;
    }
    // The rounds must have killed imports part-way, or they showed nothing.
    EXPECT_GT(killed, 0);
}

TEST(ImportPlacement, RacingDuvoinitExactlyOneMakesTheBase) {
    temp_dir top;
    const std::string text = large_export(top.path() / "base.jsonl", 600);
    const std::filesystem::path round_dir = top.path() / "round";
    int imported = 0, initialised = 0;
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::filesystem::create_directory(round_dir);
        // duvoinit starts with the import, or as the import's temporaries appear: the
        // moments where one might take what the other made.
        const char* moments[] = {nullptr, "DUVO1.import", "DUVO2.import", "DUVO4.import"};
        const char* moment = moments[round % 4];
        const std::string import_errors = (top.path() / "import.err").string();
        const std::string init_errors = (top.path() / "init.err").string();
        const pid_t importer = start({duvokb, "import", text}, round_dir, import_errors);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (moment && !std::filesystem::exists(round_dir / moment) &&
               !std::filesystem::exists(round_dir / "DUVO4") &&
               std::chrono::steady_clock::now() < deadline) {
        }
        const pid_t init = start({duvoinit, "--if-absent"}, round_dir, init_errors);
        const int import_status = finish(importer);
        const int init_status = finish(init);
        SCOPED_TRACE("import said: " + file_bytes(import_errors) +
                     "duvoinit said: " + file_bytes(init_errors));
        EXPECT_EQ(names_in(round_dir), four_files);
        std::filesystem::current_path(round_dir);
        command_result checked = duvokb_run({"check"});
        EXPECT_EQ(checked.status, exit_done) << checked.out << checked.err;
        const base_image image = image_on_disk();
        std::filesystem::current_path(top.path());
        if (image.counts.phrase_count > 1) {
            // The imported base: import said so, and duvoinit changed nothing.
            ++imported;
            EXPECT_EQ(import_status, exit_done);
        } else {
            // A fresh base: duvoinit made it, and import said nothing was imported.
            ++initialised;
            EXPECT_EQ(init_status, 0);
            EXPECT_NE(import_status, exit_done);
        }
        std::filesystem::remove_all(round_dir);
        if (HasFailure()) break;
    }
    // The rounds showed both ways the race can go.
    EXPECT_GT(imported, 0);
    EXPECT_GT(initialised, 0);
}

}  // namespace
