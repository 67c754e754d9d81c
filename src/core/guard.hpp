// The guard process: one supervised connection behind a pipe, and the two pieces of it that
// the rest of the client shares: the platform's lease over the restore journal, and recovery.
#pragma once

#include <memory>
#include <string>

namespace kestrune {

namespace platform {
class Lease;
}

// An open lease scope. On the macOS family it holds the helper's proxy session for as long as
// it lives; destroying it leaves the scope.
class LeaseScope {
public:
    virtual ~LeaseScope() = default;
    virtual platform::Lease& lease() = 0;
};

// The platform's lease over the journal "proxy-restore.dat" in `folder`.
std::unique_ptr<LeaseScope> lease_for(const std::string& folder);

// Takes "proxy.lock" in `folder`, restores whatever the journal records, and leaves both scopes.
// Fails with already_running when another process holds the lock, or with the lease's failures.
void recover_proxy(const std::string& folder);

}  // namespace kestrune
