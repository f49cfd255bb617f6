// duvokb show and duvokb dot: what a knowledge base knows, as plain text and as a graph.
#include <algorithm>
#include <cstdio>
#include <ostream>

#include "console/text_normalisation.h"
#include "inspector/inspector.h"
#include "inspector/listing.h"
#include "storage/checker.h"

namespace duvo {
namespace {

// The aside about the counters file appears only when the two sets of counts differ, which happens
// when records were found beyond the saved counters.
std::string counters_line(const base_listing& listing) {
    std::string line = listing.names + ": " + counters_text(listing.counts);
    if (listing.counts == listing.saved_counts) return line;
    return line + " (the counters file says " + counters_text(listing.saved_counts) +
           "; the rest was learned by a run that did not save its counters)";
}

// Takes a number that may come from a damaged list, so it tests has_phrase before it fetches the
// phrase, and beyond_end before it uses the text. Callers can pass any number a follow item or a
// pair holds and still get a printable name.
std::string phrase_name(const base_listing& listing, record_number n) {
    std::string name = "phrase " + std::to_string(n);
    if (!listing.has_phrase(n)) return name + " (no such phrase)";
    const phrase_listing& phrase = listing.phrase(n);
    if (phrase.beyond_end) return name + " (beyond the end of the phrase file)";
    return name + ": " + plain_text(phrase.text);
}

std::string padded_count(long count) {
    char text[16];
    // Right-aligned in five columns so that the counts line up: 7 becomes four blanks and a 7. A
    // longer number widens the column instead of being cut.
    std::snprintf(text, sizeof text, "%5ld", count);
    return text;
}

// What followed, most frequent first; entries with equal counts stay in list order.
void show_follows(std::ostream& out, const base_listing& listing, const follow_listing& list,
                  const std::string& indent) {
    // An empty list that broke off is not the same as no followers: it goes on to print the total
    // and the reason for the break.
    if (list.items.empty() && list.broken.empty()) {
        out << indent << "followed by nothing\n";
        return;
    }
    out << indent << "followed by (total " << list.total << "):\n";
    // Sorted in a copy, since the listing is const and keeps its list order. Counts 2, 5, 2 come
    // out as 5, then the first 2, then the second.
    std::vector<follow_item> items = list.items;
    std::stable_sort(items.begin(), items.end(),
                     [](const follow_item& a, const follow_item& b) { return a.count > b.count; });
    for (const follow_item& item : items) {
        out << indent << "  " << padded_count(item.count) << "  "
            << phrase_name(listing, item.phrase) << '\n';
    }
    if (!list.broken.empty()) out << indent << "  ! the list breaks off: " << list.broken << '\n';
}

void show_phrase(std::ostream& out, const base_listing& listing, const phrase_listing& phrase) {
    out << phrase_name(listing, phrase.number) << '\n';
    show_follows(out, listing, phrase.follows, "  ");
    if (phrase.pairs.empty() && phrase.pairs_broken.empty()) {
        out << "  pairs: none\n";
        return;
    }
    out << "  pairs:\n";
    // A pair is this phrase together with the one said before it, so its follow list, indented one
    // step deeper, tells what came after the two in that order.
    for (const pair_listing& pair : phrase.pairs) {
        out << "    after " << phrase_name(listing, pair.before) << '\n';
        show_follows(out, listing, pair.follows, "      ");
    }
    if (!phrase.pairs_broken.empty()) {
        out << "    ! the list breaks off: " << phrase.pairs_broken << '\n';
    }
}

// The base opened for reading and listed, or the exit status when it cannot be read.
std::optional<base_listing> listing_of(const file_calls& io, std::string_view extension,
                                       std::string& first_damage, std::ostream& err) {
    changed_view changed;  // outlives the base's files
    std::string why;
    std::optional<opened_base> base = open_read_only(extension, io, why);
    if (!base) {
        err << "duvokb: " << why << '\n';
        return std::nullopt;
    }
    // Declared after base and so destroyed before it, on a normal return as well as on an
    // exception, while the object it refers to still exists.
    base_closer closer{*base};
    // A whole change waiting is listed as it will leave the base.
    if (read_as_changed(*base, changed))
        err << "duvokb: an interrupted change waits in " << change_file_name(extension)
            << "; the next duvo or duvokb teach, export, rebuild, forget or merge finishes it, "
               "and this is the base as it will leave it\n";
    // Every damage that check finds makes the listing a damaged one, not only the walks
    // that stop early: a base check calls damaged is never listed as sound.
    const knowledge_check check = check_with_recovery(base->files, base->counts);
    // What duvo would know: the records a run left beyond the saved counters included.
    raise_counters(*base);
    // Listed only after raise_counters, so that the listing covers the raised counts. The listing
    // may already be marked damaged by its own walks; the check below can add to that mark but
    // never clears it.
    base_listing listing = list_knowledge_base(*base);
    if (check.damage_count() > 0) {
        listing.damaged = true;
        first_damage = check.problems.front().message;  // the damage comes first
    }
    return listing;
}

// Called last by both commands, so a damaged base is still printed in full on out, and the damage
// shows in err and in the exit status. first_damage is empty when only the listing's own walks met
// the damage; the message then does without a reason.
int damage_status(const base_listing& listing, const std::string& first_damage, std::ostream& err) {
    if (!listing.damaged) return exit_done;
    err << "duvokb: " << listing.names << " are damaged";
    if (!first_damage.empty()) err << ": " << plain_text(first_damage);
    err << "; duvokb check names the problems\n";
    return exit_problems;
}

// A DOT string: quotes and backslashes escaped, and every byte outside 32 to 126 written
// as the four characters \xHH, so that the file stays plain ASCII.
std::string dot_string(std::string_view text) {
    std::string shown = "\"";
    // plain_text comes first and the escaping second, so the backslash that starts a \xHH is
    // doubled too: DOT then shows those four characters instead of reading an escape of its own.
    for (char c : plain_text(text)) {
        if (c == '"' || c == '\\') shown += '\\';
        shown += c;
    }
    return shown + '"';
}

}  // namespace

int show_command(const file_calls& io, std::string_view extension, const show_selection& which,
                 std::ostream& out, std::ostream& err) {
    std::string first_damage;
    std::optional<base_listing> listing = listing_of(io, extension, first_damage, err);
    if (!listing) return exit_unreadable;

    std::vector<record_number> shown;
    if (which.phrase) {
        // A phrase number takes precedence when a sentence is given as well. An unknown number
        // returns before anything is written to out.
        if (!listing->has_phrase(*which.phrase)) {
            err << "duvokb: there is no phrase " << *which.phrase << "; " << listing->names
                << " hold phrases 1 to " << listing->phrases.size() << '\n';
            return exit_problems;
        }
        shown.push_back(static_cast<record_number>(*which.phrase));
    } else if (which.sentence) {
        // The sentence is turned into its key first, because the tree is searched by key and not
        // by the words as typed.
        std::string key = sentence_key(*which.sentence);
        std::string broken;
        record_number n = find_phrase_by_key(*listing, key, broken);
        // Phrase numbers start at 1, so 0 is free to mean not found. If the search met a break in
        // the tree, the phrase may exist beyond it, which is why the message adds the reason.
        if (n == 0) {
            err << "duvokb: no phrase has the key \"" << plain_text(key) << "\"";
            if (!broken.empty()) err << " (the tree breaks off: " << broken << ")";
            err << '\n';
            return exit_problems;
        }
        shown.push_back(n);
    } else {
        // With nothing selected the phrases come in key order, unlike the graph, which goes
        // through them in the order of the listing.
        shown = phrases_in_key_order(*listing);
    }

    out << counters_line(*listing) << '\n';
    for (record_number n : shown) {
        out << '\n';
        show_phrase(out, *listing, listing->phrase(n));
    }
    return damage_status(*listing, first_damage, err);
}

int dot_command(const file_calls& io, std::string_view extension, std::ostream& out,
                std::ostream& err) {
    std::string first_damage;
    std::optional<base_listing> listing = listing_of(io, extension, first_damage, err);
    if (!listing) return exit_unreadable;

    out << "digraph duvo {\n";
    out << "  // " << counters_line(*listing) << '\n';
    out << "  node [shape=box];\n";
    // Nodes are named by number, as in p12, because the text of a phrase may hold characters that
    // a bare DOT name cannot. The text goes only into the quoted label.
    for (const phrase_listing& phrase : listing->phrases) {
        std::string label =
            std::to_string(phrase.number) + ": " +
            (phrase.beyond_end ? "(beyond the end of the phrase file)" : phrase.text);
        out << "  p" << phrase.number << " [label=" << dot_string(label) << "];\n";
    }
    for (const phrase_listing& phrase : listing->phrases) {
        for (const follow_item& item : phrase.follows.items) {
            // DOT creates a node for any name an edge mentions, so an edge to a missing phrase
            // would draw a box for it. A comment in the output records the link instead.
            if (!listing->has_phrase(item.phrase)) {
                out << "  // phrase " << phrase.number << " was followed by phrase " << item.phrase
                    << ", which does not exist\n";
                continue;
            }
            // DOT weights may not be negative, so a negative count is raised to 0 for the weight
            // alone: a count of -3 gets the label -3 and the weight 0.
            out << "  p" << phrase.number << " -> p" << item.phrase << " [label=\"" << item.count
                << "\", weight=" << std::max<int>(item.count, 0) << "];\n";
        }
        if (!phrase.follows.broken.empty()) {
            out << "  // the follow list breaks off: " << plain_text(phrase.follows.broken) << '\n';
        }
    }
    out << "}\n";
    return damage_status(*listing, first_damage, err);
}

}  // namespace duvo
