#include "storage/checker.h"

#include <string_view>
#include <unordered_map>

#include "console/text_normalisation.h"
#include "storage/base_image.h"
#include "storage/record_kinds.h"
#include "storage/records.h"
#include "storage/recovery.h"

namespace duvo {
namespace {

// The whole knowledge base in memory, read once in large reads. Every walk below is over
// these vectors, bounded by the counters and guarded by the records already visited, so
// no damaged link can make it run for ever or leave the vectors.
struct knowledge_image {
    counters counts;  // negative ones taken as 0
    record_vector<phrase_links> phrases;
    record_vector<context_record> contexts;
    record_vector<succession_record> successions;
    record_vector<std::string> keys;  // sentence key of each phrase's text; none for the links only
};

// A link field of one kind of record: where it points, and whether 0 (none) is allowed.
template <typename Record>
struct link_field {
    const char* name;
    std::int16_t Record::*value;
    data_file to;
    bool zero_allowed;
};
constexpr link_field<phrase_links> phrase_link_fields[] = {
    {"greater", &phrase_links::greater, data_file::phrase, true},
    {"lesser", &phrase_links::lesser, data_file::phrase, true},
    {"follow_head", &phrase_links::follow_head, data_file::succession, true},
    {"context_head", &phrase_links::context_head, data_file::context, true},
};
constexpr link_field<context_record> context_link_fields[] = {
    {"before", &context_record::before, data_file::phrase, false},
    {"follow_head", &context_record::follow_head, data_file::succession, true},
    {"next", &context_record::next, data_file::context, true},
};
constexpr link_field<succession_record> succession_link_fields[] = {
    {"phrase", &succession_record::phrase, data_file::phrase, false},
    {"next", &succession_record::next, data_file::succession, true},
};

// Built by appending: g++ 12 at -O3 takes "\"" + std::string for an overlapping copy.
std::string quoted(std::string_view key) {
    std::string text(1, '"');
    text += key;
    text += '"';
    return text;
}

std::string n(int value) { return std::to_string(value); }

class checker {
public:
    explicit checker(const knowledge_image& image) : kb_(image) {}

    std::vector<knowledge_problem> problems;

    void problem(data_file file, problem_kind kind, int record, std::string_view field,
                 std::string text) {
        problems.push_back({file, kind, record, field, std::move(text), false});
    }

    // Every link field of every record in use: 0 (where 0 means none) or a record number
    // within the counter of its file.
    void check_links() {
        links_of(data_file::phrase, kb_.phrases, phrase_link_fields);
        links_of(data_file::context, kb_.contexts, context_link_fields);
        // A succession's count after its links, record by record.
        links_of(data_file::succession, kb_.successions, succession_link_fields,
                 [&](const record_name& who, const succession_record& r) {
                     if (r.count < 1)
                         problem(who.file, problem_kind::count_below_one, who.number, "count",
                                 who.text() + ": count " + n(r.count) + " is below 1");
                 });
    }

    // The phrase tree from record 1: each record reached once, no cycle, every key
    // between the keys of the records above it that bound it, each key once.
    void check_tree() {
        if (kb_.counts.phrase_count < 1) return;
        record_vector<int> parent(kb_.counts.phrase_count, 0);
        record_vector<unsigned char> state(kb_.counts.phrase_count, white);
        std::unordered_map<std::string_view, int> owner_of_key;

        struct frame {
            int record;
            int low;   // the record whose key this subtree's keys must sort after; 0 = none
            int high;  // the record whose key they must sort before; 0 = none
            int stage;
        };
        std::vector<frame> path{{1, 0, 0, 0}};
        state[1] = grey;
        note_key(1, owner_of_key);
        while (!path.empty()) {
            frame& top = path.back();
            if (top.stage == 2) {
                state[top.record] = black;
                path.pop_back();
                continue;
            }
            const bool greater_side = top.stage == 0;
            ++top.stage;
            const phrase_links& r = kb_.phrases[top.record];
            const int child = greater_side ? r.greater : r.lesser;
            if (child < 1 || child > kb_.counts.phrase_count) continue;  // 0, or reported as a link
            const char* side = greater_side ? "greater" : "lesser";
            const int c = child;
            if (state[c] == grey) {
                problem(data_file::phrase, problem_kind::tree_goes_round, top.record, side,
                        "phrase tree: phrase " + n(top.record) + " (" + side +
                            ") links back to phrase " + n(child) +
                            ", which is above it: the tree goes round");
                continue;
            }
            if (state[c] == black) {
                problem(data_file::phrase, problem_kind::linked_twice, child, {},
                        "phrase tree: phrase " + n(child) + " is linked from phrase " +
                            n(top.record) + " (" + side + ") and from phrase " + n(parent[c]));
                continue;
            }
            const int low = greater_side ? top.record : top.low;
            const int high = greater_side ? top.high : top.record;
            if (with_keys()) check_order(child, low, high);
            parent[c] = top.record;
            state[c] = grey;
            note_key(child, owner_of_key);
            path.push_back({child, low, high, 0});  // `top` is not used after this
        }
        for (int p = 2; p <= kb_.counts.phrase_count; ++p) {
            if (state[p] == white)
                problem(data_file::phrase, problem_kind::not_in_tree, p, {},
                        "phrase " + n(p) + " is not in the phrase tree");
        }
    }

