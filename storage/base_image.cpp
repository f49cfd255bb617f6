/*
 * Carries whole record files between disk and memory as flat runs of bytes, with one generic
 * visitor serving all three record types.
 */
#include "storage/base_image.h"

#include <cstdint>
#include <type_traits>

namespace duvo {

base_image read_base_image(const knowledge_files& files, const counters& counts) {
    base_image image;
    image.counts = counts;
    for_each_kind(image, [&](const record_kind& kind, auto& records) {
        using bytes = std::remove_cvref_t<decltype(records[0])>;
        static_assert(sizeof(bytes) == std::tuple_size_v<bytes>);  // records lie back to back
        const int count = counter_of(counts, kind.file);
        // Sized before the read, which writes straight into this storage: with a count of 3,
        // records 1 to 3 fill it.
        records.assign(count, {});
        read_records_into(files, descriptor_of(files, kind.file), kind.record_length, 1, count,
                          reinterpret_cast<std::uint8_t*>(records.records()));
    });
    return image;
}

std::string file_bytes(const base_image& image, data_file file) {
    std::string bytes;
    for_each_kind(image, [&](const record_kind& kind, const auto& records) {
        // The walk has no early exit; the counters file matches no kind and yields an empty
        // string.
        if (kind.file != file) return;
        bytes.assign(reinterpret_cast<const char*>(records.records()),
                     static_cast<std::size_t>(records.count()) * kind.record_length);
    });
    return bytes;
}

}  // namespace duvo
