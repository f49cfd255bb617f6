#pragma once
// Hand-made knowledge bases on real files, and the checker run over them: for the tests of
// the checker, the recovery, damaged files and fault injection.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "console/text_normalisation.h"
#include "host/failure.h"
#include "host/memory_files.h"
#include "knowledge/answer_choice.h"
#include "knowledge/knowledge_state.h"
#include "knowledge/learning.h"
#include "storage/checker.h"
#include "storage/counters_file.h"
#include "storage/file_names.h"
#include "storage/knowledge_base.h"
#include "storage/opened_base.h"
#include "storage/record_kinds.h"
#include "storage/records.h"
#include "testing/temp_dir.h"

namespace duvo::testing {

// The records of a knowledge base, record 1 first, and the counters to save with them.
struct hand_made_base {
    std::vector<phrase_record> phrases;
    std::vector<context_record> contexts;
    std::vector<succession_record> successions;
    std::optional<counters> counts;  // none: the numbers of records given
    std::string counters_text;       // when not empty, the counters file as it stands

    counters counts_or_sizes() const {
        return counts.value_or(counters{static_cast<std::int16_t>(phrases.size()),
                                        static_cast<std::int16_t>(contexts.size()),
                                        static_cast<std::int16_t>(successions.size())});
    }
    phrase_record& phrase(int n) { return phrases.at(static_cast<std::size_t>(n - 1)); }
    context_record& context(int n) { return contexts.at(static_cast<std::size_t>(n - 1)); }
    succession_record& succession(int n) { return successions.at(static_cast<std::size_t>(n - 1)); }
};

// A small sound knowledge base with every kind of link: a tree of three phrases, lists of
// two entries, and a pair with its own follow list.
//   phrases    1 HI THERE! (lesser 2, greater 3; follows: HELLO x2, WHAT)
//              2 HELLO (follows: WHAT; context: after HI THERE!)
//              3 WHAT (context: after HI THERE!, which has the pair list HI THERE! x2;
//                      after HELLO)
inline hand_made_base sound_base() {
    hand_made_base b;
    b.phrases = {{"HI THERE!", 3, 2, 3, 1, 0}, {"HELLO", 0, 0, 1, 3, 1}, {"WHAT", 0, 0, 0, 0, 2}};
    b.contexts = {{1, 0, 0, 0}, {1, 2, 4, 3}, {2, 0, 0, 0}};
    b.successions = {{2, 2, 2}, {3, 1, 0}, {3, 1, 0}, {1, 2, 0}};
    return b;
}

template <typename Record, typename Encode>
std::string file_of(const std::vector<Record>& records, Encode encode) {
    std::string bytes;
    for (const Record& r : records) {
        auto one = encode(r);
        bytes.append(one.begin(), one.end());
    }
    return bytes;
}

inline void write_base(const hand_made_base& b, const std::string& ext = "") {
    put_file(data_file_name(data_file::phrase, ext), file_of(b.phrases, encode_phrase));
    put_file(data_file_name(data_file::context, ext), file_of(b.contexts, encode_context));
    put_file(data_file_name(data_file::succession, ext), file_of(b.successions, encode_succession));
    put_file(data_file_name(data_file::counters, ext),
             b.counters_text.empty() ? encode_counters(b.counts_or_sizes()) : b.counters_text);
}

// sound_base() with `change` made to it, written to the current directory.
inline hand_made_base write_changed_sound_base(const std::function<void(hand_made_base&)>& change) {
    hand_made_base b = sound_base();
    change(b);
    write_base(b);
    return b;
}

// The record files opened without the lock and without recovery, as the checker's own
// caller might.
struct raw_files {
    knowledge_files files;
    explicit raw_files(const std::string& ext = "", const file_calls& io = real_file_calls()) {
        files.io = &io;
        files.extension = ext;
        auto open_one = [&](data_file which) {
            return io.open(io.context, data_file_name(which, ext).c_str(), O_RDONLY, 0);
        };
        files.phrase = owned_file(io, open_one(data_file::phrase));
        files.context = owned_file(io, open_one(data_file::context));
        files.succession = owned_file(io, open_one(data_file::succession));
    }
    ~raw_files() { close_record_files(files); }
    raw_files(const raw_files&) = delete;
    raw_files& operator=(const raw_files&) = delete;
};

inline std::vector<std::string> messages(const std::vector<knowledge_problem>& problems) {
    std::vector<std::string> texts;
    for (const auto& p : problems) texts.push_back(p.message);
    return texts;
}

// The problems of the knowledge base in the current directory under the given counters.
inline std::vector<std::string> problems_with(const counters& counts, const std::string& ext = "",
                                              const file_calls& io = real_file_calls()) {
    raw_files raw(ext, io);
    return messages(check_knowledge_base(raw.files, counts));
}

// The problems the checker finds after the knowledge base has been opened as a run opens
// it (the lock, the recovery), and the counters it was opened with.
struct checked_base {
    counters counts;
    std::vector<std::string> problems;
};
inline checked_base check_after_recovery(const std::string& ext = "",
                                         const file_calls& io = real_file_calls()) {
    opened_base base = open_knowledge_base(ext, io);
    checked_base result{base.counts, messages(check_knowledge_base(base.files, base.counts))};
    close_record_files(base.files);
    return result;
}

// What a base holds, whatever lies beyond its records in use: the counters as the open
// raises them, and the bytes of records 1 to count of each record file, as the record
// operations read them (held writes included). Records that nothing links to yet, beyond
// the counters, do not count.
struct records_in_use {
    counters counts;
    std::array<std::string, 3> bytes;
    bool operator==(const records_in_use&) const = default;
};
inline records_in_use records_in_use_of(const knowledge_files& files, const counters& counts) {
    records_in_use in_use{counts, {}};
    for (const record_kind& kind : record_kinds) {
        const int count = counter_of(counts, kind.file);
        std::string& bytes = in_use.bytes[kind_index(kind.file)];
        bytes.resize(static_cast<std::size_t>(std::max(count, 0)) * kind.record_length);
        read_records_into(files, descriptor_of(files, kind.file), kind.record_length, 1, count,
                          reinterpret_cast<std::uint8_t*>(bytes.data()));
    }
    return in_use;
}
// The same of the base in the current directory of `io`, read without writing: a journal
// waiting beside it is not applied.
inline records_in_use records_in_use_of(const file_calls& io, const std::string& ext = "") {
    std::string why;
    std::optional<opened_base> base = open_read_only(ext, io, why);
    if (!base) throw std::runtime_error(why);
    base_closer closer{*base};
    raise_counters(*base);
    return records_in_use_of(base->files, base->counts);
}

// The same of a base made of the given record files (phrase, context, succession) and
// counters file.
inline records_in_use records_in_use_of(const std::array<std::string, 3>& record_files,
                                        const std::string& counters_text) {
    memory_files disk;
    const file_calls io = memory_file_calls(disk);
    for (const record_kind& kind : record_kinds)
        put_file(disk, data_file_name(kind.file, ""), record_files[kind_index(kind.file)]);
    put_file(disk, data_file_name(data_file::counters, ""), counters_text);
    return records_in_use_of(io);
}

// A run's knowledge state over the knowledge base in the current directory, opened as duvo
// opens it (the lock, the recovery), through the given file calls.
inline knowledge_state open_state(const file_calls& io = real_file_calls(),
                                  double seconds = 45296.7) {
    opened_base base = open_knowledge_base("", io);
    knowledge_state state;
    state.files = std::move(base.files);
    state.counts = base.counts;
    seed_generator(state.generator, state.counts.phrase_count, seconds);
    return state;
}

// Turns as the driver takes them: "LINK" confirms the last answer, any other line is
// learned and answered. Returns the answers.
inline std::vector<std::string> take_turns(knowledge_state& state,
                                           const std::vector<std::string>& lines) {
    std::vector<std::string> answers;
    for (const auto& line : lines) {
        std::string key = sentence_key(line);
        if (key == "LINK") {
            confirm_answer(state);
            continue;
        }
        learn_sentence(state, key, line);
        answers.push_back(choose_answer(state));
    }
    return answers;
}

inline const std::vector<std::string>& sample_lines() {
    static const std::vector<std::string> lines = {
        "Hello",          "What?",   "HI THERE",     "LINK", "Zebra crossing", "hello!", "Yes",
        "What",           "LINK",    "Good morning", "Yes",  "Goodbye",        "HELLO",  "what",
        "Zebra crossing", "Why not?"};
    return lines;
}

// Starts `body` in a child process that ends with what it returns (98 when it throws).
inline pid_t start_child(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
        int status = 99;
        try {
            status = body();
        } catch (...) {
            status = 98;
        }
        _exit(status);
    }
    return pid;
}

// A child's exit status from waitpid, or 128 + the signal that ended it.
inline int exit_code(int wait_status) {
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

// Runs `body` in a child process and returns its exit status (or 128 + the signal that
// ended it). For faults that change the whole process: resource limits, another user.
inline int in_child(const std::function<int()>& body) {
    int status = 0;
    waitpid(start_child(body), &status, 0);
    return exit_code(status);
}

}  // namespace duvo::testing
