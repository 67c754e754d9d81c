// The update card's rules, apart from Tk: what it shows in each state, how the four update
// events and the two install buttons move it, and the worker that checks and downloads.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "base/cancel.hpp"
#include "core/updater.hpp"
#include "ui/events.hpp"

namespace kestrune {
class UpdatesPort;
}

namespace kestrune::ui {

using kestrune::UpdatesPort;

// A downloaded and verified update.
struct StagedUpdate {
    std::string installer;
    Release release;
    bool operator==(const StagedUpdate&) const = default;
};

// The card's state and everything its widgets show. UI thread only.
class UpdateCard {
public:
    explicit UpdateCard(std::string version);

    // Updates are not offered (not the official origin, or not a release version): the check
    // stays disabled for good.
    void withdraw();
    // False, and nothing changes, while a check runs or updates are not offered.
    bool begin_check();
    void progress(const UpdateProgressEvent& value);
    // "update_status" (a failure) and "update_current" (nothing newer).
    void failed(const std::string& message);
    void current(const std::string& message);
    void ready(const StagedUpdate& update);
    void show_ready();
    // "退出时安装" / "取消计划"; false when nothing is pending.
    bool toggle_schedule();
    // "立即安装": the pending update becomes the requested one; false when nothing is pending.
    bool request_install();

    const std::optional<StagedUpdate>& pending() const { return pending_; }
    const std::optional<StagedUpdate>& requested() const { return requested_; }

    // What the widgets show.
    std::string status;
    bool check_enabled = true;
    bool buttons_shown = false;
    bool buttons_enabled = false;
    std::string schedule_text = "退出时安装";
    bool meter_shown = false;
    int percent = 0;

private:
    std::string version_;
    bool offered_ = true;
    std::optional<StagedUpdate> pending_, requested_;
};

// The status text a failed check or download shows.
std::string update_failure_text(std::exception_ptr failure);

// The update worker: checks for a newer release than `version`, downloads and verifies it, and
// posts the update events. Touches nothing but the port, the flag and the queue.
void run_update_check(UpdatesPort& port, const std::string& version, const CancelFlag& stop,
                      const std::shared_ptr<EventQueue>& events);

}  // namespace kestrune::ui
