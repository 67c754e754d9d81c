// The guard end to end on Windows: Kestrune-Guard.exe --guard with the Windows stand-in core,
// the real registry, DPAPI journal, locks, mutex and kill-on-close job. The egress echo service
// runs outside Wine (its port comes in KESTRUNE_TEST_EGRESS_PORT); the WinINet notification goes
// to a stand-in wininet.dll beside a copy of the guard, since Wine's own call always fails.
#include <winsock2.h>
#include <windows.h>
#include <psapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "base/json_text.hpp"
#include "core/routing.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "support_registry.hpp"
#include "support_windows.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Process;
using platform::ProcessOptions;
using testing::InternetSettings;
using testing::TempFolder;

using testing::NODE_LINK;

// Runs the real guard and client executables as child processes and judges them from outside, by
// the registry, the journal file, the mutex, the core's port and the notification log.
// GuardOnWindows lays out a private program folder and a known proxy setting; a test then sends
// the guard one JSON request, reads its lines up to "ready", ends it in some way and compares what
// is left. GuardCrashOnWindows adds a file of core process ids and a small debugger that stops the
// guard at a chosen registry write. Recovery must get the same environment as the guard, or it
// would look for another journal.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Opening without creating keeps the check from making the mutex itself, and the handle is closed
// at once so that it does not prolong its life.
bool mutex_exists() {
    HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\Kestrune.Client.1");
    if (h) CloseHandle(h);
    return h != nullptr;
}

// True when something on the loopback address takes a connection at `port`. It needs the
// WSAStartup of SetUp; no data is sent, since the connect alone answers the question.
bool port_accepts(int port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u_short>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    closesocket(s);
    return ok;
}

class GuardOnWindows : public ::testing::Test {
protected:
    // TearDown runs even after the skip or a failed assertion here, so it must cope with a guard
    // that was not started and with registry entries that were not made.
    void SetUp() override {
        const char* egress = std::getenv("KESTRUNE_TEST_EGRESS_PORT");
        if (!egress) GTEST_SKIP() << "no egress stand-in (KESTRUNE_TEST_EGRESS_PORT)";
        ASSERT_TRUE(settings.opened());
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
        // A copy of the guard with the stand-in wininet.dll beside it.
        app = fs::path(temp.path()) / "app";
        fs::create_directories(app);
        fs::copy_file(testing::build_folder() / "src" / "Kestrune-Guard.exe", app / "Kestrune-Guard.exe");
        fs::copy_file(testing::build_folder() / "src" / "Kestrune.exe", app / "Kestrune.exe");  // recovery
        fs::copy_file(testing::build_folder() / "tests" / "wininet_standin" / "wininet.dll", app / "wininet.dll");
        local = fs::path(temp.path()) / "local";
        fs::create_directories(local);
        notified = fs::path(temp.path()) / "notified";
        // A list of host=address:port pairs parted by commas. Both hosts go to the same local
        // port, the one on which the echo service listens.
        const std::string hosts = std::string(KESTRUNE_ECHO_HOST) + "=127.0.0.1:" + egress + "," + KESTRUNE_SPEED_HOST +
                                  "=127.0.0.1:" + egress;
        for (const wchar_t* program : PROGRAMS) ASSERT_TRUE(testing::prefer_native_wininet(program));
        env = {{"LOCALAPPDATA", local.string()},
               {"KESTRUNE_WININET_LOG", notified.string()},
               {"KESTRUNE_CORE_HOSTS", hosts}};
        // A server with its switch off is a telling start: a restore that only switched the proxy
        // off, or only put the server back, would leave one of the two values wrong.
        settings.set_text(L"ProxyServer", L"proxy.example:3128");
        settings.set_number(L"ProxyEnable", 0);
    }
    void TearDown() override {
        // Ended first, so that no guard writes to the registry after `settings` has put the user's
        // values back, and no running program keeps the temporary folder from being removed. Tests
        // that ended the guard themselves have reset the pointer.
        if (guard) {
            guard->kill();
            guard->wait();
        }
        for (const wchar_t* program : PROGRAMS) testing::forget_program_defaults(program);
    }

    // Both take the stand-in wininet.dll beside them.
    static constexpr const wchar_t* PROGRAMS[] = {L"Kestrune-Guard.exe", L"Kestrune.exe"};

