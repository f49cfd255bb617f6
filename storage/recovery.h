#pragma once
// Start-up recovery of the counters after a run that ended without "BYE".
//
// A run that is stopped (killed, a fatal failure, the power cut) leaves the records it
// appended beyond the saved counters while records it rewrote already link to them. The
// write order of the learning (a new record before the record that will link to it)
// guarantees that every such link points at a record already in its file, so raising the
// counters to cover those links gives back exactly what the stopped run had learned.
#include "storage/base_image.h"
#include "storage/counters_file.h"
#include "storage/records.h"

namespace duvo {

// Raises each counter to cover every record that the records in use link to and that
// its file actually holds, repeating until nothing changes. Counters are never lowered.
// Reads only; writes nothing. Fails (duvo::failure) on a read error.
counters recover_counters(const knowledge_files& files, const counters& saved);

// The same raise, keeping what it read: the image of the records in use under the raised
// counters (its counts), each record file read once, as read_base_image reads them.
base_image recover_base_image(const knowledge_files& files, const counters& saved);

// The same raise, keeping what the check of the links takes (a window of the phrase file
// at a time, the phrases' links and the other two files' records in use), each record
// file read once.
base_links recover_base_links(const knowledge_files& files, const counters& saved);

}  // namespace duvo
