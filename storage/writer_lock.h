#pragma once
// The writer's lock: one program at a time writes a knowledge base, and one that finds it
// taken can say who holds it.
#include <string>

#include "host/file_calls.h"
#include "storage/records.h"

namespace duvo {

// "in use by process 1234" when the system names the program that holds the lock on the
// open file `fd`, else "in use by another program".
std::string in_use_reason(const file_calls& io, int fd);

// One writer at a time: takes an exclusive lock on the open phrase file itself, without
// waiting, held until that file is closed. No lock file: the four files stay the only
// files. False when another program holds the lock; fails (duvo::failure) on any other
// error.
bool take_writer_lock(const knowledge_files& files);

}  // namespace duvo
