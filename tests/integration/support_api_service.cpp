#include "support_api_service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/clock.hpp"
#include "base/errors.hpp"

namespace kestrune::testing {

namespace {

// The caller owns the returned socket and must close it; -1 means the connection was not made.
int connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    // A silent peer makes recv fail after 10 s, so raw_exchange returns what it has instead of
    // hanging the test.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

}  // namespace

std::string raw_exchange(std::uint16_t port, const std::string& request) {
    int fd = connect_loopback(port);
    if (fd < 0) return {};
    std::string_view data = request;
    while (!data.empty()) {
        // send may take only part of the request; the rest goes round again. MSG_NOSIGNAL turns a
        // peer that closed early into an error return, where SIGPIPE would end the test process.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buffer[4096];
    // Reading ends when the peer closes (0) or on an error or timeout (-1). Content-Length is not
    // looked at, so a peer that keeps the connection open costs the full timeout.
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

int raw_status(const std::string& answer) {
    // "HTTP/1.1 200" is 12 characters long, with the three digits starting at index 9.
    if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12) return 0;
    return std::stoi(answer.substr(9, 3));
}

std::string raw_body(const std::string& answer) {
    auto end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

ServiceProcess::ServiceProcess(std::vector<std::string> extra) {
    platform::ProcessOptions launch;
    launch.argv = {std::string(KESTRUNE_BINARY_DIR) + "/tools/service/kestrune-service",
                   "--control",
                   "--http-port",
                   "0",
                   "--https-port",
                   "0"};
    launch.argv.insert(launch.argv.end(), extra.begin(), extra.end());
    launch.stdout_pipe = true;
    launch.stderr_inherit = true;
    process_ = platform::Process::start(launch);
    std::string line;
    if (!process_->read_line(line) || line.rfind("ready ", 0) != 0)
        throw std::runtime_error("the stand-in service did not start");
    // "ready http=40001 https=40002" sets http_ to 40001 and https_ to 40002.
    std::sscanf(line.c_str(), "ready http=%hu https=%hu", &http_, &https_);
}

ServiceProcess::~ServiceProcess() {
    process_->kill();
    process_->wait();
}

Json ServiceProcess::control(const std::string& path, const Json& body) {
    std::string text = dump_json(body);
    // "Connection: close" asks the service to end the connection, which is what tells raw_exchange
    // that the answer is whole.
    std::string answer = raw_exchange(http_, "POST " + path +
                                                 " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                                 "Content-Length: " +
                                                 std::to_string(text.size()) + "\r\n\r\n" + text);
    EXPECT_EQ(raw_status(answer), 200) << path << ": " << answer;
    return parse_json(raw_body(answer));
}

void ServiceProcess::script(const std::string& path, const Json& answers, const std::string& method) {
    control("/_control/script", Json{{"path", path}, {"method", method}, {"answers", answers}});
}
void ServiceProcess::config(const Json& settings) { control("/_control/config", settings); }
void ServiceProcess::approve(const std::string& user_code) {
    control("/_control/approve", Json{{"user_code", user_code}});
}
void ServiceProcess::reset() { control("/_control/reset", Json::object()); }
Json ServiceProcess::requests() { return control("/_control/requests", Json::object()); }

Json ServiceProcess::requests_to(const std::string& path) {
    Json all = requests(), chosen = Json::array();
    for (const auto& entry : all)
        if (entry["path"] == path) chosen.push_back(entry);
    return chosen;
}

std::uint16_t closed_port() {
    // sin_port stays 0, so bind takes a free port and getsockname tells which one.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Only a ClientError becomes text; another exception passes through to the test.
std::string failure_text(const std::function<void()>& call) {
    try {
        call();
    } catch (const ClientError& e) {
        return e.code() + "/" + std::to_string(e.status());
    }
    return "none";
}

ServiceProcess* ServiceSuite::service = nullptr;

void ServiceSuite::SetUpTestSuite() { service = new ServiceProcess(); }

void ServiceSuite::TearDownTestSuite() {
    delete service;
    service = nullptr;
}

void ServiceSuite::SetUp() { service->reset(); }

void ServiceSuite::TearDown() { set_clock(nullptr); }

}  // namespace kestrune::testing
