#include "storage/turn_journal.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <set>

#include "host/failure.h"
#include "storage/byte_order.h"
#include "storage/counters_file.h"
#include "storage/file_identity.h"
#include "storage/file_names.h"
#include "storage/file_safety.h"
#include "storage/record_kinds.h"

namespace duvo {
namespace {

// The journal's bytes. Every integer is unsigned, low byte first.
//
// The header, at byte 0 (111 bytes, inside the first sector of the file):
//   0    13  magic         "DUVO TURNS 2\n"
//   13   8   salt          random, new for each generation
//   21   4   generation    raised each time the journal starts again
//   25   48  base          device and inode (8 bytes each) of the phrase, context and
//                          succession file
//   73   6   counters      the counters file as the run found it (16-bit each)
//   79   24  lengths       the record files' byte lengths when the generation began
//   103  8   checksum      64-bit FNV-1a of the salt, then of bytes 0 to 102
// Then the generation's entries, one after another, each:
//   0    4   tag           "DVTE"
//   4    4   number        from 1 in the generation
//   8    4   records       N
//   12   4   size          S, the bytes of the records
//   16   S   N records     each: its file (1 byte: 1 phrase, 2 context, 3 succession), its
//                          byte offset (8 bytes), its bytes (the file's record length)
//   16+S 8   checksum      64-bit FNV-1a of the salt, the checksum before (the header's for
//                          entry 1), then of bytes 0 to 15+S
// Past the last entry of a generation lie the bytes of older ones: their salt is another.
constexpr std::string_view header_magic = "DUVO TURNS 2\n";
constexpr std::size_t header_size = 13 + 8 + 4 + 48 + 6 + 24 + 8;
constexpr std::string_view entry_tag = "DVTE";
constexpr std::size_t entry_head = 4 + 4 + 4 + 4;
constexpr std::size_t piece_head = 1 + 8;
// The entries of the journal before this version began at its first byte with this tag.
constexpr std::string_view earlier_entry_tag = "DVTJ";
// The most of a journal that is read at the opening; what lies beyond is never whole.
constexpr std::int64_t largest_journal = 64 << 20;

constexpr std::string_view off_consequence =
    "; turns are flushed in place: a kill is safe, a power cut may lose the last turn";

// FNV-1a over `bytes`, from `hash`.
std::uint64_t fnv(std::uint64_t hash, std::string_view bytes) {
    for (char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211u;
    }
    return hash;
}

std::uint64_t keyed_checksum(std::uint64_t salt, std::uint64_t before, std::string_view bytes) {
    std::string key;
    put_little_endian(key, salt, 8);
    put_little_endian(key, before, 8);
    return fnv(fnv(14695981039346656037u, key), bytes);
}

std::uint64_t header_checksum(std::uint64_t salt, std::string_view bytes) {
    std::string key;
    put_little_endian(key, salt, 8);
    return fnv(fnv(14695981039346656037u, key), bytes);
}

struct journal_header {
    std::uint64_t salt = 0;
    std::uint32_t generation = 0;
    std::array<std::uint64_t, 3> devices{};
    std::array<std::uint64_t, 3> inodes{};
    counters saved;
    std::array<std::int64_t, 3> lengths{};
};

std::string encode_header(const journal_header& h) {
    std::string out(header_magic);
    put_little_endian(out, h.salt, 8);
    put_little_endian(out, h.generation, 4);
    for (std::size_t f = 0; f < 3; ++f) {
        put_little_endian(out, h.devices[f], 8);
        put_little_endian(out, h.inodes[f], 8);
    }
    for (const record_kind& kind : record_kinds)
        put_little_endian(out, static_cast<std::uint16_t>(counter_of(h.saved, kind.file)), 2);
    for (std::int64_t length : h.lengths)
        put_little_endian(out, static_cast<std::uint64_t>(length), 8);
    put_little_endian(out, header_checksum(h.salt, out), 8);
    return out;
}

std::optional<journal_header> decode_header(std::string_view text) {
    if (text.size() < header_size || !text.starts_with(header_magic)) return std::nullopt;
    journal_header h;
    std::size_t at = header_magic.size();
    auto take = [&](int bytes) {
        const std::uint64_t value = take_little_endian(text, at, bytes);
        at += static_cast<std::size_t>(bytes);
        return value;
    };
    h.salt = take(8);
    h.generation = static_cast<std::uint32_t>(take(4));
    for (std::size_t f = 0; f < 3; ++f) {
        h.devices[f] = take(8);
        h.inodes[f] = take(8);
    }
    for (const record_kind& kind : record_kinds)
        counter_of(h.saved, kind.file) = static_cast<std::int16_t>(take(2));
    for (std::int64_t& length : h.lengths) length = static_cast<std::int64_t>(take(8));
    if (take(8) != header_checksum(h.salt, text.substr(0, header_size - 8))) return std::nullopt;
    return h;
}

struct journal_piece {
    data_file file;
    std::int64_t offset;
    std::string_view bytes;
};

// The entry numbered `number` at `at` of `text`, whole and checked against the salt and
// the checksum before it: its records, its end and its checksum; nothing when it is not.
struct decoded_entry {
    std::vector<journal_piece> pieces;
    std::size_t end = 0;
    std::uint64_t checksum = 0;
};
std::optional<decoded_entry> entry_at(std::string_view text, std::size_t at, std::uint64_t salt,
                                      std::uint64_t before,
                                      std::optional<std::uint32_t> number = std::nullopt) {
    if (at > text.size() || text.size() - at < entry_head + 8) return std::nullopt;
    if (text.substr(at, 4) != entry_tag) return std::nullopt;
    if (number && take_little_endian(text, at + 4, 4) != *number) return std::nullopt;
    const std::uint64_t count = take_little_endian(text, at + 8, 4);
    const std::uint64_t body = take_little_endian(text, at + 12, 4);
    if (body > text.size() - at - entry_head - 8) return std::nullopt;
    const std::string_view entry = text.substr(at, entry_head + body);
    decoded_entry found;
    found.checksum = take_little_endian(text, at + entry.size(), 8);
    if (found.checksum != keyed_checksum(salt, before, entry)) return std::nullopt;
    std::size_t p = entry_head;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (entry.size() - p < piece_head) return std::nullopt;
        const std::uint64_t file = take_little_endian(entry, p, 1);
        const auto offset = static_cast<std::int64_t>(take_little_endian(entry, p + 1, 8));
        if (file < 1 || file > 3) return std::nullopt;
        const auto kind = static_cast<data_file>(file);
        const std::size_t length = kind_of(kind).record_length;
        if (entry.size() - p - piece_head < length || offset < 0 ||
            offset >= largest_file_length(kind) || offset % static_cast<std::int64_t>(length) != 0)
            return std::nullopt;
        found.pieces.push_back({kind, offset, entry.substr(p + piece_head, length)});
        p += piece_head + length;
    }
    if (p != entry.size()) return std::nullopt;
    found.end = at + entry.size() + 8;
    return found;
}

// What the bytes of a journal of the user's own hold.
struct journal_contents {
    enum class form {
        unwritten,        // empty, or its header never reached the disk: nothing in it
        earlier_version,  // entries of the programs before the header was there
        damaged,          // a header that does not check, or an entry after one that does not
        whole             // a header, and the entries up to the first that is not whole
    };
    form shape = form::unwritten;
    journal_header header;
    std::vector<journal_piece> pieces;  // of the entries taken, in order
    int entries = 0;
};

journal_contents decode_journal(std::string_view text) {
    journal_contents found;
    const std::string_view head = text.substr(0, std::min(text.size(), header_size));
    if (std::all_of(head.begin(), head.end(), [](char c) { return c == 0; })) return found;
    if (text.starts_with(earlier_entry_tag)) {
        found.shape = journal_contents::form::earlier_version;
        return found;
    }
    std::optional<journal_header> header = decode_header(text);
    if (!header) {
        found.shape = journal_contents::form::damaged;
        return found;
    }
    found.header = *header;
    const std::uint64_t salt = header->salt;
    std::uint64_t before = take_little_endian(text, header_size - 8, 8);
    std::size_t at = header_size;
    std::uint32_t number = 1;
    for (;; ++number) {
        std::optional<decoded_entry> entry = entry_at(text, at, salt, before, number);
        if (!entry) break;
        found.pieces.insert(found.pieces.end(), entry->pieces.begin(), entry->pieces.end());
        found.entries += 1;
        before = entry->checksum;
        at = entry->end;
    }
    // The entries end at `at`. Either the journal ends there too (what follows is torn, or
    // an older generation's), or it was damaged after it was written: then a whole entry
    // of this salt follows. It counts on the checksum of the entry before it, which is
    // stored at its start (when the damage is elsewhere in that entry) or can be worked out
    // from the entry's bytes (when the damage is in that checksum).
    bool damaged = false;
    if (text.size() - at >= entry_head + 8 && text.substr(at, 4) == entry_tag) {
        const std::uint64_t body = take_little_endian(text, at + 12, 4);
        if (body <= text.size() - at - entry_head - 8) {
            const std::size_t end = at + entry_head + body + 8;
            const std::uint64_t worked_out =
                keyed_checksum(salt, before, text.substr(at, entry_head + body));
            damaged = entry_at(text, end, salt, worked_out).has_value();
        }
    }
    for (std::size_t p = text.find(entry_tag, at + 1); !damaged && p != std::string_view::npos;
         p = text.find(entry_tag, p + 1)) {
        if (p < header_size) continue;
        damaged = entry_at(text, p, salt, take_little_endian(text, p - 8, 8)).has_value();
    }
    if (damaged) {
        found.shape = journal_contents::form::damaged;
        found.pieces.clear();
        found.entries = 0;
        return found;
    }
    found.shape = journal_contents::form::whole;
    return found;
}

// The identities and lengths of the three open record files.
struct record_files_now {
    std::array<std::uint64_t, 3> devices{};
    std::array<std::uint64_t, 3> inodes{};
    std::array<std::int64_t, 3> lengths{};
};
bool look_at_record_files(const knowledge_files& files, record_files_now& now) {
    const file_calls& io = *files.io;
    for (const record_kind& kind : record_kinds) {
        struct stat status {};
        if (io.fstat(io.context, descriptor_of(files, kind.file), &status) != 0) return false;
        const std::size_t f = kind_index(kind.file);
        now.devices[f] = static_cast<std::uint64_t>(status.st_dev);
        now.inodes[f] = static_cast<std::uint64_t>(status.st_ino);
        now.lengths[f] = static_cast<std::int64_t>(status.st_size);
    }
    return true;
}

// Whether the journal's header names this base as it is: the same files, the counters
// file as it was then, files no shorter than they were.
bool names_this_base(const journal_header& h, const record_files_now& now, const counters& saved) {
    if (h.devices != now.devices || h.inodes != now.inodes || !(h.saved == saved)) return false;
    for (std::size_t f = 0; f < 3; ++f)
        if (now.lengths[f] < h.lengths[f]) return false;
    return true;
}

// What stands at the journal's name, when it is no regular file of the user's own: for the
// open's line ("a file that belongs to another user", "a directory, not a file") and for
// the line that says the journal is off ("belongs to another user", "is a directory").
// Both empty for a regular file of the user's own.
struct occupant {
    std::string reason;
    std::string off_cause;
};
occupant occupant_of(const struct stat& status) {
    if (S_ISLNK(status.st_mode)) return {"a link, not a file", "is a link"};
    if (!S_ISREG(status.st_mode))
        return {kind_of(status.st_mode) + ", not a file", "is " + kind_of(status.st_mode)};
    if (status.st_uid != geteuid())
        return {"a file that belongs to another user", "belongs to another user"};
    return {};
}
std::string not_own_reason(const struct stat& status) { return occupant_of(status).reason; }

// The open's line for what stands at the journal's name and is left alone.
std::string left_alone_line(const std::string& name, const std::string& reason) {
    return name + ": " + reason + "; it was left alone";
}

// The journal's name as seen, and its bytes when it is the user's own regular file.
struct journal_file {
    bool exists = false;
    std::string not_own;  // why it is not read, when it exists and is not the user's
    std::string text;
};
journal_file read_journal_file(const file_calls& io, const std::string& name) {
    journal_file found;
    struct stat status {};
    if (io.lstat(io.context, name.c_str(), &status) != 0) {
        if (errno == ENOENT) return found;
        fail_errno(errno);
    }
    found.exists = true;
    found.not_own = not_own_reason(status);
    if (!found.not_own.empty()) return found;
    owned_file journal(io,
                       io.open(io.context, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0));
    if (!journal.is_open()) {
        // Changed since it was looked at: a link now, or gone.
        if (errno == ENOENT) return journal_file{};
        if (errno == ELOOP) {
            found.not_own = "a link, not a file";
            return found;
        }
        fail_errno(errno);
    }
    if (!own_regular_file(io, journal.fd, found.not_own)) return found;
    if (io.fstat(io.context, journal.fd, &status) != 0) fail_errno(errno);
    if (!read_all(
            io, journal.fd, found.text,
            static_cast<std::size_t>(std::min<std::int64_t>(status.st_size, largest_journal))))
        fail_errno(errno);
    return found;
}

// Why a journal of the user's own is not applied, in a message.
std::string why_not_applied(journal_contents::form shape) {
    switch (shape) {
        case journal_contents::form::earlier_version:
            return "a turn journal of an earlier version of the programs";
        case journal_contents::form::damaged: return "a turn journal damaged after it was written";
        default:
            return "the turn journal of another base, or of this one before its files "
                   "were replaced";
    }
}

// The counters file as it stands, as the open reads it; nothing when it cannot be read.
std::optional<counters> counters_now(const knowledge_files& files) {
    const std::string name = data_file_name(data_file::counters, files.extension);
    const safe_open_result opened = open_data_file(*files.io, name, O_RDONLY);
    if (opened.fd < 0) return std::nullopt;
    owned_file file(*files.io, opened.fd);
    return read_counters(*files.io, file.fd).values;
}

// What the open finds at the journal's name: a verdict and the journal's contents.
struct journal_verdict {
    journal_file file;
    journal_contents contents;
    bool applies = false;
    std::string reason;  // why it is not applied or read, for its line
    // The counters file as it stands, for a whole journal (nothing when it cannot be read).
    std::optional<counters> saved;
};
journal_verdict judge_journal(const knowledge_files& files, const std::string& name,
                              const std::function<std::optional<counters>()>& saved_counters) {
    journal_verdict v;
    v.file = read_journal_file(*files.io, name);
    if (!v.file.exists) return v;
    if (!v.file.not_own.empty()) {
        v.reason = v.file.not_own;
        return v;
    }
    v.contents = decode_journal(v.file.text);
    if (v.contents.shape == journal_contents::form::unwritten) return v;
    if (v.contents.shape == journal_contents::form::whole) {
        record_files_now now;
        if (!look_at_record_files(files, now)) fail_errno(errno);
        v.saved = saved_counters();
        if (v.saved && names_this_base(v.contents.header, now, *v.saved)) {
            v.applies = true;
            return v;
        }
    }
    v.reason = why_not_applied(v.contents.shape);
    // Its pieces are views of the text: none may outlive it, and none is wanted.
    v.contents.pieces.clear();
    return v;
}

// One positioned write; as with the record operations, a short one means the disk took
// only part of it: as bad as a failed one.
void write_in_one(const file_calls& io, int fd, std::string_view bytes, std::int64_t offset) {
    ssize_t put = io.pwrite(io.context, fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (put < 0) fail_errno(errno);
    if (static_cast<std::size_t>(put) != bytes.size()) fail(failure_disk_full);
}

void flush_one(const file_calls& io, int fd) {
    if (io.fsync(io.context, fd) != 0) fail_errno(errno);
}

// The journal's own writes and flush: a failure of them names the journal.
void write_journal(const file_calls& io, const held_writes& held, std::string_view bytes,
                   std::int64_t offset) {
    try {
        write_in_one(io, held.journal.fd, bytes, offset);
    } catch (failure& f) {
        f.file = held.journal_name;
        throw;
    }
}
void flush_journal(const file_calls& io, const held_writes& held) {
    try {
        flush_one(io, held.journal.fd);
    } catch (failure& f) {
        f.file = held.journal_name;
        throw;
    }
}

// Sets a journal that is not the base's aside as DUVOJ.ext.stale, without replacing
// anything of that name: what the line says became of it.
std::string set_aside(const file_calls& io, const std::string& name) {
    const std::string stale = name + ".stale";
    if (io.link(io.context, name.c_str(), stale.c_str()) == 0) {
        if (io.unlink(io.context, name.c_str()) != 0) fail_errno(errno);
        flush_directory_of(io, name);
        return "it was set aside as " + stale;
    }
    if (errno == EEXIST) return "it was left alone, as " + stale + " is taken";
    // A file system without second names: renamed, where nothing has the name.
    struct stat status {};
    if (io.lstat(io.context, stale.c_str(), &status) == 0)
        return "it was left alone, as " + stale + " is taken";
    if (io.rename(io.context, name.c_str(), stale.c_str()) != 0)
        return std::string("it was left alone: ") + std::strerror(errno);
    flush_directory_of(io, name);
    return "it was set aside as " + stale;
}

std::uint64_t new_salt(std::uint32_t generation) {
    std::uint64_t salt = 0;
    if (getrandom(&salt, sizeof salt, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof salt) &&
        salt != 0)
        return salt;
    // No randomness to be had: the time, the process and the generation still differ from
    // one generation to the next.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::string seed;
    put_little_endian(seed, static_cast<std::uint64_t>(now.tv_sec), 8);
    put_little_endian(seed, static_cast<std::uint64_t>(now.tv_nsec), 8);
    put_little_endian(seed, static_cast<std::uint64_t>(getpid()), 8);
    put_little_endian(seed, generation, 4);
    return fnv(14695981039346656037u, seed) | 1;
}

// The records of `writes` written to their files, in order.
void write_in_place(const knowledge_files& files, const std::vector<held_write>& writes) {
    for (const held_write& w : writes)
        write_in_one(*files.io, descriptor_of(files, w.place.file), w.bytes, w.place.offset);
}

// The newest bytes of what is held, from the writes not yet in the journal (the last
// entry's are in place by now).
void index_turns(held_writes& held) {
    held.newest.clear();
    for (const held_write& w : held.turns) held.newest[w.place] = w.bytes;
}

// A new generation of the journal: the last entry's records in place, the record files
// flushed (the entries before are needed no more), then a header with a new salt, written
// over the old one and flushed before any entry of the generation is written.
void start_generation(const knowledge_files& files, held_writes& held) {
    write_in_place(files, held.last_entry);
    held.last_entry.clear();
    index_turns(held);
    flush_record_files(files);
    record_files_now now;
    if (!look_at_record_files(files, now)) fail_errno(errno);
    held.lengths = now.lengths;
    held.generation += 1;
    held.salt = new_salt(held.generation);
    journal_header h;
    h.salt = held.salt;
    h.generation = held.generation;
    h.devices = held.devices;
    h.inodes = held.inodes;
    h.saved = held.saved;
    h.lengths = now.lengths;
    const std::string header = encode_header(h);
    write_journal(*files.io, held, header, 0);
    flush_journal(*files.io, held);
    held.entries = 0;
    held.journal_size = static_cast<std::int64_t>(header.size());
    held.chain = take_little_endian(header, header_size - 8, 8);
}

std::string encode_entry(const held_writes& held, const std::vector<const held_write*>& records) {
    std::string out;
    std::size_t body = 0;
    for (const held_write* w : records) body += piece_head + w->bytes.size();
    out.reserve(entry_head + body + 8);
    out += entry_tag;
    put_little_endian(out, static_cast<std::uint32_t>(held.entries + 1), 4);
    put_little_endian(out, records.size(), 4);
    put_little_endian(out, body, 4);
    for (const held_write* w : records) {
        put_little_endian(out, static_cast<std::uint64_t>(w->place.file), 1);
        put_little_endian(out, static_cast<std::uint64_t>(w->place.offset), 8);
        out += w->bytes;
    }
    put_little_endian(out, keyed_checksum(held.salt, held.chain, out), 8);
    return out;
}

bool is_disk_full(const failure& f) { return f.number == failure_disk_full; }

// The journal this run made must still be at its name: one removed would take the turns
// it holds with it at a power cut, and one put in its place would be written over.
void check_journal_file(const knowledge_files& files, const held_writes& held) {
    if (!held.journal.is_open()) return;
    const file_calls& io = *files.io;
    struct stat named {};
    if (io.lstat(io.context, held.journal_name.c_str(), &named) != 0) {
        if (errno != ENOENT) fail_errno(errno);
        fail_not_opened(held.journal_name, true);
    }
    if (!(identity_of(named) == held.journal_identity)) fail_not_opened(held.journal_name, false);
}

// Where there is no journal: the writes of the turns in the order the learning made them.
// The learning's order leaves the base sound wherever a kill stops it; a flush before every
// write over a record already in its file keeps that order on the disk, so a power cut
// leaves a prefix of the writes, and the turns before the last one whole.
void write_turns_in_place(const knowledge_files& files, held_writes& held) {
    const file_calls& io = *files.io;
    std::array<bool, 3> unflushed{};
    auto flush_unflushed = [&] {
        for (const record_kind& kind : record_kinds) {
            bool& waiting = unflushed[kind_index(kind.file)];
            if (waiting) flush_one(io, descriptor_of(files, kind.file));
            waiting = false;
        }
    };
    for (const held_write& w : held.turns) {
        const std::size_t f = kind_index(w.place.file);
        if (w.place.offset < held.lengths[f]) flush_unflushed();
        write_in_one(io, descriptor_of(files, w.place.file), w.bytes, w.place.offset);
        held.lengths[f] =
            std::max(held.lengths[f], w.place.offset + static_cast<std::int64_t>(w.bytes.size()));
        unflushed[f] = true;
    }
    flush_unflushed();
    held.turns.clear();
    held.newest.clear();
}

// The turns through the journal: their new records appended in place, the entry written
// and flushed, then the last entry's records in place.
void journal_turns(const knowledge_files& files, held_writes& held) {
    const file_calls& io = *files.io;
    // Each record once, with its newest bytes, in the order of its last write.
    std::vector<const held_write*> records;
    {
        std::set<record_place> seen;
        for (auto w = held.turns.rbegin(); w != held.turns.rend(); ++w)
            if (seen.insert(w->place).second) records.push_back(&*w);
        std::reverse(records.begin(), records.end());
    }
    // The records beyond the ends of their files first, in place: nothing links to them
    // until the entry's other records are in place, and a disk too full for them shows
    // before anything is in the journal. Until the entry is written they count for nothing:
    // a failure cuts the files back to their old lengths (unless the journal started again
    // meanwhile: its header counts on their new lengths).
    const std::array<std::int64_t, 3> old_lengths = held.lengths;
    auto cut_back = [&] {
        for (const record_kind& kind : record_kinds)
            io.ftruncate(io.context, descriptor_of(files, kind.file),
                         static_cast<off_t>(old_lengths[kind_index(kind.file)]));
        held.lengths = old_lengths;
    };
    try {
        for (const held_write* w : records) {
            const std::size_t f = kind_index(w->place.file);
            if (w->place.offset < old_lengths[f]) continue;
            write_in_one(io, descriptor_of(files, w->place.file), w->bytes, w->place.offset);
            held.lengths[f] = std::max(
                held.lengths[f], w->place.offset + static_cast<std::int64_t>(w->bytes.size()));
        }
    } catch (...) {
        cut_back();
        throw;
    }
    std::string entry = encode_entry(held, records);
    bool started_again = false;
    try {
        try {
            write_journal(io, held, entry, held.journal_size);
        } catch (const failure& f) {
            // A disk too full for the journal to grow: its room is taken back (the entries
            // before are flushed in place) and the entry written in a new generation.
            if (!is_disk_full(f) || held.entries == 0) throw;
            started_again = true;
            start_generation(files, held);
            entry = encode_entry(held, records);
            write_journal(io, held, entry, held.journal_size);
        }
        flush_journal(io, held);
    } catch (...) {
        // Whether or not the entry reached the disk, nothing in place links to the records
        // appended for it; should the next open find it whole, it writes them again.
        if (!started_again) cut_back();
        throw;
    }
    // On the disk now: a power cut from here on finds the entry and writes it again.
    held.journal_size += static_cast<std::int64_t>(entry.size());
    held.entries += 1;
    held.chain = take_little_endian(entry, entry.size() - 8, 8);
    write_in_place(files, held.last_entry);
    std::vector<held_write> rewrites;
    for (const held_write* w : records)
        if (w->place.offset < old_lengths[kind_index(w->place.file)]) rewrites.push_back(*w);
    held.last_entry = std::move(rewrites);
    held.turns.clear();
    held.newest.clear();
    for (const held_write& w : held.last_entry) held.newest[w.place] = w.bytes;
    if (held.entries >= journal_entries_between_flushes ||
        held.journal_size >= journal_bytes_between_flushes)
        start_generation(files, held);
}

// The journal's name made afresh with the first generation's header, or why it cannot be
// had ("belongs to another user", "cannot be made here (Permission denied)").
std::string make_journal(const knowledge_files& files, held_writes& held) {
    const file_calls& io = *files.io;
    struct stat status {};
    if (io.lstat(io.context, held.journal_name.c_str(), &status) == 0) {
        // Whatever stands there is left as it is: the open applied or set aside a journal
        // of the user's own, so this one is what it left alone.
        const occupant there = occupant_of(status);
        return there.off_cause.empty() ? "is a turn journal that was left alone" : there.off_cause;
    }
    if (errno != ENOENT) return std::string("cannot be looked at (") + std::strerror(errno) + ")";
    const int fd = io.open(io.context, held.journal_name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (fd < 0) return std::string("cannot be made here (") + std::strerror(errno) + ")";
    held.journal = owned_file(io, fd);
    try {
        struct stat made {};
        if (io.fstat(io.context, fd, &made) != 0) fail_errno(errno);
        held.journal_identity = identity_of(made);
        record_files_now now;
        if (!look_at_record_files(files, now)) fail_errno(errno);
        held.devices = now.devices;
        held.inodes = now.inodes;
        start_generation(files, held);
        // The journal's name is on the disk before any entry counts on it.
        flush_directory_of(io, held.journal_name);
    } catch (const failure& f) {
        held.journal.close();
        io.unlink(io.context, held.journal_name.c_str());
        return "cannot be written (" + failure_reason(f) + ")";
    }
    return {};
}

std::string start_journal(knowledge_files& files, const std::optional<counters>& saved) {
    if (files.held) return {};
    files.held = std::make_unique<held_writes>();
    held_writes& held = *files.held;
    held.journal_name = turn_journal_name(files.extension);
    record_files_now now;
    std::string why;
    if (!look_at_record_files(files, now))
        why = std::string("cannot be begun (") + std::strerror(errno) + ")";
    held.lengths = now.lengths;
    if (why.empty() && !saved) why = "cannot be begun (the counters file cannot be read)";
    if (why.empty()) {
        held.saved = *saved;
        why = make_journal(files, held);
    }
    if (why.empty()) return {};
    held.in_place = true;
    held.lengths = now.lengths;
    return held.journal_name + " " + why + std::string(off_consequence);
}

}  // namespace

std::string turn_journal_name(std::string_view extension) {
    // The rule of the four files' names, with a stem the data files leave free.
    std::string name = data_file_name(data_file::phrase, extension);
    name[4] = 'J';
    return name;
}

std::string stale_turn_journal_name(std::string_view extension) {
    return turn_journal_name(extension) + ".stale";
}

std::string start_turn_journal(knowledge_files& files) {
    return start_journal(files, counters_now(files));
}

void start_turn_journal(opened_base& base) {
    const std::string line = start_journal(base.files, base.saved_counts);
    if (line.empty()) return;
    // What stands at the journal's name and is no file of the user's: the open named it,
    // and this line says it again, with what it means for the turns.
    const std::string name = turn_journal_name(base.files.extension);
    struct stat status {};
    const file_calls& io = *base.files.io;
    if (io.lstat(io.context, name.c_str(), &status) == 0) {
        const std::string named = left_alone_line(name, occupant_of(status).reason);
        std::erase(base.left_alone, named);
    }
    base.left_alone.push_back(line);
}

void make_turns_durable(knowledge_files& files) {
    held_writes* held = files.held.get();
    if (!held) {
        check_opened_files(files);
        return;
    }
    if (held->failed) throw *held->failed;
    try {
        // Files removed or replaced since the opening fail the base before anything more
        // is written, also at a step with nothing to write: the turns answered so far are
        // in the files opened, or in the journal named after them.
        check_opened_files(files);
        check_journal_file(files, *held);
        if (held->turns.empty()) return;
        if (held->in_place)
            write_turns_in_place(files, *held);
        else
            journal_turns(files, *held);
    } catch (const failure& f) {
        held->failed = f;
        throw;
    } catch (...) {
        held->failed = failure{failure_out_of_range, __LINE__};
        throw;
    }
}

bool turns_failed(const knowledge_files& files) { return files.held && files.held->failed; }

std::string stop_turn_journal(knowledge_files& files) {
    held_writes* held = files.held.get();
    if (!held) return {};
    make_turns_durable(files);
    const file_calls& io = *files.io;
    if (!held->in_place) {
        try {
            write_in_place(files, held->last_entry);
            held->last_entry.clear();
            held->newest.clear();
            flush_record_files(files);
        } catch (const failure& f) {
            held->failed = f;
            throw;
        }
    }
    std::string line;
    if (held->journal.is_open()) {
        const std::string& name = held->journal_name;
        if (io.unlink(io.context, name.c_str()) != 0 && errno != ENOENT) {
            // Everything it held is in place and flushed: an empty journal holds nothing
            // for the next open to do, and one not emptied no longer names the base once
            // the counters are saved, so the next open sets it aside.
            line = name + " could not be removed (" + std::strerror(errno) +
                   "); every turn in it is in the record files";
            if (io.ftruncate(io.context, held->journal.fd, 0) != 0 ||
                io.fsync(io.context, held->journal.fd) != 0)
                line += ", and the next open sets it aside";
        }
        held->journal.close();
        // Gone on the disk before the counters change: a journal that came back after
        // them would be set aside as another base's.
        flush_directory_of(io, name);
    }
    files.held.reset();
    return line;
}

bool roll_turn_journal_forward(const knowledge_files& files, std::vector<std::string>& left_alone) {
    const file_calls& io = *files.io;
    const std::string name = turn_journal_name(files.extension);
    journal_verdict v = judge_journal(files, name, [&] { return counters_now(files); });
    if (!v.file.exists) return false;
    if (!v.file.not_own.empty()) {
        left_alone.push_back(left_alone_line(name, v.reason));
        return false;
    }
    if (v.contents.shape == journal_contents::form::unwritten) {
        // Made by a run that ended before its header was on the disk: nothing in it.
        if (io.unlink(io.context, name.c_str()) != 0 && errno != ENOENT) fail_errno(errno);
        flush_directory_of(io, name);
        return false;
    }
    if (!v.applies) {
        // A counters file that cannot be read is refused by the open; the journal waits.
        if (v.contents.shape == journal_contents::form::whole && !v.saved) return false;
        left_alone.push_back(name + ": " + v.reason + "; " + set_aside(io, name));
        return false;
    }
    for (const journal_piece& p : v.contents.pieces)
        write_in_one(io, descriptor_of(files, p.file), p.bytes, p.offset);
    if (!v.contents.pieces.empty()) flush_record_files(files);
    if (io.unlink(io.context, name.c_str()) != 0 && errno != ENOENT) fail_errno(errno);
    // Gone for good before anything else is written: a journal that came back after later
    // changes would write old records over them.
    flush_directory_of(io, name);
    return v.contents.entries > 0;
}

std::string discard_turn_journal(const file_calls& io, std::string_view extension) {
    const std::string name = turn_journal_name(extension);
    struct stat status {};
    if (io.lstat(io.context, name.c_str(), &status) != 0) {
        if (errno == ENOENT) return {};
        fail_errno(errno);
    }
    // Another user's file, or what is no file, stays: it is never read as a journal.
    if (!S_ISLNK(status.st_mode) && !not_own_reason(status).empty())
        return left_alone_line(name, not_own_reason(status));
    if (S_ISLNK(status.st_mode) && status.st_uid != geteuid())
        return left_alone_line(name, "a link of another user's");
    if (io.unlink(io.context, name.c_str()) != 0 && errno != ENOENT) fail_errno(errno);
    return {};
}

std::string turn_journal_generation(const file_calls& io, std::string_view extension) {
    const std::string name = turn_journal_name(extension);
    struct stat status {};
    if (io.lstat(io.context, name.c_str(), &status) != 0 || !not_own_reason(status).empty())
        return {};
    owned_file journal(io,
                       io.open(io.context, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0));
    std::string why;
    if (!journal.is_open() || !own_regular_file(io, journal.fd, why)) return {};
    std::string head(header_size, '\0');
    const ssize_t got = io.pread(io.context, journal.fd, head.data(), head.size(), 0);
    head.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return head;
}

waiting_journal read_waiting_journal(const opened_base& base) {
    const knowledge_files& files = base.files;
    const std::string name = turn_journal_name(files.extension);
    const std::string stale = stale_turn_journal_name(files.extension);
    journal_verdict v =
        judge_journal(files, name, [&] { return std::optional(base.saved_counts); });
    waiting_journal found;
    found.found = v.file.exists;
    if (!found.found) return found;
    if (!v.file.not_own.empty()) {
        found.line = name + ": " + v.reason + "; it is left alone";
        return found;
    }
    if (v.contents.shape == journal_contents::form::unwritten) return found;
    if (!v.applies) {
        found.line = name + ": " + v.reason + "; the next open sets it aside as " + stale;
        return found;
    }
    found.entries = v.contents.entries;
    found.applies = found.entries > 0;
    if (!found.applies) return found;
    found.line = "the turns of a conversation wait in " + name;
    found.change.counts = base.saved_counts;
    for (const journal_piece& p : v.contents.pieces)
        found.change.pieces.push_back({p.file, p.offset, std::string(p.bytes)});
    return found;
}

waiting_journal read_as_journaled(opened_base& base, changed_view& view) {
    waiting_journal found = read_waiting_journal(base);
    if (!found.applies) return found;
    read_through(base, view, found.change);
    return found;
}

}  // namespace duvo
