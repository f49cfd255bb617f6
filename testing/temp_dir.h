/*
 * Changes the process-wide current directory for the life of an object, so relative names given to
 * the two file helpers land in the temporary directory.
 */
#pragma once
// A fresh temporary directory that the test runs in; removed with everything in it.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace duvo::testing {

class temp_dir {
public:
    temp_dir() : old_(std::filesystem::current_path()) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "duvo-test-XXXXXX").string();
        // mkdtemp replaces the X's in place, so `pattern` holds the real name afterwards.
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
        std::filesystem::current_path(path_);
    }
    ~temp_dir() {
        std::error_code ignored;
        // Leaves the directory before deleting it; the error_code overloads keep the destructor
        // from throwing.
        std::filesystem::current_path(old_, ignored);
        // Restores owner rights a test may have taken from the directory, without which its
        // entries could not be removed.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path old_;
    std::filesystem::path path_;
};

// A missing file reads as "", which lets wait_for_note poll before the note exists.
inline std::string file_bytes(const std::filesystem::path& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void put_file(const std::filesystem::path& name, const std::string& bytes) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out << bytes;
}

}  // namespace duvo::testing
