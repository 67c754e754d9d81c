// Stand-in for the macOS helper. Keeps Keychain items in a file store keyed by path and the
// network services' proxy settings in a JSON state file, both named by environment variables
// that only this program reads:
//   KESTRUNE_HELPER_KEYCHAIN       item store (default ~/.kestrune-standin/keychain.json)
//   KESTRUNE_HELPER_KEYCHAIN_FAIL  "all" or a comma list of operations that exit with status 1
//   KESTRUNE_HELPER_STATE          network state (default ~/.kestrune-standin/network.json)
//   KESTRUNE_HELPER_LOG            when set, every request is appended to this file
//
// Network state:
//   {"primary": "wifi" or null,
//    "services": {"wifi": {"name": "Wi-Fi", "automatic": false, "values": {...}}, ...},
//    "faults": [{"op": "replace" or "*", "kind": ..., "times": n (optional), "code": ...}],
//    "linger": true (optional: ignore the end of the input and wait to be killed)}
// A service is named by {"id": ..., "name": ...}. Fault kinds: "permission" (the user refused the
// authorization), "error" (reply the given code), "unreadable" (a read gives null), "crash"
// (half a reply, then exit), "not_json", "not_object", "too_long", "sized" (a reply of "length" bytes with
// its line feed), "hang" (no reply), and
// "kill_parent" (the client is killed before the request takes effect).
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "base/base64.hpp"
#include "base/json_text.hpp"
#include "platform/stored_file.hpp"

namespace fs = std::filesystem;
using kestrune::Json;

