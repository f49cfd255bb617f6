// duvokb on real knowledge bases in a temporary directory: check, show, dot and teach on a
// fresh base, after learning and on damaged bases; the rules by which teach reads a
// transcript; duvo answering what teach taught; and the program itself for Ctrl+C, a file
// that is not text and the command line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "console/text_normalisation.h"
#include "host/file_calls.h"
#include "init/initialise.h"
#include "inspector/inspector.h"
#include "inspector/listing.h"
#include "knowledge/answer_choice.h"
#include "knowledge/knowledge_state.h"
#include "knowledge/learning.h"
#include "storage/counters_file.h"
#include "storage/file_names.h"
#include "storage/knowledge_base.h"
#include "storage/records.h"
#include "testing/process_state.h"
#include "testing/shell_command.h"
#include "testing/temp_dir.h"
#include "testing/transcript_maker.h"

using namespace duvo;
using duvo::testing::file_bytes;
using duvo::testing::program_result;
using duvo::testing::put_file;
using duvo::testing::temp_dir;

namespace {

// Outcome of one command run inside the test process: the exit status the program would return,
// and what it wrote to each stream, kept apart so that a test can check that a refusal leaves
// standard output empty.
struct result {
    int status;
    std::string out;
    std::string err;
};

// Runs a command without starting a process, on the real file system. File names are relative, so
// the current directory decides which base is meant.
result duvokb(const std::vector<std::string>& arguments, const teach_options& options = {}) {
    std::ostringstream out, err;
    int status = run_duvokb(real_file_calls(), arguments, out, err, options);
    return {status, out.str(), err.str()};
}

// The record files are closed at once, so that nothing of this test process holds the base when a
// command opens it next.
void fresh_base(const std::string& extension = "") {
    knowledge_files files = create_knowledge_base(extension, real_file_calls());
    close_record_files(files);
}

// Each call overwrites talk.txt, which base_state does not look at; a test may therefore teach
// between two states and still compare the base alone.
result teach(const std::string& transcript, const std::string& extension = "",
             const teach_options& options = {}) {
    put_file("talk.txt", transcript);
    std::vector<std::string> arguments{"teach", "talk.txt"};
    // An empty extension is left out instead of passed on, so the plain base is tested through the
    // shortest command line, "teach talk.txt".
    if (!extension.empty()) arguments.push_back(extension);
    return duvokb(arguments, options);
}

// Everything of a knowledge base that a command could change: the bytes of the four
// files, and their inodes and modification times (saving the counters replaces the
// counters file by renaming a new one over it).
std::string base_state(const std::string& extension = "") {
    // Two equal states mean not only equal bytes but that nothing was rewritten: writing the same
    // bytes again would change the modification time, and a replacement by rename the inode.
    std::string state;
    for (data_file which :
         {data_file::phrase, data_file::context, data_file::succession, data_file::counters}) {
        const std::string name = data_file_name(which, extension);
        struct stat status {};
        if (stat(name.c_str(), &status) != 0) {
            // A missing file is part of the state instead of an error, so a test can delete a file
            // and still prove that a command did not create it again.
            state += name + " missing|";
            continue;
        }
        // Nanoseconds are included because a test runs well within one second. A directory in a
        // file's place is noted as such, since its bytes cannot be read.
        state += name + " " + std::to_string(status.st_ino) + " " +
                 std::to_string(status.st_mtim.tv_sec) + "." +
                 std::to_string(status.st_mtim.tv_nsec) + " " +
                 (S_ISREG(status.st_mode) ? file_bytes(name) : "not a file") + "|";
    }
    return state;
}

// The records of a base, read through files opened for reading only.
struct records_view {
    // Owned by the view and closed by its destructor. Copying is deleted because two views would
    // otherwise close the same descriptors. The counters file is not opened here; saved_counters
    // reads that one.
    knowledge_files files;
    explicit records_view(const std::string& extension = "") {
        files.io = &real_file_calls();
        files.extension = extension;
        files.phrase =
            owned_file(real_file_calls(),
                       open(data_file_name(data_file::phrase, extension).c_str(), O_RDONLY));
        files.context =
            owned_file(real_file_calls(),
                       open(data_file_name(data_file::context, extension).c_str(), O_RDONLY));
        files.succession =
            owned_file(real_file_calls(),
                       open(data_file_name(data_file::succession, extension).c_str(), O_RDONLY));
    }
    ~records_view() { close_record_files(files); }
    records_view(const records_view&) = delete;
    records_view& operator=(const records_view&) = delete;

