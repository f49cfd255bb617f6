// duvokb forget: drops phrases and everything that names them, then writes the base as
// rebuild does.
#include <ostream>
#include <unordered_map>

#include "console/text_normalisation.h"
#include "host/failure.h"
#include "inspector/base_opening.h"
#include "inspector/inspector.h"
#include "inspector/listing.h"
#include "knowledge/knowledge_model.h"

namespace duvo {
namespace {

// The list without the entries that name a forgotten phrase, its phrases renumbered; the
// total lowered by the counts removed (never below the list's own needs).
void drop_from_follows(std::vector<model_follow>& follows, std::int16_t& total,
                       const std::vector<int>& new_index) {
    // Sums in long, since the counts of a list added together may exceed the 16 bits of a single
    // total. Indexes in new_index are the old phrase numbers counted from 0, so it must cover all
    // phrases of the old model.
    long removed = 0, left = 0;
    std::vector<model_follow> kept;
    for (const model_follow& f : follows) {
        const int to = new_index[static_cast<std::size_t>(f.phrase)];
        if (to < 0) {
            removed += f.count;
            continue;
        }
        kept.push_back({to, f.count});
        left += f.count;
    }
    // Stored before the early return, because the entries have new phrase numbers even when none
    // was dropped. In that case the total stays as it was.
    follows = std::move(kept);
    if (removed == 0) return;
    // With counts 6, 3 and 1 and a total of 10, dropping the 3 gives 7. With counts 1 and 5 but a
    // lagging total of 5, dropping the 5 gives 0, which the clamp raises to 1, since an entry with
    // count 1 is left. The clamp needs left to be at least 1, which holds because counts start at
    // 1.
    long lowered = total - removed;
    // A total that lagged its list (a run stopped between a count and its total) stays
    // within what the rest of the list allows.
    if (follows.empty())
        lowered = 0;
    else
        lowered = std::clamp<long>(lowered, 1, left);
    total = static_cast<std::int16_t>(lowered);
}

}  // namespace

// Looks up all sentences before changing anything, so naming the greeting refuses the whole
// request. Sentences not held are reported but do not stop the others from being forgotten. All
// changes are made on a model in memory, and replace_base is the one step that puts them in place;
// each return between the open and that step closes the base first.
int forget_command(const file_calls& io, std::string_view extension,
                   const std::vector<std::string>& sentences, std::ostream& out,
                   std::ostream& err) {
    std::optional<opened_base> base =
        open_for_change(io, extension, true, "nothing was forgotten", err);
    if (!base) return exit_unreadable;
    knowledge_model model = model_of(*base->image);
    std::unordered_map<std::string, int> by_key;
    for (std::size_t i = 0; i < model.phrases.size(); ++i)
        by_key.emplace(model.phrases[i].key, static_cast<int>(i));

    std::vector<bool> forgotten(model.phrases.size(), false);
    std::vector<std::string> not_held;
    long phrases = 0;
    for (const std::string& sentence : sentences) {
        // The lookup is by key, not by the sentence as typed, so different sentences with the same
        // key name the same phrase.
        const std::string key = sentence_key(sentence);
        auto found = by_key.find(key);
        if (found == by_key.end()) {
            not_held.push_back(sentence);
            continue;
        }
        // The model counts phrases from 0, so index 0 is record number 1.
        if (found->second == 0) {
            close_base(*base);
            err << "duvokb: \"" << plain_text(sentence)
                << "\" is phrase 1, the greeting, which cannot be "
                << "forgotten; nothing was forgotten\n";
            return exit_unreadable;
        }
        // Counted only the first time, so a phrase named twice is one phrase in the report.
        if (!forgotten[static_cast<std::size_t>(found->second)]) ++phrases;
        forgotten[static_cast<std::size_t>(found->second)] = true;
    }
    for (const std::string& sentence : not_held)
        err << "duvokb: not held: \"" << plain_text(sentence) << "\"\n";
    if (phrases == 0) {
        close_base(*base);
        out << "nothing was forgotten; " << base->names << " are unchanged\n";
        return exit_problems;
    }

    // The phrases kept, in their order, and where each old one went (-1: forgotten).
    std::vector<int> new_index(model.phrases.size(), -1);
    knowledge_model kept;
    for (std::size_t i = 0; i < model.phrases.size(); ++i) {
        if (forgotten[i]) continue;
        // The next free place in kept, so the new numbers have no gaps: of four phrases with the
        // second forgotten, new_index becomes 0, -1, 1, 2. Phrase 0 is never forgotten and keeps
        // its place.
        new_index[i] = static_cast<int>(kept.phrases.size());
        kept.phrases.push_back(std::move(model.phrases[i]));
    }
    // A separate pass, because a follow or context may name a phrase further on, whose new number
    // is known only once the first loop has ended.
    for (model_phrase& p : kept.phrases) {
        drop_from_follows(p.follows, p.follow_total, new_index);
        std::vector<model_context> contexts;
        for (model_context& c : p.contexts) {
            const int before = new_index[static_cast<std::size_t>(c.before)];
            // A context whose earlier phrase is forgotten goes with its whole follow list. One
            // that stays may lose all its follows; it is then kept with an empty list and a total
            // of 0.
            if (before < 0) continue;
            c.before = before;
            drop_from_follows(c.follows, c.follow_total, new_index);
            contexts.push_back(std::move(c));
        }
        p.contexts = std::move(contexts);
    }
    // Copied before the replacement, so that the report can subtract the new counts from the old
    // ones. The differences include the contexts and successions that belonged to the forgotten
    // phrases themselves.
    const counters before = base->image->counts;
    const base_image result = balanced_image(kept);
    if (!replace_base(*base, result, "new", err)) return exit_problems;
    out << "forgot " << counted(phrases, "phrase") << ", with "
        << counted(before.context_count - result.counts.context_count, "context") << " and "
        << counted(before.succession_count - result.counts.succession_count, "succession")
        << " that named " << (phrases == 1 ? "it" : "them") << '\n'
        << base->names << " now hold " << counters_text(result.counts) << '\n';
    // The base has been changed either way; exit_problems tells the caller that some of the
    // sentences were not found.
    return not_held.empty() ? exit_done : exit_problems;
}

}  // namespace duvo
