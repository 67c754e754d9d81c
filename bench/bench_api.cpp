// Time of one service request against the stand-in service on loopback, over plain HTTP and
// over TLS with the test CA: a fresh connection each time, as the client makes them.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "core/api.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"

namespace {

using namespace kestrune;

struct Service {
    std::unique_ptr<platform::Process> process;
    unsigned short http = 0, https = 0;

    Service() {
        // bench/<name> and tools/service/ share the build tree.
        auto build = std::filesystem::path(platform::executable_path()).parent_path().parent_path();
        platform::ProcessOptions launch;
        launch.argv = {(build / "tools/service/kestrune-service").string(), "--http-port", "0", "--https-port", "0"};
        launch.stdout_pipe = true;
        process = platform::Process::start(launch);
        std::string line;
        if (process->read_line(line)) std::sscanf(line.c_str(), "ready http=%hu https=%hu", &http, &https);
    }
    ~Service() {
        process->kill();
        process->wait();
    }
};

Service& service() {
    static Service instance;
    return instance;
}

void run(benchmark::State& state, const std::string& origin) {
    DesktopAPI api(origin);
    for (auto _ : state) benchmark::DoNotOptimize(api.request("/healthz"));
}

void BM_RequestHttp(benchmark::State& state) { run(state, "http://127.0.0.1:" + std::to_string(service().http)); }
void BM_RequestHttps(benchmark::State& state) { run(state, "https://127.0.0.1:" + std::to_string(service().https)); }

BENCHMARK(BM_RequestHttp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RequestHttps)->Unit(benchmark::kMillisecond);

}  // namespace
