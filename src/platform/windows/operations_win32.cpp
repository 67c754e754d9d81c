// The real Win32 operations behind the Windows family: registry, WinINet, DPAPI, the named
// mutex, job objects, lock files and folders. Each mirrors one system call.
#include <windows.h>
#include <wincrypt.h>
#include <wininet.h>

#include <cstddef>
#include <vector>

#include "platform/windows/proxy_lease.hpp"
#include "platform/windows/win32_ops.hpp"
#include "platform/windows/win32_text.hpp"
#include "platform/windows/windows_family.hpp"

namespace kestrune::platform::windows {

// dpapi_call casts DataBlob to the system's struct and set_information_job_object passes its data
// on as raw memory, so sizes and offsets must agree; a difference checked here stops the build.
static_assert(sizeof(DataBlob) == sizeof(DATA_BLOB) && offsetof(DataBlob, data) == offsetof(DATA_BLOB, pbData));
static_assert(sizeof(ExtendedLimit) == sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION));
static_assert(offsetof(ExtendedLimit, io) == offsetof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION, IoInfo));
static_assert(offsetof(ExtendedLimit, peak_job_memory) ==
              offsetof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION, PeakJobMemoryUsed));
static_assert(offsetof(BasicLimit, flags) == offsetof(JOBOBJECT_BASIC_LIMIT_INFORMATION, LimitFlags));
static_assert(offsetof(BasicLimit, scheduling) == offsetof(JOBOBJECT_BASIC_LIMIT_INFORMATION, SchedulingClass));
// registry_data and reg_query_value compare value types with the Windows macros, while other code
// uses the reg constants, so the two sets must be equal.
static_assert(reg::sz == REG_SZ && reg::expand_sz == REG_EXPAND_SZ && reg::binary == REG_BINARY &&
              reg::dword == REG_DWORD && reg::multi_sz == REG_MULTI_SZ && reg::qword == REG_QWORD);
static_assert(KILL_ON_JOB_CLOSE == JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE);
static_assert(EXTENDED_LIMIT_INFORMATION_CLASS == JobObjectExtendedLimitInformation);
static_assert(OPTION_PROXY_SETTINGS_CHANGED == INTERNET_OPTION_PROXY_SETTINGS_CHANGED);
static_assert(OPTION_REFRESH == INTERNET_OPTION_REFRESH);
static_assert(JOB_PROCESS_ACCESS == (PROCESS_SET_QUOTA | PROCESS_TERMINATE));

