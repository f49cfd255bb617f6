#include "server/http_front.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "server/page_files.h"

namespace duvo {

namespace {

using json = nlohmann::json;

constexpr std::size_t body_limit = 4096;
constexpr std::size_t header_limit = 8192;
// What is read and dropped of a body after its 413, so that a client that sent a little
// too much finds its answer: a connection closed with bytes unread is reset, and a reset
// can lose the answer before the client reads it.
constexpr std::size_t dropped_body_limit = 65536;
constexpr unsigned idle_connection_seconds = 10;

// The page's scripts and styles come from duvod alone, and nothing on it runs inline.
constexpr const char* page_policy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// One request on its connection, from its request line to its completion.
struct exchange {
    // The target as the request line gave it, and where the library holds it: a zero byte
    // in it ends the text early, which shows as a gap before the HTTP version.
    std::string raw_target;
    const char* raw_at = nullptr;
    bool begun = false;  // the handler's first call has come
    request_target target;
    watched_connection* watched = nullptr;
    std::string body;
    // Its body passed the limit and got its 413; what still comes is read and dropped.
    bool body_refused = false;
    std::size_t dropped = 0;
    bool refused = false;  // answered at its first call, before its body
    bool typed = false;    // it named its body's type (JSON: others are refused)
    bool at_desk = false;
    bool busy = false;  // the desk had too many requests waiting to take it
    desk_request request;
};

// Seconds a client refused for a full desk waits before it asks again.
constexpr const char* busy_retry_seconds = "1";

using queue_call = MHD_Result (*)(MHD_Connection*, unsigned int, MHD_Response*);

// The library's own MHD_queue_response, past the one below that takes its error answers.
queue_call library_queue() {
    static const auto found = reinterpret_cast<queue_call>(dlsym(RTLD_NEXT, "MHD_queue_response"));
    return found;
}

MHD_Result queue(MHD_Connection* connection, unsigned status, MHD_Response* response) {
    const queue_call library = library_queue();
    return library ? library(connection, status, response) : MHD_NO;
}

MHD_Result send(MHD_Connection* connection, unsigned status, std::string_view body,
                const char* type, const char* allow = nullptr, const char* retry_after = nullptr) {
    MHD_Response* response = MHD_create_response_from_buffer(
        body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response) return MHD_NO;
    if (type) MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    if (allow) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, allow);
    if (retry_after) MHD_add_response_header(response, MHD_HTTP_HEADER_RETRY_AFTER, retry_after);
    if (status == MHD_HTTP_UNAUTHORIZED)
        MHD_add_response_header(response, MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Bearer");
    const MHD_Result queued = queue(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}

constexpr const char* json_type = "application/json; charset=utf-8";

MHD_Result send_json(MHD_Connection* connection, unsigned status, const std::string& body,
                     const char* retry_after = nullptr) {
    if (status == MHD_HTTP_NO_CONTENT) return send(connection, status, "", nullptr);
    return send(connection, status, body, json_type, nullptr, retry_after);
}

MHD_Result send_error(MHD_Connection* connection, unsigned status, const std::string& message,
                      const char* allow = nullptr) {
    return send(connection, status, json{{"error", message}}.dump(), json_type, allow);
}

MHD_Result send_page_file(MHD_Connection* connection, const page_file& file) {
    const std::string_view path = file.path;
    const char* type = path.ends_with(".css")  ? "text/css; charset=utf-8"
                       : path.ends_with(".js") ? "text/javascript; charset=utf-8"
                                               : "text/html; charset=utf-8";
    MHD_Response* response = MHD_create_response_from_buffer(
        file.bytes.size(), const_cast<char*>(file.bytes.data()), MHD_RESPMEM_PERSISTENT);
    if (!response) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    MHD_add_response_header(response, "Content-Security-Policy", page_policy);
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
    MHD_add_response_header(response, "X-Frame-Options", "DENY");
    const MHD_Result queued = queue(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return queued;
}

// Escapes a Prometheus label value: a backslash or quote gets a backslash before it, and a newline
// becomes a backslash and an n, since a raw one would end the sample line.
std::string label_value(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

std::string metrics_text(const http_front& front) {
    const base_service& service = front.service;
    const base_figures figures = service.figures();
    const latency_histogram latencies = service.latencies();
    std::string text;
    auto line = [&text](const std::string& s) { text += s + "\n"; };
    line("# HELP duvod_turns_total Turns answered.");
    line("# TYPE duvod_turns_total counter");
    line("duvod_turns_total " + std::to_string(figures.turns));
    line("# HELP duvod_conversations_open Conversations open.");
    line("# TYPE duvod_conversations_open gauge");
    line("duvod_conversations_open " + std::to_string(figures.conversations));
    line("# HELP duvod_records_used Records in use in each file of the knowledge base.");
    line("# TYPE duvod_records_used gauge");
    const long used[3] = {figures.phrases, figures.contexts, figures.successions};
    for (std::size_t i = 0; i < 3; ++i)
        line("duvod_records_used{file=\"" + label_value(service.file_names()[i]) + "\"} " +
             std::to_string(used[i]));
    line("# HELP duvod_base_failed 1 once the knowledge base has failed.");
    line("# TYPE duvod_base_failed gauge");
    line(std::string("duvod_base_failed ") + (figures.failed ? "1" : "0"));
    line(
        "# HELP duvod_turns_past_learning_quota_total Turns taken with learning off, their "
        "client having learned its quota of new phrases within the hour.");
    line("# TYPE duvod_turns_past_learning_quota_total counter");
    line("duvod_turns_past_learning_quota_total " +
         std::to_string(figures.turns_past_learning_quota));
    line(
        "# HELP duvod_limited_total Requests refused and connections refused or cut by a limit "
        "per client.");
    line("# TYPE duvod_limited_total counter");
    line("duvod_limited_total{limit=\"conversations_per_client\"} " +
         std::to_string(figures.conversations_refused_to_client));
    line("duvod_limited_total{limit=\"turns_per_second_per_client\"} " +
         std::to_string(front.turns_refused.load()));
    line("duvod_limited_total{limit=\"connections_per_client\"} " +
         std::to_string(front.watch.refused()));
    line("duvod_limited_total{limit=\"request_timeout\"} " + std::to_string(front.watch.cut()));
    line(
        "# HELP duvod_turn_seconds Time from a turn reaching the base to its answer, its group's "
        "changes written.");
    line("# TYPE duvod_turn_seconds histogram");
    for (std::size_t i = 0; i < latency_bounds.size(); ++i) {
        char bound[32];
        std::snprintf(bound, sizeof bound, "%g", latency_bounds[i]);
        line(std::string("duvod_turn_seconds_bucket{le=\"") + bound + "\"} " +
             std::to_string(latencies.at_most[i]));
    }
    line("duvod_turn_seconds_bucket{le=\"+Inf\"} " + std::to_string(latencies.count));
    char sum[64];
    std::snprintf(sum, sizeof sum, "%.9f", latencies.sum);
    line(std::string("duvod_turn_seconds_sum ") + sum);
    line("duvod_turn_seconds_count " + std::to_string(latencies.count));
    return text;
}

// Takes exactly 32 digits or letters a to f, no capitals, so that route can answer 404 to a
// malformed ID without asking the desk.
bool is_conversation_id(std::string_view text) {
    if (text.size() != 32) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// What the handler's first call reads of the headers.
struct header_look {
    std::size_t bytes = 0;  // names and values, with room for their framing
    int content_lengths = 0, transfer_encodings = 0, hosts = 0;
    std::string forwarded_for;  // every X-Forwarded-For value, joined by commas
};

bool same_name(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

MHD_Result look_at_header(void* context, MHD_ValueKind, const char* key, const char* value) {
    auto& look = *static_cast<header_look*>(context);
    look.bytes += std::strlen(key) + (value ? std::strlen(value) : 0) + 4;
    if (same_name(key, MHD_HTTP_HEADER_CONTENT_LENGTH)) ++look.content_lengths;
    if (same_name(key, MHD_HTTP_HEADER_TRANSFER_ENCODING)) ++look.transfer_encodings;
    if (same_name(key, MHD_HTTP_HEADER_HOST)) ++look.hosts;
    if (same_name(key, "X-Forwarded-For") && value) {
        if (!look.forwarded_for.empty()) look.forwarded_for += ',';
        look.forwarded_for += value;
    }
    return MHD_YES;
}

// Gives the request to the desk and suspends its connection until the desk answers.
MHD_Result to_desk(http_front& front, exchange& ex, MHD_Connection* connection) {
    ex.at_desk = true;
    ++front.at_desk;
    ex.request.done = [connection] { MHD_resume_connection(connection); };
    MHD_suspend_connection(connection);
    const submitted taken = front.service.submit(&ex.request);
    if (taken != submitted::queued) {
        ex.busy = taken == submitted::full;
        ex.request.status = MHD_HTTP_SERVICE_UNAVAILABLE;
        ex.request.body = json{{"error", ex.busy ? "duvod has too many requests waiting; try again"
                                                 : "duvod is stopping"}}
                              .dump();
        MHD_resume_connection(connection);
    }
    return MHD_YES;
}

// A turn or a new conversation, within its client's rate.
MHD_Result to_desk_at_rate(http_front& front, exchange& ex, MHD_Connection* connection) {
    unsigned wait = 1;
    if (!front.turns.take(ex.request.client, limits_clock::now(), wait)) {
        ++front.turns_refused;
        const std::string seconds = std::to_string(wait);
        return send(connection, MHD_HTTP_TOO_MANY_REQUESTS,
                    json{{"error", "this client sends turns too fast; try again"}}.dump(),
                    json_type, nullptr, seconds.c_str());
    }
    return to_desk(front, ex, connection);
}

MHD_Result route(http_front& front, exchange& ex, MHD_Connection* connection, std::string_view url,
                 std::string_view method) {
    const bool get = method == MHD_HTTP_METHOD_GET || method == MHD_HTTP_METHOD_HEAD;
    if (url == "/" || url == "/duvod.css" || url == "/duvod.js") {
        if (!get)
            return send_error(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed",
                              "GET, HEAD");
        const std::string_view name = url == "/" ? std::string_view("/index.html") : url;
        for (const page_file& file : page_files())
            if (file.path == name) return send_page_file(connection, file);
        return send_error(connection, MHD_HTTP_NOT_FOUND, "not found");
    }
    // The page has no icon; browsers ask all the same.
    if (url == "/favicon.ico" && get) return send(connection, MHD_HTTP_NO_CONTENT, "", nullptr);
    if (url == "/healthz") {
        if (!get)
            return send_error(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed",
                              "GET, HEAD");
        if (front.service.figures().failed)
            return send(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "failed\n", "text/plain");
        return send(connection, MHD_HTTP_OK, "ok\n", "text/plain; charset=utf-8");
    }
    const bool api = url == "/metrics" || url.starts_with("/v1/");
    if (!api) return send_error(connection, MHD_HTTP_NOT_FOUND, "not found");
    if (!front.settings.token.empty() &&
        !bearer_matches(
            MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION),
            front.settings.token))
        return send_error(connection, MHD_HTTP_UNAUTHORIZED, "a valid bearer token is needed");
    if (url == "/metrics") {
        if (!get)
            return send_error(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed",
                              "GET, HEAD");
        return send(connection, MHD_HTTP_OK, metrics_text(front),
                    "text/plain; version=0.0.4; charset=utf-8");
    }
    if (url == "/v1/base") {
        if (!get)
            return send_error(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed",
                              "GET, HEAD");
        const base_figures figures = front.service.figures();
        return send_json(connection, MHD_HTTP_OK,
                         json{{"phrases", figures.phrases},
                              {"contexts", figures.contexts},
                              {"successions", figures.successions},
                              {"limit", 32767},
                              {"conversations", figures.conversations}}
                             .dump());
    }
    if (url == "/v1/conversations") {
        if (method != MHD_HTTP_METHOD_POST)
            return send_error(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed",
                              "POST");
        ex.request.what = desk_request::kind::start;
        return to_desk_at_rate(front, ex, connection);
    }
    constexpr std::string_view conversations = "/v1/conversations/";
    if (!url.starts_with(conversations) || !is_conversation_id(url.substr(conversations.size())))
        return send_error(connection, MHD_HTTP_NOT_FOUND,
                          url.starts_with(conversations) ? "no such conversation" : "not found");
    ex.request.id = std::string(url.substr(conversations.size()));
    if (method == MHD_HTTP_METHOD_DELETE) {
        ex.request.what = desk_request::kind::end;
        return to_desk(front, ex, connection);
    }
    if (method != MHD_HTTP_METHOD_POST)
        return send_error(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed",
                          "POST, DELETE");
    const json said = json::parse(ex.body, nullptr, false);
    if (said.is_discarded())
        return send_error(connection, MHD_HTTP_BAD_REQUEST, "the body is not JSON");
    if (!said.is_object() || !said.contains("line"))
        return send_error(connection, MHD_HTTP_BAD_REQUEST, "the body has no line");
    if (!said["line"].is_string())
        return send_error(connection, MHD_HTTP_BAD_REQUEST, "the line is not a string");
    ex.request.line = said["line"].get<std::string>();
    // A text that holds U+0000 would end there for the base, which reads C strings.
    if (ex.request.line.find('\0') != std::string::npos)
        return send_error(connection, MHD_HTTP_BAD_REQUEST, "the line holds U+0000");
    ex.request.what = desk_request::kind::say;
    return to_desk_at_rate(front, ex, connection);
}

// An error answered on the socket itself, before its connection closes: for a body past
// the limit while it is still coming, and for the requests that the HTTP library refuses
// by itself, when it takes no answer of duvod's.
void answer_on_socket(int fd, unsigned status, const std::string& message) {
    if (fd < 0) return;
    const std::string body = json{{"error", message}}.dump();
    const char* reason = MHD_get_reason_phrase_for(status);
    const std::string answer = "HTTP/1.1 " + std::to_string(status) + " " +
                               (reason && *reason ? reason : "Error") +
                               "\r\n"
                               "Content-Type: application/json; charset=utf-8\r\n"
                               "Cache-Control: no-store\r\n"
                               "X-Content-Type-Options: nosniff\r\n"
                               "Connection: close\r\n"
                               "Content-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

watched_connection* watched_of(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<watched_connection*>(info->socket_context) : nullptr;
}

// The checks of a request once its headers are in, before its body: a refusal is answered
// at once, and the library then reads no more of the connection and closes it.
MHD_Result first_call(http_front& front, exchange& ex, MHD_Connection* connection,
                      const char* method, const char* version) {
    ex.begun = true;
    ex.refused = true;  // until the request passes the checks below
    ex.watched = watched_of(connection);
    // A zero byte in the request line ends the target early: its end is then not where
    // the HTTP version begins.
    const auto target_end = reinterpret_cast<std::uintptr_t>(ex.raw_at) + ex.raw_target.size() + 1;
    if (ex.raw_at && version && target_end != reinterpret_cast<std::uintptr_t>(version))
        return send_error(connection, MHD_HTTP_BAD_REQUEST, "the request target holds a zero byte");
    if (!read_request_target(ex.raw_target, ex.target))
        return send_error(connection, MHD_HTTP_BAD_REQUEST, "the request target is not a path");
    header_look look;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, look_at_header, &look);
    if (look.bytes > header_limit)
        return send_error(connection, MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE,
                          "the headers are over 8 KiB");
    // The body's length said once and one way, so that no one reads this request's end
    // elsewhere than duvod does.
    if (look.content_lengths > 1)
        return send_error(connection, MHD_HTTP_BAD_REQUEST, "more than one Content-Length");
    if (look.transfer_encodings > 0 && look.content_lengths > 0)
        return send_error(connection, MHD_HTTP_BAD_REQUEST,
                          "both Content-Length and Transfer-Encoding");
    const char* coding =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING);
    if (look.transfer_encodings > 1 || (coding && strcasecmp(coding, "chunked") != 0))
        return send_error(connection, MHD_HTTP_NOT_IMPLEMENTED,
                          "the only transfer coding taken is chunked");
    if (look.hosts > 1) return send_error(connection, MHD_HTTP_BAD_REQUEST, "more than one Host");
    const char* host_header =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
    if (!host_header && version && std::string_view(version) == MHD_HTTP_VERSION_1_1)
        return send_error(connection, MHD_HTTP_BAD_REQUEST, "an HTTP/1.1 request without Host");
    // What a browser was made to send by a page elsewhere goes no further. The absolute
    // form names the host in the target, which then stands for Host.
    const std::string host = ex.target.absolute ? ex.target.authority
                             : host_header      ? std::string(host_header)
                                                : std::string();
    if (!host_allowed(front.settings.hosts,
                      ex.target.absolute || host_header ? host.c_str() : nullptr))
        return send_error(connection, MHD_HTTP_MISDIRECTED_REQUEST,
                          "this server does not answer to that Host");
    const std::string_view verb = method;
    if (verb != MHD_HTTP_METHOD_GET && verb != MHD_HTTP_METHOD_HEAD) {
        const char* origin =
            MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_ORIGIN);
        if (origin && !origin_is_own(origin, host))
            return send_error(connection, MHD_HTTP_FORBIDDEN,
                              "requests from pages of other sites are refused");
    }
    const char* length =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (length && std::strtoull(length, nullptr, 10) > body_limit)
        return send_error(connection, MHD_HTTP_CONTENT_TOO_LARGE, "the body is over 4 KiB");
    if (verb == MHD_HTTP_METHOD_POST) {
        const char* type =
            MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
        if (type && !is_json_type(type))
            return send_error(connection, MHD_HTTP_UNSUPPORTED_MEDIA_TYPE,
                              "the body must be application/json");
        ex.typed = type != nullptr;
    }
    const std::string peer = ex.watched ? ex.watched->address : std::string();
    ex.request.client = client_address(peer, look.forwarded_for, front.settings.trusted_proxies);
    ex.refused = false;
    return MHD_YES;
}

MHD_Result on_request(void* context, MHD_Connection* connection, const char*, const char* method,
                      const char* version, const char* upload, size_t* upload_size,
                      void** request_context) {
    http_front& front = *static_cast<http_front*>(context);
    auto* ex = static_cast<exchange*>(*request_context);
    if (!ex) {  // the request line was not seen (it is, for every request the library reads)
        ex = new exchange;
        *request_context = ex;
    }
    if (!ex->begun) return first_call(front, *ex, connection, method, version);
    if (ex->refused) {
        *upload_size = 0;
        return MHD_YES;
    }
    if (*upload_size != 0) {
        if (ex->body_refused) {
            ex->dropped += *upload_size;
            *upload_size = 0;
            return ex->dropped <= dropped_body_limit ? MHD_YES : MHD_NO;
        }
        if (ex->body.size() + *upload_size > body_limit) {
            const int fd = ex->watched ? ex->watched->fd : -1;
            answer_on_socket(fd, MHD_HTTP_CONTENT_TOO_LARGE, "the body is over 4 KiB");
            if (fd >= 0) ::shutdown(fd, SHUT_WR);
            ex->body_refused = true;
            ex->body.clear();
            *upload_size = 0;
            return MHD_YES;
        }
        ex->body.append(upload, *upload_size);
        *upload_size = 0;
        return MHD_YES;
    }
    if (ex->body_refused) return MHD_NO;  // answered; the connection closes
    if (ex->at_desk)
        return send_json(connection, static_cast<unsigned>(ex->request.status), ex->request.body,
                         ex->busy ? busy_retry_seconds : nullptr);
    if (ex->watched) front.watch.received(ex->watched);
    // A body that does not say it is JSON: a form's, or a simple request's.
    if (!ex->typed && !ex->body.empty() && std::string_view(method) == MHD_HTTP_METHOD_POST)
        return send_error(connection, MHD_HTTP_UNSUPPORTED_MEDIA_TYPE,
                          "the body must be application/json");
    return route(front, *ex, connection, ex->target.path, method);
}

// The request line has come: its exchange begins, with the target as it was sent.
void* on_request_line(void*, const char* uri, MHD_Connection*) {
    auto* ex = new exchange;
    ex->raw_target = uri ? uri : "";
    ex->raw_at = uri;
    return ex;
}

// The target stays as it came: read_request_target decodes it, strictly.
size_t keep_escapes(void*, MHD_Connection*, char* text) { return std::strlen(text); }

void on_completed(void* context, MHD_Connection* connection, void** request_context,
                  MHD_RequestTerminationCode) {
    auto& front = *static_cast<http_front*>(context);
    if (watched_connection* watched = watched_of(connection)) front.watch.answered(watched);
    auto* ex = static_cast<exchange*>(*request_context);
    if (!ex) return;
    if (ex->at_desk) --front.at_desk;
    delete ex;
    *request_context = nullptr;
}

void on_connection(void* context, MHD_Connection* connection, void** socket_context,
                   MHD_ConnectionNotificationCode code) {
    auto& front = *static_cast<http_front*>(context);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo* fd =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        const MHD_ConnectionInfo* peer =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        *socket_context = front.watch.opened(fd ? fd->connect_fd : -1,
                                             peer ? peer_address(peer->client_addr) : "");
        return;
    }
    front.watch.closed(static_cast<watched_connection*>(*socket_context));
    *socket_context = nullptr;
}

MHD_Result on_accept(void* context, const sockaddr* address, socklen_t) {
    auto& front = *static_cast<http_front*>(context);
    return front.watch.may_open(peer_address(address)) ? MHD_YES : MHD_NO;
}

// The JSON of an error that the HTTP library answers by itself, for a request it could not
// read as HTTP.
std::string library_error_text(unsigned status) {
    switch (status) {
        case MHD_HTTP_BAD_REQUEST: return "the request is not HTTP as duvod reads it";
        case MHD_HTTP_CONTENT_TOO_LARGE: return "the body is over 4 KiB";
        case MHD_HTTP_URI_TOO_LONG: return "the request target is too long";
        case MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE: return "the headers are over 8 KiB";
        case MHD_HTTP_HTTP_VERSION_NOT_SUPPORTED: return "the HTTP version is not supported";
        default: {
            std::string text = MHD_get_reason_phrase_for(status);
            for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return text.empty() ? "the request failed" : text;
        }
    }
}

}  // namespace

bool bearer_matches(const char* given, const std::string& token) {
    // "Bearer", in any case, one or more blanks, then the token.
    std::string_view offered = given ? std::string_view(given) : std::string_view();
    constexpr std::string_view scheme = "bearer";
    bool named = offered.size() > scheme.size() &&
                 (offered[scheme.size()] == ' ' || offered[scheme.size()] == '\t');
    for (std::size_t i = 0; named && i < scheme.size(); ++i)
        named = std::tolower(static_cast<unsigned char>(offered[i])) == scheme[i];
    if (named) {
        offered.remove_prefix(scheme.size());
        while (!offered.empty() && (offered.front() == ' ' || offered.front() == '\t'))
            offered.remove_prefix(1);
    }
    unsigned difference = named && offered.size() == token.size() ? 0u : 1u;
    for (std::size_t i = 0; i < token.size(); ++i) {
        const unsigned char o = i < offered.size() ? static_cast<unsigned char>(offered[i]) : 0;
        difference |= o ^ static_cast<unsigned char>(token[i]);
    }
    return difference == 0;
}

std::string peer_address(const sockaddr* address) {
    if (!address) return "";
    char digits[INET6_ADDRSTRLEN] = "";
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        return inet_ntop(AF_INET, &v4->sin_addr, digits, sizeof digits) ? digits : "";
    }
    if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (!inet_ntop(AF_INET6, &v6->sin6_addr, digits, sizeof digits)) return "";
        return canonical_address(digits);
    }
    return "";
}

