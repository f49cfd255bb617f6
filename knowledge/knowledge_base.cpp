#include "knowledge/knowledge_base.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/failure.h"
#include "host/owned_file.h"
#include "knowledge/base_reset.h"
#include "knowledge/checker.h"
#include "knowledge/file_names.h"
#include "knowledge/file_safety.h"
#include "knowledge/recovery.h"

namespace duvo {
namespace {

[[noreturn]] void data_file_failure(knowledge_files& files, int cause, std::string file = {},
                                    std::string reason = {}) {
    close_record_files(files);
    throw data_file_error{cause, false, std::move(file), std::move(reason)};
}

// Opens a data file as open_data_file does (no planted link, nothing but a regular file),
// or ends the opening with the data-file error naming the file and the reason.
owned_file open_or_refuse(knowledge_files& files, const std::string& name, int flags) {
    safe_open_result opened = open_data_file(*files.io, name, flags);
    if (opened.fd < 0) data_file_failure(files, opened.cause, name, opened.reason);
    return owned_file(*files.io, opened.fd);
}

// Tests that the file exists and can be read, then opens it for reading and writing
// without creating or truncating it.
owned_file open_record_file(knowledge_files& files, data_file which) {
    const std::string name = data_file_name(which, files.extension);
    open_or_refuse(files, name, O_RDONLY).close();
    return open_or_refuse(files, name, O_RDWR);
}

// The file that holds what a problem of the check names first.
data_file file_of_problem(const knowledge_problem& problem) {
    const std::string_view text = problem.message;
    auto starts = [&](std::string_view word) { return text.substr(0, word.size()) == word; };
    if (starts("phrase_count") || starts("context_count") || starts("succession_count"))
        return data_file::counters;
    if (starts("context")) return data_file::context;
    if (starts("succession") || starts("follow list")) return data_file::succession;
    return data_file::phrase;
}

}  // namespace

bool take_writer_lock(const knowledge_files& files) {
    if (files.io->flock(files.io->context, files.phrase.fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    fail_errno(errno);
}

opened_knowledge_base open_knowledge_base(std::string_view extension, const file_calls& io) {
    opened_knowledge_base base;
    knowledge_files& files = base.files;
    files.io = &io;
    files.extension = std::string(extension);
    if (!extension_stays_in_directory(extension)) data_file_failure(files, failure_access_denied);

    files.phrase = open_record_file(files, data_file::phrase);
    // Before anything else is read: a second program changes nothing and reads nothing
    // that the first is writing.
    try {
        if (!take_writer_lock(files)) {
            close_record_files(files);
            throw data_file_error{failure_access_denied, true,
                                  data_file_name(data_file::phrase, files.extension),
                                  "in use by another program"};
        }
    } catch (const failure& f) {
        data_file_failure(files, f.number);
    }
    files.context = open_record_file(files, data_file::context);
    files.succession = open_record_file(files, data_file::succession);
    // A duvoinit killed half-way through its reset is finished now: the base is fresh.
    try {
        finish_interrupted_reset(files);
    } catch (const failure& f) {
        data_file_failure(files, f.number, data_file_name(data_file::phrase, files.extension),
                          "an interrupted reset could not be finished");
    }

    const std::string name = data_file_name(data_file::counters, files.extension);
    // A run killed while it saved its counters left their temporary file; under the lock
    // no other program is writing it, so it goes now. One that cannot be removed is
    // simply replaced by the next save. (Beside the file a link of the user's leads to.)
    std::string why;
    if (const std::string target = replacement_target(io, name, why); !target.empty())
        io.unlink(io.context, counters_temporary_name(target).c_str());
    owned_file counters_file = open_or_refuse(files, name, O_RDONLY);
    std::string text;
    char buffer[512];
    for (;;) {
        ssize_t got = io.read(io.context, counters_file.fd, buffer, sizeof buffer);
        if (got < 0) {
            int err = errno;
            counters_file.close();
            data_file_failure(files, failure_number_for_errno(err), name, std::strerror(err));
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > 65536) break;  // a counters line is 33 bytes; this is no counters file
    }
    counters_file.close();
    auto values = parse_counters(text);
    if (!values)
        data_file_failure(files, failure_past_end, name,
                          "does not hold three counters from -32768 to 32767");
    std::vector<knowledge_problem> damage;
    try {
        base.counts = recover_counters(files, *values);
        damage = check_knowledge_base(files, base.counts, check_scope::links_only);
    } catch (const failure& f) {
        data_file_failure(files, f.number);
    }
    // Writing into a damaged base would make the damage worse: refused before anything is
    // written. (What a run that ended without saving left is recovered above, not damage.)
    if (!damage.empty()) {
        data_file_failure(files, failure_out_of_range,
                          data_file_name(file_of_problem(damage.front()), files.extension),
                          "damaged (" + damage.front().message + "); duvokb check lists every problem");
    }
    return base;
}

void save_counters(knowledge_files& files, const counters& values) {
    try {
        // The records reach the disk before the counters that claim them, so that after a
        // power cut the counters never cover records the files lost.
        for (const owned_file* file : {&files.phrase, &files.context, &files.succession}) {
            if (file->is_open() && files.io->fsync(files.io->context, file->fd) != 0)
                fail_errno(errno);
        }
        // Still holding the lock: no second program can read the old counters meanwhile.
        write_counters_file(*files.io, data_file_name(data_file::counters, files.extension),
                            values);
    } catch (...) {
        close_record_files(files);
        throw;
    }
    close_record_files(files);
}

}  // namespace duvo
