/*
 * Checks what a request says of itself: its Host, Origin, Content-Type, target and client address.
 * host_rules_for builds the rules once from the bound socket, and host_allowed only reads them, so
 * the functions share no state beyond their arguments. split_authority is the one place that parts
 * a host from its port, for Host values, absolute targets and --allow-host names alike. Addresses
 * are rewritten by canonical_address into one spelling, so that client_address can compare them as
 * plain strings. Text that cannot be parsed gives false or an empty string, except in
 * client_address, which falls back on the last address it had.
 */
#include "server/request_rules.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace duvo {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // tolower is undefined for negative values, which a plain char above 127 can be, hence the
    // cast to unsigned char first.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The result is a view into the caller's text and must not outlive it.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool all_digits(std::string_view text) {
    // Empty text is refused, which is what makes split_authority turn down "host:" with nothing
    // after the colon.
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A Host value cut into its host and its port (empty when none); false when it is neither
// "host", "host:port", "[v6]" nor "[v6]:port".
bool split_authority(std::string_view authority, std::string_view& host, std::string_view& port) {
    // Both results are views into authority, so its string has to live as long as they are used.
    // The port is cleared first because the forms without one return without setting it.
    port = {};
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return false;
        // The brackets stay in the host: "[::1]:8080" gives "[::1]" and "8080". is_address_literal
        // tells IPv6 from IPv4 by them.
        host = authority.substr(0, close + 1);
        const std::string_view rest = authority.substr(close + 1);
        if (rest.empty()) return true;
        if (!rest.starts_with(':')) return false;
        port = rest.substr(1);
        return all_digits(port);
    }
    const std::size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon == std::string_view::npos) return !host.empty();
    port = authority.substr(colon + 1);
    // The split is at the last colon, so a colon left in the host means IPv6 without brackets.
    // "::1" splits into ":" and "1" and is refused here, rather than taken for a host with port 1.
    return !host.empty() && host.find(':') == std::string_view::npos && all_digits(port);
}

// An address in digits, which no name server can point elsewhere.
bool is_address_literal(std::string_view host) {
    unsigned char bytes[16];
    if (host.starts_with('[') && host.ends_with(']')) {
        const std::string inner(host.substr(1, host.size() - 2));
        return inet_pton(AF_INET6, inner.c_str(), bytes) == 1;
    }
    // inet_pton wants a C string, and a view need not end in a zero byte, so a copy is made. The
    // bytes written are not used, only whether the text parsed.
    return inet_pton(AF_INET, std::string(host).c_str(), bytes) == 1;
}

}  // namespace

host_rules host_rules_for(const std::string& given, const std::string& address, unsigned port,
                          bool loopback, bool every_address,
                          const std::vector<std::string>& allowed) {
    host_rules rules;
    rules.port = std::to_string(port);
    rules.every_address = every_address;
    // The name given and the address bound often coincide. The duplicate entries do no harm, as
    // the list is only searched.
    std::vector<std::string> hosts = {lower(given), lower(address)};
    if (loopback || every_address) hosts.push_back("localhost");
    for (const std::string& host : hosts) {
        rules.authorities.push_back(host + ":" + rules.port);
        // A browser leaves out the port that its scheme takes by default.
        if (port == 80) rules.authorities.push_back(host);
    }
    for (const std::string& name : allowed) rules.names.push_back(lower(name));
    return rules;
}

bool host_allowed(const host_rules& rules, const char* given) {
    if (given == nullptr) return false;
    const std::string host = lower(trimmed(given));
    if (std::find(rules.authorities.begin(), rules.authorities.end(), host) !=
        rules.authorities.end())
        return true;
    std::string_view name, port;
    if (!split_authority(host, name, port)) return false;
    for (const std::string& allowed : rules.names) {
        std::string_view allowed_name, allowed_port;
        if (!split_authority(allowed, allowed_name, allowed_port)) continue;
        // A name allowed without a port matches on the host alone, whatever port the request
        // gives; one with a port must match as a whole. "kb" takes "kb:99", while "kb:8443" takes
        // only "kb:8443".
        if (allowed_port.empty() ? name == allowed_name : host == allowed) return true;
    }
    // Only digits are accepted here, since a name could be pointed at this machine by whoever runs
    // its DNS. The port must still be ours: on 8080 a bare address is refused, on 80 it passes.
    return rules.every_address && is_address_literal(name) &&
           (port == rules.port || (port.empty() && rules.port == "80"));
}

bool origin_is_own(std::string_view origin, std::string_view host) {
    const std::string from = lower(trimmed(origin));
    const std::string own = lower(trimmed(host));
    return !own.empty() && (from == "http://" + own || from == "https://" + own);
}

