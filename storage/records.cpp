/*
 * Turns records into bytes of fixed length and back, and reads and writes them by number. A public
 * operation goes through read_typed or write_typed, which take the file and the codes from
 * record_codes, to read_record or write_record, which work at byte (n - 1) * length. While
 * files.held is set, writes are kept there instead of going to the files, and both single and bulk
 * reads put those kept records before what the files hold. Failures leave through fail and
 * fail_errno.
 */
#include "storage/records.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "host/failure.h"
#include "storage/record_kinds.h"

namespace duvo {
namespace {

// Stores the low byte first whatever the machine's own order, so the files read the same
// everywhere: 258 becomes the bytes 2, 1 and -2 becomes 0xFE, 0xFF.
void put16(std::uint8_t* at, std::int16_t value) {
    auto bits = static_cast<std::uint16_t>(value);
    at[0] = static_cast<std::uint8_t>(bits & 0xFF);
    at[1] = static_cast<std::uint8_t>(bits >> 8);
}

std::int16_t get16(const std::uint8_t* at) {
    // The bytes widen to int before the shift, so no bit is lost; 0xFE, 0xFF make 65534, which the
    // last cast turns back into -2.
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(at[0] | (at[1] << 8)));
}

// Records count from 1. A 0, which take_next_number returns when it has no number to give, would
// otherwise become an offset before the start of the file.
void check_number(record_number n, int where) {
    if (n < 1) fail(failure_bad_record_number, where);
}

// The key under which a held record is kept, equal to its offset in the file: record 3 at 160
// bytes a record starts at 320.
template <std::size_t length>
record_place place_of(data_file file, record_number n) {
    return {file, static_cast<std::int64_t>(n - 1) * static_cast<std::int64_t>(length)};
}

template <std::size_t length>
void read_record(const knowledge_files& files, data_file file, record_number n,
                 std::array<std::uint8_t, length>& bytes, int where) {
    check_number(n, where);
    // A record the turn wrote is read as it wrote it, not as its file still holds it.
    if (files.held && !files.held->newest.empty()) {
        auto at = files.held->newest.find(place_of<length>(file, n));
        if (at != files.held->newest.end()) {
            // write_record stores exactly `length` bytes under this key, so the copy fills the
            // whole array.
            std::memcpy(bytes.data(), at->second.data(), length);
            return;
        }
    }
    const file_calls& io = *files.io;
    ssize_t got = io.pread(io.context, descriptor_of(files, file), bytes.data(), length,
                           static_cast<off_t>(n - 1) * length);
    // Must come before the fill below, which counts from `got`: after 100 of 160 bytes the last 60
    // become zero.
    if (got < 0) fail_errno(errno, where);
    // Past the end of the file the record reads as zero bytes.
    std::memset(bytes.data() + got, 0, length - static_cast<std::size_t>(got));
}

template <std::size_t length>
void write_record(const knowledge_files& files, data_file file, record_number n,
                  const std::array<std::uint8_t, length>& bytes, int where) {
    check_number(n, where);
    if (files.held) {
        const record_place place = place_of<length>(file, n);
        std::string record(reinterpret_cast<const char*>(bytes.data()), length);
        // `newest` keeps the last bytes for a place, for reading back; `turns` keeps the writes
        // one by one in their order, repeated ones included. The copy into `newest` comes first
        // because the next line moves the string away.
        files.held->newest[place] = record;
        files.held->turns.push_back({place, std::move(record)});
        return;
    }
    const file_calls& io = *files.io;
    ssize_t put = io.pwrite(io.context, descriptor_of(files, file), bytes.data(), length,
                            static_cast<off_t>(n - 1) * length);
    // errno tells something only when the call itself failed; a short write sets none, hence the
    // separate check that follows.
    if (put < 0) fail_errno(errno, where);
    // A short write means the disk took only part of the record: as bad as a failed one.
    if (static_cast<std::size_t>(put) != length) fail(failure_disk_full, where);
}

}  // namespace

