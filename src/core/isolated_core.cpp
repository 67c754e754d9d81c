/*
 * Runs one core for the length of a single callback. Off macOS the supervisor's run does this in
 * the calling process; on macOS a guard process is started, its start awaited, and the guard
 * closed after the callback.
 */
#include "core/isolated_core.hpp"

#include <variant>

#include "base/errors.hpp"
#include "core/guard_handle.hpp"
#include "core/supervisor.hpp"
#include "platform/platform.hpp"

namespace kestrune {

void run_isolated(const IsolatedRun& options) {
    if (!platform::IS_MAC) {
        run({.xray = options.xray,
             .link = options.link,
             .stop = options.stop,
             .report =
                 [&](const guard_protocol::Message& message) {
                     if (const auto* ready = std::get_if<guard_protocol::Ready>(&message)) options.on_ready(*ready);
                 },
             .once = true});
        return;
    }
    const auto guard = Guard::isolated(
        options.xray, options.link, options.guard_command.empty() ? Guard::default_command() : options.guard_command);
    Guard::Started started;
    {
        // Its scope covers only the wait. Once the callback runs, a stop no longer closes the
        // guard from here, so on_ready has to watch the flag itself.
        const CloseOnCancel closer(options.stop, *guard);
        started = guard->await_start();
    }
    if (options.stop.is_set()) return;  // its close ends the core
    if (const auto* failed = std::get_if<Guard::StartFailed>(&started)) {
        guard->close();
        if (failed->code) pass_on(*failed->code);
        throw IoError("the isolated core's guard ended without a report");
    }
    options.on_ready(std::get<guard_protocol::Ready>(started));
    guard->close();
}

}  // namespace kestrune
