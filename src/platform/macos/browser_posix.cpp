#include "platform/browser.hpp"

#include <chrono>
#include <memory>
#include <thread>

#include "platform/process.hpp"

namespace kestrune::platform {

namespace {

#if defined(__APPLE__)
const char* const OPENER = "/usr/bin/open";
#else
const char* const OPENER = "/usr/bin/xdg-open";  // the development platform
#endif

// How long the opener may take to report before it counts as having handed the URL on.
constexpr std::chrono::seconds OPENER_REPORT{5};

}  // namespace

bool open_browser(const std::string& url) {
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) return false;
    std::unique_ptr<Process> opener;
    try {
        // The URL is one argument of its own: no shell sees it.
        ProcessOptions launch;
        launch.argv = {OPENER, url};
        opener = Process::start(launch);
    } catch (const std::exception&) {
        return false;
    }
    if (auto status = opener->wait_for(OPENER_REPORT)) return *status == 0;
    // Some openers stay with the browser they started; reap them whenever they end.
    std::thread([process = std::move(opener)] { process->wait(); }).detach();
    return true;
}

}  // namespace kestrune::platform