    // "phrase:count" for each entry of a follow list, in list order.
    std::string follow_list(record_number head) const {
        std::string list;
        // The walk ends at link 0 and at nothing else, so the list must be a sound one. For phrase
        // 2 of the small transcript it visits succession records 2 and 6 and gives "3:1,5:2": list
        // order, not the order by count that show prints.
        for (record_number n = head; n != 0;) {
            succession_record entry = read_succession(files, n);
            if (!list.empty()) list += ",";
            list += std::to_string(entry.phrase) + ":" + std::to_string(entry.count);
            n = entry.next;
        }
        return list;
    }
    // The first-order list: what came after this phrase, whatever stood before it. pair_follows
    // gives the narrower list that also depends on the phrase before.
    std::string follows(record_number phrase) const {
        return follow_list(read_phrase(files, phrase).follow_head);
    }
    // The befores of the phrase's context list.
    std::string befores(record_number phrase) const {
        std::string list;
        // Each context record stands for one pair (before, phrase). An empty result means that the
        // phrase was stored without a known predecessor, as happens after a line that is not
        // stored.
        for (record_number n = read_phrase(files, phrase).context_head; n != 0;) {
            context_record context = read_context(files, n);
            if (!list.empty()) list += ",";
            list += std::to_string(context.before);
            n = context.next;
        }
        return list;
    }
    // What followed the pair (before, phrase).
    std::string pair_follows(record_number before, record_number phrase) const {
        for (record_number n = read_phrase(files, phrase).context_head; n != 0;) {
            context_record context = read_context(files, n);
            // An existing pair that nothing has followed gives "", while a pair that was never
            // learned gives "no pair", so a test can tell the two apart.
            if (context.before == before) return follow_list(context.follow_head);
            n = context.next;
        }
        return "no pair";
    }
    std::string text(record_number phrase) const { return read_phrase(files, phrase).text; }
};

// Reads the file and not a session's memory: while a duvo_session runs, the two differ until
// save_counters is called.
counters saved_counters(const std::string& extension = "") {
    return parse_counters(file_bytes(data_file_name(data_file::counters, extension))).value();
}

// duvo's side of a conversation on a base: the sentence learned, then the answer chosen.
struct duvo_session {
    // Files, counters and random generator of one run. The session owns the open files, which is
    // why it cannot be copied.
    knowledge_state state;
    explicit duvo_session(std::uint32_t seed) {
        opened_base base = open_knowledge_base("", real_file_calls());
        state.files = std::move(base.files);
        state.counts = base.counts;
        // A fixed seed makes the draws of choose_answer repeatable, so a test gives the same
        // result on each run.
        state.generator.state = seed;
    }
    // Closes the files without saving the counters. A session that ends here leaves the base like
    // a run that was stopped; a test that wants a proper end calls save_counters first.
    ~duvo_session() { close_record_files(state.files); }
    duvo_session(const duvo_session&) = delete;
    duvo_session& operator=(const duvo_session&) = delete;
    std::string answer(const std::string& line) {
        // The order matters: choose_answer gets no sentence, only the state, so it can answer this
        // line only after learn_sentence has entered it there.
        learn_sentence(state, sentence_key(line), line);
        return choose_answer(state);
    }
};

// Three short conversations: a reply that comes twice, so that "most frequent first" shows.
const std::string small_transcript =
    "Hello\nHow are you?\nFine, thanks.\n\nHello\nHi!\n\nHello\nHi!\n";

// Each conversation opens after the greeting, hence 3 for phrase 1 to phrase 2. The 7 successions
// are 4 first-order entries (1 to 2, 2 to 3, 2 to 5, 3 to 4) and 3 pair entries (after 1 and 2: 3
// and 5; after 2 and 3: 4). Phrases come in the order of their keys, so "HI" stands before "HI
// THERE"; followers come by falling count.
const std::string small_show =
    "DUVO1 to DUVO4: 5 phrases, 4 contexts, 7 successions\n"
    "\n"
    "phrase 4: Fine, thanks.\n"
    "  followed by nothing\n"
    "  pairs:\n"
    "    after phrase 3: How are you?\n"
    "      followed by nothing\n"
    "\n"
    "phrase 2: Hello\n"
    "  followed by (total 3):\n"
    "        2  phrase 5: Hi!\n"
    "        1  phrase 3: How are you?\n"
    "  pairs:\n"
    "    after phrase 1: HI THERE!\n"
    "      followed by (total 3):\n"
    "            2  phrase 5: Hi!\n"
    "            1  phrase 3: How are you?\n"
    "\n"
    "phrase 5: Hi!\n"
    "  followed by nothing\n"
    "  pairs:\n"
    "    after phrase 2: Hello\n"
    "      followed by nothing\n"
    "\n"
    "phrase 1: HI THERE!\n"
    "  followed by (total 3):\n"
    "        3  phrase 2: Hello\n"
    "  pairs: none\n"
    "\n"
    "phrase 3: How are you?\n"
    "  followed by (total 1):\n"
    "        1  phrase 4: Fine, thanks.\n"
    "  pairs:\n"
    "    after phrase 2: Hello\n"
    "      followed by (total 1):\n"
    "            1  phrase 4: Fine, thanks.\n";

// Only the 4 first-order entries become edges; the pair entries are left out, though the heading
// counts them among the 7 successions. Nodes come by number and edges in list order, so the edge
// of weight 1 from p2 stands before the one of weight 2.
const std::string small_dot =
    "digraph duvo {\n"
    "  // DUVO1 to DUVO4: 5 phrases, 4 contexts, 7 successions\n"
    "  node [shape=box];\n"
    "  p1 [label=\"1: HI THERE!\"];\n"
    "  p2 [label=\"2: Hello\"];\n"
    "  p3 [label=\"3: How are you?\"];\n"
    "  p4 [label=\"4: Fine, thanks.\"];\n"
    "  p5 [label=\"5: Hi!\"];\n"
    "  p1 -> p2 [label=\"3\", weight=3];\n"
    "  p2 -> p3 [label=\"1\", weight=1];\n"
    "  p2 -> p5 [label=\"2\", weight=2];\n"
    "  p3 -> p4 [label=\"1\", weight=1];\n"
    "}\n";

// The blocks of one phrase in small_show, for the commands that show only one.
std::string hello_block() {
    std::size_t begin = small_show.find("phrase 2: Hello");
    // The line feed in the search text finds the heading of phrase 5 and not the indented entry "2
    // phrase 5: Hi!" inside the block of Hello. The cut falls before the blank line, so the block
    // keeps its own last line end but no empty line after it.
    std::size_t end = small_show.find("\nphrase 5:");
    return "DUVO1 to DUVO4: 5 phrases, 4 contexts, 7 successions\n\n" +
           small_show.substr(begin, end - begin);
}

// A large transcript from the corpus excerpt (testing/transcript_maker.h).
std::string large_transcript(std::size_t wanted_lines) {
    const std::vector<std::string> lines = duvo::testing::corpus_excerpt_lines(DUVO_SOURCE_DIR);
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
    // nothing.
    EXPECT_GT(lines.size(), 300u);
    return duvo::testing::make_large_transcript(lines, wanted_lines);
}

}  // namespace

TEST(Inspector, FreshBaseIsSoundAndHoldsTheGreetingAlone) {
    temp_dir dir;
    fresh_base();
    // Taken before the first command and compared after the last, so one comparison covers check,
    // show and dot together.
    const std::string before = base_state();

    result check = duvokb({"check"});
    EXPECT_EQ(check.status, exit_done);
    // The greeting is phrase 1 from the start, which is why the numbers of learned phrases begin
    // at 2 in all these tests. The counts also show singular and plural: "1 phrase" but "0
    // contexts".
    EXPECT_EQ(check.out, "DUVO1 to DUVO4 are sound: 1 phrase, 0 contexts, 0 successions\n");

    result show = duvokb({"show"});
    EXPECT_EQ(show.status, exit_done);
    EXPECT_EQ(show.out,
              "DUVO1 to DUVO4: 1 phrase, 0 contexts, 0 successions\n"
              "\n"
              "phrase 1: HI THERE!\n"
              "  followed by nothing\n"
              "  pairs: none\n");

    result dot = duvokb({"dot"});
    EXPECT_EQ(dot.status, exit_done);
    EXPECT_EQ(dot.out,
              "digraph duvo {\n"
              "  // DUVO1 to DUVO4: 1 phrase, 0 contexts, 0 successions\n"
              "  node [shape=box];\n"
              "  p1 [label=\"1: HI THERE!\"];\n"
              "}\n");
    // Joined into one string, so that a word from one of the three commands on standard error is
    // enough to fail.
    EXPECT_EQ(check.err + show.err + dot.err, "");
    EXPECT_EQ(base_state(), before);
}

TEST(Inspector, ShowAndDotListWhatASmallTranscriptTaught) {
    temp_dir dir;
    fresh_base();
    ASSERT_EQ(teach(small_transcript).status, exit_done);
    // Taken after teaching, since teach itself changes the files; from here on the commands only
    // read.
    const std::string before = base_state();

    EXPECT_EQ(duvokb({"check"}).out,
              "DUVO1 to DUVO4 are sound: 5 phrases, 4 contexts, 7 successions\n");
    result show = duvokb({"show"});
    EXPECT_EQ(show.status, exit_done);
    EXPECT_EQ(show.out, small_show);
    result dot = duvokb({"dot"});
    EXPECT_EQ(dot.status, exit_done);
    EXPECT_EQ(dot.out, small_dot);

    // One phrase, by number or by any sentence with its key.
    EXPECT_EQ(duvokb({"show", "--phrase", "2"}).out, hello_block());
    EXPECT_EQ(duvokb({"show", "--phrase=2"}).out, hello_block());
    // The sentence is looked up by its key, so capitals and the exclamation mark make no
    // difference: "HELLO!" and the stored "Hello" share one key.
    EXPECT_EQ(duvokb({"show", "--sentence", "HELLO!"}).out, hello_block());
    // The first plain argument is the extension and the words after it are the sentence. An empty
    // extension is therefore needed to ask the plain base for a sentence in this form.
    EXPECT_EQ(duvokb({"show", "", "Hello!"}).out, hello_block());

    // A phrase that is not there counts as a problem found, not as an unreadable base: status
    // exit_problems, with standard output left empty.
    result unknown = duvokb({"show", "--sentence", "Goodbye"});
    EXPECT_EQ(unknown.status, exit_problems);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err, "duvokb: no phrase has the key \"GOODBYE\"\n");
    // The first number past the end: with 5 phrases in use, 6 is well formed on the command line
    // but has no record.
    result too_far = duvokb({"show", "--phrase", "6"});
    EXPECT_EQ(too_far.status, exit_problems);
    EXPECT_EQ(too_far.err, "duvokb: there is no phrase 6; DUVO1 to DUVO4 hold phrases 1 to 5\n");
    EXPECT_EQ(base_state(), before);
}

