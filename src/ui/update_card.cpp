/*
 * Keeps the update card as plain state that a panel copies into widgets, and holds the worker that
 * feeds it. A check goes from `begin_check` through `progress` to one of `ready`, `current` or
 * `failed`, each of which allows the next check unless updates were withdrawn. `pending_` is the
 * verified update on hand, and `requested_` is the one chosen for installing; the choice counts as
 * scheduled while the two are equal.
 */
#include "ui/update_card.hpp"

#include <utility>

#include "base/errors.hpp"
#include "core/telemetry.hpp"
#include "ui/ports.hpp"

namespace kestrune::ui {

UpdateCard::UpdateCard(std::string version) : status("当前版本 " + version), version_(std::move(version)) {}

void UpdateCard::withdraw() {
    offered_ = false;
    check_enabled = false;
}

// `pending_` and `requested_` stay as they are, so a failed check can bring an earlier download
// and its buttons back.
bool UpdateCard::begin_check() {
    if (!offered_ || !check_enabled) return false;
    buttons_shown = false;
    buttons_enabled = false;
    check_enabled = false;
    meter_shown = false;
    status = "当前版本 " + version_ + " · 正在检查更新…";
    return true;
}

void UpdateCard::progress(const UpdateProgressEvent& value) {
    // Whole percents, rounded down: 1999 of 2000 bytes gives 99. The test for a positive total
    // avoids dividing by zero.
    percent = value.total > 0 ? static_cast<int>(value.received * 100 / value.total) : 0;
    meter_shown = true;
    const char* stage = value.received == value.total ? "正在校验" : "正在下载";
    status = std::string(stage) + " v" + value.version + " · " + format_bytes(static_cast<double>(value.received)) +
             " / " + format_bytes(static_cast<double>(value.total));
}

void UpdateCard::failed(const std::string& message) {
    meter_shown = false;
    std::string text = message;
    // `show_ready` rewrites `status` and shows the buttons that `begin_check` hid; the failure
    // message is then appended to that text.
    if (pending_) {
        show_ready();
        text = status + " " + message;
    }
    status = text;
    check_enabled = offered_;
}

// Both updates are dropped before `failed` runs, so it finds nothing pending and shows the message
// alone.
void UpdateCard::current(const std::string& message) {
    pending_.reset();
    requested_.reset();
    buttons_shown = false;
    buttons_enabled = false;
    failed(message);
}

void UpdateCard::ready(const StagedUpdate& update) {
    // Finding the same verified release again keeps a choice to install it at exit.
    if (pending_ != update) requested_.reset();
    // Assigned after the comparison, which needs the old value, and before `show_ready`, which
    // reads the new one.
    pending_ = update;
    meter_shown = false;
    show_ready();
    check_enabled = offered_;
}

void UpdateCard::show_ready() {
    if (!pending_) return;
    const bool scheduled = requested_ == pending_;
    status =
        "v" + pending_->release.version + " 已下载并校验。" + (scheduled ? "已安排在退出时安装。" : "请选择安装时间。");
    schedule_text = scheduled ? "取消计划" : "退出时安装";
    buttons_enabled = true;
    buttons_shown = true;
}

bool UpdateCard::toggle_schedule() {
    if (!pending_) return false;
    // Pressing twice returns to no request. The whole update is compared, so a request for a
    // different one is replaced, not cancelled.
    if (requested_ == pending_) requested_.reset();
    else requested_ = pending_;
    show_ready();
    return true;
}

bool UpdateCard::request_install() {
    if (!pending_) return false;
    requested_ = pending_;
    return true;
}

// `failure` must not be null, since rethrowing a null pointer is undefined. A ClientError with
// another code leaves its handler and reaches the general text below.
std::string update_failure_text(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ClientError& error) {
        if (error.is(Code::update_invalid)) return "更新校验失败，请重新检查。";
    } catch (...) {
    }
    return "检查或下载更新失败，请重试。";
}

void run_update_check(UpdatesPort& port, const std::string& version, const CancelFlag& stop,
                      const std::shared_ptr<EventQueue>& events) {
    try {
        const std::optional<Release> release = port.check_release(version);
        if (!release) {
            events->post(UpdateCurrentEvent{"当前版本 " + version + " · 已是最新版"});
            return;
        }
        // Posted before the download starts, so the meter appears at 0% without waiting for the
        // first bytes.
        events->post(UpdateProgressEvent{release->version, 0, release->size});
        const std::optional<std::string> installer =
            port.download_release(*release, stop, [&](std::int64_t received, std::int64_t total) {
                events->post(UpdateProgressEvent{release->version, received, total});
            });
        if (installer) events->post(UpdateReadyEvent{*installer, *release});
    } catch (...) {
        events->post(UpdateStatusEvent{update_failure_text(std::current_exception())});
    }
}

}  // namespace kestrune::ui
