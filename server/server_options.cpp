/*
 * Turns the command line into one server_options in a single pass from left to right, over the
 * defaults set in the struct. The first bad word sets problem and ends the reading, so a caller
 * must look at problem before using the other fields, as main does. Numbers pass through
 * read_number, and names and addresses through the checks of request_rules, which the server also
 * applies to requests. No file is opened here: a missing directory or token file shows only when
 * it is used.
 */
#include "server/server_options.h"

#include <charconv>
#include <string_view>

#include "server/request_rules.h"

namespace duvo {

namespace {

template <typename number>
bool read_number(std::string_view text, number& value, number least, number most) {
    number got{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), got);
    // from_chars skips no blanks and takes no plus sign, and it stops at the first character that
    // does not fit, so end must be the end of the text: "80x" is refused. Too large a number comes
    // back as an error, and value is left as it was.
    if (error != std::errc() || end != text.data() + text.size() || got < least || got > most)
        return false;
    value = got;
    return true;
}

// "HOST:PORT", HOST in brackets for an IPv6 address.
bool read_listen(std::string_view text, server_options& options) {
    // The last colon is the one before the port, as an IPv6 address has colons of its own:
    // "[::1]:8080" is stored as host "::1" and port "8080".
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view host = text.substr(0, colon);
    const std::string_view port = text.substr(colon + 1);
    unsigned number = 0;
    if (!read_number<unsigned>(port, number, 0, 65535)) return false;
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return false;
        host = host.substr(1, host.size() - 2);
    }
    options.host = std::string(host);
    // Writing the number out again drops leading zeros, so "0080" becomes "80".
    options.port = std::to_string(number);
    return true;
}

}  // namespace

server_options read_server_options(int argc, char** argv) {
    server_options options;
    // These two count only as the sole word. Beside others they are not in the list of known
    // options and are reported as unknown.
    if (argc == 2) {
        const std::string_view word = argv[1];
        if (word == "--help") options.request = program_request::help;
        if (word == "--version") options.request = program_request::version;
        if (options.request != program_request::run) return options;
    }
    int at = 1;
    for (; at < argc; ++at) {
        std::string_view word = argv[at];
        if (word == "--") {
            ++at;
            break;
        }
        // The first word without two dashes begins the argument, and later words belong to it even
        // if they look like options.
        if (!word.starts_with("--")) break;
        std::string_view name = word, value;
        bool has_value = false;
        // The cut is at the first equals sign, so a value may contain others: "--directory=a=b"
        // names "a=b".
        if (const std::size_t equals = word.find('='); equals != std::string_view::npos) {
            name = word.substr(0, equals);
            value = word.substr(equals + 1);
            has_value = true;
        }
        // A new option needs its name here and a line that reads it below. With the name alone its
        // value would be accepted and dropped, as good starts out true.
        const bool known = name == "--listen" || name == "--directory" || name == "--token-file" ||
                           name == "--max-conversations" || name == "--idle-timeout" ||
                           name == "--seed" || name == "--allow-host" ||
                           name == "--max-conversations-per-client" ||
                           name == "--turns-per-second-per-client" ||
                           name == "--learn-per-client" || name == "--max-connections-per-client" ||
                           name == "--request-timeout" || name == "--trust-proxy";
        if (!known) {
            options.problem = "unknown option " + std::string(name);
            return options;
        }
        if (!has_value) {
            if (at + 1 >= argc) {
                options.problem = std::string(name) + " needs a value";
                return options;
            }
            // The next word is taken whatever it looks like: "--seed --listen" is a bad value for
            // --seed.
            value = argv[++at];
        }
        bool good = true;
        if (name == "--listen") good = read_listen(value, options);
        if (name == "--directory") good = !(options.directory = std::string(value)).empty();
        if (name == "--token-file") good = !(options.token_file = std::string(value)).empty();
        if (name == "--max-conversations")
            good = read_number<std::size_t>(value, options.max_conversations, 1, 1000000);
        if (name == "--idle-timeout")
            good = read_number<unsigned>(value, options.idle_timeout, 1, 31536000);
        if (name == "--seed") good = read_number<std::uint32_t>(value, options.seed, 0, UINT32_MAX);
        if (name == "--max-conversations-per-client")
            good =
                read_number<std::size_t>(value, options.max_conversations_per_client, 1, 1000000);
        if (name == "--turns-per-second-per-client")
            good = read_number<unsigned>(value, options.turns_per_second_per_client, 1, 1000000);
        if (name == "--learn-per-client")
            good = read_number<std::size_t>(value, options.learn_per_client, 0, 100000000);
        if (name == "--max-connections-per-client")
            good = read_number<unsigned>(value, options.max_connections_per_client, 1, 1000000);
        if (name == "--request-timeout")
            good = read_number<unsigned>(value, options.request_timeout, 1, 3600);
        if (name == "--trust-proxy") {
            const std::string address = canonical_address(value);
            // The canonical form is what client_address compares with. Brackets, which
            // canonical_address would take off, are refused here.
            good = !address.empty() && value.find_first_of("[]") == std::string_view::npos;
            if (good) options.trusted_proxies.push_back(address);
        }
        if (name == "--allow-host") {
            good = valid_host_name(value);
            // This option and --trust-proxy add to a list when repeated; for the others the last
            // value wins.
            if (good) options.allowed_hosts.emplace_back(value);
        }
        if (!good) {
            options.problem = "bad value for " + std::string(name) + ": " + std::string(value);
            return options;
        }
    }
    // The words are joined by single blanks, "A" and "B" giving "A B"; with none left the argument
    // stays empty.
    for (int i = at; i < argc; ++i) {
        if (i > at) options.argument += ' ';
        options.argument += argv[i];
    }
    return options;
}

}  // namespace duvo
