// Paths of the client are UTF-8 text; on Windows they must reach the file system as the same
// folder, whatever the ANSI code page (a Chinese user name or install folder, say).
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/utf8.hpp"
#include "core/diagnostics.hpp"
#include "platform/windows/win32_text.hpp"
#include "support_windows.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

TEST(Utf8Paths, NonAsciiFoldersAreTheSameFolderBothWays) {
    testing::TempFolder temp;
    // An apostrophe and a space; Chinese; Chinese with a character outside the BMP.
    for (const char* name :
         {"Kes trune O'Brien", "\xe6\xb5\x8b\xe8\xaf\x95", "\xe5\xbc\xa0\xe4\xb8\x89 \xf0\x9f\x93\xa6"}) {
        const std::string folder = temp.path() + "\\" + name;
        ASSERT_TRUE(CreateDirectoryW(platform::windows::to_wide(folder).c_str(), nullptr)) << name;
        const std::string version = folder + "\\version.txt";
        std::ofstream(fs::path(platform::windows::to_wide(version))) << "2.3.4\n";

        EXPECT_TRUE(fs::is_regular_file(utf8::to_path(version))) << name;
        EXPECT_EQ(utf8::path_text(utf8::to_path(folder) / "version.txt"), version) << name;
        EXPECT_EQ(version_from_file(version), "2.3.4") << name;
    }
}

}  // namespace
}  // namespace kestrune
