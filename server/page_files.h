#pragma once
// The files of the page at / (page/ in the source), built into the program.
#include <string_view>
#include <vector>

namespace duvo {

struct page_file {
    std::string_view path;  // "/index.html"
    std::string_view bytes;
};

const std::vector<page_file>& page_files();

}  // namespace duvo
