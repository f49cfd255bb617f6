#include "storage/recovery.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>
#include <type_traits>

#include "host/failure.h"
#include "storage/record_kinds.h"

namespace duvo {
namespace {

// The most of a file that a scan reads at a time beyond what it must: a full phrase file
// goes through in about twenty reads, and a few such windows stay small next to the program.
constexpr std::size_t scan_window = 256 * 1024;

// What one record file contributes to the recovery: how many whole records it holds, how
// far its records in use have been scanned, its counter, and the records read: all of
// them (`keep`) or the window read last.
template <typename Bytes>
struct recovering_file {
    int fd = -1;
    int held = 0;
    int scanned = 0;
    int count = 0;
    bool keep = false;
    record_vector<Bytes> kept;  // kept: records 1..window_last
    std::vector<Bytes> window;  // not kept: records window_first..window_last
    int window_first = 0;
    int window_last = 0;  // the last record read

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
    // scans only ever go forward, so each record is read once, in order.
    template <typename Visit>
    bool scan(const knowledge_files& files, Visit visit) {
        const int last = std::min(count, held);
        if (last <= scanned) return false;
        constexpr int per_window = static_cast<int>(scan_window / sizeof(Bytes));
        static_assert(sizeof(Bytes) == std::tuple_size_v<Bytes>);
        for (int r = scanned + 1; r <= last; ++r) {
            if (r > window_last) {
                // Kept, the records in use are read whole; a window reads a little ahead.
                const int upto = std::min(held, std::max(keep ? last : 0, r - 1 + per_window));
                Bytes* into = nullptr;
                if (keep) {
                    kept.resize(upto);
                    into = &kept[r];
                } else {
                    window_first = r;
                    window.resize(static_cast<std::size_t>(upto - r + 1));
                    into = window.data();
                }
                read_records_into(files, fd, sizeof(Bytes), r, upto,
                                  reinterpret_cast<std::uint8_t*>(into));
                window_last = upto;
            }
            visit(keep ? kept[r] : window[static_cast<std::size_t>(r - window_first)]);
        }
        scanned = last;
        return true;
    }
    // Records 1..count of a file kept whole, the counter's records and no more: those
    // read, then zero bytes.
    record_vector<Bytes> in_use() && {
        kept.resize(count);
        return std::move(kept);
    }
};

struct recovered_files {
    std::tuple<recovering_file<phrase_bytes>, recovering_file<context_bytes>,
               recovering_file<succession_bytes>>
        by_kind;

    // The file whose records are `Bytes`.
    template <typename Bytes>
    recovering_file<Bytes>& of() {
        return std::get<recovering_file<Bytes>>(by_kind);
    }
    // Calls visit(kind, file) for each of the three, in the order of record_kinds.
    template <typename Visit>
    void each(Visit visit) {
        visit(kind_of(data_file::phrase), of<phrase_bytes>());
        visit(kind_of(data_file::context), of<context_bytes>());
        visit(kind_of(data_file::succession), of<succession_bytes>());
    }
};

// The raise of the counters, each file read in order in large reads, the records in use
// only (and a little beyond them), kept whole or a window at a time.
// With `links`, the links of every phrase in use are noted there, element n for phrase n.
recovered_files recover(const knowledge_files& files, const counters& saved, bool keep,
                        record_vector<phrase_links>* links = nullptr) {
    const record_file_lengths lengths = measure_record_files(files);
    recovered_files raised;
    raised.each([&](const record_kind& kind, auto& file) {
        file.fd = descriptor_of(files, kind.file);
        file.held = records_held(length_of(lengths, kind.file), kind.record_length);
        file.count = counter_of(saved, kind.file);
        file.keep = keep;
    });
    auto& phrases = raised.of<phrase_bytes>();
    auto& contexts = raised.of<context_bytes>();
    auto& successions = raised.of<succession_bytes>();
    // The links are all that is kept of the phrases.
    if (links) phrases.keep = false;

    // What each kind of record in use links to. Of a phrase record only the links
    // matter: its text is not decoded.
    auto phrase_links_of = [&](const phrase_bytes& one) {
        const phrase_links phrase = decode_phrase_links(one);
        if (links) links->push_back(phrase);  // the scans visit each phrase once, in order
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
    return raised;
}

counters counts_of(recovered_files& raised) {
    counters counts;
    raised.each([&](const record_kind& kind, const auto& file) {
        counter_of(counts, kind.file) = static_cast<std::int16_t>(file.count);
    });
    return counts;
}

}  // namespace

base_image recover_base_image(const knowledge_files& files, const counters& saved) {
    recovered_files raised = recover(files, saved, true);
    base_image image;
    image.counts = counts_of(raised);
    for_each_kind(image, [&](const record_kind&, auto& records) {
        using bytes_type = typename std::decay_t<decltype(records)>::value_type;
        records = std::move(raised.of<bytes_type>()).in_use();
    });
    return image;
}

base_links recover_base_links(const knowledge_files& files, const counters& saved) {
    base_links base;
    base.lengths = measure_record_files(files);
    recovered_files raised = recover(files, saved, true, &base.phrases);
    base.counts = counts_of(raised);
    // Phrases in use beyond the end of the file are zero bytes: no links.
    base.phrases.resize(base.counts.phrase_count);
    base.contexts = std::move(raised.of<context_bytes>()).in_use();
    base.successions = std::move(raised.of<succession_bytes>()).in_use();
    return base;
}

counters recover_counters(const knowledge_files& files, const counters& saved) {
    recovered_files raised = recover(files, saved, false);
    return counts_of(raised);
}

}  // namespace duvo
