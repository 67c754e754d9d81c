// The narrow set of Win32 operations the Windows family is written against. The real ones
// (operations_win32.cpp) build only for Windows; the tests' substitute (tests/support) stands in
// for them elsewhere. Each call mirrors one system call and reports failure as that call does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/stored_file.hpp"

namespace kestrune::platform::windows {

using Handle = std::uintptr_t;  // 0 is the null handle

enum class Hive { current_user, local_machine };

// Registry value types (winnt.h numbering).
namespace reg {
inline constexpr std::uint32_t sz = 1;
inline constexpr std::uint32_t expand_sz = 2;
inline constexpr std::uint32_t binary = 3;
inline constexpr std::uint32_t dword = 4;
inline constexpr std::uint32_t multi_sz = 7;
inline constexpr std::uint32_t qword = 11;
}  // namespace reg

// Status codes of the registry calls that the logic tells apart.
inline constexpr long STATUS_SUCCESS = 0;
inline constexpr long STATUS_NOT_FOUND = 2;  // ERROR_FILE_NOT_FOUND

// One registry value: `text` for the string types (UTF-8; a multi-string joined with '\n'),
// `number` for DWORD and QWORD, `bytes` for every other type.
struct RegValue {
    std::uint32_t type = 0;
    std::string text;
    std::uint64_t number = 0;
    std::string bytes;

    static RegValue sz(std::string text) { return {reg::sz, std::move(text), 0, {}}; }
    static RegValue dword(std::uint32_t n) { return {reg::dword, {}, n, {}}; }
    bool is_text() const { return type == reg::sz || type == reg::expand_sz || type == reg::multi_sz; }
    bool is_number() const { return type == reg::dword || type == reg::qword; }
    bool operator==(const RegValue&) const = default;
};

class Win32Ops {
public:
    virtual ~Win32Ops() = default;

    // advapi32. `set_value` asks for KEY_SET_VALUE, otherwise KEY_READ.
    virtual long reg_open_key(Hive hive, const std::string& path, bool set_value, Handle& key) = 0;
    // Opens the key for KEY_QUERY_VALUE and KEY_SET_VALUE, creating it (and missing parents) first.
    virtual long reg_create_key(Hive hive, const std::string& path, Handle& key) = 0;
    virtual long reg_query_value(Handle key, const std::string& name, RegValue& value) = 0;
    virtual long reg_set_value(Handle key, const std::string& name, const RegValue& value) = 0;
    virtual long reg_delete_value(Handle key, const std::string& name) = 0;
    virtual void reg_close_key(Handle key) = 0;

    // wininet InternetSetOptionW(null handle, option, null buffer, 0).
    virtual bool internet_set_option(std::uint32_t option) = 0;

    // crypt32 CryptProtectData / CryptUnprotectData with no description, entropy or prompt and
    // CRYPTPROTECT_UI_FORBIDDEN; the output buffer is released with LocalFree.
    virtual bool crypt_protect_data(std::string_view in, std::string& out) = 0;
    virtual bool crypt_unprotect_data(std::string_view in, std::string& out) = 0;

    // kernel32.
    virtual Handle create_mutex(const std::string& name) = 0;  // CreateMutexW(null, FALSE, name)
    virtual Handle create_job_object() = 0;                    // CreateJobObjectW(null, null)
    virtual bool set_information_job_object(Handle job, int info_class, const void* info, std::uint32_t size) = 0;
    virtual Handle open_process(std::uint32_t access, bool inherit, std::uint32_t pid) = 0;
    virtual bool assign_process_to_job_object(Handle job, Handle process) = 0;
    virtual bool close_handle(Handle handle) = 0;
    virtual std::uint32_t last_error() = 0;

    // A file opened for appending and reading, created when missing, not inheritable; 0 on failure.
    virtual Handle open_lock_file(const std::string& path) = 0;
    virtual bool lock_file(Handle file, std::uint64_t offset, std::uint64_t length) = 0;  // one attempt
    virtual bool unlock_file(Handle file, std::uint64_t offset, std::uint64_t length) = 0;

    // The process environment (only folder locations are ever asked for) and folders.
    virtual std::optional<std::string> environment(const std::string& name) = 0;
    virtual bool is_directory(const std::string& path) = 0;
    virtual bool create_directory(const std::string& path) = 0;  // one level; false on failure

    // Whole files, temporary files, rename and delete.
    virtual FileOps& files() = 0;
};

// The real operations. Defined only in the Windows build.
Win32Ops& win32_operations();

}  // namespace kestrune::platform::windows
