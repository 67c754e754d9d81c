#include "platform/windows/proxy_lease.hpp"

#include <limits>

#include "base/errors.hpp"

namespace kestrune::platform::windows {
namespace {

[[noreturn]] void registry_failure(const std::string& what, long status) {
    throw IoError("registry: " + what + " failed (status " + std::to_string(status) + ")");
}

// An open key, closed on every way out.
class Key {
public:
    // Does not throw when the key cannot be opened, because a missing policy key is normal;
    // callers must check status() before using the key.
    Key(Win32Ops& ops, Hive hive, const std::string& path, bool set_value) : ops_(ops) {
        status_ = ops.reg_open_key(hive, path, set_value, handle_);
        if (status_ != STATUS_SUCCESS) handle_ = 0;
    }
    ~Key() {
        if (handle_) ops_.reg_close_key(handle_);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    long status() const { return status_; }
    // The value, or nothing when it does not exist.
    std::optional<RegValue> query(const std::string& name) {
        RegValue value;
        long status = ops_.reg_query_value(handle_, name, value);
        if (status == STATUS_NOT_FOUND) return std::nullopt;
        if (status != STATUS_SUCCESS) registry_failure("reading " + name, status);
        return value;
    }
    Handle handle() const { return handle_; }

private:
    Win32Ops& ops_;
    Handle handle_ = 0;
    long status_;
};

// Raw bytes become an array of numbers, which is neither text nor a number, so apply can recognise
// and refuse such a value.
Json as_json(const RegValue& value) {
    if (value.is_text()) return value.text;
    if (value.is_number()) return value.number;
    Json bytes = Json::array();
    for (unsigned char c : value.bytes) bytes.push_back(static_cast<int>(c));
    return bytes;
}

bool holds_number(const std::optional<RegValue>& value, std::uint64_t n) {
    return value && value->is_number() && value->number == n;
}

// Lets an AutoConfigURL that is present but empty count as not configured.
bool non_empty(const RegValue& value) {
    if (value.is_text()) return !value.text.empty();
    if (value.is_number()) return value.number != 0;
    return !value.bytes.empty();
}

// 0, 1 or nothing: the only states of ProxyEnable the lease journals.
bool is_switch(const std::optional<Json>& value) {
    // An absent value is acceptable because it can be journalled as null and put back by deleting.
    if (!value) return true;
    auto n = json_integer(*value);
    return n && (*n == 0 || *n == 1);
}

bool equals_one(const std::optional<Json>& value) {
    if (!value) return false;
    auto n = json_integer(*value);
    return n && *n == 1;
}

bool is_text_equal(const std::optional<Json>& value, const std::string& text) {
    return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

// A journalled value to put back: null deletes; a missing member is a damaged record.
std::optional<Json> journalled(const Json& original, const char* name) {
    auto it = original.find(name);
    if (it == original.end()) throw UnreadableJournal(std::string("the restore journal has no original ") + name);
    if (it->is_null()) return std::nullopt;
    return *it;
}

// The port of "127.0.0.1:{port}", the only form the lease writes.
std::optional<int> loopback_port(const std::optional<Json>& server) {
    constexpr std::string_view HOST = "127.0.0.1:";
    if (!server || !server->is_string()) return std::nullopt;
    const std::string& text = server->get_ref<const std::string&>();
    if (text.size() <= HOST.size() || text.size() > HOST.size() + 5 || text.compare(0, HOST.size(), HOST) != 0)
        return std::nullopt;
    int port = 0;
    for (char c : text.substr(HOST.size())) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return std::nullopt;
    return port;
}

}  // namespace

WindowsSettings::WindowsSettings(Win32Ops& ops, std::string key_path) : key_path(std::move(key_path)), ops_(&ops) {}

void WindowsSettings::check_supported() {
    {
        Key policy(*ops_, Hive::local_machine, POLICY_SETTINGS, false);
        if (policy.status() == STATUS_SUCCESS) {
            if (holds_number(policy.query("ProxySettingsPerUser"), 0)) fail(Code::proxy_policy);
        } else if (policy.status() != STATUS_NOT_FOUND) {
            registry_failure("opening the policy key", policy.status());
        }
    }
    Key user(*ops_, Hive::current_user, key_path, false);
    if (user.status() != STATUS_SUCCESS) registry_failure("opening " + key_path, user.status());
    if (auto pac = user.query("AutoConfigURL"); pac && non_empty(*pac)) fail(Code::proxy_pac);
    if (auto enable = user.query("ProxyEnable"); enable && enable->type != reg::dword) fail(Code::proxy_policy);
    if (auto server = user.query("ProxyServer"); server && server->type != reg::sz) fail(Code::proxy_policy);
}

SettingsSnapshot WindowsSettings::read() {
    Key user(*ops_, Hive::current_user, key_path, false);
    if (user.status() != STATUS_SUCCESS) registry_failure("opening " + key_path, user.status());
    SettingsSnapshot snapshot;
    if (auto server = user.query("ProxyServer")) snapshot.server = as_json(*server);
    if (auto enable = user.query("ProxyEnable")) snapshot.enabled = as_json(*enable);
    return snapshot;
}

// A field other than "server" means ProxyEnable, and nullopt deletes the value. The data is
// checked before the key is opened.
void WindowsSettings::write(const std::string& field, const std::optional<Json>& value) {
    const bool server = field == "server";
    const std::string name = server ? "ProxyServer" : "ProxyEnable";
    RegValue data;
    if (value) {
        if (server) {
            if (!value->is_string()) throw ValueError("ProxyServer must be text");
            data = RegValue::sz(value->get<std::string>());
        } else {
            // The range check keeps the cast from wrapping: 4294967296 would turn into 0.
            auto n = json_integer(*value);
            if (!n || *n < 0 || *n > std::numeric_limits<std::uint32_t>::max())
                throw ValueError("ProxyEnable must be a 32-bit number");
            data = RegValue::dword(static_cast<std::uint32_t>(*n));
        }
    }
    Key user(*ops_, Hive::current_user, key_path, true);
    if (user.status() != STATUS_SUCCESS) registry_failure("opening " + key_path + " for writing", user.status());
    long status = value ? ops_->reg_set_value(user.handle(), name, data) : ops_->reg_delete_value(user.handle(), name);
    // Deleting a value that is already gone counts as done, so restore can be repeated.
    if (status != STATUS_SUCCESS && !(status == STATUS_NOT_FOUND && !value))
        registry_failure("writing " + name, status);
}

// Running WinINet programs do not notice the registry change by itself: the first option announces
// it, the second has the settings read again.
void WindowsSettings::notify() {
    for (std::uint32_t option : {OPTION_PROXY_SETTINGS_CHANGED, OPTION_REFRESH}) {
        if (!ops_->internet_set_option(option))
            throw IoError("InternetSetOptionW(" + std::to_string(option) + ") failed (system error " +
                          std::to_string(ops_->last_error()) + ")");
    }
}

ProxyLease::ProxyLease(WindowsSettings settings, ProtectedFile journal)
    : settings(std::move(settings)), journal(std::move(journal)) {}

void ProxyLease::apply(const std::string& endpoint) {
    settings.check_supported();
    SettingsSnapshot original = settings.read();
    if ((original.server && !original.server->is_string()) || !is_switch(original.enabled)) fail(Code::proxy_policy);

    Json before = Json::object();
    before["server"] = original.server ? *original.server : Json(nullptr);
    before["enabled"] = original.enabled ? *original.enabled : Json(nullptr);
    Json record = Json::object();
    record["original"] = before;
    record["endpoint"] = endpoint;
    // Journalled (and on stable storage) before the first change.
    journal.write(record);

    settings.write("server", Json(endpoint));
    settings.write("enabled", Json(1));
    settings.notify();
}

bool ProxyLease::is_current(const std::string& endpoint) {
    SettingsSnapshot now = settings.read();
    return is_text_equal(now.server, endpoint) && equals_one(now.enabled);
}

void ProxyLease::restore() {
    std::optional<Json> record;
    try {
        record = journal.read();
    } catch (const KindFailure& unreadable) {
        throw UnreadableJournal(unreadable.what());  // not decryptable for this account, or not JSON
    }
    if (!record) return;
    if (!record->is_object()) throw UnreadableJournal("the restore journal is not an object");
    auto endpoint = json_text_member(*record, "endpoint");
    if (!endpoint) throw UnreadableJournal("the restore journal has no endpoint");

    SettingsSnapshot now = settings.read();
    if (is_text_equal(now.server, *endpoint)) {
        auto original = record->find("original");
        if (original == record->end() || !original->is_object())
            throw UnreadableJournal("the restore journal has no original settings");
        // Validated before the first write, so a damaged record changes nothing.
        std::optional<Json> enabled;
        const bool put_enable_back = equals_one(now.enabled);
        if (put_enable_back) {
            enabled = journalled(*original, "enabled");
            if (!is_switch(enabled)) throw UnreadableJournal("the restore journal's enabled is not 0, 1 or null");
        }
        std::optional<Json> server = journalled(*original, "server");
        if (server && !server->is_string()) throw UnreadableJournal("the restore journal's server is not text");

        if (put_enable_back) settings.write("enabled", enabled);
        settings.write("server", server);
        settings.notify();
    }
    journal.clear();
}

bool ProxyLease::release_loopback(const std::function<bool(int port)>& ours) {
    SettingsSnapshot now = settings.read();
    if (!equals_one(now.enabled)) return false;
    const std::optional<int> port = loopback_port(now.server);
    if (!port || !ours(*port)) return false;
    settings.write("enabled", Json(0));
    settings.notify();
    return true;
}

}  // namespace kestrune::platform::windows
