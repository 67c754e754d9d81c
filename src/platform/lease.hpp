// The system-proxy lease: the three operations the supervisor and every recovery see, over the
// restore journal, whichever family is selected.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/errors.hpp"

namespace kestrune::platform {

// Name of the restore journal in the data folder.
inline constexpr const char* RESTORE_JOURNAL = "proxy-restore.dat";
// Where a journal that cannot be read is kept, beside it, for whoever looks into the failure.
inline constexpr const char* UNREADABLE_JOURNAL = "proxy-restore-unreadable.dat";

// The restore journal cannot be read, or holds no record a lease could have written. `restore`
// leaves it in place; only the caller can judge what to do without it.
class UnreadableJournal : public ValueError {
    using ValueError::ValueError;
};

class Lease {
public:
    virtual ~Lease() = default;
    // Journals the current settings, then points the system proxy at `endpoint` ("127.0.0.1:{port}").
    virtual void apply(const std::string& endpoint) = 0;
    // Whether the system settings still are the ones `apply` set for `endpoint`.
    virtual bool is_current(const std::string& endpoint) = 0;
    // Puts back what the journal records where the settings still show the lease's change, then
    // clears the journal; does nothing without a journal. A failure keeps the journal; one of
    // the journal itself is an UnreadableJournal.
    virtual void restore() = 0;
    // For when there is no journal to go by: switches off the system's web proxies that point at
    // "127.0.0.1:{port}" for a port `ours` claims, and nothing else. Whether it switched any off.
    virtual bool release_loopback(const std::function<bool(int port)>& ours) = 0;
};

// The selected family's lease together with whatever session it needs (on the macOS family one
// helper `proxy` session). Destroying it ends the session.
class SystemLease {
public:
    virtual ~SystemLease() = default;
    virtual Lease& lease() = 0;
    // From another thread, once nobody waits for the guard any more: when a session request has
    // waited longer than `grace` for its answer (an authorization prompt nobody will see, or a
    // helper that hangs), the session is ended, so that the request fails and the lease's caller
    // can restore or exit. Whether it ended the session; never fails.
    virtual bool end_stalled_request(std::chrono::milliseconds grace) noexcept {
        (void)grace;
        return false;
    }
};

// Opens the selected family's lease over RESTORE_JOURNAL in `folder`. Failures: an IoError when
// the session cannot be opened (the macOS helper cannot be started).
std::unique_ptr<SystemLease> open_system_lease(const std::string& folder);

}  // namespace kestrune::platform
