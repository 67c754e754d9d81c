// The stand-in core's inbounds (HTTP proxies), outbounds, access lines and counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "routing.hpp"

namespace standin {

struct Faults {
    bool garbage = false;
    bool proxy_down = false;
    int flood_per_second = 0;
    // A pause before each port after the first, as a core that opens its inbounds one by one.
    int port_gap_ms = 0;
};

class Core {
public:
    Core(const Json& config, Router router, HostMap hosts, Faults faults);
    // Opens every inbound and the statistics API, then serves until the process ends.
    [[noreturn]] void serve();
    // The counters as the statistics query prints them.
    std::string stats_json(const std::string& pattern, bool numbers) const;

private:
    struct Counter {
        std::atomic<std::uint64_t> uplink{0}, downlink{0};
    };
    void handle(void* socket, const std::string& inbound_tag);
    void write_line(const std::string& line);
    void access_line(const std::string& from, const Target& target, const std::string& inbound, const Route& route);
    void flood();

    Json config_;
    Router router_;
    HostMap hosts_;
    Faults faults_;
    std::map<std::string, std::unique_ptr<Counter>> counters_;
    std::mutex out_mutex_;
    std::FILE* access_ = nullptr;
};

// Local time as year/month/day hour:minute:second.micro.
std::string timestamp();

}  // namespace standin
