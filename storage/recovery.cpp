#include "storage/recovery.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/failure.h"

namespace duvo {
namespace {

// The most of a file that the scan holds at a time: a full phrase file goes through in
// about twenty reads, and a few such windows stay small next to the program.
constexpr std::size_t scan_window = 256 * 1024;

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

counters recover_counters(const knowledge_files& files, const counters& saved) {
    // Each file is read in order in large reads, the records in use only, a window at a
    // time; nothing of it is kept once the counters are known.
    const record_file_lengths lengths = measure_record_files(files);
    recovering_file phrases =
        measure(files.phrase.fd, lengths.phrase, phrase_record_length, saved.phrase_count);
    recovering_file contexts =
        measure(files.context.fd, lengths.context, context_record_length, saved.context_count);
    recovering_file successions = measure(files.succession.fd, lengths.succession,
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
