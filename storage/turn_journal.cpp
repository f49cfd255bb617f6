#include "storage/turn_journal.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "host/failure.h"
#include "storage/byte_order.h"
#include "storage/counters_file.h"
#include "storage/file_names.h"
#include "storage/file_safety.h"
#include "storage/record_kinds.h"

namespace duvo {
namespace {

// Each entry: the tag, its number (from 1 since the journal started again), the journal's
// generation, the number of records, the length of the records part, then each record
// (its file, its byte offset, its bytes), and a checksum of all that. Integers low byte
// first. The journal starts again from its first byte once the record files are flushed,
// with the next generation, over the entries before: the first entry of another
// generation, like the first that is not whole, ends the entries.
constexpr std::string_view entry_tag = "DVTJ";
constexpr std::size_t entry_head = 4 + 4 + 4 + 4 + 4;
constexpr std::size_t piece_head = 1 + 8;
// Past this the journal starts again even before its entries reach the count.
constexpr std::int64_t journal_bytes_between_flushes = 1 << 20;
// The most of a journal that is read at the opening; what lies beyond is never whole.
constexpr std::int64_t largest_journal = 64 << 20;

// The record file that `fd` is open on (held writes are kept by descriptor).
data_file file_of_fd(const knowledge_files& files, int fd) {
    for (const record_kind& kind : record_kinds)
        if (descriptor_of(files, kind.file) == fd) return kind.file;
    return data_file::succession;
}

std::string encode_entry(const knowledge_files& files, const held_writes& held,
                         std::uint32_t number) {
    const std::uint32_t generation = held.generation;
    std::string out;
    std::size_t body = 0;
    for (const auto& [where, bytes] : held.records) body += piece_head + bytes.size();
    out.reserve(entry_head + body + 8);
    out += entry_tag;
    put_little_endian(out, number, 4);
    put_little_endian(out, generation, 4);
    put_little_endian(out, held.records.size(), 4);
    put_little_endian(out, body, 4);
    for (const auto& [where, bytes] : held.records) {
        put_little_endian(out, static_cast<std::uint64_t>(file_of_fd(files, where.first)), 1);
        put_little_endian(out, static_cast<std::uint64_t>(where.second), 8);
        out += bytes;
    }
    put_little_endian(out, framing_checksum(out), 8);
    return out;
}

struct journal_piece {
    data_file file;
    std::int64_t offset;
    std::string_view bytes;
};

// The records of the whole entries at the start of `text`, in order; the first entry that
// is cut short, damaged or out of its place ends them.
std::vector<journal_piece> decode_entries(std::string_view text) {
    std::vector<journal_piece> pieces;
    std::size_t at = 0;
    std::uint64_t generation = 0;
    for (std::uint32_t number = 1;; ++number) {
        if (text.size() - at < entry_head + 8 || text.substr(at, 4) != entry_tag) break;
        if (take_little_endian(text, at + 4, 4) != number) break;
        if (number == 1) generation = take_little_endian(text, at + 8, 4);
        if (take_little_endian(text, at + 8, 4) != generation) break;
        const std::uint64_t count = take_little_endian(text, at + 12, 4);
        const std::uint64_t body = take_little_endian(text, at + 16, 4);
        if (body > text.size() - at - entry_head - 8) break;
        const std::string_view entry = text.substr(at, entry_head + body);
        if (take_little_endian(text, at + entry.size(), 8) != framing_checksum(entry)) break;
        std::vector<journal_piece> these;
        std::size_t p = entry_head;
        bool whole = true;
        for (std::uint64_t i = 0; i < count && whole; ++i) {
            if (entry.size() - p < piece_head) {
                whole = false;
                break;
            }
            const std::uint64_t file = take_little_endian(entry, p, 1);
            const auto offset = static_cast<std::int64_t>(take_little_endian(entry, p + 1, 8));
            if (file < 1 || file > 3) {
                whole = false;
                break;
            }
            const auto kind = static_cast<data_file>(file);
            const std::size_t length = kind_of(kind).record_length;
            if (entry.size() - p - piece_head < length || offset < 0 ||
                offset >= largest_file_length(kind) ||
                offset % static_cast<std::int64_t>(length) != 0) {
                whole = false;
                break;
            }
            these.push_back({kind, offset, entry.substr(p + piece_head, length)});
            p += piece_head + length;
        }
        if (!whole || p != entry.size()) break;
        pieces.insert(pieces.end(), these.begin(), these.end());
        at += entry.size() + 8;
    }
    return pieces;
}

// One positioned write; as with the record operations, a short one means the disk took
// only part of it: as bad as a failed one.
void write_in_one(const file_calls& io, int fd, std::string_view bytes, std::int64_t offset) {
    ssize_t put = io.pwrite(io.context, fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (put < 0) fail_errno(errno);
    if (static_cast<std::size_t>(put) != bytes.size()) fail(failure_disk_full);
}

void write_held_in_place(const knowledge_files& files, held_writes& held) {
    for (const auto& [where, bytes] : held.records)
        write_in_one(*files.io, where.first, bytes, where.second);
    held.records.clear();
}

std::int64_t length_of(const knowledge_files& files, held_writes& held, int fd) {
    auto at = held.lengths.find(fd);
    if (at != held.lengths.end()) return at->second;
    struct stat status {};
    if (files.io->fstat(files.io->context, fd, &status) != 0) fail_errno(errno);
    return held.lengths[fd] = static_cast<std::int64_t>(status.st_size);
}

// Writes the records of an entry in place: first those that lengthen their files, where a
// full disk shows, then the records that are rewritten. True when a failure came among the
// first: the files are then cut back to their old lengths, `cut_back` is set and nothing
// the base links to has changed.
void write_entry_in_place(const knowledge_files& files, held_writes& held, bool& cut_back) {
    const file_calls& io = *files.io;
    std::map<int, std::int64_t> old;
    for (const auto& [where, bytes] : held.records)
        old.try_emplace(where.first, length_of(files, held, where.first));
    try {
        for (const auto& [where, bytes] : held.records) {
            if (where.second < old[where.first]) continue;
            write_in_one(io, where.first, bytes, where.second);
            std::int64_t& length = held.lengths[where.first];
            length = std::max(length, where.second + static_cast<std::int64_t>(bytes.size()));
        }
    } catch (...) {
        for (const auto& [fd, length] : old) {
            io.ftruncate(io.context, fd, static_cast<off_t>(length));
            held.lengths[fd] = length;
        }
        cut_back = true;
        throw;
    }
    for (const auto& [where, bytes] : held.records)
        if (where.second < old[where.first]) write_in_one(io, where.first, bytes, where.second);
    held.records.clear();
}

// The record files flushed, so that the journal's entries are needed no more: it starts
// again at its first byte, with the next generation. (Its old entries, should they be
// written again, only write what the flushed files hold.) Overwriting its bytes, where
// it need not grow, flushes faster than appending.
void empty_journal(const knowledge_files& files, held_writes& held) {
    flush_record_files(files);
    held.journal_size = 0;
    held.entries = 0;
    held.generation += 1;
}

}  // namespace

std::string turn_journal_name(std::string_view extension) {
    // The rule of the four files' names, with a stem the data files leave free.
    std::string name = data_file_name(data_file::phrase, extension);
    name[4] = 'J';
    return name;
}

void start_turn_journal(knowledge_files& files) {
    if (!files.held) files.held = std::make_unique<held_writes>();
}

void make_turns_durable(knowledge_files& files) {
    held_writes* held = files.held.get();
    if (!held || held->records.empty()) return;
    const file_calls& io = *files.io;
    std::int64_t entry_start = -1;  // where the entry of these writes begins, once written
    try {
        if (!held->journal.is_open() && !held->no_journal) {
            held->journal_name = turn_journal_name(files.extension);
            const int fd = create_afresh(io, held->journal_name);
            if (fd >= 0) {
                held->journal = owned_file(io, fd);
                held->journal_size = 0;
                held->entries = 0;
                // The journal's name is on the disk before any entry counts on it.
                flush_directory_of(io, held->journal_name);
            } else if (errno == EACCES || errno == EPERM) {
                // A folder that lets no file be made: the turns are flushed in place
                // instead, durable once flushed, though a cut during that flush may leave
                // the turn half written.
                held->no_journal = true;
            } else {
                fail_errno(errno);
            }
        }
        if (held->no_journal) {
            write_held_in_place(files, *held);
            flush_record_files(files);
            return;
        }
        std::string entry =
            encode_entry(files, *held, static_cast<std::uint32_t>(held->entries + 1));
        entry_start = held->journal_size;
        try {
            write_in_one(io, held->journal.fd, entry, held->journal_size);
        } catch (const failure& f) {
            // A disk too full for the journal to grow: its room is taken back (the entries
            // before are flushed in place) and the entry written at its start.
            if (f.number != failure_disk_full || held->entries == 0) throw;
            empty_journal(files, *held);
            entry = encode_entry(files, *held, 1);
            entry_start = 0;
            write_in_one(io, held->journal.fd, entry, 0);
        }
        if (io.fsync(io.context, held->journal.fd) != 0) fail_errno(errno);
        // Durable now: a power cut from here on finds the entry and writes it again.
        held->journal_size += static_cast<std::int64_t>(entry.size());
        held->entries += 1;
        held->unfinished = true;
        bool cut_back = false;
        try {
            write_entry_in_place(files, *held, cut_back);
        } catch (...) {
            if (cut_back) {
                // Nothing the base links to changed: the entry goes, as its turn does.
                held->unfinished = false;
                held->journal_size = entry_start;
                held->entries -= 1;
            }
            throw;
        }
        held->unfinished = false;
        if (held->entries >= journal_entries_between_flushes ||
            held->journal_size >= journal_bytes_between_flushes)
            empty_journal(files, *held);
    } catch (...) {
        held->records.clear();
        // An entry not (or no longer) counted on is cut off again.
        if (entry_start >= 0 && !held->unfinished && held->journal.is_open()) {
            io.ftruncate(io.context, held->journal.fd, static_cast<off_t>(held->journal_size));
            io.fsync(io.context, held->journal.fd);
        }
        throw;
    }
}

bool stop_turn_journal(knowledge_files& files) {
    if (!files.held) return false;
    write_held_in_place(files, *files.held);
    const bool made = files.held->journal.is_open();
    files.held.reset();
    return made;
}

void remove_turn_journal(const knowledge_files& files) {
    const std::string name = turn_journal_name(files.extension);
    // The removal need not reach the disk: a journal that comes back holds only what the
    // flushed record files hold already.
    if (files.io->unlink(files.io->context, name.c_str()) != 0 && errno != ENOENT)
        fail_errno(errno);
}

bool roll_turn_journal_forward(const knowledge_files& files) {
    const file_calls& io = *files.io;
    const std::string name = turn_journal_name(files.extension);
    owned_file journal(io,
                       io.open(io.context, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0));
    if (!journal.is_open()) {
        // None, or a link or a file of someone else's: never read or followed.
        if (errno == ENOENT || errno == ELOOP || errno == EACCES) return false;
        fail_errno(errno);
    }
    struct stat status {};
    if (io.fstat(io.context, journal.fd, &status) != 0) fail_errno(errno);
    if (!S_ISREG(status.st_mode) || status.st_uid != geteuid()) return false;
    std::string text;
    if (!read_all(
            io, journal.fd, text,
            static_cast<std::size_t>(std::min<std::int64_t>(status.st_size, largest_journal))))
        fail_errno(errno);
    journal.close();
    const std::vector<journal_piece> pieces = decode_entries(text);
    for (const journal_piece& p : pieces)
        write_in_one(io, descriptor_of(files, p.file), p.bytes, p.offset);
    if (!pieces.empty()) flush_record_files(files);
    if (io.unlink(io.context, name.c_str()) != 0 && errno != ENOENT) fail_errno(errno);
    // Gone for good before anything else is written: a journal that came back after later
    // changes would write old records over them.
    flush_directory_of(io, name);
    return true;
}

void discard_turn_journal(const file_calls& io, std::string_view extension) {
    const std::string name = turn_journal_name(extension);
    if (io.unlink(io.context, name.c_str()) != 0 && errno != ENOENT) fail_errno(errno);
}

bool turn_journal_waits(std::string_view extension, const file_calls& io) {
    const std::string name = turn_journal_name(extension);
    struct stat status {};
    return io.lstat(io.context, name.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           status.st_uid == geteuid();
}

}  // namespace duvo
