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

}  // namespace duvo
