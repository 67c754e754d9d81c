// The fake connection as the window mode holds a connection, for the tests of the window mode.
#pragma once

#include <memory>
#include <utility>

#include "app/run_gui.hpp"
#include "support_fake_connection.hpp"

namespace kestrune::gui_test {

template <class Fake>
app::OpenConnection held(std::shared_ptr<Fake> fake) {
    Fake& ports = *fake;
    return {std::move(fake), ports.ports()};
}

}  // namespace kestrune::gui_test