    // Every context list and follow list: each ends, no record is in two lists, no list
    // names a phrase (or a before) twice, every total matches its list, and every record
    // in use is in some list.
    void check_lists() {
        seen_stamp_.assign(kb_.counts.phrase_count, 0);
        seen_at_.assign(kb_.counts.phrase_count, 0);
        context_owner_.assign(kb_.counts.context_count, 0);
        succession_owner_.assign(kb_.counts.succession_count, 0);

        for (int p = 1; p <= kb_.counts.phrase_count; ++p) {
            const phrase_links& r = kb_.phrases[p];
            check_context_list(p, r.context_head);
            check_follow_list(p, r.follow_head, r.follow_total);
        }
        for (int c = 1; c <= kb_.counts.context_count; ++c) {
            const context_record& r = kb_.contexts[c];
            check_follow_list(-c, r.follow_head, r.follow_total);
        }
        in_some_list(data_file::context, context_owner_, "context list");
        in_some_list(data_file::succession, succession_owner_, "follow list");
    }

private:
    static constexpr unsigned char white = 0, grey = 1, black = 2;

    // A record named in a problem, its text made only when there is one.
    struct record_name {
        data_file file;
        const char* kind;
        int number;
        std::string text() const { return std::string(kind) + " " + n(number); }
    };

    // The link fields of every record of one kind in use, then `also` on the record.
    template <typename Record, std::size_t fields,
              typename Also = void (*)(const record_name&, const Record&)>
    void links_of(
        data_file file, const record_vector<Record>& records,
        const link_field<Record> (&field)[fields],
        Also also = [](const record_name&, const Record&) {}) {
        const int count = counter_of(kb_.counts, file);
        for (int r = 1; r <= count; ++r) {
            const record_name who{file, kind_of(file).name.data(), r};
            for (const link_field<Record>& f : field)
                link(who, f.name, records[r].*f.value, counter_of(kb_.counts, f.to),
                     f.zero_allowed);
            also(who, records[r]);
        }
    }

    // Each context or succession in use in some list (`owners` after the walks of the lists).
    void in_some_list(data_file file, const record_vector<int>& owners, const char* list) {
        const std::string_view kind = kind_of(file).name;
        for (int r = 1; r <= owners.count(); ++r)
            if (owners[r] == 0)
                problem(file, problem_kind::in_no_list, r, {},
                        std::string(kind) + " " + n(r) + " is in no " + list);
    }

    // Inline, as it runs for every link of the base; the text of a problem is made apart.
    void link(const record_name& who, const char* field, int value, int limit, bool zero_allowed) {
        if (value == 0 && zero_allowed) return;
        if (value >= 1 && value <= limit) return;
        bad_link(who, field, value, limit, zero_allowed);
    }
    [[gnu::noinline, gnu::cold]] void bad_link(const record_name& who, const char* field, int value,
                                               int limit, bool zero_allowed) {
        problem(who.file, problem_kind::link_out_of_range, who.number, field,
                who.text() + ": " + field + " " + n(value) + " is not " +
                    (zero_allowed ? "0 or " : "") + "within 1.." + n(limit));
    }

