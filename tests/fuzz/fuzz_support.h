#pragma once
// What the fuzz targets share: a private working directory for the knowledge-base files,
// a hard stop when a property fails, and key scripts made from the input.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "host/fake_keyboard.h"

namespace duvo::fuzzing {

inline std::string& directory() {
    static std::string path;
    return path;
}

// Moves the process into a fresh temporary directory of its own, once; in memory where the
// machine has it (/dev/shm), so that the flushes of every saved knowledge base cost nothing.
// The fuzzer's corpus and artifact paths must then be absolute.
inline void enter_private_directory() {
    static bool entered = false;
    if (entered) return;
    std::string pattern =
        access("/dev/shm", W_OK) == 0 ? "/dev/shm/duvo-fuzz-XXXXXX" : "/tmp/duvo-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data()) || chdir(pattern.c_str()) != 0) abort();
    directory() = pattern;
    entered = true;
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(directory(), ignored);
    });
}

inline void put(const char* name, const std::string& bytes) {
    FILE* file = std::fopen(name, "wb");
    if (!file) abort();
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) abort();
    std::fclose(file);
}

// A property that must hold: the fuzzer records the input when it does not.
inline void require(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "property failed: %s\n", what);
    abort();
}

// The rest of the input as the keyboard's script: each byte a key with that character, a 0
// byte bringing the next one in as the scan code of a key without a character.
inline void script_keys(FuzzedDataProvider& in, fake_keyboard& keys) {
    while (in.remaining_bytes() > 0) {
        const std::uint8_t b = in.ConsumeIntegral<std::uint8_t>();
        if (b == 0)
            keys.script.push_back({0, in.ConsumeIntegral<std::uint8_t>()});
        else
            keys.script.push_back({b, 0});
    }
}

}  // namespace duvo::fuzzing
