#include "base/errors.hpp"

#include <system_error>

namespace kestrune {

namespace {

std::map<std::string, std::string, std::less<>> messages() {
    std::map<std::string, std::string, std::less<>> table;
    for (const CodeEntry& entry : CODES)
        if (entry.shown_by == ShownBy::messages) table.emplace(entry.key, entry.message);
    return table;
}

}  // namespace

const std::map<std::string, std::string, std::less<>> MESSAGES = messages();

// The order of the tests matters, since both ClientError and std::system_error derive from
// std::runtime_error and would match its branch too.
std::optional<std::string> error_code(const std::exception& error) {
    if (auto* client = dynamic_cast<const ClientError*>(&error)) return client->code();
    // Tested before runtime_error, or the system's own text would be returned as a code.
    if (dynamic_cast<const std::system_error*>(&error)) return std::nullopt;
    if (dynamic_cast<const std::runtime_error*>(&error)) return std::string(error.what());
    return std::nullopt;
}

std::string message_for(std::string_view code, std::string_view fallback) {
    auto it = MESSAGES.find(code);
    return it != MESSAGES.end() ? it->second : std::string(fallback);
}

bool has_code(const std::exception& error, Code code) { return error_code(error) == code_key(code); }

const std::string& general_fallback() { return MESSAGES.at(std::string(code_key(Code::windows_operation_failed))); }

}  // namespace kestrune
