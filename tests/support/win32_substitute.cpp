/*
 * Plays the Windows registry, data protection, mutexes, job objects, process handles and file
 * locks out of plain memory and ordinary files, with failures that a test can script. Calls open
 * to scripting go through should_fail, which logs them, runs the hook and decides whether they
 * break. Handles are keys into objects_, and a lookup must name the expected kind. Registry work
 * loads the whole key set, and a change saves it whole again, so two instances given the same
 * registry file see each other's changes. File locks are shared across instances in one
 * process-wide set guarded by locks_mutex.
 */
#include "support/win32_substitute.hpp"

#include <filesystem>
#include <fstream>

#include "base/base64.hpp"
#include "base/errors.hpp"
#include "base/json_text.hpp"
#include "platform/crypto.hpp"

namespace kestrune::platform::windows {
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t ERROR_INVALID_HANDLE_ = 6;
constexpr std::uint32_t ERROR_INVALID_DATA_ = 13;
constexpr std::uint32_t ERROR_LOCK_VIOLATION_ = 33;
constexpr std::uint32_t ERROR_ALREADY_EXISTS_ = 183;
constexpr std::uint32_t ERROR_INJECTED = 1117;  // ERROR_IO_DEVICE: an injected failure
constexpr long STATUS_ACCESS_DENIED = 5;

// First part of a protected blob: 10 bytes of magic, 1 byte of user name length, the name, a
// 32-byte seal, then the body. For the user "alice" and 3 bytes of data that makes 10 + 1 + 5 + 32
// + 3 = 51 bytes.
const std::string MAGIC = "KSUBDPAPI1";

// Byte-range locks belong to the system, not to one set of operations.
std::mutex locks_mutex;
// Callers hold locks_mutex while they touch the set. An entry is the lock itself: a path in the
// set is locked by some open handle.
std::set<std::string>& locked_paths() {
    static std::set<std::string> paths;
    return paths;
}

// Resolves links and relative parts, so that two spellings of one file contend for the same lock.
// If the path cannot be resolved, the text as given serves as the identity.
std::string lock_identity(const std::string& path) {
    std::error_code ec;
    auto canonical = fs::weakly_canonical(path, ec);
    return ec ? path : canonical.string();
}

// Chains SHA-256: the first block hashes the user, each later one hashes the block before it. A
// size of 40 takes two 32-byte blocks and cuts the 64 bytes to 40. The stream depends on the user
// alone, so XOR with it a second time restores the data.
std::string keystream(const std::string& user, std::size_t size) {
    std::string out;
    Digest block = sha256("stream:" + user);
    while (out.size() < size) {
        out.append(reinterpret_cast<const char*>(block.data()), block.size());
        block = sha256(std::string(reinterpret_cast<const char*>(block.data()), block.size()));
    }
    out.resize(size);
    return out;
}

std::string seal(const std::string& user, std::string_view data) {
    // The zero byte keeps name and data apart: user "ab" with data "c" must not hash like user "a"
    // with data "bc".
    Digest mac = sha256(user + '\0' + std::string(data));
    return std::string(reinterpret_cast<const char*>(mac.data()), mac.size());
}

Json value_to_json(const RegValue& v) {
    Json out = Json::object();
    out["type"] = v.type;
    out["text"] = v.text;
    out["number"] = v.number;
    // Registry bytes need not be valid UTF-8, which JSON text requires, hence the base64.
    out["bytes"] = base64_encode(v.bytes);
    return out;
}

// A missing member makes at() throw, while bytes that do not decode as base64 become an empty
// string.
RegValue value_from_json(const Json& j) {
    RegValue v;
    v.type = j.at("type").get<std::uint32_t>();
    v.text = j.at("text").get<std::string>();
    v.number = j.at("number").get<std::uint64_t>();
    v.bytes = base64_decode(j.at("bytes").get<std::string>()).value_or("");
    return v;
}

// Real files, with the substitute's failure injection in front of every call.
class InjectedFiles final : public FileOps {
public:
    explicit InjectedFiles(Substitute& owner) : owner_(owner) {}

