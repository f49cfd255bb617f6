#pragma once
// Opening the knowledge-base files safely on a machine that others share. A name is never
// followed through a link that someone else planted: a link is followed only when the link
// and the file it names both belong to the user running the program (the rule Linux
// applies to links in sticky directories). A name that is not a regular file (a FIFO, a
// device, a socket, a directory) is refused at once, without blocking on it.
#include <string>

#include "host/file_calls.h"

namespace duvo {

// What a name that is not a regular file is, as a noun ("a FIFO", "a device", "a link").
std::string kind_of(mode_t mode);

// A data file opened, or why it was not.
struct safe_open_result {
    int fd = -1;
    int cause = 0;       // the failure number, when fd < 0
    std::string reason;  // plain words, when fd < 0: the system's error text ("No such file or
                         // directory"), or what the name is ("a FIFO, not a file")
    bool system_error = false;  // `reason` is the system's error text
    int error = 0;              // with system_error: the errno it is the text of
    bool created = false;       // O_CREAT | O_EXCL made the file, even when it was then refused
};

// One line for a refused open: "cannot open DUVO1: Permission denied", "DUVO1 is a FIFO,
// not a file".
std::string refusal_text(const std::string& name, const safe_open_result& refused);

// Opens `name` with `flags` (O_RDONLY, O_RDWR, O_RDWR | O_CREAT) and `mode`, refusing links
// of another owner and anything but a regular file; never blocks in the open.
safe_open_result open_data_file(const file_calls& io, const std::string& name, int flags,
                                mode_t mode = 0666);

// The name that a replacement of `name` is renamed onto: `name` itself, or, where `name`
// is a link that may be followed, the file it leads to, so that a link the user made on
// purpose stays a link. Empty, with `reason` set, when `name` is a link that may not be
// followed or that leads nowhere.
std::string replacement_target(const file_calls& io, const std::string& name, std::string& reason);

// Whether the open file is one this program may apply or follow as its own work: a regular
// file of the user running it. A file of that name that someone else planted is not; then
// `reason` says why ("a file that belongs to another user").
bool own_regular_file(const file_calls& io, int fd, std::string& reason);

// Creates `name` as a new empty file for writing, exclusively and without following a
// link: whatever stands at that name (a file a killed run left, a link someone planted) is
// removed first, never opened, truncated or followed; with `mode` (before the umask). The
// descriptor, or -1 with errno set.
int create_afresh(const file_calls& io, const std::string& name, mode_t mode = 0666);

}  // namespace duvo
