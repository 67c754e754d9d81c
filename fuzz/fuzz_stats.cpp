// The statistics query's output: parsed or refused, never a crash; counters read back.
#include <cstdlib>
#include <string_view>

#include "core/telemetry.hpp"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    auto counters = parse_traffic_stats(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!counters) return 0;
    auto rate = traffic_rate(*counters, *counters, 1.0);
    if (rate.first != 0 || rate.second != 0) std::abort();
    for (const auto& pair : counters->routes) {
        (void)format_bytes(static_cast<double>(pair.uplink));
        (void)format_bytes(static_cast<double>(pair.downlink));
    }
    return 0;
}
