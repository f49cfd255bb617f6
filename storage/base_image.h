#pragma once
// A whole knowledge base in memory: the bytes of every record in use and the counters.
// The counters name at most 32767 records a file, so an image is under 6 MB whatever the
// lengths of the files; teach, import, export, rebuild, forget and merge work on one and
// write it back in large writes.
#include <string>
#include <vector>

#include "storage/checker.h"
#include "storage/counters_file.h"
#include "storage/records.h"

namespace duvo {

struct base_image {
    counters counts;
    // Element n is record n; element 0 is unused, so each vector holds count + 1.
    std::vector<phrase_bytes> phrases{1};
    std::vector<context_bytes> contexts{1};
    std::vector<succession_bytes> successions{1};
};

// Records 1..count of each open record file, the counters' records and no more, read in
// large reads: a file's length never decides how much is read or held. Bytes beyond the
// end of a file read as zero, as the record operations read them. A negative counter
// reads no records. Fails (duvo::failure) on a read error.
base_image read_base_image(const knowledge_files& files, const counters& counts);

// The records decoded, element n for record n, as the checker takes them.
std::vector<phrase_record> decoded_phrases(const base_image& image);
std::vector<context_record> decoded_contexts(const base_image& image);
std::vector<succession_record> decoded_successions(const base_image& image);

// The checker's problems with the image's records (file lengths aside).
std::vector<knowledge_problem> check_base_image(const base_image& image);

// The bytes of each record file as the image would have it written: count x length.
std::string phrase_file_bytes(const base_image& image);
std::string context_file_bytes(const base_image& image);
std::string succession_file_bytes(const base_image& image);

}  // namespace duvo
