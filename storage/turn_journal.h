#pragma once
// The turn journal: what keeps every answered turn through a power cut, at one flush a
// turn.
//
// A disk that loses its power keeps an arbitrary part of the writes that were not flushed,
// in any order, so a turn's record writes reaching their files one by one could leave a
// record linked to one the disk lost. Instead, while the journal is on, the record writes
// of a turn wait in memory (the record operations read through them). make_turns_durable
// then appends them, as one checksummed entry, to the journal file DUVOJ.ext beside the
// base, flushes the journal once, and only then writes them in place without a flush. The
// next program to open the base for writing writes every whole entry in place again (the
// writes are whole records at fixed places: doing one twice does no harm), drops a torn
// last entry (its turn was never answered), flushes the record files and removes the
// journal. Every so many entries the record files are flushed and the journal starts again
// over its own bytes (a generation further, so that its old entries are never taken for
// new ones); at the end of the conversation they are flushed and the journal removed. Where
// the folder lets no file be made, there is no journal: each turn's writes are flushed in
// place. The journal is applied only when it is a regular file of the user running the
// program; anything else at its name is never read or followed.
#include <string>
#include <string_view>

#include "storage/records.h"

namespace duvo {

// "DUVOJ.TST", or "DUVOJ" without an extension.
std::string turn_journal_name(std::string_view extension);

// From now on the record writes on `files` wait for make_turns_durable.
void start_turn_journal(knowledge_files& files);

// The entries after which the record files are flushed and the journal starts again.
inline constexpr int journal_entries_between_flushes = 64;

// Puts the record writes of every turn taken since the last call on the disk: one entry
// in the journal and one flush (the first one also flushes the folder, for the journal's
// name), then the writes in place. Nothing when no record was written. Call it once for
// one turn or once for several (their answers given only after it returns). Fails
// (duvo::failure) on any error; the writes held are then lost, as the turns in progress.
void make_turns_durable(knowledge_files& files);

// The end of the journal, for a conversation that ends: writes what is held in place and
// stops holding writes. The caller flushes the record files and then calls
// remove_turn_journal.
// True when a journal file was made.
bool stop_turn_journal(knowledge_files& files);
void remove_turn_journal(const knowledge_files& files);

// At the opening, with the writer's lock held and before the counters are read: writes the
// whole entries of a journal that a run left in place, flushes the record files and removes
// the journal. False when there was none to apply.
bool roll_turn_journal_forward(const knowledge_files& files);

// Removes a journal unread (duvoinit: the fresh base makes it stale); the caller flushes the
// folder before the base is written.
void discard_turn_journal(const file_calls& io, std::string_view extension);

// Whether a journal of that base waits to be applied (for the commands that only read).
bool turn_journal_waits(std::string_view extension, const file_calls& io);

}  // namespace duvo
