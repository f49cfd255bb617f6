#pragma once
// A large transcript for teach, made from the corpus excerpt in tests/data/corpus: its
// conversations again and again, with the case changed, marks and tabs added (the same
// phrases), a new word added to every twentieth line (new phrases), and now and then a
// command word or a line naming the program.
#include <cctype>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace duvo::testing {

// The lines of the corpus excerpt in the source tree at `source_dir`; none when it is missing.
inline std::vector<std::string> corpus_excerpt_lines(const std::filesystem::path& source_dir) {
    std::ifstream in(source_dir / "tests/data/corpus/conversations-excerpt.txt");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// `wanted_lines` lines made from `lines` (the excerpt's) as above.
inline std::string make_large_transcript(const std::vector<std::string>& lines,
                                         std::size_t wanted_lines) {
    std::string transcript;
    if (lines.empty()) return transcript;  // nothing to repeat
    std::size_t made = 0;
    for (std::size_t round = 0; made < wanted_lines; ++round) {
        for (std::size_t i = 0; i < lines.size() && made < wanted_lines; ++i, ++made) {
            std::string line = lines[i];
            if (!line.empty()) {
                if (round % 3 == 1) {
                    for (char& c : line)
                        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                }
                if (round % 3 == 2) line = "\t" + line + " !";
                if ((i + round) % 20 == 5) {
                    std::size_t k = round * lines.size() + i;
                    line += " ";
                    for (; k > 0; k /= 26) line += static_cast<char>('a' + k % 26);
                }
                if ((i + round) % 97 == 50) line = "link";
                if ((i + round) % 89 == 40) line = "Are you there, Duvo?";
            }
            transcript += line;
            transcript += '\n';
        }
    }
    return transcript;
}

}  // namespace duvo::testing
