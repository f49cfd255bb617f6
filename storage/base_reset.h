#pragma once
// Resetting a knowledge base to its initial state (record 1 "HI THERE!", counters 1, 0, 0)
// so that it either completes or leaves the base as it was, and so that a run killed at any
// moment leaves either the old base or, after the next open, a fresh one.
//
// The steps, each on the disk before the next begins:
//   1. the new counters line goes to a temporary file, which is then renamed to the
//      pending-reset file (the counters file's name + ".reset");
//   2. record 1 is written;
//   3. the pending-reset file is renamed over the counters file.
// So a pending-reset file on the disk says that a reset got past step 1 and may have
// written record 1 without the counters that go with it: the next open finishes it
// (finish_interrupted_reset), and the base is fresh. Without one, record 1 is untouched.
#include <string>

#include "storage/records.h"

namespace duvo {

// The name of the pending-reset file of the base with this extension, or empty (with
// `reason`) when the counters file is a link that may not be followed.
std::string pending_reset_name(const file_calls& io, const std::string& extension,
                               std::string& reason);

// Resets the base whose three record files are open for writing (and locked). On a
// failure, record 1 is written back as it was and the pending-reset file removed; where
// even that fails, the pending-reset file stays, so that the next open finishes the reset.
// `phrase_file_created`: the phrase file is new, and the caller removes it on a failure.
// Returns the name of the new counters file, whose directory the caller then flushes
// (flush_directory_of): the base is fresh from here on, even if that flush fails.
// Fails (duvo::failure) on any error.
std::string reset_knowledge_base(const knowledge_files& files, bool phrase_file_created);

// Whether a killed duvoinit left a reset half done in the base with this extension: a
// pending-reset file of this user's that holds the initial counters. Reads only. Where
// something else stands at the pending reset's name (another user's file or link, a FIFO, a
// directory) it is no reset and is left alone: `left_alone`, when given, gets the line
// that says so ("DUVO4.TST.reset: a file that belongs to another user; it was left
// alone"), for the program to show.
bool reset_was_interrupted(const file_calls& io, const std::string& extension,
                           std::string* left_alone = nullptr);

// Under the writer's lock, with the phrase file open for writing: finishes a reset that a
// killed run left half done (a pending-reset file of this user's holding the initial
// counters); true when there was one. Fails (duvo::failure) when it cannot be finished.
bool finish_interrupted_reset(const knowledge_files& files, std::string* left_alone = nullptr);

}  // namespace duvo
