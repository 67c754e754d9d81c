// A sandbox for the macOS family against the stand-in helper: its own home folder (so its own
// data folder), its own Keychain store, network state and request log, and a working folder whose
// build/macos holds the helper, as in a development run. Header-only: included by the tests that
// need it.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json_text.hpp"
#include "platform/stored_file.hpp"

namespace kestrune::testing {

// The code a failure carries (the text of a runtime error), or empty when `f` succeeds.
inline std::string code_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

inline std::string standin_helper() {
    return std::string(KESTRUNE_BINARY_DIR) + "/tools/mac_helper/Kestrune-MacHelper";
}

class HelperSandbox {
public:
    HelperSandbox() {
        namespace fs = std::filesystem;
        char pattern[] = "/tmp/kestrune-families-XXXXXX";
        root = ::mkdtemp(pattern);
        home = root + "/home";
        work = root + "/work";
        fs::create_directories(home);
        fs::create_directories(work + "/build/macos");
        fs::create_symlink(standin_helper(), work + "/build/macos/Kestrune-MacHelper");
        old_cwd_ = fs::current_path().string();
        fs::current_path(work);
        remember("HOME", home);
        remember("KESTRUNE_HELPER_STATE", state_file());
        remember("KESTRUNE_HELPER_KEYCHAIN", root + "/keychain.json");
        remember("KESTRUNE_HELPER_LOG", root + "/requests.log");
        remember("KESTRUNE_HELPER_KEYCHAIN_FAIL", "");
        set_state(two_services());
    }
    ~HelperSandbox() {
        std::filesystem::current_path(old_cwd_);
        for (auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    HelperSandbox(const HelperSandbox&) = delete;
    HelperSandbox& operator=(const HelperSandbox&) = delete;

    std::string state_file() const { return root + "/network.json"; }
    void set_env(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

    // Wi-Fi (primary, no proxy values) and Ethernet.
    static Json two_services() {
        return parse_json(R"({"primary": "wifi", "services": {
            "wifi": {"name": "Wi-Fi", "automatic": false, "values": {}},
            "ethernet": {"name": "Ethernet", "automatic": false, "values": {}}}})");
    }
    static Json service(const std::string& id) {
        Json s = Json::object();
        s["id"] = id;
        s["name"] = id == "wifi" ? "Wi-Fi" : id == "ethernet" ? "Ethernet" : id;
        return s;
    }

    Json state() const { return parse_json(platform::native_file_ops().read_file(state_file()).value_or("{}")); }
    void set_state(const Json& state) const {
        platform::atomic_replace(platform::native_file_ops(), state_file(), dump_json(state));
    }
    // What a person (or another program) does to the settings meanwhile.
    void edit(const std::function<void(Json&)>& change) const {
        Json s = state();
        change(s);
        set_state(s);
    }
    Json& values_of(Json& s, const std::string& id) const { return s["services"][id]["values"]; }
    Json values(const std::string& id) const { return state()["services"][id]["values"]; }
    void arm(const std::string& op, const std::string& kind, int times = 1) const {
        edit([&](Json& s) {
            Json fault = Json::object();
            fault["op"] = op;
            fault["kind"] = kind;
            if (times > 0) fault["times"] = times;
            s["faults"].push_back(fault);
        });
    }

    // The requests the helper received, in order, as the `op` of each (keychain calls as
    // "keychain <op> <path>").
    std::vector<std::string> requests() const {
        std::vector<std::string> out;
        std::ifstream log(root + "/requests.log");
        for (std::string line; std::getline(log, line);) {
            if (line.rfind("start ", 0) == 0) continue;
            if (line.rfind("keychain ", 0) == 0) out.push_back(line);
            else out.push_back(parse_json(line).value("op", "?"));
        }
        return out;
    }
    void clear_requests() const { std::ofstream(root + "/requests.log", std::ios::trunc); }
    std::vector<long> helper_pids() const {
        std::vector<long> out;
        std::ifstream log(root + "/requests.log");
        for (std::string line; std::getline(log, line);)
            if (line.rfind("start ", 0) == 0) out.push_back(std::stol(line.substr(6)));
        return out;
    }

    std::string root, home, work;

private:
    void remember(const std::string& name, const std::string& value) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    std::string old_cwd_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace kestrune::testing
