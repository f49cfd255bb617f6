#pragma once
// Start-up recovery of the counters after a run that ended without "BYE", and the bulk
// reading of the record files that recovery and the checker share.
//
// A run that is stopped (killed, a fatal failure, the power cut) leaves the records it
// appended beyond the saved counters while records it rewrote already link to them. The
// write order of the learning (a new record before the record that will link to it)
// guarantees that every such link points at a record already in its file, so raising the
// counters to cover those links gives back exactly what the stopped run had learned.
#include <cstdint>
#include <vector>

#include "knowledge/counters_file.h"
#include "knowledge/records.h"

namespace duvo {

// Byte lengths of the three open record files.
struct record_file_lengths {
    std::int64_t phrase = 0;
    std::int64_t context = 0;
    std::int64_t succession = 0;
};

// Measures the open record files; fails (duvo::failure) when one cannot be measured.
record_file_lengths measure_record_files(const knowledge_files& files);

// Whole records a file of `length` bytes holds, at most 32767.
int records_held(std::int64_t length, std::size_t record_length);

// Records 1..count of one file, read in large sequential reads. Element 0 is unused, so
// records[n] is record n. Bytes beyond the end of the file read as zero, as the record
// operations read them. A count below 1 gives no records.
std::vector<phrase_record> read_all_phrases(const knowledge_files& files, int count);
std::vector<phrase_links> read_all_phrase_links(const knowledge_files& files, int count);
std::vector<context_record> read_all_contexts(const knowledge_files& files, int count);
std::vector<succession_record> read_all_successions(const knowledge_files& files, int count);

// Raises each counter to cover every record that the records in use link to and that
// its file actually holds, repeating until nothing changes. Counters are never lowered.
// Reads only; writes nothing. Fails (duvo::failure) on a read error.
counters recover_counters(const knowledge_files& files, const counters& saved);

}  // namespace duvo
