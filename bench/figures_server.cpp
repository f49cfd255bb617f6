// Section 6: duvod under load. Turns per second and the latency of a turn at 1, 16 and 256
// keep-alive connections, each connection on conversations of its own, measured by wrk;
// beside them the turn of the same base in this process through libduvo; the turn at one
// connection while 1,000 slow clients send a byte a second; the turn at one connection
// while 2,000 connections trickle their requests and 8 send bodies that never end, beside
// the same turn alone; and duvod's resident memory with 10,000 conversations open.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/figures.h"
#include "duvo.h"
#include "testing/shell_command.h"
#include "testing/temp_dir.h"

// Measures duvod by running it as a child process and loading it with wrk, and sets its figures
// beside the same sentences said through libduvo in this process. One base is taught first, and
// each measurement runs on its own copy. The child's log yields the port, curl opens the
// conversations, and their ids and the request bodies reach wrk's script through text files. The
// text wrk prints is parsed back into numbers, which become rows of the shared table. Servers and
// slow clients live as long as their scope, so one server has ended before the next starts.
extern char** environ;

namespace duvo::bench {

namespace {

namespace fs = std::filesystem;
using duvo::testing::run_command;
using duvo::testing::shell_quote;

// The tools that make the base, duvod and libduvo must all be given this same extension, or they
// would look for different files.
const std::string extension = "SRV";

// The real duvod on a free port of the loopback address, on the base in `directory`.
struct served {
    // Stays -1 until the spawn fills it in. The destructor tests for a positive value because kill
    // with -1 would signal every process this user may signal.
    pid_t pid = -1;
    std::string url;
    int port = 0;

