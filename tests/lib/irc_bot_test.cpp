// The IRC bot of examples/ against a real IRC server (Debian's ngircd on loopback, with the
// configuration of examples/ on a free port) and people on it (python3-irc, each from an
// address of their own). Where the bot's turns are known, they are taken again through the
// library on a copy of the base: the same turns in the same order give the same answers and
// leave the same files, so that what the bot learned is exactly the lines it was given.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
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
constexpr const char* strace = "/usr/bin/strace";
constexpr double deadline = 120;  // seconds
constexpr std::uint32_t seed = 4242;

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

    // Waits for the end; the exit status, or -1 when it did not end in time.
    int wait_end(double seconds = deadline) {
        if (pid <= 0) return -1;
        int status = 0;
        if (!wait_until([&] { return ::waitpid(pid, &status, WNOHANG) != 0; }, seconds)) return -1;
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Sends `signal` to the process, or to `to` when given (its child), and waits for the
    // end of the process.
    int stop(int signal = SIGTERM, pid_t to = -1) {
        if (pid <= 0) return -1;
        ::kill(to > 0 ? to : pid, signal);
        return wait_end();
    }

    // The first child of the process (the program strace runs), -1 when it has none.
    pid_t child() const {
        std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                               "/children");
        pid_t first = -1;
        return children >> first ? first : -1;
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

std::string all_of(const fs::path& file) { return fs::exists(file) ? file_bytes(file) : "(none)"; }

// The server of examples/ngircd.conf, as printed but for its port, with what the tests add:
// no penalty that slows the people's lines, nothing of the machine's own configuration, and
// an IRC operator who may kick.
struct irc_server {
    fs::path directory;
    int port;
    std::unique_ptr<process> running;
    irc_server(const fs::path& where, int port_number)
        : directory(fs::absolute(where)), port(port_number) {
        fs::create_directories(directory / "conf.d");
        std::string configuration = file_bytes(source_dir / "examples/ngircd.conf");
        const std::string printed_port = "\tPorts = 6668\n";
        const std::size_t at = configuration.find(printed_port);
        EXPECT_NE(at, std::string::npos) << "examples/ngircd.conf names no port 6668";
        if (at != std::string::npos)
            configuration.replace(at, printed_port.size(),
                                  "\tPorts = " + std::to_string(port) + "\n");
        put_file(directory / "ngircd.conf",
                 configuration + "[Limits]\n\tMaxPenaltyTime = 0\n[Options]\n\tIncludeDir = " +
                     (directory / "conf.d").string() +
                     "\n\tOperCanUseMode = yes\n[Operator]\n\tName = op\n\tPassword = op\n");
    }
    bool start(const std::string& log) {
        running = std::make_unique<process>(
            std::vector<std::string>{ngircd, "-n", "-f", (directory / "ngircd.conf").string()},
            directory / log);
        return running->pid > 0 && wait_until([&] { return listening(port); }, deadline);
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
    std::vector<std::vector<std::string>> turns;  // kind, place[, line[, answer]]
    std::string errors;
};

clients_said run_clients(int port, const std::string& bot, const std::string& scenario,
                         const std::string& bot_log = "") {
    clients_said said;
    const std::string output =
        run_command(std::string(python) + " " +
                        shell_quote((source_dir / "tests/programs/irc_clients.py").string()) + " " +
                        std::to_string(port) + " " + bot + " " + scenario + " " +
                        shell_quote(bot_log) + " 2>clients.err",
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

// The bot's lines on the standard error, each with what is in parentheses (the server's
// and the system's own words) left out, and a run of the same line written once.
std::vector<std::string> log_shape(const fs::path& log) {
    static const std::regex said(R"(\(.*\))");
    std::vector<std::string> shape;
    for (const std::string& line : lines_of(all_of(log))) {
        std::string reduced = std::regex_replace(line, said, "(...)");
        if (shape.empty() || shape.back() != reduced) shape.push_back(reduced);
    }
    return shape;
}

std::size_t lines_starting(const fs::path& log, const std::string& start) {
    std::size_t count = 0;
    for (const std::string& line : lines_of(all_of(log))) count += line.rfind(start, 0) == 0;
    return count;
}

// The turns the bot took, taken again on the copy of the base through the library: one
// conversation per place, a new one after BYE or after the bot ended it.
struct reference {
    duvo_base* base = nullptr;
    std::map<std::string, duvo_conversation*> talks;
    explicit reference(const char* directory) {
        EXPECT_EQ(duvo_base_open(directory, "tst", seed, &base), DUVO_OK)
            << duvo_last_error_message();
    }
    ~reference() { close(); }
    void replay(const std::vector<std::vector<std::string>>& turns) {
        for (const std::vector<std::string>& t : turns) {
            ASSERT_GE(t.size(), 2u);
            duvo_conversation*& talk = talks[t[1]];
            if (talk != nullptr && (t[0] == "ended" || duvo_conversation_ended(talk))) {
                duvo_conversation_end(talk);
                talk = nullptr;
            }
            if (t[0] == "ended") continue;
            ASSERT_GE(t.size(), 3u);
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
    void close() {
        for (auto& [place, talk] : talks) duvo_conversation_end(talk);
        talks.clear();
        if (base != nullptr) {
            EXPECT_EQ(duvo_base_close(base), DUVO_OK);
        }
        base = nullptr;
    }
};

class IrcBot : public ::testing::Test {
protected:
    void SetUp() override {
        if (sanitizer_build())
            GTEST_SKIP() << "the library of a sanitizer build needs its runtime in python3";
        if (!fs::exists(ngircd) || !fs::exists(python) ||
            run_command(std::string(python) + " -c 'import irc.bot' 2>&1") != "")
            GTEST_SKIP() << "needs Debian's ngircd and python3-irc";
        fresh_base_in("kb");
        fresh_base_in("ref");
        port = free_port();
        ASSERT_GT(port, 0);
        server = std::make_unique<irc_server>("server", port);
        ASSERT_TRUE(server->start("first.log")) << all_of("server/first.log");
    }

    // The bot on the server, with the short waits of the tests; under strace, which
    // writes the files it opens into "bot.trace", when `traced`.
    std::unique_ptr<process> start_bot(const std::string& nick, const std::string& directory,
                                       const std::vector<std::string>& options,
                                       const std::vector<std::string>& channels,
                                       const std::string& log, bool traced = false) {
        std::vector<std::string> arguments;
        if (traced)
            arguments = {strace,      "-f", "--seccomp-bpf", "-qq", "-o",
                         "bot.trace", "-e", "trace=/^open"};
        const std::vector<std::string> program = {
            python,        (source_dir / "examples/irc_bot.py").string(),
            "--server",    "127.0.0.1",
            "--port",      std::to_string(port),
            "--nick",      nick,
            "--directory", directory,
            "--extension", "tst",
            "--seed",      std::to_string(seed),
            "--reconnect", "1",
            "--rejoin",    "1"};
        arguments.insert(arguments.end(), program.begin(), program.end());
        arguments.insert(arguments.end(), options.begin(), options.end());
        arguments.insert(arguments.end(), channels.begin(), channels.end());
        auto bot = std::make_unique<process>(
            arguments, log,
            std::vector<std::string>{"PYTHONPATH=" + (source_dir / "python").string(),
                                     "LD_LIBRARY_PATH=" + library_dir.string()});
        EXPECT_GT(bot->pid, 0);
        return bot;
    }

    // One bot "duvo" in `channels` on the base kb while the people of `scenario` talk
    // with it; their turns are taken again on ref; stopped, the bot leaves the base as
    // ref, sound.
    void talk_with_bot(const std::string& scenario, const std::vector<std::string>& options,
                       const std::vector<std::string>& channels, bool traced = false) {
        auto bot = start_bot("duvo", "kb", options, channels, "bot.log", traced);
        const clients_said said = run_clients(port, "duvo", scenario, "bot.log");
        ASSERT_EQ(said.status, 0) << said.errors << all_of("bot.log");
        ASSERT_FALSE(said.turns.empty());
        reference ref("ref");
        ref.replay(said.turns);
        pid_t program = -1;
        if (traced) {
            ASSERT_TRUE(wait_until([&] { return (program = bot->child()) > 0; }, deadline));
        }
        EXPECT_EQ(bot->stop(SIGTERM, program), 0) << all_of("bot.log");
        ref.close();
        expect_same_sound_base();
    }

    void expect_same_sound_base() {
        EXPECT_EQ(files_in("kb"), files_in("ref"));
        fs::current_path("kb");
        std::ostringstream out, err;
        EXPECT_EQ(check_command(real_file_calls(), "TST", out, err), exit_done)
            << out.str() << err.str();
        EXPECT_EQ(out.str().rfind("DUVO1.TST to DUVO4.TST are sound: ", 0), 0u) << out.str();
        fs::current_path("..");
    }

    std::string at_server() const { return "127.0.0.1 port " + std::to_string(port); }

    temp_dir dir;
    int port = -1;
    std::unique_ptr<irc_server> server;
};

}  // namespace

TEST_F(IrcBot, AnswersEachPlaceInItsOwnConversationAndComesBackAfterTheServer) {
    auto bot = start_bot("duvo", "kb", {"--learn-all"}, {"#one", "#two"}, "bot.log");
    const clients_said talked = run_clients(port, "duvo", "talk");
    ASSERT_EQ(talked.status, 0) << talked.errors << all_of("bot.log");
    ASSERT_EQ(talked.turns.size(), 12u);
    reference ref("ref");
    ref.replay(talked.turns);

    // The server goes away and stays away for two tries of the bot, then comes back: the
    // bot connects again, rejoins, and the conversations go on where they were.
    server->stop();
    const std::string cannot = "irc_bot: cannot connect to " + at_server() + " (";
    ASSERT_TRUE(wait_until([&] { return lines_starting("bot.log", cannot) >= 2; }, deadline))
        << all_of("bot.log");
    ASSERT_TRUE(server->start("second.log")) << all_of("server/second.log");
    const clients_said again = run_clients(port, "duvo", "again");
    ASSERT_EQ(again.status, 0) << again.errors << all_of("bot.log");
    ASSERT_EQ(again.turns.size(), 2u);
    ref.replay(again.turns);

    // Stopped, the bot leaves its channels and saves the base: the same files as the
    // reference's. It said each step on its standard error.
    EXPECT_EQ(bot->stop(), 0) << all_of("bot.log");
    server->stop();
    ref.close();
    expect_same_sound_base();
    const std::string connected = "irc_bot: connected to " + at_server() + " as duvo";
    EXPECT_EQ(
        log_shape("bot.log"),
        (std::vector<std::string>{
            connected, "irc_bot: joined #one", "irc_bot: joined #two",
            "irc_bot: lost the connection to " + at_server() + " (...); connecting again in 1 s",
            cannot + "...); trying again in 1 s", connected, "irc_bot: joined #one",
            "irc_bot: joined #two", "irc_bot: left #one", "irc_bot: left #two"}))
        << all_of("bot.log");
}

TEST_F(IrcBot, LearnsTheTextOfLinesInFormattingCodes) {
    talk_with_bot("formatted", {"--learn-all"}, {"#one"});
}

TEST_F(IrcBot, TakesPrintAsAModeWithoutADevice) {
    if (!fs::exists(strace)) GTEST_SKIP() << "needs Debian's strace";
    talk_with_bot("print", {}, {"#one"}, true);
    const std::string trace = all_of("bot.trace");
    EXPECT_NE(trace.find("irc_bot.py"), std::string::npos) << "strace saw nothing";
    EXPECT_EQ(trace.find("\"" DUVO_PRINTER_DEVICE "\""), std::string::npos) << trace;
}

TEST_F(IrcBot, JoinsAgainAfterAKick) {
    talk_with_bot("kick", {}, {"#one"});
    EXPECT_EQ(log_shape("bot.log"),
              (std::vector<std::string>{
                  "irc_bot: connected to " + at_server() + " as duvo", "irc_bot: joined #one",
                  "irc_bot: kicked from #one by oper (...); joining again in 1 s",
                  "irc_bot: joined #one", "irc_bot: left #one"}))
        << all_of("bot.log");
    EXPECT_NE(all_of("bot.log").find("(out you go)"), std::string::npos) << all_of("bot.log");
}

TEST_F(IrcBot, EndsAPrivateConversationAfterItsIdleTime) {
    talk_with_bot("idle", {"--idle-timeout", "1"}, {"#one"});
}

// Three bots whose nicks others hold when they come: the first holder quits in the bots'
// channel, the second changes nick there, the third quits out of their sight. The first two
// bots ask for their nick only once an hour, so only what they see can give it back; the
// third asks every second.
TEST_F(IrcBot, TakesBackItsNickWhenItsHolderLetsItGo) {
    process clients({python, (source_dir / "tests/programs/irc_clients.py").string(),
                     std::to_string(port), "duva,duvb,duvc", "nick"},
                    "clients.log");
    ASSERT_TRUE(wait_until(
        [] { return all_of("clients.log").find("ready\n") != std::string::npos; }, deadline))
        << all_of("clients.log");
    std::vector<std::unique_ptr<process>> bots;
    for (const auto& [nick, retry] : {std::pair{"duva", "3600"}, {"duvb", "3600"}, {"duvc", "1"}}) {
        fresh_base_in(nick);
        bots.push_back(
            start_bot(nick, nick, {"--nick-retry", retry}, {"#one"}, std::string(nick) + ".log"));
    }
    // The people end by themselves when any step of theirs is late, saying which.
    EXPECT_EQ(clients.wait_end(2 * deadline), 0)
        << all_of("clients.log") << all_of("duva.log") << all_of("duvb.log") << all_of("duvc.log");
    for (std::size_t i = 0; i < bots.size(); ++i) {
        const std::string nick = std::string("duv") + static_cast<char>('a' + i);
        EXPECT_EQ(bots[i]->stop(), 0);
        EXPECT_EQ(log_shape(nick + ".log"),
                  (std::vector<std::string>{
                      "irc_bot: connected to " + at_server() + " as " + nick + "_ (...)",
                      "irc_bot: joined #one", "irc_bot: talking as " + nick, "irc_bot: left #one"}))
            << all_of(nick + ".log");
    }
}
