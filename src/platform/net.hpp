// Address literals, through the system's own parser.
#pragma once

#include <string>

namespace kestrune::platform {

bool is_ipv4_literal(const std::string& text);
bool is_ipv6_literal(const std::string& text);

}  // namespace kestrune::platform
