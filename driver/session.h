#pragma once
// One conversation with a knowledge base, without a screen: opening it, the turn (a
// command, or a sentence learned and answered), and the end that saves the counters. The
// full-screen program, the line mode and the library all talk through these, so that the
// same lines leave the same files and, with the same seed, get the same answers.
#include <string>
#include <string_view>

#include "host/host.h"
#include "knowledge/command_words.h"
#include "knowledge/knowledge_state.h"

namespace duvo {

// How a run ends, as the program's exit status, on the screen and in line mode.
inline constexpr int exit_bye = 0;              // "BYE", or a signal that asked the run to end
inline constexpr int exit_data_file_error = 1;  // the knowledge base could not be opened
inline constexpr int exit_failure = 2;          // the failure report

inline constexpr std::string_view greeting_text = "HI THERE!  I'M DUVO!";
inline constexpr std::string_view farewell_text = "BYE.....";

// The most characters a typed line holds.
inline constexpr int longest_line = 150;

// What one conversation owns from the opening of its knowledge base to its end.
struct session {
    knowledge_state knowledge;      // files, counters, history, the learning switch
    std::string data_file_extension;
    bool knowledge_base_open = false;
    bool printer_echo = false;
    int printer_column = 0;         // characters on the printer's current line
    printer* paper = nullptr;
    speaker* sound = nullptr;
};

// What a turn did: the command it ran, or the answer to the sentence.
struct turn_outcome {
    duvo::command command = command::none;  // command::none for a sentence
    std::string answer;                     // the answer's text (screen bytes) for a sentence
};

// Opens the knowledge base of the session's extension through `io` and sets the start
// values: history at the greeting, echo off, learning on. Throws data_file_error.
void open_session(session& talk, const file_calls& io);

// Seeds the answer choice with phrase_count x the seconds since midnight, once, after
// the opening.
void seed_session(session& talk, double seconds_since_midnight);

// One turn on a typed line (only characters the line editor accepts, at most 150): the
// command is run, or the sentence is echoed, learned and answered, the answer echoed.
// "BYE" changes nothing here: the caller shows the farewell and then ends the session.
// What the turn learned is on the disk when it returns (make_session_durable): the answer
// may be shown. A fatal failure is thrown as duvo::failure.
turn_outcome take_line(session& talk, std::string_view typed_line);

// The same turn with its record writes only held and its answer not yet echoed, for a
// caller that takes several turns and then makes them durable together, with one flush,
// before it gives their answers (and echoes each with echo_turn_answer).
turn_outcome take_line_unflushed(session& talk, std::string_view typed_line);
// Puts the record writes of the turns taken since the last call on the disk (one entry in
// the turn journal, one flush; knowledge/turn_journal.h).
void make_session_durable(session& talk);
// The answer of a sentence's turn copied to the printer when the echo is on.
void echo_turn_answer(session& talk, const turn_outcome& outcome);

// The normal end: flushes the records and saves the counters; the files are closed.
void end_session(session& talk);

}  // namespace duvo
