#pragma once
// Shared by the tests of export, import, rebuild, forget, merge and the teach that learns
// in memory: running duvokb in this process, making bases, and reading a base back as
// its records or as its knowledge by sentence key.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "init/initialise.h"
#include "inspector/inspector.h"
#include "knowledge/knowledge_model.h"
#include "storage/base_image.h"
#include "storage/opened_base.h"
#include "testing/temp_dir.h"

namespace duvo::testing {

struct command_result {
    int status = -1;
    std::string out, err;
};

inline command_result duvokb_run(const std::vector<std::string>& arguments,
                                 const teach_options& options = {}) {
    std::ostringstream out, err;
    int status = run_duvokb(real_file_calls(), arguments, out, err, options);
    return {status, out.str(), err.str()};
}

inline void make_fresh_base(const std::string& extension = "") {
    knowledge_files files = create_knowledge_base(extension, real_file_calls());
    close_record_files(files);
}

// Teaches `transcript` (written to a file of its own) into the base of `extension`.
inline command_result teach_text(const std::string& transcript, const std::string& extension = "",
                                 const teach_options& options = {}) {
    put_file("lesson.txt", transcript);
    std::vector<std::string> arguments{"teach", "lesson.txt"};
    if (!extension.empty()) arguments.push_back(extension);
    return duvokb_run(arguments, options);
}

// The records in use of the base in the current directory, as duvo would count them.
inline base_image image_on_disk(const std::string& extension = "") {
    std::string why;
    std::optional<opened_base> base = open_read_only(extension, real_file_calls(), why);
    if (!base) {
        ADD_FAILURE() << why;
        return {};
    }
    base_closer closer{*base};
    raise_counters(*base);
    return read_base_image(base->files, base->counts);
}

inline bool same_records(const base_image& a, const base_image& b) {
    return a.counts == b.counts && a.phrases == b.phrases && a.contexts == b.contexts &&
           a.successions == b.successions;
}

// What a base knows, by sentence key, without its record numbers: each phrase's text,
// total, follow list and contexts, every phrase named by its key.
inline std::map<std::string, std::string> knowledge_by_key(const base_image& image) {
    const knowledge_model model = model_of(image);
    auto key = [&](int i) { return "\"" + model.phrases[static_cast<std::size_t>(i)].key + "\""; };
    auto list = [&](const std::vector<model_follow>& follows) {
        std::string text;
        for (const model_follow& f : follows)
            text += " " + key(f.phrase) + "x" + std::to_string(f.count);
        return text;
    };
    std::map<std::string, std::string> known;
    for (const model_phrase& p : model.phrases) {
        std::string text = std::string(phrase_text(p.record)) + " | total " +
                           std::to_string(p.follow_total) + ":" + list(p.follows);
        for (const model_context& c : p.contexts)
            text += " | after " + key(c.before) + " total " + std::to_string(c.follow_total) + ":" +
                    list(c.follows);
        known[p.key] = text;
    }
    return known;
}

// A sentence of letters only for a number, different for every number.
inline std::string numbered_sentence(std::size_t n) {
    std::string words = "Line";
    for (std::size_t k = n + 1; k > 0; k /= 26) words += static_cast<char>('a' + k % 26);
    return words;
}

// `count` different sentences in one conversation, in the order of their numbers: each
// line adds a phrase, a context and two successions, so the files fill up.
inline std::string different_lines(std::size_t count, std::size_t first = 0) {
    std::string text;
    for (std::size_t n = first; n < first + count; ++n) text += numbered_sentence(n) + "\n";
    return text;
}

}  // namespace duvo::testing

namespace duvo::testing {

// `count` sentences whose keys ascend: taught in this order they make the phrase tree a
// chain through the greater links.
inline std::string ascending_lines(std::size_t count) {
    std::string text;
    for (std::size_t n = 0; n < count; ++n) {
        std::string word(4, 'a');
        for (std::size_t k = n, at = 4; at > 0; k /= 26)
            word[--at] = static_cast<char>('a' + k % 26);
        text += "Item " + word + "\n";
    }
    return text;
}

}  // namespace duvo::testing