TEST(Inspector, CommandsUseTheBaseTheExtensionNames) {
    temp_dir dir;
    fresh_base();
    fresh_base("tst");
    // Two bases lie side by side in one directory. The plain one must stay untouched while its
    // neighbour is taught.
    const std::string plain = base_state();
    // The leading blanks are dropped, the rest is cut to three characters and put in capitals, so
    // "  tstxyz" reaches the same base as "tst" and "TST".
    ASSERT_EQ(teach(small_transcript, "  tstxyz").status, exit_done);
    EXPECT_EQ(base_state(), plain);
    EXPECT_EQ(saved_counters("TST"), (counters{5, 4, 7}));

    std::string dot = duvokb({"dot", "tst"}).out;
    std::string expected = small_dot;
    // 14 is the length of "DUVO1 to DUVO4", which occurs once in the listing; apart from the
    // names, both bases must give the same text.
    expected.replace(expected.find("DUVO1 to DUVO4"), 14, "DUVO1.TST to DUVO4.TST");
    EXPECT_EQ(dot, expected);
    EXPECT_EQ(duvokb({"check", "tst"}).out,
              "DUVO1.TST to DUVO4.TST are sound: 5 phrases, 4 contexts, 7 successions\n");
    // The two words after the extension are put together as one sentence, whose key is that of
    // "Fine, thanks.".
    EXPECT_EQ(duvokb({"show", "tst", "Fine", "thanks"}).status, exit_done);
}

TEST(Inspector, ShowAndDotIncludeWhatARunLeftBeyondTheSavedCounters) {
    temp_dir dir;
    fresh_base();
    ASSERT_EQ(teach(small_transcript).status, exit_done);
    // As a run stopped before saving leaves a base: the counters of an earlier end.
    write_counters_file(real_file_calls(), "DUVO4", {3, 2, 3});
    // 3, 2 and 3 are the counters as they stood after "Hello" and "How are you?": three phrases
    // with the greeting, the pairs (1, 2) and (2, 3), and the successions 1 to 2, 2 to 3 and (1,
    // 2) to 3.
    const std::string note =
        " (the counters file says 3 phrases, 2 contexts, 3 successions; the rest was learned "
        "by a run that did not save its counters)";
    std::string show = small_show;
    // The note goes at the end of the heading line. The rest of the listing must equal small_show,
    // so the records beyond the saved counters are shown like all others.
    show.insert(show.find('\n'), note);
    EXPECT_EQ(duvokb({"show"}).out, show);
    std::string dot = small_dot;
    // The search starts at the comment mark because the heading is the second line here; the note
    // must stay on that line to remain part of the DOT comment.
    dot.insert(dot.find('\n', dot.find("//")), note);
    EXPECT_EQ(duvokb({"dot"}).out, dot);
    // check tells of the stale counters, as what the next start repairs.
    result check = duvokb({"check"});
    // Stale counters are no damage, so the status stays exit_done although check has something to
    // tell.
    EXPECT_EQ(check.status, exit_done);
    EXPECT_NE(check.out.find("are sound once repaired"), std::string::npos) << check.out;
}

// While duvo runs, its counters wait for its end: check finds what it has learned as the
// next open would, says the base is in use, and reports no problem.
TEST(Inspector, CheckWhileAnotherProgramHoldsTheBaseSaysSoInsteadOfReportingItsCounters) {
    temp_dir dir;
    fresh_base();
    {
        // Stays open to the end of the block, so check meets a base that another user of the files
        // still holds.
        duvo_session running(7);
        for (const char* line : {"Hello", "How are you?", "Fine, thanks.", "Hello"})
            running.answer(line);
        result checked = duvokb({"check"});
        EXPECT_EQ(checked.status, exit_done) << checked.out;
        // The expected counts come from the session's memory, because the file does not have them
        // yet: check must have worked them out from the records.
        EXPECT_EQ(checked.out,
                  "DUVO1 to DUVO4 are in use by another program: what is shown may lag the running "
                  "program\nDUVO1 to DUVO4 are sound: " +
                      counters_text(running.state.counts) + "\n");
        // Still the counters of the fresh base: neither the session nor check has written the
        // file.
        EXPECT_EQ(saved_counters(), (counters{1, 0, 0}));
    }
}

// A duvoinit killed between its steps: check says the next open finishes the reset, and
// the next open does.
TEST(Inspector, CheckTellsOfAnInterruptedReset) {
    temp_dir dir;
    fresh_base();
    ASSERT_EQ(teach(small_transcript).status, exit_done);
    // The presence of this file marks a reset that has begun. The record files still hold the five
    // phrases, so the base is in the state between the steps.
    put_file("DUVO4.reset", encode_counters({1, 0, 0}));
    // check only reports the reset and leaves it alone; otherwise the open below would have
    // nothing to finish.
    result checked = duvokb({"check"});
    EXPECT_EQ(checked.status, exit_done);
    EXPECT_EQ(checked.out,
              "DUVO1 to DUVO4: a reset by duvoinit was interrupted; the next duvo, duvoinit or "
              "duvokb teach finishes it\n");
    opened_base base = open_knowledge_base("", real_file_calls());
    close_record_files(base.files);
    // The counts come from the reset file and not from the five phrases still taught before the
    // open. The removal of DUVO4.reset, checked next, keeps a later open from resetting again.
    EXPECT_EQ(base.counts, (counters{1, 0, 0}));
    EXPECT_FALSE(std::filesystem::exists("DUVO4.reset"));
    EXPECT_EQ(duvokb({"check"}).out,
              "DUVO1 to DUVO4 are sound: 1 phrase, 0 contexts, 0 successions\n");
}

TEST(Inspector, ShowAndDotWriteEveryTextSafely) {
    temp_dir dir;
    fresh_base();
    {
        // The records are written directly, without going through the rules by which teach reads a
        // line, so that a text with a backslash, an escape character and a byte above 127 gets
        // into the base.
        opened_base base = open_knowledge_base("", real_file_calls());
        // The links must fit together, or check would call the base damaged. Phrase 1 has phrase 2
        // as its greater branch, and a follow total of 1 whose list starts at succession 1.
        write_phrase(base.files, 1, phrase_record{"HI THERE!", 2, 0, 1, 1, 0});
        // The last field points to context 1, which names phrase 1 as the one before. Together
        // with succession 1 this is the least that makes phrase 2 a learned answer to the
        // greeting.
        write_phrase(base.files, 2, phrase_record{"Say \"hi\" \\ now\x82\x1b[2J", 0, 0, 0, 0, 1});
        write_context(base.files, 1, context_record{1, 0, 0, 0});
        write_succession(base.files, 1, succession_record{2, 1, 0});
        save_counters(base.files, {2, 1, 1});
    }
    EXPECT_EQ(duvokb({"check"}).status, exit_done);
    // Bytes that could upset a terminal appear as \x and two hexadecimal digits. A backslash of
    // the text is doubled, so that it cannot be mistaken for the start of such a code; quotation
    // marks stay as they are.
    EXPECT_EQ(duvokb({"show", "--phrase", "2"}).out,
              "DUVO1 to DUVO4: 2 phrases, 1 context, 1 succession\n"
              "\n"
              "phrase 2: Say \"hi\" \\\\ now\\x82\\x1B[2J\n"
              "  followed by nothing\n"
              "  pairs:\n"
              "    after phrase 1: HI THERE!\n"
              "      followed by nothing\n");
    std::string dot = duvokb({"dot"}).out;
    // Two layers of escaping: first the one show uses, then the one for a quoted DOT string. The
    // single backslash of the text becomes two and then four, the byte 1B becomes \x1B and then
    // \\x1B, and a quotation mark gets one backslash.
    EXPECT_NE(dot.find("  p2 [label=\"2: Say \\\"hi\\\" \\\\\\\\ now\\\\x82\\\\x1B[2J\"];\n"),
              std::string::npos)
        << dot;
}

