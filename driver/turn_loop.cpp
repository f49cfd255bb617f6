#include "driver/turn_loop.h"

#include "console/line_editor.h"
#include "console/text_screen.h"
#include "driver/printer_echo.h"
#include "driver/title_screen.h"
#include "host/failure.h"
#include "storage/file_names.h"
#include "storage/knowledge_base.h"

namespace duvo {
namespace {

constexpr std::string_view data_file_error_text = "ERROR: PLEASE CHECK MY DATA FILES";

void show_data_file_error(conversation_state& state) {
    text_screen& screen = state.con.screen;
    clear_screen(screen);
    // The cleared screen is up while the error sound plays, the text comes after it.
    show_screen(screen);
    double_beep(*state.talk.sound);
    write_text(screen, data_file_error_text);
    line_end(screen);
    show_screen(screen);
}

bool row_is_blank(const text_screen& screen, int row) {
    for (int column = 1; column <= screen_columns; ++column)
        if (screen.image.cell(row, column) != ' ') return false;
    return true;
}

// The failure report at the start of a new line, below whatever the cursor's row shows
// (in a turn the cursor stands at the start of the typed line); then every file is
// closed and the counters are left as the last normal end saved them.
void report_failure(conversation_state& state, const failure& what) {
    text_screen& screen = state.con.screen;
    if (cursor_column(screen) != 1 || !row_is_blank(screen, cursor_row(screen))) line_end(screen);
    write_text(screen, failure_report(what));
    line_end(screen);
    show_screen(screen);
    close_record_files(state.talk.knowledge.files);
    state.talk.knowledge_base_open = false;
}

// Start-up up to the greeting. False when the knowledge base could not be opened.
bool start_up(conversation_state& state, host& machine) {
    text_screen& screen = state.con.screen;
    show_title_screen(state.con);
    clear_screen(screen);
    try {
        open_session(state.talk, *machine.files);
    } catch (const data_file_error& error) {
        state.data_file_problem = describe_data_file_error(error);
        show_data_file_error(state);
        return false;
    }
    seed_session(state.talk, machine.time->seconds_since_midnight(machine.time->context));
    clear_screen(screen);
    write_text(screen, greeting_text);
    line_end(screen);
    line_end(screen);
    return true;
}

}  // namespace

bool take_turn(conversation_state& state) {
    text_screen& screen = state.con.screen;
    line_end(screen);
    line_end(screen);
    state.input_row = cursor_row(screen) - 2;
    move_cursor(screen, state.input_row, 1);
    write_text(screen, ">");
    const std::string typed_line =
        edit_line(state.con, 2, state.input_row, longest_line,
                  std::string(1, static_cast<char>(KEY_ENTER)), state.accepted);
    move_cursor(screen, state.input_row, 1);

    const turn_outcome outcome = take_line(state.talk, typed_line);
    if (outcome.command == command::bye) {
        shut_down(state);
        return false;
    }
    if (outcome.command != command::none) {
        clear_input_row(state);
        return true;
    }
    line_end(screen);
    write_text(screen, outcome.answer);
    line_end(screen);
    line_end(screen);
    return true;
}

void clear_input_row(conversation_state& state) {
    text_screen& screen = state.con.screen;
    move_cursor(screen, state.input_row, 1);
    write_text(screen, std::string(80, ' '));
    line_end(screen);
    move_cursor(screen, state.input_row, 1);
}

void shut_down(conversation_state& state) {
    text_screen& screen = state.con.screen;
    line_end(screen);
    write_text(screen, farewell_text);
    line_end(screen);
    line_end(screen);
    line_end(screen);
    end_session(state.talk);
    show_screen(screen);
}

int run_conversation(host& machine, std::string_view command_line, std::string* why,
                     std::vector<std::string>* notices) {
    // The tables: the key map comes with the console, the command words are constant.
    conversation_state state;
    // Whatever way the run ends, what the base had to say goes to the caller.
    struct hand_over {
        conversation_state& state;
        std::vector<std::string>* notices;
        ~hand_over() {
            if (notices) *notices = std::move(state.talk.left_alone);
        }
    } told{state, notices};
    state.con.screen.shown_on = machine.screen;
    state.con.keys = machine.keys;
    state.talk.data_file_extension = data_file_extension(command_line);
    state.accepted = accepted_characters();
    state.talk.paper = machine.paper;
    state.talk.sound = machine.sound;

    try {
        try {
            if (!start_up(state, machine)) {
                if (why) *why = state.data_file_problem;
                return exit_data_file_error;
            }
            while (take_turn(state)) {
            }
            return exit_bye;
        } catch (const stop_requested&) {
            // Keys are read only while the program waits for one, so the turn in
            // progress has made all its writes: end as "BYE" does.
            if (!state.talk.knowledge_base_open) {
                show_screen(state.con.screen);
                return exit_bye;
            }
            set_cursor_visible(state.con.screen, false);
            move_cursor(state.con.screen, state.input_row, 1);
            shut_down(state);
            return exit_bye;
        }
    } catch (const failure& what) {
        report_failure(state, what);
        return exit_failure;
    }
}

}  // namespace duvo
