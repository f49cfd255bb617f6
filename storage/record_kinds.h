#pragma once
// The three kinds of record as data: each one's file, record length and name, and where an
// open base keeps its file and the counter that numbers its records. Code that treats the
// three files alike walks record_kinds instead of naming each one.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/owned_file.h"
#include "storage/counters_file.h"
#include "storage/file_names.h"
#include "storage/records.h"

namespace duvo {

struct record_kind {
    data_file file;
    std::size_t record_length;
    std::string_view name;  // one record of the kind, in messages: "phrase 3"
    owned_file knowledge_files::*open_file;
    std::int16_t counters::*counter;
    std::int64_t record_file_lengths::*length;  // the file's byte length, once measured
};

// In the order of the files: record_kinds[kind_index(file)] is the kind of `file`.
inline constexpr std::array<record_kind, 3> record_kinds{{
    {data_file::phrase, phrase_record_length, "phrase", &knowledge_files::phrase,
     &counters::phrase_count, &record_file_lengths::phrase},
    {data_file::context, context_record_length, "context", &knowledge_files::context,
     &counters::context_count, &record_file_lengths::context},
    {data_file::succession, succession_record_length, "succession", &knowledge_files::succession,
     &counters::succession_count, &record_file_lengths::succession},
}};

// The place of a record file in record_kinds, and in any array of three kept by kind. Only
// for the three record files, never the counters file.
constexpr std::size_t kind_index(data_file file) { return static_cast<std::size_t>(file) - 1; }
constexpr const record_kind& kind_of(data_file file) { return record_kinds[kind_index(file)]; }
static_assert([] {
    for (std::size_t i = 0; i < record_kinds.size(); ++i)
        if (kind_index(record_kinds[i].file) != i) return false;
    return true;
}());

// The most bytes a file of the kind holds: largest_record_number whole records.
constexpr std::int64_t largest_file_length(data_file file) {
    return static_cast<std::int64_t>(largest_record_number) *
           static_cast<std::int64_t>(kind_of(file).record_length);
}

// The open file of the kind, and the counter that numbers its records.
inline int descriptor_of(const knowledge_files& files, data_file file) {
    return (files.*kind_of(file).open_file).fd;
}
inline std::int16_t& counter_of(counters& counts, data_file file) {
    return counts.*kind_of(file).counter;
}
inline std::int16_t counter_of(const counters& counts, data_file file) {
    return counts.*kind_of(file).counter;
}
inline std::int64_t& length_of(record_file_lengths& lengths, data_file file) {
    return lengths.*kind_of(file).length;
}
inline std::int64_t length_of(const record_file_lengths& lengths, data_file file) {
    return lengths.*kind_of(file).length;
}

}  // namespace duvo
