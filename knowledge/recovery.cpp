#include "knowledge/recovery.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "knowledge/failure.h"

namespace duvo {
namespace {

// One read asks for at most this much: large enough that a whole knowledge base takes a
// handful of reads, small enough not to matter for memory.
constexpr std::size_t read_chunk = 1 << 20;

// Bytes of records first..last (1-based, inclusive) of a file, in as few reads as the
// system allows; whatever lies beyond the end of the file is zero.
std::vector<std::uint8_t> read_record_range(const knowledge_files& files, int fd,
                                            std::size_t length, int first, int last) {
    std::vector<std::uint8_t> bytes;
    if (last < first) return bytes;
    bytes.assign(static_cast<std::size_t>(last - first + 1) * length, 0);
    const off_t start = static_cast<off_t>(first - 1) * static_cast<off_t>(length);
    std::size_t done = 0;
    while (done < bytes.size()) {
        std::size_t want = std::min(read_chunk, bytes.size() - done);
        ssize_t got = files.io->pread(fd, bytes.data() + done, want, start + static_cast<off_t>(done));
        if (got < 0) fail_errno(errno);
        if (got == 0) break;  // the end of the file: the rest stays zero
        done += static_cast<std::size_t>(got);
    }
    return bytes;
}

template <typename Record, std::size_t length, typename Decode>
std::vector<Record> read_all(const knowledge_files& files, int fd, int count, Decode decode) {
    std::vector<Record> records;
    if (count < 1) return records;
    count = std::min<int>(count, largest_record_number);
    records.resize(static_cast<std::size_t>(count) + 1);
    std::vector<std::uint8_t> bytes = read_record_range(files, fd, length, 1, count);
    std::array<std::uint8_t, length> one;
    for (int n = 1; n <= count; ++n) {
        std::memcpy(one.data(), bytes.data() + static_cast<std::size_t>(n - 1) * length, length);
        decode(one, records[static_cast<std::size_t>(n)]);
    }
    return records;
}

std::int64_t file_length(const knowledge_files& files, int fd) {
    struct stat status {};
    if (files.io->fstat(fd, &status) != 0) fail_errno(errno);
    return static_cast<std::int64_t>(status.st_size);
}

// What one record file contributes to the recovery: its bytes, how many whole records it
// holds, how far its records in use have been scanned, and its counter.
struct recovering_file {
    std::vector<std::uint8_t> bytes;
    int held = 0;
    int scanned = 0;
    int count = 0;
    // Notes a link from a record in use: a record number that the file holds raises the
    // counter to cover it. Other values (0, negative, beyond the file) change nothing.
    void linked(std::int16_t n) {
        if (n >= 1 && n <= held && n > count) count = n;
    }
    // Calls `visit` with the bytes of every record in use not scanned yet (records in use
    // beyond the file are zero bytes and link nowhere); false when there were none.
    template <std::size_t length, typename Visit>
    bool scan(Visit visit) {
        const int last = std::min(count, held);
        if (last <= scanned) return false;
        std::array<std::uint8_t, length> one;
        for (int r = scanned + 1; r <= last; ++r) {
            std::memcpy(one.data(), bytes.data() + static_cast<std::size_t>(r - 1) * length, length);
            visit(one);
        }
        scanned = last;
        return true;
    }
};

recovering_file load(const knowledge_files& files, int fd, std::int64_t length,
                     std::size_t record_length, std::int16_t count) {
    recovering_file f;
    f.held = records_held(length, record_length);
    f.count = count;
    f.bytes = read_record_range(files, fd, record_length, 1, f.held);
    return f;
}

}  // namespace

record_file_lengths measure_record_files(const knowledge_files& files) {
    return {file_length(files, files.phrase), file_length(files, files.context),
            file_length(files, files.succession)};
}

int records_held(std::int64_t length, std::size_t record_length) {
    if (length <= 0) return 0;
    return static_cast<int>(std::min<std::int64_t>(length / static_cast<std::int64_t>(record_length),
                                                   largest_record_number));
}

std::vector<phrase_record> read_all_phrases(const knowledge_files& files, int count) {
    return read_all<phrase_record, phrase_record_length>(
        files, files.phrase, count,
        [](const phrase_bytes& bytes, phrase_record& record) { decode_phrase(bytes, record); });
}

std::vector<context_record> read_all_contexts(const knowledge_files& files, int count) {
    return read_all<context_record, context_record_length>(
        files, files.context, count,
        [](const context_bytes& bytes, context_record& record) { record = decode_context(bytes); });
}

std::vector<succession_record> read_all_successions(const knowledge_files& files, int count) {
    return read_all<succession_record, succession_record_length>(
        files, files.succession, count, [](const succession_bytes& bytes, succession_record& record) {
            record = decode_succession(bytes);
        });
}

counters recover_counters(const knowledge_files& files, const counters& saved) {
    // Every record the files hold is read at once, in a few large reads; the rounds below
    // then work in memory.
    const record_file_lengths lengths = measure_record_files(files);
    recovering_file phrases =
        load(files, files.phrase, lengths.phrase, phrase_record_length, saved.phrase_count);
    recovering_file contexts =
        load(files, files.context, lengths.context, context_record_length, saved.context_count);
    recovering_file successions = load(files, files.succession, lengths.succession,
                                       succession_record_length, saved.succession_count);

    // Each round scans only the records that came into use in the round before. The
    // counters only rise and never past what the files hold: this ends.
    phrase_record phrase;
    for (;;) {
        bool scanned = phrases.scan<phrase_record_length>([&](const phrase_bytes& one) {
            decode_phrase(one, phrase);
            phrases.linked(phrase.greater);
            phrases.linked(phrase.lesser);
            successions.linked(phrase.follow_head);
            contexts.linked(phrase.context_head);
        });
        scanned |= contexts.scan<context_record_length>([&](const context_bytes& one) {
            context_record record = decode_context(one);
            phrases.linked(record.before);
            successions.linked(record.follow_head);
            contexts.linked(record.next);
        });
        scanned |= successions.scan<succession_record_length>([&](const succession_bytes& one) {
            succession_record record = decode_succession(one);
            phrases.linked(record.phrase);
            successions.linked(record.next);
        });
        if (!scanned) break;
    }
    return counters{static_cast<std::int16_t>(phrases.count), static_cast<std::int16_t>(contexts.count),
                    static_cast<std::int16_t>(successions.count)};
}

}  // namespace duvo
