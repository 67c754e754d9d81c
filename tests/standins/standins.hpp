// Test helpers around the stand-in programs: where they are built, the egress service as a
// child process, temporary folders and environment variables.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/process.hpp"

namespace standins {

namespace fs = std::filesystem;

inline std::string built(const std::string& relative) { return std::string(KESTRUNE_BINARY_DIR) + "/" + relative; }
inline std::string core_program() { return built("tools/core_standin/xray"); }
inline std::string egress_program() { return built("tools/egress/egress"); }
inline std::string client_program() { return built("src/kestrune"); }
// The lean guard executable a packaged build starts.
inline std::string guard_program() { return built("src/Kestrune-Guard"); }
inline std::string helper_program() { return built("tools/mac_helper/Kestrune-MacHelper"); }

inline const char* const LINK =
    "vless://0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0@node.kestrune.test:443?security=reality&type=tcp"
    "&sni=www.example.com&pbk=PUBLICKEY&sid=ab&fp=chrome";

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "kestrune-test-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

// Sets an environment variable for the life of the object (children inherit it).
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
        if (const char* old = ::getenv(name_.c_str())) old_ = old;
        ::setenv(name_.c_str(), value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Running, as against gone or a zombie that nobody has reaped yet (an orphan waits for init).
inline bool pid_alive(long pid) {
    if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM)) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

// Waits up to `limit` for `done` to hold.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

inline std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

inline std::vector<long> pids_in(const std::string& path) {
    std::vector<long> pids;
    std::istringstream in(read_text(path));
    for (long pid; in >> pid;) pids.push_back(pid);
    return pids;
}

// Children of `parent` whose program is `program`, running or ended but not yet reaped.
inline std::vector<long> children_of(long parent, const std::string& program) {
    std::vector<long> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_text(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        std::string state;
        long parent_pid = 0;
        fields >> state >> parent_pid;
        if (parent_pid != parent) continue;
        const std::string command = read_text(entry.path() / "cmdline");
        if (command.substr(0, command.find('\0')) == program) found.push_back(std::stol(name));
    }
    return found;
}

// The egress echo and speed-test service, reached by the stand-in core through its host map.
class Egress {
public:
    explicit Egress(const TempDir& dir) : mode_file_(dir / "egress-modes"), log_file_(dir / "egress-log") {
        std::ofstream(mode_file_).flush();
        process_ = kestrune::platform::Process::start(
            {.argv = {egress_program(), "--mode-file", mode_file_, "--log", log_file_, "--answer", "203.0.113.9"},
             .stdout_pipe = true,
             .stderr_inherit = false,
             .extra_env = {}});
        std::string line;
        process_->read_line(line);  // "port N"
        port_ = std::stoi(line.substr(5));
        hosts_ = std::make_unique<ScopedEnv>(
            "KESTRUNE_CORE_HOSTS", std::string(KESTRUNE_ECHO_HOST) + "=127.0.0.1:" + std::to_string(port_) + "," +
                                       KESTRUNE_SPEED_HOST + "=127.0.0.1:" + std::to_string(port_));
    }
    ~Egress() {
        process_->kill();
        process_->wait();
    }
    int port() const { return port_; }
    // One setting of the mode file ("echo", "status 503").
    void set(const std::string& key, const std::string& value) {
        std::string temp = mode_file_ + ".new";
        std::ofstream(temp) << key << " " << value << "\n";
        fs::rename(temp, mode_file_);
    }
    int requests() const {
        std::istringstream in(read_text(log_file_));
        int n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    }

private:
    std::string mode_file_, log_file_;
    std::unique_ptr<kestrune::platform::Process> process_;
    std::unique_ptr<ScopedEnv> hosts_;
    int port_ = 0;
};

}  // namespace standins

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace standins {

// Sends "CONNECT target" to the proxy inbound at `port`; returns the reply's status line
// (empty when the connection was closed without one). The tunnel is closed afterwards.
inline std::string send_connect(int port, const std::string& target) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
        (void)!::write(fd, request.data(), request.size());
        char buffer[512];
        while (reply.find("\r\n") == std::string::npos) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            reply.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return reply.substr(0, reply.find("\r\n"));
}

}  // namespace standins
