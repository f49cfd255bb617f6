// duvod: one knowledge base served over HTTP, to many conversations at once, with a page
// to talk in at /.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <string>

#include "host/file_calls.h"
#include "host/owned_file.h"
#include "host/standard_streams.h"
#include "server/base_service.h"
#include "server/http_front.h"
#include "server/listening.h"
#include "server/server_options.h"
#include "storage/file_names.h"

namespace {

// The defaults in this text are written by hand, as are those in server_options and the ranges in
// read_server_options. Nothing ties them together, so a changed default or a new option has to be
// changed here too, or --help tells the user something untrue.
constexpr const char* usage =
    "Usage: duvod [OPTION]... [ARGUMENT]\n"
    "Serves the knowledge base DUVO1.EXT to DUVO4.EXT over HTTP, EXT being the first three\n"
    "characters of ARGUMENT with a to z made capitals (DUVO1 to DUVO4 without an argument),\n"
    "to many conversations at once, with a page to talk in at /. It holds the base as its one\n"
    "writer for as long as it runs; SIGTERM, SIGINT, SIGHUP, SIGQUIT or SIGUSR1 ends it after\n"
    "the turns in progress, saved.\n"
    "\n"
    "  --listen HOST:PORT       where to listen (127.0.0.1:8080; port 0: a free port)\n"
    "  --directory DIR          where the base is (the current directory)\n"
    "  --token-file FILE        ask for 'Authorization: Bearer TOKEN' on /v1/ and /metrics,\n"
    "                           TOKEN being the first line of FILE\n"
    "  --max-conversations N    conversations open at most (10000)\n"
    "  --max-conversations-per-client N\n"
    "                           conversations open at most from one client (100)\n"
    "  --turns-per-second-per-client N\n"
    "                           turns and new conversations a second from one client,\n"
    "                           in bursts of up to N (20); 429 with Retry-After past them\n"
    "  --learn-per-client N     new phrases learned from one client an hour (500); past\n"
    "                           them its sentences are answered but not learned\n"
    "  --max-connections-per-client N\n"
    "                           connections open at most from one address (64)\n"
    "  --request-timeout SECONDS\n"
    "                           a whole request, headers and body, arrives within this\n"
    "                           or its connection is closed (10)\n"
    "  --trust-proxy ADDRESS    take the client of a request from this proxy from its\n"
    "                           X-Forwarded-For (the address the proxy appended); the\n"
    "                           proxy's own connections are not limited; again for more\n"
    "  --idle-timeout SECONDS   end a conversation unused this long, as BYE (1800)\n"
    "  --seed N                 start the answer choice from N (0: from the clock)\n"
    "  --allow-host NAME        answer requests for NAME too (the name a proxy in front\n"
    "                           forwards as Host, with any port unless NAME has one);\n"
    "                           again for more names. Only the address listened on is\n"
    "                           answered otherwise (and localhost, on loopback)\n"
    "  --help                   show this text and end\n"
    "  --version                show the version and end\n"
    "  --                       take the words after it as ARGUMENT\n"
    "\n"
    "The API: POST /v1/conversations, POST /v1/conversations/ID {\"line\": \"...\"},\n"
    "DELETE /v1/conversations/ID, GET /v1/base, /healthz and /metrics (man duvod). A POST\n"
    "with a body says Content-Type: application/json; one from a page of another site\n"
    "(Origin) is refused.\n"
    "\n"
    "Exit status: 0 stopped by a signal, saved; 1 the base or the address failed, at the\n"
    "start or while serving (the reason on standard error; the next start finds every turn\n"
    "answered); 2 a wrong command line.\n";

// The token: the file's first line, without the blanks around it.
std::string read_token(const std::string& name) {
    // Through the file calls, as every name the programs open; a FIFO or a device is
    // refused at once rather than waited on, and only the first line is wanted.
    const duvo::file_calls& io = duvo::real_file_calls();
    duvo::owned_file file(io,
                          io.open(io.context, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0));
    struct stat status {};
    // fstat is tried only on an open descriptor, so one message serves both failures. It looks at
    // the descriptor rather than the name, so the file whose type is checked below is the very one
    // that is read.
    if (!file.is_open() || io.fstat(io.context, file.fd, &status) != 0)
        throw std::runtime_error("cannot read the token file " + name + ": " +
                                 std::strerror(errno));
    if (!S_ISREG(status.st_mode))
        throw std::runtime_error("the token file " + name + " is not a regular file");
    std::string token;
    if (!duvo::read_all(io, file.fd, token, 4096))
        throw std::runtime_error("cannot read the token file " + name + ": " +
                                 std::strerror(errno));
    // Without a newline find gives npos and the whole text is kept. The first line "  abc \r" has
    // first = 2 and last = 4, so three characters from 2 on remain: "abc". The carriage return
    // counts as a blank, which lets a file with CRLF line ends work.
    token = token.substr(0, token.find('\n'));
    const auto first = token.find_first_not_of(" \t\r");
    const auto last = token.find_last_not_of(" \t\r");
    // A line of nothing but blanks leaves first at npos, and substr would throw its own
    // out_of_range on that. The empty string made instead reaches the clearer message below.
    token = first == std::string::npos ? std::string() : token.substr(first, last - first + 1);
    // A token file was asked for, so a blank first line stops the start rather than handing an
    // empty token to the front.
    if (token.empty()) throw std::runtime_error("the token file " + name + " holds no token");
    return token;
}

// Thousands of connections want more file descriptors than the usual first limit.
unsigned raise_descriptor_limit() {
    rlimit limit{};
    // When the limit cannot even be read, a modest fixed count is returned and the start goes on.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1000;
    if (limit.rlim_cur < limit.rlim_max) {
        // A process may raise its soft limit as far as the hard one without privilege. The result
        // of setrlimit is not looked at: reading the limit again gives whatever is in force,
        // raised or not.
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    // 64 descriptors are kept out of the connection limit for everything else the process opens. A
    // limit of 1024 gives 960, and one of 128 or less gives 64, which also keeps the unsigned
    // subtraction from wrapping around.
    const rlim_t room = limit.rlim_cur > 128 ? limit.rlim_cur - 64 : 64;
    // The cap comes before the cast, since rlim_t can be wider than unsigned and an unlimited
    // value is enormous.
    return static_cast<unsigned>(room > 65536 ? 65536 : room);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace duvo;
    const server_options options = read_server_options(argc, argv);
    program_options asked;
    asked.request = options.request;
    // Help and version are answered before the problem is looked at and before anything is opened,
    // so they work without a base.
    if (answer_help_or_version(asked, "duvod", usage)) return 0;
    if (!options.problem.empty()) {
        std::fprintf(stderr, "duvod: %s\nTry duvod --help\n", options.problem.c_str());
        return 2;
    }
    // The signals that end it are read by the main thread alone, from a descriptor it waits
    // on below; every thread started from here on has them blocked. The desk wakes it
    // through another descriptor of its own when the base fails, which no signal sent to
    // duvod can stand for.
    sigset_t ending;
    sigemptyset(&ending);
    for (int number : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1}) sigaddset(&ending, number);
    // A signalfd reports a signal only while it is blocked; left unblocked, its default action
    // would end the process before the base is saved. A thread inherits the mask of the one that
    // starts it, so this has to come before the service and the front are made.
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    duvo::report_write_signals_as_errors();
    const int signals = signalfd(-1, &ending, SFD_CLOEXEC);
    // The count starts at 0, so poll does not find this descriptor readable until on_failure has
    // written to it.
    const int base_failed = eventfd(0, EFD_CLOEXEC);
    if (signals < 0 || base_failed < 0) {
        std::fprintf(stderr, "duvod: cannot wait for signals: %s\n", std::strerror(errno));
        return 1;
    }

    // Both are declared outside the try block so that the catch block and the shutdown can reach
    // them. The front is given a reference to the service, so it is declared second: locals are
    // destroyed in reverse order, and the front goes first.
    std::unique_ptr<base_service> service;
    std::unique_ptr<http_front> front;
    try {
        front_settings web;
        web.connection_limit = raise_descriptor_limit();
        // The token is read before the service is made, so a bad token file ends the start without
        // touching the base.
        if (!options.token_file.empty()) web.token = read_token(options.token_file);
        service_settings served;
        served.directory = options.directory;
        served.argument = options.argument;
        served.seed = options.seed;
        served.max_conversations = options.max_conversations;
        served.conversations_per_client = options.max_conversations_per_client;
        served.learn_per_client = options.learn_per_client;
        served.idle_timeout = std::chrono::seconds(options.idle_timeout);
        // The descriptor is captured by value, as the callback is kept in the settings given to
        // the service. An eventfd takes exactly eight bytes, added to its count; a write cut short
        // by a signal is tried again, or the main thread would sleep on.
        served.on_failure = [base_failed] {
            const std::uint64_t one = 1;
            while (::write(base_failed, &one, sizeof one) < 0 && errno == EINTR) {
            }
        };
        // The service is made before the socket listens, so when it throws no client has been able
        // to connect.
        service = std::make_unique<base_service>(served);
        const listening_socket listening = listen_on(options.host, options.port);
        web.listen_socket = listening.fd;
        // The rules are built from what was really bound, not from the options: with port 0 the
        // Host values must carry the port the system chose.
        web.hosts =
            host_rules_for(listening.host, listening.address, listening.port, listening.loopback,
                           listening.every_address, options.allowed_hosts);
        web.connections_per_client = options.max_connections_per_client;
        web.turns_per_second_per_client = options.turns_per_second_per_client;
        web.request_deadline = std::chrono::seconds(options.request_timeout);
        web.trusted_proxies = options.trusted_proxies;
        // The settings are complete by here, limits, token, socket and host rules included, before
        // the front sees them.
        front = std::make_unique<http_front>(*service, web);
        const std::string extension = data_file_extension(options.argument);
        std::fprintf(stderr, "duvod: serving %s to %s at http://%s:%u/\n",
                     data_file_name(data_file::phrase, extension).c_str(),
                     data_file_name(data_file::counters, extension).c_str(), listening.host.c_str(),
                     listening.port);
        std::fflush(stderr);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "duvod: %s\n", e.what());
        // The front goes first because it uses the service. The service is null when the failure
        // came before it was made or from its constructor, and then there is nothing to stop or
        // close.
        front.reset();
        if (service) {
            service->stop();
            service->close();
        }
        return 1;
    }

    // Neither descriptor is read after the wait, as one wake-up of either kind ends the program.
    // The signals stay blocked to the end, so a second SIGTERM during the shutdown does not cut
    // the save short.
    pollfd waited[2] = {{signals, POLLIN, 0}, {base_failed, POLLIN, 0}};
    while (::poll(waited, 2, -1) < 0 && errno == EINTR) {
    }
    // Stop taking connections, answer the turns already given to the base, let their
    // answers go out, then close the base, which saves. A base that failed saves nothing:
    // the program ends at once, with its failure, for the supervisor to start it again
    // (the next open finds every turn that was answered).
    const bool failed = service->failed();
    front->stop_accepting();
    service->stop();
    front->wait_for_answers(failed ? 0.5 : 5);
    front->stop();
    const bool saved = service->close();
    // The status is 0 only when the base was saved and had not failed; a failed save after an
    // ordinary SIGTERM also gives 1, so a supervisor sees it.
    return saved && !failed ? 0 : 1;
}
