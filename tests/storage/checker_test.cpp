// The checker over hand-made knowledge bases on real files: every problem is found, named
// with its record numbers, and nothing sound is reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "testing/test_seed.h"
#include "tests/reliability_fixture.h"

using namespace duvo;
using namespace duvo::testing;

namespace {

// One way to spoil the sound base: the name goes into the failure trace, damage changes the base
// in memory before it is written, and expected lists every message the checker must then give,
// knock-on problems included.
struct damage_case {
    const char* name;
    std::function<void(hand_made_base&)> damage;
    std::vector<std::string> expected;  // exactly these problems, in any order
};

// Used only for the text of a failed expectation: each message goes on an indented line of its
// own, and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += "  " + l + "\n";
    return text;
}

}  // namespace

// Guards against false alarms: each base here must give an empty list, so a checker that reports
// too much fails in this test even if it finds every real fault.
TEST(Checker, SoundBasesHaveNoProblems) {
    temp_dir dir;
    write_base(sound_base());
    EXPECT_EQ(problems_with(sound_base().counts_or_sizes()), std::vector<std::string>{});

    // A fresh base, and one reset by duvoinit over old records that now lie unreached
    // beyond the counters.
    hand_made_base fresh{{{"HI THERE!"}}, {}, {}, {}, {}};
    // One phrase and no contexts or successions: the counters 1, 0, 0 are the smallest that pass,
    // since phrase 1 must exist while the other two files may be empty.
    write_base(fresh);
    EXPECT_EQ(problems_with({1, 0, 0}), std::vector<std::string>{});
    hand_made_base reset = sound_base();
    // The whole record is replaced, not just its text, so the links and total of the old phrase 1
    // go too. Its old greater link, 3, would otherwise be out of range under a phrase_count of 1.
    reset.phrase(1) = {"HI THERE!"};
    // Only the counters shrink. The old phrases, contexts and successions are still written to the
    // files, and the checker must not report them as unreached.
    reset.counts = counters{1, 0, 0};
    write_base(reset);
    EXPECT_EQ(problems_with({1, 0, 0}), std::vector<std::string>{});
}

