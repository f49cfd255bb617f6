// The corpus the figures are made from, and the teach transcript told from it.
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "bench/bench_bases.h"
#include "bench/figures.h"

namespace duvo::bench {

std::vector<conversation> read_conversations(const std::string& name) {
    std::vector<conversation> all;
    if (name.empty()) {
        for (const std::string& s : default_samples()) all.push_back({s});
        return all;
    }
    std::ifstream in(name);
    if (!in) throw std::runtime_error("cannot read the corpus " + name);
    std::string line;
    conversation current;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(' ') == std::string::npos) {
            if (!current.empty()) all.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(line);
        }
    }
    if (!current.empty()) all.push_back(std::move(current));
    if (all.empty()) throw std::runtime_error("the corpus " + name + " holds no sentences");
    return all;
}

std::vector<std::string> sample_sentences(const std::vector<conversation>& conversations) {
    std::vector<std::string> samples;
    for (const auto& c : conversations) samples.insert(samples.end(), c.begin(), c.end());
    return samples;
}

// The corpus told again and again, each time with other variations, until `lines` lines:
// an utterance comes as written, in small letters, in capitals or with its end mark
// changed (all four the same sentence key), or with a word put before or after it (a new
// key). Blank lines stay between the conversations, as in the corpus.
std::string make_transcript(const std::vector<conversation>& conversations, std::size_t lines) {
    static const char* const lead_ins[] = {"Well, ", "So ",      "Oh, ",       "Okay, ",
                                           "Hmm, ",  "Listen, ", "Honestly, ", "Look, "};
    static const char* const tails[] = {" I think.", " you know.", " really.",
                                        " right?",   " for sure.", " maybe."};
    std::mt19937 random(2024);
    std::string text;
    std::size_t written = 0;
    auto put = [&](const std::string& line) {
        text += line;
        text += '\n';
        ++written;
    };
    for (;;) {
        for (const conversation& c : conversations) {
            if (written > 0) put("");
            for (const std::string& said : c) {
                if (written >= lines) return text;
                std::string varied = said;
                unsigned choice = random() % 20;
                if (choice < 8) {
                } else if (choice < 10) {
                    for (char& ch : varied)
                        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                } else if (choice < 12) {
                    for (char& ch : varied)
                        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                } else if (choice < 14) {
                    while (!varied.empty() && std::strchr(".!?", varied.back())) varied.pop_back();
                    varied += choice == 12 ? "!" : "...";
                } else if (choice < 17) {
                    varied = lead_ins[random() % std::size(lead_ins)] + varied;
                } else {
                    while (!varied.empty() && std::strchr(".!?", varied.back())) varied.pop_back();
                    varied += tails[random() % std::size(tails)];
                }
                put(varied);
            }
            if (written >= lines) return text;
        }
    }
}

}  // namespace duvo::bench
