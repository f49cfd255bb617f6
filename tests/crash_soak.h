#pragma once
// Kills of the real duvo: conversations in tmux at 80x25 over one knowledge base, each
// killed with SIGKILL at a random moment, the next started on the same files. After every
// kill the knowledge base is opened as duvo opens it (the recovery) and checked, and every
// answer the killed run showed must be a phrase of the knowledge base. Every fifth
// conversation is longer than the turn journal's entries between two flushes, so that
// kills fall around its start again too. With the journal off (a directory at its name),
// the turns are flushed in place instead. Used by the test suite (a few kills) and by
// bench/crash_soak (hundreds).
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/failure.h"
#include "storage/checker.h"
#include "storage/knowledge_base.h"
#include "testing/temp_dir.h"
#include "testing/tmux_session.h"

namespace duvo::testing {

struct soak_figures {
    int kills_made = 0;
    int kills_survived = 0;   // the next open worked, the checker found nothing, answers sound
    int corrupted_bases = 0;  // kills after which the checker found a problem
    int failed_starts = 0;    // kills after which the knowledge base could not be opened
    int answers_checked = 0;
    int foreign_answers = 0;         // answers shown that are no phrase of the knowledge base
    int turns_learned = 0;           // phrases in the knowledge base at the end
    int kills_mid_burst = 0;         // kills that came before every typed sentence was answered
    std::vector<std::string> notes;  // the first problems found, for the report
};

inline const std::vector<std::string>& soak_sentences() {
    static const std::vector<std::string> lines = {
        "Hello",
        "How are you?",
        "Fine, thanks.",
        "What is your name?",
        "I am hungry",
        "Goodbye",
        "Do you like music?",
        "Yes",
        "No",
        "Maybe",
        "Why?",
        "Because",
        "Tell me more",
        "What time is it?",
        "It is late",
        "I like cats",
        "Dogs are better",
        "Where are you?",
        "At home",
        "See you",
    };
    return lines;
}

// The answers on a screen of the conversation: the row below every prompt row that holds
// a typed line (the lines typed here are short, so their answers stand on the next row).
inline std::vector<std::string> answers_on(const std::vector<std::string>& rows) {
    std::vector<std::string> answers;
    for (std::size_t r = 0; r + 1 < rows.size(); ++r) {
        if (rows[r].size() > 1 && rows[r][0] == '>' && !rows[r + 1].empty() &&
            rows[r + 1][0] != '>')
            answers.push_back(rows[r + 1]);
    }
    return answers;
}

enum class soak_journal { on, off };

// Runs `kills` killed conversations in a fresh directory with the programs of `bin_dir`.
inline soak_figures crash_soak(const std::string& programs, int kills, unsigned seed,
                               bool verbose = false, soak_journal journal = soak_journal::on) {
    soak_figures figures;
    const std::string bin_dir = std::filesystem::absolute(programs).string();
    temp_dir dir;
    int status = -1;
    run_command(shell_quote(bin_dir + "/duvoinit") + " </dev/null >/dev/null 2>&1", &status);
    if (status != 0) {
        figures.notes.push_back("duvoinit failed");
        return figures;
    }
    if (journal == soak_journal::off) std::filesystem::create_directory(dir.path() / "DUVOJ");
    std::mt19937 random(seed);
    auto note = [&](const std::string& text) {
        if (figures.notes.size() < 20) figures.notes.push_back(text);
        if (verbose) std::fprintf(stderr, "%s\n", text.c_str());
    };

    for (int kill_number = 1; kill_number <= kills; ++kill_number) {
        tmux_session term("exec " + shell_quote(bin_dir + "/duvo"), dir.path().string());
        if (!term.wait_for_text("<< PRESS ANY KEY TO CONTINUE >>", 10)) {
            note("kill " + std::to_string(kill_number) + ": no title screen");
            ++figures.failed_starts;
            continue;
        }
        const int pid = term.pid();
        term.keys({"Enter"});
        // A burst of turns typed at once, so that the kill may land in the middle of a
        // turn's writes as well as in a wait for a key.
        std::vector<std::string> keys;
        const int turns = kill_number % 5 == 0 ? 70 + static_cast<int>(random() % 10)
                                               : 3 + static_cast<int>(random() % 12);
        std::size_t sentences = 0;
        for (int t = 0; t < turns; ++t) {
            const auto& pool = soak_sentences();
            const std::string line = random() % 8 == 0 ? "LINK" : pool[random() % pool.size()];
            if (line != "LINK") ++sentences;
            term.type(line);
            term.keys({"Enter"});
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 60000));
        ++figures.kills_made;
        ::kill(pid, SIGKILL);
        if (!term.wait_until_ended(10))
            note("kill " + std::to_string(kill_number) + ": still running");
        const std::vector<std::string> shown = answers_on(term.screen());
        if (shown.size() < sentences) ++figures.kills_mid_burst;

        bool survived = true;
        try {
            opened_base base = open_knowledge_base("", real_file_calls());
            std::vector<knowledge_problem> problems = check_knowledge_base(base.files, base.counts);
            if (!problems.empty()) {
                ++figures.corrupted_bases;
                survived = false;
                note("kill " + std::to_string(kill_number) + ": " + problems.front().message);
            }
            std::set<std::string> phrases;
            for (int p = 1; p <= base.counts.phrase_count; ++p)
                phrases.insert(read_phrase(base.files, static_cast<record_number>(p)).text);
            for (const auto& answer : shown) {
                ++figures.answers_checked;
                if (!phrases.count(answer)) {
                    ++figures.foreign_answers;
                    survived = false;
                    note("kill " + std::to_string(kill_number) + ": answer \"" + answer +
                         "\" is no phrase");
                }
            }
            figures.turns_learned = base.counts.phrase_count;
            close_record_files(base.files);
        } catch (const data_file_error& e) {
            ++figures.failed_starts;
            survived = false;
            note("kill " + std::to_string(kill_number) + ": data-file error " +
                 std::to_string(e.cause));
        } catch (const failure& f) {
            ++figures.corrupted_bases;
            survived = false;
            note("kill " + std::to_string(kill_number) + ": " + failure_report(f));
        }
        if (survived) ++figures.kills_survived;
        if (verbose && kill_number % 25 == 0)
            std::fprintf(stderr, "%d kills, %d survived\n", kill_number, figures.kills_survived);
    }
    return figures;
}

}  // namespace duvo::testing