phrase_bytes encode_phrase(const phrase_record& record) {
    phrase_bytes bytes{};
    // A longer text is cut to the field without a failure; a shorter one is padded with blanks,
    // which phrase_text takes off again.
    std::size_t n = std::min(record.text.size(), phrase_text_length);
    std::memcpy(bytes.data(), record.text.data(), n);
    std::memset(bytes.data() + n, ' ', phrase_text_length - n);
    put16(&bytes[150], record.greater);
    put16(&bytes[152], record.lesser);
    put16(&bytes[154], record.follow_total);
    put16(&bytes[156], record.follow_head);
    put16(&bytes[158], record.context_head);
    return bytes;
}

// The result points into `bytes` and holds only while they live unchanged. Blanks go at both ends,
// so leading blanks of a stored text do not come back. Zero bytes are not blanks: an all-zero
// record gives the whole field as text.
std::string_view phrase_text(const phrase_bytes& bytes) {
    // With ten letters in a field of 150, whole blank words take `end` from 150 down to 14; the
    // word at bytes 6 to 13 holds letters and stops the loop, and the single steps go on to 10. An
    // all-blank field ends at 0 and gives an empty view.
    std::size_t begin = 0, end = phrase_text_length;
    // Most of the text field is blank padding: skip it eight bytes at a time.
    constexpr std::uint64_t eight_blanks = 0x2020202020202020u;
    // The test for 8 keeps the unsigned end - 8 from wrapping; a rest shorter than a word is left
    // to the single steps.
    for (std::uint64_t word; end >= 8; end -= 8) {
        // Copied and not read through a pointer, as the place may not be aligned for a 64-bit
        // value. All eight bytes of the pattern are alike, so the machine's byte order does not
        // matter.
        std::memcpy(&word, bytes.data() + end - 8, 8);
        if (word != eight_blanks) break;
    }
    while (end > 0 && bytes[end - 1] == ' ') --end;
    while (begin < end && bytes[begin] == ' ') ++begin;
    return {reinterpret_cast<const char*>(bytes.data()) + begin, end - begin};
}

// Filled by position: the offsets must stay in the order of the members of phrase_links, and agree
// with encode_phrase and encode_phrase_links.
phrase_links decode_phrase_links(const phrase_bytes& bytes) {
    return {get16(&bytes[150]), get16(&bytes[152]), get16(&bytes[154]), get16(&bytes[156]),
            get16(&bytes[158])};
}

// Leaves the text bytes as they are, so links can be changed in a record's bytes without decoding
// and padding its text again.
void encode_phrase_links(const phrase_links& links, phrase_bytes& bytes) {
    put16(&bytes[150], links.greater);
    put16(&bytes[152], links.lesser);
    put16(&bytes[154], links.follow_total);
    put16(&bytes[156], links.follow_head);
    put16(&bytes[158], links.context_head);
}

void decode_phrase(const phrase_bytes& bytes, phrase_record& record) {
    // Assigning into the string lets it reuse the room it has, which helps a caller that reads
    // many phrases into one record.
    record.text.assign(phrase_text(bytes));
    const phrase_links links = decode_phrase_links(bytes);
    record.greater = links.greater;
    record.lesser = links.lesser;
    record.follow_total = links.follow_total;
    record.follow_head = links.follow_head;
    record.context_head = links.context_head;
}

// The four numbers fill the record from byte 0 without gaps; decode_context takes them by position
// in this same order, so the two must change together.
context_bytes encode_context(const context_record& record) {
    context_bytes bytes{};
    put16(&bytes[0], record.before);
    put16(&bytes[2], record.follow_total);
    put16(&bytes[4], record.follow_head);
    put16(&bytes[6], record.next);
    return bytes;
}

context_record decode_context(const context_bytes& bytes) {
    return {get16(&bytes[0]), get16(&bytes[2]), get16(&bytes[4]), get16(&bytes[6])};
}

