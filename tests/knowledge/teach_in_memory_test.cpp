// duvokb teach learns in memory and writes in batches: the files end byte for byte as
// the same learning through the record files leaves them (duvo's), on a fresh base and on
// a taught one, a full file is named, and memory follows the records in use, not the
// lengths of the files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include "knowledge/image_learning.h"
#include "knowledge/knowledge_state.h"
#include "storage/knowledge_base.h"
#include "testing/teach_through_files.h"
#include "testing/transcript_maker.h"
#include "tests/base_commands_fixture.h"

using namespace duvo;
using namespace duvo::testing;

namespace {

std::string base_files(const std::string& extension) {
    std::string all;
    for (data_file f :
         {data_file::phrase, data_file::context, data_file::succession, data_file::counters})
        all += file_bytes(data_file_name(f, extension)) + "|";
    return all;
}

// The transcripts learned one after the other by learn_sentence through the record files,
// as duvo learns, each from the greeting as teach starts; the summary of each.
std::vector<teach_summary> teach_through_the_files(const std::vector<std::string>& transcripts,
                                                   const std::string& extension) {
    make_fresh_base(extension);
    std::vector<teach_summary> summaries;
    for (const std::string& transcript : transcripts) {
        opened_base base = open_knowledge_base(extension, real_file_calls());
        knowledge_state state;
        state.files = std::move(base.files);
        state.counts = base.counts;
        summaries.push_back(teach_transcript_through_files(state, transcript));
        save_counters(state.files, state.counts);
        close_record_files(state.files);
    }
    return summaries;
}

// What a summary says, field by field.
std::string summary_fields(const teach_summary& s) {
    return std::to_string(s.lines) + " lines, " + std::to_string(s.stored) + " stored, " +
           std::to_string(s.not_stored) + " not, " + std::to_string(s.command_words) +
           " commands, " + std::to_string(s.conversations) + " blank, " +
           std::to_string(s.not_stored_wholly) + " without room, " + s.filled_kind + " file " +
           s.filled_file + " full after line " + std::to_string(s.filled_after_line);
}

std::string file_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The whole conversation corpus beside the source tree (as bench/run finds it), or the
// one DUVO_CORPUS names; empty when there is none.
std::string shared_corpus() {
    const char* named = std::getenv("DUVO_CORPUS");
    const std::filesystem::path file =
        named ? std::filesystem::path(named)
              : std::filesystem::path(DUVO_SOURCE_DIR) / "../shared/corpus/conversations.txt";
    return std::filesystem::is_regular_file(file) ? file_text(file) : std::string();
}

TEST(TeachInMemory, WritesTheSameFilesAsLearningThroughThem) {
    // A line after itself: its count, its total and the pair's reach 32767 and stop.
    std::string saturating;
    for (int i = 0; i < 33000; ++i) saturating += "Again\n";
    saturating += "Other\nAgain\nOther\n";
    const std::string excerpt = file_text(std::filesystem::path(DUVO_SOURCE_DIR) /
                                          "tests/data/corpus/conversations-excerpt.txt");
    ASSERT_FALSE(excerpt.empty()) << "the corpus excerpt is missing";
    struct lesson {
        std::string what;
        // Taught one after the other, each by a teach of its own.
        std::vector<std::string> transcripts;
    };
    std::vector<lesson> lessons = {
        {"the corpus excerpt as it is, twice", {excerpt, excerpt}},
        {"the corpus, varied",
         {make_large_transcript(corpus_excerpt_lines(DUVO_SOURCE_DIR), 20000)}},
        {"more lines than the files hold", {different_lines(34000) + "\n" + different_lines(100)}},
        {"counts and totals that reach 32767", {saturating}},
        {"leading blanks, command words, the program's name",
         {"  Hello\nbye\n   Hello\n\n  Indented\nDo you like me, Duvo?\n  "
          "Indented\nlink\nsomething\n"}},
    };
    if (const std::string corpus = shared_corpus(); !corpus.empty()) {
        lessons.push_back({"the whole corpus, then the excerpt on it", {corpus, excerpt}});
    } else {
        std::cout << "[   NOTE   ] no shared conversation corpus beside the source tree "
                     "(DUVO_CORPUS names one): only the excerpt is taught as it is\n";
    }
    for (const lesson& l : lessons) {
        SCOPED_TRACE(l.what);
        temp_dir dir;
        const std::vector<teach_summary> through_the_files =
            teach_through_the_files(l.transcripts, "ref");
        {
            // The same summaries, line for line, from the learning in memory.
            make_fresh_base("sum");
            opened_base fresh = open_knowledge_base("sum", real_file_calls());
            image_learner learner = start_learning(read_base_image(fresh.files, fresh.counts));
            close_record_files(fresh.files);
            for (std::size_t t = 0; t < l.transcripts.size(); ++t) {
                learner.history = conversation_history{};
                const teach_summary in_memory = teach_transcript_in_memory(
                    learner, l.transcripts[t], "ref", {}, [](image_learner&, std::size_t) {});
                EXPECT_EQ(summary_fields(in_memory), summary_fields(through_the_files[t]));
            }
        }
        if (l.transcripts.front() == saturating) {
            const std::string successions = file_bytes("DUVO3.REF");
            EXPECT_NE(successions.find(std::string("\xff\x7f", 2)), std::string::npos)
                << "no count reached 32767";
        }
        for (std::size_t batch : {std::size_t{0}, std::size_t{997}}) {
            SCOPED_TRACE("batch " + std::to_string(batch));
            make_fresh_base("mem");
            teach_options options;
            options.batch_lines = batch;
            for (const std::string& transcript : l.transcripts) {
                command_result taught = teach_text(transcript, "mem", options);
                ASSERT_TRUE(taught.status == exit_done || taught.status == exit_not_all_stored)
                    << taught.err;
            }
            EXPECT_TRUE(base_files("mem") == base_files("ref")) << "the files differ";
        }
    }
}

// The calls that change files, in order, as "pwrite FD", "fsync FD", "open NAME" and
// "write SIZE".
struct recording {
    const file_calls* below = &real_file_calls();
    std::vector<std::string> calls;
};

file_calls recording_calls(recording& r) {
    file_calls c = forwarding_calls(r);
    c.open = [](void* k, const char* path, int flags, mode_t mode) {
        recording& r = *static_cast<recording*>(k);
        if (flags & O_CREAT) r.calls.push_back("open " + std::string(path));
        return r.below->open(r.below->context, path, flags, mode);
    };
    c.pwrite = [](void* k, int fd, const void* buffer, size_t n, off_t at) {
        recording& r = *static_cast<recording*>(k);
        r.calls.push_back("pwrite " + std::to_string(fd));
        return r.below->pwrite(r.below->context, fd, buffer, n, at);
    };
    c.write = [](void* k, int fd, const void* buffer, size_t n) {
        recording& r = *static_cast<recording*>(k);
        r.calls.push_back("write " + std::to_string(n));
        return r.below->write(r.below->context, fd, buffer, n);
    };
    c.fsync = [](void* k, int fd) {
        recording& r = *static_cast<recording*>(k);
        r.calls.push_back("fsync " + std::to_string(fd));
        return r.below->fsync(r.below->context, fd);
    };
    return c;
}

TEST(TeachInMemory, NewRecordsAreOnTheDiskBeforeTheChangeFileAndNotInIt) {
    temp_dir dir;
    make_fresh_base();
    ASSERT_EQ(teach_text(different_lines(50)).status, exit_done);
    put_file("more.txt", different_lines(400, 50));
    recording r;
    const file_calls io = recording_calls(r);
    std::ostringstream out, err;
    ASSERT_EQ(teach_command(io, "more.txt", "", out, err), exit_done) << err.str();
    // Each record file written before the change file is made is flushed before it too.
    const auto change = std::find(r.calls.begin(), r.calls.end(), "open DUVOC");
    ASSERT_NE(change, r.calls.end());
    ASSERT_NE(change, r.calls.begin()) << "no record was written before the change file";
    for (auto call = r.calls.begin(); call != change; ++call) {
        if (call->rfind("pwrite ", 0) != 0) continue;
        const std::string flush = "fsync " + call->substr(7);
        EXPECT_NE(std::find(call, change, flush), change)
            << *call << " is not flushed before the change file";
    }
    // The change file holds the few records rewritten (a phrase record is 162 bytes), not
    // the 400 new phrases.
    ASSERT_TRUE(change + 1 != r.calls.end() && change[1].rfind("write ", 0) == 0);
    EXPECT_LT(std::stoul(change[1].substr(6)), 40u * phrase_record_length) << change[1];
    EXPECT_EQ(duvokb_run({"check"}).status, exit_done);
}

TEST(TeachInMemory, SaysWhichFileFilledAfterWhichLine) {
    temp_dir dir;
    make_fresh_base();
    // Each line takes a phrase, a context and two successions (one for the pair), the first
    // only one succession: the succession file fills with line 16384.
    command_result taught = teach_text(different_lines(20000));
    ASSERT_EQ(taught.status, exit_not_all_stored) << taught.err;
    std::string said = taught.out;
    std::replace(said.begin(), said.end(), '\n', ' ');
    EXPECT_NE(
        said.find("The succession file DUVO3 is full: it reached 32,767 records with line 16384 "
                  "of lesson.txt. 3616 lines could not be stored wholly for want of room."),
        std::string::npos)
        << taught.out;
    EXPECT_EQ(duvokb_run({"check"}).status, exit_done);
}

TEST(TeachInMemory, ASparseTerabytePhraseFileTakesNoMoreMemoryThanItsRecordsInUse) {
    temp_dir dir;
    make_fresh_base();
    ASSERT_EQ(teach_text("Hello\nThere\n").status, exit_done);
    {
        int fd = open("DUVO1", O_WRONLY);
        ASSERT_GE(fd, 0);
        if (ftruncate(fd, off_t{1} << 40) != 0) {
            close(fd);
            GTEST_SKIP() << "this file system holds no sparse 1 TB file";
        }
        close(fd);
    }
    put_file("more.txt", make_large_transcript(corpus_excerpt_lines(DUVO_SOURCE_DIR), 5000));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::ostringstream out, err;
        _exit(teach_command(real_file_calls(), "more.txt", "", out, err));
    }
    int status = 0;
    struct rusage usage {};
    ASSERT_EQ(wait4(child, &status, 0, &usage), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), exit_done);
    // A few MB for the records and the transcript; the file's length would be a terabyte.
    EXPECT_LT(usage.ru_maxrss, 200 * 1024) << "KiB";
    EXPECT_EQ(std::filesystem::file_size("DUVO1"), std::uintmax_t{1} << 40);
    EXPECT_EQ(duvokb_run({"check"}).status, exit_done) << duvokb_run({"check"}).out;
}

TEST(TeachInMemory, ADamagedBaseIsRefusedAndNothingIsWritten) {
    temp_dir dir;
    make_fresh_base();
    ASSERT_EQ(teach_text("Hello\nThere\n").status, exit_done);
    // Phrase 2's greater link pointing at the root: the tree goes round.
    std::string phrases = file_bytes("DUVO1");
    phrases[phrase_record_length + 150] = 1;
    put_file("DUVO1", phrases);
    const std::string before = base_files("");
    command_result refused = teach_text("More\n");
    EXPECT_EQ(refused.status, exit_unreadable);
    EXPECT_NE(refused.err.find("damaged"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("; nothing was learned\n"), std::string::npos) << refused.err;
    EXPECT_EQ(base_files(""), before);
}

}  // namespace
