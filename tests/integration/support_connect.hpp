// The whole road of a connection on one machine: the stand-in service over HTTPS, the egress
// echo service, the stand-in core, the stand-in macOS helper and the client itself as the guard
// process, each a real process, in a sandbox of its own (home folder, data folder, Keychain
// store and network state). Header-only: included by the connection's integration tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../unit/macos_helper_fixture.hpp"
#include "base/clock.hpp"
#include "core/api.hpp"
#include "core/connection.hpp"
#include "core/guard_handle.hpp"
#include "core/routing.hpp"
#include "platform/family.hpp"
#include "platform/macos/mac_proxy.hpp"
#include "platform/process.hpp"
#include "support_api_service.hpp"

namespace kestrune::testing {

inline std::string built(const std::string& relative) { return std::string(KESTRUNE_BINARY_DIR) + "/" + relative; }

// The egress echo and speed-test service; the core's host map sends the test build's echo and
// speed-test names to it.
class EgressProcess {
public:
    explicit EgressProcess(const std::string& mode_file) {
        platform::ProcessOptions launch;
        launch.argv = {built("tools/egress/egress"), "--port", "0", "--mode-file", mode_file};
        launch.stdout_pipe = true;
        process_ = platform::Process::start(launch);
        std::string line;
        if (!process_->read_line(line) || std::sscanf(line.c_str(), "port %d", &port_) != 1)
            throw std::runtime_error("the egress service did not start");
    }
    ~EgressProcess() {
        process_->kill();
        process_->wait();
    }
    int port() const { return port_; }

private:
    std::unique_ptr<platform::Process> process_;
    int port_ = 0;
};

// Progress texts as the window would receive them, from the worker thread.
class Progress {
public:
    ProgressCallback callback(std::function<void(const std::string&)> also = {}) {
        return [this, also](const std::string& text) {
            {
                std::lock_guard lock(mutex_);
                texts_.push_back(text);
            }
            if (also) also(text);
        };
    }
    std::vector<std::string> texts() const {
        std::lock_guard lock(mutex_);
        return texts_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
};

// The pairing code inside the progress text that shows it.
inline std::optional<std::string> pairing_code(const std::string& text) {
    const std::string prefix = "配对码  ";
    if (text.rfind(prefix, 0) != 0) return std::nullopt;
    return text.substr(prefix.size(), 11);
}

// Member order aside: the helper writes settings back in an order of its own.
inline nlohmann::json unordered(const Json& value) { return nlohmann::json::parse(value.dump()); }

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

class ConnectRig : public ::testing::Test {
protected:
    // Pairing waits (5 s at the least) run 4 times faster while a test pairs; the client's 8 s
    // network bound shrinks alike, to 2 s, ample for loopback. The guard keeps real time.
    static constexpr double CLOCK_FACTOR = 4;
    static void speed_up_pairing() { set_clock(std::make_shared<ScaledClock>(CLOCK_FACTOR)); }
    static void real_time() { set_clock(nullptr); }

    void SetUp() override {
        sandbox = std::make_unique<HelperSandbox>();
        // The user's own settings before any connection, so that restoring is visible.
        sandbox->edit([](Json& s) {
            s["services"]["wifi"]["values"] =
                Json{{"HTTPEnable", 1}, {"HTTPProxy", "proxy.corp.test"}, {"HTTPPort", 3128}};
        });
        original_values = unordered(sandbox->values("wifi"));
        mode_file = sandbox->root + "/egress-mode";
        std::ofstream(mode_file) << "echo ok\n";
        service = std::make_unique<ServiceProcess>(std::vector<std::string>{"--interval", "5"});
        egress = std::make_unique<EgressProcess>(mode_file);
        const std::string target = "127.0.0.1:" + std::to_string(egress->port());
        sandbox->set_env("KESTRUNE_CORE_HOSTS", std::string(KESTRUNE_ECHO_HOST) + ":443=" + target + "," +
                                                    KESTRUNE_SPEED_HOST + ":443=" + target);
        ::unsetenv("KESTRUNE_CORE_EXIT_AFTER");
        connection = open();
    }

    void TearDown() override {
        if (connection) {
            try {
                connection->disconnect();
            } catch (const std::exception&) {
            }
        }
        connection.reset();
        real_time();
        ::unsetenv("KESTRUNE_CORE_HOSTS");
        ::unsetenv("KESTRUNE_CORE_EXIT_AFTER");
        egress.reset();
        service.reset();
        sandbox.reset();
    }

    // A connection whose guards are `guard_command` (the built guard executable by default).
    std::unique_ptr<Connection> open(const std::string& guard_command = built("src/Kestrune-Guard")) {
        auto made = std::make_unique<Connection>(service->https_origin(), built("tools/core_standin/xray"),
                                                 platform::data_dir(), guard_command);
        made->set_browser([](const std::string&) { return false; });
        return made;
    }

    // Connects, approving the pairing the way a person would once the code is shown.
    std::string connect_approving(CancelFlag& cancel, Progress& progress) {
        speed_up_pairing();
        return connection->connect(cancel, progress.callback([this](const std::string& text) {
            if (auto code = pairing_code(text)) service->approve(*code);
        }));
    }

    // A saved session for this origin, obtained through a pairing of its own.
    Json pair_directly() {
        speed_up_pairing();
        struct Restore {
            ~Restore() { real_time(); }
        } restore;
        CancelFlag cancel;
        Json record = connection->api().authorize_device(
            cancel, [this](const std::string&, const std::string& code) { service->approve(code); },
            [](const std::string&) { return false; });
        connection->session().save_session(record);
        return record;
    }

    std::string egress_mode(const std::string& line) {
        std::ofstream(mode_file, std::ios::trunc) << line << "\n";
        return line;
    }

    // The code of a failed connect (or logout, check_guard...): a ClientError's code; a plain
    // runtime error (a platform failure) as "plain {code}".
    template <class Action>
    static std::string failure_code(Action&& action) {
        try {
            action();
        } catch (const ClientError& error) {
            return error.code();
        } catch (const std::runtime_error& error) {
            return std::string("plain ") + error.what();
        } catch (const std::exception& error) {
            return std::string("other: ") + error.what();
        }
        return "no failure";
    }

    std::string data_file(const char* name) const { return platform::data_dir() + "/" + name; }
    std::size_t requests_to(const std::string& path) { return service->requests_to(path).size(); }
    bool journal_empty() const { return !platform::ProtectedFile(data_file("proxy-restore.dat")).read().has_value(); }

    std::unique_ptr<HelperSandbox> sandbox;
    std::unique_ptr<ServiceProcess> service;
    std::unique_ptr<EgressProcess> egress;
    std::unique_ptr<Connection> connection;
    std::string mode_file;
    nlohmann::json original_values;
};

}  // namespace kestrune::testing
