#pragma once
// The file calls teach learns through: every write goes to its file at once, in the order
// the learning makes it, exactly as in duvo, but the reads of the record files are served
// from a copy of each file in memory that those same writes keep up to date. The files end
// byte for byte as with the operating system's calls; teach only saves the one system call
// that each record read would cost, which is most of the time a long transcript takes.
//
// A file opened for reading and writing is copied on its first positioned read or write,
// not when it is opened, so the copy is taken under the writer's lock. The copy is dropped
// when the file is closed. One thread only.
#include <memory>
#include <vector>

#include "host/file_calls.h"

namespace duvo {

struct mirrored_file_copy {
    bool loaded = false;
    std::vector<unsigned char> bytes;
};

// The layer's state: the calls below it and the copies, by file descriptor (descriptors
// are small numbers, so a table indexed by them is the quickest look-up for the many
// reads of a long transcript). Lives as long as the files opened through it.
struct mirrored_files {
    const file_calls* below;
    std::vector<std::unique_ptr<mirrored_file_copy>> copies;
};

// The calls of the layer, with `files` as their context.
file_calls mirrored_file_calls(mirrored_files& files);

}  // namespace duvo
