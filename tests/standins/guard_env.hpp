// A private world for guard processes: a home folder (and so a data folder), the stand-in macOS
// helper where a development run finds it, its network state, the egress service and the
// stand-in core's process-id file.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/json_text.hpp"
#include "core/guard_handle.hpp"
#include "platform/family.hpp"
#include "standins/standins.hpp"

namespace standins {

// Settings compare as the system holds them: without regard to the order of their keys.
using Settings = nlohmann::json;

// The user's settings before any lease: HTTP pointed at another proxy and switched off.
inline Settings original_values() { return Settings{{"HTTPEnable", 0}, {"HTTPProxy", "10.1.2.3"}, {"HTTPPort", 3128}}; }

class GuardWorld {
public:
    GuardWorld()
        : home_("HOME", dir / "home"),
          state_("KESTRUNE_HELPER_STATE", dir / "network.json"),
          helper_log_("KESTRUNE_HELPER_LOG", dir / "helper-log"),
          pids_("KESTRUNE_CORE_PIDFILE", dir / "core-pids") {
        fs::create_directories(dir.path() / "home");
        fs::create_directories(dir.path() / "build" / "macos");
        fs::create_symlink(helper_program(), dir.path() / "build" / "macos" / "Kestrune-MacHelper");
        kestrune::Json wifi = {
            {"name", "Wi-Fi"}, {"automatic", false}, {"values", kestrune::parse_json(original_values().dump())}};
        write_state(kestrune::Json{{"primary", "wifi"}, {"services", {{"wifi", wifi}}}});
        old_cwd_ = fs::current_path();
        fs::current_path(dir.path());  // a development run finds the helper under build/macos
        folder = kestrune::platform::data_dir();
    }
    ~GuardWorld() { fs::current_path(old_cwd_); }

    kestrune::Json state() const { return kestrune::parse_json(read_text(dir / "network.json")); }
    void write_state(const kestrune::Json& state) const {
        std::ofstream(dir / "network.json") << kestrune::dump_json(state);
    }
    Settings values() const { return Settings::parse(state()["services"]["wifi"]["values"].dump()); }
    void arm_helper_fault(const kestrune::Json& fault) const {
        kestrune::Json s = state();
        s["faults"] = kestrune::Json::array({fault});
        write_state(s);
    }
    bool journal_exists() const { return fs::exists(fs::path(folder) / "proxy-restore.dat"); }
    int helper_starts() const {
        std::istringstream in(read_text(dir / "helper-log"));
        int n = 0;
        for (std::string line; std::getline(in, line);) n += line.rfind("start ", 0) == 0;
        return n;
    }
    std::vector<long> core_pids() const { return pids_in(dir / "core-pids"); }
    bool no_core_alive() const {
        for (long pid : core_pids())
            if (pid_alive(pid)) return false;
        return true;
    }

    TempDir dir;
    std::string folder;
    Egress egress{dir};

private:
    ScopedEnv home_, state_, helper_log_, pids_;
    fs::path old_cwd_;
};

// The six values a lease on `port` sets.
inline Settings applied_values(int port) {
    return Settings{{"HTTPEnable", 1},  {"HTTPProxy", "127.0.0.1"},  {"HTTPPort", port},
                    {"HTTPSEnable", 1}, {"HTTPSProxy", "127.0.0.1"}, {"HTTPSPort", port}};
}

// A guard started by hand, for the protocol's raw lines.
struct RawGuard {
    explicit RawGuard(const std::string& request_line) {
        process = kestrune::platform::Process::start({.argv = {guard_program(), "--guard"},
                                                      .stdin_pipe = true,
                                                      .stdout_pipe = true,
                                                      .stderr_inherit = false,
                                                      .extra_env = {},
                                                      .new_session = true});
        process->write_input(request_line);
    }
    ~RawGuard() {
        process->kill_group();
        process->wait();
    }
    // Every output line until the guard's output ends, and its exit code.
    std::vector<kestrune::Json> lines() {
        std::vector<kestrune::Json> out;
        std::string line;
        while (process->read_line(line)) out.push_back(kestrune::parse_json(line));
        return out;
    }
    std::unique_ptr<kestrune::platform::Process> process;
};

inline std::string request_line(const std::string& xray, const std::string& link,
                                const kestrune::Json& routing = kestrune::Json{{"mode", "global"},
                                                                               {"direct", kestrune::Json::array()},
                                                                               {"block", kestrune::Json::array()}}) {
    return kestrune::dump_json(kestrune::Json{{"xray", xray}, {"link", link}, {"routing", routing}}) + "\n";
}

}  // namespace standins
