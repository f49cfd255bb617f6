#pragma once
// Opening a knowledge base for a run and saving its counters at the end.
#include <string>
#include <string_view>

#include "host/file_calls.h"
#include "knowledge/counters_file.h"
#include "knowledge/records.h"

namespace duvo {

// Thrown by open_knowledge_base for any of the causes of the data-file error: a missing
// or unopenable record or counters file, a counters file that ends before its third
// number, a number out of range, an extension that leaves the current directory.
// Another program holding the knowledge base (see take_writer_lock) is one of them too:
// in_use set, the one way that opening and creating a knowledge base both report it.
struct data_file_error {
    int cause;            // the failure number or errno-derived number, for diagnostics only
    bool in_use = false;  // another program holds the knowledge base
    std::string file;     // the file that failed, as named in the directory
    std::string reason;   // why, in a few plain words
};

// What duvoinit and the inspector's writing commands say, in one line, when another program
// holds the knowledge base.
inline constexpr std::string_view knowledge_base_in_use_message =
    "THE KNOWLEDGE BASE IS IN USE BY ANOTHER PROGRAM";

// The data-file error of a knowledge base that another program holds.
data_file_error knowledge_base_in_use(std::string_view extension);

// One writer at a time: takes an exclusive lock on the open phrase file itself, without
// waiting, held until that file is closed. No lock file: the four files stay the only
// files. False when another program holds the lock; fails (duvo::failure) on any other
// error.
bool take_writer_lock(const knowledge_files& files);

struct opened_knowledge_base {
    knowledge_files files;
    counters counts;
};

// Opens the phrase, context and succession files for reading and writing, takes the
// writer's lock and reads the counters, raising them to cover what a run that ended
// without saving them had learned (recover_counters). Creates and writes nothing (it only
// removes a counters temporary file that a killed run left); on failure closes what it
// opened and throws data_file_error.
opened_knowledge_base open_knowledge_base(std::string_view extension, const file_calls& io);

// Flushes the record files to the disk, replaces the counters file with the given
// counters and closes every record file, giving up the writer's lock only then.
void save_counters(knowledge_files& files, const counters& values);

}  // namespace duvo
