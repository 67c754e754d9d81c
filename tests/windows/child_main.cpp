// A small child program for the Windows tests. Modes:
//   args            prints its arguments (from the system's command line) as one JSON array
//   echo NAME       reads a line, prints "{line}-{value of NAME}", then "second"; exits 3
//   sleep MS        sleeps, then exits 0
//   handle VALUE    exits 0 when VALUE (decimal) is an open handle in this process, else 1
//   lockfile PATH   locks byte 0 of PATH, prints "locked", holds it until its input ends
//   window GUARD REQUEST  a window's side of a guard: starts GUARD --guard, sends the line in the
//                   file REQUEST, prints "ready {guard pid}" at the ready report, holds on until killed
//   speedtest XRAY  a window's speed test of one node through the core XRAY; prints "ended" after it
#include <windows.h>

#include <cstdio>
#include <iostream>
#include <string>

#include <fstream>
#include <sstream>

#include "base/json_text.hpp"
#include "core/nodes.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"

namespace {

std::wstring wide(const std::string& text) {
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

void wait_for_input_end() {
    char buf[256];
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &got, nullptr) && got > 0) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    auto args = kestrune::platform::arguments(argc, argv);
    if (args.size() < 2) return 2;
    const std::string& mode = args[1];
    if (mode == "args") {
        kestrune::Json list = kestrune::Json::array();
        for (std::size_t i = 2; i < args.size(); ++i) list.push_back(args[i]);
        std::cout << kestrune::dump_json(list) << std::endl;
        return 0;
    }
    if (mode == "echo" && args.size() == 3) {
        std::string line;
        std::getline(std::cin, line);
        wchar_t value[256] = L"";
        GetEnvironmentVariableW(wide(args[2]).c_str(), value, 256);
        char narrow[512] = "";
        WideCharToMultiByte(CP_UTF8, 0, value, -1, narrow, sizeof narrow, nullptr, nullptr);
        std::cout << line << "-" << narrow << "\nsecond\n" << std::flush;
        return 3;
    }
    if (mode == "sleep" && args.size() == 3) {
        Sleep(static_cast<DWORD>(std::stoul(args[2])));
        return 0;
    }
    if (mode == "handle" && args.size() == 3) {
        DWORD flags = 0;
        auto h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::stoull(args[2])));
        return GetHandleInformation(h, &flags) ? 0 : 1;
    }
    if (mode == "lockfile" && args.size() == 3) {
        HANDLE f =
            CreateFileW(wide(args[2]).c_str(), GENERIC_READ | FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (f == INVALID_HANDLE_VALUE || !LockFile(f, 0, 0, 1, 0)) return 1;
        std::cout << "locked" << std::endl;
        wait_for_input_end();
        UnlockFile(f, 0, 0, 1, 0);
        CloseHandle(f);
        return 0;
    }
    if (mode == "window" && args.size() == 4) {
        kestrune::platform::ProcessOptions launch;
        launch.argv = {args[2], "--guard"};
        launch.stdin_pipe = launch.stdout_pipe = true;
        launch.flags = kestrune::platform::PROCESS_FLAGS;
        auto guard = kestrune::platform::Process::start(launch);
        std::ifstream in(args[3], std::ios::binary);
        std::stringstream request;
        request << in.rdbuf();
        guard->write_input(request.str());
        for (std::string line; guard->read_line(line);) {
            if (kestrune::parse_json(line).contains("ready")) {
                std::cout << "ready " << guard->pid() << std::endl;
                Sleep(INFINITE);
            }
        }
        std::cout << "no ready report" << std::endl;
        return 1;
    }
    if (mode == "speedtest" && args.size() == 3) {
        const kestrune::Node node{std::string(64, 'a'), "node", "node.kestrune.test:443",
                                  "vless://0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0@node.kestrune.test:443?security=reality"
                                  "&type=tcp&sni=www.example.com&pbk=PUBLICKEY&sid=ab&fp=chrome"};
        kestrune::CancelFlag stop;
        kestrune::speed_test(args[2], node, stop);
        std::cout << "ended" << std::endl;
        return 0;
    }
    return 2;
}
