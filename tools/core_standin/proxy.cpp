#include "proxy.hpp"

#include <asio.hpp>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

namespace standin {
namespace {

using asio::ip::tcp;

// Shared by all sockets and acceptors here. It is never run, because only blocking calls are made
// on them.
asio::io_context& io() {
    static asio::io_context context;
    return context;
}

std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// "host:port", "[v6]:port"; the default port when none is written.
std::optional<Target> split_host_port(const std::string& text, int default_port) {
    Target target;
    std::string rest;
    // Brackets keep the colons of an IPv6 address apart from the port: "[::1]:8443" gives host
    // "::1" and rest ":8443". Without brackets the last colon divides the two.
    if (!text.empty() && text[0] == '[') {
        auto close = text.find(']');
        if (close == std::string::npos) return std::nullopt;
        target.host = text.substr(1, close - 1);
        rest = text.substr(close + 1);
    } else {
        auto colon = text.rfind(':');
        target.host = text.substr(0, colon);
        rest = colon == std::string::npos ? "" : text.substr(colon);
    }
    target.port = default_port;
    if (!rest.empty()) {
        // Rejects text after the bracket that isn't a port, as in "[::1]443", and a colon with
        // nothing behind it, as in "example.com:".
        if (rest[0] != ':' || rest.size() == 1) return std::nullopt;
        try {
            target.port = std::stoi(rest.substr(1));
        } catch (...) {
            return std::nullopt;
        }
    }
    if (target.host.empty() || target.port <= 0 || target.port > 65535) return std::nullopt;
    // Lower case is what the router and the host map compare against, so their lookups rely on
    // this step.
    target.host = lower(target.host);
    return target;
}

// The reverse of split_host_port: a host containing a colon gets its brackets back, so "::1" and
// 443 become "[::1]:443".
std::string target_text(const Target& target) {
    bool v6 = target.host.find(':') != std::string::npos;
    return (v6 ? "[" + target.host + "]" : target.host) + ":" + std::to_string(target.port);
}

// Accepts address literals only. make_address throws for a host name, since no name lookup takes
// place.
tcp::endpoint endpoint_of(const std::string& listen, int port) {
    return tcp::endpoint(asio::ip::make_address(listen.empty() ? "127.0.0.1" : listen),
                         static_cast<unsigned short>(port));
}

// Copies one direction until its end, then half-closes the other side.
void pump(tcp::socket& from, tcp::socket& to, std::atomic<std::uint64_t>& count) {
    std::vector<char> buffer(16384);
    asio::error_code ec;
    for (;;) {
        std::size_t n = from.read_some(asio::buffer(buffer), ec);
        if (ec || n == 0) break;
        asio::write(to, asio::buffer(buffer.data(), n), ec);
        if (ec) break;
        // Counted only after the write succeeded, so the total is what was passed on, not merely
        // what was read.
        count += n;
    }
    // Only the sending side is closed, so the opposite direction can still finish, such as a reply
    // to a client that has sent all it has.
    to.shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

std::string timestamp() {
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The remainder keeps just the part below one second. Padding to six digits below turns 42
    // microseconds into ".000042".
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    std::tm local{};
    {
        static std::mutex guard;  // std::localtime shares one buffer
        std::lock_guard lock(guard);
        local = *std::localtime(&seconds);
    }
    char text[64];
    std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
    char full[80];
    std::snprintf(full, sizeof full, "%s.%06lld", text, static_cast<long long>(micros));
    return full;
}

// Creates one counter for each outbound tag up front. No key is added later, which lets connection
// threads look up the map without a lock.
Core::Core(const Json& config, Router router, HostMap hosts, Faults faults)
    : config_(config), router_(std::move(router)), hosts_(std::move(hosts)), faults_(faults) {
    for (const auto& tag : router_.outbound_tags()) counters_[tag] = std::make_unique<Counter>();
    const Json log = config_.value("log", Json::object());
    std::string access = log.contains("access") && log["access"].is_string() ? log["access"].get<std::string>() : "";
    // An empty or absent path logs to standard output and "none" leaves the stream null. Any other
    // path is opened for appending.
    if (access.empty()) access_ = stdout;
    else if (access != "none") access_ = std::fopen(access.c_str(), "a");
}

// The lock keeps lines from different threads whole, and the flush lets a reader of the log see
// each one at once. With a null stream the line is dropped.
void Core::write_line(const std::string& line) {
    if (!access_) return;
    std::lock_guard lock(out_mutex_);
    std::fwrite(line.data(), 1, line.size(), access_);
    std::fputc('\n', access_);
    std::fflush(access_);
}

// The arrow tells how the outbound was chosen: "[in -> proxy]" when a rule matched, "[in >>
// proxy]" when the default was taken. In garbage mode a malformed line goes first, and the real
// one still follows.
void Core::access_line(const std::string& from, const Target& target, const std::string& inbound, const Route& route) {
    if (faults_.garbage) write_line("\x01garbage [client -> proxy] accepted \xff\xfe not-an-access-line");
    write_line(timestamp() + " from " + from + " accepted tcp:" + target_text(target) + " [" + inbound +
               (route.by_rule ? " -> " : " >> ") + route.outbound + "]");
}

void Core::flood() {
    using namespace std::chrono;
    // Lines go out in ticks of 10 ms, so the rate is rounded down to a multiple of 100 with 100 as
    // the minimum: 250 gives 2 per tick, or 200 a second.
    const int per_tick = std::max(1, faults_.flood_per_second / 100);
    auto next = steady_clock::now();
    for (unsigned long i = 0;; ++i) {
        for (int k = 0; k < per_tick; ++k)
            write_line(timestamp() + " from 127.0.0.1:40000 accepted tcp:flood" +
                       std::to_string((i * per_tick + k) % 1000) + ".example:443 [client -> proxy]");
        // Advancing a fixed schedule, not sleeping for a fixed time, keeps the time spent writing
        // from slowing the rate.
        next += milliseconds(10);
        std::this_thread::sleep_until(next);
    }
}

// Serves one proxy connection from its request head to the end of both directions. The raw pointer
// must be a heap-allocated tcp::socket; ownership passes to this call, so every return closes the
// client.
void Core::handle(void* raw, const std::string& inbound_tag) {
    std::unique_ptr<tcp::socket> client(static_cast<tcp::socket*>(raw));
    asio::error_code ec;
    // The size is a limit: a head that doesn't end within 65536 bytes makes read_until fail, and
    // the connection is closed without a reply.
    asio::streambuf head(65536);
    asio::read_until(*client, head, "\r\n\r\n", ec);
    if (ec) return;
    std::string from = "127.0.0.1:0";
    {
        auto remote = client->remote_endpoint(ec);
        if (!ec) from = remote.address().to_string() + ":" + std::to_string(remote.port());
    }
    std::istream in(&head);
    std::string request_line;
    std::getline(in, request_line);
    if (!request_line.empty() && request_line.back() == '\r') request_line.pop_back();
    std::istringstream words(request_line);
    std::string method, uri, version;
    words >> method >> uri >> version;
    std::vector<std::string> headers;
    // Stops at the blank line, which leaves any body bytes that arrived with the head in the
    // buffer for forwarding later.
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) break;
        headers.push_back(line);
    }
    const bool tunnel = method == "CONNECT";
    std::optional<Target> target;
    std::string path = "/";
    if (tunnel) {
        target = split_host_port(uri, 443);
    } else if (lower(uri.substr(0, 7)) == "http://") {
        std::string rest = uri.substr(7);
        auto slash = rest.find('/');
        if (slash != std::string::npos) path = rest.substr(slash);
        target = split_host_port(rest.substr(0, slash), 80);
    }
    if (!target) {
        asio::write(*client, asio::buffer(std::string("HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n")), ec);
        return;
    }
    Route route = router_.route(inbound_tag, *target, hosts_);
    // Logged before the outbound is tried, so blocked and unreachable targets show up in the
    // access log as well.
    access_line(from, *target, inbound_tag, route);
    std::string protocol = router_.protocol(route.outbound);
    if (protocol == "blackhole") return;  // closed without a reply

