/*
 * Splits a text at its line feeds and fills each piece into lines word by word, counting UTF-8
 * characters for the width but cutting and copying bytes. Runs of blanks shrink to one, and blanks
 * at either end of a piece vanish. A blank piece ended by a line feed stays as an empty line.
 */
#include "inspector/summary_text.h"

#include <vector>

#include "storage/file_names.h"

namespace duvo {
namespace {

std::size_t characters_in(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t at = 0; at < text.size(); at += character_length(text, at)) ++n;
    return n;
}

// The bytes of the first `n` characters.
std::size_t bytes_of_characters(std::string_view text, std::size_t n) {
    std::size_t at = 0;
    for (; n > 0 && at < text.size(); --n) at += character_length(text, at);
    return at;
}

void wrap_paragraph(std::string_view text, std::size_t width, std::string& out) {
    std::string line;
    std::size_t line_characters = 0;
    auto end_line = [&] {
        out += line;
        out += '\n';
        line.clear();
        line_characters = 0;
    };
    std::size_t at = 0;
    while (at < text.size()) {
        if (text[at] == ' ') {
            ++at;
            continue;
        }
        std::size_t end = text.find(' ', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view word = text.substr(at, end - at);
        at = end;
        std::size_t length = characters_in(word);
        // The 1 is the blank before the word: at width 10, a line of 5 takes a word of 4 but not
        // one of 5.
        if (line_characters > 0 && line_characters + 1 + length > width) end_line();
        // At width 4, abcdefghij gives the lines abcd and efgh, and ij starts the next line, where
        // further words may join it.
        while (length > width) {  // no blank to break at: cut the word
            if (line_characters > 0) end_line();
            std::size_t cut = bytes_of_characters(word, width);
            line.assign(word.substr(0, cut));
            line_characters = width;
            end_line();
            word.remove_prefix(cut);
            length -= width;
        }
        if (word.empty()) continue;
        if (line_characters > 0) {
            line += ' ';
            ++line_characters;
        }
        line += word;
        line_characters += length;
    }
    if (line_characters > 0) end_line();
}

}  // namespace

std::string wrapped_summary(std::string_view text, std::size_t width) {
    std::string out;
    // With width 0 the cutting loop would remove nothing from a word and never end.
    if (width == 0) width = 1;
    std::size_t start = 0;
    // Start may equal the size after a final line feed; that last empty piece adds no line.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view paragraph = text.substr(start, end - start);
        if (paragraph.find_first_not_of(' ') == std::string_view::npos) {
            if (end < text.size()) out += '\n';
        } else {
            wrap_paragraph(paragraph, width, out);
        }
        if (end == text.size()) break;
        start = end + 1;
    }
    return out;
}

}  // namespace duvo
