// Stand-in core entry: "run -config stdin:" and "api statsquery".
#include <asio.hpp>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>
#include <vector>

#if __has_include(<unistd.h>)
#include <unistd.h>
#define STANDIN_PID() static_cast<long>(::getpid())
#else
#include <process.h>
#define STANDIN_PID() static_cast<long>(::_getpid())
#endif

#include "proxy.hpp"

namespace {

// An unset variable comes back as an empty string, so callers can't tell it from one set to
// nothing. The null check is needed because building a std::string from a null pointer is
// undefined.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Any non-empty text except "0" switches a flag on, so "1", "yes" and even "false" all count as
// set.
bool flag(const char* name) { return !env(name).empty() && env(name) != "0"; }

// Runs the proxy core from environment switches and a JSON config on standard input. The steps run
// in a fixed order: process-level switches, reading the config, building the core, timers, then
// listening. It returns 23 when a step fails and otherwise stays inside serve() until the process
// ends.
int run_core(const char* argv0) {
    // Set before standard input is read, so a stop request that arrives while the config is still
    // coming in is ignored too.
    if (flag("KESTRUNE_CORE_IGNORE_STOP")) {
        std::signal(SIGTERM, SIG_IGN);
        std::signal(SIGINT, SIG_IGN);
#ifdef SIGHUP
        std::signal(SIGHUP, SIG_IGN);
#endif
    }
    // Opened for appending, so repeated runs add one process id per line instead of replacing the
    // earlier one.
    if (!env("KESTRUNE_CORE_PIDFILE").empty()) {
        std::ofstream(env("KESTRUNE_CORE_PIDFILE"), std::ios::app) << STANDIN_PID() << "\n";
    }
    // Memory that takes the system a while to release once the process is killed.
    static std::vector<char> ballast;
    // Filling with 1 writes to every page, which makes the memory really resident. The shift turns
    // megabytes into bytes: 64 becomes 67108864.
    if (long mb = std::atol(env("KESTRUNE_CORE_BALLAST_MB").c_str()); mb > 0)
        ballast.assign(static_cast<std::size_t>(mb) << 20, 1);
    // Reads until end of file, so the parent has to close its end of the pipe before startup can
    // go on.
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    if (!env("KESTRUNE_CORE_CONFIG_COPY").empty())
        std::ofstream(env("KESTRUNE_CORE_CONFIG_COPY"), std::ios::binary) << text;
    // Comes after the copy is written but before parsing, so the copy exists even for text that
    // would be rejected.
    if (flag("KESTRUNE_CORE_EXIT_AFTER_CONFIG")) return 23;

    standin::Json config;
    try {
        config = standin::Json::parse(text);
        // The order matters: the type and presence checks come first because indexing a missing
        // key of a non-const JSON object would insert it.
        if (!config.is_object() || !config.contains("inbounds") || !config["inbounds"].is_array() ||
            config["inbounds"].empty() || !config.contains("outbounds") || !config["outbounds"].is_array() ||
            config["outbounds"].empty())
            throw standin::ConfigError("no inbounds or no outbounds");
    } catch (const std::exception& error) {
        std::cerr << "Failed to start: " << error.what() << "\n";
        return 23;
    }
    std::string assets = env("XRAY_LOCATION_ASSET");
    // A bare program name has an empty parent path, which Router then reads as the current folder.
    if (assets.empty()) assets = std::filesystem::path(argv0).parent_path().string();
    std::unique_ptr<standin::Core> core;
    try {
        standin::Faults faults;
        faults.garbage = flag("KESTRUNE_CORE_GARBAGE");
        faults.proxy_down = flag("KESTRUNE_CORE_PROXY_DOWN");
        faults.flood_per_second = std::atoi(env("KESTRUNE_CORE_FLOOD").c_str());
        core = std::make_unique<standin::Core>(config, standin::Router(config, assets),
                                               standin::HostMap(env("KESTRUNE_CORE_HOSTS")), faults);
    } catch (const std::exception& error) {
        std::cerr << "Failed to start: " << error.what() << "\n";
        return 23;
    }
    // The countdown starts once the config is accepted and keeps running through the no-listen and
    // delay switches below, as it has its own detached thread. "0.5" means half a second.
    if (!env("KESTRUNE_CORE_EXIT_AFTER").empty()) {
        double seconds = std::atof(env("KESTRUNE_CORE_EXIT_AFTER").c_str());
        std::thread([seconds] {
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            // _Exit skips the usual flushing of streams, so buffered output would be lost without
            // this.
            std::fflush(stdout);
            std::_Exit(1);
        }).detach();
    }
    if (flag("KESTRUNE_CORE_NO_LISTEN")) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    if (int delay = std::atoi(env("KESTRUNE_CORE_LISTEN_DELAY_MS").c_str()); delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    try {
        core->serve();
    } catch (const std::exception& error) {
        std::cerr << "Failed to start: " << error.what() << "\n";
        return 23;
    }
}

int stats_query(int argc, char** argv) {
    std::string server, pattern;
    for (int i = 3; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--server=", 0) == 0) server = arg.substr(9);
        else if ((arg == "-pattern" || arg == "--pattern") && i + 1 < argc) pattern = argv[++i];
    }
    // One line per counter query, so a measuring run can count them.
    if (!env("KESTRUNE_CORE_QUERY_LOG").empty())
        std::ofstream(env("KESTRUNE_CORE_QUERY_LOG"), std::ios::app) << STANDIN_PID() << "\n";
    if (flag("KESTRUNE_CORE_STATS_HANG")) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    auto colon = server.rfind(':');
    if (colon == std::string::npos) {
        std::cerr << "invalid --server\n";
        return 1;
    }
    try {
        asio::io_context io;
        asio::ip::tcp::socket socket(io);
        socket.connect({asio::ip::make_address(server.substr(0, colon)),
                        static_cast<unsigned short>(std::atoi(server.c_str() + colon + 1))});
        // The stand-in's own query protocol: a form line, then the pattern line.
        std::string request =
            std::string(flag("KESTRUNE_CORE_STATS_NUMBERS") ? "numbers" : "strings") + "\n" + pattern + "\n";
        asio::write(socket, asio::buffer(request));
        std::string reply;
        asio::error_code ec;
        asio::read(socket, asio::dynamic_buffer(reply), ec);
        if (ec && ec != asio::error::eof) throw asio::system_error(ec);
        std::cout << reply;
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "failed to query: " << error.what() << "\n";
        return 1;
    }
}

}  // namespace

// Missing arguments become empty strings, so the comparisons need no count checks. An unknown
// command exits with 2, distinct from the 23 of a failed start.
int main(int argc, char** argv) {
    std::string a1 = argc > 1 ? argv[1] : "";
    std::string a2 = argc > 2 ? argv[2] : "";
    std::string a3 = argc > 3 ? argv[3] : "";
    if (a1 == "run" && a2 == "-config" && a3 == "stdin:") return run_core(argv[0]);
    if (a1 == "api" && a2 == "statsquery") return stats_query(argc, argv);
    std::cerr << "usage: xray run -config stdin: | xray api statsquery --server=HOST:PORT -pattern PREFIX\n";
    return 2;
}
