/*
 * Cuts an extension out of the command line, decides whether it may be used and builds the data
 * file names from it. data_file_name checks nothing itself, so extension_refusal has to run first,
 * as open_knowledge_base does.
 */
#include "storage/file_names.h"

#include <algorithm>
#include <cstdio>

#include "host/utf8.h"

namespace duvo {

std::size_t character_length(std::string_view text, std::size_t at) {
    // At least 1, so that a loop stepping by this length always moves on.
    return std::max<std::size_t>(1, utf8_character_length(text, at));
}

std::string data_file_extension(std::string_view command_line) {
    std::size_t start = 0;
    while (start < command_line.size() && command_line[start] == ' ') ++start;
    std::size_t end = start;
    // Blanks after the first character count: "  a bcd" gives "a b", and the rest is ignored.
    for (int characters = 0; characters < 3 && end < command_line.size(); ++characters)
        end += character_length(command_line, end);
    return std::string(command_line.substr(start, end - start));
}

bool extension_stays_in_directory(std::string_view extension) {
    return extension.find('/') == std::string_view::npos;
}

std::string shown_extension(std::string_view extension) {
    std::string shown = "\"";
    for (char c : extension) {
        // Unsigned, since bytes of 128 and above could be negative as char and pass for control
        // characters.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 32 || byte == 127 || c == '\\' || c == '"') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            shown += escaped;
        } else {
            shown += c;
        }
    }
    return shown + '"';
}

std::string extension_refusal(std::string_view extension) {
    for (char c : extension) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 32 || byte == 127)
            return "the extension " + shown_extension(extension) +
                   " holds a control character, which no file name here may hold";
    }
    if (!extension_stays_in_directory(extension))
        return "the extension " + shown_extension(extension) +
               " holds a \"/\", which would name a file in another directory";
    return {};
}

std::string data_file_name(data_file which, std::string_view extension) {
    std::string name = "DUVO";
    // Relies on the enum values being single digits: counters (4) gives "DUVO4".
    name += static_cast<char>('0' + static_cast<int>(which));
    if (!extension.empty()) {
        name += '.';
        name += extension;
    }
    // Only ASCII letters change, whatever the locale, so UTF-8 bytes stay whole; "abc" and "ABC"
    // name the same file.
    for (char& c : name) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return name;
}

}  // namespace duvo
