#pragma once
// A knowledge base on real files in a temporary directory, as duvoinit creates it, opened
// for a run through file calls that log every record operation in order. The tests of the
// phrase tree, the learning and the answer choice check both the records and the exact
// reads and writes that produced them.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "init/initialise.h"
#include "knowledge/answer_choice.h"
#include "knowledge/knowledge_state.h"
#include "knowledge/learning.h"
#include "knowledge/phrase_tree.h"
#include "storage/file_names.h"
#include "storage/knowledge_base.h"
#include "storage/records.h"
#include "testing/temp_dir.h"

namespace duvo::testing {

using record_calls = std::vector<std::string>;

// A layer over other file calls that logs every record operation, one entry each: "r" or
// "w", the file (P phrase, C context, S succession, told apart by the record length) and
// the record number: "rP1", "wS2".
struct record_logger {
    const file_calls* below;
    record_calls log;

    void note(char operation, std::size_t size, off_t offset) {
        char file = size == phrase_record_length       ? 'P'
                    : size == context_record_length    ? 'C'
                    : size == succession_record_length ? 'S'
                                                       : '?';
        log.push_back(std::string{operation, file} +
                      std::to_string(offset / static_cast<off_t>(size) + 1));
    }
};

inline file_calls record_logging_calls(record_logger& logger) {
    file_calls c = forwarding_calls(logger);
    c.pread = [](void* context, int fd, void* buffer, size_t size, off_t offset) -> ssize_t {
        auto& l = *static_cast<record_logger*>(context);
        l.note('r', size, offset);
        return l.below->pread(l.below->context, fd, buffer, size, offset);
    };
    c.pwrite = [](void* context, int fd, const void* buffer, size_t size, off_t offset) -> ssize_t {
        auto& l = *static_cast<record_logger*>(context);
        l.note('w', size, offset);
        return l.below->pwrite(l.below->context, fd, buffer, size, offset);
    };
    return c;
}

inline std::string describe(const phrase_record& r) {
    return r.text + " g" + std::to_string(r.greater) + " l" + std::to_string(r.lesser) + " t" +
           std::to_string(r.follow_total) + " f" + std::to_string(r.follow_head) + " c" +
           std::to_string(r.context_head);
}
inline std::string describe(const context_record& r) {
    return "(" + std::to_string(r.before) + "," + std::to_string(r.follow_total) + "," +
           std::to_string(r.follow_head) + "," + std::to_string(r.next) + ")";
}
inline std::string describe(const succession_record& r) {
    return "(" + std::to_string(r.phrase) + "," + std::to_string(r.count) + "," +
           std::to_string(r.next) + ")";
}

struct knowledge_fixture {
    temp_dir dir;
    record_logger logger{&real_file_calls(), {}};
    const file_calls logging = record_logging_calls(logger);
    knowledge_state state;

    knowledge_fixture() {
        knowledge_files made = create_knowledge_base("", real_file_calls());
        close_record_files(made);
        opened_base base = open_knowledge_base("", logging);
        state.files = std::move(base.files);
        state.counts = base.counts;
        logger.log.clear();
    }
    ~knowledge_fixture() { close_record_files(state.files); }
    knowledge_fixture(const knowledge_fixture&) = delete;
    knowledge_fixture& operator=(const knowledge_fixture&) = delete;

    // The files without the log, for setting a case up and looking at the result: the same
    // files, opened once more.
    knowledge_files quiet() const {
        knowledge_files files;
        files.io = &real_file_calls();
        files.extension = state.files.extension;
        files.phrase = owned_file(real_file_calls(), ::dup(state.files.phrase.fd));
        files.context = owned_file(real_file_calls(), ::dup(state.files.context.fd));
        files.succession = owned_file(real_file_calls(), ::dup(state.files.succession.fd));
        return files;
    }
    std::string phrase(record_number n) const { return describe(read_phrase(quiet(), n)); }
    std::string context(record_number n) const { return describe(read_context(quiet(), n)); }
    std::string succession(record_number n) const { return describe(read_succession(quiet(), n)); }
    void put(record_number n, const phrase_record& r) const { write_phrase(quiet(), n, r); }
    void put(record_number n, const context_record& r) const { write_context(quiet(), n, r); }
    void put(record_number n, const succession_record& r) const { write_succession(quiet(), n, r); }

    // The record operations since the last call.
    record_calls calls() {
        record_calls taken;
        taken.swap(logger.log);
        return taken;
    }

    // The bytes of the three record files, to show that nothing at all was written.
    std::string record_files() const {
        return file_bytes(data_file_name(data_file::phrase, "")) + "|" +
               file_bytes(data_file_name(data_file::context, "")) + "|" +
               file_bytes(data_file_name(data_file::succession, ""));
    }
};

}  // namespace duvo::testing
