// Process entry of the guard executable: the client's own entry without the window mode. It
// links the launcher and the maintenance modes over core and platform only, so a guard starts
// without loading the toolkit, the image library or anything else the window needs.
#include "app/launcher.hpp"
#include "platform/platform.hpp"

int main(int argc, char** argv) { return kestrune::launch(kestrune::platform::arguments(argc, argv), nullptr); }
