#pragma once
// A whole knowledge base in memory: the bytes of every record in use and the counters.
// The counters name at most 32767 records a file, so an image is under 6 MB whatever the
// lengths of the files; teach, import, export, rebuild, forget and merge work on one and
// write it back in large writes.
#include <string>
#include <type_traits>
#include <vector>

#include "storage/checker.h"
#include "storage/counters_file.h"
#include "storage/record_kinds.h"
#include "storage/record_vector.h"
#include "storage/records.h"

namespace duvo {

struct base_image {
    counters counts;
    // Records 1..count of each file.
    record_vector<phrase_bytes> phrases;
    record_vector<context_bytes> contexts;
    record_vector<succession_bytes> successions;
};

// Calls visit(kind, records) with each record file's records in the image, in the order of
// record_kinds: where the three files are treated alike, whatever the type of their records.
template <typename Image, typename Visit>
requires std::is_same_v<std::remove_const_t<Image>, base_image>
void for_each_kind(Image& image, Visit visit) {
    visit(kind_of(data_file::phrase), image.phrases);
    visit(kind_of(data_file::context), image.contexts);
    visit(kind_of(data_file::succession), image.successions);
}

// Records 1..count of each open record file, the counters' records and no more, read in
// large reads: a file's length never decides how much is read or held. Bytes beyond the
// end of a file read as zero, as the record operations read them. A negative counter
// reads no records. Fails (duvo::failure) on a read error.
base_image read_base_image(const knowledge_files& files, const counters& counts);

// The checker's problems with the image's records, found and worded as in the files; the
// lengths of the files from which it was read checked too when given.
std::vector<knowledge_problem> check_base_image(const base_image& image,
                                                check_scope scope = check_scope::whole,
                                                const record_file_lengths* lengths = nullptr);

// The bytes of a record file as the image would have it written: count x length.
std::string file_bytes(const base_image& image, data_file file);

}  // namespace duvo
