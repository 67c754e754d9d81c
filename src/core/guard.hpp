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

// Takes "proxy.lock" in `folder`, ends a core that a killed guard left running, restores whatever
// the journal records, and leaves both scopes.
// Fails with already_running when another process holds the lock, or with the lease's failures.
void recover_proxy(const std::string& folder);

// The code of the guard's error line for a failure that ended it, or nothing when the guard
// ends without one (the core would not end after the kill, or a failure of no known kind).
std::optional<std::string> error_line_code(std::exception_ptr failure);

// The guard process itself (launch mode --guard): reads the request from standard input and
// reports on standard output until the connection ends. Returns the exit code.
int guard_main();

}  // namespace kestrune
