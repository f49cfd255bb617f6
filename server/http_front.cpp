#include "server/http_front.h"

#include <microhttpd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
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
constexpr unsigned idle_connection_seconds = 10;

// The page's scripts and styles come from duvod alone, and nothing on it runs inline.
constexpr const char* page_policy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// One request on its connection, from its first call to its completion.
struct exchange {
    std::string body;
    bool too_big = false;
    bool refused = false;  // answered at its first call, before its body
    bool typed = false;    // it named its body's type (JSON: others are refused)
    bool at_desk = false;
    bool busy = false;  // the desk had too many requests waiting to take it
    desk_request request;
};

// Seconds a client refused for a full desk waits before it asks again.
constexpr const char* busy_retry_seconds = "1";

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
    const MHD_Result queued = MHD_queue_response(connection, status, response);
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
    const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return queued;
}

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

std::string metrics_text(const base_service& service) {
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

bool is_conversation_id(std::string_view text) {
    if (text.size() != 32) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

MHD_Result sum_header(void* context, MHD_ValueKind, const char* key, const char* value) {
    *static_cast<std::size_t*>(context) += std::strlen(key) + (value ? std::strlen(value) : 0) + 4;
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
        return send(connection, MHD_HTTP_OK, metrics_text(front.service),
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
        return to_desk(front, ex, connection);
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
    ex.request.what = desk_request::kind::say;
    ex.request.line = said["line"].get<std::string>();
    return to_desk(front, ex, connection);
}

MHD_Result on_request(void* context, MHD_Connection* connection, const char* url,
                      const char* method, const char*, const char* upload, size_t* upload_size,
                      void** request_context) {
    http_front& front = *static_cast<http_front*>(context);
    auto* ex = static_cast<exchange*>(*request_context);
    if (!ex) {
        ex = new exchange;
        *request_context = ex;
        ex->refused = true;  // until the request passes the checks below
        std::size_t header_bytes = 0;
        MHD_get_connection_values(connection, MHD_HEADER_KIND, sum_header, &header_bytes);
        if (header_bytes > header_limit)
            return send_error(connection, MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE,
                              "the headers are over 8 KiB");
        // What a browser was made to send by a page elsewhere goes no further.
        const char* host =
            MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
        if (!host_allowed(front.settings.hosts, host))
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
        const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                         MHD_HTTP_HEADER_CONTENT_LENGTH);
        if (length && std::strtoull(length, nullptr, 10) > body_limit) {
            ex->too_big = true;
            return send_error(connection, MHD_HTTP_CONTENT_TOO_LARGE, "the body is over 4 KiB");
        }
        if (verb == MHD_HTTP_METHOD_POST) {
            const char* type = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                           MHD_HTTP_HEADER_CONTENT_TYPE);
            if (type && !is_json_type(type))
                return send_error(connection, MHD_HTTP_UNSUPPORTED_MEDIA_TYPE,
                                  "the body must be application/json");
            ex->typed = type != nullptr;
        }
        ex->refused = false;
        return MHD_YES;
    }
    if (ex->refused) {
        *upload_size = 0;
        return MHD_YES;
    }
    if (*upload_size != 0) {
        if (!ex->too_big && ex->body.size() + *upload_size <= body_limit) {
            ex->body.append(upload, *upload_size);
        } else {
            ex->too_big = true;
            ex->body.clear();
        }
        *upload_size = 0;
        return MHD_YES;
    }
    if (ex->at_desk)
        return send_json(connection, static_cast<unsigned>(ex->request.status), ex->request.body,
                         ex->busy ? busy_retry_seconds : nullptr);
    if (ex->too_big)
        return send_error(connection, MHD_HTTP_CONTENT_TOO_LARGE, "the body is over 4 KiB");
    // A body that does not say it is JSON: a form's, or a simple request's.
    if (!ex->typed && !ex->body.empty() && std::string_view(method) == MHD_HTTP_METHOD_POST)
        return send_error(connection, MHD_HTTP_UNSUPPORTED_MEDIA_TYPE,
                          "the body must be application/json");
    return route(front, *ex, connection, url, method);
}

void on_completed(void* context, MHD_Connection*, void** request_context,
                  MHD_RequestTerminationCode) {
    auto* ex = static_cast<exchange*>(*request_context);
    if (!ex) return;
    if (ex->at_desk) --static_cast<http_front*>(context)->at_desk;
    delete ex;
    *request_context = nullptr;
}

}  // namespace

bool bearer_matches(const char* given, const std::string& token) {
    const std::string_view offered = given ? std::string_view(given) : std::string_view();
    const std::string expected = "Bearer " + token;
    unsigned difference = offered.size() != expected.size() ? 1u : 0u;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const unsigned char o = i < offered.size() ? static_cast<unsigned char>(offered[i]) : 0;
        difference |= o ^ static_cast<unsigned char>(expected[i]);
    }
    return difference == 0;
}

http_front::http_front(base_service& served, const front_settings& given)
    : service(served), settings(given) {
    daemon_ = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr,
        nullptr, &on_request, this, MHD_OPTION_LISTEN_SOCKET, settings.listen_socket,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(header_limit + 8192),
        MHD_OPTION_CONNECTION_TIMEOUT, idle_connection_seconds, MHD_OPTION_CONNECTION_LIMIT,
        settings.connection_limit, MHD_OPTION_NOTIFY_COMPLETED, &on_completed, this,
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
