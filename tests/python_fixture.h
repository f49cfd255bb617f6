#pragma once
// What the tests of the Python module share: whether this is a sanitizer build (whose
// libduvo Debian's python3 cannot load), and a script run on the module of the source tree
// with this build's libduvo.so.1.
#include <filesystem>
#include <string>

#include "testing/shell_command.h"
#include "testing/temp_dir.h"

namespace duvo::testing {

inline bool sanitizer_build() {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
    return true;
#endif
    return false;
}

// Runs `script` (written to script.py in the current directory) with Debian's python3;
// its standard output and error together.
inline program_result run_python(const std::string& script) {
    put_file("script.py", script);
    const std::filesystem::path library_dir =
        std::filesystem::path(DUVO_BIN_DIR).parent_path() / "lib";
    program_result r;
    r.output = run_command("PYTHONPATH=" + shell_quote(std::string(DUVO_SOURCE_DIR) + "/python") +
                               " LD_LIBRARY_PATH=" + shell_quote(library_dir.string()) +
                               " /usr/bin/python3 script.py 2>&1",
                           &r.status);
    return r;
}

}  // namespace duvo::testing
