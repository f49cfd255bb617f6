// Section 1: turns a second on one knowledge base through libduvo, with 1, 4 and 16 threads
// each on its own conversation, beside the single conversation of a 1.0 session. The base
// takes one turn at a time, so more threads are no faster: the rows show what the lock and
// the hand-over between threads cost.
#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_bases.h"
#include "bench/figures.h"
#include "duvo.h"

namespace duvo::bench {
namespace {

constexpr int base_phrases = 8000;

// The line turn `i` of thread `t` of `threads` says: together the threads say the lines
// one thread says alone, so that every row learns about as much.
const std::string& line_of(const std::vector<std::string>& samples, int threads, int t, long i) {
    return samples[static_cast<std::size_t>((i * threads + t) % static_cast<long>(samples.size()))];
}

// Turns a second of one 1.0 session saying `turns` lines.
double session_rate(const std::string& extension, const std::vector<std::string>& samples,
                    long turns) {
    duvo_session* bot = nullptr;
    if (duvo_open(".", extension.c_str(), 4242, &bot) != DUVO_OK)
        throw std::runtime_error(duvo_last_error_message());
    char answer[DUVO_ANSWER_SIZE];
    const auto start = bench_clock::now();
    for (long i = 0; i < turns; ++i)
        if (duvo_say(bot, line_of(samples, 1, 0, i).c_str(), answer, sizeof answer, nullptr) !=
            DUVO_OK)
            throw std::runtime_error(duvo_last_error_message());
    const double spent = seconds_since(start);
    duvo_close(bot);
    return static_cast<double>(turns) / spent;
}

// Turns a second of `threads` threads, each on its own conversation of one base, sharing
// `turns` turns.
double conversations_rate(const std::string& extension, const std::vector<std::string>& samples,
                          int threads, long turns) {
    duvo_base* base = nullptr;
    if (duvo_base_open(".", extension.c_str(), 4242, &base) != DUVO_OK)
        throw std::runtime_error(duvo_last_error_message());
    std::vector<duvo_conversation*> talks(static_cast<std::size_t>(threads));
    for (duvo_conversation*& talk : talks)
        if (duvo_conversation_start(base, &talk) != DUVO_OK)
            throw std::runtime_error(duvo_last_error_message());
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            char answer[DUVO_ANSWER_SIZE];
            ++ready;
            while (!go) std::this_thread::yield();
            for (long i = 0; i < turns / threads; ++i)
                if (duvo_conversation_say(talks[static_cast<std::size_t>(t)],
                                          line_of(samples, threads, t, i).c_str(), answer,
                                          sizeof answer, nullptr) != DUVO_OK)
                    ++failures;
        });
    }
    while (ready < threads) std::this_thread::yield();
    const auto start = bench_clock::now();
    go = true;
    for (std::thread& t : running) t.join();
    const double spent = seconds_since(start);
    for (duvo_conversation* talk : talks) duvo_conversation_end(talk);
    duvo_base_close(base);
    if (failures != 0) throw std::runtime_error("a conversation's turn failed");
    return static_cast<double>(turns / threads * threads) / spent;
}

std::string rate_text(double rate) { return with_thousands(static_cast<long long>(rate)) + "/s"; }

}  // namespace

void measure_conversation_turns(const options& opt, const std::vector<std::string>& samples) {
    progress("turns a second on one base, 1, 4 and 16 conversations in threads");
    const phrase_tree_image tree = build_phrase_tree(base_phrases, shape::random, samples);
    const long turns = opt.quick ? 2000 : 10000;
    const int rounds = opt.quick ? 3 : 9;
    // Each round on the same base afresh, so that every row's turns meet the same files.
    auto fresh = [&](const std::string& extension) {
        write_knowledge_base(extension, tree.records, {}, {});
        return extension;
    };
    // The rounds of every row in turn, so that a machine busy with other work slows all of
    // them alike.
    const std::vector<int> thread_counts{1, 4, 16};
    std::vector<double> single;
    std::vector<std::vector<double>> rates(thread_counts.size());
    for (int round = 0; round < rounds; ++round) {
        single.push_back(session_rate(fresh("MS"), samples, turns));
        for (std::size_t k = 0; k < thread_counts.size(); ++k)
            rates[k].push_back(conversations_rate(fresh("MC"), samples, thread_counts[k], turns));
    }
    const double floor = median(single);
    for (std::size_t k = 0; k < thread_counts.size(); ++k) {
        const int threads = thread_counts[k];
        row r;
        r.figure = "1 base, " + with_thousands(base_phrases) + " random, " +
                   std::to_string(threads) + (threads == 1 ? " thread" : " threads") +
                   ": turns a second (floor: 1.0 session)";
        const double m = median(rates[k]);
        r.median = rate_text(m);
        r.p99 = rate_text(*std::min_element(rates[k].begin(), rates[k].end()));
        r.floor_median = rate_text(floor);
        r.floor_p99 = rate_text(*std::min_element(single.begin(), single.end()));
        r.ratio = fixed(m / floor, 2);
        if (threads == 16) {
            r.target = ">= 0.8x floor";
            r.met = m >= 0.8 * floor ? "yes" : "no";
        }
        table.push_back(r);
    }
    notes.push_back("  turns a second: the median of " + std::to_string(rounds) + " rounds of " +
                    with_thousands(turns) +
                    " turns shared by the threads; p99 column: the slowest round");
}

}  // namespace duvo::bench
