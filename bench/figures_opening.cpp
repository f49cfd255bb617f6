// Section 2, in this process: opening a full knowledge base with the start-up scan of the
// counters; floor: a plain read of the four files' bytes.
#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

#include "bench/figures.h"
#include "knowledge/file_names.h"
#include "knowledge/knowledge_base.h"
#include "knowledge/records.h"

namespace duvo::bench {
namespace {

// Reads the four files whole, as plainly as it can be done.
void read_files_plainly(const std::string& extension, std::vector<char>& buffer) {
    for (data_file which : {data_file::phrase, data_file::context, data_file::succession,
                            data_file::counters}) {
        int fd = ::open(data_file_name(which, extension).c_str(), O_RDONLY);
        if (fd < 0) throw std::runtime_error("cannot open a data file");
        while (::read(fd, buffer.data(), buffer.size()) > 0) {
        }
        ::close(fd);
    }
}

}  // namespace

void measure_opening(const options& opt) {
    progress("opening a full knowledge base");
    const int runs = opt.quick ? 10 : 40;
    std::vector<char> buffer(1 << 20);
    std::vector<double> open_times, floor_times;
    for (int i = 0; i < runs + 2; ++i) {
        auto t0 = bench_clock::now();
        opened_knowledge_base opened = open_knowledge_base(full_extension, real_file_calls());
        close_record_files(opened.files);
        double t = seconds_since(t0);
        t0 = bench_clock::now();
        read_files_plainly(full_extension, buffer);
        double f = seconds_since(t0);
        if (i < 2) continue;  // warming up
        open_times.push_back(t);
        floor_times.push_back(f);
    }
    row r = timed_row("2 start-up: open full base + scan", open_times, floor_times);
    const double m = median(open_times);
    r.target = "< 50 ms";
    r.met = m < 0.050 ? "yes" : "no";
    table.push_back(r);
}

}  // namespace duvo::bench
