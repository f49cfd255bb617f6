// Key streams into the line editor: any key presses, in fields placed as the conversation
// places them (and others that fit the screen). Properties: nothing crashes or fails; the
// line returned holds only accepted characters and no more than the field's length.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "console/line_editor.h"
#include "host/failure.h"
#include "host/fake_display.h"
#include "host/fake_keyboard.h"
#include "tests/fuzz/fuzz_support.h"

using namespace duvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // The field: the conversation's (column 2 of rows 3 to 22, 150 characters), or any
    // other that the screen holds whole, the place after its last character included
    // (where the cursor stands when the field is full).
    int column = 2, row = in.ConsumeIntegralInRange(3, 22), length = 150;
    if (in.ConsumeBool()) {
        column = in.ConsumeIntegralInRange(1, 80);
        length = in.ConsumeIntegralInRange(0, 300);
        const int rows_needed = (column + length - 1) / 80 + 1;
        row = in.ConsumeIntegralInRange(1, 26 - std::min(rows_needed, 25));
    }
    std::string end_keys(1, static_cast<char>(KEY_ENTER));
    if (in.ConsumeBool()) end_keys += static_cast<char>(in.ConsumeIntegral<std::uint8_t>());
    const std::string accepted = accepted_characters();

    fake_display shown;
    fake_keyboard keys;
    fuzzing::script_keys(in, keys);
    console con;
    con.screen.shown_on = &shown.screen;
    con.keys = &keys.keys;

    for (int lines = 0; lines < 50; ++lines) {
        std::string line;
        try {
            line = edit_line(con, column, row, length, end_keys, accepted);
        } catch (const stop_requested&) {
            return 0;  // the keys ran out
        } catch (const failure& f) {
            std::fprintf(stderr, "failure %d at line %d; field at row %d, column %d, length %d\n",
                         f.number, f.location, row, column, length);
            fuzzing::require(false, "the line editor fails in a field that fits the screen");
        }
        fuzzing::require(line.size() <= static_cast<std::size_t>(length),
                         "no longer than the field");
        for (char c : line)
            fuzzing::require(accepted.find(c) != std::string::npos, "only accepted characters");
        fuzzing::require(!con.screen.image.cursor_visible, "the cursor hidden on return");
    }
    return 0;
}