    bool with_keys() const { return !kb_.keys.empty(); }
    const std::string& key(int p) const { return kb_.keys[p]; }

    void check_order(int child, int low, int high) {
        if (low != 0 && key(child) < key(low)) {
            problem(data_file::phrase, problem_kind::key_out_of_order, child, "text",
                    "phrase tree: phrase " + n(child) + " (key " + quoted(key(child)) +
                        ") is out of order: it must sort after phrase " + n(low) + " (key " +
                        quoted(key(low)) + ")");
        } else if (high != 0 && key(child) > key(high)) {
            problem(data_file::phrase, problem_kind::key_out_of_order, child, "text",
                    "phrase tree: phrase " + n(child) + " (key " + quoted(key(child)) +
                        ") is out of order: it must sort before phrase " + n(high) + " (key " +
                        quoted(key(high)) + ")");
        }
    }

    void note_key(int p, std::unordered_map<std::string_view, int>& owner_of_key) {
        if (!with_keys()) return;
        auto [at, added] = owner_of_key.emplace(key(p), p);
        if (!added)
            problem(data_file::phrase, problem_kind::key_twice, p, "text",
                    "phrase tree: phrases " + n(at->second) + " and " + n(p) +
                        " have the same key " + quoted(key(p)));
    }

    // A list owner is a phrase (its number) or a context record (minus its number).
    static std::string owner_name(int owner) {
        return owner > 0 ? "phrase " + n(owner) : "context " + n(-owner);
    }
    static data_file owner_file(int owner) {
        return owner > 0 ? data_file::phrase : data_file::context;
    }
    static int owner_record(int owner) { return owner > 0 ? owner : -owner; }

    // Marks a record as owned by `owner`; false (with the problem noted) when it is owned
    // already, by this list (it goes round) or by another.
    bool take(record_vector<int>& owners, data_file file, int record, int owner, const char* list,
              const char* kind, const char* lists) {
        int& held_by = owners[record];
        if (held_by == owner) {
            problem(
                file, problem_kind::list_goes_round, record, {},
                list_name(list, owner) + " goes round: " + kind + " " + n(record) + " comes again");
            return false;
        }
        if (held_by != 0) {
            problem(file, problem_kind::in_two_lists, record, {},
                    std::string(kind) + " " + n(record) + " is in the " + lists + " of " +
                        owner_name(held_by) + " and of " + owner_name(owner));
            return false;
        }
        held_by = owner;
        return true;
    }

    // Notes `phrase` as named by `record` in the current list; false when it was named
    // before in the same list.
    bool first_in_list(int phrase, int record, int& first_record) {
        if (phrase < 1 || phrase > kb_.counts.phrase_count) return true;  // reported as a link
        if (seen_stamp_[phrase] == stamp_) {
            first_record = seen_at_[phrase];
            return false;
        }
        seen_stamp_[phrase] = stamp_;
        seen_at_[phrase] = record;
        return true;
    }

    // "context list of phrase 3", "follow list of context 2".
    static std::string list_name(const char* list, int owner) {
        return std::string(list) + " of " + owner_name(owner);
    }

    void check_context_list(int owner, int head) {
        ++stamp_;
        const char* const list = "context list";
        for (int c = head; c >= 1 && c <= kb_.counts.context_count;) {
            if (!take(context_owner_, data_file::context, c, owner, list, "context",
                      "context lists"))
                break;
            const context_record& r = kb_.contexts[c];
            int first = 0;
            if (!first_in_list(r.before, c, first))
                problem(data_file::context, problem_kind::named_twice, c, "before",
                        list_name(list, owner) + " names before " + n(r.before) +
                            " twice (contexts " + n(first) + " and " + n(c) + ")");
            c = r.next;
        }
    }

