#pragma once
// libduvo's base over file calls that the caller gives instead of a directory of the
// operating system: for duvod's tests, whose bases live in the in-memory file layer. Not
// part of the library's interface (duvo.h): only programs linked with the static library
// reach it.
#include <cstdint>

#include "duvo.h"
#include "host/file_calls.h"

// As duvo_base_open, with the base's files (in the current folder of `io`) reached through
// `io`, which must outlive the base.
int duvo_base_open_on_files(const duvo::file_calls& io, const char* argument, uint32_t seed,
                            duvo_base** base);
