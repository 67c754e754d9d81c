// Stand-in egress echo and speed-test services over TLS with the test CA.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "common/http_server.hpp"

namespace {

using namespace kestrune::tools;

// Starts with "ok" for both services and lets the file override them: the text before a line's
// first space is the key, the rest the value, so "echo delay 500" sets modes["echo"] to "delay
// 500". A file that cannot be opened leaves the defaults, a line without a space is skipped, and
// the last line for a key wins.
std::map<std::string, std::string> read_modes(const std::string& path) {
    std::map<std::string, std::string> modes{{"echo", "ok"}, {"down", "ok"}};
    if (path.empty()) return modes;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        // getline keeps the CR of a CRLF file, and "404\r" would no longer compare equal to "404".
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto space = line.find(' ');
        if (space != std::string::npos) modes[line.substr(0, space)] = line.substr(space + 1);
    }
    return modes;
}

// The first field that starts with "bytes=" counts: "a=1&bytes=1000" gives 1000. Without one the
// result is 0, which makes an empty download.
std::size_t query_bytes(const std::string& query) {
    std::istringstream fields(query);
    for (std::string field; std::getline(fields, field, '&');)
        if (field.rfind("bytes=", 0) == 0) return std::stoull(field.substr(6));
    return 0;
}

// Modes with an argument are matched by prefix, and the rest of the text is the argument: "status
// 503" sends the usual body with 503, "delay 200" waits 200 ms first. "ok" has no branch of its
// own; like an unknown mode it ends in the plain 200.
void echo(const HttpRequest& request, HttpStream& stream, const std::string& mode, const std::string& answer) {
    std::string body = (answer.empty() ? request.peer : answer) + "\n";
    if (mode == "stall") {
        std::this_thread::sleep_for(std::chrono::seconds(60));
        // No response is written before the reset, so the client waits a minute and then gets no
        // status at all.
        stream.reset();
    } else if (mode == "json") {
        stream.respond(HttpResponse::json(200, "{\"ip\": \"" + request.peer + "\"}"));
    } else if (mode.rfind("status ", 0) == 0) {
        stream.respond(HttpResponse::text(std::stoi(mode.substr(7)), body));
    } else if (mode.rfind("delay ", 0) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(mode.substr(6))));
        stream.respond(HttpResponse::text(200, body));
    } else if (mode.rfind("answer ", 0) == 0) {
        // The text goes out exactly as written in the mode file, without the line feed that body
        // carries.
        stream.respond(HttpResponse::text(200, mode.substr(7)));
    } else {
        stream.respond(HttpResponse::text(200, body));
    }
}

void download(const HttpRequest& request, HttpStream& stream, const std::string& mode) {
    if (mode == "404") {
        stream.respond(HttpResponse::text(404, "not found\n"));
        return;
    }
    const std::size_t total = query_bytes(request.query);
    // The header below still announces the full total: with bytes=1000 a "short" download promises
    // 1000 bytes and sends 500.
    const std::size_t sent_total = mode == "short" ? total / 2 : total;
    if (!stream.respond_head(200,
                             {{"Content-Type", "application/octet-stream"}, {"Content-Length", std::to_string(total)}}))
        return;
    // Slow mode sends 1024 bytes and then sleeps 50 ms, which caps it at about 20 KiB per second.
    const std::string piece(mode == "slow" ? 1024 : 65536, 'k');
    for (std::size_t sent = 0; sent < sent_total;) {
        // Cuts the last piece to what is left: 100000 bytes go out as 65536 and then 34464.
        std::size_t n = std::min(piece.size(), sent_total - sent);
        if (!stream.write_all(std::string_view(piece).substr(0, n))) return;
        sent += n;
        if (mode == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (mode == "short") stream.reset();
}

constexpr const char* USAGE =
    "usage: egress [--port N] [--mode-file PATH] [--answer TEXT] [--log PATH]\n"
    "\n"
    "The stand-in egress echo and speed-test services over TLS with the test CA. Port 0 (the\n"
    "default) lets the system choose; prints \"port N\" once listening and serves until SIGINT or\n"
    "SIGTERM. The mode file, read again for every request, changes the answers (see its README).\n";

}  // namespace

int main(int argc, char** argv) {
    Arguments args(argc, argv);
    if (args.flag("--help") || args.flag("-h")) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    const std::string mode_file = args.value_or("--mode-file", "");
    const std::string answer = args.value_or("--answer", "");
    const std::string log_file = args.value_or("--log", "");
    std::mutex log_mutex;
    ServerOptions options;
    options.port = static_cast<std::uint16_t>(std::stoi(args.value_or("--port", "0")));
    options.tls = testca_server_identity();
    HttpServer server(options, [&](const HttpRequest& request, HttpStream& stream) {
        auto modes = read_modes(mode_file);
        if (!log_file.empty()) {
            // Keeps the log lines of concurrent requests from mixing.
            std::lock_guard lock(log_mutex);
            std::ofstream(log_file, std::ios::app) << request.method << " " << request.target << "\n";
        }
        stream.close_after();
        if (request.path == "/__down") download(request, stream, modes["down"]);
        else if (request.path == "/") echo(request, stream, modes["echo"], answer);
        else stream.respond(HttpResponse::text(404, "not found\n"));
    });
    server.start();
    // Printed only after start(), when the port chosen for --port 0 is known. The flush matters
    // when stdout is a pipe: the line would otherwise sit in the buffer while main waits for
    // termination.
    std::printf("port %u\n", static_cast<unsigned>(server.port()));
    std::fflush(stdout);
    wait_for_termination();
    server.stop();
    return 0;
}
