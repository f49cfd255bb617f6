// The figures' table: formatting the numbers, the rows and their notes.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <thread>

#include "bench/figures.h"

namespace duvo::bench {

// Goes with a bench_clock::now() taken just before the timed work. The result is in seconds as a
// double, the unit time_text expects.
double seconds_since(bench_clock::time_point start) {
    return std::chrono::duration<double>(bench_clock::now() - start).count();
}

// Nearest-rank percentile of the samples (sorted on the way).
double percentile(std::vector<double> samples, double p) {
    // With no samples the result is 0, which time_text shows as "0.0 us".
    if (samples.empty()) return 0;
    // The samples came in by value, so sorting leaves the caller's vector in its order of
    // measurement.
    std::sort(samples.begin(), samples.end());
    // The rank counts from 1: for 5 samples and p = 0.5, ceil(2.5) = 3 picks the third smallest.
    // Of 4 samples the median is the second, not a mean of the middle two. With fewer than 100
    // samples p99 is simply the largest.
    auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(samples.size())));
    // The clamp keeps a p of 0 from giving rank 0, whose index would wrap round below zero.
    return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}
double median(const std::vector<double>& s) { return percentile(s, 0.5); }
double p99(const std::vector<double>& s) { return percentile(s, 0.99); }

std::string fixed(double value, int decimals) {
    char text[64];
    // snprintf never writes past the buffer: a longer number is cut at 63 characters.
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string with_thousands(long long value) {
    // Built forwards rather than by inserting commas: g++ 12 warns (wrongly) about the
    // insert once it is inlined here.
    const std::string digits = std::to_string(value < 0 ? -value : value);
    std::string text = value < 0 ? "-" : "";
    // A comma goes in before a digit when the digits still to come, itself included, are a
    // multiple of three. For 1234567 that is at i = 1 (6 left) and i = 4 (3 left), giving
    // 1,234,567.
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
        text += digits[i];
    }
    return text;
}

std::string time_text(double seconds) {
    // The unit and the decimals follow the size, so that short times keep about three digits:
    // 0.00005 gives "50.0 us", 0.00025 "250 us", 0.0042 "4.20 ms" and 0.042 "42.0 ms".
    if (seconds < 1e-3) return fixed(seconds * 1e6, seconds < 1e-4 ? 1 : 0) + " us";
    if (seconds < 1) return fixed(seconds * 1e3, seconds < 1e-2 ? 2 : 1) + " ms";
    return fixed(seconds, 2) + " s";
}

std::string mib_text(long kib) { return fixed(static_cast<double>(kib) / 1024.0, 2) + " MiB"; }

// Shared by the measuring functions, which append to both; print_table shows them in the order
// they were added. add_greeting_row also looks up earlier rows here by their figure, so the order
// of measuring matters.
std::vector<row> table;
std::vector<std::string> notes;

// Fills every cell but target and met, which are left to the caller. The ratio is median over
// floor median, so 2.00 means twice the time of the floor.
row timed_row(std::string figure, const std::vector<double>& times,
              const std::vector<double>& floor_times) {
    row r;
    r.figure = std::move(figure);
    const double m = median(times), fm = median(floor_times);
    r.median = time_text(m);
    r.p99 = time_text(p99(times));
    r.floor_median = time_text(fm);
    r.floor_p99 = time_text(p99(floor_times));
    r.ratio = fixed(m / fm, 2);
    return r;
}

void print_table(const std::string& heading) {
    const std::vector<std::string> titles{"figure",    "median",  "p99",    "floor",
                                          "floor p99", "x floor", "target", "met"};
    std::vector<std::size_t> width(titles.size());
    for (std::size_t i = 0; i < titles.size(); ++i) width[i] = titles[i].size();
    // The order here must match the titles, since cells and titles are paired by index alone.
    auto cells = [](const row& r) {
        return std::vector<std::string>{r.figure,    r.median, r.p99,    r.floor_median,
                                        r.floor_p99, r.ratio,  r.target, r.met};
    };
    // The widths need a full pass over the rows before anything is printed. As each ends up at
    // least as wide as its longest cell, the subtraction for the padding in line cannot go below
    // zero.
    for (const row& r : table) {
        auto c = cells(r);
        for (std::size_t i = 0; i < c.size(); ++i) width[i] = std::max(width[i], c[i].size());
    }
    auto line = [&](const std::vector<std::string>& c) {
        std::string text;
        for (std::size_t i = 0; i < c.size(); ++i) {
            std::string cell = c[i];
            std::string pad(width[i] - cell.size(), ' ');
            // The figure's name to the left, numbers to the right.
            text += i == 0 || i >= 6 ? cell + pad : pad + cell;
            if (i + 1 < c.size()) text += "  ";
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        std::cout << text << '\n';
    };
    std::cout << heading << '\n';
    line(titles);
    std::size_t total = 0;
    // Each column counts two more for the gap after it; the rule below takes two off again because
    // the last column has no gap.
    for (std::size_t w : width) total += w + 2;
    std::cout << std::string(total - 2, '-') << '\n';
    for (const row& r : table) line(cells(r));
    for (const std::string& n : notes) std::cout << n << '\n';
    std::cout.flush();
}

// Goes to standard error, so standard output can be redirected and hold just the table and its
// notes.
void progress(const std::string& what) { std::cerr << "bench: " << what << std::endl; }

std::string machine_text() {
    std::ifstream in("/proc/cpuinfo");
    std::string line, model = "unknown processor";
    // The file repeats the model for each processor, so the first is enough. If it cannot be
    // opened or has no such line, "unknown processor" stays.
    while (std::getline(in, line)) {
        if (line.rfind("model name", 0) == 0) {
            model = line.substr(line.find(':') + 2);
            break;
        }
    }
    char date[32];
    const std::time_t now = std::time(nullptr);
    std::strftime(date, sizeof date, "%Y-%m-%d", std::localtime(&now));
    return model + ", " + std::to_string(std::thread::hardware_concurrency()) + " processors, " +
           date;
}

}  // namespace duvo::bench
