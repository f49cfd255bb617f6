#pragma once
// The three record files of a knowledge base and the six record operations on them.
//
// Byte layouts. Every integer is 16-bit two's complement, low byte first. Records are
// numbered from 1; record n of a file with record length L occupies bytes (n-1)*L to
// n*L-1. No header, separator or trailer. Spare bytes are written as zero, never read.
//
//   Phrase record, 162 bytes (file DUVO1)
//     0..149  text          the sentence, padded with blanks (32) to 150 bytes, cut at 150
//     150     greater       tree child whose keys sort after this one; 0 = none
//     152     lesser        tree child whose keys sort before this one; 0 = none
//     154     follow_total  sum of the counts of the follow list
//     156     follow_head   first succession record of the follow list; 0 = empty
//     158     context_head  first context record of the context list; 0 = empty
//     160     spare
//   Context record, 10 bytes (file DUVO2)
//     0 before, 2 follow_total, 4 follow_head, 6 next, 8 spare
//   Succession record, 8 bytes (file DUVO3)
//     0 phrase, 2 count, 4 next, 6 spare
//
// Each operation is one positioned read or write of one whole record, straight to the
// file, nothing cached; only while a conversation's turn journal is on do the writes of
// a turn wait in memory for its durable step (held_writes), and the reads see them. A
// read that ends before L bytes takes the rest as zero bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/typed_line.h"
#include "host/failure.h"
#include "host/file_calls.h"
#include "host/owned_file.h"
#include "storage/counters_file.h"
#include "storage/file_identity.h"
#include "storage/file_names.h"
#include "storage/record_vector.h"

namespace duvo {

using record_number = std::int16_t;

inline constexpr std::size_t phrase_record_length = 162;
inline constexpr std::size_t context_record_length = 10;
inline constexpr std::size_t succession_record_length = 8;
// A phrase's text field holds a typed line whole.
inline constexpr std::size_t phrase_text_length = static_cast<std::size_t>(longest_line);
inline constexpr record_number largest_record_number = 32767;

struct phrase_record {
    std::string text;  // as read back: without its leading and trailing blanks
    std::int16_t greater = 0;
    std::int16_t lesser = 0;
    std::int16_t follow_total = 0;
    std::int16_t follow_head = 0;
    std::int16_t context_head = 0;
};

struct context_record {
    std::int16_t before = 0;
    std::int16_t follow_total = 0;
    std::int16_t follow_head = 0;
    std::int16_t next = 0;
};

struct succession_record {
    std::int16_t phrase = 0;
    std::int16_t count = 0;
    std::int16_t next = 0;
};

using phrase_bytes = std::array<std::uint8_t, phrase_record_length>;
using context_bytes = std::array<std::uint8_t, context_record_length>;
using succession_bytes = std::array<std::uint8_t, succession_record_length>;

phrase_bytes encode_phrase(const phrase_record& record);
// Reuses `record.text`'s storage, so a walk that decodes into one record allocates once.
void decode_phrase(const phrase_bytes& bytes, phrase_record& record);
// The parts of a phrase record, for walks and scans that need only some of it: the text
// as decode_phrase gives it, the whole text field with its blanks (both views into
// `bytes`), and the five integers.
std::string_view phrase_text(const phrase_bytes& bytes);
inline std::string_view phrase_text_field(const phrase_bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), phrase_text_length};
}
struct phrase_links {
    std::int16_t greater = 0;
    std::int16_t lesser = 0;
    std::int16_t follow_total = 0;
    std::int16_t follow_head = 0;
    std::int16_t context_head = 0;
};
phrase_links decode_phrase_links(const phrase_bytes& bytes);
// Sets the five integers, leaving the text field (leading blanks and all) as it is.
void encode_phrase_links(const phrase_links& links, phrase_bytes& bytes);
context_bytes encode_context(const context_record& record);
context_record decode_context(const context_bytes& bytes);
succession_bytes encode_succession(const succession_record& record);
succession_record decode_succession(const succession_bytes& bytes);

// Where a record lies: its file (phrase, context or succession) and its byte offset.
struct record_place {
    data_file file = data_file::phrase;
    std::int64_t offset = 0;
    auto operator<=>(const record_place&) const = default;
};

// One record write: the place and the record's bytes.
struct held_write {
    record_place place;
    std::string bytes;
};