    void check_follow_list(int owner, int head, int total) {
        ++stamp_;
        const char* const list = "follow list";
        long sum = 0;
        bool whole = true;  // the walk reached a next of 0
        int s = head;
        while (s != 0) {
            if (s < 1 || s > kb_.counts.succession_count) {  // reported as a link
                whole = false;
                break;
            }
            if (!take(succession_owner_, data_file::succession, s, owner, list, "succession",
                      "follow lists")) {
                whole = false;
                break;
            }
            const succession_record& r = kb_.successions[s];
            int first = 0;
            if (!first_in_list(r.phrase, s, first))
                problem(data_file::succession, problem_kind::named_twice, s, "phrase",
                        list_name(list, owner) + " names phrase " + n(r.phrase) +
                            " twice (successions " + n(first) + " and " + n(s) + ")");
            sum += r.count;
            s = r.next;
        }
        if (!whole) return;  // the total of a broken list means nothing
        auto total_problem = [&](problem_kind kind, std::string text) {
            problem(owner_file(owner), kind, owner_record(owner), "follow_total",
                    owner_name(owner) + ": follow_total " + n(total) + text);
        };
        if (head == 0) {
            if (total != 0)
                total_problem(problem_kind::total_of_empty_list, " with an empty follow list");
            return;
        }
        // A run stopped between an entry's count and its owner's total leaves the total
        // below the sum; the weighted pick still ends inside the list. Above the sum, or
        // below 1, it does not.
        if (total > sum)
            total_problem(problem_kind::total_above_sum,
                          " is above " + std::to_string(sum) + ", the sum of its follow list");
        else if (total < 1)
            total_problem(problem_kind::total_below_one,
                          " is below 1 with a non-empty follow list");
    }

