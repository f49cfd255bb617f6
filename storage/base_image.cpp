#include "storage/base_image.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/failure.h"

namespace duvo {
namespace {

// One read asks for at most this much, so that reading never holds more than the image.
constexpr std::size_t read_chunk = 1 << 20;

template <std::size_t length>
void read_records(const knowledge_files& files, int fd, int count,
                  std::vector<std::array<std::uint8_t, length>>& records) {
    records.assign(static_cast<std::size_t>(std::max(count, 0)) + 1, {});
    if (count < 1) return;
    auto* bytes = reinterpret_cast<std::uint8_t*>(records.data() + 1);
    static_assert(sizeof(std::array<std::uint8_t, length>) == length);
    const std::size_t size = static_cast<std::size_t>(count) * length;
    std::size_t done = 0;
    while (done < size) {
        ssize_t got = files.io->pread(files.io->context, fd, bytes + done,
                                      std::min(read_chunk, size - done), static_cast<off_t>(done));
        if (got < 0) fail_errno(errno);
        if (got == 0) break;  // the end of the file: the rest stays zero
        done += static_cast<std::size_t>(got);
    }
}

template <typename Bytes>
std::string file_bytes(const std::vector<Bytes>& records) {
    std::string bytes;
    bytes.reserve((records.size() - 1) * sizeof(Bytes));
    for (std::size_t n = 1; n < records.size(); ++n)
        bytes.append(reinterpret_cast<const char*>(records[n].data()), records[n].size());
    return bytes;
}

}  // namespace

base_image read_base_image(const knowledge_files& files, const counters& counts) {
    base_image image;
    image.counts = counts;
    read_records(files, files.phrase.fd, counts.phrase_count, image.phrases);
    read_records(files, files.context.fd, counts.context_count, image.contexts);
    read_records(files, files.succession.fd, counts.succession_count, image.successions);
    return image;
}

std::string phrase_file_bytes(const base_image& image) { return file_bytes(image.phrases); }
std::string context_file_bytes(const base_image& image) { return file_bytes(image.contexts); }
std::string succession_file_bytes(const base_image& image) { return file_bytes(image.successions); }

}  // namespace duvo
