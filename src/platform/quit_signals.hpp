// Quit requests that reach the window process as signals (SIGINT from a terminal, SIGTERM from a
// system shutdown or a supervisor). The handler only marks the request; the event loop reads the
// mark and runs the application's own closing sequence, so the system proxy is restored and the
// locks are released instead of the process dying with them held.
#pragma once

#include <csignal>

namespace kestrune::platform {

class QuitSignals {
public:
    // Catches SIGINT and SIGTERM until the scope ends, then puts back what was there before.
    QuitSignals();
    ~QuitSignals();
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

    // A quit signal arrived since the scope began.
    static bool requested();

private:
    using Handler = void (*)(int);
    Handler previous_int_;
    Handler previous_term_;
};

}  // namespace kestrune::platform
