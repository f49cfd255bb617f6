#include "driver/session.h"

#include "console/text_normalisation.h"
#include "driver/printer_echo.h"
#include "knowledge/answer_choice.h"
#include "knowledge/knowledge_base.h"
#include "knowledge/learning.h"
#include "knowledge/turn_journal.h"

namespace duvo {

void open_session(session& talk, const file_calls& io) {
    opened_knowledge_base opened = open_knowledge_base(talk.data_file_extension, io);
    talk.knowledge.files = std::move(opened.files);
    start_turn_journal(talk.knowledge.files);
    talk.knowledge.counts = opened.counts;
    talk.knowledge_base_open = true;
    talk.knowledge.history = conversation_history{};
    talk.printer_echo = false;
    talk.knowledge.learning = true;
}

void seed_session(session& talk, double seconds_since_midnight) {
    seed_generator(talk.knowledge.generator, talk.knowledge.counts.phrase_count,
                   seconds_since_midnight);
}

turn_outcome take_line(session& talk, std::string_view typed_line) {
    turn_outcome outcome = take_line_unflushed(talk, typed_line);
    make_session_durable(talk);
    echo_turn_answer(talk, outcome);
    return outcome;
}

void make_session_durable(session& talk) { make_turns_durable(talk.knowledge.files); }

void echo_turn_answer(session& talk, const turn_outcome& outcome) {
    if (outcome.command == command::none) echo_answer(talk, outcome.answer);
}

turn_outcome take_line_unflushed(session& talk, std::string_view typed_line) {
    turn_outcome outcome;
    const std::string key = sentence_key(typed_line);
    outcome.command = find_command(key);
    switch (outcome.command) {
        case command::none: break;
        case command::bye: return outcome;  // the caller ends the session
        case command::link: confirm_answer(talk.knowledge); return outcome;
        case command::print: talk.printer_echo = true; return outcome;
        case command::noprint: talk.printer_echo = false; return outcome;
        case command::learn: talk.knowledge.learning = true; return outcome;
        case command::nolearn: talk.knowledge.learning = false; return outcome;
    }
    echo_line(talk, typed_line);
    learn_sentence(talk.knowledge, key, typed_line);
    outcome.answer = choose_answer(talk.knowledge);
    return outcome;
}

void end_session(session& talk) {
    talk.knowledge_base_open = false;
    save_counters(talk.knowledge.files, talk.knowledge.counts);
}

}  // namespace duvo
