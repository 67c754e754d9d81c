/*
 * Points the primary network service's HTTP and HTTPS proxies at a loopback port and later takes
 * back only what still points there. Applying reads a snapshot through MacSettings, journals the
 * service, its original values and the endpoint, and then has the helper replace the values.
 * Restoring works from the journal alone, so a new object can undo what an earlier one applied,
 * while is_current relies on the service that apply remembered in the same object.
 */
#include <array>

#include "base/errors.hpp"
#include "platform/macos/mac_proxy.hpp"

namespace kestrune::platform::macos {
namespace {

// Equality of values the helper reports: members in any order, and an integer never equals a
// fraction or a boolean.
bool same(const Json& a, const Json& b) {
    if (a.is_object() || b.is_object()) {
        if (!a.is_object() || !b.is_object() || a.size() != b.size()) return false;
        // With equal sizes, finding each key of `a` in `b` proves the key sets equal, so one
        // direction is enough.
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !same(it.value(), *other)) return false;
        }
        return true;
    }
    if (a.is_array() || b.is_array()) {
        if (!a.is_array() || !b.is_array() || a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same(a[i], b[i])) return false;
        return true;
    }
    if (a.is_number() && b.is_number() && is_integer(a) != is_integer(b)) return false;
    return a == b;
}

// The reference points into `record`, which must outlive it.
const Json& member(const Json& record, const char* name) {
    auto it = record.find(name);
    if (it == record.end()) throw UnreadableJournal(std::string("the restore journal has no ") + name);
    return *it;
}

// A missing or non-boolean member counts as false here; is_current is stricter and wants an
// explicit false.
bool is_true(const Json& snapshot, const char* name) {
    auto it = snapshot.find(name);
    return it != snapshot.end() && it->is_boolean() && it->get<bool>();
}

const Json& values_of(const Json& snapshot) {
    auto it = snapshot.find("values");
    if (it == snapshot.end() || !it->is_object()) throw ValueError("the helper's snapshot has no values");
    return *it;
}

}  // namespace

Json proxy_values(const std::string& endpoint) {
    auto colon = endpoint.find(':');
    std::string host = endpoint.substr(0, colon);
    std::string port_text = colon == std::string::npos ? std::string() : endpoint.substr(colon + 1);
    long port = 0;
    bool valid = host == "127.0.0.1" && !port_text.empty();
    for (char c : port_text) {
        if (c < '0' || c > '9') {
            valid = false;
            break;
        }
        port = port * 10 + (c - '0');
        // Tested after each digit so that a long text cannot overflow: `port` is at most 65535
        // before a step and so at most 655359 after it. Leading zeros pass, "0080" being 80.
        if (port > 65535) {
            valid = false;
            break;
        }
    }
    if (!valid || port < 1) throw ValueError("Invalid loopback proxy endpoint");
    Json values = Json::object();
    values["HTTPEnable"] = 1;
    values["HTTPProxy"] = "127.0.0.1";
    values["HTTPPort"] = port;
    values["HTTPSEnable"] = 1;
    values["HTTPSProxy"] = "127.0.0.1";
    values["HTTPSPort"] = port;
    return values;
}

Json restored_values(const Json& current, const Json& applied, const Json* original) {
    Json updated = current;
    static const std::array<const char*, 2> prefixes = {"HTTP", "HTTPS"};
    for (const std::string prefix : prefixes) {
        const std::string host = prefix + "Proxy", port = prefix + "Port", enable = prefix + "Enable";
        auto matches = [&](const std::string& key) {
            // Compares with `current`, not `updated`, so keys already put back do not disturb the
            // later tests.
            return current.contains(key) && applied.contains(key) && same(current[key], applied[key]);
        };
        if (!matches(host) || !matches(port)) continue;  // pointed elsewhere: the user's now
        // Asked only once a prefix is still ours: a damaged original does no harm when nothing has
        // to be put back.
        if (!original || !original->is_object()) throw ValueError("the restore journal's original is not an object");
        for (const std::string& key : {host, port, enable}) {
            // Host and port are known to match, so this decides about the enable key: if it was
            // set to 0 meanwhile, the 0 stays while host and port go back.
            if (!matches(key)) continue;
            updated.erase(key);
            if (original->contains(key)) updated[key] = (*original)[key];
        }
    }
    return updated;
}

MacProxyLease::MacProxyLease(MacSettings& settings, ProtectedFile journal)
    : settings(settings), journal(std::move(journal)) {}