    std::optional<std::string> read_file(const std::string& path) override {
        check("read_file", path);
        return native_file_ops().read_file(path);
    }
    std::unique_ptr<TemporaryFile> create_temporary(const std::string& folder, const std::string& prefix) override {
        check("create_temporary", folder);
        return std::make_unique<Temporary>(owner_, native_file_ops().create_temporary(folder, prefix));
    }
    void rename_over(const std::string& from, const std::string& to) override {
        // The script sees the destination, not the temporary name, so a test can name the file
        // whose replacement should fail.
        check("rename_over", to);
        native_file_ops().rename_over(from, to);
    }
    void remove_file(const std::string& path) override {
        check("remove_file", path);
        native_file_ops().remove_file(path);
    }

private:
    class Temporary final : public TemporaryFile {
    public:
        Temporary(Substitute& owner, std::unique_ptr<TemporaryFile> inner) : owner_(owner), inner_(std::move(inner)) {}
        const std::string& path() const override { return inner_->path(); }
        void write_all(std::string_view bytes) override {
            if (owner_.should_fail("write_all")) {
                // A full disk takes part of the bytes before it refuses.
                inner_->write_all(bytes.substr(0, bytes.size() / 2));
                throw IoError("injected failure: write_all (disk full)");
            }
            inner_->write_all(bytes);
        }
        void sync_and_close() override {
            if (owner_.should_fail("sync_and_close")) throw IoError("injected failure: sync_and_close");
            inner_->sync_and_close();
        }

    private:
        Substitute& owner_;
        std::unique_ptr<TemporaryFile> inner_;
    };

    // Throws before the real operation runs, so an injected failure here leaves the disk as it
    // was.
    void check(const std::string& name, const std::string& path) {
        if (owner_.should_fail(name, path)) throw IoError("injected failure: " + name + " " + path);
    }

    Substitute& owner_;
};

}  // namespace

// InjectedFiles keeps a reference to this object, so the Substitute must stay at its address for
// as long as files_ is used.
Substitute::Substitute(std::string user, std::string registry_file)
    : user_(std::move(user)),
      registry_file_(std::move(registry_file)),
      files_(std::make_unique<InjectedFiles>(*this)) {}

// Gives back locks whose handles were never closed. The set outlives this object, so a path left
// in it would stay locked for every later instance.
Substitute::~Substitute() {
    std::lock_guard lock(locks_mutex);
    for (auto& [handle, object] : objects_)
        if (object.kind == Object::lock_object && object.locked) locked_paths().erase(object.name);
}

std::string Substitute::key_name(Hive hive, const std::string& path) {
    return (hive == Hive::current_user ? "HKCU\\" : "HKLM\\") + path;
}

Substitute::Keys Substitute::load() const {
    if (registry_file_.empty()) return memory_;
    // Reads through the native operations rather than files_, so registry storage neither appears
    // in calls nor uses up a scripted file failure. A missing file counts as an empty registry.
    auto text = native_file_ops().read_file(registry_file_);
    Keys keys;
    if (!text) return keys;
    Json data = parse_json(*text);
    for (auto key = data.begin(); key != data.end(); ++key) {
        Values& values = keys[key.key()];
        for (auto v = key->begin(); v != key->end(); ++v) values[v.key()] = value_from_json(v.value());
    }
    return keys;
}

void Substitute::save(const Keys& keys) const {
    if (registry_file_.empty()) {
        memory_ = keys;
        return;
    }
    Json data = Json::object();
    for (const auto& [key, values] : keys) {
        Json& entry = data[key] = Json::object();
        for (const auto& [name, value] : values) entry[name] = value_to_json(value);
    }
    // Replaces the file in one step, so a reader does not meet half-written JSON.
    atomic_replace(native_file_ops(), registry_file_, dump_json(data));
}

void Substitute::create_key(Hive hive, const std::string& path) {
    Keys keys = load();
    // Indexing adds an empty key if there is none and leaves the values of an existing one alone.
    keys[key_name(hive, path)];
    save(keys);
}

// Keys are a flat map of full names, so only this exact name goes; an entry such as path\Sub
// stays. Handles already open hold just the name, and a query through them then reports
// STATUS_NOT_FOUND.
void Substitute::remove_key(Hive hive, const std::string& path) {
    Keys keys = load();
    keys.erase(key_name(hive, path));
    save(keys);
}

