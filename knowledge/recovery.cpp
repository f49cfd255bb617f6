#include "knowledge/recovery.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/failure.h"

namespace duvo {
namespace {

// How far beyond the records in use a scan reads ahead, at most, once the saved counters
// are passed: a run's leftovers go through in a few reads, and little is read in vain.
constexpr std::size_t scan_window = 256 * 1024;

// What one record file contributes to the recovery: how many whole records it holds, how
// far its records in use have been scanned, its counter, and the records read so far
// (element n is record n; element 0 unused).
template <typename Bytes>
struct recovering_file {
    int fd = -1;
    int held = 0;
    int scanned = 0;
    int count = 0;
    std::vector<Bytes> records{1};

    int read_so_far() const { return static_cast<int>(records.size()) - 1; }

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
    // scans only ever go forward and keep what they read, so each record is read once.
    template <typename Visit>
    bool scan(const knowledge_files& files, Visit visit) {
        const int last = std::min(count, held);
        if (last <= scanned) return false;
        if (last > read_so_far()) {
            constexpr int per_window = static_cast<int>(scan_window / sizeof(Bytes));
            const int first = read_so_far() + 1;
            const int upto = std::max(last, std::min(held, read_so_far() + per_window));
            records.resize(static_cast<std::size_t>(upto) + 1);
            static_assert(sizeof(Bytes) == std::tuple_size_v<Bytes>);
            read_records_into(files, fd, sizeof(Bytes), first, upto,
                              reinterpret_cast<std::uint8_t*>(records.data() + first));
        }
        for (int r = scanned + 1; r <= last; ++r) visit(records[static_cast<std::size_t>(r)]);
        scanned = last;
        return true;
    }
    // Records 1..count, the counter's records and no more: those read, then zero bytes.
    std::vector<Bytes> in_use() && {
        records.resize(static_cast<std::size_t>(std::max(count, 0)) + 1);
        return std::move(records);
    }
};

template <typename Bytes>
recovering_file<Bytes> measure(int fd, std::int64_t length, std::int16_t count) {
    recovering_file<Bytes> f;
    f.fd = fd;
    f.held = records_held(length, sizeof(Bytes));
    f.count = count;
    return f;
}

}  // namespace

base_image recover_base_image(const knowledge_files& files, const counters& saved) {
    // Each file is read in order in large reads, the records in use only (and a little
    // beyond the saved counters when a run left records there).
    const record_file_lengths lengths = measure_record_files(files);
    auto phrases = measure<phrase_bytes>(files.phrase.fd, lengths.phrase, saved.phrase_count);
    auto contexts = measure<context_bytes>(files.context.fd, lengths.context, saved.context_count);
    auto successions =
        measure<succession_bytes>(files.succession.fd, lengths.succession, saved.succession_count);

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
        bool scanned = phrases.scan(files, phrase_links_of);
        scanned |= contexts.scan(files, context_links_of);
        scanned |= successions.scan(files, succession_links_of);
        if (!scanned) break;
    }
    base_image image;
    image.counts = counters{static_cast<std::int16_t>(phrases.count), static_cast<std::int16_t>(contexts.count),
                            static_cast<std::int16_t>(successions.count)};
    image.phrases = std::move(phrases).in_use();
    image.contexts = std::move(contexts).in_use();
    image.successions = std::move(successions).in_use();
    return image;
}

counters recover_counters(const knowledge_files& files, const counters& saved) {
    return recover_base_image(files, saved).counts;
}

}  // namespace duvo
