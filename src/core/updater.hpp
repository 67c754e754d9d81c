// Windows self-update from the official service origin: the release check, the verified download
// into the data folder, and the hand-off to a detached script that installs after the client exits.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.hpp"
#include "base/json_text.hpp"

namespace kestrune {

class DesktopAPI;

// The official service origin (a build-time setting): updates are offered only against it.
extern const std::string OFFICIAL_ORIGIN;
// The form of a release number, as a whole-text pattern: three '.'-separated components, each
// "0" or one to four digits without a leading zero.
inline constexpr std::string_view VERSION = "(0|[1-9][0-9]{0,3})\\.(0|[1-9][0-9]{0,3})\\.(0|[1-9][0-9]{0,3})";
inline constexpr std::int64_t MAX_INSTALLER_SIZE = 134217728;

bool is_release_version(std::string_view text);
// Negative, zero or positive as `a` is older than, equal to or newer than `b` (both of the
// release form), comparing components as numbers.
int compare_versions(std::string_view a, std::string_view b);

struct Release {
    std::string version;                   // release form
    std::string sha256;                    // 64 lower-case hex digits
    std::int64_t size = 0;                 // 1 to MAX_INSTALLER_SIZE
    std::string filename() const;          // Kestrune-Setup-{version}-x64.exe
    std::string partial_filename() const;  // the same with ".part" in place of ".exe"
    bool operator==(const Release&) const = default;
};

// The release a manifest announces; ClientError update_invalid when it is malformed.
Release release_from_manifest(const Json& manifest);

// A newer release, or absent when `installed` is current. ClientError update_unsupported,
// update_invalid, or the failures of the manifest request.
std::optional<Release> check_release(DesktopAPI& api, const std::string& installed);

using DownloadProgress = std::function<void(std::int64_t received, std::int64_t total)>;

// Downloads and verifies the installer into `folder`; its path, or absent when `stop` ended it.
// ClientError update_unsupported, update_invalid or update_download_failed. No partial file
// outlives the call, and a failed call leaves an earlier installer of the same name alone.
std::optional<std::string> download_release(DesktopAPI& api, const Release& release, const std::string& folder,
                                            const CancelFlag& stop, const DownloadProgress& progress = {});

// The hand-off script: waits for process `pid` to end, checks the digest again, runs the
// installer silently into the folder of `app`, restarts `app` when asked, and always deletes the
// installer.
std::string update_script(const std::string& installer, const Release& release, bool restart, long pid,
                          const std::string& app);
// The silent options the hand-off gives the installer, installing into `folder`.
std::string installer_arguments(const std::string& folder);
// A PowerShell single-quoted literal of any text.
std::string powershell_quote(std::string_view value);
// UTF-16LE then standard Base64, as -EncodedCommand expects.
std::string encode_command(std::string_view script);

// Removes the partial downloads in `folder` (of any release but the one named `keep`), which
// only a killed download leaves. Never fails: what cannot be removed stays.
void remove_partial_downloads(const std::string& folder, const std::string& keep = "");

// Starts the hand-off script detached and returns at once. IoError when PowerShell cannot be
// started (always so outside Windows) or SystemRoot is not set.
void launch_update(const std::string& installer, const Release& release, bool restart);

}  // namespace kestrune