namespace {

// These casts convert between Handle, where 0 means no handle, and the system's handle types. They
// transfer no ownership.
HKEY to_key(Handle h) { return reinterpret_cast<HKEY>(h); }
HANDLE to_handle(Handle h) { return reinterpret_cast<HANDLE>(h); }
Handle from(void* h) { return reinterpret_cast<Handle>(h); }

// Registry text without its terminating nulls; a multi-string as lines.
std::string registry_text(const std::vector<BYTE>& data, DWORD type) {
    // The division drops an odd byte at the end: 7 bytes give 3 characters.
    std::wstring text(reinterpret_cast<const wchar_t*>(data.data()), data.size() / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    // The ending nulls are gone by now, so a null that is left separates two strings: a, null, b,
    // null, null becomes a, newline, b.
    if (type == REG_MULTI_SZ)
        for (auto& c : text)
            if (c == L'\0') c = L'\n';
    return to_utf8(text);
}

// The stored form of a value, the inverse of reg_query_value: strings as UTF-16 with their
// terminator, a multi-string's lines as a double-terminated list, DWORD and QWORD as
// little-endian numbers of their own width, every other type as its bytes.
std::vector<BYTE> registry_data(const RegValue& value) {
    std::vector<BYTE> data;
    if (value.is_text()) {
        std::wstring text = to_wide(value.text);
        // The lines a and b become a, null, b, null, and the push after this block adds the null
        // that ends the list: 5 characters, 10 bytes.
        if (value.type == REG_MULTI_SZ) {
            for (auto& c : text)
                if (c == L'\n') c = L'\0';
            text.push_back(L'\0');
        }
        text.push_back(L'\0');
        const auto* bytes = reinterpret_cast<const BYTE*>(text.data());
        // The terminator counts as part of the stored data, so "ab" gives 6 bytes.
        data.assign(bytes, bytes + text.size() * sizeof(wchar_t));
    } else if (value.is_number()) {
        const std::size_t width = value.type == REG_QWORD ? 8 : 4;
        // Lowest byte first: 0x0102 as a DWORD gives 02 01 00 00.
        for (std::size_t i = 0; i < width; ++i) data.push_back(static_cast<BYTE>(value.number >> (8 * i)));
    } else {
        data.assign(value.bytes.begin(), value.bytes.end());
    }
    return data;
}

// DPAPI with the client's fixed arguments; the output is copied and freed on every path.
bool dpapi_call(bool protect, std::string_view in, std::string& out) {
    // DATA_BLOB takes a non-const pointer, hence the copy of the input.
    std::vector<BYTE> buffer(in.begin(), in.end());
    DataBlob input{static_cast<std::uint32_t>(buffer.size()), buffer.data()};
    DataBlob output{0, nullptr};
    auto* input_blob = reinterpret_cast<DATA_BLOB*>(&input);
    auto* output_blob = reinterpret_cast<DATA_BLOB*>(&output);
    // CRYPTPROTECT_UI_FORBIDDEN makes the call fail rather than show a prompt. Without the
    // local-machine flag the data is bound to the current user's credentials.
    BOOL ok = protect ? ::CryptProtectData(input_blob, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                                           output_blob)
                      : ::CryptUnprotectData(input_blob, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                                             output_blob);
    // The caller's string is left untouched on failure, so the result must be checked before it is
    // used.
    if (!ok) return false;
    out.assign(reinterpret_cast<const char*>(output.data), output.size);
    ::LocalFree(output.data);
    return true;
}

class RealOps final : public Win32Ops {
public:
    // Opens a key either for reading or for setting values: a key opened with set_value cannot be
    // queried. The error is the returned status, not last_error.
    long reg_open_key(Hive hive, const std::string& path, bool set_value, Handle& key) override {
        HKEY opened = nullptr;
        LSTATUS status = ::RegOpenKeyExW(hive == Hive::current_user ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE,
                                         to_wide(path).c_str(), 0, set_value ? KEY_SET_VALUE : KEY_READ, &opened);
        key = status == ERROR_SUCCESS ? from(opened) : 0;
        return status;
    }

    long reg_create_key(Hive hive, const std::string& path, Handle& key) override {
        HKEY opened = nullptr;
        LSTATUS status = ::RegCreateKeyExW(hive == Hive::current_user ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE,
                                           to_wide(path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                           KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &opened, nullptr);
        key = status == ERROR_SUCCESS ? from(opened) : 0;
        return status;
    }

    long reg_query_value(Handle key, const std::string& name, RegValue& value) override {
        std::wstring wide = to_wide(name);
        std::vector<BYTE> data(256);
        DWORD type = 0, size = 0;
        LSTATUS status;
        do {
            size = static_cast<DWORD>(data.size());
            status = ::RegQueryValueExW(to_key(key), wide.c_str(), nullptr, &type, data.data(), &size);
            // size now holds the byte count needed. The value may grow again before the next call,
            // hence a loop: 300 bytes fail with the first buffer of 256 and fit in 302.
            if (status == ERROR_MORE_DATA) data.resize(size + 2);
        } while (status == ERROR_MORE_DATA);
        if (status != ERROR_SUCCESS) return status;
        // Cuts off the unused rest of the buffer, which would otherwise be taken for data.
        data.resize(size);
        value = RegValue{type, {}, 0, {}};
        if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
            value.text = registry_text(data, type);
        } else if ((type == REG_DWORD && size == 4) || (type == REG_QWORD && size == 8)) {
            std::uint64_t n = 0;
            // The lowest byte is stored first, so the loop runs from the last one down: 02 01 00
            // 00 gives 0x0102.
            for (DWORD i = size; i-- > 0;) n = (n << 8) | data[i];
            value.number = n;
        } else {
            // A number whose size does not fit its type also ends up here as raw bytes.
            value.bytes.assign(data.begin(), data.end());
        }
        return ERROR_SUCCESS;
    }

    long reg_set_value(Handle key, const std::string& name, const RegValue& value) override {
        std::vector<BYTE> data = registry_data(value);
        return ::RegSetValueExW(to_key(key), to_wide(name).c_str(), 0, value.type, data.data(),
                                static_cast<DWORD>(data.size()));
    }

    long reg_delete_value(Handle key, const std::string& name) override {
        return ::RegDeleteValueW(to_key(key), to_wide(name).c_str());
    }

    void reg_close_key(Handle key) override { ::RegCloseKey(to_key(key)); }

    bool internet_set_option(std::uint32_t option) override {
        return ::InternetSetOptionW(nullptr, option, nullptr, 0) != FALSE;
    }

    bool crypt_protect_data(std::string_view in, std::string& out) override { return dpapi_call(true, in, out); }
    bool crypt_unprotect_data(std::string_view in, std::string& out) override { return dpapi_call(false, in, out); }

    // The mutex starts unowned. If the name already exists the handle is still valid, and
    // last_error, asked at once, gives ERROR_ALREADY_EXISTS.
    Handle create_mutex(const std::string& name) override {
        return from(::CreateMutexW(nullptr, FALSE, to_wide(name).c_str()));
    }

    // Once KILL_ON_JOB_CLOSE is set on the job, closing its last handle ends the processes in it,
    // so the handle must stay open as long as they should run.
    Handle create_job_object() override { return from(::CreateJobObjectW(nullptr, nullptr)); }

    bool set_information_job_object(Handle job, int info_class, const void* info, std::uint32_t size) override {
        return ::SetInformationJobObject(to_handle(job), static_cast<JOBOBJECTINFOCLASS>(info_class),
                                         const_cast<void*>(info), size) != FALSE;
    }

    Handle open_process(std::uint32_t access, bool inherit, std::uint32_t pid) override {
        return from(::OpenProcess(access, inherit ? TRUE : FALSE, pid));
    }

    // The process handle needs the rights in JOB_PROCESS_ACCESS.
    bool assign_process_to_job_object(Handle job, Handle process) override {
        return ::AssignProcessToJobObject(to_handle(job), to_handle(process)) != FALSE;
    }

    bool close_handle(Handle handle) override { return ::CloseHandle(to_handle(handle)) != FALSE; }

    // Ask on the same thread right after the failed call, as a later system call may overwrite the
    // code.
    std::uint32_t last_error() override { return ::GetLastError(); }

    Handle open_lock_file(const std::string& path) override {
        SECURITY_ATTRIBUTES not_inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
        // OPEN_ALWAYS creates a missing file and keeps the content of an existing one. The share
        // flags let others open it too, so exclusion comes from lock_file, not from opening.
        HANDLE file = ::CreateFileW(to_wide(path).c_str(), GENERIC_READ | FILE_APPEND_DATA,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &not_inherited, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        // CreateFileW signals failure with INVALID_HANDLE_VALUE, not null; it becomes 0 like the
        // other failed handles.
        return file == INVALID_HANDLE_VALUE ? 0 : from(file);
    }

    // LockFile does not wait: an overlapping lock held elsewhere gives false at once. Offsets are
    // split into halves, so 0x100000002 is passed as 2 and 1.
    bool lock_file(Handle file, std::uint64_t offset, std::uint64_t length) override {
        return ::LockFile(to_handle(file), static_cast<DWORD>(offset), static_cast<DWORD>(offset >> 32),
                          static_cast<DWORD>(length), static_cast<DWORD>(length >> 32)) != FALSE;
    }

    // The range must be exactly one locked before; part of it cannot be released.
    bool unlock_file(Handle file, std::uint64_t offset, std::uint64_t length) override {
        return ::UnlockFile(to_handle(file), static_cast<DWORD>(offset), static_cast<DWORD>(offset >> 32),
                            static_cast<DWORD>(length), static_cast<DWORD>(length >> 32)) != FALSE;
    }

    std::optional<std::string> environment(const std::string& name) override {
        std::wstring wide = to_wide(name);
        // The size includes the terminator, so a variable set to empty text gives 1, while 0 means
        // it could not be read, normally because it is not set.
        DWORD size = ::GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
        if (size == 0) return std::nullopt;
        std::wstring value(size, L'\0');
        DWORD got = ::GetEnvironmentVariableW(wide.c_str(), value.data(), size);
        // The second call counts without the terminator: for "abc" size is 4 and got is 3.
        value.resize(got);
        return to_utf8(value);
    }

    bool is_directory(const std::string& path) override {
        DWORD attributes = ::GetFileAttributesW(to_wide(path).c_str());
        // INVALID_FILE_ATTRIBUTES has every bit set, so without the first test a missing path
        // would pass as a directory.
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
    }

    // Creates one level only. A missing parent or an existing folder gives false.
    bool create_directory(const std::string& path) override {
        return ::CreateDirectoryW(to_wide(path).c_str(), nullptr) != FALSE;
    }

    FileOps& files() override { return native_file_ops(); }
};

}  // namespace

// The one instance is built on the first call, once even if threads race for it, and lives until
// the program ends.
Win32Ops& win32_operations() {
    static RealOps ops;
    return ops;
}

}  // namespace kestrune::platform::windows
