#include "driver/printer_echo.h"

namespace duvo {
namespace {

// The sending steps return false at the first character the printer does not take;
// the printer column then stays where it was.

// The echo of one conversation on the base's printer.
struct echo_state {
    session_base& base;
    session_conversation& talk;
};

bool send_character(echo_state& state, char character) {
    return state.base.paper->send(state.base.paper->context,
                                  static_cast<std::uint8_t>(character)) == printer_status::ready;
}

bool send_line_end(echo_state& state) {
    if (!send_character(state, '\r') || !send_character(state, '\n')) return false;
    state.talk.printer_column = 0;
    return true;
}

// An item that does not fit in the rest of the printer line starts on a new one; every
// 80th character ends its line.
bool send_item(echo_state& state, std::string_view item) {
    if (state.talk.printer_column + static_cast<int>(item.size()) > printer_line_width &&
        !send_line_end(state))
        return false;
    for (char character : item) {
        if (!send_character(state, character)) return false;
        if (++state.talk.printer_column == printer_line_width && !send_line_end(state))
            return false;
    }
    return true;
}

// A step that did not go through: the error sound, and no more printing until "PRINT".
void printer_failed(echo_state& state) {
    if (state.base.sound != nullptr) double_beep(*state.base.sound);
    state.talk.printer_echo = false;
    ++state.talk.printer_failures;
}

}  // namespace

void echo_line(session_base& base, session_conversation& talk, std::string_view typed_line) {
    echo_state state{base, talk};
    if (!state.talk.printer_echo || state.base.paper == nullptr) return;
    if (!(send_item(state, ">") && send_item(state, typed_line) && send_line_end(state)))
        printer_failed(state);
}

void echo_answer(session_base& base, session_conversation& talk, std::string_view answer) {
    echo_state state{base, talk};
    if (!state.talk.printer_echo || state.base.paper == nullptr) return;
    // Two steps: the empty line after the answer is tried even when the answer failed.
    if (!(send_item(state, answer) && send_line_end(state))) printer_failed(state);
    if (!send_line_end(state)) printer_failed(state);
}

void echo_line(session& state, std::string_view typed_line) { echo_line(state, state, typed_line); }

void echo_answer(session& state, std::string_view answer) { echo_answer(state, state, answer); }

void double_beep(speaker& sound) {
    for (int beep = 0; beep < 2; ++beep) {
        sound.tone(sound.context, 800, 250);
        sound.wait_ticks(sound.context, 8);
    }
}

}  // namespace duvo
