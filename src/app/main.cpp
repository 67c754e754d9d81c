// Process entry: launch dispatch only.
#include "app/launcher.hpp"
#include "platform/platform.hpp"

int main(int argc, char** argv) { return kestrune::launch(kestrune::platform::arguments(argc, argv)); }