TEST(Inspector, AfterAConversationWithDuvoEveryCommandAgrees) {
    temp_dir dir;
    fresh_base();
    {
        duvo_session duvo(12345);
        // Repeated lines make counts above 1 possible, so the sums below test more than the number
        // of entries.
        for (const char* line : {"Hello", "What is your name?", "Hello", "Tell me a story",
                                 "What is your name?", "I like stories", "Hello"}) {
            duvo.answer(line);
        }
        confirm_answer(duvo.state);
        // The session does not save when it ends. Without this line the counters would be stale,
        // and the loops below, which take their limits from the file, would miss what was learned.
        save_counters(duvo.state.files, duvo.state.counts);
    }
    const std::string before = base_state();
    const counters counts = saved_counters();
    EXPECT_EQ(duvokb({"check"}).status, exit_done);

    result show = duvokb({"show"});
    EXPECT_EQ(show.status, exit_done);
    result dot = duvokb({"dot"});
    EXPECT_EQ(dot.status, exit_done);
    records_view view;
    // Counted in int and narrowed for the call only, so the loop's end does not depend on the
    // range of record_number.
    for (int n = 1; n <= counts.phrase_count; ++n) {
        const auto p = static_cast<record_number>(n);
        // The line feed before "phrase" ties the match to a heading at the start of a line, since
        // list entries are indented. The raw text can be compared because these sentences hold
        // nothing that show or dot would escape.
        EXPECT_NE(show.out.find("\nphrase " + std::to_string(n) + ": " + view.text(p) + "\n"),
                  std::string::npos);
        EXPECT_NE(dot.out.find("  p" + std::to_string(n) + " [label=\"" + std::to_string(n) + ": " +
                               view.text(p) + "\"];\n"),
                  std::string::npos);
    }
    // As many edges as first-order entries, and their counts add up to the totals.
    int edges = 0, weight = 0, totals = 0;
    // Each edge carries "weight=" once, so its occurrences count the edges. The number starts 7
    // characters further on, and stoi stops at the closing bracket.
    for (std::size_t at = dot.out.find("weight="); at != std::string::npos;
         at = dot.out.find("weight=", at + 1)) {
        ++edges;
        weight += std::stoi(dot.out.substr(at + 7));
    }
    int entries = 0;
    for (int n = 1; n <= counts.phrase_count; ++n) {
        phrase_record record = read_phrase(view.files, static_cast<record_number>(n));
        totals += record.follow_total;
        std::string list = view.follow_list(record.follow_head);
        // A list of n entries holds n - 1 commas. An empty list has to be left out, as it would
        // otherwise count as one entry.
        if (!list.empty())
            entries += 1 + static_cast<int>(std::count(list.begin(), list.end(), ','));
    }
    EXPECT_EQ(edges, entries);
    EXPECT_EQ(weight, totals);
    EXPECT_EQ(base_state(), before);
}

TEST(Teach, LearnsEachLineAsTheAnswerToTheLineBeforeIt) {
    temp_dir dir;
    fresh_base();
    // 201 characters, 200 once the tab is dropped, then cut to 150: 100 x and 50 y. The order of
    // these two steps shows in the result, since cutting first would leave only 49 y.
    const std::string long_line = std::string(100, 'x') + "\t" + std::string(100, 'y');
    result taught = teach(
        "Hello\n"
        "\tHow are you?\r\n"       // tab and carriage return cannot be typed: dropped
        "bye.\n"                   // a command word: not stored, the history moves
        "Fine\n"                   // follows nothing: the line before was not stored
        "Do you like me, Duvo?\n"  // names the program: not stored
        "42!\n"                    // empty key: not stored
        "Good\n"
        "Very good\n"
        " \t \n"   // only blanks once the tab is dropped: a new conversation
        "Hello\n"  // after the greeting again
        + long_line +
        "\n"  // the tab dropped, then cut at 150
        // Differs from the line before only after 150 characters: the same phrase.
        + std::string(100, 'x') + std::string(50, 'y') +
        "zzz\n"
        "LINK");  // a command word, on a last line without a line end
    EXPECT_EQ(taught.status, exit_done) << taught.err;
    EXPECT_EQ(taught.out,
              "taught talk.txt: 13 lines (8 stored, 2 not stored, 2 command words, 1 blank\n"
              "line); DUVO1 to DUVO4 now hold 7 phrases, 5 contexts, 8 successions.\n");
    // Seven phrases are the greeting and six different texts. The five contexts are the pairs (1,
    // 2), (2, 3), (5, 6), (2, 7) and (7, 7). The eight successions are those same five steps at
    // first order, and three more after a known pair: (1, 2) to 3, (1, 2) to 7 and (2, 7) to 7.
    EXPECT_EQ(saved_counters(), (counters{7, 5, 8}));

    records_view view;
    EXPECT_EQ(view.text(2), "Hello");
    EXPECT_EQ(view.text(3), "How are you?");
    EXPECT_EQ(view.text(4), "Fine");
    EXPECT_EQ(view.text(5), "Good");
    EXPECT_EQ(view.text(6), "Very good");
    // Both long lines became this one phrase, which is why it is its own successor further down.
    EXPECT_EQ(view.text(7), std::string(100, 'x') + std::string(50, 'y'));

    EXPECT_EQ(view.follows(1), "2:2");  // both conversations open after the greeting
    // "Hello" opened both conversations, so its list holds the second line of each. The pair with
    // the greeting before it has the same followers, because "Hello" came after nothing else.
    EXPECT_EQ(view.follows(2), "3:1,7:1");
    EXPECT_EQ(view.pair_follows(1, 2), "3:1,7:1");
    EXPECT_EQ(view.follows(3), "");  // "bye." came after it, and is not stored
    EXPECT_EQ(view.befores(4), "");  // "Fine" came after a command word
    EXPECT_EQ(view.befores(5), "");  // "Good" came after a line with an empty key
    EXPECT_EQ(view.follows(5), "6:1");
    EXPECT_EQ(view.befores(6), "5");
    // The second long line followed the first, and both are phrase 7. With "Hello" before them,
    // the pair (2, 7) is followed by 7 as well.
    EXPECT_EQ(view.follows(7), "7:1");
    EXPECT_EQ(view.pair_follows(2, 7), "7:1");
    EXPECT_EQ(duvokb({"check"}).status, exit_done);
}

