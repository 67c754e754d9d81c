// Entry of the guard executable: the client's entry for its guard mode alone. It links core and
// platform only, so a guard starts without loading the toolkit, the image library or anything
// else the window needs.
#include "app/launcher.hpp"
#include "core/guard.hpp"
#include "platform/platform.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string> args = kestrune::platform::arguments(argc, argv);
    if (!kestrune::supported_or_refuse()) return 1;
    if (args.size() == 2 && args[1] == "--guard") return kestrune::guard_main();
    kestrune::platform::write_stderr_line("usage: Kestrune-Guard --guard");
    return 2;
}
