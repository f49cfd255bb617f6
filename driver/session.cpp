#include "driver/session.h"

#include "console/text_normalisation.h"
#include "driver/printer_echo.h"
#include "knowledge/answer_choice.h"
#include "knowledge/learning.h"
#include "storage/knowledge_base.h"
#include "storage/turn_journal.h"

namespace duvo {

void open_base(session_base& base, const file_calls& io) {
    opened_base opened = open_knowledge_base(base.data_file_extension, io);
    // Where the journal cannot be had, left_alone says why.
    start_turn_journal(opened);
    base.knowledge.files = std::move(opened.files);
    base.knowledge.counts = opened.counts;
    base.left_alone = std::move(opened.left_alone);
    base.knowledge_base_open = true;
    base.knowledge.history = conversation_history{};
    base.knowledge.learning = true;
}

void open_session(session& talk, const file_calls& io) {
    open_base(talk, io);
    // Assigns through the conversation half alone, so the base just opened stays as it is.
    static_cast<session_conversation&>(talk) = session_conversation{};
}

void seed_session(session_base& base, double seconds_since_midnight) {
    // phrase_count is read by the opening, so seeding has to come after open_base.
    seed_generator(base.knowledge.generator, base.knowledge.counts.phrase_count,
                   seconds_since_midnight);
}

namespace {

turn_outcome turn_in_hand(session_base& base, session_conversation& talk,
                          std::string_view typed_line) {
    turn_outcome outcome;
    const std::string key = sentence_key(typed_line);
    outcome.command = find_command(key);
    // Every command returns from the switch, so a command line is neither printed nor learned, and
    // its answer stays empty.
    switch (outcome.command) {
        case command::none: break;
        case command::bye: return outcome;  // the caller ends the conversation
        case command::link: confirm_answer(base.knowledge); return outcome;
        case command::print: talk.printer_echo = true; return outcome;
        case command::noprint: talk.printer_echo = false; return outcome;
        case command::learn: talk.learning = true; return outcome;
        case command::nolearn: talk.learning = false; return outcome;
    }
    echo_line(base, talk, typed_line);
    // Learning comes first: choose_answer is not given the sentence and has just the knowledge
    // state to go by.
    learn_sentence(base.knowledge, key, typed_line);
    outcome.answer = choose_answer(base.knowledge);
    return outcome;
}

}  // namespace

turn_outcome take_turn_unflushed(session_base& base, session_conversation& talk,
                                 std::string_view typed_line) {
    // The learning and the answer choice work on the base's knowledge state: the
    // conversation's place is put there for the turn and taken back after it, also when
    // the turn fails half way (the base is then over anyway).
    base.knowledge.history = talk.history;
    // Copied in but not back: LEARN and NOLEARN set the conversation's own switch, which reaches
    // the base at its next turn.
    base.knowledge.learning = talk.learning;
    struct take_back {
        session_base& base;
        session_conversation& talk;
        ~take_back() { talk.history = base.knowledge.history; }
    } back{base, talk};
    return turn_in_hand(base, talk, typed_line);
}

void make_base_durable(session_base& base) { make_turns_durable(base.knowledge.files); }

void echo_turn_answer(session_base& base, session_conversation& talk, const turn_outcome& outcome) {
    // Without this test, PRINT would switch the echo on and then print its own empty answer as
    // blank lines.
    if (outcome.command == command::none) echo_answer(base, talk, outcome.answer);
}

turn_outcome take_turn(session_base& base, session_conversation& talk,
                       std::string_view typed_line) {
    turn_outcome outcome = take_turn_unflushed(base, talk, typed_line);
    make_base_durable(base);
    echo_turn_answer(base, talk, outcome);
    return outcome;
}

turn_outcome take_line(session& talk, std::string_view typed_line) {
    return take_turn(talk, talk, typed_line);
}

turn_outcome take_line_unflushed(session& talk, std::string_view typed_line) {
    return take_turn_unflushed(talk, talk, typed_line);
}

void make_session_durable(session& talk) { make_base_durable(talk); }

void echo_turn_answer(session& talk, const turn_outcome& outcome) {
    echo_turn_answer(talk, talk, outcome);
}

void end_session(session_base& base) {
    base.knowledge_base_open = false;
    // A journal that cannot be removed though everything is on the disk is told, not failed.
    save_counters(base.knowledge.files, base.knowledge.counts, &base.left_alone);
}

}  // namespace duvo