connection_watch::connection_watch(unsigned per_address, std::chrono::milliseconds deadline,
                                   std::vector<std::string> exempt)
    : per_address_(per_address), deadline_(deadline), exempt_(std::move(exempt)) {
    sweeper_ = std::thread([this] { sweep(); });
}

connection_watch::~connection_watch() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    sweeper_.join();
    // The library has closed every connection by now, each with its notice.
    for (watched_connection* left : open_) delete left;
}

bool connection_watch::may_open(const std::string& address) {
    if (std::find(exempt_.begin(), exempt_.end(), address) != exempt_.end()) return true;
    std::lock_guard lock(mutex_);
    const auto found = by_address_.find(address);
    if (found == by_address_.end() || found->second < per_address_) return true;
    ++refused_;
    return false;
}

watched_connection* connection_watch::opened(int fd, const std::string& address) {
    auto* connection = new watched_connection;
    connection->fd = fd;
    connection->address = address;
    connection->since = std::chrono::steady_clock::now();
    const bool exempt = std::find(exempt_.begin(), exempt_.end(), address) != exempt_.end();
    std::lock_guard lock(mutex_);
    open_.insert(connection);
    unsigned& count = by_address_[address];
    if (exempt || count < per_address_) {
        ++count;
        connection->counted = true;
    } else {
        // Accepted by another thread as this address reached its limit: the library closes
        // it once it finds it shut.
        if (count == 0) by_address_.erase(address);
        connection->cut = true;
        ++refused_;
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    return connection;
}

void connection_watch::closed(watched_connection* connection) {
    if (!connection) return;
    {
        std::lock_guard lock(mutex_);
        open_.erase(connection);
        if (connection->counted) {
            const auto found = by_address_.find(connection->address);
            if (found != by_address_.end() && --found->second == 0) by_address_.erase(found);
        }
    }
    delete connection;
}

void connection_watch::received(watched_connection* connection) {
    std::lock_guard lock(mutex_);
    connection->receiving = false;
}

void connection_watch::answered(watched_connection* connection) {
    std::lock_guard lock(mutex_);
    connection->receiving = true;
    connection->since = std::chrono::steady_clock::now();
}

// Every tenth of the deadline (between 50 ms and a second), the requests past theirs are cut:
// their sockets shut down, which the library finds as the end of the connection. A socket is
// shut only while its connection is in open_, where it stays until its notice of closing,
// which the library sends before it closes the socket.
void connection_watch::sweep() {
    const auto every = std::clamp<std::chrono::milliseconds>(
        deadline_ / 10, std::chrono::milliseconds(50), std::chrono::milliseconds(1000));
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        wake_.wait_for(lock, every, [this] { return stopping_; });
        const auto now = std::chrono::steady_clock::now();
        for (watched_connection* connection : open_) {
            if (!connection->receiving || connection->cut || now - connection->since < deadline_)
                continue;
            connection->cut = true;
            ++cut_;
            if (connection->fd >= 0) ::shutdown(connection->fd, SHUT_RDWR);
        }
    }
}