// Record writes held back from their files until the turns that made them are on the disk
// (storage/turn_journal.h), and the state of the turn journal that puts them there.
struct held_writes {
    // Every record write of the turns taken since the last durable step, in the order the
    // learning made them (a record written twice is here twice): the order in which they
    // go to their files where there is no journal.
    std::vector<held_write> turns;
    // The newest bytes of every record whose write has not reached its file yet: those of
    // `turns` and those of the journal's last entry. The record operations read them.
    std::map<record_place, std::string> newest;
    // The records of the journal's last entry that were already in their files before it
    // (those it appends go to the files before the entry is written). They are written in
    // place only once a later entry is on the disk, or the record files are flushed: so
    // the files never hold a rewrite of the last entry, and a journal whose last entry was
    // damaged after it was written can still be rolled forward without an older record
    // written over a newer one.
    std::vector<held_write> last_entry;

    // The journal itself: made at the start and open until the end.
    owned_file journal;
    std::string journal_name;
    file_identity journal_identity;  // what its name must lead to while it is open
    bool in_place = false;           // no journal could be had: turns are flushed in place
    std::uint64_t salt = 0;          // the generation's random salt, in its header
    std::uint64_t chain = 0;         // the checksum of the header or of the last entry
    std::int64_t journal_size = 0;   // bytes of the header and the entries of the generation
    int entries = 0;                 // entries of the generation
    std::uint32_t generation = 0;    // raised each time the journal starts again
    // The counters file as the run found it, and the files' identities: each generation's
    // header names them, so that the journal is never applied to another base.
    counters saved;
    std::array<std::uint64_t, 3> devices{};
    std::array<std::uint64_t, 3> inodes{};
    // The byte length of each record file (by kind) as the writes left it.
    std::array<std::int64_t, 3> lengths{};
    // A failure of the durable step, kept: from then on the base is failed, every durable
    // step and the end throw it again and write nothing, and the journal stays on the disk
    // for the next open to roll forward.
    std::optional<failure> failed;
};

// The three record files open for a run; closed when it goes (or by close_record_files).
struct knowledge_files {
    const file_calls* io = nullptr;  // the calls that opened the files
    std::string extension;
    owned_file phrase;
    owned_file context;
    owned_file succession;
    // Null: every record write goes straight to its file. Set (start_turn_journal): writes
    // wait here for make_turns_durable.
    std::unique_ptr<held_writes> held;
    // The four files as the writable open found them: each durable step, and the save of
    // the counters, first checks that they are still these (storage/file_identity.h).
    opened_identities opened;
};

phrase_record read_phrase(const knowledge_files& files, record_number n);
void read_phrase_into(const knowledge_files& files, record_number n, phrase_record& record);
// The same one positioned read, the record left undecoded.
void read_phrase_bytes(const knowledge_files& files, record_number n, phrase_bytes& bytes);
void write_phrase(const knowledge_files& files, record_number n, const phrase_record& record);
context_record read_context(const knowledge_files& files, record_number n);
void write_context(const knowledge_files& files, record_number n, const context_record& record);
succession_record read_succession(const knowledge_files& files, record_number n);
void write_succession(const knowledge_files& files, record_number n,
                      const succession_record& record);

// Closes whatever record files are open (and the turn journal); never fails. Writes still
// held that no durable step put on the disk are dropped, as a power cut would drop them; a
// journal that holds entries stays for the next open, which writes them in place
// (storage/turn_journal.h).
void close_record_files(knowledge_files& files);

// Flushes the open record files to the disk: false (errno set) when one fails.
bool record_files_flushed(const knowledge_files& files);
// The same, a failure thrown (duvo::failure).
void flush_record_files(const knowledge_files& files);

// Reading whole record files, in large sequential reads (the recovery and the checker).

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

// Records 1..count of one file, read in large sequential reads, a window of 256 KiB at a
// time. Bytes beyond the end of the file read as zero, as the record operations read them.
// A count below 1 gives no records.
record_vector<phrase_record> read_all_phrases(const knowledge_files& files, int count);
record_vector<phrase_links> read_all_phrase_links(const knowledge_files& files, int count);
record_vector<context_record> read_all_contexts(const knowledge_files& files, int count);
record_vector<succession_record> read_all_successions(const knowledge_files& files, int count);

// Records first..last (1-based, inclusive) of one open record file into `bytes`, in as few
// reads as the system allows; whatever lies beyond the end of the file is zero.
void read_records_into(const knowledge_files& files, int fd, std::size_t length, int first,
                       int last, std::uint8_t* bytes);

}  // namespace duvo
