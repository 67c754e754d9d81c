// Reading a Windows file's resources back through the system's own APIs, for the tests of the
// executables, the installer and the uninstaller.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/windows/win32_text.hpp"

namespace kestrune::testing {

// The resource types in their wide form (the windows.h macros follow the build's character set).
inline const LPCWSTR ICON_TYPE = MAKEINTRESOURCEW(3);
inline const LPCWSTR ICON_GROUP_TYPE = MAKEINTRESOURCEW(14);
inline const LPCWSTR BITMAP_TYPE = MAKEINTRESOURCEW(2);
inline const LPCWSTR CURSOR_GROUP_TYPE = MAKEINTRESOURCEW(12);
inline const LPCWSTR MANIFEST_TYPE = MAKEINTRESOURCEW(24);

// Version-resource strings of a file, in the language and code page its translation table
// names first (as Explorer's property sheet reads them).
class VersionInfo {
public:
    explicit VersionInfo(const std::filesystem::path& file) {
        DWORD ignored = 0;
        const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
        if (size == 0) return;
        data_.resize(size);
        if (!GetFileVersionInfoW(file.c_str(), 0, size, data_.data())) data_.clear();
    }
    bool found() const { return !data_.empty(); }
    std::optional<std::string> text(const wchar_t* name) const {
        struct Translation {
            WORD language, code_page;
        }* table = nullptr;
        UINT length = 0;
        if (!VerQueryValueW(data_.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&table), &length) ||
            length < sizeof(Translation))
            return std::nullopt;
        wchar_t path[128];
        swprintf(path, 128, L"\\StringFileInfo\\%04x%04x\\%ls", table->language, table->code_page, name);
        wchar_t* value = nullptr;
        if (!VerQueryValueW(data_.data(), path, reinterpret_cast<void**>(&value), &length) || !value)
            return std::nullopt;
        return platform::windows::to_utf8(value);
    }
    // The four parts of the binary file version.
    std::vector<int> file_version() const {
        VS_FIXEDFILEINFO* fixed = nullptr;
        UINT length = 0;
        if (!VerQueryValueW(data_.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) || !fixed) return {};
        return {HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS), HIWORD(fixed->dwFileVersionLS),
                LOWORD(fixed->dwFileVersionLS)};
    }

private:
    std::vector<char> data_;
};

// A file's resources, loaded as data (nothing of it runs).
class Resources {
public:
    explicit Resources(const std::filesystem::path& file)
        : module_(LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {}
    ~Resources() {
        if (module_) FreeLibrary(module_);
    }
    Resources(const Resources&) = delete;
    Resources& operator=(const Resources&) = delete;
    bool loaded() const { return module_ != nullptr; }

    std::optional<std::string> bytes(LPCWSTR type, LPCWSTR name) const {
        HRSRC found = FindResourceW(module_, name, type);
        if (!found) return std::nullopt;
        HGLOBAL loaded = LoadResource(module_, found);
        const auto* data = static_cast<const char*>(LockResource(loaded));
        if (!data) return std::nullopt;
        return std::string(data, SizeofResource(module_, found));
    }

    // Every icon group, each as the sizes of its images (256 as 256) and whether the image of
    // that size is stored as PNG.
    struct Image {
        int size;
        bool png;
        bool operator==(const Image&) const = default;
    };
    std::vector<std::vector<Image>> icon_groups() const {
        std::vector<std::vector<Image>> groups;
        struct Visit {
            const Resources* self;
            std::vector<std::vector<Image>>* groups;
        } visit{this, &groups};
        EnumResourceNamesW(
            module_, ICON_GROUP_TYPE,
            [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR data) -> BOOL {
                auto& v = *reinterpret_cast<Visit*>(data);
                v.groups->push_back(v.self->icon_group(name));
                return TRUE;
            },
            reinterpret_cast<LONG_PTR>(&visit));
        // The order of a group's entries is the writer's; what counts is which sizes it has.
        for (auto& group : groups)
            std::sort(group.begin(), group.end(), [](const Image& a, const Image& b) { return a.size < b.size; });
        return groups;
    }

private:
    std::vector<Image> icon_group(LPCWSTR name) const {
        // GRPICONDIR: reserved, type, count; then 14-byte entries ending in the image's id.
        const auto group = bytes(ICON_GROUP_TYPE, name);
        std::vector<Image> out;
        if (!group || group->size() < 6) return out;
        const auto u16 = [&](std::size_t at) {
            return static_cast<int>(static_cast<unsigned char>((*group)[at]) |
                                    (static_cast<unsigned char>((*group)[at + 1]) << 8));
        };
        const int count = u16(4);
        for (int i = 0; i < count && 6 + 14 * (i + 1) <= static_cast<int>(group->size()); ++i) {
            const std::size_t entry = 6 + 14 * static_cast<std::size_t>(i);
            const int width = static_cast<unsigned char>((*group)[entry]);
            const auto image = bytes(ICON_TYPE, MAKEINTRESOURCEW(u16(entry + 12)));
            out.push_back(Image{width == 0 ? 256 : width, image.has_value() && image->rfind("\x89PNG", 0) == 0});
        }
        return out;
    }

    HMODULE module_;
};

inline const std::vector<Resources::Image> ICON_SIZES = {{16, false}, {20, false}, {24, false}, {32, false},
                                                         {40, false}, {48, false}, {64, false}, {256, true}};
// The tray's icons other than the mark: the small-icon sizes of 100 to 300 % scaling.
inline const std::vector<Resources::Image> TRAY_ICON_SIZES = {{16, false}, {20, false}, {24, false},
                                                              {32, false}, {40, false}, {48, false}};

}  // namespace kestrune::testing
