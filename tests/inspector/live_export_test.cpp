// duvokb export of a base that another program holds: the real duvokb while the real duvo
// in line mode, or the library in this process, has the base open with turns answered and
// its journal holding them. The copy imports into a fresh base that check finds sound and
// that holds every turn answered before the export began; exports racing a writer that
// takes turn after turn all do.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "duvo.h"
#include "init/initialise.h"
#include "storage/records.h"
#include "storage/turn_journal.h"
#include "testing/piped_program.h"
#include "testing/shell_command.h"
#include "testing/temp_dir.h"

using namespace duvo;
using namespace duvo::testing;
namespace fs = std::filesystem;

namespace {

const std::string bin = DUVO_BIN_DIR;

std::map<std::string, std::string> directory_files() {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator("."))
        if (entry.is_regular_file())
            files[entry.path().filename().string()] = file_bytes(entry.path());
    return files;
}

// The n-th sentence, each one new (the key of a sentence keeps only its letters).
std::string sentence(int n) {
    std::string word;
    for (int rest = n; rest > 0 || word.empty(); rest /= 26)
        word.insert(word.begin(), static_cast<char>('a' + rest % 26));
    return "Something about " + word + " to learn";
}

program_result duvokb(const std::string& arguments, const fs::path& where = ".") {
    return run_with_errors_apart("cd " + shell_quote(where.string()) + " && " +
                                 shell_quote(bin + "/duvokb") + " " + arguments);
}

// The export of the base in the current directory, imported into a fresh folder and
// checked there: what check says of it, or the failure of a step.
struct imported_copy {
    std::string text;     // the export
    std::string failure;  // empty when every step did its work
};
imported_copy export_and_import(const std::string& folder) {
    imported_copy got;
    const program_result exported = duvokb("export tst -o " + shell_quote(folder + ".jsonl"));
    if (exported.status != 0) {
        got.failure = "export: " + exported.errors;
        return got;
    }
    if (exported.output.find("in use by another program") == std::string::npos)
        got.failure = "export did not find the base in use: " + exported.output;
    got.text = file_bytes(folder + ".jsonl");
    fs::create_directory(folder);
    const program_result imported =
        duvokb("import ../" + shell_quote(folder + ".jsonl") + " tst", folder);
    if (imported.status != 0) {
        got.failure += "import: " + imported.output + imported.errors;
        return got;
    }
    const program_result checked = duvokb("check tst", folder);
    if (checked.status != 0 || checked.output.find("are sound") == std::string::npos)
        got.failure += "check: " + checked.output + checked.errors;
    return got;
}

bool holds_phrase(const std::string& text, const std::string& phrase) {
    return text.find("\"text\":\"" + phrase + "\"") != std::string::npos;
}

// A writer of the base in the current directory: turns answered one at a time.
struct writer {
    virtual ~writer() = default;
    virtual std::string turn(const std::string& line) = 0;  // the answer, "<none>" if none
    virtual bool end() = 0;                                 // BYE: saved
};

struct line_mode_writer : writer {
    piped_program duvo{bin + "/duvo", {"tst"}};
    line_mode_writer() { EXPECT_EQ(duvo.line(), "HI THERE!  I'M DUVO!"); }
    std::string turn(const std::string& line) override {
        duvo.send(line + "\n");
        return duvo.line();
    }
    bool end() override {
        duvo.send("BYE\n");
        return duvo.line() == "BYE....." && duvo.exit_status() == 0;
    }
};

struct library_writer : writer {
    duvo_base* base = nullptr;
    duvo_conversation* talk = nullptr;
    library_writer() {
        EXPECT_EQ(duvo_base_open(".", "tst", 7, &base), DUVO_OK) << duvo_last_error_message();
        if (base) {
            EXPECT_EQ(duvo_conversation_start(base, &talk), DUVO_OK);
        }
    }
    ~library_writer() override {
        if (talk) duvo_conversation_end(talk);
        if (base) duvo_base_close(base);
    }
    std::string turn(const std::string& line) override {
        char answer[DUVO_ANSWER_SIZE];
        size_t length = 0;
        if (!talk ||
            duvo_conversation_say(talk, line.c_str(), answer, sizeof answer, &length) != DUVO_OK)
            return "<none>";
        return std::string(answer, length);
    }
    bool end() override {
        duvo_conversation_end(std::exchange(talk, nullptr));
        return duvo_base_close(std::exchange(base, nullptr)) == DUVO_OK;
    }
};

}  // namespace

