#include "storage/base_image.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/failure.h"

namespace duvo {
namespace {

// One read asks for at most this much, so that reading never holds more than the image.
constexpr std::size_t read_chunk = 1 << 20;

template <typename Bytes>
void read_records(const knowledge_files& files, int fd, int count, record_vector<Bytes>& records) {
    records.assign(count, {});
    if (count < 1) return;
    auto* bytes = reinterpret_cast<std::uint8_t*>(records.records());
    static_assert(sizeof(Bytes) == std::tuple_size_v<Bytes>);
    const std::size_t size = static_cast<std::size_t>(count) * sizeof(Bytes);
    std::size_t done = 0;
    while (done < size) {
        ssize_t got = files.io->pread(files.io->context, fd, bytes + done,
                                      std::min(read_chunk, size - done), static_cast<off_t>(done));
        if (got < 0) fail_errno(errno);
        if (got == 0) break;  // the end of the file: the rest stays zero
        done += static_cast<std::size_t>(got);
    }
}

}  // namespace

base_image read_base_image(const knowledge_files& files, const counters& counts) {
    base_image image;
    image.counts = counts;
    for_each_kind(image, [&](const record_kind& kind, auto& records) {
        read_records(files, descriptor_of(files, kind.file), counter_of(counts, kind.file),
                     records);
    });
    return image;
}

std::string file_bytes(const base_image& image, data_file file) {
    std::string bytes;
    for_each_kind(image, [&](const record_kind& kind, const auto& records) {
        if (kind.file != file) return;
        bytes.assign(reinterpret_cast<const char*>(records.records()),
                     static_cast<std::size_t>(records.count()) * kind.record_length);
    });
    return bytes;
}

}  // namespace duvo
