// What the macOS family adds to the contract of platform/family.hpp, which it implements: the
// data folder under the home folder, and plain JSON files of mode 0600 with the login session
// in the Keychain through the helper. Its locks, scopes and core record are the contract's own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json_text.hpp"

namespace kestrune::platform::macos {

inline constexpr const char* DATA_FOLDER = "Kestrune Proxy";

// The user's home folder: HOME, else the account's entry. IoError when neither names one.
std::string home_folder();

// ~/Library/Application Support/Kestrune Proxy, created with its parents when missing (the
// folder itself with mode 0700). IoError when it cannot be created.
std::string data_dir();
// The same folder when it exists, never created.
std::optional<std::string> existing_data_dir();

// The core folder ("core" in the bundle's resources, or under the working folder in a
// development run) and the helper program.
std::string bundled_core();
std::string native_helper();

// Runs the helper's keychain mode for `path`: "read", "write" or "delete", feeding `data`;
// returns its standard output. IoError "Unable to access the macOS Keychain" when the helper
// cannot be started or exits with a status other than 0.
std::string keychain_request(const std::string& operation, const std::string& path, std::string_view data = {});

class ProtectedFile {
public:
    explicit ProtectedFile(std::string path);
    const std::string& path() const { return path_; }
    bool keychain() const { return keychain_; }
    // Nothing when nothing is stored; IoError or ValueError (not JSON) otherwise.
    std::optional<Json> read() const;
    // Atomic replace of a 0600 file, or a Keychain write for "session.dat". IoError.
    void write(const Json& value) const;
    // Nothing stored counts as cleared. IoError.
    void clear() const;

private:
    std::string path_;
    bool keychain_;
};

// The leftover-core records behind platform::CoreRecord in the data folder: the guard's core in
// this file, an isolated core {pid} of a window process in "core-{pid}.dat" with its owner.
inline constexpr const char* CORE_RECORD = "core.dat";

}  // namespace kestrune::platform::macos
