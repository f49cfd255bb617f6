#pragma once
// Knowledge bases in directories of their own, for the tests that compare the files that
// several runs leave behind.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "init/initialise.h"
#include "storage/records.h"
#include "testing/temp_dir.h"

namespace duvo::testing {

// A fresh knowledge base, as duvoinit makes it, in `directory` (made when missing).
inline void fresh_base_in(const std::filesystem::path& directory,
                          std::string_view extension = "TST") {
    std::filesystem::create_directories(directory);
    const std::filesystem::path here = std::filesystem::current_path();
    std::filesystem::current_path(directory);
    knowledge_files made = create_knowledge_base(extension, real_file_calls());
    close_record_files(made);
    std::filesystem::current_path(here);
}

// Every file of `directory` with its bytes.
inline std::map<std::string, std::string> files_in(const std::filesystem::path& directory) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        if (entry.is_regular_file())
            files[entry.path().filename().string()] = file_bytes(entry.path());
    return files;
}

}  // namespace duvo::testing
