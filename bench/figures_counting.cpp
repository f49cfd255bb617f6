// Counting the record operations of a measured run, and the bare reads of its floor.
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

#include "bench/figures.h"
#include "storage/records.h"

namespace duvo::bench {
namespace {

// Goes by the length asked for, not the length transferred, so a short or failed call still
// counts. A length that is none of the three raises only `operations`, and the total can exceed
// the sum of `by_length`.
void count_operation(operation_counter& counter, size_t length) {
    ++counter.operations;
    if (length == phrase_record_length) ++counter.by_length[0];
    if (length == context_record_length) ++counter.by_length[1];
    if (length == succession_record_length) ++counter.by_length[2];
}

}  // namespace

// `counter` is kept by address in the returned calls, so it must outlive every file that uses
// them.
file_calls counting_file_calls(operation_counter& counter) {
    file_calls c = real_file_calls();
    c.context = &counter;
    c.pread = [](void* context, int fd, void* b, size_t n, off_t o) -> ssize_t {
        auto& counter = *static_cast<operation_counter*>(context);
        count_operation(counter, n);
        const ssize_t got = ::pread(fd, b, n, o);
        // An error (-1) or the end of the file (0) adds nothing; a short read adds just what
        // arrived.
        if (got > 0) counter.bytes_read += got;
        return got;
    };
    c.pwrite = [](void* context, int fd, const void* b, size_t n, off_t o) -> ssize_t {
        count_operation(*static_cast<operation_counter*>(context), n);
        return ::pwrite(fd, b, n, o);
    };
    return c;
}

// `length` may not exceed `phrase_record_length`, the size of the buffer, and `records` must be
// above zero because it divides the cursor. The caller's cursor runs on between calls: with 100
// records and a cursor of 99, two reads take the last record and then the first.
double time_bare_reads(int fd, long count, int records, long& cursor, std::size_t length) {
    std::uint8_t buffer[phrase_record_length];
    auto start = bench_clock::now();
    for (long i = 0; i < count; ++i) {
        off_t at = static_cast<off_t>(cursor++ % records) * static_cast<off_t>(length);
        if (::pread(fd, buffer, length, at) < 0) throw std::runtime_error("pread failed");
    }
    return seconds_since(start);
}

}  // namespace duvo::bench