bool is_json_type(std::string_view content_type) {
    const std::size_t semicolon = content_type.find(';');
    if (lower(trimmed(content_type.substr(0, semicolon))) != "application/json") return false;
    // The semicolon is kept at the front of rest, and each turn of the loop removes one.
    // "application/json; charset=utf-8" leaves "; charset=utf-8", whose one parameter is
    // "charset=utf-8".
    std::string_view rest =
        semicolon == std::string_view::npos ? std::string_view() : content_type.substr(semicolon);
    while (!rest.empty()) {
        rest.remove_prefix(1);  // the ';'
        const std::size_t next = rest.find(';');
        const std::string_view parameter = trimmed(rest.substr(0, next));
        rest = next == std::string_view::npos ? std::string_view() : rest.substr(next);
        // An empty parameter is passed over, so a trailing semicolon does not refuse the type.
        if (parameter.empty()) continue;
        const std::size_t equals = parameter.find('=');
        if (equals == std::string_view::npos) return false;
        if (lower(trimmed(parameter.substr(0, equals))) != "charset") return false;
        std::string_view value = trimmed(parameter.substr(equals + 1));
        // The size test keeps a lone quote from counting as both the opening and the closing one.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        const std::string charset = lower(value);
        if (charset != "utf-8" && charset != "utf8") return false;
    }
    return true;
}

bool read_request_target(std::string_view raw, request_target& target) {
    // What an earlier call left is cleared. After a false return the target may be partly filled,
    // so it is not to be used.
    target = request_target{};
    // This looks at the raw bytes only. A blank written as %20 passes and is a real blank in the
    // decoded path.
    for (char c : raw)
        if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 127)
            return false;
    std::string_view rest = raw;
    for (std::string_view scheme : {"http://", "https://"}) {
        if (rest.size() >= scheme.size() && lower(rest.substr(0, scheme.size())) == scheme) {
            rest.remove_prefix(scheme.size());
            const std::size_t end = rest.find_first_of("/?#");
            target.authority = lower(rest.substr(0, end));
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
            target.absolute = true;
            std::string_view host, port;
            // No user name and password before the host, and a host:port that Host could be.
            if (target.authority.find('@') != std::string::npos ||
                !split_authority(target.authority, host, port))
                return false;
            if (rest.empty() || rest.front() == '?') {
                target.path.push_back('/');  // empty until here
                return true;
            }
            break;
        }
    }
    if (rest.empty() || rest.front() != '/') return false;
    // The query is cut off before decoding, so an escaped question mark (%3F) stays part of the
    // path.
    rest = rest.substr(0, rest.find('?'));
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t at = 0; at < rest.size(); ++at) {
        const char c = rest[at];
        if (c == '#') return false;
        if (c != '%') {
            target.path += c;
            continue;
        }
        // Both digits must lie inside the text. In "/%41" the percent is at 1 and 3 is below the
        // size 4, so it decodes to 4 * 16 + 1 = 65, "A"; "/a%4" is refused. Decoding happens once:
        // "%2541" becomes "%41".
        if (at + 2 >= rest.size()) return false;
        const int high = hex(rest[at + 1]), low = hex(rest[at + 2]);
        if (high < 0 || low < 0 || (high == 0 && low == 0)) return false;
        target.path += static_cast<char>(high * 16 + low);
        at += 2;
    }
    return true;
}

std::string canonical_address(std::string_view text) {
    std::string given(trimmed(text));
    if (given.size() > 2 && given.front() == '[' && given.back() == ']')
        given = given.substr(1, given.size() - 2);
    char digits[INET6_ADDRSTRLEN] = "";
    in_addr v4{};
    if (inet_pton(AF_INET, given.c_str(), &v4) == 1)
        return inet_ntop(AF_INET, &v4, digits, sizeof digits) ? digits : "";
    in6_addr v6{};
    if (inet_pton(AF_INET6, given.c_str(), &v6) != 1) return "";
    // The IPv4 address is the last 4 of the 16 bytes, already in network order. Without this step
    // one client could count as two, and a trusted proxy might not be recognised.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        std::memcpy(&v4, &v6.s6_addr[12], 4);
        return inet_ntop(AF_INET, &v4, digits, sizeof digits) ? digits : "";
    }
    return inet_ntop(AF_INET6, &v6, digits, sizeof digits) ? digits : "";
}

std::string client_address(const std::string& peer, std::string_view forwarded,
                           const std::vector<std::string>& trusted) {
    auto is_trusted = [&trusted](const std::string& address) {
        return std::find(trusted.begin(), trusted.end(), address) != trusted.end();
    };
    std::string client = peer;
    // The header is ignored unless the peer itself is trusted, as anyone can send one. The
    // comparison is of strings, so peer and trusted must both be in canonical form.
    if (!is_trusted(client)) return client;
    // With trusted proxies P and Q, peer P and the list "a, b, Q", where a and b are other
    // addresses, client becomes Q and then b, which is returned; a is not read. If every entry is
    // trusted, the leftmost is the client.
    while (!forwarded.empty()) {
        const std::size_t comma = forwarded.rfind(',');
        const std::string_view entry =
            comma == std::string_view::npos ? forwarded : forwarded.substr(comma + 1);
        forwarded =
            comma == std::string_view::npos ? std::string_view() : forwarded.substr(0, comma);
        if (trimmed(entry).empty()) continue;
        const std::string address = canonical_address(entry);
        if (address.empty()) return client;
        client = address;
        if (!is_trusted(client)) return client;
    }
    return client;
}

bool valid_host_name(std::string_view name) {
    std::string_view host, port;
    if (name.empty() || !split_authority(name, host, port)) return false;
    // Brackets promise an IPv6 address, so the inside must parse as one; the characters allowed
    // below would refuse its colons.
    if (host.starts_with('[')) return is_address_literal(host);
    return std::all_of(host.begin(), host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
    });
}

}  // namespace duvo
