// The stand-ins a connect needs (service over HTTPS, egress echo, core, macOS helper) as real
// processes on loopback, in a sandbox of their own, with one device pairing stored in the data
// folder. Needs the stand-ins of the same build tree (tools/...) and src/Kestrune-Guard.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "bench_sandbox.hpp"
#include "core/api.hpp"
#include "core/connection.hpp"
#include "platform/family.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"

namespace kestrune::bench {

inline std::unique_ptr<platform::Process> start_reporting(std::vector<std::string> argv, std::string& first_line) {
    platform::ProcessOptions launch;
    launch.argv = std::move(argv);
    launch.stdout_pipe = true;
    auto process = platform::Process::start(launch);
    if (!process->read_line(first_line)) throw std::runtime_error("a stand-in did not start: " + launch.argv[0]);
    return process;
}

struct Rig {
    Rig() {
        root = enter_sandbox("connect");
        ::setenv("KESTRUNE_HELPER_KEYCHAIN", (root / "keychain.json").c_str(), 1);

        std::string line;
        service = start_reporting({(build_tree() / "tools" / "service" / "kestrune-service").string(), "--http-port",
                                   "-1", "--https-port", "0", "--auto-approve", "1"},
                                  line);
        int http = 0, https = 0;
        std::sscanf(line.c_str(), "ready http=%d https=%d", &http, &https);
        egress = start_reporting({(build_tree() / "tools" / "egress" / "egress").string(), "--port", "0"}, line);
        int egress_port = 0;
        std::sscanf(line.c_str(), "port %d", &egress_port);
        const std::string target = "127.0.0.1:" + std::to_string(egress_port);
        ::setenv(
            "KESTRUNE_CORE_HOSTS",
            (std::string(KESTRUNE_ECHO_HOST) + ":443=" + target + "," + KESTRUNE_SPEED_HOST + ":443=" + target).c_str(),
            1);
        origin = "https://127.0.0.1:" + std::to_string(https);
        xray = (build_tree() / "tools" / "core_standin" / "xray").string();
        guard = (build_tree() / "src" / "Kestrune-Guard").string();
        connection = std::make_unique<Connection>(origin, xray, platform::data_dir(), guard);
        // One pairing, sped up; the measured connects then run on the real clock.
        set_clock(std::make_shared<ScaledClock>(20));
        CancelFlag cancel;
        connection->session().save_session(connection->api().authorize_device(
            cancel, [](const std::string&, const std::string&) {}, [](const std::string&) { return false; }));
        set_clock(nullptr);
    }
    ~Rig() {
        connection.reset();
        for (auto* p : {service.get(), egress.get()}) {
            p->kill();
            p->wait();
        }
        std::filesystem::current_path("/");
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    std::filesystem::path root;
    std::string origin, xray, guard;  // what a connection of the rig is made with
    std::unique_ptr<platform::Process> service, egress;
    std::unique_ptr<Connection> connection;
};

}  // namespace kestrune::bench
