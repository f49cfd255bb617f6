#pragma once
// Opening a knowledge base for a run and saving its counters at the end.
#include <string>
#include <string_view>
#include <vector>

#include "host/file_calls.h"
#include "storage/counters_file.h"
#include "storage/opened_base.h"
#include "storage/records.h"
#include "storage/writer_lock.h"

namespace duvo {

// Thrown by open_knowledge_base for any of the causes of the data-file error: a missing
// or unopenable record or counters file, a counters file that ends before its third
// number, a number out of range, an extension that leaves the current directory.
// Another program holding the knowledge base (see take_writer_lock) is one of them too:
// in_use set, the one way that opening and creating a knowledge base both report it.
struct data_file_error {
    int cause;            // the failure number or errno-derived number, for diagnostics only
    bool in_use = false;  // another program holds the knowledge base
    std::string file;     // the file at fault ("DUVO2.TST"); empty when it is no one file
    std::string reason;   // what is wrong, in plain words ("No such file or directory")
};

// The one line that says what a data-file error was: "DUVO2.TST: No such file or
// directory", or the reason alone when no one file is at fault.
std::string describe_data_file_error(const data_file_error& error);

// The reason for damage found in a file: "damaged: WHAT; duvokb check EXT names every
// problem", the extension quoted for the shell where it needs it.
std::string damage_reason(std::string_view what, std::string_view extension);

// The base opened for reading and writing (access writable): opens the phrase, context and
// succession files, takes the writer's lock and reads the counters, raising them to cover
// what a run that ended without saving them had learned (recover_base_links, or
// recover_base_image for the image), and refuses a base whose links are damaged (the check
// of the links only, with the files' lengths). Each record file is read once. Writes
// nothing, except to finish what a killed program left: the turns of a run's journal
// written in place (roll_turn_journal_forward), a reset that a killed duvoinit left half
// done (finish_interrupted_reset), an interrupted change (finish_interrupted_change) and a
// counters temporary file that a killed run left, removed. Every file is opened as
// open_data_file opens it: no link of another user's, nothing but regular files. On
// failure closes what it opened and throws data_file_error, naming the file and why.
opened_base open_knowledge_base(std::string_view extension, const file_calls& io,
                                base_image_wanted image = base_image_wanted::no);

// Flushes the record files to the disk (held turns made durable and written in place
// first, storage/turn_journal.h), replaces the counters file with the given counters, removes
// the turn journal and closes every record file, giving up the writer's lock only then. A
// journal that could not be removed, though everything is on the disk, is no failure: the
// line that says so joins `notices`. On a base whose durable step failed it throws that
// failure, writing nothing and leaving the journal for the next open; so it does when a
// file of the base was removed or replaced since the opening (check_opened_files): the
// counters never go to a file that is not the one the opening read.
void save_counters(knowledge_files& files, const counters& values,
                   std::vector<std::string>* notices = nullptr);

}  // namespace duvo
