#pragma once
// Where the learning keeps the records it reads and writes. The learning of a typed
// sentence and of "LINK" (knowledge/learning.h) and the phrase tree (knowledge/phrase_tree.h)
// are one algorithm over a record store, of which there are two: the record files of an
// open base (file_store, below), through the record operations, as duvo learns a turn; and
// a base in memory with indexes (knowledge/image_learning.h), as teach learns a transcript.
//
// A store gives the algorithm the records by number and the three look-ups that the files
// answer by walking: the phrase of a key in the tree, the entry naming a phrase in a follow
// list, the context record of a pair. The algorithm decides everything else, the same for
// both: which records are written, with which numbers, in which order, what the limits at
// 32767 refuse and what counts as a step that stored nothing.
#include <concepts>
#include <cstdint>
#include <string_view>

#include "knowledge/knowledge_state.h"
#include "storage/file_names.h"
#include "storage/record_limits.h"
#include "storage/records.h"

namespace duvo {

// The order of a learning's writes. A run can stop before any write that reaches the
// files one at a time (a kill, a power cut, a full disk); these two rules leave the records
// sound at every such stop, with no more than the step in progress missing:
//
// 1. A new record is written before the record that links to it (the parent in the tree,
//    the owner of an empty list, the old last record of a chain). A stop in between leaves
//    only an unlinked record beyond the counters, never a link to a record that is not
//    there.
// 2. A count is written before the total that includes it (an entry's raised count, or a
//    new entry, before its owner's follow_total). A stop in between leaves a total at most
//    below the sum of its list, never above it, so the weighted pick always ends inside
//    the list.
//
// The algorithm writes through these two alone wherever the rules apply, and a store
// writes in the order it is given: the files each record as it comes (or, with a turn
// journal on, held for it as the turn's writes, which the journal makes durable whole);
// the image into memory, from where its records go to the files as one change.
template <typename WriteNew, typename WriteLink>
void new_record_then_link(WriteNew write_new, WriteLink write_link) {
    write_new();
    write_link();
}
template <typename WriteCount, typename WriteTotal>
void count_then_total(WriteCount write_count, WriteTotal write_total) {
    write_count();
    write_total();
}

// The owner of a follow list: a phrase record (what followed the phrase) or a context
// record (what followed the pair).
struct follow_owner {
    data_file file = data_file::phrase;  // data_file::phrase or data_file::context
    record_number number = 0;
};

// What a look-up in a list found: the first record that matches and its number, or, when
// none does, the list's last record and its number.
template <typename Record>
struct list_place {
    record_number number = 0;  // the record found; 0 = none matches
    Record record;             // that record, or else the last record of the list
    record_number last = 0;    // the last record's number when none matches
};

// What a look-up of a key in the phrase tree found: its phrase, or the phrase that becomes
// the parent of a new one (the record as read, and on which side the key goes), with what
// the store needs to add the key without looking again.
template <typename Phrase, typename Hint>
struct tree_place {
    record_number found = 0;  // the key's phrase; 0 = the key is new
    record_number parent_number = 0;
    int order = 0;  // how the key compares with the parent's key
    Phrase parent;
    Hint hint;
};

// What the learning asks of a store. `Store::phrase` is a phrase record as the store reads
// and rewrites it, with at least the five integers of phrase_record under their names.
// Reads and finds change no record; each write writes one record.
template <typename Store>
concept record_store = requires(Store& store, typename Store::phrase& phrase,
                                const typename Store::tree_place& place, follow_owner owner,
                                record_number n, std::string_view text, context_record context,
                                succession_record succession) {
    { store.counts() } -> std::same_as<counters&>;
    // A step that stored nothing for want of a record number, or at a count's limit.
    store.no_room();
    store.at_count_limit();

    { store.read_phrase(n) } -> std::same_as<typename Store::phrase>;
    store.write_phrase(n, phrase);
    // The key's phrase, or where a new one goes; a new phrase record n for the key at that
    // place, its text the line (the parent is then rewritten with write_phrase).
    { store.find_phrase(text) } -> std::same_as<typename Store::tree_place>;
    store.write_new_phrase(place, n, text, text);

    // The entry of `owner`'s follow list, which starts at a head not 0, naming a phrase;
    // a rewritten entry; a new entry n of the list of `owner`.
    { store.find_follower(owner, n, n) } -> std::same_as<list_place<succession_record>>;
    store.write_succession(n, succession);
    store.write_new_succession(owner, n, succession);

    // The context record of `before` in a phrase's context list, which starts at a head
    // not 0; a rewritten context record; a new context record n in a phrase's list.
    { store.find_context(n, n, n) } -> std::same_as<list_place<context_record>>;
    store.write_context(n, context);
    store.write_new_context(n, n, context);
};

// The first record, walked from `head` by its next links, that `matches`, one read a
// record.
template <typename Record, typename Read, typename Matches>
list_place<Record> find_in_list(record_number head, Read read, Matches matches) {
    list_place<Record> found;
    walk_guard guard;
    for (record_number n = head; n != 0; n = found.record.next) {
        guard.visit();
        found.record = read(n);
        if (matches(found.record)) {
            found.number = n;
            return found;
        }
        found.last = n;
    }
    return found;
}

// The store of the record files of an open base: every record read and written through
// the record operations, one at a time and nothing cached (with a turn journal on, the
// writes wait in it in the order made), and every look-up a walk along the links.
struct file_store {
    struct no_hint {};
    using phrase = phrase_record;
    using tree_place = duvo::tree_place<phrase_record, no_hint>;

    knowledge_state& state;

    counters& counts() { return state.counts; }
    void no_room() { ++state.steps_without_room; }
    void at_count_limit() { ++state.steps_at_count_limit; }

    phrase_record read_phrase(record_number n) { return duvo::read_phrase(state.files, n); }
    void write_phrase(record_number n, const phrase_record& record) {
        duvo::write_phrase(state.files, n, record);
    }
    // The walk from the root (knowledge/phrase_tree.cpp).
    tree_place find_phrase(std::string_view key);
    void write_new_phrase(const tree_place&, record_number n, std::string_view,
                          std::string_view line) {
        duvo::write_phrase(state.files, n, phrase_record{std::string(line)});
    }

    list_place<succession_record> find_follower(follow_owner, record_number head,
                                                record_number phrase) {
        return find_in_list<succession_record>(
            head, [&](record_number s) { return read_succession(state.files, s); },
            [&](const succession_record& r) { return r.phrase == phrase; });
    }
    void write_succession(record_number n, const succession_record& record) {
        duvo::write_succession(state.files, n, record);
    }
    void write_new_succession(follow_owner, record_number n, const succession_record& record) {
        duvo::write_succession(state.files, n, record);
    }

    list_place<context_record> find_context(record_number, record_number head,
                                            record_number before) {
        return find_in_list<context_record>(
            head, [&](record_number c) { return read_context(state.files, c); },
            [&](const context_record& r) { return r.before == before; });
    }
    void write_context(record_number n, const context_record& record) {
        duvo::write_context(state.files, n, record);
    }
    void write_new_context(record_number, record_number n, const context_record& record) {
        duvo::write_context(state.files, n, record);
    }
};

}  // namespace duvo
