#pragma once
// The turn journal: what keeps every answered turn through a power cut, at one flush a
// turn.
//
// A disk that loses its power keeps an arbitrary part of the writes that were not flushed,
// in any order, so a turn's record writes reaching their files one by one could leave a
// record linked to one the disk lost. Instead, while the journal is on, the record writes
// of a turn wait in memory (the record operations read through them). make_turns_durable
// writes the records the turns append (beyond the ends of their files, where nothing links
// to them yet), then all the turns' records, as one entry, to the journal file DUVOJ.ext
// beside the base, and flushes the journal once; the records the entry rewrites go to their
// files, without a flush, at the next durable step (so the files never hold a rewrite of
// the last entry). The next program to open the base for writing writes every entry in
// place again (whole records at fixed places: doing one twice does no harm), flushes the
// record files and removes the journal.
//
// The journal cannot be misread. It starts with a header that names its base (the device
// and inode of each record file, the counters file as the run found it, and the record
// files' lengths when the header was written, which a base restored from an older copy
// cannot reach) and a random salt, written and flushed before any entry that counts on it.
// Each entry ends with a checksum over the salt, the checksum before it and its own bytes.
// The entries are taken in order up to the first that is not whole; none after it, and
// none at all when a whole entry of the same salt follows it (the journal was damaged after
// it was written, and its earlier entries would write old records over newer ones). A
// journal of another base, of an older copy of this one, of an earlier version of the
// programs, or damaged, is never applied: the open sets it aside as DUVOJ.ext.stale and
// names it, and the base opens as its record files are. The journal is read only when it is
// a regular file of the user running the program; anything else at its name is left alone,
// never read, followed or removed, and named.
//
// Every so many entries, and when the disk is too full for the journal to grow, the record
// files are flushed and the journal starts again over its own bytes with a new header and
// a new salt, flushed before its first entry: an entry of an older generation never checks
// against the new salt. Both go through this one path.
//
// Where the journal cannot be had (no file can be made in the folder; another user's file,
// a directory, a FIFO or anything else at its name), each turn's writes go to their files
// in the order the learning made them (each new record before the link to it, each count
// before the total that includes it), with a flush before each write over a record already
// in its file, so that everything written before it is on the disk first, and a flush at
// the end of the turn: a kill leaves the base sound, a power cut at worst without its last
// turn (save where the disk tears one record's write across two of its sectors, which only
// a journal covers). start_turn_journal says why there is no journal.
//
// A failed durable step fails the base, for good. After any failure inside
// make_turns_durable (a failed flush above all: the system may have dropped the writes it
// could not put on the disk, and a later flush that succeeds proves nothing), every later
// make_turns_durable, stop_turn_journal and save_counters on the same files throws that
// failure (duvo::failure) again, writing nothing and removing nothing; close_record_files
// keeps the journal (unless it holds no entry). The next open rolls it forward: every turn
// whose durable step returned is there, and of the failing step's turns all or none.
//
// An entry holds each record it writes once, so it is never larger than a whole base (about
// 7 MB), and the journal starts again past 1 MiB: the open reads up to 64 MiB of it.
//
// A reader without the writer's lock (duvokb export of a base in use) reads the record
// files first and the journal after, and applies the journal's entries over what it read,
// in memory. That gives the base as a turn boundary left it: every record in place that
// differs from the files as the generation began is in one of the generation's entries,
// whole before the record is written in place (a rewrite waits for the next entry, and a
// record appended beyond a file's end is linked from nothing until its entry is whole),
// and the entries write the newest bytes over whatever the reader saw, torn or not. It
// holds only while no generation begins between the reading of the files and of the
// journal, as the records are flushed in place and the entries of the old generation are
// gone then: turn_journal_generation, the same before and after, tells that none did.
#include <string>
#include <string_view>
#include <vector>

#include "storage/base_replacement.h"
#include "storage/opened_base.h"
#include "storage/records.h"

