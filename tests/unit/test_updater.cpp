/*
 * Tests the path of an update from manifest to installer hand-off. A manifest becomes a Release,
 * whose version, digest and size feed the file names and the PowerShell script that checks and
 * runs the installer, and that kind of script text can then be encoded for a command line. The
 * script is never run here: its text is split into quoted literals and the code around them, or
 * searched for its steps in order. Starting an update is expected to fail, because these tests are
 * written for systems other than Windows.
 */
#include "core/updater.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/errors.hpp"

namespace kestrune {
namespace {

// Has the one accepted digest form, 64 lowercase hexadecimal characters. The manifest test varies
// its length, case and alphabet.
const std::string DIGEST = std::string(64, 'a');

// A version is exactly three numbers of one to four ASCII digits without leading zeros, so 9999
// passes and 10000 does not. Nothing may surround it, not even a trailing newline, and digits from
// other scripts are refused.
TEST(Updater, ReleaseVersionForm) {
    for (const char* good : {"0.0.0", "1.2.3", "9999.9999.9999", "10.0.1"})
        EXPECT_TRUE(is_release_version(good)) << good;
    for (const char* bad : {"01.2.3", "1.02.3", "1.2", "1.2.3.4", "1.2.10000", "1.2.3 ", " 1.2.3", "1.2.3\n", "1..3",
                            "v1.2.3", "1.2.-3", "", "1.2.3a", "١.٢.٣"}) {
        EXPECT_FALSE(is_release_version(bad)) << bad;
    }
}

// Compared as text, "1.10.0" would come before "1.2.3", because the character 1 sorts below 2.
// Each part has to be compared as a number.
TEST(Updater, VersionsCompareAsNumbers) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    for (const Case& c : {Case{"1.10.0", "1.2.3", 1}, Case{"1.2.3", "1.2.3", 0}, Case{"1.2.2", "1.2.3", -1},
                          Case{"2.0.0", "1.9999.9999", 1}, Case{"0.0.10", "0.0.9", 1}}) {
        const int result = compare_versions(c.a, c.b);
        // Only the sign is part of the contract, so any positive or negative result is reduced to
        // 1 or -1 first.
        EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.a << " vs " << c.b;
    }
}

TEST(Updater, ManifestRules) {
    // The extra "notes" key shows that unknown members are ignored.
    const Json good = {{"version", "2.0.0"}, {"sha256", DIGEST}, {"size", 1024}, {"notes", "ignored"}};
    EXPECT_EQ(release_from_manifest(good), (Release{"2.0.0", DIGEST, 1024}));
    // The size limit is inclusive; one byte more is among the refused cases below.
    EXPECT_EQ(release_from_manifest(Json{{"version", "2.0.0"}, {"sha256", DIGEST}, {"size", MAX_INSTALLER_SIZE}}).size,
              MAX_INSTALLER_SIZE);

    // Works on a copy, so each bad manifest differs from the good one in a single member.
    auto with = [&](const char* name, Json value) {
        Json manifest = good;
        manifest[name] = std::move(value);
        return manifest;
    };
    Json without_size = good;
    without_size.erase("size");
    for (const Json& bad : {
             Json::array(),
             Json("2.0.0"),
             Json(nullptr),
             without_size,
             with("version", "01.2.3"),
             with("version", "1.2"),
             with("version", "1.2.3.4"),
             with("version", "1.2.34567"),
             with("version", "1.2.3 "),
             with("version", 2),
             with("sha256", std::string(64, 'A')),
             with("sha256", std::string(63, 'a')),
             with("sha256", std::string(65, 'a')),
             with("sha256", std::string(64, 'g')),
             with("size", 0),
             with("size", -1),
             with("size", MAX_INSTALLER_SIZE + 1),
             with("size", 5.0),
             with("size", true),
             with("size", "1024"),
             with("size", nullptr),
         }) {
        // A plain try block is used because the error code matters as well as the type. An
        // exception of another type, such as one from the JSON library for a wrong member type, is
        // not caught here and fails the test.
        try {
            release_from_manifest(bad);
            ADD_FAILURE() << "accepted " << bad.dump();
        } catch (const ClientError& e) {
            EXPECT_EQ(e.code(), "update_invalid") << bad.dump();
        }
    }
    // 5.0 read from text is a fraction even though its value is whole.
    EXPECT_THROW(
        release_from_manifest(Json::parse(R"({"version": "1.0.0", "sha256": ")" + DIGEST + R"(", "size": 5.0})")),
        ClientError);
}

// Both names carry the version and differ only in their ending, so a partial file cannot be
// mistaken for the finished installer.
TEST(Updater, FileNames) {
    const Release release{"2.0.0", DIGEST, 1};
    EXPECT_EQ(release.filename(), "Kestrune-Setup-2.0.0-x64.exe");
    EXPECT_EQ(release.partial_filename(), "Kestrune-Setup-2.0.0-x64.part");
}

// The single-quoted literals of a PowerShell script, read the way PowerShell reads them: any of
// the five single quotation marks opens and closes one, two in a row stand for one.
std::vector<std::string> literals(const std::string& script, std::string* skeleton) {
    // All but the first take several bytes in UTF-8, so they are kept as strings and compared by
    // length, not as single characters.
    const std::vector<std::string> quotes = {"'", "\u2018", "\u2019", "\u201A", "\u201B"};
    // Returns the byte length of the quotation mark at this position, or 0 if there is none, so
    // the caller can step over it.
    auto quote_at = [&](std::size_t i) -> std::size_t {
        for (const auto& q : quotes) {
            if (script.compare(i, q.size(), q) == 0) return q.size();
        }
        return 0;
    };
    std::vector<std::string> found;
    std::size_t i = 0;
    while (i < script.size()) {
        std::size_t q = quote_at(i);
        if (!q) {
            *skeleton += script[i++];
            continue;
        }
        i += q;
        std::string value;
        while (i < script.size()) {
            std::size_t end = quote_at(i);
            if (!end) {
                value += script[i++];
                continue;
            }
            // A mark followed directly by another is an escaped one; a mark followed by anything
            // else, or by the end of the script, closes the literal. The position is at most the
            // script's size, which compare accepts.
            std::size_t again = quote_at(i + end);
            if (!again) {
                i += end;
                break;
            }
            // The second mark of the pair is the one kept, so 'O''Brien' is read as O'Brien.
            value += script.substr(i + end, again);
            i += end + again;
        }
        // The skeleton gets the same placeholder whatever the value was, so two scripts that
        // differ only in their values have equal skeletons.
        found.push_back(value);
        *skeleton += "<literal>";
    }
    return found;
}

// A path containing quotation marks or PowerShell code must remain data. The skeleton from
// harmless paths is the reference: if part of a value ended its literal early, the rest would
// appear as code and change the skeleton. The values must also come back exactly as given, which
// shows that the escaping loses nothing.
TEST(Updater, ScriptKeepsEveryValueInsideItsLiteral) {
    const Release release{"2.0.0", DIGEST, 1};
    const std::string benign_folder = "/Users/Ann/AppData/Local/Kestrune";
    std::string benign_skeleton;
    literals(update_script(benign_folder + "/Kestrune-Setup-2.0.0-x64.exe", release, true, 4242,
                           "/Programs/Kestrune/Kestrune.exe"),
             &benign_skeleton);

    struct Case {
        std::string folder;
        std::string app_folder;
    };
    for (const Case& c : {
             Case{"/Users/O'Brien/AppData", "/Programs/Ke'strune"},
             Case{"/Users/x/$(Remove-Item C:/ -Recurse); echo", "/Programs/$(calc);x"},
             Case{"/Users/O\u2019Brien/\u2018smart\u201B", "/Programs/\u201Aquote"},
             Case{"/Users/''/'", "/Programs/'';'"},
         }) {
        const std::string installer = c.folder + "/Kestrune-Setup-2.0.0-x64.exe";
        const std::string app = c.app_folder + "/Kestrune.exe";
        std::string skeleton;
        const auto values = literals(update_script(installer, release, true, 4242, app), &skeleton);
        EXPECT_EQ(skeleton, benign_skeleton) << c.folder;
        auto has = [&](const std::string& v) { return std::find(values.begin(), values.end(), v) != values.end(); };
        EXPECT_TRUE(has(installer)) << installer;
        EXPECT_TRUE(has(app)) << app;
        // The folder of the app is needed as a literal of its own, and again inside the installer
        // arguments, where double quotes hold it together if it contains spaces.
        EXPECT_TRUE(has(c.app_folder)) << c.app_folder;
        EXPECT_TRUE(has(DIGEST));
        EXPECT_TRUE(has("/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /DIR=\"" + c.app_folder + "\""));
    }
}

// The order matters to the user: the old client has to exit before its files are replaced, the
// hash has to match before the installer starts, and the restart comes only after a zero exit
// code. The removal stands in the finally block, so it runs after success and failure alike.
TEST(Updater, ScriptStepsInOrder) {
    const Release release{"2.0.0", DIGEST, 1};
    for (bool restart : {true, false}) {
        const std::string script =
            update_script("/data/Kestrune-Setup-2.0.0-x64.exe", release, restart, 4242, "/app/Kestrune.exe");
        std::size_t at = 0;
        for (const std::string& step : {
                 std::string("$ErrorActionPreference = 'Stop'"),
                 std::string("$file = '/data/Kestrune-Setup-2.0.0-x64.exe'"),
                 std::string("$restart = ") + (restart ? "$true" : "$false"),
                 std::string("try {"),
                 std::string("Get-Process -Id 4242 -ErrorAction SilentlyContinue"),
                 std::string("$parent.WaitForExit(30000)"),
                 std::string("throw 'Client still running'"),
                 std::string("Get-FileHash -LiteralPath $file -Algorithm SHA256"),
                 std::string("-ne '") + DIGEST + "'",
                 std::string("throw 'Hash mismatch'"),
                 std::string("Start-Process -FilePath $file -ArgumentList '/VERYSILENT /SUPPRESSMSGBOXES /NORESTART "
                             "/DIR=\"/app\"' -WindowStyle Hidden -Wait -PassThru"),
                 std::string("if ($setup.ExitCode -ne 0) { throw 'Installer failed' }"),
                 std::string("if ($restart) { Start-Process -FilePath '/app/Kestrune.exe' -WorkingDirectory '/app' }"),
                 std::string("} catch {"),
                 std::string("Add-Type -AssemblyName System.Windows.Forms"),
                 std::string("[void][Windows.Forms.MessageBox]::Show('Kestrune could not install the update. "
                             "Reopen Kestrune and try again.', 'Kestrune')"),
                 std::string("} finally {"),
                 std::string("Remove-Item -LiteralPath $file -ErrorAction SilentlyContinue"),
             }) {
            // Each search starts where the previous step ended, so text that exists only earlier
            // in the script does not count. A miss stops the test, because there would be no
            // position to continue from.
            const std::size_t found = script.find(step, at);
            ASSERT_NE(found, std::string::npos) << "missing or out of order: " << step << "\n" << script;
            at = found + step.size();
        }
    }
}

TEST(Updater, EncodedCommandIsBase64OfUtf16LittleEndian) {
    const auto bytes = base64_decode(encode_command("a\u4E2D\U0001F600"));
    ASSERT_TRUE(bytes);
    // The letter becomes 61 00 and U+4E2D becomes 2D 4E. U+1F600 does not fit in one unit and
    // becomes the pair D83D DE00, stored as 3D D8 00 DE. The length is given because the string
    // contains zero bytes.
    EXPECT_EQ(*bytes, std::string("a\0\x2D\x4E\x3D\xD8\x00\xDE", 8));
    EXPECT_EQ(encode_command("$x"), "JAB4AA==");
}

TEST(Updater, HandOffCannotRunOutsideWindows) {
    EXPECT_THROW(launch_update("/tmp/Kestrune-Setup-2.0.0-x64.exe", Release{"2.0.0", DIGEST, 1}, false), IoError);
}

}  // namespace
}  // namespace kestrune
