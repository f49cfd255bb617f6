// duvokb merge: adds another knowledge base into this one. Phrases are united by sentence
// key; follow lists and context lists are united, this base's entries first in their
// order, then the other's new entries in theirs; counts and totals are added, saturating
// at 32767. The result is written as rebuild writes a base.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ostream>
#include <sys/stat.h>
#include <unordered_map>
#include <unordered_set>

#include "host/failure.h"
#include "host/owned_file.h"
#include "inspector/base_opening.h"
#include "inspector/inspector.h"
#include "inspector/listing.h"
#include "knowledge/knowledge_model.h"
#include "storage/base_replacement.h"
#include "storage/file_safety.h"
#include "storage/knowledge_base.h"
#include "storage/opened_base.h"
#include "storage/turn_journal.h"

namespace duvo {
namespace {

std::int16_t saturated_sum(long a, long b) {
    return static_cast<std::int16_t>(std::min<long>(a + b, largest_record_number));
}

// Identities of list entries and contexts in the merged base, for the count of new
// records: a follow entry of a phrase (0, owner, 0, phrase), a context (1, owner, before,
// 0), a follow entry of a context (2, owner, before, phrase). Phrase indices < 2^16.
std::uint64_t identity(std::uint64_t kind, int owner, int before, int phrase) {
    return kind << 48 | static_cast<std::uint64_t>(owner) << 32 |
           static_cast<std::uint64_t>(before) << 16 | static_cast<std::uint64_t>(phrase);
}

struct merge_plan {
    std::vector<int> index_of;  // the other's phrase i in the merged model; -1 = left out
    int included = 0;           // the other's phrases 0..included-1 are merged
    std::string full_file;      // the file that would have passed 32767, when some were left out
};

// Which of the other's phrases fit, in their record order: each with what it brings (its
// record when its key is new, the entries and contexts that name it and phrases before
// it), stopping at the first that would take a file past 32767 records.
merge_plan plan_merge(const knowledge_model& mine, const knowledge_model& other) {
    std::unordered_map<std::string, int> by_key;
    std::unordered_set<std::uint64_t> present;
    for (std::size_t i = 0; i < mine.phrases.size(); ++i) {
        const model_phrase& p = mine.phrases[i];
        const int o = static_cast<int>(i);
        by_key.emplace(p.key, o);
        for (const model_follow& f : p.follows) present.insert(identity(0, o, 0, f.phrase));
        for (const model_context& c : p.contexts) {
            present.insert(identity(1, o, c.before, 0));
            for (const model_follow& f : c.follows)
                present.insert(identity(2, o, c.before, f.phrase));
        }
    }
    // What each of the other's phrases brings is listed under the last phrase it names.
    struct item {
        std::uint64_t kind;
        int owner, before, phrase;  // the other's indices
    };
    std::vector<std::vector<item>> brought(other.phrases.size());
    for (std::size_t i = 0; i < other.phrases.size(); ++i) {
        const model_phrase& p = other.phrases[i];
        const int o = static_cast<int>(i);
        for (const model_follow& f : p.follows)
            brought[static_cast<std::size_t>(std::max(o, f.phrase))].push_back({0, o, 0, f.phrase});
        for (const model_context& c : p.contexts) {
            brought[static_cast<std::size_t>(std::max(o, c.before))].push_back({1, o, c.before, 0});
            for (const model_follow& f : c.follows)
                brought[static_cast<std::size_t>(std::max({o, c.before, f.phrase}))].push_back(
                    {2, o, c.before, f.phrase});
        }
    }

    merge_plan plan;
    plan.index_of.assign(other.phrases.size(), -1);
    counters used = records_needed(mine);
    int next_index = static_cast<int>(mine.phrases.size());
    for (std::size_t i = 0; i < other.phrases.size(); ++i) {
        auto known = by_key.find(other.phrases[i].key);
        const int index = known != by_key.end() ? known->second : next_index;
        plan.index_of[i] = index;
        long phrases = used.phrase_count + (known == by_key.end() ? 1 : 0);
        long contexts = used.context_count, successions = used.succession_count;
        std::vector<std::uint64_t> added;
        for (const item& it : brought[i]) {
            const std::uint64_t id =
                identity(it.kind, plan.index_of[static_cast<std::size_t>(it.owner)],
                         it.kind == 0 ? 0 : plan.index_of[static_cast<std::size_t>(it.before)],
                         it.kind == 1 ? 0 : plan.index_of[static_cast<std::size_t>(it.phrase)]);
            if (present.count(id) != 0) continue;
            added.push_back(id);
            ++(it.kind == 1 ? contexts : successions);
        }
        const char* full = phrases > largest_record_number       ? "phrase"
                           : contexts > largest_record_number    ? "context"
                           : successions > largest_record_number ? "succession"
                                                                 : nullptr;
        if (full) {
            plan.index_of[i] = -1;
            plan.full_file = full;
            break;
        }
        if (known == by_key.end()) {
            by_key.emplace(other.phrases[i].key, index);
            ++next_index;
        }
        present.insert(added.begin(), added.end());
        used = {static_cast<std::int16_t>(phrases), static_cast<std::int16_t>(contexts),
                static_cast<std::int16_t>(successions)};
        plan.included = static_cast<int>(i) + 1;
    }
    return plan;
}

// What merging did to the counts of entries both bases held.
struct raised_counts {
    long raised = 0;    // counts made higher
    long at_limit = 0;  // of those, or of the ones left as they were, now at 32,767
};

// The other's list added into `into`: counts of entries both hold added, new ones after.
void merge_follows(std::vector<model_follow>& into, std::int16_t& total,
                   const std::vector<model_follow>& from, std::int16_t from_total,
                   const std::vector<int>& index_of, raised_counts& raised) {
    bool any = false;
    std::unordered_map<int, std::size_t> place;
    for (std::size_t k = 0; k < into.size(); ++k) place.emplace(into[k].phrase, k);
    for (const model_follow& f : from) {
        const int phrase = index_of[static_cast<std::size_t>(f.phrase)];
        if (phrase < 0) continue;  // left out
        any = true;
        auto [at, added] = place.emplace(phrase, into.size());
        if (added)
            into.push_back({phrase, f.count});
        else {
            std::int16_t& count = into[at->second].count;
            const std::int16_t was = count;
            count = saturated_sum(count, f.count);
            raised.raised += count != was;
            raised.at_limit += count == largest_record_number;
        }
    }
    if (!any) return;
    // The other's total over the entries merged: all of them unless some were left out.
    long from_sum = 0, merged_sum = 0;
    for (const model_follow& f : from) {
        from_sum += f.count;
        if (index_of[static_cast<std::size_t>(f.phrase)] >= 0) merged_sum += f.count;
    }
    const long added = from_sum == merged_sum ? from_total : std::min<long>(from_total, merged_sum);
    total = saturated_sum(total, added);
}

knowledge_model merged_model(knowledge_model mine, const knowledge_model& other,
                             const merge_plan& plan, raised_counts& raised) {
    for (int i = 0; i < plan.included; ++i) {
        if (plan.index_of[static_cast<std::size_t>(i)] == static_cast<int>(mine.phrases.size())) {
            model_phrase added;
            added.record = other.phrases[static_cast<std::size_t>(i)].record;
            added.key = other.phrases[static_cast<std::size_t>(i)].key;
            mine.phrases.push_back(std::move(added));
        }
    }
    for (int i = 0; i < plan.included; ++i) {
        const model_phrase& from = other.phrases[static_cast<std::size_t>(i)];
        model_phrase& into =
            mine.phrases[static_cast<std::size_t>(plan.index_of[static_cast<std::size_t>(i)])];
        merge_follows(into.follows, into.follow_total, from.follows, from.follow_total,
                      plan.index_of, raised);
        for (const model_context& c : from.contexts) {
            const int before = plan.index_of[static_cast<std::size_t>(c.before)];
            if (before < 0) continue;
            auto at = std::find_if(into.contexts.begin(), into.contexts.end(),
                                   [&](const model_context& e) { return e.before == before; });
            if (at == into.contexts.end()) {
                into.contexts.push_back({before, 0, {}});
                at = into.contexts.end() - 1;
            }
            merge_follows(at->follows, at->follow_total, c.follows, c.follow_total, plan.index_of,
                          raised);
        }
    }
    return mine;
}

// The other base, read whole under its own lock, each record file once (the raise of its
// counters keeps what it read); nothing, with the reason on err.
std::optional<base_image> read_other_base(const file_calls& io, const opened_base& mine,
                                          const std::string& directory, std::string_view extension,
                                          std::ostream& err) {
    const std::string names = base_names(extension, directory);
    std::string why;
    std::optional<opened_base> other = open_read_only(extension, io, why, directory);
    if (!other) {
        err << "duvokb: " << why << "; nothing was merged\n";
        return std::nullopt;
    }
    base_closer closer{*other};
    struct stat a {
    }, b{};
    if (io.fstat(io.context, mine.files.phrase.fd, &a) == 0 &&
        io.fstat(io.context, other->files.phrase.fd, &b) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino) {
        err << "duvokb: " << names << " are this base itself; nothing was merged\n";
        return std::nullopt;
    }
    std::string change_name = change_file_name(extension);
    if (!directory.empty()) change_name = directory + "/" + change_name;
    std::string journal_name = turn_journal_name(extension);
    if (!directory.empty()) journal_name = directory + "/" + journal_name;
    struct stat change {};
    if (io.lstat(io.context, change_name.c_str(), &change) == 0 ||
        io.lstat(io.context, journal_name.c_str(), &change) == 0) {
        if (io.lstat(io.context, change_name.c_str(), &change) != 0) change_name = journal_name;
        err << "duvokb: a change to " << names << " was interrupted (" << change_name
            << " is there); open that base once with duvokb export or duvo to finish it; "
               "nothing was merged\n";
        return std::nullopt;
    }
    // The writer's lock keeps a conversation off the other base while it is read; it needs
    // the file open for writing. A base the user may only read is read when no writer holds it.
    const std::string other_phrase = file_in(directory, data_file::phrase, extension);
    safe_open_result for_lock = open_data_file(io, other_phrase, O_RDWR);
    owned_file writable_phrase(io, for_lock.fd);
    const bool free = writable_phrase.is_open()
                          ? io.lock(io.context, writable_phrase.fd, lock_write) == 0
                          : io.lock(io.context, other->files.phrase.fd, lock_test) == 0;
    if (!free) {
        if (errno != EWOULDBLOCK) {
            err << "duvokb: " << other_phrase << ": " << std::strerror(errno)
                << "; nothing was merged\n";
            return std::nullopt;
        }
        err << "duvokb: " << other_phrase << ": " << in_use_reason(io, other->files.phrase.fd)
            << "; nothing was merged\n";
        return std::nullopt;
    }
    raise_counters(*other, base_image_wanted::yes);
    base_image image = std::move(*other->image);
    std::vector<knowledge_problem> problems = check_base_image(image);
    if (!problems.empty()) {
        err << "duvokb: " << names << " are damaged (" << plain_text(problems.front().message)
            << "); nothing was merged\n";
        return std::nullopt;
    }
    return image;
}

}  // namespace

int merge_command(const file_calls& io, std::string_view extension,
                  const std::string& from_directory, std::string_view from_extension,
                  std::ostream& out, std::ostream& err) {
    std::optional<opened_base> base =
        open_for_change(io, extension, true, "nothing was merged", err);
    if (!base) return exit_unreadable;
    std::optional<base_image> other;
    try {
        other = read_other_base(io, *base, from_directory, from_extension, err);
    } catch (const failure& f) {
        err << "duvokb: " << failure_report(f) << "(" << failure_reason(f) << "): cannot read "
            << base_names(from_extension, from_directory) << "; nothing was merged\n";
    }
    if (!other) {
        close_base(*base);
        return exit_unreadable;
    }
    const knowledge_model mine = model_of(*base->image);
    const knowledge_model theirs = model_of(*other);
    const merge_plan plan = plan_merge(mine, theirs);
    raised_counts raised;
    const base_image result = balanced_image(merged_model(mine, theirs, plan, raised));
    const counters before = base->image->counts;
    if (!replace_base(*base, result, "merged", err)) return exit_problems;
    const std::string from_names = base_names(from_extension, from_directory);
    out << "merged " << from_names << '\n'
        << "added "
        << counters_text(
               {static_cast<std::int16_t>(result.counts.phrase_count - before.phrase_count),
                static_cast<std::int16_t>(result.counts.context_count - before.context_count),
                static_cast<std::int16_t>(result.counts.succession_count -
                                          before.succession_count)})
        << '\n'
        << "raised " << counted(raised.raised, "count") << " of entries both held";
    if (raised.at_limit > 0)
        out << " (" << counted(raised.at_limit, "count") << " now at the limit of 32,767)";
    out << '\n';
    if (plan.included < static_cast<int>(theirs.phrases.size())) {
        const model_phrase& first = theirs.phrases[static_cast<std::size_t>(plan.included)];
        out << "left out: the " << plan.full_file << " file would pass 32,767 records\n"
            << "  " << counted(static_cast<long>(theirs.phrases.size()) - plan.included, "phrase")
            << " from phrase " << plan.included + 1 << " (\""
            << plain_text(std::string(phrase_text(first.record)).substr(0, 30)) << "\") on\n"
            << "  and the entries and contexts that name them\n";
    }
    out << base->names << " now hold " << counters_text(result.counts) << '\n';
    return plan.included < static_cast<int>(theirs.phrases.size()) ? exit_problems : exit_done;
}

}  // namespace duvo
