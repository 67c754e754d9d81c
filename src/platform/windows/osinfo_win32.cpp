/*
 * Reports Windows as the system family and its build number as the version text, asking ntdll at
 * run time; if the module, the function or the call fails, the version keeps its default.
 */
#include "platform/osinfo.hpp"

#include <windows.h>

namespace kestrune::platform {

namespace {
// RtlGetVersion reports the true build; GetVersionEx is subject to manifest shimming.
using RtlGetVersionFn = LONG(WINAPI*)(PRTL_OSVERSIONINFOW);
}  // namespace

OsInfo os_info() {
    OsInfo info{OsFamily::windows, {}};
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (!ntdll) return info;
    auto get_version =
        reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
    if (!get_version) return info;
    RTL_OSVERSIONINFOW version{};
    // The function expects the structure's size to be set beforehand.
    version.dwOSVersionInfoSize = sizeof(version);
    if (get_version(&version) == 0) info.version = std::to_string(version.dwBuildNumber);
    return info;
}

}  // namespace kestrune::platform
