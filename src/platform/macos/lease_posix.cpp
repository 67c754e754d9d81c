// The macOS family's lease scope: one helper proxy session for the lease's life.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/errors.hpp"
#include "platform/lease.hpp"
#include "platform/macos/mac_proxy.hpp"

namespace kestrune::platform {
namespace {

// A settings check whose helper has not answered after this long is taken as stalled: its
// requests ask for no authorization and take milliseconds.
constexpr auto CHECK_STALL = std::chrono::seconds(3);

class MacSystemLease final : public SystemLease, private Lease {
public:
    explicit MacSystemLease(const std::string& folder)
        : lease_(settings_, macos::ProtectedFile(folder + "/" + RESTORE_JOURNAL)) {}
    ~MacSystemLease() override {
        {
            std::lock_guard lock(watch_mutex_);
            watch_stop_ = true;
        }
        watch_wake_.notify_all();
        if (watchdog_.joinable()) watchdog_.join();
    }
    Lease& lease() override { return *this; }
    bool end_stalled_request(std::chrono::milliseconds grace) noexcept override {
        return settings_.end_stalled_request(grace);
    }

private:
    void apply(const std::string& endpoint) override { lease_.apply(endpoint); }
    void restore() override { lease_.restore(); }
    bool release_loopback(const std::function<bool(int port)>& ours) override { return lease_.release_loopback(ours); }
    // The once-a-second watch must go on when the helper stops answering: a check that stalls
    // ends that helper and asks a fresh one, once. A second stall fails the check.
    bool is_current(const std::string& endpoint) override {
        if (!watchdog_.joinable()) watchdog_ = std::thread([this] { watch_checks(); });
        for (int attempt = 0;; ++attempt) {
            bool stalled = false;
            try {
                const Check check(*this, stalled);
                return lease_.is_current(endpoint);
            } catch (const IoError&) {
                if (!stalled || attempt > 0) throw;
            }
            settings_.restart();
        }
    }

    // Marks a check as running; when it ends, whether the watchdog ended its session. Ending
    // waits for a watchdog that is still ending the session.
    class Check {
    public:
        Check(MacSystemLease& owner, bool& stalled) : owner_(owner), stalled_(stalled) {
            std::lock_guard lock(owner_.watch_mutex_);
            owner_.checking_ = true;
            owner_.check_stalled_ = false;
        }
        ~Check() {
            std::lock_guard lock(owner_.watch_mutex_);
            owner_.checking_ = false;
            stalled_ = owner_.check_stalled_;
        }
        Check(const Check&) = delete;
        Check& operator=(const Check&) = delete;

    private:
        MacSystemLease& owner_;
        bool& stalled_;
    };

    void watch_checks() {
        std::unique_lock lock(watch_mutex_);
        while (!watch_stop_) {
            watch_wake_.wait_for(lock, std::chrono::milliseconds(100));
            if (checking_ && !check_stalled_ && settings_.end_stalled_request(CHECK_STALL)) check_stalled_ = true;
        }
    }

    macos::MacSettings settings_;
    macos::MacProxyLease lease_;
    std::mutex watch_mutex_;
    std::condition_variable watch_wake_;
    bool watch_stop_ = false;
    bool checking_ = false;
    bool check_stalled_ = false;
    std::thread watchdog_;  // started by the first check: recoveries never check
};

}  // namespace

std::unique_ptr<SystemLease> open_system_lease(const std::string& folder) {
    return std::make_unique<MacSystemLease>(folder);
}

}  // namespace kestrune::platform
