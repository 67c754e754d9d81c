// Building the catalogue of a full configuration (32 links with labels to clean up), which the
// connect worker does on every connection and the self-test on every run.
#include <benchmark/benchmark.h>

#include "core/nodes.hpp"

namespace {

kestrune::Json full_configuration() {
    kestrune::Json links = kestrune::Json::array();
    for (int i = 0; i < 32; ++i) {
        links.push_back("vless://0f8b3c2e-1d4a-4e5b-9c6d-7a8b9c0d1e2f@node" + std::to_string(i) +
                        ".example.net:443?security=reality&type=tcp&sni=www.example.com&pbk=" + std::string(43, 'k') +
                        "&sid=0123abcd&fp=chrome&flow=xtls-rprx-vision#%E4%B8%9C%E4%BA%AC%20" + std::to_string(i) +
                        "%E2%80%8B%F0%9F%87%AF%F0%9F%87%B5");
    }
    return kestrune::Json{{"type", "vless-reality"}, {"nodes", links}};
}

void BM_Catalogue32(benchmark::State& state) {
    const kestrune::Json config = full_configuration();
    for (auto _ : state) benchmark::DoNotOptimize(kestrune::catalogue(config));
    state.SetItemsProcessed(state.iterations() * 32);
}

}  // namespace

BENCHMARK(BM_Catalogue32);
