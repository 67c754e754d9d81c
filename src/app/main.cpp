// Process entry of the client: launch dispatch only.
#include "app/launcher.hpp"
#include "platform/platform.hpp"

int main(int argc, char** argv) {
    return kestrune::launch(kestrune::platform::arguments(argc, argv), kestrune::run_gui);
}
