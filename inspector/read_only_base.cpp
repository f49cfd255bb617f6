/*
 * Opens the three record files, counts their whole records and parses the counters file, giving up
 * at the first step that fails with a reason in `why` and the files closed. A base opened this way
 * can then be adjusted in two ways: raise_counters replaces the working counts, and
 * read_as_changed redirects all later reads through a view of a waiting change. Both work through
 * base.files, whose io pointer decides which layer answers.
 */
#include "inspector/read_only_base.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "storage/file_names.h"
#include "storage/file_safety.h"
#include "storage/recovery.h"

namespace duvo {
namespace {

// Opens one record file and derives its number of records. The descriptor is stored in the base's
// own member before anything else can fail, so the caller's close_read_only covers a failure at
// any point here.
bool open_one(read_only_base& base, std::string_view directory, data_file which, owned_file& file,
              std::int64_t& records, std::size_t length, std::string& why) {
    const std::string name = file_in(directory, which, base.files.extension);
    const file_calls& io = *base.files.io;
    const safe_open_result opened = open_data_file(io, name, O_RDONLY);
    file = owned_file(io, opened.fd);
    if (!file.is_open()) {
        why = refusal_text(name, opened);
        return false;
    }
    struct stat status {};
    if (io.fstat(io.context, file.fd, &status) != 0) {
        why = "cannot read " + name + ": " + std::strerror(errno);
        return false;
    }
    // Integer division leaves out a partial record at the end: with records of 100 bytes, a file
    // of 250 would count as 2.
    records = static_cast<std::int64_t>(status.st_size) / static_cast<std::int64_t>(length);
    return true;
}

}  // namespace

std::string file_in(std::string_view directory, data_file which, std::string_view extension) {
    std::string name = data_file_name(which, extension);
    // Returning early also keeps directory.back() below from being called on an empty view, which
    // is undefined.
    if (directory.empty()) return name;
    return std::string(directory) + (directory.back() == '/' ? "" : "/") + name;
}

std::string base_names(std::string_view extension, std::string_view directory) {
    return file_in(directory, data_file::phrase, extension) + " to " +
           file_in(directory, data_file::counters, extension);
}

std::optional<read_only_base> open_read_only(std::string_view extension, const file_calls& io,
                                             std::string& why, std::string_view directory) {
    read_only_base base;
    base.files.io = &io;
    base.files.extension = std::string(extension);
    base.names = base_names(extension, directory);
    // Checked before any file is opened, so this return has nothing to close.
    if (std::string refusal = extension_refusal(extension); !refusal.empty()) {
        why = refusal;
        return std::nullopt;
    }
    // The || chain stops at the first file that fails, so `why` keeps that file's reason and the
    // later ones are not tried.
    if (!open_one(base, directory, data_file::phrase, base.files.phrase, base.phrase_records,
                  phrase_record_length, why) ||
        !open_one(base, directory, data_file::context, base.files.context, base.context_records,
                  context_record_length, why) ||
        !open_one(base, directory, data_file::succession, base.files.succession,
                  base.succession_records, succession_record_length, why)) {
        close_read_only(base);
        return std::nullopt;
    }

    const std::string name = file_in(directory, data_file::counters, extension);
    const safe_open_result opened = open_data_file(io, name, O_RDONLY);
    owned_file counters_file(io, opened.fd);
    if (!counters_file.is_open()) {
        why = refusal_text(name, opened);
        close_read_only(base);
        return std::nullopt;
    }
    std::string text;
    char buffer[512];
    for (;;) {
        ssize_t got = io.read(io.context, counters_file.fd, buffer, sizeof buffer);
        if (got < 0) {
            // The message is built before the files are closed, since closing them could change
            // errno.
            why = "cannot read " + name + ": " + std::strerror(errno);
            close_read_only(base);
            return std::nullopt;
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        // Tested after each append, so the text can reach at most 65536 + 512 bytes before reading
        // stops.
        if (text.size() > 65536) break;  // a counters line is 33 bytes; this is no counters file
    }
    counters_file.close();
    std::optional<counters> values = parse_counters(text);
    if (!values) {
        why = name + " does not hold three counters from -32768 to 32767";
        close_read_only(base);
        return std::nullopt;
    }
    base.counts = *values;
    // Both start equal; raise_counters later changes only counts, so the values as saved stay
    // available for comparison.
    base.saved_counts = *values;
    return base;
}

void raise_counters(read_only_base& base) {
    base.counts = recover_counters(base.files, base.counts);
}

void close_read_only(read_only_base& base) { close_record_files(base.files); }

bool read_as_changed(read_only_base& base, changed_view& view) {
    std::optional<base_change> change = waiting_change(*base.files.io, base.files.extension);
    if (!change) return false;
    // Must be taken before base.files.io is redirected further down, or the view would end up
    // calling itself.
    view.below = base.files.io;
    view.fds = {base.files.phrase.fd, base.files.context.fd, base.files.succession.fd};
    view.change = std::move(*change);
    view_after_change(view);
    base.files.io = &view.calls;
    // Both sets come from the change, so a raise made earlier is overwritten; raise_counters has
    // to come after this call to have an effect.
    base.counts = base.saved_counts = view.change.counts;
    // This array, the lengths and view.fds share one order, phrase, context, succession, because a
    // single index runs through all three.
    std::int64_t* records[] = {&base.phrase_records, &base.context_records,
                               &base.succession_records};
    const std::size_t lengths[] = {phrase_record_length, context_record_length,
                                   succession_record_length};
    for (std::size_t f = 0; f < 3; ++f) {
        struct stat status {};
        // The size is asked through the view, so the record counts match the files as the change
        // leaves them. Where the call fails, the count from opening stays.
        if (view.calls.fstat(view.calls.context, view.fds[f], &status) == 0)
            *records[f] =
                static_cast<std::int64_t>(status.st_size) / static_cast<std::int64_t>(lengths[f]);
    }
    return true;
}

}  // namespace duvo