    // Lies under the LOCALAPPDATA handed to the child processes, so the user's own journal is not
    // touched.
    fs::path journal() const { return local / "Kestrune-Proxy" / "proxy-restore.dat"; }
    fs::path client() const { return app / "Kestrune.exe"; }

    // Starts the guard and reads its lines up to the ready report.
    Json start_until_ready() {
        ProcessOptions launch;
        launch.argv = {(app / "Kestrune-Guard.exe").string(), "--guard"};
        launch.stdin_pipe = launch.stdout_pipe = true;
        launch.extra_env = env;
        launch.flags = platform::PROCESS_FLAGS;
        guard = Process::start(launch);
        Json request = {{"xray", (testing::build_folder() / "tools" / "core_standin" / "xray.exe").string()},
                        {"link", NODE_LINK},
                        {"routing", Routing().to_data()}};
        // The request is a single line of JSON, closed by the newline. The input stays open
        // afterwards, because closing it is the signal to stop.
        guard->write_input(dump_json(request) + "\n");
        std::vector<Json> lines;
        for (std::string line; guard->read_line(line);) {
            lines.push_back(parse_json(line));
            // Lines with "access" can come between the others at any time; dropping them lets the
            // exact count of three below hold. The loop also ends when the guard closes its
            // output.
            if (lines.back().contains("access")) lines.pop_back();
            else if (lines.back().contains("ready") || lines.back().contains("error")) break;
        }
        std::string seen;
        for (const auto& l : lines) seen += dump_json(l) + "\n";

        EXPECT_EQ(lines.size(), 3u) << seen;
        // The check above does not end the function, so this return keeps the indexing below
        // within the vector. Callers notice the empty object by its lack of "ready".
        if (lines.size() != 3) return Json::object();
        EXPECT_EQ(lines[0], (Json{{"stage", "probe"}}));
        EXPECT_EQ(lines[1], (Json{{"stage", "system_proxy"}}));
        EXPECT_EQ(lines[2].value("exit_ip", ""), "203.0.113.9") << seen;
        return lines[2];
    }

    // Compares the lease with the port the guard reported: for port 4321 the server value must be
    // the loopback address followed by :4321, and the switch must be on.
    void expect_leased(const Json& ready) {
        int port = ready.value("port", 0);
        std::string endpoint = "127.0.0.1:" + std::to_string(port);
        EXPECT_EQ(settings.text(L"ProxyServer"), std::wstring(endpoint.begin(), endpoint.end()));
        EXPECT_EQ(settings.number(L"ProxyEnable"), 1u);
        EXPECT_TRUE(fs::exists(journal()));
        EXPECT_TRUE(mutex_exists());
        // The log grows through the whole test and is compared in full, so this also shows that
        // the pair of notifications was sent once and no more.
        EXPECT_EQ(read_text(notified), "95\n37\n");
    }

    // Expects the values that SetUp wrote, after one lease and one restore: the log holds the pair
    // twice. A test with more leases has to compare for itself.
    void expect_restored() {
        EXPECT_EQ(settings.text(L"ProxyServer"), L"proxy.example:3128");
        EXPECT_EQ(settings.number(L"ProxyEnable"), 0u);
        EXPECT_FALSE(fs::exists(journal()));
        EXPECT_EQ(read_text(notified), "95\n37\n95\n37\n");
    }

    // Members are destroyed in reverse order, so the temporary folder is removed first and the
    // user's real proxy values come back last.
    InternetSettings settings;
    TempFolder temp;
    fs::path app, local, notified;
    std::vector<std::pair<std::string, std::string>> env;
    std::unique_ptr<Process> guard;
};

