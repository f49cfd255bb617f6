#include "init/initialise.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "host/failure.h"
#include "storage/base_replacement.h"
#include "storage/base_reset.h"
#include "storage/counters_file.h"
#include "storage/file_names.h"
#include "storage/file_safety.h"
#include "storage/knowledge_base.h"
#include "storage/new_base_placement.h"
#include "storage/record_kinds.h"
#include "storage/recovery.h"
#include "storage/turn_journal.h"

namespace duvo {
namespace {

[[noreturn]] void refuse(const std::string& name, const safe_open_result& opened) {
    if (opened.system_error) fail(opened.cause);
    throw data_file_error{opened.cause, false, name, opened.reason};
}

// Opens a record file for reading and writing, creating it when it is missing and noting
// that in `created`.
int open_or_create(const file_calls& io, const std::string& name,
                   std::vector<std::string>& created) {
    safe_open_result opened = open_data_file(io, name, O_RDWR);
    if (opened.fd < 0 && opened.system_error && opened.cause == failure_file_not_found) {
        opened = open_data_file(io, name, O_RDWR | O_CREAT | O_EXCL);
        if (opened.created) created.push_back(name);
    }
    if (opened.fd < 0) refuse(name, opened);
    return opened.fd;
}

// The counters file is replaced at the end: one that cannot be written, a link that may not
// be followed, or a name that is no file, is refused now, before anything is written. A
// missing one is no matter.
void check_counters_name(const file_calls& io, const std::string& name) {
    const safe_open_result opened = open_data_file(io, name, O_WRONLY);
    if (opened.fd >= 0) {
        io.close(io.context, opened.fd);
    } else if (!(opened.system_error && opened.cause == failure_file_not_found)) {
        refuse(name, opened);
    }
}

// The records in use of the base about to be reset, beyond those of a fresh base: its
// saved counters, raised over what a run that ended without saving left, as the next open
// would raise them, and as far as the files hold them. Reads only. Nothing is counted where
// the counters or the files cannot be read, or where a killed reset already made the base
// fresh.
discarded_records records_in_use_beyond_fresh(const knowledge_files& files) {
    const file_calls& io = *files.io;
    try {
        if (reset_was_interrupted(io, files.extension)) return {};
        const safe_open_result opened =
            open_data_file(io, data_file_name(data_file::counters, files.extension), O_RDONLY);
        if (opened.fd < 0) return {};
        owned_file counters_file(io, opened.fd);
        const counters_reading reading = read_counters(io, counters_file.fd);
        counters_file.close();
        if (!reading.values) return {};
        const counters in_use = recover_counters(files, *reading.values);
        // Counters that claim more than a file holds claim records that are not there.
        const record_file_lengths lengths = measure_record_files(files);
        auto there = [](int count, std::int64_t length, std::size_t record_length) {
            return std::clamp(count, 0, records_held(length, record_length));
        };
        return {std::max(there(in_use.phrase_count, lengths.phrase, phrase_record_length) - 1, 0),
                there(in_use.context_count, lengths.context, context_record_length),
                there(in_use.succession_count, lengths.succession, succession_record_length),
                {}};
    } catch (const failure&) {
        return {};  // not counted: the reset goes on all the same
    }
}

// 1234 as "1,234".
std::string with_thousands(int n) {
    std::string digits = std::to_string(n);
    for (auto at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3)
        digits.insert(static_cast<std::size_t>(at), 1, ',');
    return digits;
}

std::string counted(int n, const char* one, const char* many) {
    return with_thousands(n) + " " + (n == 1 ? one : many);
}

}  // namespace

namespace {

// The phrase file made new, or a data_file_error when the name is taken: the claim that
// only one program makes the base.
int create_phrase_file(const file_calls& io, const std::string& name,
                       std::vector<std::string>& created) {
    const int fd = io.open(io.context, name.c_str(),
                           O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (fd < 0) {
        if (errno == EEXIST)
            throw data_file_error{failure_access_denied, false, name,
                                  "made by another program meanwhile"};
        fail_errno(errno);
    }
    created.push_back(name);
    return fd;
}

knowledge_files create_base(std::string_view extension, const file_calls& io,
                            std::string* working_on, bool only_new, discarded_records* discarded) {
    knowledge_files files;
    files.io = &io;
    files.extension = std::string(extension);
    std::string ignored;
    std::string& current = working_on ? *working_on : ignored;
    current.clear();
    if (!extension_refusal(extension).empty()) fail(failure_access_denied);
    // An import killed part-way left files that are no base; a running one keeps its own.
    clear_unfinished_placement(io, extension);
    std::vector<std::string> created;
    std::string counters_file;
    std::string journal_left_alone;
    try {
        for (const record_kind& kind : record_kinds) {
            const data_file which = kind.file;
            current = data_file_name(which, extension);
            files.*kind.open_file = owned_file(io, only_new && which == data_file::phrase
                                                       ? create_phrase_file(io, current, created)
                                                       : open_or_create(io, current, created));
            if (which == data_file::phrase && !take_writer_lock(files))
                throw data_file_error{failure_access_denied, true, current,
                                      in_use_reason(io, files.phrase.fd)};
            // A change that a kill interrupted would otherwise be finished over the fresh
            // base at the next open.
            if (which == data_file::phrase) {
                discard_interrupted_change(files);
                // As stale: its removal reaches the disk with the reset's first flush of
                // the folder, before record 1 is written.
                journal_left_alone = discard_turn_journal(io, extension);
            }
        }
        // A counters file that cannot be rewritten is found before record 1 is written.
        current = data_file_name(data_file::counters, extension);
        check_counters_name(io, current);
        if (discarded) {
            *discarded = records_in_use_beyond_fresh(files);
            discarded->journal_left_alone = journal_left_alone;
        }
        const bool phrase_file_created =
            !created.empty() && created.front() == data_file_name(data_file::phrase, extension);
        counters_file = reset_knowledge_base(files, phrase_file_created);
    } catch (...) {
        // Files this run made go again, while the lock is still held.
        for (const std::string& name : created) io.unlink(io.context, name.c_str());
        close_record_files(files);
        throw;
    }
    try {
        flush_directory_of(io, counters_file);
    } catch (...) {
        close_record_files(files);  // the base is fresh, only perhaps not yet on the disk
        throw;
    }
    return files;
}

}  // namespace

knowledge_files create_knowledge_base(std::string_view extension, const file_calls& io,
                                      std::string* working_on, discarded_records* discarded) {
    return create_base(extension, io, working_on, false, discarded);
}

knowledge_files create_new_knowledge_base(std::string_view extension, const file_calls& io,
                                          std::string* working_on) {
    return create_base(extension, io, working_on, true, nullptr);
}

std::string discarded_records_text(std::string_view extension, const discarded_records& lost) {
    return data_file_name(data_file::phrase, extension) + " to " +
           data_file_name(data_file::counters, extension) +
           " reset: " + counted(lost.phrases, "phrase", "phrases") + ", " +
           counted(lost.contexts, "context", "contexts") + ", " +
           counted(lost.successions, "succession", "successions") + " discarded";
}

std::vector<std::string> missing_knowledge_files(std::string_view extension, const file_calls& io) {
    if (!extension_refusal(extension).empty()) fail(failure_access_denied);
    clear_unfinished_placement(io, extension);
    std::vector<std::string> missing;
    for (data_file which :
         {data_file::phrase, data_file::context, data_file::succession, data_file::counters}) {
        std::string name = data_file_name(which, extension);
        struct stat status {};
        if (io.lstat(io.context, name.c_str(), &status) == 0) continue;
        if (errno != ENOENT) fail_errno(errno);
        missing.push_back(std::move(name));
    }
    return missing;
}

}  // namespace duvo