TEST(Teach, ThenDuvoAnswersTaughtLinesWithWhatFollowedThem) {
    temp_dir dir;
    fresh_base();
    const std::vector<std::pair<std::string, std::string>> exchanges{
        {"Good morning", "Good morning to you too."},
        {"What is your name?", "My name is not important."},
        {"Do you like music?", "I like every kind of music."},
        {"Where do you live?", "In the files of this directory."},
        {"Are you happy?", "Most of the time."},
        {"What time is it?", "Time for a talk."},
        {"Tell me a joke", "Why did the chicken cross the road?"},
        {"Can you swim?", "Only in a sea of words."},
    };
    std::string transcript;
    // The blank line ends each exchange, so each question is learned as an opening after the
    // greeting. That is the position in which a new session asks it below.
    for (const auto& [question, reply] : exchanges) transcript += question + "\n" + reply + "\n\n";
    // A longer conversation, where the second answer depends on the pair before it.
    transcript += "Knock knock\nWho is there?\nLettuce\nLettuce who?\n";
    ASSERT_EQ(teach(transcript).status, exit_done);

    int answered = 0, asked = 0;
    for (std::uint32_t seed = 1; seed <= 5; ++seed) {
        for (const auto& [question, reply] : exchanges) {
            // A new session for each question starts a new conversation, as in the transcript. The
            // seed includes the running number, so the questions of one round do not share their
            // draws.
            duvo_session duvo(seed * 7919 + static_cast<std::uint32_t>(asked));
            ++asked;
            if (duvo.answer(question) == reply) ++answered;
        }
        duvo_session duvo(seed);
        ++asked;
        // Both lines go to one session, since the second answer depends on the history. && stops
        // after a wrong first answer, because "Lettuce" would then no longer stand behind the
        // taught line.
        if (duvo.answer("Knock knock") == "Who is there?" &&
            duvo.answer("Lettuce") == "Lettuce who?") {
            ++answered;
        }
    }
    // Nine answers in ten come from what followed; the draws are fixed by the seeds.
    EXPECT_GE(answered, asked * 7 / 10) << answered << " of " << asked;
}

TEST(Teach, LearnsALargeTranscript) {
    temp_dir dir;
    fresh_base();
    const std::string transcript = large_transcript(100000);
    result taught = teach(transcript);
    ASSERT_EQ(taught.status, exit_done) << taught.err;
    // Position 0 means that the report begins with this text. The counts after the bracket depend
    // on the corpus and are left open.
    EXPECT_EQ(taught.out.find("taught talk.txt: 100000 lines ("), 0u) << taught.out;

    EXPECT_EQ(duvokb({"check"}).status, exit_done);
    counters counts = saved_counters();
    EXPECT_GT(counts.phrase_count, 1000);
    // The first question of the corpus, asked in many rounds, with its two answers.
    result shown = duvokb({"show", "--sentence", "What is AI?"});
    ASSERT_EQ(shown.status, exit_done);
    // The first line of a transcript taught to a fresh base gets number 2, right behind the
    // greeting. Its two answers therefore come as 3 and 4.
    EXPECT_NE(shown.out.find("phrase 2: What is AI?\n"), std::string::npos);
    // The two blanks before "phrase" match an entry in a list and not the heading of the answer's
    // own block.
    EXPECT_NE(shown.out.find("  phrase 3: Artificial Intelligence is the branch"),
              std::string::npos);
    EXPECT_NE(shown.out.find("  phrase 4: AI is the field of science"), std::string::npos);
}

TEST(Teach, StopsBetweenLinesWhenAskedAndSavesTheCounters) {
    temp_dir dir;
    fresh_base();
    // The type a signal handler may write to. The test sets the flag itself, so the stop comes at
    // a known line without a real signal.
    volatile std::sig_atomic_t stop = 0;
    teach_options options;
    options.stop = &stop;
    options.line_done = [&](std::size_t lines) {
        if (lines == 3) stop = SIGINT;
    };
    result taught = teach("One\nTwo\nThree\nFour\nFive\n", "", options);
    // 128 plus the signal number is the shell's convention for a program ended by a signal: 130
    // for SIGINT.
    EXPECT_EQ(taught.status, 128 + SIGINT);
    EXPECT_EQ(taught.out.find("interrupted after 3 lines; the counters are saved\n"), 0u);
    // Four phrases with the greeting; the pairs (1, 2), (2, 3) and (3, 4); and five successions,
    // three of first order and two after a pair.
    EXPECT_EQ(saved_counters(), (counters{4, 3, 5}));
    records_view view;
    EXPECT_EQ(view.text(4), "Three");
    // Nothing follows "Three": the stop left no half-learned step behind.
    EXPECT_EQ(view.follows(4), "");
    EXPECT_EQ(duvokb({"check"}).status, exit_done);
}

TEST(Teach, DrawsAProgressBarOnlyForLongTranscripts) {
    // The bar has 30 cells and rounds down: 25 of 100 lines would fill 7.5 cells and fill 7.
    EXPECT_EQ(progress_bar_text(25, 100),
              "teaching [#######.......................]  25%  25/100 lines");
    EXPECT_EQ(progress_bar_text(100, 100),
              "teaching [##############################] 100%  100/100 lines");

    temp_dir dir;
    fresh_base();
    std::ostringstream bar;
    teach_options options;
    options.progress_bar = &bar;
    // The limit itself still counts as short: 50 lines draw nothing, 51 do. The two calls of teach
    // below stand on either side of it.
    options.progress_bar_lines = 50;
    std::string fifty;
    for (int i = 0; i < 50; ++i)
        fifty += "Line " + std::string(1, static_cast<char>('a' + i % 26)) + "\n";
    ASSERT_EQ(teach(fifty, "", options).status, exit_done);
    EXPECT_EQ(bar.str(), "");

    ASSERT_EQ(teach(fifty + "One more\n", "", options).status, exit_done);
    // The first call drew nothing, so this is the output of the second alone and starts with its
    // first drawing.
    const std::string drawn = bar.str();
    // Each drawing starts with a carriage return and so covers the one before. The last one ends
    // with a line feed, so that the report begins on a line of its own.
    const std::string last = "\rteaching [##############################] 100%  51/51 lines\n";
    EXPECT_EQ(drawn.find("\rteaching [......"), 0u) << drawn;
    // The bar must hold more than its last drawing. The check also keeps the subtraction in the
    // next line from going below zero.
    ASSERT_GT(drawn.size(), last.size());
    EXPECT_EQ(drawn.substr(drawn.size() - last.size()), last);
}

TEST(Teach, RefusesWhatItCannotLearnAndWritesNothing) {
    temp_dir dir;
    fresh_base();
    const std::string before = base_state();

    // The length must be given, since the string would otherwise end at the NUL. "Hello" and its
    // line end take 6 bytes and "There" 5, so the NUL stands at offset 11; 9 more bytes make 21.
    put_file("binary.txt", std::string("Hello\nThere\0is a NUL\n", 21));
    result binary = duvokb({"teach", "binary.txt"});
    EXPECT_EQ(binary.status, exit_unreadable);
    EXPECT_EQ(binary.out, "");
    EXPECT_EQ(binary.err,
              "duvokb: binary.txt is not a text file (it holds a NUL byte at offset 11); "
              "nothing was learned\n");

    result missing = duvokb({"teach", "missing.txt"});
    EXPECT_EQ(missing.status, exit_unreadable);
    EXPECT_EQ(missing.err,
              "duvokb: cannot open missing.txt: No such file or directory; nothing was learned\n");
    // One comparison covers both refusals: a transcript is turned down before the base is written,
    // even though the first line of binary.txt would have been good.
    EXPECT_EQ(base_state(), before);

    std::filesystem::remove("DUVO3");
    // A new state is needed because the deletion itself changed the base. It records DUVO3 as
    // missing, so the comparison below also shows that teach did not create the file.
    const std::string without_succession = base_state();
    result no_base = teach("Hello\n");
    EXPECT_EQ(no_base.status, exit_unreadable);
    EXPECT_EQ(no_base.err, "duvokb: DUVO3: No such file or directory; nothing was learned\n");
    EXPECT_EQ(base_state(), without_succession);
}