    served(const std::string& bin, const std::string& directory,
           const std::vector<std::string>& extra = {}) {
        const std::string log = directory + ".log";
        std::filesystem::remove(log);
        // wrk and the bench are one client (127.0.0.1): its limits are lifted, and a row
        // that measures them sets them again after these (the last value given holds).
        std::vector<std::string> words = {bin + "/duvod", "--listen",
                                          "127.0.0.1:0",  "--directory",
                                          directory,      "--max-conversations-per-client",
                                          "1000000",      "--turns-per-second-per-client",
                                          "1000000",      "--learn-per-client",
                                          "100000000",    "--max-connections-per-client",
                                          "1000000"};
        words.insert(words.end(), extra.begin(), extra.end());
        words.push_back(extension);
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) throw std::runtime_error("cannot start duvod");
        const auto until = bench_clock::now() + std::chrono::seconds(60);
        const std::regex ready("at (http://127\\.0\\.0\\.1:([0-9]+)/)");
        for (;;) {
            std::smatch found;
            const std::string text = duvo::testing::file_bytes(log);
            if (std::regex_search(text, found, ready)) {
                url = found[1];
                port = std::stoi(found[2]);
                return;
            }
            if (bench_clock::now() > until)
                throw std::runtime_error("duvod did not start: " + text);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~served() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
    long resident_kib() const {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
        return -1;
    }
};

// `count` new conversations, their ids, through one keep-alive curl.
std::vector<std::string> open_conversations(const served& server, int count) {
    // All the addresses go into one command, so one curl process can reuse its connection. The
    // command line grows with count.
    std::string command = "curl -s -X POST";
    for (int i = 0; i < count; ++i) command += " " + server.url + "v1/conversations";
    const std::string out = run_command(command);
    std::vector<std::string> ids;
    // An id is exactly 32 lower-case hex digits. An error answer adds none, so the count below
    // exposes it.
    const std::regex id("\"id\":\"([0-9a-f]{32})\"");
    for (auto at = std::sregex_iterator(out.begin(), out.end(), id); at != std::sregex_iterator();
         ++at)
        ids.push_back((*at)[1]);
    if (static_cast<int>(ids.size()) != count)
        throw std::runtime_error("duvod opened too few conversations");
    return ids;
}

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            // Six characters and the closing null take seven bytes, so eight are enough.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// wrk's figures: requests a second and the 50th and 99th percentile latencies.
struct load_figures {
    // A rate of 0 also stands for "not found", which run_wrk treats as failure.
    double rate = 0, p50 = 0, p99 = 0;
    long failed = 0;  // answers other than 2xx
};

// "850.00" with "us" gives 0.00085 and "1.20" with "ms" gives 0.0012. Plain seconds fall through
// unchanged.
double wrk_seconds(const std::string& number, const std::string& unit) {
    const double value = std::stod(number);
    if (unit == "us") return value / 1e6;
    if (unit == "ms") return value / 1e3;
    if (unit == "m") return value * 60;
    return value;
}

// Standard error is joined to the output so that wrk's own complaint appears in the exception when
// no rate is found.
load_figures run_wrk(const std::string& arguments) {
    const std::string out = run_command("wrk --latency " + arguments + " 2>&1");
    load_figures got;
    std::smatch m;
    if (std::regex_search(out, m, std::regex("Requests/sec:\\s+([0-9.]+)")))
        got.rate = std::stod(m[1]);
    // The line break and blanks tie the match to a row of the latency list. In the units, ms
    // stands before m, or "12.5ms" would be read as 12.5 minutes.
    if (std::regex_search(out, m, std::regex("\\n\\s+50%\\s+([0-9.]+)(us|ms|s|m)")))
        got.p50 = wrk_seconds(m[1], m[2]);
    if (std::regex_search(out, m, std::regex("\\n\\s+99%\\s+([0-9.]+)(us|ms|s|m)")))
        got.p99 = wrk_seconds(m[1], m[2]);
    // wrk prints this line only when there were such answers, so no match leaves the count at 0.
    if (std::regex_search(out, m, std::regex("Non-2xx or 3xx responses: ([0-9]+)")))
        got.failed = std::stol(m[1]);
    if (got.rate == 0) throw std::runtime_error("wrk gave no figures: " + out);
    return got;
}

// The same turns in this process through libduvo, on `conversations` conversations taken
// in turn as duvod's connections take theirs: each turn's time.
std::vector<double> in_process_turns(const std::string& directory,
                                     const std::vector<std::string>& lines, std::size_t turns,
                                     int conversations) {
    duvo_base* base = nullptr;
    if (duvo_base_open(directory.c_str(), extension.c_str(), 1, &base) != DUVO_OK)
        throw std::runtime_error(duvo_last_error_message());
    // Needs at least one conversation and one line, since both sizes are used as divisors below.
    // With 16 conversations, turn 0 goes to the first, turn 15 to the last and turn 16 to the
    // first again.
    std::vector<duvo_conversation*> talks(static_cast<std::size_t>(conversations));
    for (duvo_conversation*& talk : talks) duvo_conversation_start(base, &talk);
    std::vector<double> times;
    char answer[DUVO_ANSWER_SIZE];
    for (std::size_t i = 0; i < turns; ++i) {
        // Only the call to libduvo and the check of its result fall between the two clock
        // readings. The answer's text is overwritten by the next turn.
        const auto start = bench_clock::now();
        if (duvo_conversation_say(talks[i % talks.size()], lines[i % lines.size()].c_str(), answer,
                                  sizeof answer, nullptr) != DUVO_OK)
            throw std::runtime_error(duvo_last_error_message());
        times.push_back(seconds_since(start));
    }
    // The conversations were started on the base, so they end before it closes.
    for (duvo_conversation* talk : talks) duvo_conversation_end(talk);
    duvo_base_close(base);
    return times;
}

// Turns divided by the time spent inside them: 10,000 turns that add up to 0.5 s make 20,000 a
// second. The times must not be empty.
double rate_of(const std::vector<double>& times) {
    double total = 0;
    for (double t : times) total += t;
    return static_cast<double>(times.size()) / total;
}

// Connections that send a request one byte a second, until stopped.
struct slow_clients {
    std::vector<int> sockets;
    // Set by the destroying thread and read by the dripping one, hence atomic.
    std::atomic<bool> stopping{false};
    std::thread dripping;