TEST(LiveExport, ABaseHeldByLineModeOrTheLibraryIsExportedWithEveryAnsweredTurn) {
    const std::map<std::string, std::function<std::unique_ptr<writer>()>> writers = {
        {"line mode", [] { return std::make_unique<line_mode_writer>(); }},
        {"the library", [] { return std::make_unique<library_writer>(); }},
    };
    for (const auto& [name, make] : writers) {
        SCOPED_TRACE(name);
        temp_dir dir;
        run_command(shell_quote(bin + "/duvoinit") + " tst </dev/null >/dev/null");
        std::unique_ptr<writer> held = make();
        std::vector<std::string> answered;
        for (int n = 0; n < 6; ++n) {
            ASSERT_NE(held->turn(sentence(n)), "<none>");
            answered.push_back(sentence(n));
        }
        // The turns wait in the journal: the files alone do not hold them all.
        ASSERT_TRUE(fs::exists(turn_journal_name("TST")));
        const std::map<std::string, std::string> before = directory_files();
        const imported_copy copy = export_and_import("copy");
        EXPECT_EQ(copy.failure, "");
        for (const std::string& line : answered) EXPECT_TRUE(holds_phrase(copy.text, line)) << line;
        // The same text on standard output; nothing of the base was changed or taken.
        const program_result to_output = duvokb("export tst");
        EXPECT_EQ(to_output.status, 0) << to_output.errors;
        EXPECT_EQ(to_output.output, copy.text);
        std::map<std::string, std::string> after = directory_files();
        after.erase("copy.jsonl");
        EXPECT_EQ(after, before);
        EXPECT_NE(held->turn("One more after the copy"), "<none>");
        EXPECT_TRUE(held->end());
        EXPECT_EQ(duvokb("check tst").status, 0);
    }
}

// The library takes turn after turn in a thread, its journal starting again every 64 of
// them, while the real duvokb exports the base again and again.
TEST(LiveExport, ExportsRacingAWriterAllImportSoundWithTheTurnsAnsweredBeforeThem) {
    temp_dir dir;
    run_command(shell_quote(bin + "/duvoinit") + " tst </dev/null >/dev/null");
    library_writer held;
    ASSERT_NE(held.talk, nullptr);
    std::atomic<int> answered{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};
    std::thread turns([&] {
        for (int n = 0; !stop.load() && n < 8000; ++n) {
            if (held.turn(sentence(n)) == "<none>") {
                failed = true;
                return;
            }
            answered.store(n + 1);
        }
    });
    // Stopped and joined however the test ends.
    struct joined {
        std::atomic<bool>& stop;
        std::thread& turns;
        ~joined() {
            stop = true;
            if (turns.joinable()) turns.join();
        }
    } join_at_the_end{stop, turns};
    const int enough_turns = 4 * journal_entries_between_flushes;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    int exports = 0;
    for (; exports < 12 || answered.load() < enough_turns; ++exports) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "turns: " << answered.load();
        ASSERT_FALSE(failed.load()) << duvo_last_error_message();
        const int before = answered.load();
        const imported_copy copy = export_and_import("copy" + std::to_string(exports));
        ASSERT_EQ(copy.failure, "") << "export " << exports << " after " << before << " turns";
        for (int n = 0; n < before; ++n)
            ASSERT_TRUE(holds_phrase(copy.text, sentence(n)))
                << "export " << exports << " lacks turn " << n << " of " << before;
    }
    stop = true;
    turns.join();
    EXPECT_FALSE(failed.load());
    EXPECT_TRUE(held.end());
    EXPECT_EQ(duvokb("check tst").status, 0);
}