// Sets up state directly: it creates the key if needed, asks for no handle, and is neither logged
// nor open to scripted failure.
void Substitute::set_value(Hive hive, const std::string& path, const std::string& name, const RegValue& value) {
    Keys keys = load();
    keys[key_name(hive, path)][name] = value;
    save(keys);
}

void Substitute::remove_value(Hive hive, const std::string& path, const std::string& name) {
    Keys keys = load();
    auto key = keys.find(key_name(hive, path));
    if (key != keys.end()) key->second.erase(name);
    save(keys);
}

std::optional<RegValue> Substitute::value(Hive hive, const std::string& path, const std::string& name) {
    Keys keys = load();
    auto key = keys.find(key_name(hive, path));
    if (key == keys.end()) return std::nullopt;
    auto v = key->second.find(name);
    if (v == key->second.end()) return std::nullopt;
    return v->second;
}

// A positive count fails that many calls, zero fails none, and a negative count fails every
// matching call, as it is not counted down. A new count replaces the old one for that operation.
void Substitute::fail(const std::string& operation, int times) { failures_[operation] = times; }

// A failure may be scripted for the bare name or for the name with its detail, such as "lock_file"
// or "open_process 42". The detailed entry is tried first, and one call uses up at most one count.
// After fail("write_all", 2) the first two writes fail and the third goes through.
bool Substitute::should_fail(const std::string& name, const std::string& detail) {
    const std::string full = detail.empty() ? name : name + " " + detail;
    calls.push_back(full);
    // Runs before the lookup, so the hook can still script a failure for this very call.
    if (before) before(full);
    for (const std::string& key : {full, name}) {
        auto it = failures_.find(key);
        if (it == failures_.end() || it->second == 0) continue;
        if (it->second > 0) --it->second;
        error = ERROR_INJECTED;
        return true;
    }
    return false;
}

Handle Substitute::add(Object object) {
    // Numbers are not reused after a close, so a stale handle cannot reach a newer object.
    Handle h = next_handle_++;
    objects_[h] = std::move(object);
    return h;
}

// A handle of the wrong kind is treated like an unknown one. The pointer refers into objects_ and
// is good only until that handle is closed.
Substitute::Object* Substitute::object(Handle handle, Object::Kind kind) {
    auto it = objects_.find(handle);
    if (it == objects_.end() || it->second.kind != kind) {
        error = ERROR_INVALID_HANDLE_;
        return nullptr;
    }
    return &it->second;
}

long Substitute::reg_open_key(Hive hive, const std::string& path, bool set_value, Handle& key) {
    if (should_fail("reg_open_key", key_name(hive, path))) return STATUS_ACCESS_DENIED;
    Keys keys = load();
    if (!keys.count(key_name(hive, path))) return STATUS_NOT_FOUND;
    // The kind is not set here; the key calls rely on a new Object starting out as registry_key.
    Object o;
    o.name = key_name(hive, path);
    o.writable = set_value;
    key = add(o);
    return STATUS_SUCCESS;
}

long Substitute::reg_create_key(Hive hive, const std::string& path, Handle& key) {
    if (should_fail("reg_create_key", key_name(hive, path))) return STATUS_ACCESS_DENIED;
    create_key(hive, path);
    Object o;
    o.name = key_name(hive, path);
    o.writable = true;
    key = add(o);
    return STATUS_SUCCESS;
}

long Substitute::reg_query_value(Handle key, const std::string& name, RegValue& value) {
    Object* k = object(key, Object::registry_key);
    // The handle is checked before should_fail, so a call on a bad handle is not logged and uses
    // up no scripted failure.
    if (!k) return static_cast<long>(ERROR_INVALID_HANDLE_);
    if (should_fail("reg_query_value", name)) return STATUS_ACCESS_DENIED;
    Keys keys = load();
    auto found = keys.find(k->name);
    if (found == keys.end()) return STATUS_NOT_FOUND;
    auto v = found->second.find(name);
    if (v == found->second.end()) return STATUS_NOT_FOUND;
    value = v->second;
    return STATUS_SUCCESS;
}

long Substitute::reg_set_value(Handle key, const std::string& name, const RegValue& value) {
    Object* k = object(key, Object::registry_key);
    if (!k) return static_cast<long>(ERROR_INVALID_HANDLE_);
    if (!k->writable) return STATUS_ACCESS_DENIED;
    if (should_fail("reg_set_value", name)) return STATUS_ACCESS_DENIED;
    Keys keys = load();
    // If the key was removed while this handle was open, the write brings it back.
    keys[k->name][name] = value;
    save(keys);
    return STATUS_SUCCESS;
}