    // Connects every socket before the thread starts, so the list no longer changes while the
    // thread walks it. Each connection takes a descriptor of this process, whose limit must leave
    // room for count of them.
    slow_clients(int port, int count) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
                throw std::runtime_error("cannot open the slow connections");
            sockets.push_back(fd);
        }
        dripping = std::thread([this] {
            static const std::string request =
                "POST /v1/conversations HTTP/1.1\r\nHost: slow\r\nX-Slow: ";
            // Once the request text is used up, x follows x in the value of the last header. The
            // blank line that would end the headers never comes, so the server is left with an
            // unfinished request for as long as this runs.
            for (std::size_t at = 0; !stopping; ++at) {
                const char byte = at < request.size() ? request[at] : 'x';
                // The result is ignored because the server may drop a slow client. Without
                // MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and end the
                // whole benchmark.
                for (int fd : sockets) (void)::send(fd, &byte, 1, MSG_NOSIGNAL);
                // Ten naps of 100 ms make up the second between bytes, so the destructor waits for
                // about one nap instead of a full second.
                for (int i = 0; i < 10 && !stopping; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    // The thread must be joined before the sockets close, or it could send to a closed descriptor
    // or to one reused for something else.
    ~slow_clients() {
        stopping = true;
        dripping.join();
        for (int fd : sockets) ::close(fd);
    }
};

// A connected socket from the loopback address `from` to duvod's port.
int connect_from(const std::string& from, int port) {
    sockaddr_in source{}, to{};
    source.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &source.sin_addr);
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// 2,000 connections from 40 addresses (50 each, below the limit an address has), sending
// a request's head a byte at a time to each every tenth of a second; and 8 connections,
// each from an address of its own, sending a chunked body that never ends as fast as duvod
// takes it, on a new connection each time duvod cuts one.
struct siege {
    std::vector<int> trickling;
    std::atomic<bool> stopping{false};
    std::thread dripping;
    std::vector<std::thread> endless;
    std::atomic<long> bodies_cut{0};

    explicit siege(int port) {
        rlimit files{};
        if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
            files.rlim_cur = files.rlim_max;
            setrlimit(RLIMIT_NOFILE, &files);
        }
        for (int i = 0; i < 2000; ++i) {
            const int fd = connect_from("127.0.1." + std::to_string(1 + i % 40), port);
            if (fd < 0) throw std::runtime_error("cannot open the trickling connections");
            trickling.push_back(fd);
        }
        dripping = std::thread([this, port] {
            const std::string head =
                "POST /v1/conversations HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                "\r\nX-Slow: ";
            for (std::size_t at = 0; !stopping; ++at) {
                const char byte = at < head.size() ? head[at] : 'x';
                for (int fd : trickling) (void)::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        for (int n = 1; n <= 8; ++n)
            endless.emplace_back([this, port, n] {
                const std::string head =
                    "POST /v1/conversations HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nContent-Type: application/json\r\n"
                    "Transfer-Encoding: chunked\r\n\r\n";
                const std::string chunk = "4000\r\n" + std::string(0x4000, 'y') + "\r\n";
                while (!stopping) {
                    const int fd = connect_from("127.0.2." + std::to_string(n), port);
                    if (fd < 0) continue;
                    // A body that duvod would read for ever still lets the bench end.
                    const timeval second{1, 0};
                    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &second, sizeof second);
                    bool sent = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0;
                    while (sent && !stopping)
                        sent = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0;
                    if (!sent) ++bodies_cut;
                    ::close(fd);
                }
            });
    }
    ~siege() {
        stopping = true;
        dripping.join();
        // A sender blocked on a full socket is let go by the close of its connection by
        // duvod, which cuts every such body at 4 KiB.
        for (std::thread& t : endless) t.join();
        for (int fd : trickling) ::close(fd);
    }
};

std::string per_second(double rate) { return with_thousands(static_cast<long long>(rate)) + "/s"; }

}  // namespace

void measure_server(const options& opt, const std::vector<conversation>& conversations,
                    const std::vector<std::string>& samples) {
    progress("duvod: a base taught 20,000 lines");
    const fs::path here = fs::current_path() / "server";
    fs::create_directories(here / "base");
    duvo::testing::put_file(here / "teach.txt", make_transcript(conversations, 20000));
    int status = 0;
    run_command("cd " + shell_quote((here / "base").string()) + " && " +
                    shell_quote(opt.bin + "/duvoinit") + " " + extension + " >/dev/null && " +
                    shell_quote(opt.bin + "/duvokb") + " teach ../teach.txt " + extension +
                    " >/dev/null",
                &status);
    if (status != 0) throw std::runtime_error("cannot teach the server's base");
    auto fresh_copy = [&](const std::string& name) {
        const fs::path copy = here / name;
        fs::remove_all(copy);
        fs::copy(here / "base", copy);
        return copy.string();
    };
    {
        std::ofstream bodies(here / "bodies.txt");
        for (const std::string& s : samples) bodies << "{\"line\":" << json_string(s) << "}\n";
    }

    const std::size_t local_turns = opt.quick ? 3000 : 10000;
    const std::vector<double> local =
        in_process_turns(fresh_copy("local-1"), samples, local_turns, 1);
    const std::string seconds = opt.quick ? "3s" : "8s";

    for (int connections : {1, 16, 256}) {
        progress("duvod: wrk, " + std::to_string(connections) +
                 " connections, and the same in this process");
        const std::vector<double> floor =
            connections == 1 ? local
                             : in_process_turns(fresh_copy("local-" + std::to_string(connections)),
                                                samples, local_turns, connections);
        const double local_rate = rate_of(floor);
        served server(opt.bin, fresh_copy("load-" + std::to_string(connections)));
        const std::vector<std::string> ids = open_conversations(server, connections);
        {
            std::ofstream out(here / "ids.txt");
            for (const std::string& id : ids) out << id << "\n";
        }
        // One wrk thread a connection, so that each connection keeps to its own conversation.
        const int threads = connections;
        const load_figures got = run_wrk(
            "-t " + std::to_string(threads) + " -c " + std::to_string(connections) + " -d " +
            seconds + " -s " + shell_quote(std::string(DUVO_BENCH_DIR) + "/duvod_turns.lua") + " " +
            server.url + " -- " + shell_quote((here / "ids.txt").string()) + " " +
            shell_quote((here / "bodies.txt").string()) + " " + std::to_string(threads));
        row r;
        r.figure = "6 duvod turn, " + std::to_string(connections) + " keep-alive connection" +
                   (connections > 1 ? "s (floor: as many turns in process)"
                                    : " (floor: the turn in process)");
        const double queued = connections * median(floor);
        r.median = time_text(got.p50);
        r.p99 = time_text(got.p99);
        r.floor_median = time_text(queued);
        if (connections == 1) r.floor_p99 = time_text(p99(floor));
        r.ratio = fixed(got.p50 / queued, 1) + "x";
        if (connections == 256) {
            r.target = "p99 < 20 ms";
            r.met = got.p99 < 0.020 ? "yes" : "no";
        }
        if (got.failed) r.met = std::to_string(got.failed) + " failed";
        table.push_back(r);
        row rate;
        rate.figure = "6 duvod turns a second, " + std::to_string(connections) + " connection" +
                      (connections > 1 ? "s" : "") + " (floor: in process)";
        rate.median = per_second(got.rate);
        rate.floor_median = per_second(local_rate);
        rate.ratio = fixed(got.rate / local_rate, 2) + "x";
        if (connections == 256) {
            rate.target = ">= 0.5x floor";
            rate.met = got.rate >= 0.5 * local_rate ? "yes" : "no";
        }
        table.push_back(rate);
    }

    {
        progress("duvod: one connection beside 1,000 slow ones");
        served server(opt.bin, fresh_copy("slow"));
        const std::vector<std::string> ids = open_conversations(server, 1);
        {
            std::ofstream out(here / "ids.txt");
            out << ids[0] << "\n";
        }
        slow_clients slow(server.port, 1000);
        const load_figures got =
            run_wrk("-t 1 -c 1 -d " + seconds + " -s " +
                    shell_quote(std::string(DUVO_BENCH_DIR) + "/duvod_turns.lua") + " " +
                    server.url + " -- " + shell_quote((here / "ids.txt").string()) + " " +
                    shell_quote((here / "bodies.txt").string()) + " 1");
        row r;
        r.figure = "6 duvod turn, 1 connection beside 1,000 slow ones (floor: in process)";
        r.median = time_text(got.p50);
        r.p99 = time_text(got.p99);
        r.floor_median = time_text(median(local));
        r.floor_p99 = time_text(p99(local));
        r.ratio = fixed(got.p50 / median(local), 1) + "x";
        r.target = "p99 < 100 ms";
        r.met = got.p99 < 0.100 ? "yes" : "no";
        table.push_back(r);
    }

    {
        progress("duvod: one connection alone, then beside 2,000 trickling and 8 endless bodies");
        auto one_connection = [&](const std::string& name, bool besieged) {
            // The limits of connections per address and the request timeout as they are
            // by default: the trickling requests stay within the timeout while wrk runs.
            served server(opt.bin, fresh_copy(name), {"--max-connections-per-client", "64"});
            const std::vector<std::string> ids = open_conversations(server, 1);
            {
                std::ofstream out(here / "ids.txt");
                out << ids[0] << "\n";
            }
            std::unique_ptr<siege> attack;
            if (besieged) attack = std::make_unique<siege>(server.port);
            return run_wrk("-t 1 -c 1 -d " + seconds + " -s " +
                           shell_quote(std::string(DUVO_BENCH_DIR) + "/duvod_turns.lua") + " " +
                           server.url + " -- " + shell_quote((here / "ids.txt").string()) + " " +
                           shell_quote((here / "bodies.txt").string()) + " 1");
        };
        const load_figures alone = one_connection("alone", false);
        const load_figures besieged = one_connection("besieged", true);
        row r;
        r.figure =
            "6 duvod turn, 1 connection beside 2,000 trickling and 8 endless bodies (floor: alone)";
        r.median = time_text(besieged.p50);
        r.p99 = time_text(besieged.p99);
        r.floor_median = time_text(alone.p50);
        r.floor_p99 = time_text(alone.p99);
        r.ratio = fixed(besieged.p50 / alone.p50, 1) + "x";
        r.target = "< 2x alone";
        r.met = besieged.failed || alone.failed ? "failed"
                : besieged.p50 < 2 * alone.p50  ? "yes"
                                                : "no";
        table.push_back(r);
    }

    {
        progress("duvod: 10,000 conversations open");
        served server(opt.bin, fresh_copy("memory"));
        const long before = server.resident_kib();
        open_conversations(server, 1);
        run_wrk("-t 2 -c 8 -d 2s -s " +
                shell_quote(std::string(DUVO_BENCH_DIR) + "/duvod_start.lua") + " " + server.url);
        const std::string figures = run_command("curl -s " + server.url + "v1/base");
        std::smatch m;
        const bool all_open =
            std::regex_search(figures, m, std::regex("\"conversations\":([0-9]+)")) &&
            m[1] == "10000";
        row r;
        r.figure = "6 duvod resident memory, 10,000 conversations open (floor: none open)";
        r.median = mib_text(server.resident_kib());
        r.floor_median = mib_text(before);
        r.target = "< 64 MiB";
        r.met = !all_open ? "not all open" : server.resident_kib() < 64 * 1024 ? "yes" : "no";
        table.push_back(r);
    }
    notes.push_back(
        "  duvod: wrk on 127.0.0.1, a thread a connection, each connection saying corpus sentences "
        "in a conversation of its own, on a base taught 20,000 lines; p50/p99 from wrk; floor: the "
        "same sentences through libduvo in this process, on "
        "as many conversations taken in turn. The base takes one turn at a time, so with N "
        "connections waiting a turn waits for about N turns: its latency cannot go below N times "
        "the turn in process");
    notes.push_back(
        "  duvod beside 2,000 trickling and 8 endless bodies: 2,000 connections from 40 addresses "
        "each sending a request's head a byte a tenth of a second, and 8 chunked bodies without "
        "end, each cut by duvod at 4 KiB and sent again at once; floor: the same turn on a duvod "
        "without them");
}

}  // namespace duvo::bench