void MacProxyLease::apply(const std::string& endpoint) {
    auto primary = settings.primary();
    if (!primary) fail(Code::mac_network_service_unavailable);
    auto snapshot = settings.read(*primary);
    if (!snapshot) fail(Code::mac_network_service_unavailable);
    if (is_true(*snapshot, "automatic")) fail(Code::proxy_pac);
    // Computed before the journal is written, so an invalid endpoint throws with nothing changed.
    Json applied = proxy_values(endpoint);

    Json record = Json::object();
    record["service"] = *primary;
    record["original"] = values_of(*snapshot);
    record["endpoint"] = endpoint;
    // Must come before the replace: if the client ends between the two, restore still finds the
    // original values. If the replace never took place, restore finds nothing of ours to change
    // and just clears the journal.
    journal.write(record);

    settings.replace(*primary, *snapshot, applied);
    // Set last, so a first apply that fails leaves is_current false.
    service = *primary;
}

bool MacProxyLease::is_current(const std::string& endpoint) {
    if (!service) return false;
    auto primary = settings.primary();
    // A change of primary service, from Ethernet to Wi-Fi say, makes the lease not current even
    // when the old service still holds our values.
    if (!primary || !same(*primary, *service)) return false;
    auto snapshot = settings.read(*service);
    if (!snapshot || snapshot->empty()) return false;
    auto automatic = snapshot->find("automatic");
    if (automatic == snapshot->end() || *automatic != false) return false;
    auto values = snapshot->find("values");
    // The whole object has to match: one key more than the six applied, or one fewer, is not
    // current.
    return values != snapshot->end() && same(*values, proxy_values(endpoint));
}

void MacProxyLease::restore() {
    std::optional<Json> record;
    try {
        record = journal.read();
    } catch (const KindFailure& unreadable) {
        throw UnreadableJournal(unreadable.what());  // not a file of ours, or not JSON
    }
    // No journal means nothing to undo, and the helper is not asked at all.
    if (!record) return;
    if (!record->is_object()) throw UnreadableJournal("the restore journal is not an object");

    const Json& journalled = member(*record, "service");
    auto snapshot = settings.read(journalled);
    // A service that can no longer be read has nothing to put back, so its journal is cleared all
    // the same.
    if (snapshot) {
        const Json& endpoint = member(*record, "endpoint");
        // What only the journal can get wrong is told apart from what the helper answered.
        Json applied;
        try {
            if (!endpoint.is_string()) throw ValueError("Invalid loopback proxy endpoint");
            applied = proxy_values(endpoint.get<std::string>());
        } catch (const ValueError& damaged) {
            throw UnreadableJournal(damaged.what());
        }
        // Stays outside the try blocks: a snapshot without values is the helper's error and must
        // not be reported as an unreadable journal.
        const Json& current = values_of(*snapshot);
        auto original = record->find("original");
        Json updated;
        try {
            updated = restored_values(current, applied, original == record->end() ? nullptr : &*original);
        } catch (const ValueError& damaged) {
            throw UnreadableJournal(damaged.what());
        }
        if (!same(updated, current)) settings.replace(journalled, *snapshot, updated);
    }
    // Reached only when nothing above threw, so a failed replace keeps the journal for another
    // attempt.
    journal.clear();
}

bool MacProxyLease::release_loopback(const std::function<bool(int port)>& ours) {
    auto primary = settings.primary();
    if (!primary) return false;
    auto snapshot = settings.read(*primary);
    if (!snapshot) return false;
    const Json& current = values_of(*snapshot);
    // A copy, because the untouched snapshot is sent along as the expected state.
    Json updated = current;
    static const std::array<const char*, 2> prefixes = {"HTTP", "HTTPS"};
    for (const std::string prefix : prefixes) {
        const auto host = current.find(prefix + "Proxy"), port = current.find(prefix + "Port"),
                   enable = current.find(prefix + "Enable");
        if (host == current.end() || port == current.end() || enable == current.end()) continue;
        // Strict by type through same(): an enable value of true or 1.0 does not count as on.
        if (!same(*enable, Json(1)) || !same(*host, Json("127.0.0.1"))) continue;
        const std::optional<std::int64_t> number = is_integer(*port) ? json_integer(*port) : std::nullopt;
        // The range is tested before the cast to int, and `ours` is asked only about ports from 1
        // to 65535.
        if (!number || *number < 1 || *number > 65535 || !ours(static_cast<int>(*number))) continue;
        updated[prefix + "Enable"] = 0;
    }
    if (same(updated, current)) return false;
    settings.replace(*primary, *snapshot, updated);
    return true;
}

}  // namespace kestrune::platform::macos
