// The guard process: one supervised connection behind a pipe, and the two pieces of it that
// the rest of the client shares: the platform's lease over the restore journal, and recovery.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "platform/lease.hpp"

namespace kestrune {

// The platform's lease over the journal "proxy-restore.dat" in `folder`, as a scope: on the
// macOS family it holds the helper's proxy session until the returned object is destroyed.
std::unique_ptr<platform::SystemLease> lease_for(const std::string& folder);

// What a recovery had to do beyond the journal's own restore.
struct Recovery {
    // The journal could not be read: it was kept as UNREADABLE_JOURNAL, and without it only the
    // web proxies that pointed at a dead loopback port, or at the recorded core's, were switched
    // off (`switched_off` whether there were any).
    bool journal_set_aside = false;
    bool switched_off = false;
    bool operator==(const Recovery&) const = default;
};

// Takes "proxy.lock" in `folder`, ends a core that a killed guard left running, restores whatever
// the journal records, and leaves both scopes.
// Fails with already_running when another process holds the lock, or with the lease's failures.
Recovery recover_proxy(const std::string& folder);

// The leftover restore of a holder of "proxy.lock": the journal's restore; a journal that cannot
// be read is set aside and the loopback proxies nobody serves (or `core_port`, the port of the
// leftover core just ended) are switched off, so that a damaged journal never leaves the user
// on a dead proxy for good. The lease's other failures propagate, and the journal stays.
Recovery restore_leftover(platform::Lease& lease, const std::string& folder, std::optional<int> core_port);

// The code of the guard's error line for a failure that ended it, or nothing when the guard
// ends without one (the core would not end after the kill, or a failure of no known kind).
std::optional<std::string> error_line_code(std::exception_ptr failure);

// The guard process itself (launch mode --guard): reads the request from standard input and
// reports on standard output until the connection ends. Returns the exit code.
int guard_main();

}  // namespace kestrune