namespace duvo {

// "DUVOJ.TST", or "DUVOJ" without an extension.
std::string turn_journal_name(std::string_view extension);
// Where a journal that is not the base's is set aside: "DUVOJ.TST.stale".
std::string stale_turn_journal_name(std::string_view extension);

// From now on the record writes on `files` wait for make_turns_durable. Makes the journal
// (its header flushed, its name too, the record files flushed first), or, where it cannot
// be had, says why in the line it returns ("DUVOJ.TST belongs to another user; turns are
// flushed in place: a kill is safe, a power cut may lose the last turn"): the turns are
// then flushed in place. Empty when the journal is on. Never fails.
std::string start_turn_journal(knowledge_files& files);
// The same on a base just opened for writing; the line that says why the journal is off
// joins base.left_alone, in place of the open's line about what stands at its name.
void start_turn_journal(opened_base& base);

// The entries after which the record files are flushed and the journal starts again, and
// the size past which it starts again sooner.
inline constexpr int journal_entries_between_flushes = 64;
inline constexpr std::int64_t journal_bytes_between_flushes = 1 << 20;

// Puts the record writes of every turn taken since the last call on the disk: one entry in
// the journal and one flush (where there is no journal, the writes in place and flushed).
// Nothing when no record was written. Call it once for one turn or once for several, and
// give their answers only after it returns. Each call first checks that the four files and
// the journal are still those the run opened and made (check_opened_files), also with
// nothing to write: a program with no turns to take may call it to check. Fails
// (duvo::failure) on any error, and the base is failed from then on (see above); the turns
// of this call are then not on the disk, or are, whole, in the journal for the next open.
void make_turns_durable(knowledge_files& files);

// Whether a durable step on these files failed: the base is failed.
bool turns_failed(const knowledge_files& files);

// The end of the journal, for a conversation that ends: makes what is held durable as
// make_turns_durable does, writes it in place, flushes the record files, removes the
// journal and flushes the folder, and stops holding writes. Nothing without held writes.
// A journal that cannot be removed is no failure (everything it held is on the disk): it
// is emptied where it can be, and the returned line says so. Fails (duvo::failure) on any
// other error and on a failed base, removing nothing.
std::string stop_turn_journal(knowledge_files& files);

// At the opening, with the writer's lock held and before the counters are read: writes the
// entries of a journal of this base that a run left, flushes the record files and removes
// the journal. A journal that is not this base's, or damaged, is set aside, and whatever
// else stands at its name is left alone: a line naming it joins `left_alone`. False when no
// journal was applied.
bool roll_turn_journal_forward(const knowledge_files& files, std::vector<std::string>& left_alone);

// Removes a journal of the user's own unread (duvoinit: the fresh base makes it stale); what
// is not the user's regular file is left alone. The caller flushes the folder before the
// base is written. Returns the line that names what was left alone, or nothing.
std::string discard_turn_journal(const file_calls& io, std::string_view extension);

// The bytes that name the journal's generation (its header, as far as it is on the file),
// each generation having its own random salt; empty when no journal of the user's own is
// there. Reads only.
std::string turn_journal_generation(const file_calls& io, std::string_view extension);

// A journal beside a base opened for reading only, judged as the next open for writing
// judges it (for duvokb check). Reads only.
struct waiting_journal {
    bool found = false;    // something stands at the journal's name
    bool applies = false;  // a journal of this base with entries the next open writes
    int entries = 0;       // the whole entries it holds
    std::string line;      // what the next open does with it, for a message
    base_change change;    // with `applies`: its records, in order, the counters as saved
};
waiting_journal read_waiting_journal(const opened_base& base);

// Where a journal of this base waits, the base is read from now on as it will leave it
// (through `view`, which must outlive the base's files), before any change file is read.
// Returns what read_waiting_journal found.
waiting_journal read_as_journaled(opened_base& base, changed_view& view);

}  // namespace duvo
