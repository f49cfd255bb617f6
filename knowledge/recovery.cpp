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

// Records first..last (1-based, inclusive) of a file into `bytes`, in as few reads as
// the system allows; whatever lies beyond the end of the file is zero.
void read_records_into(const knowledge_files& files, int fd, std::size_t length, int first,
                       int last, std::uint8_t* bytes) {
    if (last < first) return;
    const std::size_t size = static_cast<std::size_t>(last - first + 1) * length;
    const off_t start = static_cast<off_t>(first - 1) * static_cast<off_t>(length);
    std::size_t done = 0;
    while (done < size) {
        std::size_t want = std::min(read_chunk, size - done);
        ssize_t got = files.io->pread(fd, bytes + done, want, start + static_cast<off_t>(done));
        if (got < 0) fail_errno(errno);
        if (got == 0) break;  // the end of the file: the rest is zero
        done += static_cast<std::size_t>(got);
    }
    std::memset(bytes + done, 0, size - done);
}

// The most of a file that a reading holds at a time: a full phrase file goes through in
// about twenty reads, and a few such windows stay small next to the program.
constexpr std::size_t scan_window = 256 * 1024;

template <typename Record, std::size_t length, typename Decode>
std::vector<Record> read_all(const knowledge_files& files, int fd, int count, Decode decode) {
    std::vector<Record> records;
    if (count < 1) return records;
    count = std::min<int>(count, largest_record_number);
    records.resize(static_cast<std::size_t>(count) + 1);
    constexpr int per_window = static_cast<int>(scan_window / length);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min(count, per_window)) * length);
    std::array<std::uint8_t, length> one;
    for (int first = 1; first <= count; first += per_window) {
        const int last = std::min(count, first + per_window - 1);
        read_records_into(files, fd, length, first, last, bytes.data());
        for (int n = first; n <= last; ++n) {
            std::memcpy(one.data(), bytes.data() + static_cast<std::size_t>(n - first) * length, length);
            decode(one, records[static_cast<std::size_t>(n)]);
        }
    }
    return records;
}

std::int64_t file_length(const knowledge_files& files, int fd) {
    struct stat status {};
    if (files.io->fstat(fd, &status) != 0) fail_errno(errno);
    return static_cast<std::int64_t>(status.st_size);
}

// What one record file contributes to the recovery: how many whole records it holds, how
// far its records in use have been scanned, its counter, and the window of its records
// read last.
struct recovering_file {
    int fd = -1;
    int held = 0;
    int scanned = 0;
    int count = 0;
    std::vector<std::uint8_t> window;
    int window_first = 1;
    int window_records = 0;

    // Notes a link from a record in use: a record number that the file holds raises the
    // counter to cover it. Other values (0, negative, beyond the file) change nothing.
    void linked(std::int16_t n) {
        // Without branches: the links of a large file are as good as random, and a
        // mispredicted branch per link would cost more than the rest of the scan.
        const bool held_here = static_cast<unsigned>(n - 1) < static_cast<unsigned>(held);
        count = std::max(count, held_here ? static_cast<int>(n) : 0);
    }
    // Calls `visit` with the bytes of every record in use not scanned yet (records in use
    // beyond the file are zero bytes and link nowhere); false when there were none. The
    // scans only ever go forward, so each file is read once, in order, a window at a time.
    template <std::size_t length, typename Visit>
    bool scan(const knowledge_files& files, Visit visit) {
        const int last = std::min(count, held);
        if (last <= scanned) return false;
        std::array<std::uint8_t, length> one;
        for (int r = scanned + 1; r <= last; ++r) {
            if (r < window_first || r >= window_first + window_records) {
                constexpr int per_window = static_cast<int>(scan_window / length);
                window_first = r;
                window_records = std::min(per_window, held - r + 1);
                window.resize(static_cast<std::size_t>(window_records) * length);
                read_records_into(files, fd, length, r, r + window_records - 1, window.data());
            }
            std::memcpy(one.data(),
                        window.data() + static_cast<std::size_t>(r - window_first) * length, length);
            visit(one);
        }
        scanned = last;
        return true;
    }
};

recovering_file measure(int fd, std::int64_t length, std::size_t record_length,
                        std::int16_t count) {
    recovering_file f;
    f.fd = fd;
    f.held = records_held(length, record_length);
    f.count = count;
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

std::vector<phrase_links> read_all_phrase_links(const knowledge_files& files, int count) {
    return read_all<phrase_links, phrase_record_length>(
        files, files.phrase, count,
        [](const phrase_bytes& bytes, phrase_links& links) { links = decode_phrase_links(bytes); });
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
    // Each file is read in order in large reads, the records in use only, a window at a
    // time; nothing of it is kept once the counters are known.
    const record_file_lengths lengths = measure_record_files(files);
    recovering_file phrases =
        measure(files.phrase, lengths.phrase, phrase_record_length, saved.phrase_count);
    recovering_file contexts =
        measure(files.context, lengths.context, context_record_length, saved.context_count);
    recovering_file successions = measure(files.succession, lengths.succession,
                                          succession_record_length, saved.succession_count);

    // What each kind of record in use links to. Of a phrase record only the links
    // matter: its text is not decoded.
    auto phrase_links_of = [&](const phrase_bytes& one) {
        const phrase_links phrase = decode_phrase_links(one);
        phrases.linked(phrase.greater);
        phrases.linked(phrase.lesser);
        successions.linked(phrase.follow_head);
        contexts.linked(phrase.context_head);
    };
    auto context_links_of = [&](const context_bytes& one) {
        const context_record record = decode_context(one);
        phrases.linked(record.before);
        successions.linked(record.follow_head);
        contexts.linked(record.next);
    };
    auto succession_links_of = [&](const succession_bytes& one) {
        const succession_record record = decode_succession(one);
        phrases.linked(record.phrase);
        successions.linked(record.next);
    };
    // Each round scans only the records that came into use in the round before. The
    // counters only rise and never past what the files hold: this ends.
    for (;;) {
        bool scanned = phrases.scan<phrase_record_length>(files, phrase_links_of);
        scanned |= contexts.scan<context_record_length>(files, context_links_of);
        scanned |= successions.scan<succession_record_length>(files, succession_links_of);
        if (!scanned) break;
    }
    return counters{static_cast<std::int16_t>(phrases.count), static_cast<std::int16_t>(contexts.count),
                    static_cast<std::int16_t>(successions.count)};
}

}  // namespace duvo
