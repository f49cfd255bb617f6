#pragma once
// The printer copy of the conversation and the error sound.
#include <string_view>

#include "driver/session.h"
#include "host/host.h"

namespace duvo {

inline constexpr int printer_line_width = 80;

// ">" and the typed line, then a line end, when the conversation's echo is on, on the
// base's printer. A base without a printer (paper null: the library's, duvod's) keeps the
// echo as a mode only: nothing is sent, nothing fails, nothing sounds or waits.
void echo_line(session_base& base, session_conversation& talk, std::string_view typed_line);

// The answer and a line end, then an empty line, when the conversation's echo is on.
void echo_answer(session_base& base, session_conversation& talk, std::string_view answer);

// The same for the one conversation of a session.
void echo_line(session& state, std::string_view typed_line);
void echo_answer(session& state, std::string_view answer);

// An 800 Hz tone of a quarter second and a wait of 8 clock ticks, twice.
void double_beep(speaker& sound);

}  // namespace duvo
