#pragma once
// The conversation program: start-up, the turn loop with its six commands, and the end.
#include <string>
#include <string_view>
#include <vector>

#include "console/key_reader.h"
#include "driver/session.h"
#include "host/host.h"

namespace duvo {

// Everything the run owns, from start-up to the end: the conversation itself and the
// screen it is held on.
struct conversation_state {
    console con;                    // the screen and the keyboard, with the key map
    session talk;                   // the knowledge base, the modes, the printer
    std::string accepted;           // the characters that can be typed
    int input_row = 3;              // the prompt's row in the current turn
    std::string data_file_problem;  // after the data-file error: which file, and why
};

// The whole run, start-up to end; returns the exit status (exit_bye, exit_data_file_error
// or exit_failure). A failure is reported on the screen here, once; the caller only
// restores the terminal. After the data-file error, `why` (when given) says in one line
// which file was at fault and why, for the caller to tell once the screen is given back;
// `notices` (when given) receives what the open and the end left alone or have to say
// (session_base::left_alone: a file of another user's, the turn journal off and why), for
// the same.
int run_conversation(host& machine, std::string_view command_line, std::string* why = nullptr,
                     std::vector<std::string>* notices = nullptr);

// One turn: the prompt, the typed line, then a command or the answer. False after "BYE".
bool take_turn(conversation_state& state);

// Blanks the input row and leaves the cursor at its column 1.
void clear_input_row(conversation_state& state);

// "BYE....." and the counters saved.
void shut_down(conversation_state& state);

}  // namespace duvo
