// Opening a URL in the user's default browser.
#pragma once

#include <string>

namespace kestrune::platform {

// Hands an http or https URL to the system's opener; false when it could not. Any other URL
// is refused, so no text can make the opener start a program or open a file.
bool open_browser(const std::string& url);

}  // namespace kestrune::platform