    // The log and the routing use the name the client asked for; only the connection itself goes
    // to the mapped address.
    std::optional<Target> reach = hosts_.resolve(*target);
    if (protocol == "vless" && faults_.proxy_down) reach.reset();
    tcp::socket upstream(io());
    if (reach) {
        upstream.connect(endpoint_of(reach->host, reach->port), ec);
        if (ec) reach.reset();
    }
    if (!reach) {
        asio::write(*client, asio::buffer(std::string("HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n")), ec);
        return;
    }
    // The lookup can't fail, because route() returns either a tag from the outbound list or the
    // default taken from that list.
    Counter& counter = *counters_.at(route.outbound);
    if (tunnel) {
        asio::write(*client, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")), ec);
    } else {
        std::string rewritten = method + " " + path + " " + version + "\r\n";
        for (const auto& h : headers) {
            std::string name = lower(h.substr(0, h.find(':')));
            // These headers concern the hop between client and proxy. Only the first head on a
            // connection is rewritten, so "Connection: close" is sent instead to have the server
            // end after one reply.
            if (name == "proxy-connection" || name == "proxy-authorization" || name == "connection") continue;
            rewritten += h + "\r\n";
        }
        rewritten += "Connection: close\r\n\r\n";
        asio::write(upstream, asio::buffer(rewritten), ec);
        counter.uplink += rewritten.size();
    }
    if (head.size() > 0) {  // bytes the client sent after its head
        counter.uplink += head.size();
        asio::write(upstream, head.data(), ec);
        head.consume(head.size());
    }
    if (ec) return;
    // One thread per direction, since either side may send at any time. The thread borrows local
    // sockets by reference, so it has to be joined before they go out of scope.
    std::thread down([&] { pump(upstream, *client, counter.downlink); });
    pump(*client, upstream, counter.uplink);
    down.join();
}

// Lists the counters whose full name begins with the pattern; an empty pattern selects them all. A
// counter at zero appears without a "value" field, and 1500 is written as "1500" or, with numbers
// set, as 1500.
std::string Core::stats_json(const std::string& pattern, bool numbers) const {
    Json stat = Json::array();
    for (const auto& [tag, counter] : counters_) {
        for (const char* direction : {"uplink", "downlink"}) {
            std::string name = "outbound>>>" + tag + ">>>traffic>>>" + direction;
            if (name.compare(0, pattern.size(), pattern) != 0) continue;
            std::uint64_t value =
                std::string(direction) == "uplink" ? counter->uplink.load() : counter->downlink.load();
            Json item = {{"name", name}};
            if (value != 0) item["value"] = numbers ? Json(value) : Json(std::to_string(value));
            stat.push_back(item);
        }
    }
    return Json{{"stat", stat}}.dump();
}

void Core::serve() {
    std::vector<std::thread> loops;
    const auto gap = [&] {
        if (!loops.empty() && faults_.port_gap_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(faults_.port_gap_ms));
    };
    for (const auto& inbound : config_["inbounds"]) {
        gap();
        auto acceptor = std::make_shared<tcp::acceptor>(
            io(), endpoint_of(inbound.value("listen", "127.0.0.1"), inbound.value("port", 0)));
        std::string tag = inbound.value("tag", "");
        loops.emplace_back([this, acceptor, tag] {
            for (;;) {
                auto socket = std::make_unique<tcp::socket>(io());
                asio::error_code ec;
                acceptor->accept(*socket, ec);
                if (ec) continue;
                std::thread([this, raw = socket.release(), tag] {
                    try {
                        handle(raw, tag);
                    } catch (const std::exception&) {
                        // One connection's failure never ends the core.
                    }
                }).detach();
            }
        });
    }
    if (config_.contains("api") && config_["api"].is_object()) {
        std::string listen = config_["api"].value("listen", "");
        auto colon = listen.rfind(':');
        gap();
        auto acceptor = std::make_shared<tcp::acceptor>(
            io(), endpoint_of(listen.substr(0, colon), std::atoi(listen.c_str() + colon + 1)));
        loops.emplace_back([this, acceptor] {
            for (;;) {
                tcp::socket socket(io());
                asio::error_code ec;
                acceptor->accept(socket, ec);
                if (ec) continue;
                std::string request;
                while (!ec && std::count(request.begin(), request.end(), '\n') < 2 && request.size() < 4096)
                    asio::read(socket, asio::dynamic_buffer(request), asio::transfer_at_least(1), ec);
                std::istringstream in(request);
                std::string form, pattern;
                std::getline(in, form);
                std::getline(in, pattern);
                asio::write(socket, asio::buffer(stats_json(pattern, form == "numbers") + "\n"), ec);
            }
        });
    }
    if (faults_.garbage) write_line("garbage at start: {\"access\": not json");
    if (faults_.flood_per_second > 0) loops.emplace_back([this] { flood(); });
    for (auto& t : loops) t.join();
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace standin
