// The window's whole view of its connection: one reference per port of core/ports.hpp, which the
// window mode sets over the connection's pieces. Each dialog takes only the port it uses, so its
// tests' fake implements only that.
#pragma once

#include "core/ports.hpp"

namespace kestrune::ui {

using kestrune::ActionsPort;
using kestrune::DesktopPort;
using kestrune::DiagnosticsPort;
using kestrune::GuardInfo;
using kestrune::NodesPort;
using kestrune::PreferencesPort;
using kestrune::UpdatesPort;
using kestrune::UsagePort;
using kestrune::WindowPosition;

struct WindowPorts {
    ActionsPort& actions;
    UsagePort& usage;
    NodesPort& nodes;
    PreferencesPort& preferences;
    DiagnosticsPort& diagnostics;
    UpdatesPort& updates;
    DesktopPort& desktop;
};

}  // namespace kestrune::ui
