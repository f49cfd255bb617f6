#pragma once
// What duvod takes from a browser: only what its own page sends. A page elsewhere can
// make a browser send requests to duvod (a form, a "simple" request needing no consent
// of duvod's), or can give its own name the address of duvod and then read the answers
// (DNS rebinding). So a request must name duvod as it listens, or a name it was told to
// answer to (Host); a request that changes something must come from duvod's own page if it
// says where it comes from (Origin); and a body must be JSON (Content-Type), which no form
// and no simple request can send.
#include <string>
#include <string_view>
#include <vector>

namespace duvo {

// The Host values a request may give.
struct host_rules {
    std::vector<std::string> authorities;  // host:port, in lower case, taken as they are
    std::vector<std::string> names;        // --allow-host NAME: with any port or none
    bool every_address = false;            // listening on every address: any address as digits
    std::string port;                      // the port listened on
};

// The rules for a socket listening at `given` (as on the command line: a name, an address,
// IPv6 in brackets) bound at `address` (digits, IPv6 in brackets) and `port`; `loopback`
// and `every_address` say what kind of address it is. `allowed` are the --allow-host names.
host_rules host_rules_for(const std::string& given, const std::string& address, unsigned port,
                          bool loopback, bool every_address,
                          const std::vector<std::string>& allowed);

// Whether a request's Host header (null: none) names this server.
bool host_allowed(const host_rules& rules, const char* host);

// Whether an Origin header is this server's own: http or https and the request's Host.
bool origin_is_own(std::string_view origin, std::string_view host);

// application/json, with at most a charset parameter of UTF-8.
bool is_json_type(std::string_view content_type);

// A name for --allow-host: a host name or address, with or without a port, nothing else.
bool valid_host_name(std::string_view name);

// A request's target as the request line gives it, made into the path that is routed: the
// origin form ("/v1/base?x") or the absolute form ("http://host:port/v1/base"), whose
// authority then stands for the Host header. False when the target is neither, or its path
// holds a byte that no target holds (a control character, a blank, a byte above 126), a
// percent escape that is not two hexadecimal digits, or an escape of the zero byte (a path
// that would end early wherever it is read as a C string).
struct request_target {
    std::string path;       // percent escapes decoded, without the query
    std::string authority;  // of the absolute form; empty for the origin form
    bool absolute = false;
};
bool read_request_target(std::string_view raw, request_target& target);

// An address as duvod writes it: IPv4 in dotted digits (also when it came as IPv4 mapped
// into IPv6), IPv6 in its shortest form; empty when `text` is no address in digits.
std::string canonical_address(std::string_view text);

// The client a request counts for: the peer, or, when the peer is one of the trusted
// proxies, the address that X-Forwarded-For (`forwarded`, its values joined by commas)
// names for the hop before it. The list is read from its right end, where each trusted
// proxy appended the address it took the request from, passing over the trusted proxies:
// what stands left of the first untrusted address was written by the client and may be
// anything. An entry that is not an address ends the walk at the proxy that passed it on.
std::string client_address(const std::string& peer, std::string_view forwarded,
                           const std::vector<std::string>& trusted);

}  // namespace duvo
