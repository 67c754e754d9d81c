// The stand-in service: every endpoint and page of the desktop API, a working single-account
// flow for the development run, and (with the control switch) programmable answers and a record
// of received requests for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/http_server.hpp"

namespace kestrune::service {

using Json = nlohmann::ordered_json;
using SteadyTime = std::chrono::steady_clock::time_point;

// One programmed answer (POST /_control/script). Members of the JSON form, all optional:
//   status, reason, headers {name: value}, body (text), json (any value, written as JSON),
//   body_size (a JSON body of exactly this many bytes), location (a Location header),
//   delay_ms (before the status line), stall_after (body bytes sent before stalling),
//   stall_ms (how long the stall lasts before the connection closes; the peer may leave first),
//   reset (close with a TCP reset instead of answering), raw (bytes written as the whole answer),
//   chunked (chunked body), content_length (false: no Content-Length, the close ends the body),
//   drip_ms with piece (the body in pieces of `piece` bytes, drip_ms apart),
//   times (how many requests it serves; 0: every one).
struct Answer {
    int status = 200;
    std::string reason;
    tools::HeaderList headers;
    std::string body;
    std::optional<std::size_t> stall_after;
    int delay_ms = 0;
    int stall_ms = 30000;
    int drip_ms = 0;
    std::size_t piece = 1;
    bool reset = false;
    std::optional<std::string> raw;
    bool chunked = false;
    bool content_length = true;
    int times = 1;

    static Answer from_json(const Json& input);
};

struct ServiceOptions {
    bool control = false;         // the /_control endpoints for tests
    int interval = 5;             // pairing poll interval (seconds)
    int expires_in = 300;         // pairing lifetime (seconds)
    int token_ttl = 3600;         // access token lifetime (seconds)
    int auto_approve_polls = -1;  // approve a pairing at this poll (tests); -1: only by the page
    bool provisioned = true;      // the account's proxy is ready
    std::string release_version = "1.0.1";
    std::size_t release_size = 2 * 1024 * 1024;
    std::string release_file;  // serve this file as the installer (release_size is then its size)
};

class Service {
public:
    explicit Service(ServiceOptions options);
    void handle(const tools::HttpRequest& request, tools::HttpStream& stream);

private:
    struct Pairing {
        std::string device_code;
        std::string user_code;
        SteadyTime expires;
        bool approved = false;
        int polls = 0;
    };
    struct Grant {
        std::string challenge;
        std::string redirect_uri;
        SteadyTime expires;
    };
    struct Session {
        std::string refresh_token;
        std::int64_t expires_at = 0;
        std::int64_t refresh_expires_at = 0;
    };
    struct Script {
        std::string method;  // empty: any
        std::string path;
        std::deque<Answer> answers;
    };

    void control(const tools::HttpRequest& request, tools::HttpStream& stream);
    void account(const tools::HttpRequest& request, tools::HttpStream& stream);
    std::optional<Answer> scripted(const tools::HttpRequest& request);
    void record(const tools::HttpRequest& request);

    Json issue_session();
    bool signed_in(const tools::HttpRequest& request);
    Json usage_answer();
    Json proxy_answer() const;

    void pair_page(const tools::HttpRequest& request, tools::HttpStream& stream);
    void authorize_page(const tools::HttpRequest& request, tools::HttpStream& stream);

    ServiceOptions options_;
    const ServiceOptions initial_;
    SteadyTime started_;
    std::mutex mutex_;
    std::vector<Script> scripts_;
    Json requests_ = Json::array();
    std::map<std::string, Pairing> pairings_;  // by device code
    std::map<std::string, Grant> grants_;      // by authorization code
    std::map<std::string, Session> sessions_;  // by access token
    int provision_pending_ = 0;                // provisioning answers still "pending"
    std::vector<std::string> nodes_;
    std::string installer_;
    std::string installer_sha256_;
};

// Answers a request the way a programmed answer says.
void send_answer(tools::HttpStream& stream, const Answer& answer);

// Helpers shared with the pages.
std::string random_token();  // 43 characters of the token form
std::string base64url(std::string_view bytes);
std::string sha256_bytes(std::string_view data);
std::string hex(std::string_view bytes);
std::string html_escape(std::string_view text);
std::map<std::string, std::string> form_fields(std::string_view body);

}  // namespace kestrune::service
