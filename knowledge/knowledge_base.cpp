#include "knowledge/knowledge_base.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>

#include <cstring>
#include <string>
#include <utility>

#include "host/failure.h"
#include "knowledge/file_names.h"
#include "knowledge/recovery.h"

namespace duvo {
namespace {

[[noreturn]] void data_file_failure(knowledge_files& files, int cause, data_file which,
                                    std::string reason) {
    close_record_files(files);
    throw data_file_error{cause, false, data_file_name(which, files.extension), std::move(reason)};
}

[[noreturn]] void data_file_failure(knowledge_files& files, data_file which, int err) {
    data_file_failure(files, failure_number_for_errno(err), which, std::strerror(err));
}

// Tests that the file exists and can be read, then opens it for reading and writing
// without creating or truncating it.
owned_file open_record_file(knowledge_files& files, data_file which) {
    const std::string name = data_file_name(which, files.extension);
    const file_calls& io = *files.io;
    owned_file probe(io, io.open(io.context, name.c_str(), O_RDONLY, 0));
    if (!probe.is_open()) data_file_failure(files, which, errno);
    probe.close();
    owned_file file(io, io.open(io.context, name.c_str(), O_RDWR, 0));
    if (!file.is_open()) data_file_failure(files, which, errno);
    return file;
}

}  // namespace

data_file_error knowledge_base_in_use(std::string_view extension) {
    return data_file_error{failure_access_denied, true, data_file_name(data_file::phrase, extension),
                           "in use by another program"};
}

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
    if (!extension_stays_in_directory(extension))
        data_file_failure(files, failure_access_denied, data_file::phrase,
                          "the name leaves the current directory");

    files.phrase = open_record_file(files, data_file::phrase);
    // Before anything else is read: a second program changes nothing and reads nothing
    // that the first is writing.
    try {
        if (!take_writer_lock(files)) {
            close_record_files(files);
            throw knowledge_base_in_use(files.extension);
        }
    } catch (const failure& f) {
        data_file_failure(files, f.number, data_file::phrase, "cannot be locked");
    }
    files.context = open_record_file(files, data_file::context);
    files.succession = open_record_file(files, data_file::succession);

    const std::string name = data_file_name(data_file::counters, files.extension);
    // A run killed while it saved its counters left their temporary file; under the lock
    // no other program is writing it, so it goes now. One that cannot be removed is
    // simply replaced by the next save.
    io.unlink(io.context, counters_temporary_name(name).c_str());
    owned_file counters_file(io, io.open(io.context, name.c_str(), O_RDONLY, 0));
    if (!counters_file.is_open()) data_file_failure(files, data_file::counters, errno);
    std::string text;
    char buffer[512];
    for (;;) {
        ssize_t got = io.read(io.context, counters_file.fd, buffer, sizeof buffer);
        if (got < 0) {
            int err = errno;
            counters_file.close();
            data_file_failure(files, data_file::counters, err);
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > 65536) break;  // a counters line is 33 bytes; this is no counters file
    }
    counters_file.close();
    auto values = parse_counters(text);
    if (!values)
        data_file_failure(files, failure_past_end, data_file::counters,
                          "does not hold three counters from -32768 to 32767");
    try {
        base.counts = recover_counters(files, *values);
    } catch (const failure& f) {
        data_file_failure(files, f.number, data_file::phrase,
                          "the record files cannot be read");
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