namespace {

std::string env_or(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

std::string standin_folder() {
    std::string home = env_or("HOME", "/tmp");
    return home + "/.kestrune-standin";
}

void log_line(const std::string& line) {
    const char* log = std::getenv("KESTRUNE_HELPER_LOG");
    if (!log || !*log) return;
    int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

Json load(const std::string& path, const Json& fallback) {
    auto text = kestrune::platform::native_file_ops().read_file(path);
    if (!text || text->empty()) return fallback;
    return kestrune::parse_json(*text);
}

void store(const std::string& path, const Json& value) {
    fs::create_directories(fs::path(path).parent_path());
    kestrune::platform::atomic_replace(kestrune::platform::native_file_ops(), path, kestrune::dump_json(value));
}

// Serialises read-modify-write cycles of concurrent helper processes.
class FileLock {
public:
    explicit FileLock(const std::string& path) {
        fs::create_directories(fs::path(path).parent_path());
        fd_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);
    }

private:
    int fd_;
};

int keychain(const std::string& op, const std::string& path) {
    log_line("keychain " + op + " " + path);
    std::string failing = env_or("KESTRUNE_HELPER_KEYCHAIN_FAIL", "");
    if (failing == "all" || ("," + failing + ",").find("," + op + ",") != std::string::npos) return 1;
    std::string file = env_or("KESTRUNE_HELPER_KEYCHAIN", standin_folder() + "/keychain.json");
    FileLock lock(file);
    Json items = load(file, Json::object());
    if (op == "read") {
        if (items.contains(path)) std::cout << kestrune::base64_decode(items[path].get<std::string>()).value_or("");
        std::cout.flush();
        return 0;
    }
    if (op == "write") {
        std::string data((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        items[path] = kestrune::base64_encode(data);
        store(file, items);
        return 0;
    }
    if (op == "delete") {
        items.erase(path);
        store(file, items);
        return 0;
    }
    return 2;
}

Json default_network() {
    Json wifi = Json::object();
    wifi["name"] = "Wi-Fi";
    wifi["automatic"] = false;
    wifi["values"] = Json::object();
    Json state = Json::object();
    state["primary"] = "wifi";
    state["services"] = Json::object();
    state["services"]["wifi"] = wifi;
    return state;
}

Json service_name(const Json& state, const std::string& id) {
    Json service = Json::object();
    service["id"] = id;
    service["name"] = state["services"][id].value("name", id);
    return service;
}

// The id of the service a request names, or nothing when no such service exists.
std::optional<std::string> find_service(const Json& state, const Json& request) {
    auto it = request.find("service");
    if (it == request.end() || !it->is_object() || !it->contains("id") || !(*it)["id"].is_string()) return std::nullopt;
    std::string id = (*it)["id"];
    if (!state["services"].contains(id) || service_name(state, id) != *it) return std::nullopt;
    return id;
}

// The fault armed for this operation, taken (and counted down) from the state.
std::optional<Json> take_fault(Json& state, const std::string& path, const std::string& op) {
    auto faults = state.find("faults");
    if (faults == state.end() || !faults->is_array()) return std::nullopt;
    for (std::size_t i = 0; i < faults->size(); ++i) {
        Json& fault = (*faults)[i];
        if (fault.value("op", "*") != op && fault.value("op", "*") != "*") continue;
        Json taken = fault;
        if (fault.contains("times")) {
            int left = fault["times"].get<int>() - 1;
            if (left <= 0) faults->erase(i);
            else fault["times"] = left;
            store(path, state);
        }
        return taken;
    }
    return std::nullopt;
}

void reply(const Json& message) { std::cout << kestrune::dump_json(message) << "\n" << std::flush; }

void wait_for_end_of_input() {
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
}

int proxy() {
    const std::string path = env_or("KESTRUNE_HELPER_STATE", standin_folder() + "/network.json");
    log_line("start " + std::to_string(::getpid()));
    std::string line;
    while (std::getline(std::cin, line)) {
        log_line(line);
        Json state = load(path, default_network());
        Json request;
        try {
            request = kestrune::parse_json(line);
        } catch (const std::exception&) {
            reply(Json{{"error", "mac_operation_failed"}});
            continue;
        }
        const std::string op = request.value("op", "");

        if (auto fault = take_fault(state, path, op)) {
            const std::string kind = fault->value("kind", "");
            if (kind == "permission") {
                reply(Json{{"error", "mac_proxy_permission"}});
                continue;
            }
            if (kind == "error") {
                reply(Json{{"error", fault->value("code", "mac_operation_failed")}});
                continue;
            }
            if (kind == "crash") {
                std::cout << "{\"value\": {\"id\": " << std::flush;
                std::_Exit(3);
            }
            if (kind == "not_json") {
                std::cout << "this is not JSON\n" << std::flush;
                continue;
            }
            if (kind == "not_object") {
                std::cout << "[1, 2, 3]\n" << std::flush;
                continue;
            }
            if (kind == "too_long") {
                reply(Json{{"value", std::string(20000, 'x')}});
                continue;
            }
            if (kind == "sized") {
                // A reply line of exactly `length` bytes, its line feed included.
                std::size_t length = fault->value("length", 16);
                std::cout << "{\"value\": \"" << std::string(length - 14, 'x') << "\"}\n" << std::flush;
                continue;
            }
            if (kind == "hang") {
                wait_for_end_of_input();
                break;  // a lingering helper stays until it is killed
            }
            if (kind == "kill_parent") {
                ::kill(::getppid(), SIGKILL);
                wait_for_end_of_input();
                return 0;
            }
            // "unreadable" falls through to the read below.
            if (kind == "unreadable" && op == "read") {
                reply(Json{{"value", nullptr}});
                continue;
            }
        }

        if (op == "primary") {
            const Json& primary = state["primary"];
            if (primary.is_string() && state["services"].contains(primary.get<std::string>()))
                reply(Json{{"value", service_name(state, primary)}});
            else reply(Json{{"value", nullptr}});
        } else if (op == "read") {
            auto id = find_service(state, request);
            if (!id) {
                reply(Json{{"value", nullptr}});
                continue;
            }
            const Json& entry = state["services"][*id];
            Json snapshot = Json::object();
            snapshot["automatic"] = entry.value("automatic", false);
            snapshot["values"] = entry.value("values", Json::object());
            reply(Json{{"value", snapshot}});
        } else if (op == "replace") {
            auto id = find_service(state, request);
            if (!id) {
                reply(Json{{"error", "mac_network_service_unavailable"}});
                continue;
            }
            if (!request.contains("updated") || !request["updated"].is_object()) {
                reply(Json{{"error", "mac_operation_failed"}});
                continue;
            }
            state["services"][*id]["values"] = request["updated"];
            store(path, state);
            reply(Json{{"value", nullptr}});
        } else {
            reply(Json{{"error", "mac_operation_failed"}});
        }
    }
    if (load(path, default_network()).value("linger", false)) {
        for (;;) ::pause();
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "keychain" && argc == 4) return keychain(argv[2], argv[3]);
        if (mode == "proxy" && argc == 2) return proxy();
        std::cerr << "usage: Kestrune-MacHelper keychain read|write|delete PATH | proxy\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "Kestrune-MacHelper: " << e.what() << "\n";
        return 1;
    }
}
