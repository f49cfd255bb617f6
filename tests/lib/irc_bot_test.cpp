// The IRC bot of examples/ against a real IRC server (Debian's ngircd on loopback), with
// two people (python3-irc) in two channels and in private: every line to the bot gets one
// answer in its place, each place's conversation is its own (the same turns in the same
// order give the same answers through the library on a copy of the base), the bot comes
// back after the server went away, and the base is sound afterwards.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "duvo.h"
#include "inspector/inspector.h"
#include "testing/process_state.h"
#include "testing/shell_command.h"
#include "testing/temp_dir.h"
#include "tests/base_directories.h"
#include "tests/python_fixture.h"

extern char** environ;

using namespace duvo;
using namespace duvo::testing;
namespace fs = std::filesystem;

namespace {

const fs::path source_dir = DUVO_SOURCE_DIR;
const fs::path library_dir = fs::path(DUVO_BIN_DIR).parent_path() / "lib";
constexpr const char* python = "/usr/bin/python3";
constexpr const char* ngircd = "/usr/sbin/ngircd";
constexpr double deadline = 120;  // seconds

// A program of the test, its output in a file; killed at the end if still running.
struct process {
    pid_t pid = -1;
    process(std::vector<std::string> arguments, const fs::path& log,
            const std::vector<std::string>& environment = {}) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<std::string> variables(environment);
        for (char** e = environ; *e != nullptr; ++e) variables.emplace_back(*e);
        std::vector<char*> envp;
        for (std::string& variable : variables) envp.push_back(variable.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~process() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    process(const process&) = delete;
    process& operator=(const process&) = delete;

    // Sends `signal` and waits for the end; the exit status, or -1 when it did not end.
    int stop(int signal = SIGTERM) {
        if (pid <= 0) return -1;
        ::kill(pid, signal);
        int status = 0;
        if (!wait_until([&] { return ::waitpid(pid, &status, WNOHANG) != 0; }, deadline)) return -1;
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

int free_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(s);
        return -1;
    }
    ::close(s);
    return ntohs(address.sin_port);
}

bool listening(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool connected = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(s);
    return connected;
}

bool wait_listening(int port) {
    return wait_until([&] { return listening(port); }, deadline);
}

// An IRC server of its own: loopback only, no PAM, ident or DNS, no system configuration,
// in the foreground.
struct irc_server {
    fs::path directory;
    int port;
    std::unique_ptr<process> running;
    irc_server(const fs::path& where, int port_number)
        : directory(fs::absolute(where)), port(port_number) {
        fs::create_directories(directory / "conf.d");
        put_file(directory / "ngircd.conf",
                 "[Global]\nName = irc.duvo.test\nInfo = DUVO test server\nListen = 127.0.0.1\n"
                 "Ports = " +
                     std::to_string(port) +
                     "\nMotdPhrase = \"test\"\n"
                     "AdminInfo1 = test\nAdminInfo2 = test\nAdminEMail = test@localhost\n"
                     "[Limits]\nMaxPenaltyTime = 0\nPingTimeout = 300\n"
                     "[Options]\nPAM = no\nIdent = no\nDNS = no\nIncludeDir = " +
                     (directory / "conf.d").string() + "\n");
    }
    bool start(const std::string& log) {
        running = std::make_unique<process>(
            std::vector<std::string>{ngircd, "-n", "-f", (directory / "ngircd.conf").string()},
            directory / log);
        return running->pid > 0 && wait_listening(port);
    }
    void stop() {
        if (running) {
            EXPECT_EQ(running->stop(), 0);
        }
        running.reset();
    }
};

struct clients_said {
    int status = -1;
    std::vector<std::vector<std::string>> turns;  // kind, place, line[, answer]
    std::string errors;
};

clients_said run_clients(int port, const std::string& phase) {
    clients_said said;
    const std::string output =
        run_command(std::string(python) + " " +
                        shell_quote((source_dir / "tests/programs/irc_clients.py").string()) + " " +
                        std::to_string(port) + " duvo " + phase + " 2>clients.err",
                    &said.status);
    said.errors = file_bytes("clients.err");
    for (const std::string& line : lines_of(output)) {
        std::vector<std::string> fields;
        std::istringstream in(line);
        for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
        said.turns.push_back(fields);
    }
    return said;
}

std::string all_of(const fs::path& file) { return fs::exists(file) ? file_bytes(file) : "(none)"; }

// The turns the bot took, taken again on the copy of the base through the library: one
// conversation per place, a new one after BYE.
struct reference {
    duvo_base* base = nullptr;
    std::map<std::string, duvo_conversation*> talks;
    reference(const char* directory, std::uint32_t seed) {
        EXPECT_EQ(duvo_base_open(directory, "tst", seed, &base), DUVO_OK)
            << duvo_last_error_message();
    }
    ~reference() {
        for (auto& [place, talk] : talks) duvo_conversation_end(talk);
        duvo_base_close(base);
    }
    void replay(const std::vector<std::vector<std::string>>& turns) {
        for (const std::vector<std::string>& t : turns) {
            ASSERT_GE(t.size(), 3u);
            duvo_conversation*& talk = talks[t[1]];
            if (talk != nullptr && duvo_conversation_ended(talk)) {
                duvo_conversation_end(talk);
                talk = nullptr;
            }
            if (talk == nullptr) {
                ASSERT_EQ(duvo_conversation_start(base, &talk), DUVO_OK);
            }
            char answer[DUVO_ANSWER_SIZE];
            ASSERT_EQ(duvo_conversation_say(talk, t[2].c_str(), answer, sizeof answer, nullptr),
                      DUVO_OK);
            if (t[0] == "answered") {
                ASSERT_EQ(t.size(), 4u);
                EXPECT_EQ(t[3], answer) << "in " << t[1] << " to " << t[2];
            }
        }
    }
};

}  // namespace

TEST(IrcBot, AnswersEachPlaceInItsOwnConversationAndComesBackAfterTheServer) {
    if (sanitizer_build())
        GTEST_SKIP() << "the library of a sanitizer build needs its runtime in python3";
    if (!fs::exists(ngircd) || !fs::exists(python) ||
        run_command(std::string(python) + " -c 'import irc.bot' 2>&1") != "")
        GTEST_SKIP() << "needs Debian's ngircd and python3-irc";
    temp_dir dir;
    fresh_base_in("kb");
    fresh_base_in("ref");
    const int port = free_port();
    ASSERT_GT(port, 0);
    irc_server server("server", port);
    ASSERT_TRUE(server.start("first.log")) << all_of("server/first.log");

    const std::uint32_t seed = 4242;
    process bot(
        {python, (source_dir / "examples/irc_bot.py").string(), "--server", "127.0.0.1", "--port",
         std::to_string(port), "--nick", "duvo", "--directory", "kb", "--extension", "tst",
         "--seed", std::to_string(seed), "--learn-all", "--reconnect", "1", "#one", "#two"},
        "bot.log",
        {"PYTHONPATH=" + (source_dir / "python").string(),
         "LD_LIBRARY_PATH=" + library_dir.string()});
    ASSERT_GT(bot.pid, 0);

    const clients_said talked = run_clients(port, "talk");
    ASSERT_EQ(talked.status, 0) << talked.errors << all_of("bot.log");
    ASSERT_EQ(talked.turns.size(), 12u);
    reference ref("ref", seed);
    ref.replay(talked.turns);

    // The server goes away and comes back: the bot connects again, rejoins, and the
    // conversations go on where they were.
    server.stop();
    ASSERT_TRUE(server.start("second.log")) << all_of("server/second.log");
    const clients_said again = run_clients(port, "again");
    ASSERT_EQ(again.status, 0) << again.errors << all_of("bot.log");
    ASSERT_EQ(again.turns.size(), 2u);
    ref.replay(again.turns);

    // Stopped, the bot saves the base: the same files as the reference's.
    EXPECT_EQ(bot.stop(), 0) << all_of("bot.log");
    server.stop();
    for (auto& [place, talk] : ref.talks) duvo_conversation_end(talk);
    ref.talks.clear();
    EXPECT_EQ(duvo_base_close(ref.base), DUVO_OK);
    ref.base = nullptr;
    EXPECT_EQ(files_in("kb"), files_in("ref"));
    fs::current_path("kb");
    std::ostringstream out, err;
    EXPECT_EQ(check_command(real_file_calls(), "TST", out, err), exit_done)
        << out.str() << err.str();
    EXPECT_EQ(out.str().rfind("DUVO1.TST to DUVO4.TST are sound: ", 0), 0u) << out.str();
    fs::current_path("..");
}
