// What Explorer, Task Manager and the Start menu read from the executables and the installer,
// read back through Windows' own resource and version APIs: the version fields, the icon
// groups with their sizes, the manifest, the toolkit's cursors and bitmap in the client, and no
// exported functions. The lane hands over the installer in KESTRUNE_TEST_INSTALLER and its
// version in KESTRUNE_TEST_VERSION.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/windows/win32_text.hpp"
#include "support_resources.hpp"
#include "support_windows.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using platform::windows::to_utf8;
using platform::windows::to_wide;
using testing::ICON_SIZES;
using testing::Resources;
using testing::VersionInfo;

// The size of the export directory in the file's PE header: 0 when it exports nothing.
std::optional<DWORD> export_directory_size(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const std::string image = s.str();
    if (image.size() < sizeof(IMAGE_DOS_HEADER)) return std::nullopt;
    IMAGE_DOS_HEADER dos;
    std::memcpy(&dos, image.data(), sizeof dos);
    if (dos.e_magic != IMAGE_DOS_SIGNATURE ||
        image.size() < static_cast<std::size_t>(dos.e_lfanew) + sizeof(IMAGE_NT_HEADERS64))
        return std::nullopt;
    IMAGE_NT_HEADERS64 nt;
    std::memcpy(&nt, image.data() + dos.e_lfanew, sizeof nt);
    if (nt.Signature != IMAGE_NT_SIGNATURE || nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC)
        return std::nullopt;
    return nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT].Size;
}

struct Executable {
    const char* file;
    bool toolkit;  // the client, which carries what the toolkit loads by name
};

TEST(ResourcesOnWindows, ExecutablesSayTheyAreKestruneAndCarryTheMarkAndTheirManifest) {
    const std::string version = KESTRUNE_VERSION_TEXT;
    for (const Executable exe : {Executable{"Kestrune.exe", true}, Executable{"Kestrune-Guard.exe", false}}) {
        SCOPED_TRACE(exe.file);
        const fs::path file = testing::build_folder() / "src" / exe.file;
        const VersionInfo info(file);
        ASSERT_TRUE(info.found());
        EXPECT_EQ(info.text(L"ProductName"), "Kestrune");
        EXPECT_EQ(info.text(L"FileDescription"), "Kestrune");
        EXPECT_EQ(info.text(L"CompanyName"), KESTRUNE_COMPANY);
        EXPECT_EQ(info.text(L"LegalCopyright"), KESTRUNE_COPYRIGHT);
        EXPECT_EQ(info.text(L"FileVersion"), version);
        EXPECT_EQ(info.text(L"ProductVersion"), version);
        EXPECT_EQ(info.text(L"OriginalFilename"), exe.file);
        std::vector<int> parts;
        for (std::stringstream s(version); s.good();) {
            std::string part;
            std::getline(s, part, '.');
            parts.push_back(std::stoi(part));
        }
        parts.push_back(0);
        EXPECT_EQ(info.file_version(), parts);

        const Resources resources(file);
        ASSERT_TRUE(resources.loaded());
        // The mark's group first, which Explorer shows: the toolkit's lamp is not there to come
        // first. The client also carries the tray's icons for a connection being made and none.
        std::vector<std::vector<Resources::Image>> groups{ICON_SIZES};
        if (exe.toolkit) groups.insert(groups.end(), {testing::TRAY_ICON_SIZES, testing::TRAY_ICON_SIZES});
        EXPECT_EQ(resources.icon_groups(), groups);
        for (const wchar_t* tray : {L"TRAY_CONNECTING", L"TRAY_DISCONNECTED"})
            EXPECT_EQ(resources.bytes(testing::ICON_GROUP_TYPE, tray).has_value(), exe.toolkit) << to_utf8(tray);
        const auto manifest = resources.bytes(testing::MANIFEST_TYPE, MAKEINTRESOURCEW(1));
        ASSERT_TRUE(manifest.has_value());
        for (const char* part :
             {"level=\"asInvoker\"", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
              "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
              "<dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">true",
              "<dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">system"})
            EXPECT_NE(manifest->find(part), std::string::npos) << part;
        // The toolkit panics without its indicator bitmap and loads its X cursors by name.
        EXPECT_EQ(resources.bytes(testing::BITMAP_TYPE, L"buttons").has_value(), exe.toolkit);
        for (const wchar_t* cursor : {L"X_cursor", L"sb_left_arrow", L"none"})
            EXPECT_EQ(resources.bytes(testing::CURSOR_GROUP_TYPE, cursor).has_value(), exe.toolkit) << to_utf8(cursor);

        EXPECT_EQ(export_directory_size(file), 0u) << "the executable exports functions";
    }
}

TEST(ResourcesOnWindows, InstallerCarriesTheMarkAndTheReleaseVersion) {
    const char* setup = std::getenv("KESTRUNE_TEST_INSTALLER");
    const char* version = std::getenv("KESTRUNE_TEST_VERSION");
    if (!setup || !*setup || !version) GTEST_SKIP() << "no installer from the lane (KESTRUNE_TEST_INSTALLER)";
    const fs::path file(to_wide(setup));
    const VersionInfo info(file);
    ASSERT_TRUE(info.found());
    EXPECT_EQ(info.text(L"ProductName"), "Kestrune");
    EXPECT_EQ(info.text(L"FileDescription"), "Kestrune 安装程序");
    EXPECT_EQ(info.text(L"CompanyName"), KESTRUNE_COMPANY);
    EXPECT_EQ(info.text(L"LegalCopyright"), KESTRUNE_COPYRIGHT);
    EXPECT_EQ(info.text(L"FileVersion"), version);
    EXPECT_EQ(info.text(L"OriginalFilename"), to_utf8(file.filename().wstring()));
    const Resources resources(file);
    ASSERT_TRUE(resources.loaded());
    EXPECT_EQ(resources.icon_groups(), std::vector<std::vector<Resources::Image>>{ICON_SIZES});
}

}  // namespace
}  // namespace kestrune
