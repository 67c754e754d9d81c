// The Windows family's lease scope: a ProxyLease over the real settings and the journal.
#include "platform/lease.hpp"
#include "platform/windows/proxy_lease.hpp"

namespace kestrune::platform {
namespace {

class WindowsSystemLease final : public SystemLease {
public:
    explicit WindowsSystemLease(const std::string& folder)
        : lease_(windows::WindowsSettings(), windows::ProtectedFile(folder + "\\" + RESTORE_JOURNAL)) {}
    Lease& lease() override { return lease_; }

private:
    windows::ProxyLease lease_;
};

}  // namespace

std::unique_ptr<SystemLease> open_system_lease(const std::string& folder) {
    return std::make_unique<WindowsSystemLease>(folder);
}

}  // namespace kestrune::platform
