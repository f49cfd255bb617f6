#include "init/initialise.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include <utility>

#include "host/failure.h"
#include "knowledge/counters_file.h"
#include "knowledge/file_names.h"
#include "knowledge/knowledge_base.h"

namespace duvo {

knowledge_files create_knowledge_base(std::string_view extension, const file_calls& io,
                                      std::string* working_on) {
    knowledge_files files;
    files.io = &io;
    files.extension = std::string(extension);
    std::string ignored;
    std::string& current = working_on ? *working_on : ignored;
    current.clear();
    if (!extension_refusal(extension).empty()) fail(failure_access_denied);
    try {
        for (auto [which, file] : {std::pair{data_file::phrase, &files.phrase},
                                   std::pair{data_file::context, &files.context},
                                   std::pair{data_file::succession, &files.succession}}) {
            const std::string name = data_file_name(which, extension);
            current = name;
            *file = owned_file(io, io.open(io.context, name.c_str(), O_RDWR | O_CREAT, 0666));
            if (!file->is_open()) fail_errno(errno);
            if (which == data_file::phrase) {
                if (!take_writer_lock(files))
                    throw data_file_error{failure_access_denied, true, name,
                                          in_use_reason(io, files.phrase.fd)};
                // A counters file that cannot be rewritten is found before record 1 is.
                current = data_file_name(data_file::counters, extension);
                owned_file counters_file(
                    io, io.open(io.context, current.c_str(), O_WRONLY | O_NONBLOCK, 0));
                if (!counters_file.is_open() && errno != ENOENT) fail_errno(errno);
                current = name;
                write_phrase(files, 1, phrase_record{"HI THERE!"});
            }
        }
        // Record 1 is on the disk before the counters that make everything else unreached.
        current = data_file_name(data_file::phrase, extension);
        if (io.fsync(io.context, files.phrase.fd) != 0) fail_errno(errno);
        current = data_file_name(data_file::counters, extension);
        write_counters_file(io, current, counters{1, 0, 0});
    } catch (...) {
        close_record_files(files);
        throw;
    }
    return files;
}

std::vector<std::string> missing_knowledge_files(std::string_view extension, const file_calls& io) {
    if (!extension_refusal(extension).empty()) fail(failure_access_denied);
    std::vector<std::string> missing;
    for (data_file which : {data_file::phrase, data_file::context, data_file::succession,
                            data_file::counters}) {
        std::string name = data_file_name(which, extension);
        struct stat status {};
        if (io.lstat(io.context, name.c_str(), &status) == 0) continue;
        if (errno != ENOENT) fail_errno(errno);
        missing.push_back(std::move(name));
    }
    return missing;
}

}  // namespace duvo
