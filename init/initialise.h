#pragma once
// Creating a fresh knowledge base, or resetting an existing one.
#include <string>
#include <string_view>
#include <vector>

#include "host/file_calls.h"
#include "storage/records.h"

namespace duvo {

// Opens (creating when missing, never truncating) the phrase, context and succession
// files in that order and resets the base: record 1 becomes "HI THERE!" and the counters
// file (1, 0, 0), as reset_knowledge_base does, so that a failure or a kill leaves either
// the old base or a fresh one. The writer's lock on the phrase file is taken as soon as
// that file is open; when another program holds it, data_file_error (with in_use set,
// storage/knowledge_base.h) is thrown and nothing has been changed. Nothing is written
// before all three files are open and the counters file's name has been looked at; on a
// failure the files this run created are removed again.
// The record files are left open, and the lock held, for the caller to close after it has
// cleared the screen. Throws a failure when a file cannot be opened or written, or when
// the extension cannot name a file here (extension_refusal); a data_file_error, with
// nothing changed, when a name is a link of another user's or not a regular file.
// What an import killed part-way left is removed first (clear_unfinished_placement).
// `working_on`, when given, holds the name of the file that was being opened or written
// when it failed.
// `discarded`, when given, gets what the reset threw away: the records the base had in use
// beyond those of a fresh one (see discarded_records).
struct discarded_records {
    int phrases = 0;  // beyond phrase 1
    int contexts = 0;
    int successions = 0;
    bool any() const { return phrases > 0 || contexts > 0 || successions > 0; }
    // What stood at the turn journal's name and is none of the user's, left alone and named.
    std::string journal_left_alone;
};
knowledge_files create_knowledge_base(std::string_view extension, const file_calls& io,
                                      std::string* working_on = nullptr,
                                      discarded_records* discarded = nullptr);

// "DUVO1.TST to DUVO4.TST reset: 1,234 phrases, 56 contexts, 78 successions discarded".
std::string discarded_records_text(std::string_view extension, const discarded_records& lost);

// As create_knowledge_base, for a base whose files are all missing: the phrase file is
// made new or not at all, so that of two programs making a base at once (duvoinit
// --if-absent, duvokb import) exactly one makes it. A phrase file that another program
// made meanwhile is a data_file_error, with nothing changed.
knowledge_files create_new_knowledge_base(std::string_view extension, const file_calls& io,
                                          std::string* working_on = nullptr);

// The names of the four files of the knowledge base, DUVO1 to DUVO4 in that order, that
// have no entry in the current directory (a link counts as there, wherever it points),
// after removing what an import killed part-way left (clear_unfinished_placement).
// Throws a failure when the directory cannot be searched, or when the extension cannot
// name a file here (extension_refusal).
std::vector<std::string> missing_knowledge_files(std::string_view extension, const file_calls& io);

}  // namespace duvo