long Substitute::reg_delete_value(Handle key, const std::string& name) {
    Object* k = object(key, Object::registry_key);
    if (!k) return static_cast<long>(ERROR_INVALID_HANDLE_);
    if (!k->writable) return STATUS_ACCESS_DENIED;
    if (should_fail("reg_delete_value", name)) return STATUS_ACCESS_DENIED;
    Keys keys = load();
    auto found = keys.find(k->name);
    // erase returns the number removed, so zero means there was no such value, and nothing is
    // saved.
    if (found == keys.end() || !found->second.erase(name)) return STATUS_NOT_FOUND;
    save(keys);
    return STATUS_SUCCESS;
}

void Substitute::reg_close_key(Handle key) {
    calls.push_back("reg_close_key");
    objects_.erase(key);
}

bool Substitute::internet_set_option(std::uint32_t option) {
    return !should_fail("internet_set_option", std::to_string(option));
}

bool Substitute::crypt_protect_data(std::string_view in, std::string& out) {
    if (should_fail("crypt_protect_data")) return false;
    std::string stream = keystream(user_, in.size());
    std::string body(in);
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(body[i] ^ stream[i]);
    // The seal covers the plain data, not the XORed body. One byte holds the name length, so the
    // layout fits user names of up to 255 bytes.
    out = MAGIC + static_cast<char>(user_.size()) + user_ + seal(user_, in) + body;
    return true;
}

bool Substitute::crypt_unprotect_data(std::string_view in, std::string& out) {
    if (should_fail("crypt_unprotect_data")) return false;
    const std::size_t head = MAGIC.size() + 1;
    if (in.size() < head || in.substr(0, MAGIC.size()) != MAGIC) {
        error = ERROR_INVALID_DATA_;
        return false;
    }
    // Without the unsigned cast a length above 127 could turn negative and become a huge size.
    std::size_t user_size = static_cast<unsigned char>(in[MAGIC.size()]);
    // The size test comes first, so the later substr calls stay inside the blob. For "alice" the
    // least is 11 + 5 + 32 = 48 bytes, which is a valid blob of empty data.
    if (in.size() < head + user_size + 32 || in.substr(head, user_size) != user_) {
        error = ERROR_INVALID_DATA_;  // another account's blob
        return false;
    }
    std::string body(in.substr(head + user_size + 32));
    std::string stream = keystream(user_, body.size());
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(body[i] ^ stream[i]);
    // The seal can be checked only after decoding, since it was made from the plain data. out is
    // not touched until it matches.
    if (seal(user_, body) != in.substr(head + user_size, 32)) {
        error = ERROR_INVALID_DATA_;
        return false;
    }
    out = std::move(body);
    return true;
}

Handle Substitute::create_mutex(const std::string& name) {
    if (should_fail("create_mutex", name)) return 0;
    Object o;
    o.kind = Object::mutex_object;
    o.name = name;
    Handle h = add(o);
    // A second creator still gets a valid handle and learns of the first only from error, so an
    // older code must be cleared before the scan. Only mutexes of this instance are compared.
    error = 0;
    for (const auto& [other, o] : objects_)
        if (other != h && o.kind == Object::mutex_object && o.name == name) error = ERROR_ALREADY_EXISTS_;
    return h;
}

bool Substitute::mutex_exists(const std::string& name) const {
    for (const auto& [h, o] : objects_)
        if (o.kind == Object::mutex_object && o.name == name) return true;
    return false;
}

int Substitute::open_handles() const { return static_cast<int>(objects_.size()); }

Handle Substitute::create_job_object() {
    if (should_fail("create_job_object")) return 0;
    jobs.emplace_back();
    Object o;
    o.kind = Object::job_object;
    // An index stays right as jobs grows, and the record outlives the handle, so a test can
    // inspect it after the close.
    o.job_index = jobs.size() - 1;
    return add(o);
}

