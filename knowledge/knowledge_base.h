#pragma once
// Opening a knowledge base for a run and saving its counters at the end.
#include <string_view>

#include "host/file_calls.h"
#include "knowledge/counters_file.h"
#include "knowledge/records.h"

namespace duvo {

// Thrown by open_knowledge_base for any of the causes of the data-file error: a missing
// or unopenable record or counters file, a counters file that ends before its third
// number, a number out of range, an extension that leaves the current directory.
struct data_file_error {
    int cause;  // the failure number or errno-derived number, for diagnostics only
};

struct opened_knowledge_base {
    knowledge_files files;
    counters counts;
};

// Opens the phrase, context and succession files for reading and writing and reads the
// counters. Creates and writes nothing; on failure closes what it opened and throws
// data_file_error.
opened_knowledge_base open_knowledge_base(std::string_view extension,
                                          const file_calls& io = real_file_calls());

// Closes every record file and replaces the counters file with the given counters.
void save_counters(knowledge_files& files, const counters& values);

}  // namespace duvo
