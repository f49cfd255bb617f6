#pragma once
// Conversations with a knowledge base, without a screen: opening the base, the turn (a
// command, or a sentence learned and answered), and the end that saves the counters. The
// full-screen program, the line mode and the library all talk through these, so that the
// same lines leave the same files and, with the same seed, get the same answers.
//
// What belongs to the base (the files and counters, the random generator of the answer
// choice, the printer) is apart from what belongs to one conversation (its history, its
// learning switch, its printer echo): a base may hold many conversations, and each turn
// takes the base and one of them. The programs hold a base with one conversation.
#include <string>
#include <string_view>

#include "host/host.h"
#include "knowledge/command_words.h"
#include "knowledge/conversation_history.h"
#include "knowledge/knowledge_state.h"

namespace duvo {

// How a run ends, as the program's exit status, on the screen and in line mode.
inline constexpr int exit_bye = 0;              // "BYE", or a signal that asked the run to end
inline constexpr int exit_data_file_error = 1;  // the knowledge base could not be opened
inline constexpr int exit_failure = 2;          // the failure report

inline constexpr std::string_view greeting_text = "HI THERE!  I'M DUVO!";
inline constexpr std::string_view farewell_text = "BYE.....";

// What the knowledge base owns from its opening to its end, for all its conversations.
struct session_base {
    // The files, the counters and the one generator. Its history and learning switch are
    // those of the conversation whose turn it is (take_turn puts them there).
    knowledge_state knowledge;
    std::string data_file_extension;
    bool knowledge_base_open = false;
    // The devices of the machine the conversation runs on. Null for a base that others
    // talk to (the library's, and so duvod's): nothing of theirs reaches a printer or a
    // speaker, and PRINT and NOPRINT switch the echo as a mode only.
    printer* paper = nullptr;
    speaker* sound = nullptr;
    // What the open found beside the base and left alone (opened_base::left_alone), why
    // there is no turn journal when there is none, and what the end could not remove
    // though everything was on the disk: lines for the program to show.
    std::vector<std::string> left_alone;
};

// What one conversation owns from its start (at the greeting) to its end.
struct session_conversation {
    conversation_history history;
    bool learning = true;
    bool printer_echo = false;
    int printer_column = 0;    // characters on the printer's current line
    int printer_failures = 0;  // times the printer did not answer and the echo went off
};

// A base with one conversation: the screen program, the line mode, libduvo's 1.0 session.
struct session : session_base, session_conversation {};

// What a turn did: the command it ran, or the answer to the sentence.
struct turn_outcome {
    duvo::command command = command::none;  // command::none for a sentence
    std::string answer;                     // the answer's text (screen bytes) for a sentence
};

// Opens the knowledge base of the base's extension through `io`. Throws data_file_error.
void open_base(session_base& base, const file_calls& io);

// Opens the session's base and sets the start values: history at the greeting, echo
// off, learning on.
void open_session(session& talk, const file_calls& io);

// Seeds the answer choice with phrase_count x the seconds since midnight, once, after
// the opening.
void seed_session(session_base& base, double seconds_since_midnight);

// One turn of `talk` on a typed line (only characters the line editor accepts, at most
// 150): the command is run, or the sentence is echoed, learned and answered, the answer
// echoed, with that conversation's history and switches and the base's files and
// generator. "BYE" changes nothing here: the caller shows the farewell and then ends the
// conversation. What the turn learned is on the disk when it returns (make_base_durable):
// the answer may be shown. A fatal failure is thrown as duvo::failure.
turn_outcome take_turn(session_base& base, session_conversation& talk, std::string_view typed_line);

// The same turn with its record writes only held and its answer not yet echoed, for a
// caller that takes several turns and then makes them durable together, with one flush,
// before it gives their answers (and echoes each with echo_turn_answer).
turn_outcome take_turn_unflushed(session_base& base, session_conversation& talk,
                                 std::string_view typed_line);
// Puts the record writes of the turns taken since the last call on the disk (one entry in
// the turn journal, one flush; storage/turn_journal.h).
void make_base_durable(session_base& base);
// The answer of a sentence's turn copied to the printer when the conversation's echo is on.
void echo_turn_answer(session_base& base, session_conversation& talk, const turn_outcome& outcome);

// The same on the session's one conversation.
turn_outcome take_line(session& talk, std::string_view typed_line);
turn_outcome take_line_unflushed(session& talk, std::string_view typed_line);
void make_session_durable(session& talk);
void echo_turn_answer(session& talk, const turn_outcome& outcome);

// The normal end: flushes the records and saves the counters; the files are closed.
void end_session(session_base& base);

}  // namespace duvo