succession_bytes encode_succession(const succession_record& record) {
    succession_bytes bytes{};
    put16(&bytes[0], record.phrase);
    put16(&bytes[2], record.count);
    put16(&bytes[4], record.next);
    return bytes;
}

// The order must match encode_succession, for the same reason as with the contexts.
succession_record decode_succession(const succession_bytes& bytes) {
    return {get16(&bytes[0]), get16(&bytes[2]), get16(&bytes[4])};
}

namespace {

// Each kind of record as the record operations take it: its bytes, its file and its codes.
template <typename Record>
struct record_codes;
template <>
struct record_codes<phrase_record> {
    using bytes = phrase_bytes;
    static constexpr data_file file = data_file::phrase;
    static bytes encode(const phrase_record& record) { return encode_phrase(record); }
    static void decode(const bytes& in, phrase_record& record) { decode_phrase(in, record); }
};
// A second reading of the phrase file that skips the text. It has no encode, so write_typed does
// not compile for bare links, and a write cannot lose the text by way of them.
template <>
struct record_codes<phrase_links> {
    using bytes = phrase_bytes;
    static constexpr data_file file = data_file::phrase;
    static void decode(const bytes& in, phrase_links& links) { links = decode_phrase_links(in); }
};
template <>
struct record_codes<context_record> {
    using bytes = context_bytes;
    static constexpr data_file file = data_file::context;
    static bytes encode(const context_record& record) { return encode_context(record); }
    static void decode(const bytes& in, context_record& record) { record = decode_context(in); }
};
template <>
struct record_codes<succession_record> {
    using bytes = succession_bytes;
    static constexpr data_file file = data_file::succession;
    static bytes encode(const succession_record& record) { return encode_succession(record); }
    static void decode(const bytes& in, succession_record& record) {
        record = decode_succession(in);
    }
};

// `where` names the public operation in a failure.
template <typename Record>
void read_typed(const knowledge_files& files, record_number n, Record& record, int where) {
    using codes = record_codes<Record>;
    // Left without values on purpose: read_record either fills the whole array, with zeros past
    // the end of the file, or fails.
    typename codes::bytes bytes;
    read_record(files, codes::file, n, bytes, where);
    codes::decode(bytes, record);
}
template <typename Record>
Record read_typed(const knowledge_files& files, record_number n, int where) {
    Record record;
    read_typed(files, n, record, where);
    return record;
}

// The type of the record alone picks file, length and codes, so a record cannot be written to the
// file of another kind.
template <typename Record>
void write_typed(const knowledge_files& files, record_number n, const Record& record, int where) {
    using codes = record_codes<Record>;
    write_record(files, codes::file, n, codes::encode(record), where);
}

}  // namespace

// For callers that want the stored form, for instance to use phrase_text without making a string.
// Held writes are seen here as well.
void read_phrase_bytes(const knowledge_files& files, record_number n, phrase_bytes& bytes) {
    read_record(files, data_file::phrase, n, bytes, __builtin_LINE());
}

// __builtin_LINE() is taken here and not deeper down, so that a failure names this operation and
// not the shared template.
void read_phrase_into(const knowledge_files& files, record_number n, phrase_record& record) {
    read_typed(files, n, record, __builtin_LINE());
}

phrase_record read_phrase(const knowledge_files& files, record_number n) {
    return read_typed<phrase_record>(files, n, __builtin_LINE());
}

// Writes the whole record, text and links together, so a caller that changes one link must pass
// the other fields as they were read.
void write_phrase(const knowledge_files& files, record_number n, const phrase_record& record) {
    write_typed(files, n, record, __builtin_LINE());
}

context_record read_context(const knowledge_files& files, record_number n) {
    return read_typed<context_record>(files, n, __builtin_LINE());
}

void write_context(const knowledge_files& files, record_number n, const context_record& record) {
    write_typed(files, n, record, __builtin_LINE());
}

succession_record read_succession(const knowledge_files& files, record_number n) {
    return read_typed<succession_record>(files, n, __builtin_LINE());
}

