// The counters file as any bytes: parse_counters never fails badly, and what it reads back
// writes out as one line that reads back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "storage/counters_file.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace duvo;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<counters> values = parse_counters(text);
    if (!values) return 0;
    std::string line = encode_counters(*values);
    fuzzing::require(line.size() >= 33 && line.size() <= 37, "a counters line is 33 to 37 bytes");
    fuzzing::require(line.ends_with("\r\n"), "a counters line ends with CR LF");
    fuzzing::require(parse_counters(line) == values, "a written counters line reads back the same");
    return 0;
}
