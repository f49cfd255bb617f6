/*
 * Turns the program's arguments into a data file's name: they are joined, up to three characters
 * are cut out as the extension, and a digit from `which` tells the files apart.
 */
#include "knowledge/file_names.h"

namespace duvo {

std::string command_line_text(int argc, char** argv) {
    std::string text;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) text += ' ';
        text += argv[i];
    }
    return text;
}

std::string data_file_extension(std::string_view command_line) {
    std::size_t start = 0;
    while (start < command_line.size() && command_line[start] == ' ') ++start;
    // Blanks alone leave `start` at the end, which gives an empty extension; "  kb12" gives "kb1".
    return std::string(command_line.substr(start, 3));
}

bool extension_stays_in_directory(std::string_view extension) {
    return extension.find('/') == std::string_view::npos;
}

std::string data_file_name(data_file which, std::string_view extension) {
    std::string name = "DUVO";
    name += static_cast<char>('0' + static_cast<int>(which));
    if (!extension.empty()) {
        name += '.';
        name += extension;
    }
    // Capitals are made here, so "kb1" and "KB1" name the same file.
    for (char& c : name) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return name;
}

}  // namespace duvo
