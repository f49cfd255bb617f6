#include "storage/knowledge_base.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/failure.h"
#include "host/owned_file.h"
#include "storage/base_replacement.h"
#include "storage/base_reset.h"
#include "storage/checker.h"
#include "storage/file_identity.h"
#include "storage/file_names.h"
#include "storage/file_safety.h"
#include "storage/recovery.h"
#include "storage/turn_journal.h"

namespace duvo {
namespace {

[[noreturn]] void data_file_failure(knowledge_files& files, int cause, std::string file = {},
                                    std::string reason = {}) {
    close_record_files(files);
    throw data_file_error{cause, false, std::move(file), std::move(reason)};
}

[[noreturn]] void data_file_failure_errno(knowledge_files& files, int err, std::string file) {
    data_file_failure(files, failure_number_for_errno(err), std::move(file), std::strerror(err));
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

// The counters are written only at the end: a counters file that cannot be written is
// found now, before anything is learned that the end could not save. Opening it for
// writing without truncating it changes nothing, and without waiting it cannot hang.
void probe_counters_writable(knowledge_files& files, const std::string& name) {
    open_or_refuse(files, name, O_WRONLY).close();
}

}  // namespace

std::string describe_data_file_error(const data_file_error& error) {
    if (error.file.empty()) return error.reason;
    return error.file + ": " + (error.reason.empty() ? "cannot be used" : error.reason);
}

std::string damage_reason(std::string_view what, std::string_view extension) {
    std::string command = "duvokb check";
    if (!extension.empty()) {
        bool plain = true;
        for (char c : extension) {
            plain &= (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     c == '.' || c == '_' || c == '-' || static_cast<unsigned char>(c) >= 128;
        }
        if (extension.front() == '-') command += " --";
        command += " ";
        if (plain) {
            command += extension;
        } else {
            command += '\'';
            for (char c : extension) {
                if (c == '\'')
                    command += "'\\''";
                else
                    command += c;
            }
            command += '\'';
        }
    }
    return "damaged: " + std::string(what) + "; " + command + " names every problem";
}

namespace {

// The phrase file opened first and locked: before anything else is read, so that a second
// program changes nothing and reads nothing that the first is writing.
void open_and_lock_phrase_file(knowledge_files& files) {
    files.phrase = open_record_file(files, data_file::phrase);
    const std::string name = data_file_name(data_file::phrase, files.extension);
    bool locked = false;
    try {
        locked = take_writer_lock(files);
    } catch (const failure& f) {
        data_file_failure(files, f.number, name, failure_reason(f));
    }
    if (!locked) {
        std::string reason = in_use_reason(*files.io, files.phrase.fd);
        close_record_files(files);
        throw data_file_error{failure_access_denied, true, name, reason};
    }
}

// The turns a run had made durable but not yet flushed in place are written now, before
// anything else reads the records (a journal older than a reset is stale, and a reset
// finished after it makes the base fresh anyway). A journal that is not this base's is set
// aside, and what is no journal of this user's left alone: `left_alone` says so.
void write_journal_in_place(knowledge_files& files, std::vector<std::string>& left_alone) {
    try {
        roll_turn_journal_forward(files, left_alone);
    } catch (const failure& f) {
        data_file_failure(
            files, f.number, turn_journal_name(files.extension),
            "the turns of an interrupted run could not be written: " + failure_reason(f));
    }
}

// A duvoinit killed half-way through its reset is finished now: the base is fresh. What
// stands at the pending reset's name and is no reset of this user's is left alone, and
// `left_alone` says so.
void finish_reset(knowledge_files& files, std::vector<std::string>& left_alone) {
    try {
        std::string line;
        finish_interrupted_reset(files, &line);
        if (!line.empty()) left_alone.push_back(line);
    } catch (const failure& f) {
        data_file_failure(files, f.number, data_file_name(data_file::phrase, files.extension),
                          "an interrupted reset could not be finished");
    }
}

// Under the lock, before the counters are read: a change to the base that a kill
// interrupted is finished or undone, so that nothing reads a half-made change.
void finish_change(knowledge_files& files) {
    try {
        finish_interrupted_change(files);
    } catch (const change_file_refused& refused) {
        data_file_failure(files, failure_access_denied, change_file_name(files.extension),
                          refused.reason + "; it was left alone");
    } catch (const failure& f) {
        data_file_failure(files, f.number, change_file_name(files.extension),
                          "an interrupted change could not be finished");
    }
}

// A run killed while it saved its counters left their temporary file; under the lock no
// other program is writing it, so it goes now. One that cannot be removed is simply
// replaced by the next save. (Beside the file a link of the user's leads to.) Only a
// temporary of this user's: one that someone else put there is left alone.
void remove_counters_temporary(const knowledge_files& files) {
    const file_calls& io = *files.io;
    std::string why;
    const std::string name = data_file_name(data_file::counters, files.extension);
    if (const std::string target = replacement_target(io, name, why); !target.empty()) {
        const std::string temporary = counters_temporary_name(target);
        struct stat status {};
        if (io.lstat(io.context, temporary.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
            status.st_uid == geteuid())
            io.unlink(io.context, temporary.c_str());
    }
}

// What a killed program left half done is finished, in this order, before the counters
// are read; what was no one's of this user's is named in `left_alone`.
void finish_what_a_killed_program_left(knowledge_files& files,
                                       std::vector<std::string>& left_alone) {
    write_journal_in_place(files, left_alone);
    finish_reset(files, left_alone);
    finish_change(files);
    remove_counters_temporary(files);
}

// The counters as the counters file holds them, and in `status` the file they were read
// from; a counters file that cannot be written is refused now too (probe_counters_writable).
counters read_saved_counters(knowledge_files& files, struct stat& status) {
    const std::string name = data_file_name(data_file::counters, files.extension);
    owned_file counters_file = open_or_refuse(files, name, O_RDONLY);
    if (files.io->fstat(files.io->context, counters_file.fd, &status) != 0)
        data_file_failure_errno(files, errno, name);
    const counters_reading reading = read_counters(*files.io, counters_file.fd);
    counters_file.close();
    if (reading.error != 0) data_file_failure_errno(files, reading.error, name);
    if (!reading.values)
        data_file_failure(
            files, failure_past_end, name,
            damage_reason("it does not hold three counters from -32768 to 32767", files.extension));
    probe_counters_writable(files, name);
    return *reading.values;
}

// The counters raised to cover what a run left, each record file read once, and the links
// of what was read checked: damage is refused before anything is written into it, as
// writing would make it worse. (What a run that ended without saving left is recovered,
// not damage.)
void recover_and_check_links(opened_base& base, base_image_wanted image) {
    knowledge_files& files = base.files;
    std::vector<knowledge_problem> damage;
    try {
        if (image == base_image_wanted::yes) {
            base.image = recover_base_image(files, base.saved_counts);
            base.counts = base.image->counts;
            const record_file_lengths lengths = measure_record_files(files);
            base.records_in_file = records_in_files(lengths);
            damage = check_base_image(*base.image, check_scope::links_only, &lengths);
        } else {
            base_links links = recover_base_links(files, base.saved_counts);
            base.counts = links.counts;
            base.records_in_file = records_in_files(links.lengths);
            damage = check_base_links(std::move(links));
        }
    } catch (const failure& f) {
        data_file_failure(files, f.number, {}, failure_reason(f));
    }
    if (!damage.empty()) {
        data_file_failure(files, failure_out_of_range,
                          data_file_name(damage.front().file, files.extension),
                          damage_reason(damage.front().message, files.extension));
    }
}

}  // namespace

opened_base open_knowledge_base(std::string_view extension, const file_calls& io,
                                base_image_wanted image) {
    opened_base base;
    base.access = base_access::writable;
    base.names = base_names(extension);
    knowledge_files& files = base.files;
    files.io = &io;
    files.extension = std::string(extension);
    if (std::string why = extension_refusal(extension); !why.empty())
        data_file_failure(files, failure_access_denied, {}, why);
    open_and_lock_phrase_file(files);
    files.context = open_record_file(files, data_file::context);
    files.succession = open_record_file(files, data_file::succession);
    finish_what_a_killed_program_left(files, base.left_alone);
    struct stat counters_file {};
    base.saved_counts = read_saved_counters(files, counters_file);
    recover_and_check_links(base, image);
    // From here on every durable step checks that these are still the base's files.
    try {
        note_opened_files(files, counters_file);
    } catch (const failure& f) {
        data_file_failure(files, f.number, {}, failure_reason(f));
    }
    return base;
}

void save_counters(knowledge_files& files, const counters& values,
                   std::vector<std::string>* notices) {
    try {
        // The records reach the disk before the counters that claim them, so that after a
        // power cut the counters never cover records the files lost: with held turns, the
        // journal's end flushes them (through the journal, or in place in order).
        std::string notice;
        if (files.held)
            notice = stop_turn_journal(files);
        else
            flush_record_files(files);
        // Still holding the lock: no second program can read the old counters meanwhile.
        // The counters go only to the base that was opened: not over a file put in the
        // place of one of its files, nor beside files that are gone.
        check_opened_files(files);
        const file_identity* opened =
            files.opened.known ? &files.opened.of(data_file::counters) : nullptr;
        write_counters_file(*files.io, data_file_name(data_file::counters, files.extension), values,
                            opened);
        if (!notice.empty() && notices) notices->push_back(notice);
    } catch (...) {
        close_record_files(files);
        throw;
    }
    close_record_files(files);
}

}  // namespace duvo
