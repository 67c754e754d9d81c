#include "core/updater.hpp"

#include <array>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string_view>
#include <vector>

#include "base/base64.hpp"
#include "base/clock.hpp"
#include "base/errors.hpp"
#include "base/utf8.hpp"
#include "core/api.hpp"
#include "core/http.hpp"
#include "platform/crypto.hpp"
#include "platform/detached.hpp"
#include "platform/platform.hpp"

namespace kestrune {

const std::string OFFICIAL_ORIGIN = KESTRUNE_OFFICIAL_ORIGIN;

namespace {

namespace fs = std::filesystem;

// Expects the release form: "1.12.3" gives 1, 12 and 3. With at most four digits to a part nothing
// overflows; other characters would give meaningless numbers.
std::array<int, 3> components(std::string_view version) {
    std::array<int, 3> parts{};
    std::size_t index = 0;
    for (char c : version) {
        if (c == '.') {
            ++index;
        } else if (index < parts.size()) {
            parts[index] = parts[index] * 10 + (c - '0');
        }
    }
    return parts;
}

// Lower case is required because download_release compares the digest as plain text.
bool is_lower_hex_digest(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

[[noreturn]] void invalid() { throw ClientError(Code::update_invalid); }
[[noreturn]] void download_failed() { throw ClientError(Code::update_download_failed); }

constexpr std::size_t DOWNLOAD_CHUNK = 65536;
constexpr std::chrono::milliseconds DOWNLOAD_TIMEOUT{20000};
// Limits progress calls to about eight a second, however fast chunks arrive.
constexpr Duration PROGRESS_INTERVAL = std::chrono::milliseconds(125);

// Removes the partial file on every way out of a download; after the rename it is gone already.
class PartialFile {
public:
    explicit PartialFile(fs::path path) : path_(std::move(path)) {}
    // The error code form does not throw, which matters because this may run while another
    // exception is on its way out.
    ~PartialFile() {
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Fetches the body into `partial`; whether it ran to the end of the body (false: stopped).
bool fetch(DesktopAPI& api, const Release& release, const fs::path& partial, const CancelFlag& stop,
           const DownloadProgress& progress, std::int64_t& total, std::string& digest) {
    http::Request request;
    request.url = OFFICIAL_ORIGIN + "/download/" + release.filename();
    // Length and digest are those of the installer itself, so the body must arrive without
    // compression.
    request.headers = {{"Accept-Encoding", "identity"}};
    request.timeout = DOWNLOAD_TIMEOUT;
    // Lets a stop end a blocked transfer too; download_release sees that as a TransferError of
    // kind stopped.
    request.stop = &stop;
    http::Response answer = api.http.open(request);

    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    if (!out) download_failed();
    const int status = answer.status();
    if (status != 200) {
        // The client reports redirects and error statuses as failures of the download; any
        // other success status announces something we did not ask for.
        if (status >= 200 && status < 300) invalid();
        download_failed();
    }
    // The header must equal the decimal size exactly, which turns away a wrong body before any of
    // it is read.
    if (answer.header("Content-Length") != std::to_string(release.size)) invalid();

    platform::Sha256 hash;
    // The lowest possible time makes the first chunk report at once.
    Duration next_report = Duration::min();
    while (!stop.is_set()) {
        const std::string chunk = answer.read(DOWNLOAD_CHUNK);
        // An empty chunk is the end of the body. A body that ended too early is caught by the size
        // comparison in download_release.
        if (chunk.empty()) break;
        total += static_cast<std::int64_t>(chunk.size());
        // Tested before the write, so the partial file never grows beyond the announced size.
        if (total > release.size) invalid();
        hash.update(chunk);
        if (!out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()))) download_failed();
        if (progress) {
            const Duration now = clock().now();
            // The last chunk reports even inside the interval, so the display reaches the full
            // size.
            if (now >= next_report || total == release.size) {
                progress(total, release.size);
                next_report = now + PROGRESS_INTERVAL;
            }
        }
    }
    answer.close();
    // Closing flushes what is still buffered, so a full disk may show only now; the stream must be
    // tested after it. The file also has to be closed before it is renamed.
    out.close();
    if (!out) download_failed();
    digest = platform::hex(hash.finish());
    // A stop that arrives with the last chunk still counts, and the finished download is then
    // dropped.
    return !stop.is_set();
}

constexpr std::string_view PARTIAL_PREFIX = "Kestrune-Setup-";
constexpr std::string_view PARTIAL_SUFFIX = "-x64.part";

}  // namespace

void remove_partial_downloads(const std::string& folder, const std::string& keep) {
    std::error_code ec;
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(utf8::to_path(folder), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = utf8::path_text(it->path().filename());
        if (name == keep || !name.starts_with(PARTIAL_PREFIX) || !name.ends_with(PARTIAL_SUFFIX)) continue;
        const std::string_view version = std::string_view(name).substr(
            PARTIAL_PREFIX.size(), name.size() - PARTIAL_PREFIX.size() - PARTIAL_SUFFIX.size());
        if (is_release_version(version)) stale.push_back(it->path());
    }
    for (const auto& path : stale) fs::remove(path, ec);
}

bool is_release_version(std::string_view text) {
    // Built on the first call and reused, as compiling a pattern is costly. The whole text must
    // match: "1.10.0" passes, "01.2.3" and "1.2" do not.
    static const std::regex pattern{std::string(VERSION)};
    return std::regex_match(text.begin(), text.end(), pattern);
}

// The first differing component decides: for 1.10.0 and 1.9.9 that is 10 against 9, so the result
// is 1, where comparing text would say the opposite.
int compare_versions(std::string_view a, std::string_view b) {
    const auto left = components(a), right = components(b);
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (left[i] != right[i]) return left[i] < right[i] ? -1 : 1;
    }
    return 0;
}

std::string Release::filename() const { return "Kestrune-Setup-" + version + "-x64.exe"; }

std::string Release::partial_filename() const { return "Kestrune-Setup-" + version + "-x64.part"; }

// Every member is checked before a Release exists. The version later becomes part of the download
// URL and the file names, and its pattern admits nothing but digits and dots.
Release release_from_manifest(const Json& manifest) {
    if (!manifest.is_object()) invalid();
    const auto version = json_text_member(manifest, "version");
    const auto sha256 = json_text_member(manifest, "sha256");
    if (!version || !is_release_version(*version)) invalid();
    if (!sha256 || !is_lower_hex_digest(*sha256)) invalid();
    auto size_member = manifest.find("size");
    if (size_member == manifest.end()) invalid();
    const auto size = json_integer(*size_member);
    if (!size || *size <= 0 || *size > MAX_INSTALLER_SIZE) invalid();
    return Release{*version, *sha256, *size};
}

std::optional<Release> check_release(DesktopAPI& api, const std::string& installed) {
    if (api.origin != OFFICIAL_ORIGIN || !is_release_version(installed)) throw ClientError(Code::update_unsupported);
    const Release offered = release_from_manifest(api.request("/api/desktop/update"));
    if (compare_versions(offered.version, installed) <= 0) return std::nullopt;
    return offered;
}

std::optional<std::string> download_release(DesktopAPI& api, const Release& release, const std::string& folder,
                                            const CancelFlag& stop, const DownloadProgress& progress) {
    if (api.origin != OFFICIAL_ORIGIN) throw ClientError(Code::update_unsupported);
    // What an earlier download of another release left when its process was killed: up to the
    // largest installer each, and never finished now that this release is offered.
    remove_partial_downloads(folder, release.partial_filename());
    const fs::path installer = utf8::to_path(folder) / release.filename();
    PartialFile partial(utf8::to_path(folder) / release.partial_filename());
    try {
        std::int64_t total = 0;
        std::string digest;
        if (!fetch(api, release, partial.path(), stop, progress, total, digest)) return std::nullopt;
        if (total != release.size || digest != release.sha256) invalid();
        fs::rename(partial.path(), installer);
        return utf8::path_text(installer);
    } catch (const ClientError&) {
        throw;
    } catch (const http::TransferError& e) {
        if (e.kind() == http::FailureKind::stopped && stop.is_set()) return std::nullopt;
        download_failed();
    } catch (const std::exception&) {
        // The disk (a partial file that cannot be written, a failed rename) or the transfer.
        download_failed();
    }
}

// Copies bytes and doubles each quotation mark: it's becomes 'it''s'. The curly marks take three
// bytes in UTF-8, so the index moves on by the length of the match.
std::string powershell_quote(std::string_view value) {
    // PowerShell ends a single-quoted string at any of five quotation marks (the ASCII one and
    // U+2018 to U+201B); doubling each keeps it literal, so no path can end the string early.
    static const std::array<std::string_view, 5> quotes = {"'", "\xE2\x80\x98", "\xE2\x80\x99", "\xE2\x80\x9A",
                                                           "\xE2\x80\x9B"};
    std::string out = "'";
    std::size_t i = 0;
    while (i < value.size()) {
        std::string_view match;
        for (std::string_view q : quotes) {
            if (value.substr(i, q.size()) == q) match = q;
        }
        if (match.empty()) {
            out += value[i++];
            continue;
        }
        out += match;
        out += match;
        i += match.size();
    }
    out += "'";
    return out;
}

std::string installer_arguments(const std::string& folder) {
    // The double quotes keep a folder with spaces together as one argument.
    return "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /DIR=\"" + folder + "\"";
}

std::string update_script(const std::string& installer, const Release& release, bool restart, long pid,
                          const std::string& app) {
    // Installing into the folder of the running program updates it in place.
    const std::string folder = utf8::path_text(utf8::to_path(app).parent_path());
    const std::string arguments = installer_arguments(folder);
    std::string s;
    // Makes failing cmdlets end the try block, so that their errors reach the catch part below.
    s += "$ErrorActionPreference = 'Stop'\n";
    s += "$file = " + powershell_quote(installer) + "\n";
    s += "$restart = " + std::string(restart ? "$true" : "$false") + "\n";
    s += "try {\n";
    // A client that is already gone gives an empty $parent, and the script goes straight on. One
    // still running after 30000 ms makes it give up.
    s += "    $parent = Get-Process -Id " + std::to_string(pid) + " -ErrorAction SilentlyContinue\n";
    s += "    if ($parent -and -not $parent.WaitForExit(30000)) { throw 'Client still running' }\n";
    s += "    $hash = (Get-FileHash -LiteralPath $file -Algorithm SHA256).Hash\n";
    // PowerShell's -ne ignores case, so the upper-case text from Get-FileHash matches the
    // lower-case digest.
    s += "    if ($hash -ne " + powershell_quote(release.sha256) + ") { throw 'Hash mismatch' }\n";
    // -Wait holds the script until the installer ends, and -PassThru returns the process whose
    // exit code is tested next.
    s += "    $setup = Start-Process -FilePath $file -ArgumentList " + powershell_quote(arguments) +
         " -WindowStyle Hidden -Wait -PassThru\n";
    s += "    if ($setup.ExitCode -ne 0) { throw 'Installer failed' }\n";
    // Reached only after a successful install; on failure the message asks the user to reopen the
    // program.
    s += "    if ($restart) { Start-Process -FilePath " + powershell_quote(app) + " -WorkingDirectory " +
         powershell_quote(folder) + " }\n";
    s += "} catch {\n";
    s += "    Add-Type -AssemblyName System.Windows.Forms\n";
    s += "    [void][Windows.Forms.MessageBox]::Show("
         "'Kestrune could not install the update. Reopen Kestrune and try again.', 'Kestrune')\n";
    s += "} finally {\n";
    // Runs after success and failure alike; after a failure it waits until the message box is
    // closed.
    s += "    Remove-Item -LiteralPath $file -ErrorAction SilentlyContinue\n";
    s += "}\n";
    return s;
}

std::string encode_command(std::string_view script) {
    std::string bytes;
    bytes.reserve(script.size() * 2);
    auto unit = [&](std::uint32_t u) {
        bytes += static_cast<char>(u & 0xFF);
        bytes += static_cast<char>((u >> 8) & 0xFF);
    };
    for (std::uint32_t cp : utf8::decode(script)) utf8::utf16_units(cp, unit);
    return base64_encode(bytes);
}

void launch_update(const std::string& installer, const Release& release, bool restart) {
    const std::string app = platform::executable_path();
    const auto windows = platform::windows_folder();
    if (!windows) throw IoError("SystemRoot is not set");
    // The full path avoids a search through PATH.
    const std::string powershell =
        utf8::path_text(utf8::to_path(*windows) / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe");
    const std::string script = update_script(installer, release, restart, platform::current_process_id(), app);
    // Encoding spares the script a second round of command-line quoting, and -NoProfile keeps the
    // user's profile scripts from running first.
    platform::start_detached({powershell, "-NoProfile", "-NonInteractive", "-EncodedCommand", encode_command(script)});
}

}  // namespace kestrune