void write_succession(const knowledge_files& files, record_number n,
                      const succession_record& record) {
    write_typed(files, n, record, __builtin_LINE());
}

// Stops at the first file that fails and leaves errno as fsync set it, for the caller to report.
// Files that are not open are passed over. Records still kept in files.held are not in the files,
// and this does not put them there.
bool record_files_flushed(const knowledge_files& files) {
    const file_calls& io = *files.io;
    for (const record_kind& kind : record_kinds) {
        const owned_file& file = files.*kind.open_file;
        if (file.is_open() && io.fsync(io.context, file.fd) != 0) return false;
    }
    return true;
}

void flush_record_files(const knowledge_files& files) {
    // Nothing runs between the failed fsync and this line that could change errno.
    if (!record_files_flushed(files)) fail_errno(errno);
}

void close_record_files(knowledge_files& files) {
    // A journal goes only when it holds no entry: the record files were flushed when its
    // generation began, and what was written in place since belongs to no turn whose
    // durable step returned. One that holds entries stays for the next open, which writes
    // them again, whatever failed: after a failed flush the system may have dropped the
    // record files' writes, however a later flush ends.
    // (Only the journal this run made: what stands at its name now may be another's.)
    const held_writes* held = files.held.get();
    if (held && held->journal.is_open() && held->entries == 0 && held->last_entry.empty()) {
        const file_calls& io = *files.io;
        struct stat named {};
        // lstat does not follow a symbolic link, so a link put at the name is compared as itself
        // and not as the file it points to. The result of the unlink is not looked at, as closing
        // reports no failure.
        if (io.lstat(io.context, held->journal_name.c_str(), &named) == 0 &&
            identity_of(named) == held->journal_identity)
            io.unlink(io.context, held->journal_name.c_str());
    }
    // Dropped only now, since the check above takes the journal's name and identity from it.
    files.held.reset();
    for (const record_kind& kind : record_kinds) (files.*kind.open_file).close();
    files.opened = {};
}

namespace {

// One read asks for at most this much: large enough that a whole knowledge base takes a
// handful of reads, small enough not to matter for memory.
constexpr std::size_t read_chunk = 1 << 20;

// The most of a file that a bulk reading holds at a time besides the records it returns:
// a full phrase file goes through in about twenty reads.
constexpr std::size_t read_window = 256 * 1024;

// Returns exactly `count` records once the limit is applied, even from a shorter file: those past
// its end are decoded from zero bytes. A count below 1 gives an empty vector without touching the
// file.
template <typename Record>
record_vector<Record> read_all(const knowledge_files& files, int count) {
    using codes = record_codes<Record>;
    constexpr std::size_t length = std::tuple_size_v<typename codes::bytes>;
    record_vector<Record> records;
    if (count < 1) return records;
    // Lowered before the vector is sized, so a wrong count cannot ask for more memory than a full
    // file needs.
    count = std::min<int>(count, largest_record_number);
    records.resize(count);
    // At 160 bytes a record a window takes 262144 / 160 = 1638 whole records, so the first goes
    // from 1 to 1638 and the second from 1639 to 3276.
    constexpr int per_window = static_cast<int>(read_window / length);
    // Sized for the longest window that will occur, so a small count gets a small buffer and the
    // loop reuses it.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min(count, per_window)) * length);
    typename codes::bytes one;
    for (int first = 1; first <= count; first += per_window) {
        const int last = std::min(count, first + per_window - 1);
        read_records_into(files, descriptor_of(files, codes::file), length, first, last,
                          bytes.data());
        for (int n = first; n <= last; ++n) {
            // The codes take an array of exactly one record, so each is copied out of the window
            // first.
            std::memcpy(one.data(), bytes.data() + static_cast<std::size_t>(n - first) * length,
                        length);
            codes::decode(one, records[n]);
        }
    }
    return records;
}

// The length as the calls in files.io report it, so a view put in place by read_through answers
// here too. Held records past the end are not counted.
std::int64_t file_length(const knowledge_files& files, int fd) {
    struct stat status {};
    if (files.io->fstat(files.io->context, fd, &status) != 0) fail_errno(errno);
    return static_cast<std::int64_t>(status.st_size);
}

}  // namespace

