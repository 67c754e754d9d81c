// The window's whole view of its connection: every port of core/ports.hpp in one interface.
// The window holds a ConnectionPort; each dialog takes only the port it uses, so its tests' fake
// implements only that.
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

// The ports are virtual bases, so that one class may implement a port that another, joined with
// it here, leaves to it: the connection's pieces, and the tests' per-port fakes.
class ConnectionPort : public virtual ActionsPort,
                       public virtual UsagePort,
                       public virtual NodesPort,
                       public virtual PreferencesPort,
                       public virtual DiagnosticsPort,
                       public virtual UpdatesPort,
                       public virtual DesktopPort {};

}  // namespace kestrune::ui
