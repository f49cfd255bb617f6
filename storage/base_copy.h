#pragma once
// A copy of a knowledge base that a running program may be writing, for a backup: read
// without the writer's lock and without writing anything, as the next open for writing
// would find the base. The record files are read into memory, then the turn journal, whose
// entries are applied over them there (see storage/turn_journal.h for why that gives the
// base as it stood after a turn), then a whole change waiting; what a writer changes beside
// the base (the journal starting again, a run ending and saving its counters, a change
// file, a reset, a file replaced) is looked at before and after, and the reading is taken
// again when it moved. Where no journal of the base is there (a writer whose turns are
// flushed in place), the record files are read twice and must be the same both times:
// each record only ever moves forward, so the first reading is the base at one moment.
#include <optional>
#include <string>
#include <string_view>

#include "host/file_calls.h"
#include "storage/base_image.h"

namespace duvo {

// How many times the files are read, at most, before the copy gives up.
inline constexpr int most_base_readings = 20;

struct base_copy {
    base_image image;   // the records in use, the counters raised as the next open raises them
    std::string names;  // "DUVO1.TST to DUVO4.TST"
    bool journal_applied = false;  // turns a writer had made durable were taken from its journal
    int readings = 0;              // the readings it took until the files held still
};

// The copy of the base with this extension in the current directory, or nothing with `why`
// saying why ("cannot open DUVO2.TST: No such file or directory"; "DUVO1.TST to DUVO4.TST
// changed during every reading"). Reads only; takes no lock.
std::optional<base_copy> copy_base_in_use(std::string_view extension, const file_calls& io,
                                          std::string& why);

}  // namespace duvo