bool Substitute::set_information_job_object(Handle job, int info_class, const void* info, std::uint32_t size) {
    Object* j = object(job, Object::job_object);
    if (!j || should_fail("set_information_job_object")) return false;
    jobs[j->job_index].info_class = info_class;
    // Copies the raw bytes without interpreting them, so the caller's structure may go away after
    // the call.
    jobs[j->job_index].limit.assign(static_cast<const char*>(info), size);
    return true;
}

Handle Substitute::open_process(std::uint32_t access, bool inherit, std::uint32_t pid) {
    if (should_fail("open_process", std::to_string(pid))) return 0;
    Object o;
    o.kind = Object::process_object;
    o.pid = pid;
    o.access = access;
    o.inherit = inherit;
    return add(o);
}

bool Substitute::assign_process_to_job_object(Handle job, Handle process) {
    Object* j = object(job, Object::job_object);
    Object* p = object(process, Object::process_object);
    if (!j || !p || should_fail("assign_process_to_job_object")) return false;
    JobRecord& record = jobs[j->job_index];
    // The record keeps the access and inherit flags of the latest process assigned, while the
    // process ids add up.
    record.process_access = p->access;
    record.process_inherit = p->inherit;
    record.processes.push_back(p->pid);
    return true;
}

bool Substitute::close_handle(Handle handle) {
    calls.push_back("close_handle");
    auto it = objects_.find(handle);
    if (it == objects_.end()) {
        error = ERROR_INVALID_HANDLE_;
        return false;
    }
    // Copied because the entry is erased first; the job callback therefore runs with the handle
    // already gone.
    Object o = it->second;
    objects_.erase(it);
    if (o.kind == Object::job_object) {
        jobs[o.job_index].closed = true;
        if (on_job_closed) on_job_closed(jobs[o.job_index].processes);
    } else if (o.kind == Object::lock_object && o.locked) {
        // Closing a file releases its locks, as the system does.
        std::lock_guard lock(locks_mutex);
        // Reached only by a handle that holds the lock. One whose lock_file was refused has the
        // same name, and closing it must not free the holder's lock.
        locked_paths().erase(o.name);
    }
    return true;
}

Handle Substitute::open_lock_file(const std::string& path) {
    if (should_fail("open_lock_file", path)) return 0;
    // Append mode creates a missing file and keeps the content of an existing one. The stream
    // closes on return; the lock lives only in the shared set.
    std::ofstream file(path, std::ios::app | std::ios::binary);
    if (!file) {
        error = 3;  // ERROR_PATH_NOT_FOUND
        return 0;
    }
    Object o;
    o.kind = Object::lock_object;
    o.name = lock_identity(path);
    return add(o);
}

bool Substitute::lock_file(Handle file, std::uint64_t offset, std::uint64_t length) {
    Object* f = object(file, Object::lock_object);
    if (!f || should_fail("lock_file")) return false;
    std::lock_guard lock(locks_mutex);
    // Only the single byte at offset 0 can be locked. insert reports false if the path is already
    // held, so a second attempt is refused even through the same handle.
    if (offset != 0 || length != 1 || !locked_paths().insert(f->name).second) {
        error = ERROR_LOCK_VIOLATION_;
        return false;
    }
    f->locked = true;
    return true;
}

// The range is not compared, as lock_file grants only one. This call is not logged and cannot be
// scripted to fail.
bool Substitute::unlock_file(Handle file, std::uint64_t offset, std::uint64_t length) {
    Object* f = object(file, Object::lock_object);
    if (!f || !f->locked) return false;
    std::lock_guard lock(locks_mutex);
    locked_paths().erase(f->name);
    f->locked = false;
    return true;
}

// Answers from the test's own table and does not consult the real environment.
std::optional<std::string> Substitute::environment(const std::string& name) {
    auto it = environment_values.find(name);
    if (it == environment_values.end()) return std::nullopt;
    return it->second;
}

bool Substitute::is_directory(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

bool Substitute::create_directory(const std::string& path) {
    if (should_fail("create_directory", path)) return false;
    std::error_code ec;
    if (fs::create_directory(path, ec)) return true;
    // create_directory returns false without an error code when the directory is already there,
    // which maps to 183; a real failure, such as a missing parent, gives 3.
    error = ec ? 3 : ERROR_ALREADY_EXISTS_;
    return false;
}

FileOps& Substitute::files() { return *files_; }

}  // namespace kestrune::platform::windows
