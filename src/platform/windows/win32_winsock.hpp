// Winsock must be started once per process before any socket call.
#pragma once

#include <winsock2.h>

#include <mutex>

namespace kestrune::platform {

inline void start_winsock() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}

}  // namespace kestrune::platform
