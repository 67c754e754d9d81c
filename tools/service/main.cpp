// kestrune-service: the stand-in of the service's desktop API.
//   kestrune-service [--http-port N] [--https-port N] [--control] [--interval S] [--expires-in S]
//                    [--token-ttl S] [--auto-approve POLLS] [--unprovisioned]
//                    [--release-version V] [--release-size BYTES] [--identity NAME] [--testca DIR]
// --identity picks the test CA's certificate for HTTPS: server (default), untrusted (self-signed)
// or wronghost (issued for another name), so tests can see verification fail. --testca DIR takes
// the certificates from another build tree's test CA (a Windows test build trusts its own).
// Port 0 lets the system choose; --http-port -1 leaves plain HTTP off. Once listening it prints
// one line "ready http=<port> https=<port>" (0 for an instance that is off) and serves until
// SIGINT or SIGTERM.
#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "service.hpp"

using namespace kestrune;

namespace {

constexpr const char* USAGE =
    "usage: kestrune-service [--http-port N] [--https-port N] [--control] [--interval S] [--expires-in S]\n"
    "                        [--token-ttl S] [--auto-approve POLLS] [--unprovisioned]\n"
    "                        [--release-version V] [--release-size BYTES] [--identity NAME] [--testca DIR]\n"
    "\n"
    "The stand-in of the service's desktop API. Port 0 lets the system choose; --http-port -1 leaves\n"
    "plain HTTP off (default 18080). --identity picks the test CA's certificate for HTTPS: server\n"
    "(default), untrusted or wronghost. Prints \"ready http=<port> https=<port>\" once listening and\n"
    "serves until SIGINT or SIGTERM.\n";

}  // namespace

int main(int argc, char** argv) {
    tools::Arguments args(argc, argv);
    if (args.flag("--help") || args.flag("-h")) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    try {
        service::ServiceOptions options;
        options.control = args.flag("--control");
        options.interval = std::stoi(args.value_or("--interval", "5"));
        options.expires_in = std::stoi(args.value_or("--expires-in", "300"));
        options.token_ttl = std::stoi(args.value_or("--token-ttl", "3600"));
        options.auto_approve_polls = std::stoi(args.value_or("--auto-approve", "-1"));
        options.provisioned = !args.flag("--unprovisioned");
        options.release_version = args.value_or("--release-version", options.release_version);
        options.release_size = std::stoull(args.value_or("--release-size", std::to_string(options.release_size)));
        service::Service service(options);
        auto handler = [&service](const tools::HttpRequest& request, tools::HttpStream& stream) {
            service.handle(request, stream);
        };

        int http_port = std::stoi(args.value_or("--http-port", "18080"));
        auto https_port = args.value("--https-port");
        std::unique_ptr<tools::HttpServer> plain, secure;
        if (http_port >= 0) {
            tools::ServerOptions o;
            o.port = static_cast<std::uint16_t>(http_port);
            plain = std::make_unique<tools::HttpServer>(o, handler);
        }
        if (https_port) {
            tools::ServerOptions o;
            o.port = static_cast<std::uint16_t>(std::stoi(*https_port));
            std::string name = args.value_or("--identity", "server");
            if (name != "server" && name != "untrusted" && name != "wronghost")
                throw std::invalid_argument("unknown identity " + name);
            std::string dir = args.value_or("--testca", tools::testca_dir());
            o.tls = tools::TlsIdentity{dir + "/" + name + ".pem", dir + "/" + name + ".key"};
            secure = std::make_unique<tools::HttpServer>(o, handler);
        }
        if (plain) plain->start();
        if (secure) secure->start();
        std::printf("ready http=%d https=%d\n", plain ? plain->port() : 0, secure ? secure->port() : 0);
        std::fflush(stdout);
        tools::wait_for_termination();
        if (secure) secure->stop();
        if (plain) plain->stop();
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestrune-service: %s\n", e.what());
        return 1;
    }
}
