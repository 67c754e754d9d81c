// The stand-in service as a child process for the API client's tests, its control endpoints,
// and a raw HTTP exchange for requests a normal client would never send.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json_text.hpp"
#include "platform/process.hpp"

namespace kestrune::testing {

// Sends `request` as it stands to 127.0.0.1:port and returns everything the peer wrote before
// closing (empty when it could not connect).
std::string raw_exchange(std::uint16_t port, const std::string& request);
// The status of a raw answer ("HTTP/1.1 200 OK..." gives 200), 0 when there is none.
int raw_status(const std::string& answer);
// The body after the blank line.
std::string raw_body(const std::string& answer);

class ServiceProcess {
public:
    // Starts kestrune-service with --control, the system's choice of ports and `extra` arguments.
    explicit ServiceProcess(std::vector<std::string> extra = {});
    ~ServiceProcess();

    std::uint16_t http_port() const { return http_; }
    std::uint16_t https_port() const { return https_; }
    std::string http_origin() const { return "http://127.0.0.1:" + std::to_string(http_); }
    std::string https_origin() const { return "https://127.0.0.1:" + std::to_string(https_); }

    // Control requests (over plain HTTP). Each fails the running test when refused.
    void script(const std::string& path, const Json& answers, const std::string& method = "");
    void config(const Json& settings);
    void approve(const std::string& user_code);
    void reset();
    Json requests();  // every request received, oldest first
    Json requests_to(const std::string& path);

private:
    Json control(const std::string& path, const Json& body);
    std::unique_ptr<platform::Process> process_;
    std::uint16_t http_ = 0;
    std::uint16_t https_ = 0;
};

// A port on which nothing listens (bound once, then closed).
std::uint16_t closed_port();

// "code/status" of the ClientError that a call raises; "none" when it returns.
std::string failure_text(const std::function<void()>& call);

// A test suite sharing one stand-in service, reset before each test; the process clock is put
// back after each test.
class ServiceSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    static ServiceProcess* service;
};

}  // namespace kestrune::testing
