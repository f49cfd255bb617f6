/*
 * Fills one opened_base step by step: the extension is checked, the three record files are opened
 * in the order of record_kinds and measured, and the counters are read from a file that is closed
 * again at once. The functions further down rework that same object: raise_counters moves its
 * counts, while read_through swaps its file calls for those of a view. Since the recovery reads
 * through base.files, a raise after read_as_changed works on the base as the change leaves it.
 */
#include "storage/opened_base.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "storage/file_safety.h"
#include "storage/recovery.h"

namespace duvo {
namespace {

// Opens one record file for reading as open_data_file does and notes the records it holds.
bool open_for_reading(opened_base& base, std::string_view directory, const record_kind& kind,
                      std::string& why) {
    const std::string name = file_in(directory, kind.file, base.files.extension);
    const file_calls& io = *base.files.io;
    const safe_open_result opened = open_data_file(io, name, O_RDONLY);
    owned_file& file = base.files.*kind.open_file;
    // The base owns the descriptor before anything is checked, so the early returns below need no
    // closing of their own.
    file = owned_file(io, opened.fd);
    if (!file.is_open()) {
        why = refusal_text(name, opened);
        return false;
    }
    struct stat status {};
    // Asks the open descriptor and not the name, so the length belongs to the file that will be
    // read.
    if (io.fstat(io.context, file.fd, &status) != 0) {
        why = "cannot read " + name + ": " + std::strerror(errno);
        return false;
    }
    // The division drops a part record at the end: 500 bytes at 160 a record count as 3.
    base.records_in_file[kind_index(kind.file)] =
        static_cast<std::int64_t>(status.st_size) / static_cast<std::int64_t>(kind.record_length);
    return true;
}

// The saved counters, read as the writable open reads them; nothing, with `why`, when the
// counters file cannot be opened or read or holds no three counters.
std::optional<counters> read_saved_counters(const file_calls& io, const std::string& name,
                                            std::string& why) {
    const safe_open_result opened = open_data_file(io, name, O_RDONLY);
    owned_file file(io, opened.fd);
    if (!file.is_open()) {
        why = refusal_text(name, opened);
        return std::nullopt;
    }
    const counters_reading reading = read_counters(io, file.fd);
    // A failed read is told apart from a file that was read but holds unusable values; the second
    // case leaves reading.error at 0 and reading.values empty.
    if (reading.error != 0) {
        why = "cannot read " + name + ": " + std::strerror(reading.error);
        return std::nullopt;
    }
    if (!reading.values) why = name + " does not hold three counters from -32768 to 32767";
    return reading.values;
}

}  // namespace

std::string file_in(std::string_view directory, data_file which, std::string_view extension) {
    std::string name = data_file_name(which, extension);
    // Returns before back() is called, which an empty view does not allow.
    if (directory.empty()) return name;
    // "DIR" and "DIR/" both give "DIR/DUVO1".
    return std::string(directory) + (directory.back() == '/' ? "" : "/") + name;
}

std::string base_names(std::string_view extension, std::string_view directory) {
    return file_in(directory, data_file::phrase, extension) + " to " +
           file_in(directory, data_file::counters, extension);
}

std::array<std::int64_t, record_kinds.size()> records_in_files(const record_file_lengths& lengths) {
    std::array<std::int64_t, record_kinds.size()> records{};
    for (const record_kind& kind : record_kinds)
        records[kind_index(kind.file)] =
            length_of(lengths, kind.file) / static_cast<std::int64_t>(kind.record_length);
    return records;
}

std::optional<opened_base> open_read_only(std::string_view extension, const file_calls& io,
                                          std::string& why, std::string_view directory) {
    opened_base base;
    base.files.io = &io;
    base.files.extension = std::string(extension);
    base.names = base_names(extension, directory);
    // Checked before the first open, so a refused extension never becomes the name of an opened
    // file.
    if (std::string refusal = extension_refusal(extension); !refusal.empty()) {
        why = refusal;
        return std::nullopt;
    }
    // On a failure the files opened so far close with `base`.
    for (const record_kind& kind : record_kinds)
        if (!open_for_reading(base, directory, kind, why)) return std::nullopt;
    const std::optional<counters> saved =
        read_saved_counters(io, file_in(directory, data_file::counters, extension), why);
    if (!saved) return std::nullopt;
    // Both start equal; raise_counters later moves `counts` alone, so the two can still be
    // compared.
    base.counts = base.saved_counts = *saved;
    return base;
}

void raise_counters(opened_base& base, base_image_wanted image) {
    if (image == base_image_wanted::no) {
        base.counts = recover_counters(base.files, base.counts);
        return;
    }
    // One recovery gives both the image and the counters, so they describe the same records.
    base.image = recover_base_image(base.files, base.counts);
    base.counts = base.image->counts;
}

void close_base(opened_base& base) { close_record_files(base.files); }

void read_through(opened_base& base, changed_view& view, base_change change) {
    // The present calls must be saved before base.files.io is replaced below; in the other order
    // the view would have itself beneath it.
    view.below = base.files.io;
    for (const record_kind& kind : record_kinds)
        view.fds[kind_index(kind.file)] = descriptor_of(base.files, kind.file);
    view.change = std::move(change);
    // Takes nothing but the view, so the calls below, the descriptors and the change must be set
    // by now.
    view_after_change(view);
    base.files.io = &view.calls;
    // Measured through the view, so the numbers are those after the change. Where fstat fails, the
    // number noted earlier stays.
    for (const record_kind& kind : record_kinds) {
        struct stat status {};
        if (view.calls.fstat(view.calls.context, view.fds[kind_index(kind.file)], &status) == 0)
            base.records_in_file[kind_index(kind.file)] =
                static_cast<std::int64_t>(status.st_size) /
                static_cast<std::int64_t>(kind.record_length);
    }
}

bool read_as_changed(opened_base& base, changed_view& view) {
    std::optional<base_change> change = waiting_change(*base.files.io, base.files.extension);
    if (!change) return false;
    read_through(base, view, std::move(*change));
    // Taken from view.change, since `change` has been moved from.
    base.counts = base.saved_counts = view.change.counts;
    return true;
}

}  // namespace duvo