TEST(Teach, AFullDiskStopsItWithTheFailureReportAndTheOldCounters) {
    temp_dir dir;
    fresh_base();
    const std::string counters_before = file_bytes("DUVO4");
    // In a child whose file-size limit lets the phrase file grow by one record only: the
    // second new phrase meets a full disk (a device such as /dev/full is refused at open).
    pid_t child = fork();
    if (child == 0) {
        // Passing the file-size limit raises this signal, which ends the process by default. Once
        // it is ignored, the write fails with EFBIG instead, and teach can report it.
        signal(SIGXFSZ, SIG_IGN);
        // The fresh phrase file is one record long, so two records leave room for one more. The
        // limit holds for each file the child writes, the two reports below included, which must
        // therefore stay short.
        const rlim_t limit = 2 * phrase_record_length;
        rlimit r{limit, limit};
        // A status that none of the checks expects, so a limit that could not be set is not taken
        // for a result of teach.
        if (setrlimit(RLIMIT_FSIZE, &r) != 0) _exit(97);
        result taught = teach("Hello\nThere\n");
        // The child's memory is not seen by the parent, so the two streams come back through
        // files.
        put_file("out.txt", taught.out);
        put_file("err.txt", taught.err);
        // _exit leaves at once, without the exit handlers and stream buffers the child inherited
        // from the test program; exit would run and flush them a second time.
        _exit(taught.status);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // exit_problems and not exit_unreadable: the transcript and the base were both accepted, and
    // the failure came while learning.
    EXPECT_EQ(WEXITSTATUS(status), exit_problems);
    EXPECT_EQ(file_bytes("out.txt"), "");
    // One line: the failure report, the system's reason, what became of the run.
    const std::string err = file_bytes("err.txt");
    EXPECT_EQ(err.find("duvokb: Error 61  at pgm-ctr:"), 0u) << err;
    EXPECT_NE(
        err.find(" (File too large): learning stopped part-way; DUVO1 to DUVO4 hold the first 0 "
                 "lines of the transcript\n"),
        std::string::npos)
        << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // The counters must match the records they count. With 0 lines in the base, the old ones are
    // still the right ones.
    EXPECT_EQ(file_bytes("DUVO4"), counters_before);
    // The batch could not even be written aside: it is gone, and the base is as it was.
    EXPECT_FALSE(std::filesystem::exists("DUVOC"));
    EXPECT_EQ(std::filesystem::file_size("DUVO1"), phrase_record_length);
}

TEST(Teach, ChangesNothingWhileAnotherProgramHoldsTheBase) {
    temp_dir dir;
    fresh_base();
    int holder = open("DUVO1", O_RDWR);
    ASSERT_GE(holder, 0);
    // The lock is taken through the same call table that the program uses, on a descriptor of the
    // test itself. That is why the message below speaks of "this process".
    ASSERT_EQ(duvo::real_file_calls().lock(nullptr, holder, duvo::lock_write), 0);
    const std::string before = base_state();
    result taught = teach("Hello\n");
    EXPECT_EQ(taught.status, exit_unreadable);
    EXPECT_EQ(taught.out, "");
    EXPECT_EQ(taught.err, "duvokb: DUVO1: in use by this process; nothing was learned\n");
    EXPECT_EQ(base_state(), before);
    // Looking needs no lock.
    EXPECT_EQ(duvokb({"check"}).status, exit_done);
    EXPECT_EQ(duvokb({"show"}).status, exit_done);
    // Closing the descriptor gives up the lock. The same command then succeeds, which shows that
    // the lock alone had stopped it.
    close(holder);
    EXPECT_EQ(teach("Hello\n").status, exit_done);
}

TEST(Inspector, DamagedBasesAreNamedByCheckAndShownAsFarAsTheyGo) {
    // One damaged base. The damage is done to the open record files, the counters are written
    // afterwards, and each text in named must occur in check's report.
    struct damage_case {
        const char* what;
        std::function<void(const knowledge_files&)> damage;
        counters counts;
        std::vector<std::string> named;  // in check's report
    };
    // The small transcript's base: phrase 2 "Hello" has the follow list 3 -> 6 (2: 1, 5: 2)
    // and the context 1, whose pair list is 3 -> 7; successions 1 to 7.
    const std::vector<damage_case> cases{
        {"a total above its list",
         [](const knowledge_files& f) {
             // The fields after the text are greater, less, follow_total, follow_head and
             // context_head. Only the total is changed: the list adds up to 1 + 2 = 3, not 9.
             write_phrase(f, 2, {"Hello", 5, 4, 9, 2, 1});
         },
         {5, 4, 7},
         {"phrase 2: follow_total 9"}},
        {"a follow list going round",
         [](const knowledge_files& f) {
             // Hello's list runs through succession records 2 and 6. Record 6 keeps phrase 5 and
             // count 2, but its last field now leads back to record 2 instead of ending the list
             // with 0.
             write_succession(f, 6, {5, 2, 2});
         },
         {5, 4, 7},
         {"succession 2"}},
        {"a tree link out of the file",
         [](const knowledge_files& f) {
             // With 5 phrases in use, 40 lies far outside the file. A command that followed the
             // link without a range check would read past the end.
             write_phrase(f, 2, {"Hello", 40, 4, 3, 2, 1});
         },
         {5, 4, 7},
         {"phrase 2: greater 40"}},
        {"two phrases with one key",
         [](const knowledge_files& f) {
             // Replaces "Hi!" by a text with the same key as phrase 2. The context link 4 is kept,
             // so the doubled key is what is wrong and not a lost context.
             write_phrase(f, 5, {"hello!", 0, 0, 0, 0, 4});
         },
         {5, 4, 7},
         {"phrases 2 and 5"}},
        {"counters larger than the files",
         [](const knowledge_files&) {},
         {9, 4, 9},
         {"phrase file holds 5 records, fewer than phrase_count 9",
          "succession file holds 7 records, fewer than succession_count 9"}},
        {"a succession file cut short",
         [](const knowledge_files& f) {
             // Keeps the first 3 of 7 records, while the counters still say 7. In a lambda, ASSERT
             // returns from the lambda only.
             ASSERT_EQ(f.io->ftruncate(f.io->context, f.succession.fd,
                                       3 * static_cast<off_t>(succession_record_length)),
                       0);
         },
         {5, 4, 7},
         {"succession file holds 3 records, fewer than succession_count 7"}},
    };
    for (const damage_case& c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir dir;
        fresh_base();
        ASSERT_EQ(teach(small_transcript).status, exit_done);
        {
            // The base is opened while it is still sound, and the counters are written last, after
            // the files are closed. No open that might refuse or repair the base comes between the
            // damage and check.
            opened_base base = open_knowledge_base("", real_file_calls());
            c.damage(base.files);
            close_record_files(base.files);
            write_counters_file(real_file_calls(), "DUVO4", c.counts);
        }
        const std::string before = base_state();
        result check = duvokb({"check"});
        EXPECT_EQ(check.status, exit_problems);
        for (const std::string& name : c.named) {
            EXPECT_NE(check.out.find(name), std::string::npos) << check.out;
        }
        EXPECT_NE(check.out.find("DUVO1 to DUVO4: "), std::string::npos) << check.out;
        // show and dot end, whatever the links.
        result show = duvokb({"show"});
        result dot = duvokb({"dot"});
        EXPECT_NE(show.out.find("phrase 1: HI THERE!"), std::string::npos);
        // The closing brace shows that dot finished its output, so even the graph of a damaged
        // base is a complete DOT text.
        EXPECT_EQ(dot.out.substr(dot.out.size() - 2), "}\n");
        // Every damage that check reports ends them with status 1 and says what it is.
        for (const result* listed : {&show, &dot}) {
            EXPECT_EQ(listed->status, exit_problems);
            // rfind with position 0 tries the start of the string only, so this is a test for a
            // prefix.
            EXPECT_EQ(listed->err.rfind("duvokb: DUVO1 to DUVO4 are damaged: ", 0), 0u)
                << listed->err;
        }
        EXPECT_EQ(base_state(), before);
    }
}

TEST(Inspector, ShowMarksWhereADamagedListBreaksOff) {
    temp_dir dir;
    fresh_base();
    ASSERT_EQ(teach(small_transcript).status, exit_done);
    {
        opened_base base = open_knowledge_base("", real_file_calls());
        write_succession(base.files, 6, {5, 2, 2});   // Hello's follow list goes round
        write_context(base.files, 1, {1, 3, 3, 30});  // and its context list leaves the file
        close_record_files(base.files);
    }
    result show = duvokb({"show", "--phrase", "2"});
    EXPECT_EQ(show.status, exit_problems);
    // The entries read before the break are still listed and sorted by count. Each mark names the
    // record whose link fails and where it leads, so the circle in one list does not keep the
    // other list from being shown.
    EXPECT_EQ(show.out,
              "DUVO1 to DUVO4: 5 phrases, 4 contexts, 7 successions\n"
              "\n"
              "phrase 2: Hello\n"
              "  followed by (total 3):\n"
              "        2  phrase 5: Hi!\n"
              "        1  phrase 3: How are you?\n"
              "    ! the list breaks off: succession record 6 links back to succession record 2 "
              "(a circle)\n"
              "  pairs:\n"
              "    after phrase 1: HI THERE!\n"
              "      followed by (total 3):\n"
              "            2  phrase 5: Hi!\n"
              "            1  phrase 3: How are you?\n"
              "    ! the list breaks off: context record 1 links to context record 30, outside "
              "the 4 in use\n");
    // Standard error names one problem, although two records are damaged, and sends the reader to
    // check for the rest.
    EXPECT_EQ(show.err,
              "duvokb: DUVO1 to DUVO4 are damaged: context 1: next 30 is not 0 or within 1..4; "
              "duvokb check names the problems\n");
    result dot = duvokb({"dot"});
    EXPECT_EQ(dot.status, exit_problems);
    EXPECT_NE(dot.out.find("  // the follow list breaks off: succession record 6 links back"),
              std::string::npos);
}

TEST(Inspector, FilesThatCannotBeReadEndCheckWithStatusTwo) {
    // A base that cannot be opened or understood at all, as opposed to one that can be read and is
    // damaged: no output, one message and status exit_unreadable.
    struct unreadable_case {
        const char* what;
        std::function<void()> damage;
        std::string message;
    };
    const std::vector<unreadable_case> cases{
        {"no succession file", [] { std::filesystem::remove("DUVO3"); },
         "duvokb: cannot open DUVO3: No such file or directory\n"},
        {"two counters only", [] { put_file("DUVO4", " 1  0\r\n"); },
         "duvokb: DUVO4 does not hold three counters from -32768 to 32767\n"},
        {"a counter out of range", [] { put_file("DUVO4", " 40000  0  0\r\n"); },
         "duvokb: DUVO4 does not hold three counters from -32768 to 32767\n"},
        {"a directory for a file",
         [] {
             // The file has to go first, because a directory cannot be created under a name that
             // is taken.
             std::filesystem::remove("DUVO2");
             std::filesystem::create_directory("DUVO2");
         },
         "duvokb: DUVO2 is a directory, not a file\n"},
    };
    for (const unreadable_case& c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir dir;
        fresh_base();
        c.damage();
        // Taken after the damage, so the comparison shows that none of the three commands tries to
        // mend what it cannot read. base_state copes with a missing file and with a directory.
        const std::string before = base_state();
        for (const char* command : {"check", "show", "dot"}) {
            result r = duvokb({command});
            EXPECT_EQ(r.status, exit_unreadable) << command;
            EXPECT_EQ(r.out, "") << command;
            EXPECT_EQ(r.err, c.message) << command;
        }
        EXPECT_EQ(base_state(), before);
    }
}

TEST(Inspector, CommandLine) {
    temp_dir dir;
    fresh_base();
    struct usage_case {
        std::vector<std::string> arguments;
        int status;
        std::string err;
    };
    // Ends all usage errors except one: without any argument, the full usage text appears instead.
    const std::string hint =
        "\nUsage: duvokb COMMAND [OPTION]... [--] [ext]\nTry 'duvokb --help' for more "
        "information.\n";
    // None of these command lines may get as far as touching the base, which the count at the end
    // of the test relies on.
    const std::vector<usage_case> cases{
        {{}, exit_unreadable, duvokb_usage()},
        {{"list"}, exit_unreadable, "duvokb: unknown command \"list\"" + hint},
        {{"check", "a", "b"}, exit_unreadable, "duvokb: check takes an extension only" + hint},
        {{"dot", "--phrase", "2"},
         exit_unreadable,
         "duvokb: unknown option '--phrase' for dot" + hint},
        {{"check", "-x"}, exit_unreadable, "duvokb: unknown option '-x' for check" + hint},
        {{"show", "-o", "f"}, exit_unreadable, "duvokb: unknown option '-o' for show" + hint},
        {{"--repair", "check"},
         exit_unreadable,
         "duvokb: unknown option '--repair'; the command comes first" + hint},
        {{"teach"}, exit_unreadable, "duvokb: teach needs the name of a transcript file" + hint},
        {{"teach", "a.txt", "x", "y"},
         exit_unreadable,
         "duvokb: teach takes a file and an extension only" + hint},
        {{"show", "--phrase", "two"},
         exit_unreadable,
         "duvokb: --phrase needs a phrase number from 1 to 32767, not \"two\"" + hint},
        {{"show", "--phrase", "0"},
         exit_unreadable,
         "duvokb: --phrase needs a phrase number from 1 to 32767, not \"0\"" + hint},
        {{"show", "--phrase"}, exit_unreadable, "duvokb: --phrase needs a value" + hint},
        {{"show", "--phrase", "1", "--sentence", "hi"},
         exit_unreadable,
         "duvokb: show takes one --phrase or sentence, not two" + hint},
        {{"show", "", "hi", "--phrase", "1"},
         exit_unreadable,
         "duvokb: show takes one --phrase or sentence, not two" + hint},
    };
    for (const usage_case& c : cases) {
        result r = duvokb(c.arguments);
        EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.arguments);
        EXPECT_EQ(r.out, "") << ::testing::PrintToString(c.arguments);
        EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.arguments);
    }
    // Help is given wherever the option stands, and before the other arguments are judged: "teach
    // --help" does not complain about the absent transcript. The text goes to standard output
    // here, and to standard error when the arguments are absent.
    for (std::vector<std::string> help : {std::vector<std::string>{"--help"},
                                          {"-h"},
                                          {"show", "--help"},
                                          {"teach", "--help"},
                                          {"check", "tst", "-h"}}) {
        result r = duvokb(help);
        EXPECT_EQ(r.status, exit_done);
        EXPECT_EQ(r.out, duvokb_usage());
    }
    // Accepted behind a command and an extension too, in which case the command is not carried
    // out: the version is the whole output.
    EXPECT_EQ(duvokb({"dot", "tst", "--version"}).out, "duvokb 1.2.0\n");
    // "--" ends the options: a transcript whose name begins with dashes.
    put_file("--help", "Hello\n");
    EXPECT_EQ(duvokb({"teach", "--", "--help"}).status, exit_done);
    // One line learned on a base that was still fresh: the greeting and "Hello", the pair of the
    // two and one succession.
    EXPECT_EQ(saved_counters(), (counters{2, 1, 1}));
}

