// Choosing the answer: a weighted pick from the follow list of the user's sentence or of
// the pair (the program's last answer, the user's sentence), or a random phrase.
#include <bit>
#include <optional>

#include "knowledge/answer_choice.h"
#include "knowledge/knowledge_state.h"
#include "storage/record_limits.h"

namespace duvo {

void seed_generator(answer_generator& generator, std::int16_t phrase_count, double seconds) {
    // The product is formed in double precision and then rounded once to single
    // precision; the state is that single-precision number's bit pattern.
    auto seed = static_cast<float>(static_cast<double>(phrase_count) * seconds);
    generator.state = std::bit_cast<std::uint32_t>(seed);
}

int draw(answer_generator& generator, int n) {
    generator.state = generator.state * 134775813u + 1u;
    // r = (s >> 1) / 2^31 and the draw is 1 + floor(r * n). In integers this is exact:
    // (s >> 1) * n < 2^31 * n, so the result never reaches n + 1, which single precision
    // (r rounded up to 1) would allow.
    if (n < 1) return 1;  // only a damaged total or counter asks this; the draw is still made
    std::uint64_t scaled =
        static_cast<std::uint64_t>(generator.state >> 1) * static_cast<std::uint64_t>(n);
    return 1 + static_cast<int>(scaled >> 31);
}

namespace {

struct candidate_list {
    record_number head = 0;
    std::int16_t total = 0;
};

// The follow list of the pair (`before`, the phrase whose context list starts at `head`),
// or an empty list when the pair is unknown or nothing followed it.
candidate_list pair_list(const knowledge_files& files, record_number head, record_number before) {
    walk_guard guard;
    for (record_number n = head; n != 0;) {
        guard.visit();
        context_record context = read_context(files, n);
        if (context.before == before) return {context.follow_head, context.follow_total};
        n = context.next;
    }
    return {};
}

// The weighted pick: entries win in list order, the first whose running sum of counts
// reaches the target. Nothing when the list ends first (only in files whose totals do not
// match their lists).
std::optional<record_number> weighted_pick(const knowledge_files& files, const candidate_list& list,
                                           int target) {
    walk_guard guard;
    int sum = 0;  // at most 32767 entries of at most 32767 each: no overflow
    for (record_number n = list.head; n != 0;) {
        guard.visit();
        succession_record entry = read_succession(files, n);
        sum += entry.count;
        if (target <= sum) return entry.phrase;
        n = entry.next;
    }
    return std::nullopt;
}

// The phrase picked from a candidate list; nothing when the answer is a random phrase.
std::optional<record_number> chosen_phrase(knowledge_state& state) {
    conversation_history& h = state.history;
    if (h.previous == 0) return std::nullopt;
    phrase_record sentence = read_phrase(state.files, h.previous);
    if (sentence.follow_head == 0) return std::nullopt;
    candidate_list list{sentence.follow_head, sentence.follow_total};
    if (h.earlier != 0) {
        if (draw(state.generator, 10) != 1 && sentence.context_head != 0) {
            candidate_list pair = pair_list(state.files, sentence.context_head, h.earlier);
            if (pair.head != 0) list = pair;
        }
    }
    if (draw(state.generator, 10) == 1) return std::nullopt;
    int target = draw(state.generator, list.total);
    return weighted_pick(state.files, list, target);
}

}  // namespace

std::string choose_answer(knowledge_state& state) {
    conversation_history& h = state.history;
    h.earlier = h.previous;
    h.previous = h.current;
    std::optional<record_number> picked = chosen_phrase(state);
    // No candidate list, the one answer in ten, or a list that ended early: any phrase.
    h.current = picked
                    ? *picked
                    : static_cast<record_number>(draw(state.generator, state.counts.phrase_count));
    return read_phrase(state.files, h.current).text;
}

}  // namespace duvo
