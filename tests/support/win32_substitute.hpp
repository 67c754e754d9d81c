// A stand-in for the Win32 operations, so that the Windows family's logic runs and is tested on
// any system: a registry with value types (in memory, or backed by a file so that a second
// process sees the same values), a reversible per-user protection that refuses another user's
// blob and damaged bytes, lock, mutex and job handles with the kernel's rules, the real file
// system for files, and failure injection by operation name.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/windows/win32_ops.hpp"

namespace kestrune::platform::windows {

class Substitute final : public Win32Ops {
public:
    // `registry_file` empty: the registry lives in memory only.
    explicit Substitute(std::string user = "user", std::string registry_file = {});
    ~Substitute() override;

    // Registry content as a test sets it up or inspects it.
    void create_key(Hive hive, const std::string& path);
    void remove_key(Hive hive, const std::string& path);
    void set_value(Hive hive, const std::string& path, const std::string& name, const RegValue& value);
    void remove_value(Hive hive, const std::string& path, const std::string& name);
    std::optional<RegValue> value(Hive hive, const std::string& path, const std::string& name);

    // Operation names: reg_open_key, reg_create_key, reg_query_value, reg_set_value, reg_delete_value,
    // internet_set_option, crypt_protect_data, crypt_unprotect_data, create_mutex,
    // create_job_object, set_information_job_object, open_process, assign_process_to_job_object,
    // open_lock_file, lock_file, create_directory, read_file, create_temporary, write_all,
    // sync_and_close, rename_over, remove_file. A detail follows after a blank where there is one:
    // "reg_set_value ProxyEnable", "internet_set_option 95".
    //
    // The next `times` calls matching `operation` (the name alone, or name and detail) fail;
    // a negative count fails every call.
    void fail(const std::string& operation, int times = -1);
    // Called before every operation with its full name; a test may stop the process there.
    std::function<void(const std::string&)> before;
    // Every operation made, in order, with its detail.
    std::vector<std::string> calls;

    // The environment the family sees (only LOCALAPPDATA is ever asked for).
    std::map<std::string, std::string> environment_values;
    // Set as the error of the last failed operation.
    std::uint32_t error = 0;

    // Kernel objects.
    bool mutex_exists(const std::string& name) const;
    int open_handles() const;
    struct JobRecord {
        int info_class = 0;
        std::string limit;  // the bytes given to SetInformationJobObject
        std::uint32_t process_access = 0;
        bool process_inherit = true;
        std::vector<std::uint32_t> processes;
        bool closed = false;
    };
    std::vector<JobRecord> jobs;
    // Called with the job's processes when its last handle closes (the kill-on-close moment).
    std::function<void(const std::vector<std::uint32_t>&)> on_job_closed;

    // Win32Ops.
    long reg_open_key(Hive hive, const std::string& path, bool set_value, Handle& key) override;
    long reg_create_key(Hive hive, const std::string& path, Handle& key) override;
    long reg_query_value(Handle key, const std::string& name, RegValue& value) override;
    long reg_set_value(Handle key, const std::string& name, const RegValue& value) override;
    long reg_delete_value(Handle key, const std::string& name) override;
    void reg_close_key(Handle key) override;
    bool internet_set_option(std::uint32_t option) override;
    bool crypt_protect_data(std::string_view in, std::string& out) override;
    bool crypt_unprotect_data(std::string_view in, std::string& out) override;
    Handle create_mutex(const std::string& name) override;
    Handle create_job_object() override;
    bool set_information_job_object(Handle job, int info_class, const void* info, std::uint32_t size) override;
    Handle open_process(std::uint32_t access, bool inherit, std::uint32_t pid) override;
    bool assign_process_to_job_object(Handle job, Handle process) override;
    bool close_handle(Handle handle) override;
    std::uint32_t last_error() override { return error; }
    Handle open_lock_file(const std::string& path) override;
    bool lock_file(Handle file, std::uint64_t offset, std::uint64_t length) override;
    bool unlock_file(Handle file, std::uint64_t offset, std::uint64_t length) override;
    std::optional<std::string> environment(const std::string& name) override;
    bool is_directory(const std::string& path) override;
    bool create_directory(const std::string& path) override;
    FileOps& files() override;

    // Whether the operation is to fail now; records it and runs `before` first.
    bool should_fail(const std::string& name, const std::string& detail = {});

private:
    using Values = std::map<std::string, RegValue>;
    using Keys = std::map<std::string, Values>;  // "HKCU\path" -> values
    Keys load() const;
    void save(const Keys& keys) const;
    static std::string key_name(Hive hive, const std::string& path);
    struct Object {
        enum Kind { registry_key, mutex_object, job_object, process_object, lock_object };
        Kind kind = registry_key;
        std::string name;       // key name, mutex name or lock path
        bool writable = false;  // a key opened with KEY_SET_VALUE
        std::size_t job_index = 0;
        std::uint32_t pid = 0;
        std::uint32_t access = 0;
        bool inherit = false;
        bool locked = false;
    };
    Handle add(Object object);
    Object* object(Handle handle, Object::Kind kind);

    std::string user_;
    std::string registry_file_;
    mutable Keys memory_;
    std::map<std::string, int> failures_;
    std::map<Handle, Object> objects_;
    Handle next_handle_ = 0x100;
    std::unique_ptr<FileOps> files_;
};

}  // namespace kestrune::platform::windows
