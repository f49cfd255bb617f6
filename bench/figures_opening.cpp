// Section 2, in this process: opening a full knowledge base with the start-up scan of the
// counters and the check of the links that refuses a damaged base, and that check alone;
// floor: a plain read of the four files' bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include "bench/figures.h"
#include "inspector/inspector.h"
#include "storage/checker.h"
#include "storage/file_names.h"
#include "storage/knowledge_base.h"
#include "storage/records.h"

namespace duvo::bench {
namespace {

// Reads the four files whole, as plainly as it can be done.
void read_files_plainly(const std::string& extension, std::vector<char>& buffer) {
    for (data_file which :
         {data_file::phrase, data_file::context, data_file::succession, data_file::counters}) {
        int fd = ::open(data_file_name(which, extension).c_str(), O_RDONLY);
        if (fd < 0) throw std::runtime_error("cannot open a data file");
        while (::read(fd, buffer.data(), buffer.size()) > 0) {
        }
        ::close(fd);
    }
}

// What was read beside the record files' size, which it should not pass by more than 5%.
row bytes_read_row(const std::string& figure, long long bytes_read, long long size) {
    row bytes{figure};
    bytes.median = with_thousands(bytes_read);
    bytes.floor_median = with_thousands(size);
    const double ratio = size > 0 ? static_cast<double>(bytes_read) / static_cast<double>(size) : 0;
    bytes.ratio = fixed(ratio, 2);
    bytes.target = "<= 1.05 x the files";
    bytes.met = ratio <= 1.05 ? "yes" : "no";
    return bytes;
}

// The whole base as text (duvokb export to standard output), timed beside the plain read of
// its files, and the bytes that export reads beside the record files' size.
void measure_export(const options& opt, const std::string& extension, const std::string& label,
                    long long size, std::vector<char>& buffer) {
    const int runs = opt.quick ? 3 : 10;
    std::vector<double> export_times, floor_times;
    std::size_t text_size = 0;
    for (int i = 0; i < runs + 1; ++i) {
        std::ostringstream out, err;
        auto t0 = bench_clock::now();
        if (export_command(real_file_calls(), extension, {}, out, err) != 0)
            throw std::runtime_error("export of the " + label + " failed: " + err.str());
        const double t = seconds_since(t0);
        text_size = out.str().size();
        t0 = bench_clock::now();
        read_files_plainly(extension, buffer);
        const double f = seconds_since(t0);
        if (i < 1) continue;  // warming up
        export_times.push_back(t);
        floor_times.push_back(f);
    }
    std::string figure = "2 export: the ";
    figure.append(label).append(" as text (");
    figure.append(with_thousands(static_cast<long long>(text_size))).append(" bytes)");
    row timed = timed_row(figure, export_times, floor_times);
    timed.target = "-";
    table.push_back(timed);

    operation_counter counter;
    const file_calls counting = counting_file_calls(counter);
    std::ostringstream out, err;
    if (export_command(counting, extension, {}, out, err) != 0)
        throw std::runtime_error("export of the " + label + " failed: " + err.str());
    table.push_back(
        bytes_read_row("2 export: bytes read by export, " + label, counter.bytes_read, size));
}

}  // namespace

void measure_opening(const options& opt, const std::string& extension, const std::string& label) {
    progress("opening the " + label);
    const int runs = opt.quick ? 10 : 40;
    std::vector<char> buffer(1 << 20);
    std::vector<double> open_times, check_times, floor_times;
    for (int i = 0; i < runs + 2; ++i) {
        auto t0 = bench_clock::now();
        opened_base opened = open_knowledge_base(extension, real_file_calls());
        double t = seconds_since(t0);
        // The check of the links that the open makes, alone, on the base as it opened.
        t0 = bench_clock::now();
        const bool damaged =
            !check_knowledge_base(opened.files, opened.counts, check_scope::links_only).empty();
        double c = seconds_since(t0);
        close_record_files(opened.files);
        if (damaged) throw std::runtime_error("the " + label + " checks damaged");
        t0 = bench_clock::now();
        read_files_plainly(extension, buffer);
        double f = seconds_since(t0);
        if (i < 2) continue;  // warming up
        open_times.push_back(t);
        check_times.push_back(c);
        floor_times.push_back(f);
    }
    row r = timed_row("2 start-up: open " + label + " + scan + check", open_times, floor_times);
    const double m = median(open_times);
    r.target = "< 50 ms";
    r.met = m < 0.050 ? "yes" : "no";
    table.push_back(r);
    row checked =
        timed_row("2 start-up: the open's check of the links, " + label, check_times, floor_times);
    const double cm = median(check_times);
    checked.target = "< 5 ms";
    checked.met = cm < 0.005 ? "yes" : "no";
    table.push_back(checked);

    // The bytes the open reads, beside the record files' size: a run's open, and the open
    // of the commands that take the whole base as it read it.
    long long size = 0;
    for (data_file which : {data_file::phrase, data_file::context, data_file::succession}) {
        struct stat status {};
        if (::stat(data_file_name(which, extension).c_str(), &status) != 0)
            throw std::runtime_error("cannot measure a data file");
        size += status.st_size;
    }
    for (base_image_wanted image : {base_image_wanted::no, base_image_wanted::yes}) {
        operation_counter counter;
        const file_calls counting = counting_file_calls(counter);
        opened_base opened = open_knowledge_base(extension, counting, image);
        close_record_files(opened.files);
        table.push_back(bytes_read_row(
            std::string("2 start-up: bytes read by the open") +
                (image == base_image_wanted::yes ? " with the image, " : ", ") + label,
            counter.bytes_read, size));
    }
    measure_export(opt, extension, label, size, buffer);
}

}  // namespace duvo::bench
