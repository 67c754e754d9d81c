// The client's HTTP/1.1 seam over libcurl. Its policy is fixed for every caller: a proxy only when
// the caller names one (never the environment's or the system's, which may point at our own
// core), no redirects, verified TLS, no cookies, one fresh connection per request, and a firm
// time-out for connecting and for each wait for data, measured on clock().
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include "base/errors.hpp"

namespace kestrune::http {

// The CA file every verified TLS connection of the client trusts: the test CA compiled into a
// test build, empty for the platform's own trusted roots. Callers that verify TLS themselves
// (sockets handed to a TLS library directly) must use it as well.
const std::string& trusted_ca_file();

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method = "GET";
    std::string url;
    // Sent as given, in order; an empty value removes a header curl would add of itself.
    Headers headers;
    std::optional<std::string> body;  // absent: none (a POST then sends an empty body)
    // Bound for connecting and for each wait for data (clock() time).
    std::chrono::milliseconds timeout{8000};
    // Optional local HTTP proxy, such as "http://127.0.0.1:10808", reached with CONNECT.
    // Empty: a direct connection.
    std::string proxy;
    // Set from another thread to end the transfer at once (a TransferError of kind stopped).
    const CancelFlag* stop = nullptr;
    // Real time the transfer may still take to finish once `stop` is set: for an answer that
    // carries what cannot be asked for again.
    std::chrono::milliseconds stop_grace{0};
};

enum class FailureKind {
    resolve,   // the host name did not resolve
    connect,   // the connection was refused or could not be made
    tls,       // handshake failed or the certificate did not verify
    timeout,   // connecting or a wait for data took longer than the bound
    stopped,   // the stop flag was set
    protocol,  // the answer was not well-formed HTTP
    transfer,  // the connection broke or the body ended short of its length
};

// A failure below HTTP. An input/output failure of the client (no code of its own); callers map
// it to their code (the service client to api_unreachable).
class TransferError : public IoError {
public:
    TransferError(FailureKind kind, std::string what) : IoError(std::move(what)), kind_(kind) {}
    FailureKind kind() const noexcept { return kind_; }

private:
    FailureKind kind_;
};

// One answer, readable as it arrives. Move-only; the connection closes when it is destroyed.
class Response {
public:
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;
    ~Response();

    int status() const;
    // The final answer's headers, in order.
    const Headers& headers() const;
    // The first header of that name (case-insensitive), value without surrounding blanks.
    std::optional<std::string> header(std::string_view name) const;

    // Up to `max` bytes of the body, waiting for at least one; empty once the body has ended.
    // A TransferError on a failure, a time-out or the stop flag.
    std::string read(std::size_t max);
    // Reads until the body ends or more than `limit` bytes have come; returns what was read,
    // which is longer than `limit` exactly when the body is.
    std::string read_up_to(std::size_t limit);
    // Ends the transfer now; later reads return nothing.
    void close();

private:
    friend class Client;
    struct Transfer;
    explicit Response(std::unique_ptr<Transfer> transfer);
    std::unique_ptr<Transfer> transfer_;
};

// Sets the HTTP and TLS libraries up, as the first request would: a process that knows a
// request is coming does it ahead, on a thread of its own, while it waits for something else.
void prepare();

class Client {
public:
    // Sends the request and returns once the final answer's headers have arrived, whatever the
    // status (a 3xx is an answer like any other: it is never followed). A TransferError when no
    // answer arrives.
    Response open(const Request& request) const;
};

}  // namespace kestrune::http
