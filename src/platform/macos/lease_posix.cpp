// The macOS family's lease scope: one helper proxy session for the lease's life.
#include "platform/lease.hpp"
#include "platform/macos/mac_proxy.hpp"

namespace kestrune::platform {
namespace {

class MacSystemLease final : public SystemLease {
public:
    explicit MacSystemLease(const std::string& folder)
        : lease_(settings_, macos::ProtectedFile(folder + "/" + RESTORE_JOURNAL)) {}
    Lease& lease() override { return lease_; }
    bool end_stalled_request(std::chrono::milliseconds grace) noexcept override {
        return settings_.end_stalled_request(grace);
    }

private:
    macos::MacSettings settings_;
    macos::MacProxyLease lease_;
};

}  // namespace

std::unique_ptr<SystemLease> open_system_lease(const std::string& folder) {
    return std::make_unique<MacSystemLease>(folder);
}

}  // namespace kestrune::platform
