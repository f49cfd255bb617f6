#pragma once
// What the tests of libduvo share: the counters a base saved, and one line said through
// a session or a conversation with what came back.
#include <cstddef>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "duvo.h"
#include "storage/counters_file.h"
#include "testing/temp_dir.h"

namespace duvo::testing {

inline counters saved_counters(const std::filesystem::path& directory) {
    return parse_counters(file_bytes(directory / "DUVO4.TST")).value_or(counters{-1, -1, -1});
}

struct said {
    int status;
    std::string answer;
};

// One line through `say_call` (duvo_say or duvo_conversation_say) on `talker`: the answer
// is what the buffer holds up to its reported length, followed by its zero byte.
template <typename Talker>
said say_with(int (*say_call)(Talker*, const char*, char*, size_t, size_t*), Talker* talker,
              const std::string& line) {
    char answer[DUVO_ANSWER_SIZE];
    size_t length = 12345;
    said result{say_call(talker, line.c_str(), answer, sizeof answer, &length), ""};
    if (result.status == DUVO_OK) {
        result.answer.assign(answer, length);
        EXPECT_EQ(answer[length], '\0');
    }
    return result;
}

inline said say(duvo_session* bot, const std::string& line) {
    return say_with(duvo_say, bot, line);
}
inline said say(duvo_conversation* c, const std::string& line) {
    return say_with(duvo_conversation_say, c, line);
}

}  // namespace duvo::testing
