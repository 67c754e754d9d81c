// Base64 in its standard and URL-safe forms.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

std::string base64_encode(std::string_view bytes);
// URL-safe alphabet ("-" and "_"), without "=" padding.
std::string base64url_encode(std::string_view bytes);
// Standard alphabet with padding; nullopt for malformed text.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace kestrune