TEST(Checker, NamesEveryProblemWithItsRecordNumbers) {
    // Each case starts from the same sound base of 3 phrases, 3 contexts and 4 successions. Phrase
    // 1 has phrase 2 as lesser and 3 as greater; its follow list is successions 1 and 2, that of
    // phrase 2 is succession 3, and that of context 2 is succession 4. Phrase 3 owns contexts 2
    // and 3. A change to that base changes the expected numbers below.
    const std::vector<damage_case> cases = {
        {"a cycle in a follow list",
         [](hand_made_base& b) { b.succession(2).next = 1; },
         {"follow list of phrase 1 goes round: succession 1 comes again"}},
        {"a cycle in a context list",
         [](hand_made_base& b) { b.context(3).next = 2; },
         {"context list of phrase 3 goes round: context 2 comes again"}},
        {"a cycle in the tree",
         [](hand_made_base& b) { b.phrase(3).greater = 1; },
         {"phrase tree: phrase 3 (greater) links back to phrase 1, which is above it: the tree "
          "goes round"}},
        {"negative links",
         [](hand_made_base& b) {
             // A link may be 0, which ends a list or branch, so its message says "not 0 or
             // within"; the phrase of a succession must name a record, so 0 is not offered there.
             // -32768 is the lowest signed 16-bit number, which has no positive counterpart.
             b.phrase(2).lesser = -4;
             b.context(1).next = -1;
             b.succession(3).phrase = -32768;
         },
         {"phrase 2: lesser -4 is not 0 or within 1..3",
          "context 1: next -1 is not 0 or within 1..3",
          "succession 3: phrase -32768 is not within 1..3"}},
        {"links past the counters",
         [](hand_made_base& b) {
             // 5 is just one past the 4 successions, the nearest wrong value. A head that can't be
             // followed also cuts off its list: successions 1 and 2 are lost with phrase 1's head
             // and succession 4 with context 2's, so those three are reported as well.
             b.phrase(1).follow_head = 5;
             b.context(2).follow_head = 9;
         },
         {"phrase 1: follow_head 5 is not 0 or within 1..4",
          "context 2: follow_head 9 is not 0 or within 1..4", "succession 1 is in no follow list",
          "succession 2 is in no follow list", "succession 4 is in no follow list"}},
        {"a total of 0 with a non-empty list",
         [](hand_made_base& b) { b.phrase(1).follow_total = 0; },
         {"phrase 1: follow_total 0 is below 1 with a non-empty follow list"}},
        {"a total above the sum of its list",
         [](hand_made_base& b) { b.context(2).follow_total = 3; },
         {"context 2: follow_total 3 is above 2, the sum of its follow list"}},
        {"a total with an empty list",
         [](hand_made_base& b) { b.phrase(3).follow_total = 2; },
         {"phrase 3: follow_total 2 with an empty follow list"}},
        {"a count below 1",
         [](hand_made_base& b) {
             // Succession 3 is the whole follow list of phrase 2, so its count of 0 makes the sum
             // 0. The total is set to 0 with it: it is then not above the sum, and the one
             // complaint left about it is that a non-empty list needs a total of at least 1.
             b.succession(3).count = 0;
             b.phrase(2).follow_total = 0;
         },
         {"succession 3: count 0 is below 1",
          "phrase 2: follow_total 0 is below 1 with a non-empty follow list"}},
        {"one list running into another",
         [](hand_made_base& b) { b.succession(3).next = 2; },
         {"succession 2 is in the follow lists of phrase 1 and of phrase 2"}},
        {"a phrase twice in a follow list",
         [](hand_made_base& b) { b.succession(2).phrase = 2; },
         {"follow list of phrase 1 names phrase 2 twice (successions 1 and 2)"}},
        {"a before twice in a context list",
         [](hand_made_base& b) { b.context(3).before = 1; },
         {"context list of phrase 3 names before 1 twice (contexts 2 and 3)"}},
        {"a context with no before",
         [](hand_made_base& b) { b.context(1).before = 0; },
         {"context 1: before 0 is not within 1..3"}},
        {"keys out of order",
         [](hand_made_base& b) {
             // The two keys change sides of the root: "WHAT" now hangs on the lesser link and
             // "HELLO" on the greater one, so both children are wrong and each is reported against
             // phrase 1.
             b.phrase(2).text = "WHAT";
             b.phrase(3).text = "HELLO";
         },
         {"phrase tree: phrase 3 (key \"HELLO\") is out of order: it must sort after phrase 1 (key "
          "\"HI THERE\")",
          "phrase tree: phrase 2 (key \"WHAT\") is out of order: it must sort before phrase 1 (key "
          "\"HI THERE\")"}},
        {"a key twice",
         [](hand_made_base& b) { b.phrase(3).text = "Hi there."; },
         {"phrase tree: phrases 1 and 3 have the same key \"HI THERE\""}},
        {"a subtree linked twice",
         [](hand_made_base& b) { b.phrase(3).lesser = 2; },
         {"phrase tree: phrase 2 (key \"HELLO\") is out of order: it must sort after phrase 1 (key "
          "\"HI THERE\")",
          "phrase tree: phrase 2 is linked from phrase 1 (lesser) and from phrase 3"}},
        {"records in use that nothing links to",
         [](hand_made_base& b) {
             // With no counters set, the sizes of the vectors serve as counters, so the appended
             // records 4, 4 and 5 count as in use. Their own fields are valid, which leaves the
             // lack of any link to them as the one fault of each.
             b.phrases.push_back({"ZEBRA"});
             b.contexts.push_back({2, 0, 0, 0});
             b.successions.push_back({2, 1, 0});
         },
         {"phrase 4 is not in the phrase tree", "context 4 is in no context list",
          "succession 5 is in no follow list"}},
        {"counters larger than the files",
         [](hand_made_base& b) {
             // Records past the end of a file are checked as zeros. Successions 5 and 6 therefore
             // have phrase 0 and count 0, two faults each, while a zero phrase has valid links and
             // is reported only as outside the tree. The context counter matches its file and adds
             // nothing.
             b.counts = counters{5, 3, 6};
         },
         {"phrase file holds 3 records, fewer than phrase_count 5",
          "succession file holds 4 records, fewer than succession_count 6",
          "phrase 4 is not in the phrase tree", "phrase 5 is not in the phrase tree",
          "succession 5: phrase 0 is not within 1..5", "succession 5: count 0 is below 1",
          "succession 6: phrase 0 is not within 1..5", "succession 6: count 0 is below 1",
          "succession 5 is in no follow list", "succession 6 is in no follow list"}},
        {"counters below what the records use",
         [](hand_made_base& b) {
             // Phrase 3 still lies in the file but is no longer in use, so each link to it is out
             // of range. Its context list is not walked, which leaves contexts 2 and 3 in no list;
             // succession 4 is still reached through context 2 and is not reported.
             b.counts = counters{2, 3, 4};
         },
         {"phrase 1: greater 3 is not 0 or within 1..2",
          "succession 2: phrase 3 is not within 1..2", "succession 3: phrase 3 is not within 1..2",
          "context 2 is in no context list", "context 3 is in no context list"}},
        {"negative counters",
         [](hand_made_base& b) {
             // The lower limits differ: phrase_count must be at least 1, the other two at least 0.
             // With counters like these no record is in use, so no problem of a record is expected
             // beside the three.
             b.counts = counters{0, -2, -1};
         },
         {"phrase_count 0 is below 1: there is no phrase 1", "context_count -2 is negative",
          "succession_count -1 is negative"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case keeps the damaged files of one case out of the next.
        temp_dir dir;
        const hand_made_base b = write_changed_sound_base(c.damage);
        std::vector<std::string> found = problems_with(b.counts_or_sizes());
        // Looks each message up wherever it stands, so the order of the problems is left free
        // here; the next test checks the order.
        for (const auto& e : c.expected)
            EXPECT_NE(std::find(found.begin(), found.end(), e), found.end())
                << "missing: " << e << "\nfound:\n"
                << joined(found);
        // The lookups alone would let extra problems pass. As the expected messages of a case
        // differ from one another, equal sizes on top of them mean that nothing else was reported,
        // and nothing twice.
        EXPECT_EQ(found.size(), c.expected.size()) << joined(found);
    }
}

// A chain as deep as a file can hold, and random garbage: the walks neither recurse nor
// run for ever.
// `duvokb check` prints the problems as found: those of one record together, record by
// record, whatever checks of the kind find them.
TEST(Checker, TheProblemsOfOneRecordComeTogetherInRecordOrder) {
    temp_dir dir;
    // Counters two beyond the 4 successions give two records of zeros, each with two faults found
    // by different checks: the least that can show whether problems are grouped by record or by
    // check.
    const hand_made_base b = write_changed_sound_base([](hand_made_base& base) {
        base.counts = counters{5, 3, 6};
    });
    const std::vector<std::string> found = problems_with(b.counts_or_sizes());
    // Grouped by check, the order would be both phrase faults (5, 6) and then both count faults
    // (5, 6), and the search below would fail.
    const std::vector<std::string> in_order = {
        "succession 5: phrase 0 is not within 1..5", "succession 5: count 0 is below 1",
        "succession 6: phrase 0 is not within 1..5", "succession 6: count 0 is below 1"};
    // std::search needs the four messages side by side and in this order, but lets other problems
    // stand before and after them.
    EXPECT_NE(std::search(found.begin(), found.end(), in_order.begin(), in_order.end()),
              found.end())
        << joined(found);
}

// The first half needs a correct answer on the deepest tree; the second half mainly needs an
// answer at all, since a walk caught in a cycle would hang the test and one that recursed too deep
// would crash it.
TEST(Checker, DeepTreesAndGarbageEnd) {
    temp_dir dir;
    hand_made_base chain;
    // Gives each record number a key of its own that rises with the number, so that a chain of
    // greater links is in order. For 27 the digits come out as B, B, A, A and the key is "HI THERE
    // ZAABB". Four letters give 456,976 keys, more than the 16-bit record numbers can use.
    auto key_of = [](int k) {
        std::string text = "HI THERE Z";  // sorts after the root's key
        for (int digit = 0; digit < 4; ++digit) {
            text += static_cast<char>('A' + k % 26);
            k /= 26;
        }
        // The loop writes the lowest digit first. Turned round, text order agrees with number
        // order: 25 ends in "AAAZ" and 26 in "AABA". Unturned they would be "ZAAA" and "ABAA", and
        // 26 would sort before 25.
        std::reverse(text.end() - 4, text.end());
        return text;
    };
    // The root keeps the usual first phrase and links to record 2; its key is a prefix of all the
    // others, so it sorts before them.
    chain.phrases.push_back({"HI THERE!", 2});
    // Each phrase links to the next as its greater one, so the tree is a single branch as long as
    // the record numbers allow. The last link must be 0: one more would pass the largest record
    // number.
    for (int p = 2; p <= largest_record_number; ++p) {
        chain.phrases.push_back(
            {key_of(p), static_cast<std::int16_t>(p < largest_record_number ? p + 1 : 0)});
    }
    write_base(chain);
    EXPECT_EQ(problems_with(chain.counts_or_sizes()), std::vector<std::string>{});

    // The seed goes into the trace, so that a failing round can be made again from the same
    // numbers.
    const unsigned seed = test_seed(7);
    SCOPED_TRACE(seed_note(seed));
    std::mt19937 random(seed);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // About seven bytes in eight are 0 to 4, and the rest can be anything. Many fields then
        // hold small numbers that pass as links, which leads the walks into cycles and shared
        // lists; evenly random bytes would mostly be out of range and stop them at once.
        auto garbage = [&](std::size_t size) {
            std::string bytes(size, '\0');
            for (char& c : bytes)
                c = static_cast<char>(random() % 8 == 0 ? random() : random() % 5);
            return bytes;
        };
        // Each size is a whole number of records, from 0 to 59, so a file may also be empty.
        put_file("DUVO1", garbage(162 * (random() % 60)));
        put_file("DUVO2", garbage(10 * (random() % 60)));
        put_file("DUVO3", garbage(8 * (random() % 60)));
        // Counters from 0 to 69 can lie below or above what the files hold. Calls within braces
        // run from left to right, so one seed gives the same three counters each time.
        counters counts{static_cast<std::int16_t>(random() % 70),
                        static_cast<std::int16_t>(random() % 70),
                        static_cast<std::int16_t>(random() % 70)};
        // Random records are expected to break some rule each time; which one is not checked here.
        EXPECT_FALSE(problems_with(counts).empty());
    }
}

namespace duvo {
// GoogleTest finds this function by argument-dependent lookup, so it must stand in the namespace
// of knowledge_problem. The enums are cast to int to be printed as numbers.
void PrintTo(const knowledge_problem& p, std::ostream* out) {
    *out << "{file " << static_cast<int>(p.file) << ", kind " << static_cast<int>(p.kind)
         << ", record " << p.record << ", field \"" << p.field << "\", \"" << p.message << "\""
         << (p.repairable ? ", repairable}" : "}");
}
}  // namespace duvo

namespace {

// Gives the problems as whole values, with file, kind, record and field, where problems_with gives
// only their messages. The files are those in the current directory.
std::vector<knowledge_problem> problem_values(const counters& counts) {
    raw_files raw;
    return check_knowledge_base(raw.files, counts);
}

// The records that the bytes of the three files give under the counters, as an image in
// memory holds them (bytes beyond the end as zero), checked there.
std::vector<knowledge_problem> problems_in_memory(const counters& counts, std::string phrase_file,
                                                  std::string context_file,
                                                  std::string succession_file) {
    // Turns the bytes of one file into numbered records. It is a template because the three kinds
    // of record differ in size, and the size comes from the type.
    auto records = []<typename Bytes>(duvo::record_vector<Bytes>& into, std::string& bytes,
                                      int count) {
        // The counters may be negative, as in one case below. The later lines therefore ask the
        // vector for its count: a negative number cast to std::size_t would become a huge size.
        into.resize(count);
        // Cuts off what lies beyond the counter and fills what is missing with zeros. With 3
        // phrases in the file and a phrase_count of 5, records 4 and 5 become zeros, just as the
        // check of the files sees them.
        bytes.resize(static_cast<std::size_t>(into.count()) * sizeof(Bytes), '\0');
        // Records are numbered from 1 but bytes from 0, so record n starts at (n - 1) times the
        // record size.
        for (int n = 1; n <= into.count(); ++n)
            std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(n - 1) *
                                            static_cast<std::ptrdiff_t>(sizeof(Bytes)),
                        sizeof(Bytes), into[n].begin());
    };
    duvo::base_image image;
    // The counters go in as given, negative ones included; otherwise the check in memory could not
    // report them.
    image.counts = counts;
    records(image.phrases, phrase_file, counts.phrase_count);
    records(image.contexts, context_file, counts.context_count);
    records(image.successions, succession_file, counts.succession_count);
    return check_base_image(image);
}

// An image in memory has no file length, so this kind can come only from the check of the files
// and must go before the two are compared. The others keep their order, and the caller's own list
// is unchanged because the parameter is a copy.
std::vector<knowledge_problem> without_file_lengths(std::vector<knowledge_problem> problems) {
    std::erase_if(problems, [](const knowledge_problem& p) {
        return p.kind == problem_kind::file_too_short;
    });
    return problems;
}

}  // namespace

