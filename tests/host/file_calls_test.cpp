// The helpers over the file calls: the whole-file read that the counters, the token, the
// transcripts and the journal are read with.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "host/memory_files.h"
#include "host/owned_file.h"

using namespace duvo;

TEST(FileCalls, ReadAllReadsToTheEndOrTheLimit) {
    std::string large(200000, '\0');
    // The repeating alphabet gives neighbouring bytes different values, so a piece dropped or read
    // twice between reads shows up unless its length is a multiple of 26.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
    struct read_case {
        const char* what;
        std::string bytes;
        // Bounds only what this call appends: with "kept|" already in the text and a limit of 4,
        // "abcdef" leaves "kept|abcd", nine characters.
        std::size_t most;
        std::string expected;
    } cases[] = {
        {"an empty file", "", 64, ""},
        {"a short file", "12 0 0\r\n", 64, "12 0 0\r\n"},
        {"a file of exactly the limit", "abcd", 4, "abcd"},
        {"a file beyond the limit: no more than it", "abcdef", 4, "abcd"},
        {"one more than the limit tells a long file", "abcdef", 5, "abcde"},
        {"a file of many reads", large, large.size() + 1, large},
        {"a file of many reads cut short", large, 70000, large.substr(0, 70000)},
        {"no bytes wanted", "abc", 0, ""},
    };
    for (const read_case& c : cases) {
        SCOPED_TRACE(c.what);
        memory_files disk;
        const file_calls io = memory_file_calls(disk);
        put_file(disk, "F", c.bytes);
        owned_file file(io, io.open(io.context, "F", O_RDONLY, 0));
        ASSERT_TRUE(file.is_open());
        std::string text = "kept|";  // appended to, never replaced
        // True even when the limit cuts the file short; a caller learns of the excess only by
        // asking for one byte more than it accepts.
        EXPECT_TRUE(read_all(io, file.fd, text, c.most));
        EXPECT_EQ(text, "kept|" + c.expected);
    }
}

TEST(FileCalls, ReadAllKeepsTheErrnoOfAFailedRead) {
    memory_files disk;
    const file_calls io = memory_file_calls(disk);
    put_file(disk, "F", std::string(200000, 'x'));
    owned_file file(io, io.open(io.context, "F", O_RDONLY, 0));
    ASSERT_TRUE(file.is_open());
    // The second read fails: what the first one read stays, and errno says why.
    inject_fault(disk, file_fault{calls_of({file_call::read}), 2, EIO});
    std::string text;
    // Cleared so that the EIO checked below cannot be left over from an earlier call.
    errno = 0;
    // The limit lies above the file's 200000 bytes, so only the fault can end the reading early.
    EXPECT_FALSE(read_all(io, file.fd, text, 300000));
    EXPECT_EQ(errno, EIO);
    EXPECT_GT(text.size(), 0u);
    EXPECT_LT(text.size(), 200000u);
    // No filler from a buffer enlarged for the failed read may remain at the end.
    EXPECT_EQ(text, std::string(text.size(), 'x'));
}
