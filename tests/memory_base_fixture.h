#pragma once
// What the tests of a base in memory share: a fresh base on the in-memory file layer, and
// the sentences of a long conversation, each one new.
#include <string>

#include "host/memory_files.h"
#include "init/initialise.h"
#include "storage/records.h"

namespace duvo::testing {

// A fresh knowledge base in memory.
struct base_disk {
    memory_files disk;
    const file_calls io = memory_file_calls(disk);
    base_disk() {
        knowledge_files made = create_knowledge_base("", io);
        close_record_files(made);
    }
    base_disk(const base_disk&) = delete;
    base_disk& operator=(const base_disk&) = delete;
};

// The n-th sentence of a long conversation, each one new (a sentence's key keeps only its
// letters: the number is written in them).
inline std::string sentence(int n) {
    std::string word;
    for (int rest = n; rest > 0; rest /= 10)
        word.insert(word.begin(), static_cast<char>('a' + rest % 10));
    return "Tell me about " + word + ", please";
}

}  // namespace duvo::testing