TEST_F(GuardOnWindows, ReadyThenStoppedByClosingItsInput) {
    Json ready = start_until_ready();
    ASSERT_TRUE(ready.contains("ready"));
    expect_leased(ready);

    // The end of its input is the guard's order to restore the settings, stop the core and exit
    // with 0.
    guard->close_input();
    auto status = guard->wait_for(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    // What the guard wrote after "ready" is still in the pipe once it has exited, so a late error
    // is seen as well.
    std::string rest = guard->read_all_output();
    EXPECT_EQ(rest.find("error"), std::string::npos) << rest;
    guard.reset();
    expect_restored();
    EXPECT_FALSE(mutex_exists());
    EXPECT_FALSE(port_accepts(ready["port"].get<int>()));
}

TEST_F(GuardOnWindows, KilledThenRecoveredByRecoverProxy) {
    Json ready = start_until_ready();
    ASSERT_TRUE(ready.contains("ready"));
    expect_leased(ready);
    const int port = ready["port"].get<int>();
    EXPECT_TRUE(port_accepts(port));

    // A kill gives the guard no chance to clean up, so whatever is put right from here on is the
    // work of the job or of the recovery.
    guard->kill();
    guard->wait();
    guard.reset();
    // The job ended the core with its owner; the settings and the journal stay for recovery.
    bool core_gone = false;
    // The system ends the job's processes shortly after the owner's death and not in the same
    // instant, so the port is tried up to 50 times with 100 ms between, about 5 seconds.
    for (int i = 0; i < 50 && !core_gone; ++i) {
        core_gone = !port_accepts(port);
        if (!core_gone) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(core_gone);
    EXPECT_TRUE(fs::exists(journal()));
    // The lease must still stand here; otherwise the recovery would have nothing to restore and
    // its check would prove nothing.
    EXPECT_EQ(settings.number(L"ProxyEnable"), 1u);

    ProcessOptions launch;
    launch.argv = {client().string(), "--recover-proxy"};
    // The same environment leads the client to the same journal and the same notification log.
    launch.extra_env = env;
    launch.flags = platform::PROCESS_FLAGS;
    auto recovery = Process::start(launch);
    auto status = recovery->wait_for(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    expect_restored();
    EXPECT_FALSE(mutex_exists());
}

// A crash that also damaged the journal: --recover-proxy sets it aside and switches off the proxy
// that still points at the dead core, and leaves a loopback proxy that answers alone.
TEST_F(GuardOnWindows, AnUnreadableJournalAfterACrashIsSetAsideAndTheDeadProxySwitchedOff) {
    const fs::path aside = local / "Kestrune-Proxy" / "proxy-restore-unreadable.dat";
    // One kind of damage and whether something answers at the proxy's address. Opening the journal
    // with trunc and dropping the stream at once leaves it with 0 bytes.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
        bool served;  // the user points the proxy at a local proxy of their own that answers
    };
    const Case cases[] = {
        {"emptied", [](const fs::path& journal) { std::ofstream(journal, std::ios::binary | std::ios::trunc); }, false},
        {"not a protected blob",
         [](const fs::path& journal) { std::ofstream(journal, std::ios::binary | std::ios::trunc) << "garbage"; },
         false},
        {"emptied, the proxy on a port that answers",
         [](const fs::path& journal) { std::ofstream(journal, std::ios::binary | std::ios::trunc); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set anew in each round, because the round before leaves its loopback endpoint in the
        // registry.
        settings.set_text(L"ProxyServer", L"proxy.example:3128");
        settings.set_number(L"ProxyEnable", 0);
        Json ready = start_until_ready();
        ASSERT_TRUE(ready.contains("ready"));
        std::string endpoint = "127.0.0.1:" + std::to_string(ready["port"].get<int>());
        guard->kill();
        guard->wait();
        guard.reset();
        ASSERT_EQ(settings.number(L"ProxyEnable"), 1u);
        // Done after the guard is gone, so that it cannot write the journal again, and before the
        // recovery reads it.
        c.damage(journal());

        SOCKET listener = INVALID_SOCKET;
        if (c.served) {
            // The port is left at 0, so the system picks a free one and getsockname tells which.
            // No accept is needed: the backlog lets a connection succeed while the socket merely
            // listens.
            listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            ASSERT_EQ(listen(listener, 4), 0);
            int length = sizeof a;
            getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
            endpoint = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
            settings.set_text(L"ProxyServer", std::wstring(endpoint.begin(), endpoint.end()));
        }
        ProcessOptions launch;
        launch.argv = {client().string(), "--recover-proxy"};
        launch.extra_env = env;
        launch.flags = platform::PROCESS_FLAGS;
        auto status = Process::start(launch)->wait_for(30s);
        // Closed before the fatal check below, which would leave the function with the socket
        // open.
        if (listener != INVALID_SOCKET) closesocket(listener);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, 0) << "the recovery failed for good";
        // With the journal unreadable the former server is not known, so the server text stays as
        // it was and only the switch may change: off for the dead endpoint, still on for the one
        // that answers.
        EXPECT_EQ(settings.text(L"ProxyServer"), std::wstring(endpoint.begin(), endpoint.end()));
        EXPECT_EQ(settings.number(L"ProxyEnable"), c.served ? 1u : 0u);
        EXPECT_FALSE(fs::exists(journal()));
        EXPECT_TRUE(fs::exists(aside)) << "the damaged journal was not kept";
        // Otherwise the next round would find this round's file and pass without having set its
        // own journal aside.
        fs::remove(aside);
    }
}

// An id can still be opened after its process has ended, as long as someone holds a handle to it.
// So the wait with no timeout decides: a process that has exited is signalled, a running one gives
// WAIT_TIMEOUT.
bool process_running(long pid) {
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!h) return false;
    const bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    CloseHandle(h);
    return running;
}

// The core processes the stand-in recorded in `pidfile`.
std::vector<long> recorded_pids(const fs::path& pidfile) {
    std::vector<long> pids;
    std::istringstream in(read_text(pidfile));
    // Reading stops at the end or at the first text that is no number. A file not yet written
    // reads as empty text and gives an empty list, so callers can poll before the core has
    // started.
    for (long pid; in >> pid;) pids.push_back(pid);
    return pids;
}

// Runs the guard, started with DEBUG_ONLY_THIS_PROCESS by this thread, until its `hit`-th call
// of RegSetValueExW for a proxy value, and kills it there: the registry write never happens.
// Whether that call was reached.
bool kill_at_registry_write(Process& guard, int hit) {
    // Where the call really lands (advapi32 may forward it), and that module's file name.
    HMODULE advapi = GetModuleHandleW(L"advapi32.dll");
    auto* function = advapi ? reinterpret_cast<BYTE*>(GetProcAddress(advapi, "RegSetValueExW")) : nullptr;
    // Asks which module the address lies in, since a forwarded export ends up in another DLL than
    // advapi32. The flag leaves the reference count alone, so nothing has to be freed.
    HMODULE own = nullptr;
    if (!function ||
        !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(function), &own))
        return false;
    wchar_t own_path[MAX_PATH] = L"";
    GetModuleFileNameW(own, own_path, MAX_PATH);
    std::wstring module = own_path;
    module = module.substr(module.find_last_of(L"\\/") + 1);
    for (auto& c : module) c = static_cast<wchar_t>(towlower(c));
    // The DLL may sit at another base in the guard, but a function keeps its distance from the
    // base. With the module at 0x10000000 and the function at 0x10024680 the offset is 0x24680, to
    // be added to the guard's own base.
    const std::uintptr_t offset = reinterpret_cast<std::uintptr_t>(function) - reinterpret_cast<std::uintptr_t>(own);
    HANDLE process = nullptr;
    std::uintptr_t address = 0;
    BYTE original = 0;
    int seen = 0;
    bool reached = false;
    std::map<DWORD, HANDLE> threads;
    // The one-byte breakpoint instruction of x86. Put over the first byte of the function, it
    // stops the guard before any of the function has run.
    const BYTE trap = 0xCC;
    // Needs `process` and `address`, so it is called only once the module has been found. The
    // flush makes the processor fetch the changed byte.
    auto arm = [&] {
        WriteProcessMemory(process, reinterpret_cast<void*>(address), &trap, 1, nullptr);
        FlushInstructionCache(process, reinterpret_cast<void*>(address), 1);
    };
    for (;;) {
        DEBUG_EVENT event{};
        // The 30 seconds count for each event and not for the whole run. Without any event in that
        // time the guard is killed and the point counts as not reached.
        if (!WaitForDebugEvent(&event, 30000)) {
            guard.kill();
            return false;
        }
        DWORD status = DBG_CONTINUE;
        switch (event.dwDebugEventCode) {
            case CREATE_PROCESS_DEBUG_EVENT:
                process = event.u.CreateProcessInfo.hProcess;
                threads[event.dwThreadId] = event.u.CreateProcessInfo.hThread;
                // The debugger has to close the file handle. The process and thread handles are
                // left alone: the system closes them when the matching exit events are continued.
                if (event.u.CreateProcessInfo.hFile) CloseHandle(event.u.CreateProcessInfo.hFile);
                break;
            case CREATE_THREAD_DEBUG_EVENT:
                threads[event.dwThreadId] = event.u.CreateThread.hThread;
                break;
            case LOAD_DLL_DEBUG_EVENT: {
                if (event.u.LoadDll.hFile) CloseHandle(event.u.LoadDll.hFile);
                wchar_t name[MAX_PATH] = L"";
                std::wstring mapped;
                // The mapped name is a device path and not one with a drive letter, so only its
                // end is compared with the module's file name, in lower case on both sides.
                if (!address && GetMappedFileNameW(process, event.u.LoadDll.lpBaseOfDll, name, MAX_PATH)) {
                    mapped = name;
                    for (auto& c : mapped) c = static_cast<wchar_t>(towlower(c));
                }
                if (!address && mapped.size() >= module.size() &&
                    mapped.compare(mapped.size() - module.size(), module.size(), module) == 0) {
                    address = reinterpret_cast<std::uintptr_t>(event.u.LoadDll.lpBaseOfDll) + offset;
                    // The original byte has to be read before the trap overwrites it. The guard
                    // stands still during the load event, so no call through this module slips
                    // past before the trap is set.
                    ReadProcessMemory(process, reinterpret_cast<void*>(address), &original, 1, nullptr);
                    arm();
                }
                break;
            }
            case EXCEPTION_DEBUG_EVENT: {
                const auto& record = event.u.Exception.ExceptionRecord;
                HANDLE thread = threads[event.dwThreadId];
                CONTEXT context{};
                // The control part holds Rip and EFlags, the integer part holds Rdx; both are
                // needed below.
                context.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
                // The system raises a breakpoint of its own when a debugged process starts, so the
                // address has to match as well as the code.
                if (record.ExceptionCode == EXCEPTION_BREAKPOINT &&
                    reinterpret_cast<std::uintptr_t>(record.ExceptionAddress) == address && address) {
                    GetThreadContext(thread, &context);
                    // The value's name, the call's second argument.
                    wchar_t value_name[32] = L"";
                    // On 64-bit Windows the second argument is passed in Rdx. Reading two bytes
                    // less than the buffer leaves its last character zero, so the text is ended
                    // whatever was read.
                    ReadProcessMemory(process, reinterpret_cast<void*>(context.Rdx), value_name, sizeof value_name - 2,
                                      nullptr);
                    const std::wstring written(value_name);
                    // The counter moves only for the two proxy values, thanks to the order of the
                    // conditions. With `hit` 2 the first such write makes it 1 and goes through,
                    // the second makes it 2 and ends the guard.
                    if ((written == L"ProxyServer" || written == L"ProxyEnable") && ++seen == hit) {
                        reached = true;
                        TerminateProcess(process, 1);
                        // Leaves only the switch. The event still has to be continued and the loop
                        // has to go on to the exit event, or the process could not finish dying.
                        break;
                    }
                    // Put the instruction back, run it alone, then arm the trap again.
                    WriteProcessMemory(process, reinterpret_cast<void*>(address), &original, 1, nullptr);
                    FlushInstructionCache(process, reinterpret_cast<void*>(address), 1);
                    // After the trap Rip points one byte past it, so it is set back to run the
                    // restored instruction from its start. The flag 0x100 makes the processor stop
                    // again after that single instruction.
                    context.Rip = address;
                    context.EFlags |= 0x100;
                    SetThreadContext(thread, &context);
                } else if (record.ExceptionCode == EXCEPTION_SINGLE_STEP && address) {
                    // The original instruction has run, so the trap goes back in for the next
                    // call.
                    arm();
                } else if (record.ExceptionCode != EXCEPTION_BREAKPOINT) {
                    // Exceptions that are not the debugger's go back to the guard's own handlers.
                    // Other breakpoints, such as the one at the start, are simply passed.
                    status = DBG_EXCEPTION_NOT_HANDLED;
                }
                break;
            }
            case EXIT_PROCESS_DEBUG_EVENT:
                // The exit must be continued too, or the caller's wait on the guard would not end.
                // `reached` is still false when the guard exited by itself before the wanted
                // write.
                ContinueDebugEvent(event.dwProcessId, event.dwThreadId, DBG_CONTINUE);
                return reached;
            default:
                break;
        }
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
    }
}

// The crash matrix: the guard killed at each point of a connection, and the window process
// killed while connected; afterwards each recovery puts back the exact prior values (an absent
// value stays absent) and no core is left.
class GuardCrashOnWindows : public GuardOnWindows {
protected:
    // Starts the guard with the request written; `extra` joins its environment.
    void start(std::vector<std::pair<std::string, std::string>> extra = {}, unsigned long flags = 0) {
        ProcessOptions launch;
        launch.argv = {(app / "Kestrune-Guard.exe").string(), "--guard"};
        launch.stdin_pipe = launch.stdout_pipe = true;
        launch.extra_env = env;
        for (auto& e : extra) launch.extra_env.push_back(std::move(e));
        // The debug flag makes the calling thread the debugger, so kill_at_registry_write has to
        // run on this same thread. Until its loop runs, the guard stands still and the request
        // waits in the pipe.
        launch.flags = platform::PROCESS_FLAGS | flags;
        guard = Process::start(launch);
        Json request = {{"xray", (testing::build_folder() / "tools" / "core_standin" / "xray.exe").string()},
                        {"link", NODE_LINK},
                        {"routing", Routing().to_data()}};
        guard->write_input(dump_json(request) + "\n");
    }
    // Reads up to the ready line; its port, or 0.
    int read_ready() {
        for (std::string line; guard->read_line(line);) {
            Json message = parse_json(line);
            if (message.contains("ready")) return message.value("port", 0);
            // An error line and the end of the output both give 0, so a caller only has to test
            // for a port above 0.
            if (message.contains("error")) return 0;
        }
        return 0;
    }
    void kill_guard() {
        guard->kill();
        // The handles of the killed guard, and with them its job and locks, are gone only once it
        // has ended, so the wait comes before any check or recovery.
        guard->wait();
        guard.reset();
    }
    fs::path pidfile() const { return fs::path(temp.path()) / "core-pids"; }
    // Looks up to 50 times, 100 ms apart, and reads the file again each time, so an id written
    // late still counts. An empty file passes at once, which is why a test makes sure elsewhere
    // that a core did start.
    bool no_core_left() {
        for (int i = 0; i < 50; ++i) {
            bool any = false;
            for (long pid : recorded_pids(pidfile())) any = any || process_running(pid);
            if (!any) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    int run_to_end(const std::string& argument, bool with_request = false) {
        ProcessOptions launch;
        // The guard executable has its guard mode only; recovery is the client's.
        launch.argv = {(argument == "--guard" ? app / "Kestrune-Guard.exe" : client()).string(), argument};
        launch.stdin_pipe = with_request;
        launch.stdout_pipe = with_request;
        launch.extra_env = env;
        launch.extra_env.emplace_back("KESTRUNE_CORE_PIDFILE", pidfile().string());
        launch.flags = platform::PROCESS_FLAGS;
        auto process = Process::start(launch);
        if (with_request) {
            Json request = {{"xray", (testing::build_folder() / "tools" / "core_standin" / "xray.exe").string()},
                            {"link", NODE_LINK},
                            {"routing", Routing().to_data()}};
            process->write_input(dump_json(request) + "\n");
            // Waits until the guard has connected or given up before its input is closed, so that
            // it goes through a whole session and not just its start.
            for (std::string line; process->read_line(line);)
                if (parse_json(line).contains("ready") || parse_json(line).contains("error")) break;
            process->close_input();
        }
        auto status = process->wait_for(60s);
        // A process that hangs is ended after 60 seconds and reported as -1, which no caller
        // accepts.
        if (!status) process->kill();
        return status.value_or(-1);
    }
};

TEST_F(GuardCrashOnWindows, EveryKillPointIsRecoveredExactly) {
    // Each point hands this on to its guard, so that the core's id is on file for no_core_left.
    const std::pair<std::string, std::string> pids{"KESTRUNE_CORE_PIDFILE", pidfile().string()};
    struct Point {
        const char* name;
        std::function<bool()> reach_and_kill;  // false: the point was not reached
    };
    const Point points[] = {
        {"while it waits for the core's port",
         [&] {
             start({pids, {"KESTRUNE_CORE_LISTEN_DELAY_MS", "30000"}});
             for (int i = 0; i < 200 && recorded_pids(pidfile()).empty(); ++i) std::this_thread::sleep_for(50ms);
             // Taken before the kill, so it tells that the guard died with a core already started.
             const bool started = !recorded_pids(pidfile()).empty();
             kill_guard();
             return started;
         }},
        {"after the journal write, before the first registry write",
         [&] {
             start({pids}, DEBUG_ONLY_THIS_PROCESS);
             const bool reached = kill_at_registry_write(*guard, 1);
             guard->wait();
             guard.reset();
             // The journal must be there although no proxy value has been written yet: it has to
             // come first, or a crash between the two would lose the user's values.
             return reached && fs::exists(journal());
         }},
        {"between the registry writes",
         [&] {
             start({pids}, DEBUG_ONLY_THIS_PROCESS);
             // The second write is stopped, so one of the two values is already new and the other
             // still old; the recovery has to cope with this mix.
             const bool reached = kill_at_registry_write(*guard, 2);
             guard->wait();
             guard.reset();
             return reached && fs::exists(journal());
         }},
        {"right after the lease is applied",
         [&] {
             start({pids});
             const bool ready = read_ready() > 0;
             kill_guard();
             return ready;
         }},
        {"while watching",
         [&] {
             start({pids});
             const bool ready = read_ready() > 0;
             std::this_thread::sleep_for(1500ms);  // a settings check or two
             kill_guard();
             return ready;
         }},
    };
    struct Recovery {
        const char* name;
        std::function<int()> run;
    };
    // The next guard goes through a full session of its own after the leftover restore. Had it
    // skipped that restore, it would have taken the dead guard's endpoint for the user's setting
    // and put that back at its end.
    const Recovery recoveries[] = {
        {"the next guard's leftover restore", [&] { return run_to_end("--guard", true); }},
        {"--recover-proxy", [&] { return run_to_end("--recover-proxy"); }},
    };
    // The user's values before: a server with the switch off; and none at all.
    const std::function<void()> befores[] = {
        [&] {
            settings.set_text(L"ProxyServer", L"proxy.example:3128");
            settings.set_number(L"ProxyEnable", 0);
        },
        [&] { settings.clear(); },
    };
    // Two starting states, five kill points and two recoveries make 20 cases. The number is
    // printed because a fatal failure ends the loops early.
    int cases = 0;
    for (const auto& before : befores) {
        for (const auto& point : points) {
            for (const auto& recovery : recoveries) {
                SCOPED_TRACE(std::string("killed ") + point.name + ", recovered by " + recovery.name);
                before();
                // An absent value reads as nullopt, so the comparison below demands that it is
                // absent again; a switch written back as 0 would not do.
                const auto server = settings.text(L"ProxyServer");
                const auto enable = settings.number(L"ProxyEnable");
                // Drops the ids of the round before, so that the kill point is judged by this
                // round's core. Removing a file that does not exist is no error.
                fs::remove(pidfile());
                ASSERT_TRUE(point.reach_and_kill()) << "the kill point was not reached";
                // Checked before the recovery starts, so the credit goes to the job and not to the
                // recovery.
                EXPECT_TRUE(no_core_left()) << "a core outlived its guard";
                EXPECT_EQ(recovery.run(), 0);
                EXPECT_EQ(settings.text(L"ProxyServer"), server);
                EXPECT_EQ(settings.number(L"ProxyEnable"), enable);
                EXPECT_FALSE(fs::exists(journal()));
                // Asked again because a recovery by the next guard starts a core of its own.
                EXPECT_TRUE(no_core_left());
                ++cases;
            }
        }
    }
    std::printf("kill-point cases: %d\n", cases);
}

TEST_F(GuardCrashOnWindows, WindowKilledDuringASpeedTestLeavesNoCore) {
    // The window process runs the speed test itself; its core waits for its port when it is killed.
    ProcessOptions launch;
    launch.argv = {(testing::build_folder() / "tests" / "test_child.exe").string(), "speedtest",
                   (testing::build_folder() / "tools" / "core_standin" / "xray.exe").string()};
    launch.stdout_pipe = true;
    launch.extra_env = env;
    launch.extra_env.emplace_back("KESTRUNE_CORE_PIDFILE", pidfile().string());
    // Long enough that the core is still without a port when the window dies, so the speed test
    // cannot have ended by itself.
    launch.extra_env.emplace_back("KESTRUNE_CORE_LISTEN_DELAY_MS", "30000");
    launch.flags = platform::PROCESS_FLAGS;
    auto window = Process::start(launch);
    for (int i = 0; i < 200 && recorded_pids(pidfile()).empty(); ++i) std::this_thread::sleep_for(50ms);
    const auto cores = recorded_pids(pidfile());
    // This and the two checks below show that core and window are both alive just before the kill.
    // Without them a core that is gone afterwards would prove nothing.
    ASSERT_EQ(cores.size(), 1u) << "the speed test started no core";
    ASSERT_TRUE(process_running(cores.front()));
    ASSERT_FALSE(window->poll().has_value()) << "the speed test ended before the kill";
    window->kill();
    window->wait();
    // As on the macOS family: within a second of the window's death, with no start after it.
    const auto killed = std::chrono::steady_clock::now();
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() - killed < 1s) {
        ended = !process_running(cores.front());
        if (!ended) std::this_thread::sleep_for(20ms);
    }
    std::printf(
        "speed-test core %ld of window %ld: running before the kill, %s %lld ms after it\n", cores.front(),
        window->pid(), ended ? "gone" : "still running",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed).count()));
    EXPECT_TRUE(ended) << "the speed test's xray.exe outlived its window by more than a second";
    // Runs only after a failure: it gives the core about 5 more seconds and so tells one that ends
    // late from one that stays.
    if (!ended) EXPECT_TRUE(no_core_left());
}