http_front::http_front(base_service& served, const front_settings& given)
    : service(served),
      settings(given),
      turns(given.turns_per_second_per_client),
      watch(given.connections_per_client, given.request_deadline, given.trusted_proxies) {
    daemon_ = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0, &on_accept,
        this, &on_request, this, MHD_OPTION_LISTEN_SOCKET, settings.listen_socket,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(header_limit + 8192),
        MHD_OPTION_CONNECTION_TIMEOUT, idle_connection_seconds, MHD_OPTION_CONNECTION_LIMIT,
        settings.connection_limit, MHD_OPTION_NOTIFY_COMPLETED, &on_completed, this,
        MHD_OPTION_NOTIFY_CONNECTION, &on_connection, this, MHD_OPTION_URI_LOG_CALLBACK,
        &on_request_line, this, MHD_OPTION_UNESCAPE_CALLBACK, &keep_escapes, this,
        MHD_OPTION_THREAD_POOL_SIZE, settings.threads, MHD_OPTION_END);
    if (!daemon_) throw std::runtime_error("cannot start the HTTP server");
}

http_front::~http_front() { stop(); }

void http_front::stop_accepting() {
    if (!daemon_ || quiesced_ >= 0) return;
    // The server's threads may still hold the socket it gives back: it is closed only once
    // the server has stopped. Shut down, it takes no more connections meanwhile.
    const MHD_socket listening = MHD_quiesce_daemon(daemon_);
    if (listening == MHD_INVALID_SOCKET) return;
    quiesced_ = listening;
    ::shutdown(quiesced_, SHUT_RDWR);
}

// Looks every 5 ms, on a clock that changes of the system time do not move, and does not say
// whether the count reached zero or the time ran out.
void http_front::wait_for_answers(double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (at_desk.load() > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void http_front::stop() {
    if (daemon_) MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    if (quiesced_ >= 0) ::close(quiesced_);
    quiesced_ = -1;
}

}  // namespace duvo

// The HTTP library answers a request it cannot read as HTTP (a malformed line, headers past
// its memory, a length it cannot parse, an HTTP version it does not speak) by itself, with
// a body of HTML, through this one call of its own interface; duvod's own answers go to the
// library's call directly (queue above). Every call here is one of those: duvod writes the
// same status with a JSON body on the socket, as every error of its own, and the library,
// finding its answer not taken, closes the connection (as it would have after its answer).
extern "C" MHD_Result MHD_queue_response(MHD_Connection* connection, unsigned int status,
                                         MHD_Response* response) {
    if (status < 400) return duvo::queue(connection, status, response);
    const MHD_ConnectionInfo* fd =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    duvo::answer_on_socket(fd ? fd->connect_fd : -1, status, duvo::library_error_text(status));
    return MHD_NO;
}