// A problem is a value: the file that holds it, its kind, its record and field, and one
// wording, the same whether the records are checked in their files or in memory.
TEST(Checker, AProblemIsTheSameValueInTheFilesAndInMemory) {
    using k = problem_kind;
    constexpr data_file phrase = data_file::phrase, context = data_file::context,
                        succession = data_file::succession, counters_file = data_file::counters;
    // Unlike expected in damage_case, named need not be complete: it fixes the file, kind, record
    // and field of the problems that matter, and the comparison of both checkers covers the rest.
    struct value_case {
        const char* name;
        std::function<void(hand_made_base&)> damage;
        std::vector<knowledge_problem> named;  // among the problems found
    };
    const std::vector<value_case> cases = {
        {"a cycle in a follow list",
         [](auto& b) { b.succession(2).next = 1; },
         {{succession, k::list_goes_round, 1, "",
           "follow list of phrase 1 goes round: succession 1 comes again"}}},
        {"a cycle in a context list",
         [](auto& b) { b.context(3).next = 2; },
         {{context, k::list_goes_round, 2, "",
           "context list of phrase 3 goes round: context 2 comes again"}}},
        {"a cycle in the tree",
         [](auto& b) { b.phrase(3).greater = 1; },
         {{phrase, k::tree_goes_round, 3, "greater",
           "phrase tree: phrase 3 (greater) links back to phrase 1, which is above it: the tree "
           "goes round"}}},
        {"links out of range",
         [](auto& b) {
             // One bad link in each file, so that the value must name the right file as well as
             // the right field: the numbers alone (records 2, 1 and 3) would not tell which file
             // is meant.
             b.phrase(2).lesser = -4;
             b.context(1).next = 9;
             b.succession(3).phrase = 0;
         },
         {{phrase, k::link_out_of_range, 2, "lesser",
           "phrase 2: lesser -4 is not 0 or within 1..3"},
          {context, k::link_out_of_range, 1, "next", "context 1: next 9 is not 0 or within 1..3"},
          {succession, k::link_out_of_range, 3, "phrase",
           "succession 3: phrase 0 is not within 1..3"}}},
        {"totals and counts",
         [](auto& b) {
             // Four different kinds of wrong number. Context 2 has a sum of 2, so a total of 3 is
             // one too many; phrase 3 has no follow list, so even a total of 2 is wrong. The two
             // zeros belong together, as succession 3 is all that phrase 2 has.
             b.succession(3).count = 0;
             b.phrase(2).follow_total = 0;
             b.context(2).follow_total = 3;
             b.phrase(3).follow_total = 2;
         },
         {{succession, k::count_below_one, 3, "count", "succession 3: count 0 is below 1"},
          {phrase, k::total_below_one, 2, "follow_total",
           "phrase 2: follow_total 0 is below 1 with a non-empty follow list"},
          {context, k::total_above_sum, 2, "follow_total",
           "context 2: follow_total 3 is above 2, the sum of its follow list"},
          {phrase, k::total_of_empty_list, 3, "follow_total",
           "phrase 3: follow_total 2 with an empty follow list"}}},
        {"one list running into another",
         [](auto& b) { b.succession(3).next = 2; },
         {{succession, k::in_two_lists, 2, "",
           "succession 2 is in the follow lists of phrase 1 and of phrase 2"}}},
        {"a phrase twice in a follow list",
         [](auto& b) { b.succession(2).phrase = 2; },
         {{succession, k::named_twice, 2, "phrase",
           "follow list of phrase 1 names phrase 2 twice (successions 1 and 2)"}}},
        {"a before twice in a context list",
         [](auto& b) { b.context(3).before = 1; },
         {{context, k::named_twice, 3, "before",
           "context list of phrase 3 names before 1 twice (contexts 2 and 3)"}}},
        {"a key twice",
         [](auto& b) { b.phrase(3).text = "Hi there."; },
         {{phrase, k::key_twice, 3, "text",
           "phrase tree: phrases 1 and 3 have the same key \"HI THERE\""}}},
        {"a subtree linked twice",
         [](auto& b) { b.phrase(3).lesser = 2; },
         {{phrase, k::key_out_of_order, 2, "text",
           "phrase tree: phrase 2 (key \"HELLO\") is out of order: it must sort after phrase 1 "
           "(key \"HI THERE\")"},
          {phrase, k::linked_twice, 2, "",
           "phrase tree: phrase 2 is linked from phrase 1 (lesser) and from phrase 3"}}},
        {"records in use that nothing links to",
         [](auto& b) {
             // The fault lies in the record as a whole and not in one of its values, so the field
             // is empty in all three problems.
             b.phrases.push_back({"ZEBRA"});
             b.contexts.push_back({2, 0, 0, 0});
             b.successions.push_back({2, 1, 0});
         },
         {{phrase, k::not_in_tree, 4, "", "phrase 4 is not in the phrase tree"},
          {context, k::in_no_list, 4, "", "context 4 is in no context list"},
          {succession, k::in_no_list, 5, "", "succession 5 is in no follow list"}}},
        {"counters larger than the files",
         [](auto& b) {
             // A short file is a fault of no single record, so its problem has record 0. These two
             // are dropped before the comparison with the check in memory, while phrase 4 must be
             // reported by both.
             b.counts = counters{5, 3, 6};
         },
         {{phrase, k::file_too_short, 0, "",
           "phrase file holds 3 records, fewer than phrase_count 5"},
          {succession, k::file_too_short, 0, "",
           "succession file holds 4 records, fewer than succession_count 6"},
          {phrase, k::not_in_tree, 4, "", "phrase 4 is not in the phrase tree"}}},
        {"negative counters",
         [](auto& b) {
             // Problems of the counters belong to the counters file and have record 0; the message
             // alone tells which counter is meant.
             b.counts = counters{0, -2, -1};
         },
         {{counters_file, k::phrase_count_below_one, 0, "",
           "phrase_count 0 is below 1: there is no phrase 1"},
          {counters_file, k::counter_negative, 0, "", "context_count -2 is negative"},
          {counters_file, k::counter_negative, 0, "", "succession_count -1 is negative"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        const hand_made_base b = write_changed_sound_base(c.damage);
        // The file-length problems are still in this list, since some of the named ones are of
        // that kind; they are taken out only for the comparison below.
        const std::vector<knowledge_problem> in_files = problem_values(b.counts_or_sizes());
        for (const knowledge_problem& named : c.named)
            EXPECT_NE(std::find(in_files.begin(), in_files.end(), named), in_files.end())
                << ::testing::PrintToString(named);
        // The damage made in memory, never written to a file.
        EXPECT_EQ(problems_in_memory(b.counts_or_sizes(), file_of(b.phrases, encode_phrase),
                                     file_of(b.contexts, encode_context),
                                     file_of(b.successions, encode_succession)),
                  without_file_lengths(in_files));
    }

    // Garbage as well: whatever the bytes, the two checkers find the same problems.
    const unsigned seed = test_seed(11);
    SCOPED_TRACE(seed_note(seed));
    std::mt19937 random(seed);
    // No damage is chosen here, so the rounds can reach mixtures of faults that the table above
    // does not list. What is compared is agreement, not a known answer.
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        temp_dir dir;
        auto garbage = [&](std::size_t size) {
            std::string bytes(size, '\0');
            for (char& c : bytes)
                c = static_cast<char>(random() % 8 == 0 ? random() : random() % 5);
            return bytes;
        };
        // The bytes are kept in strings because both checks need the same ones: they are first
        // written to the files and then given to the check in memory.
        const std::string files[3] = {garbage(162 * (random() % 40)), garbage(10 * (random() % 40)),
                                      garbage(8 * (random() % 40))};
        put_file("DUVO1", files[0]);
        put_file("DUVO2", files[1]);
        put_file("DUVO3", files[2]);
        // Counters go up to 44 and files to 39 records, so some rounds have records missing, which
        // tests the filling with zeros, and others have records left over, which tests the
        // cutting.
        const counters counts{static_cast<std::int16_t>(random() % 45),
                              static_cast<std::int16_t>(random() % 45),
                              static_cast<std::int16_t>(random() % 45)};
        const std::vector<knowledge_problem> in_files =
            without_file_lengths(problem_values(counts));
        // Asked after the length problems are gone, so that two empty lists can't pass as
        // agreement.
        EXPECT_FALSE(in_files.empty());
        // The strings are passed as copies, so the padding and cutting done in memory leave the
        // array as it was.
        EXPECT_EQ(problems_in_memory(counts, files[0], files[1], files[2]), in_files);
    }
}

// What the raise of lagging counters mends is marked repairable; a fault the raise leaves
// is damage only, though its text quotes the counters it was found under.
TEST(Checker, TheRaiseOfTheCountersMarksWhatItMends) {
    temp_dir dir;
    // Two faults of different sorts: with 3 phrases in the file, raising phrase_count from 2 to 3
    // brings phrase 3 back into use, but a link to 9 stays out of range.
    write_changed_sound_base([](auto& b) {
        b.phrase(2).lesser = 9;        // beyond every file: no raise reaches it
        b.counts = counters{2, 3, 4};  // phrase 3 left beyond the saved counters
    });
    raw_files raw;
    const knowledge_check check = check_with_recovery(raw.files, {2, 3, 4});
    // Only the phrase counter rises, to the 3 records of its file; the other two already matched
    // theirs.
    EXPECT_EQ(check.recovered, (counters{3, 3, 4}));
    // Counts only what can't be repaired. It is an ASSERT because the next line takes the first
    // problem, which must not be done on an empty list.
    ASSERT_EQ(check.damage_count(), 1u);
    // The damage stands first, before the repairable problems, and its range is 1..3: it was found
    // under the raised counters, where the repairable ones still say 1..2.
    EXPECT_EQ(check.problems.front(),
              (knowledge_problem{data_file::phrase, problem_kind::link_out_of_range, 2, "lesser",
                                 "phrase 2: lesser 9 is not 0 or within 1..3", false}));
    // These are the five problems that the same low counters give in the table of the second test.
    // Phrase 2 is not among them, so its bad link is reported once, as damage, and not a second
    // time with the old range.
    std::vector<std::string> repairable;
    for (const knowledge_problem& p : check.problems)
        if (p.repairable) repairable.push_back(p.message);
    EXPECT_EQ(repairable, (std::vector<std::string>{"phrase 1: greater 3 is not 0 or within 1..2",
                                                    "succession 2: phrase 3 is not within 1..2",
                                                    "succession 3: phrase 3 is not within 1..2",
                                                    "context 2 is in no context list",
                                                    "context 3 is in no context list"}));
}
