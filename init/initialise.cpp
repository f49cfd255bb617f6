#include "init/initialise.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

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
                            std::string* working_on, bool only_new) {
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
                discard_turn_journal(io, extension);
            }
        }
        // A counters file that cannot be rewritten is found before record 1 is written.
        current = data_file_name(data_file::counters, extension);
        check_counters_name(io, current);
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
                                      std::string* working_on) {
    return create_base(extension, io, working_on, false);
}

knowledge_files create_new_knowledge_base(std::string_view extension, const file_calls& io,
                                          std::string* working_on) {
    return create_base(extension, io, working_on, true);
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
