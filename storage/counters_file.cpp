#include "storage/counters_file.h"

#include <cerrno>
#include <fcntl.h>

#include "host/failure.h"
#include "host/owned_file.h"
#include "storage/file_safety.h"

namespace duvo {

std::string encode_counters(const counters& values) {
    std::string line = signed_number_text(values.phrase_count);
    line.resize(14, ' ');
    line += signed_number_text(values.context_count);
    line.resize(28, ' ');
    line += signed_number_text(values.succession_count);
    line += "\r\n";
    return line;
}

namespace {

// Reads a decimal number from the start of a token, one part after the other.
struct number_reader {
    std::string_view token;
    std::size_t at = 0;
    std::size_t digits = 0;

    bool has_digit() const { return at < token.size() && token[at] >= '0' && token[at] <= '9'; }
    int digit() {
        ++digits;
        return token[at++] - '0';
    }

    // True for a minus sign; a plus sign or none reads as positive.
    bool take_sign() {
        if (at < token.size() && (token[at] == '+' || token[at] == '-')) return token[at++] == '-';
        return false;
    }

    // The digits before any point; nothing once they pass far beyond the 16-bit range.
    std::optional<long> take_whole() {
        long whole = 0;
        while (has_digit()) {
            whole = whole * 10 + digit();
            if (whole > 1000000) return std::nullopt;
        }
        return whole;
    }

    // The fraction after a point, compared with one half digit by digit: -1 below,
    // 0 exactly, +1 above (no fraction at all is below).
    int take_fraction_against_half() {
        if (at >= token.size() || token[at] != '.') return -1;
        ++at;
        if (!has_digit()) return -1;
        const int first = digit();
        int against_half = first > 5 ? 1 : (first < 5 ? -1 : 0);
        while (has_digit())
            if (digit() != 0 && against_half == 0) against_half = 1;
        return against_half;
    }

    bool took_all() const { return at == token.size() && digits != 0; }
};

// The whole number rounded half to even.
long rounded(long whole, int against_half) {
    return against_half > 0 || (against_half == 0 && whole % 2 == 1) ? whole + 1 : whole;
}

// A decimal number (sign, digits, optional fraction) rounded half to even, or nothing
// when the text is not such a number or leaves the 16-bit range.
std::optional<std::int16_t> parse_number(std::string_view token) {
    number_reader reader{token};
    const bool negative = reader.take_sign();
    const std::optional<long> whole = reader.take_whole();
    if (!whole) return std::nullopt;
    const int against_half = reader.take_fraction_against_half();
    if (!reader.took_all()) return std::nullopt;
    const long magnitude = rounded(*whole, against_half);
    const long value = negative ? -magnitude : magnitude;
    if (value < -32768 || value > 32767) return std::nullopt;
    return static_cast<std::int16_t>(value);
}

bool ends_number(char c) { return c == ' ' || c == ',' || c == '\r' || c == '\n'; }

void skip_blanks(std::string_view text, std::size_t& at) {
    while (at < text.size() && text[at] == ' ') ++at;
}

// The text of the next field: up to a blank, a comma or a line end.
std::string_view take_field(std::string_view text, std::size_t& at) {
    const std::size_t start = at;
    while (at < text.size() && !ends_number(text[at])) ++at;
    return text.substr(start, at - start);
}

// Past what ends a field: blanks, tabs and quotes, then one comma or one line end.
void skip_field_end(std::string_view text, std::size_t& at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '"')) ++at;
    if (at >= text.size()) return;
    if (text[at] == ',') {
        ++at;
    } else if (text[at] == '\r') {
        ++at;
        if (at < text.size() && text[at] == '\n') ++at;
    } else if (text[at] == '\n') {
        ++at;
    }
}

// The value of a field; an empty field, as in "1,,0", reads as zero.
std::optional<std::int16_t> field_value(std::string_view field) {
    if (field.empty()) return 0;
    return parse_number(field);
}

}  // namespace

std::optional<counters> parse_counters(std::string_view text) {
    if (auto eof = text.find('\x1a'); eof != std::string_view::npos) text = text.substr(0, eof);
    std::size_t at = 0;
    std::int16_t values[3];
    for (std::int16_t& value : values) {
        skip_blanks(text, at);
        if (at >= text.size()) return std::nullopt;  // the file ends before this number
        const std::optional<std::int16_t> read = field_value(take_field(text, at));
        if (!read) return std::nullopt;
        value = *read;
        skip_field_end(text, at);
    }
    return counters{values[0], values[1], values[2]};
}

