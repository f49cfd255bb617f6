// Counting the record operations of a measured run, and the bare reads of its floor.
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

#include "bench/figures.h"
#include "knowledge/records.h"

namespace duvo::bench {
namespace {

void count_operation(size_t length) {
    ++counted_operations;
    if (length == phrase_record_length) ++counted_by_length[0];
    if (length == context_record_length) ++counted_by_length[1];
    if (length == succession_record_length) ++counted_by_length[2];
}

}  // namespace

long counted_operations = 0;
long counted_by_length[3] = {0, 0, 0};

const file_calls& counting_file_calls() {
    static const file_calls calls = [] {
        file_calls c = real_file_calls();
        c.pread = [](int fd, void* b, size_t n, off_t o) -> ssize_t {
            count_operation(n);
            return ::pread(fd, b, n, o);
        };
        c.pwrite = [](int fd, const void* b, size_t n, off_t o) -> ssize_t {
            count_operation(n);
            return ::pwrite(fd, b, n, o);
        };
        return c;
    }();
    return calls;
}

double time_bare_reads(int fd, long count, int records, long& cursor,
                       std::size_t length) {
    std::uint8_t buffer[phrase_record_length];
    auto start = bench_clock::now();
    for (long i = 0; i < count; ++i) {
        off_t at = static_cast<off_t>(cursor++ % records) * static_cast<off_t>(length);
        if (::pread(fd, buffer, length, at) < 0) throw std::runtime_error("pread failed");
    }
    return seconds_since(start);
}

}  // namespace duvo::bench
