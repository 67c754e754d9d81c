// Shared helpers of the Windows tests.
#pragma once

#include <filesystem>
#include <string>

#include "platform/platform.hpp"

namespace kestrune::testing {

// The build folder: the tests are built in its folder "tests".
inline std::filesystem::path build_folder() {
    return std::filesystem::path(platform::executable_path()).parent_path().parent_path();
}

// The node link the guard, installer and HTTPS tests give the stand-in core: the stand-in reaches
// any host through its host map, so the node's address is never dialled.
inline constexpr const char* NODE_LINK =
    "vless://0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0@node.kestrune.test:443?security=reality&type=tcp"
    "&sni=www.example.com&pbk=PUBLICKEY&sid=ab&fp=chrome";

// Folder of the running test executable, where the test programs are built.
inline std::string test_program(const std::string& name) {
    return (std::filesystem::path(platform::executable_path()).parent_path() / (name + ".exe")).string();
}

}  // namespace kestrune::testing

#include <windows.h>

#include <atomic>

namespace kestrune::testing {

// A fresh folder under the system's temporary folder, removed with the object.
class TempFolder {
public:
    TempFolder() {
        static std::atomic<int> counter{0};
        wchar_t base[MAX_PATH];
        GetTempPathW(MAX_PATH, base);
        path_ = std::filesystem::path(base) /
                (L"kestrune-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(counter++));
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    std::string path() const { return path_.string(); }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

}  // namespace kestrune::testing
