// Any bytes as a line from outside (line mode, the library), whole and cut into pieces at
// any places. Properties: the typed line is at most 150 characters, all of them accepted by
// the line editor; the pieces give the same line as the whole; the line of a prefix of the
// bytes is a prefix of the line of all of them.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "console/line_editor.h"
#include "driver/outside_text.h"
#include "tests/fuzz/fuzz_support.h"

using namespace duvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string accepted = accepted_characters();
    FuzzedDataProvider in(data, size);
    const std::size_t cut = in.ConsumeIntegralInRange<std::size_t>(0, size);
    const std::string text = in.ConsumeRemainingBytesAsString();

    const std::string whole = typed_line_from_utf8(text, accepted);
    fuzzing::require(whole.size() <= 150, "at most 150 characters");
    for (char c : whole)
        fuzzing::require(accepted.find(c) != std::string::npos, "only accepted characters");

    typed_line_builder pieces(accepted);
    for (std::size_t at = 0, step = 1; at < text.size(); at += step, step = step % 7 + 1)
        pieces.add(std::string_view(text).substr(at, step));
    fuzzing::require(pieces.finish() == whole, "pieces give the line the whole gives");

    const std::string prefix =
        typed_line_from_utf8(std::string_view(text).substr(0, cut % (text.size() + 1)), accepted);
    fuzzing::require(whole.compare(0, prefix.size(), prefix) == 0, "a prefix gives a prefix");
    return 0;
}