TEST_F(GuardCrashOnWindows, WindowKilledWhileConnectedMakesTheGuardRestoreAndExit) {
    // The window stands in as a child that holds the guard's pipes: its death ends the guard's input.
    const std::string request =
        dump_json(Json{{"xray", (testing::build_folder() / "tools" / "core_standin" / "xray.exe").string()},
                       {"link", NODE_LINK},
                       {"routing", Routing().to_data()}});
    // The child gets the request as the path of a file, which spares the JSON text from the
    // quoting of a command line.
    const fs::path script = fs::path(temp.path()) / "request.json";
    std::ofstream(script, std::ios::binary) << request << "\n";
    ProcessOptions launch;
    launch.argv = {(testing::build_folder() / "tests" / "test_child.exe").string(), "window",
                   (app / "Kestrune-Guard.exe").string(), script.string()};
    launch.stdout_pipe = true;
    launch.extra_env = env;
    launch.extra_env.emplace_back("KESTRUNE_CORE_PIDFILE", pidfile().string());
    launch.flags = platform::PROCESS_FLAGS;
    auto window = Process::start(launch);
    std::string line;
    long guard_pid = 0;
    while (window->read_line(line))
        if (line.rfind("ready ", 0) == 0) {
            // A line such as "ready 4242" gives 4242, the text after the first six characters. If
            // the output ends without such a line, the id stays 0 and the assertion below stops
            // the test.
            guard_pid = std::stol(line.substr(6));
            break;
        }
    ASSERT_GT(guard_pid, 0) << line;
    EXPECT_EQ(settings.number(L"ProxyEnable"), 1u);
    // Only the window is killed. The guard has to notice the end of its input, restore the values
    // and leave; no recovery is run here.
    window->kill();
    window->wait();
    bool ended = false;
    // Up to 200 looks at 100 ms give the guard about 20 seconds. The registry is read after that,
    // because the guard restores before it exits.
    for (int i = 0; i < 200 && !ended; ++i) {
        ended = !process_running(guard_pid);
        if (!ended) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(ended) << "the guard outlived its window";
    EXPECT_EQ(settings.text(L"ProxyServer"), L"proxy.example:3128");
    EXPECT_EQ(settings.number(L"ProxyEnable"), 0u);
    EXPECT_FALSE(fs::exists(journal()));
    EXPECT_TRUE(no_core_left());
}

}  // namespace
}  // namespace kestrune