// The program itself.

namespace {

program_result run_program(const std::string& arguments) {
    program_result result;
    // The arguments go through the shell, so a name with blanks would need quotes. Standard error
    // is joined to the output, and standard input is empty, so the program cannot wait for a
    // terminal.
    result.output = duvo::testing::run_command(
        std::string(DUVO_BIN_DIR) + "/duvokb " + arguments + " </dev/null 2>&1", &result.status);
    return result;
}

}  // namespace

TEST(Program, HelpAndStatusesOfTheCommands) {
    temp_dir dir;
    program_result help = run_program("--help");
    // The numbers are written out here instead of the names, as these are the values that a
    // calling script sees.
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.output, duvokb_usage());
    EXPECT_EQ(run_program("check").status, 2);  // no knowledge base here yet
    fresh_base();
    program_result check = run_program("check");
    EXPECT_EQ(check.status, 0);
    EXPECT_EQ(check.output, "DUVO1 to DUVO4 are sound: 1 phrase, 0 contexts, 0 successions\n");

    // Four bytes, given explicitly because of the NUL in second place.
    put_file("nul.txt", std::string("A\0B\n", 4));
    const std::string before = base_state();
    program_result refused = run_program("teach nul.txt");
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.output.find("is not a text file"), std::string::npos);
    EXPECT_EQ(base_state(), before);

    put_file("talk.txt", small_transcript);
    program_result taught = run_program("teach talk.txt");
    EXPECT_EQ(taught.status, 0);
    EXPECT_EQ(taught.output.find("teaching ["), std::string::npos);  // no terminal: no bar
    EXPECT_EQ(run_program("show").output, small_show);
}