    const knowledge_image& kb_;
    record_vector<int> context_owner_;
    record_vector<int> succession_owner_;
    record_vector<int> seen_stamp_;
    record_vector<int> seen_at_;
    int stamp_ = 0;
};

// An image with the counters' record counts, negative ones taken as none.
knowledge_image image_of_counts(const counters& counts) {
    knowledge_image image;
    for (const record_kind& kind : record_kinds)
        counter_of(image.counts, kind.file) =
            std::max<std::int16_t>(counter_of(counts, kind.file), 0);
    return image;
}

// The phrases' links and sentence keys, as the checks compare them.
void take_phrases(knowledge_image& image, const record_vector<phrase_record>& phrases) {
    image.phrases.resize(phrases.count());
    image.keys.resize(phrases.count());
    for (int p = 1; p <= phrases.count(); ++p) {
        const phrase_record& r = phrases[p];
        image.phrases[p] = {r.greater, r.lesser, r.follow_total, r.follow_head, r.context_head};
        sentence_key_into(r.text, image.keys[p]);
    }
}

// Records decoded one by one, by number.
template <typename Record, typename Bytes>
record_vector<Record> decoded(const record_vector<Bytes>& records, Record (*decode)(const Bytes&)) {
    record_vector<Record> out(records.count());
    for (int n = 1; n <= records.count(); ++n) out[n] = decode(records[n]);
    return out;
}

// The checks of the links, the tree and the lists on an image, after `problems`.
std::vector<knowledge_problem> checked(const knowledge_image& image,
                                       std::vector<knowledge_problem> problems) {
    checker check(image);
    check.problems = std::move(problems);
    check.check_links();
    check.check_tree();
    check.check_lists();
    return std::move(check.problems);
}

// What the counters alone show: no phrase 1, or a negative count.
std::vector<knowledge_problem> counter_problems(const counters& counts) {
    std::vector<knowledge_problem> problems;
    auto problem = [&](problem_kind kind, std::string text) {
        problems.push_back({data_file::counters, kind, 0, {}, std::move(text), false});
    };
    if (counts.phrase_count < 1)
        problem(problem_kind::phrase_count_below_one,
                "phrase_count " + n(counts.phrase_count) + " is below 1: there is no phrase 1");
    for (data_file file : {data_file::context, data_file::succession})
        if (counter_of(counts, file) < 0)
            problem(problem_kind::counter_negative, std::string(kind_of(file).name) + "_count " +
                                                        n(counter_of(counts, file)) +
                                                        " is negative");
    return problems;
}

// Each record file holding the records its counter names.
void length_problems(const record_file_lengths& lengths, const counters& counts,
                     std::vector<knowledge_problem>& problems) {
    for (const record_kind& kind : record_kinds) {
        const int count = counter_of(counts, kind.file);
        const int held = records_held(length_of(lengths, kind.file), kind.record_length);
        if (count > held)
            problems.push_back({kind.file,
                                problem_kind::file_too_short,
                                0,
                                {},
                                std::string(kind.name) + " file holds " + n(held) +
                                    " records, fewer than " + std::string(kind.name) + "_count " +
                                    n(count),
                                false});
    }
}

// The same problem found under other counters: the same fault at the same place, whatever
// the limits its text quotes.
bool same_problem(const knowledge_problem& a, const knowledge_problem& b) {
    return a.file == b.file && a.kind == b.kind && a.record == b.record && a.field == b.field;
}

}  // namespace

std::size_t knowledge_check::damage_count() const {
    std::size_t count = 0;
    for (const knowledge_problem& problem : problems) count += problem.repairable ? 0 : 1;
    return count;
}

std::vector<knowledge_problem> check_knowledge_base(const knowledge_files& files,
                                                    const counters& counts, check_scope scope) {
    std::vector<knowledge_problem> problems = counter_problems(counts);

    length_problems(measure_record_files(files), counts, problems);

    knowledge_image image = image_of_counts(counts);
    if (scope == check_scope::links_only)
        image.phrases = read_all_phrase_links(files, image.counts.phrase_count);
    else
        take_phrases(image, read_all_phrases(files, image.counts.phrase_count));
    image.contexts = read_all_contexts(files, image.counts.context_count);
    image.successions = read_all_successions(files, image.counts.succession_count);
    return checked(image, std::move(problems));
}

std::vector<knowledge_problem> check_base_image(const base_image& base, check_scope scope,
                                                const record_file_lengths* lengths) {
    std::vector<knowledge_problem> problems = counter_problems(base.counts);
    if (lengths) length_problems(*lengths, base.counts, problems);
    knowledge_image image = image_of_counts(base.counts);
    // An image holds every record its counters name (none for a negative counter).
    image.phrases = decoded(base.phrases, decode_phrase_links);
    if (scope == check_scope::whole) {
        image.keys.resize(base.phrases.count());
        for (int p = 1; p <= base.phrases.count(); ++p)
            sentence_key_into(phrase_text(base.phrases[p]), image.keys[p]);
    }
    image.contexts = decoded(base.contexts, decode_context);
    image.successions = decoded(base.successions, decode_succession);
    return checked(image, std::move(problems));
}

std::vector<knowledge_problem> check_base_links(base_links base) {
    std::vector<knowledge_problem> problems = counter_problems(base.counts);
    length_problems(base.lengths, base.counts, problems);
    knowledge_image image = image_of_counts(base.counts);
    image.phrases = std::move(base.phrases);
    image.contexts = decoded(base.contexts, decode_context);
    image.successions = decoded(base.successions, decode_succession);
    return checked(image, std::move(problems));
}

knowledge_check check_with_recovery(const knowledge_files& files, const counters& saved) {
    knowledge_check result;
    result.saved = saved;
    // The files are read once: the raise keeps the records it read, and the counters
    // only rise, so the records under the saved ones are the first of them.
    base_image image = recover_base_image(files, saved);
    result.recovered = image.counts;
    const record_file_lengths lengths = measure_record_files(files);
    result.problems = check_base_image(image, check_scope::whole, &lengths);
    if (!result.needs_repair()) return result;
    image.counts = saved;
    for_each_kind(image, [&](const record_kind& kind, auto& records) {
        records.resize(counter_of(saved, kind.file));
    });
    // Each problem of the damage stands for one found with the saved counters; the rest
    // are what the raise mends.
    std::vector<bool> matched(result.problems.size(), false);
    for (knowledge_problem& problem : check_base_image(image, check_scope::whole, &lengths)) {
        bool stays = false;
        for (std::size_t d = 0; d < matched.size() && !stays; ++d) {
            if (matched[d] || !same_problem(result.problems[d], problem)) continue;
            matched[d] = true;
            stays = true;
        }
        if (stays) continue;
        problem.repairable = true;
        result.problems.push_back(std::move(problem));
    }
    return result;
}

}  // namespace duvo