namespace {

// The line written over the start of the open counters file in one write, the rest of a
// longer old line cut off after it: for a directory where no file can be made beside the
// counters file. A stop between the write and the cut leaves the new line followed by the
// end of the old one, which still reads as the new counters.
void rewrite_in_place(const file_calls& io, int fd, const std::string& line,
                      const struct stat& old) {
    ssize_t put = io.pwrite(io.context, fd, line.data(), line.size(), 0);
    int err = errno;
    if (put < 0) fail_errno(err);
    if (static_cast<std::size_t>(put) != line.size()) fail(failure_disk_full);
    if (old.st_size > static_cast<off_t>(line.size()) &&
        io.ftruncate(io.context, fd, static_cast<off_t>(line.size())) != 0)
        fail_errno(errno);
    if (io.fsync(io.context, fd) != 0) fail_errno(errno);
}

// Gives the new file the owner and the mode of the one it replaces; false when the
// system does not let this process give it that owner.
bool take_owner_and_mode(const file_calls& io, int fd, const struct stat& old) {
    struct stat made {};
    if (io.fstat(io.context, fd, &made) != 0) return false;
    // The owner first: changing it may clear the set-id bits that the mode then restores.
    if ((made.st_uid != old.st_uid || made.st_gid != old.st_gid) &&
        io.fchown(io.context, fd, old.st_uid, old.st_gid) != 0)
        return false;
    return io.fchmod(io.context, fd, old.st_mode & 07777) == 0;
}

}  // namespace

std::string counters_temporary_name(const std::string& name) { return name + ".new"; }

replaced_counters open_replaced_counters(const file_calls& io, const std::string& target) {
    replaced_counters old;
    const safe_open_result opened = open_data_file(io, target, O_WRONLY);
    if (opened.fd < 0) {
        if (opened.system_error && opened.cause == failure_file_not_found) return old;
        fail(opened.cause);
    }
    old.file = owned_file(io, opened.fd);
    if (io.fstat(io.context, old.file.fd, &old.status) != 0) fail_errno(errno);
    return old;
}

std::string write_counters_aside(const file_calls& io, const std::string& target,
                                 const counters& values, const replaced_counters& old) {
    const std::string line = encode_counters(values);
    const std::string temporary = counters_temporary_name(target);
    owned_file file(io, create_afresh(io, temporary));
    if (!file.is_open()) {
        // A directory where nothing can be made: the counters file itself is rewritten.
        if (old.file.is_open() && (errno == EACCES || errno == EPERM)) return {};
        fail_errno(errno);
    }
    // Whatever goes wrong from here, the temporary file goes, closed first.
    auto give_up = [&](int err) {
        file.close();
        io.unlink(io.context, temporary.c_str());
        errno = err;
    };
    if (old.file.is_open() && !take_owner_and_mode(io, file.fd, old.status)) {
        // A new file could not be the user's as the old one was: keep the old one, and
        // its owner, by rewriting it.
        give_up(errno);
        return {};
    }
    ssize_t put = io.write(io.context, file.fd, line.data(), line.size());
    int err = errno;
    if (put < 0 || static_cast<std::size_t>(put) != line.size()) {
        give_up(err);
        if (put < 0) fail_errno(err);
        fail(failure_disk_full);
    }
    if (io.fsync(io.context, file.fd) != 0) {
        err = errno;
        give_up(err);
        fail_errno(err);
    }
    if (file.close() != 0) {
        err = errno;
        give_up(err);
        fail_errno(err);
    }
    return temporary;
}

std::string counters_target(const file_calls& io, const std::string& name) {
    // A link the user made on purpose stays a link: the file it leads to is replaced, in
    // its own directory. A link of someone else's is not followed at all.
    std::string why;
    std::string target = replacement_target(io, name, why);
    if (target.empty()) fail(failure_access_denied);
    return target;
}

void write_counters_file(const file_calls& io, const std::string& name, const counters& values,
                         const file_identity* opened) {
    const std::string target = counters_target(io, name);
    // The file that is replaced must be one this process may write: a read-only counters
    // file stays as it is. It stays open until the new one is in its place.
    const replaced_counters old = open_replaced_counters(io, target);
    if (opened) {
        if (!old.file.is_open()) fail_not_opened(name, true);
        if (!same_file(*opened, old.status)) fail_not_opened(name, false);
    }
    const std::string temporary = write_counters_aside(io, target, values, old);
    if (temporary.empty()) {
        rewrite_in_place(io, old.file.fd, encode_counters(values), old.status);
        return;
    }
    if (io.rename(io.context, temporary.c_str(), target.c_str()) != 0) {
        const int err = errno;
        io.unlink(io.context, temporary.c_str());
        fail_errno(err);
    }
    flush_directory_of(io, target);
}

void flush_directory_of(const file_calls& io, const std::string& name) {
    // The rename itself reaches the disk only with the directory. A directory that cannot
    // be opened for this, or a file system that cannot flush one (EINVAL), leaves the
    // rename as durable as the system makes it; a failing flush is a failure.
    const auto slash = name.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : name.substr(0, slash + 1);
    owned_file dir(io, io.open(io.context, directory.c_str(), O_RDONLY | O_DIRECTORY, 0));
    if (!dir.is_open()) return;
    if (io.fsync(io.context, dir.fd) != 0 && errno != EINVAL) fail_errno(errno);
}

counters_reading read_counters(const file_calls& io, int fd) {
    constexpr std::size_t most = 64 * 1024;
    counters_reading reading;
    std::string text;
    if (!read_all(io, fd, text, most)) {
        reading.error = errno;
        return reading;
    }
    reading.values = parse_counters(text);
    return reading;
}

}  // namespace duvo