TEST(Program, CtrlCStopsTeachBetweenLinesAndSavesTheCounters) {
    temp_dir dir;
    fresh_base();
    {
        // Far more than the program can learn before the signal comes.
        std::ofstream out("long.txt", std::ios::binary);
        const std::string round = "Hello\nHow are you?\nFine, thanks.\nAnd you?\nVery well.\n\n";
        // 400000 rounds of 6 lines are 2.4 million lines. The end of the block closes the stream,
        // so the file is complete before the child opens it.
        for (int i = 0; i < 400000; ++i) out << round;
    }
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Both streams go to a file, which the parent can read after the child has ended and which
        // cannot fill up and block it as a pipe could.
        int fd = open("output.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        std::string program = std::string(DUVO_BIN_DIR) + "/duvokb";
        execl(program.c_str(), "duvokb", "teach", "long.txt", static_cast<char*>(nullptr));
        // Reached only when execl fails; 127 is the status a shell gives for a command it cannot
        // run.
        _exit(127);
    }
    // The signal goes as soon as the program catches it: it then stops before the first
    // line or between two, and in both cases saves what it learned.
    const std::string status_file = "/proc/" + std::to_string(child) + "/status";
    // The steady clock is used because a change of the system time must not shorten or lengthen
    // the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool catching = false;
    while (!catching && std::chrono::steady_clock::now() < deadline) {
        // Opened anew in each round, so that each look reads the present state of the process.
        std::ifstream in(status_file);
        // SigCgt is a hexadecimal mask of the signals a process has handlers for, with signal n at
        // bit n - 1. SIGINT is 2, so the mask is shifted by 1 and its lowest bit tested. exec puts
        // handlers back to the default, so a set bit shows that duvokb has installed its own.
        for (std::string line; std::getline(in, line);)
            if (line.rfind("SigCgt:", 0) == 0)
                catching = (std::stoull(line.substr(7), nullptr, 16) >> (SIGINT - 1) & 1) != 0;
        if (!catching) std::this_thread::yield();
    }
    ASSERT_TRUE(catching) << "duvokb never caught SIGINT";
    kill(child, SIGINT);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Ending by the signal itself would mean that the handler was not in place; the program has to
    // exit of its own accord with 130.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 130) << file_bytes("output.txt");
    EXPECT_EQ(file_bytes("output.txt").find("interrupted "), 0u) << file_bytes("output.txt");
    // Whatever it had learned is covered by the counters it saved.
    EXPECT_EQ(duvokb({"check"}).status, exit_done) << duvokb({"check"}).out;
}

// A signal that arrives while teach is blocked writing its report (a full pipe) interrupts
// that write; the write carries on, and the report comes out whole with the usual status.
// All lines were taken before the signal, so it stops nothing.
TEST(Program, ASignalDuringABlockedWriteFailsNothing) {
    temp_dir dir;
    fresh_base();
    put_file("talk.txt", small_transcript);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    // The pipe full before the program starts, so its first write blocks.
    ASSERT_EQ(fcntl(report[1], F_SETFL, O_NONBLOCK), 0);
    std::string filler(4096, 'x');
    std::size_t filled = 0;
    // The pipe does not block here, so a write to the full pipe returns -1 and ends the loop. The
    // number of bytes is kept in order to take the filler off the output later.
    for (ssize_t put; (put = write(report[1], filler.data(), filler.size())) > 0;)
        filled += static_cast<std::size_t>(put);
    // Blocking is switched on again. The flag belongs to the open pipe that the child will share;
    // if it stayed, the child's write would fail at once instead of waiting.
    ASSERT_EQ(fcntl(report[1], F_SETFL, 0), 0);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only standard output goes to the full pipe. The two original descriptors are closed, so
        // the child holds the write end once, as its standard output.
        dup2(report[1], STDOUT_FILENO);
        close(report[0]);
        close(report[1]);
        std::string program = std::string(DUVO_BIN_DIR) + "/duvokb";
        execl(program.c_str(), "duvokb", "teach", "talk.txt", static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent must give up its own write end, or the read loop below would never see the end of
    // the pipe.
    close(report[1]);
    bool blocked = false;
    for (int tries = 0; tries < 1000 && !blocked; ++tries) {
        // Asks the system which call the child is in. Up to 1000 looks, 10 milliseconds apart,
        // allow about 10 seconds.
        blocked = duvo::testing::state_of_process(child).system_call == SYS_write;
        if (!blocked) usleep(10 * 1000);
    }
    // Not fatal, so that the test goes on to empty the pipe and collect the child even when this
    // fails.
    EXPECT_TRUE(blocked) << "teach never blocked in its write";
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) kill(child, signal_number);

    std::string output;
    char buffer[4096];
    // Reading makes room, and the interrupted write can go on. The pipe must be emptied before
    // waitpid, since a child blocked in its write would never end and both would wait for each
    // other.
    for (ssize_t got; (got = read(report[0], buffer, sizeof buffer)) > 0;)
        output.append(buffer, static_cast<std::size_t>(got));
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), exit_done);
    ASSERT_GE(output.size(), filled);
    // The filler was written first and is read first, so the report starts exactly at this offset.
    EXPECT_EQ(output.substr(filled).rfind("taught talk.txt: ", 0), 0u) << output.substr(filled);
    // The last line end has arrived too, so the report was not cut off at its tail.
    EXPECT_EQ(output.back(), '\n');
}