// `first` must be at least 1 and `bytes` must have room for last - first + 1 records. An empty
// range leaves the buffer untouched.
void read_records_into(const knowledge_files& files, int fd, std::size_t length, int first,
                       int last, std::uint8_t* bytes) {
    if (last < first) return;
    // Records 1639 to 3276 of 160 bytes make a size of 262080, starting at byte 262080.
    const std::size_t size = static_cast<std::size_t>(last - first + 1) * length;
    const off_t start = static_cast<off_t>(first - 1) * static_cast<off_t>(length);
    std::size_t done = 0;
    // pread may return less than asked before the end of the file, so the loop goes on from `done`
    // until the range is full or a read gives nothing.
    while (done < size) {
        std::size_t want = std::min(read_chunk, size - done);
        const file_calls& io = *files.io;
        ssize_t got =
            io.pread(io.context, fd, bytes + done, want, start + static_cast<off_t>(done));
        if (got < 0) fail_errno(errno);
        if (got == 0) break;  // the end of the file: the rest is zero
        done += static_cast<std::size_t>(got);
    }
    // The zeros must go in before the held records are laid over them: a held record may lie past
    // the present end of the file.
    std::memset(bytes + done, 0, size - done);
    // The records written but not yet in their file, as the record operations read them.
    if (!files.held || files.held->newest.empty()) return;
    // Held records are keyed by file, while the caller gives a descriptor, so the kind has to be
    // found from it.
    const record_kind* kind = nullptr;
    for (const record_kind& k : record_kinds)
        if (descriptor_of(files, k.file) == fd) kind = &k;
    // With records held, a foreign descriptor or another length would match no key or put bytes in
    // the wrong place, so the read fails instead.
    if (!kind || kind->record_length != length) fail(failure_out_of_range);
    const auto& newest = files.held->newest;
    // The keys are ordered by file and then offset, so the walk starts at the first held record in
    // the range and stops at the end of the range or at another file. Offsets and `start` are
    // multiples of the same length, so a copy covers one whole record.
    const std::int64_t end = static_cast<std::int64_t>(start) + static_cast<std::int64_t>(size);
    for (auto at = newest.lower_bound({kind->file, start});
         at != newest.end() && at->first.file == kind->file && at->first.offset < end; ++at)
        std::memcpy(bytes + (at->first.offset - start), at->second.data(), length);
}

record_file_lengths measure_record_files(const knowledge_files& files) {
    record_file_lengths lengths;
    for (const record_kind& kind : record_kinds)
        length_of(lengths, kind.file) = file_length(files, descriptor_of(files, kind.file));
    return lengths;
}

// Whole records only: 500 bytes at 160 give 3. The limit is applied in 64 bits before the cast, so
// a huge length gives 32767 and does not overflow an int.
int records_held(std::int64_t length, std::size_t record_length) {
    if (length <= 0) return 0;
    return static_cast<int>(std::min<std::int64_t>(
        length / static_cast<std::int64_t>(record_length), largest_record_number));
}

record_vector<phrase_record> read_all_phrases(const knowledge_files& files, int count) {
    return read_all<phrase_record>(files, count);
}

// Reads as many bytes as read_all_phrases but keeps no texts, which spares a string for each
// phrase where only the links are needed.
record_vector<phrase_links> read_all_phrase_links(const knowledge_files& files, int count) {
    return read_all<phrase_links>(files, count);
}

record_vector<context_record> read_all_contexts(const knowledge_files& files, int count) {
    return read_all<context_record>(files, count);
}

// Element n is record n, so a `next` link can serve as an index as it stands, once it is known to
// lie within count().
record_vector<succession_record> read_all_successions(const knowledge_files& files, int count) {
    return read_all<succession_record>(files, count);
}

}  // namespace duvo
