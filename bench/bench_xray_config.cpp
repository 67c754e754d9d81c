// The guard's configuration document for a routing of 100 direct and 100 blocked names, built
// and written in the client's text form as the supervisor does before starting the core.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/xray_config.hpp"

namespace {

const char* LINK =
    "vless://0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d@node.example.com:443?security=reality&type=tcp"
    "&sni=cdn.example.net&pbk=Zr9nGZ8Hd1bN4cVqf3xXlJ8u8rZ2o9iTq0bZ6jY3b2k&sid=6ba85179&spx=%2F"
    "&flow=xtls-rprx-vision&fp=chrome#%E9%A6%99%E6%B8%AF";

// Each index gives one name per list, so i = 7 adds direct-7.example.com and ads7.tracker.example;
// no name repeats, and neither list can shrink by dropping duplicates.
kestrune::Routing large_routing() {
    std::vector<std::string> direct, block;
    for (int i = 0; i < 100; ++i) {
        direct.push_back("direct-" + std::to_string(i) + ".example.com");
        block.push_back("ads" + std::to_string(i) + ".tracker.example");
    }
    return kestrune::Routing("whitelist", direct, block);
}

void BM_XrayConfigRouted(benchmark::State& state) {
    // Built once, outside the timed loop, so the figure covers xray_config alone and not the
    // making of 200 strings.
    kestrune::Routing routing = large_routing();
    for (auto _ : state) {
        auto doc = kestrune::xray_config(LINK, 20001, routing, 20003, 20002);
        // The document is otherwise unused; this keeps the optimiser from dropping the work being
        // timed.
        benchmark::DoNotOptimize(doc);
    }
}
BENCHMARK(BM_XrayConfigRouted)->Unit(benchmark::kMicrosecond);

void BM_XrayConfigRoutedText(benchmark::State& state) {
    kestrune::Routing routing = large_routing();
    for (auto _ : state) {
        // The same call as in BM_XrayConfigRouted with dump_json added, so the difference between
        // the two results is the cost of writing the text.
        auto text = kestrune::dump_json(kestrune::xray_config(LINK, 20001, routing, 20003, 20002));
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_XrayConfigRoutedText)->Unit(benchmark::kMicrosecond);

void BM_XrayConfigCheckOnly(benchmark::State& state) {
    for (auto _ : state) {
        // Only the link and one port are passed, which leaves the routing and the other two ports
        // at their defaults: the baseline for the routed case.
        auto doc = kestrune::xray_config(LINK, 1);
        benchmark::DoNotOptimize(doc);
    }
}
BENCHMARK(BM_XrayConfigCheckOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
