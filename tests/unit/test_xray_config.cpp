/*
 * Checks how a vless link is parsed and turned into an Xray configuration document. Link tests
 * feed accepted and refused links to parse_link or xray_config and look at the normalised result
 * or the error. Document tests compare the generated JSON with exact text, with a stored fixture,
 * or member by member. Because the text comparisons include key order, moving a member in the
 * generator breaks them even when the meaning is the same.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "base/errors.hpp"
#include "core/xray_config.hpp"

using namespace kestrune;

namespace {

// Already in the normal form, lower case with hyphens, so it serves both as input and as the
// expected id for the differently written variants.
const std::string UUID = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d";
// The smallest option set that is accepted: rows further down show that each of these four is
// required. Optional settings therefore take their defaults in links built from it.
const std::string OPTIONS = "security=reality&type=tcp&sni=www.example.com&pbk=PUBKEY";

// The authority goes in verbatim, user part included, so a caller can pass a malformed one such as
// "host:443" without a user.
std::string link_with(const std::string& authority, const std::string& query = OPTIONS) {
    return "vless://" + authority + "?" + query + "#node";
}

// This and the two helpers below return references into doc, so the document must outlive whatever
// is bound to them.
const Json& outbound(const Json& doc) { return doc["outbounds"][0]; }
const Json& reality(const Json& doc) { return outbound(doc)["streamSettings"]["realitySettings"]; }
const Json& server(const Json& doc) { return outbound(doc)["settings"]["vnext"][0]; }

std::string read_fixture(const std::string& name) {
    std::ifstream in(std::string(KESTRUNE_SOURCE_DIR) + "/tests/fixtures/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // Line ends at the end of the fixture are dropped because dump_json is compared as one line
    // without any. A file that cannot be opened yields an empty string, so the comparison fails.
    std::string s = text.str();
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

}  // namespace

TEST(NodeLink, NormalisesHostPortAndUser) {
    struct Case {
        std::string link;
        std::string host;
        int port;
        std::string id;
    } cases[] = {
        {"VLESS://" + UUID + "@Example.COM:443?" + OPTIONS, "example.com", 443, UUID},
        {link_with(UUID + "@[2001:DB8::1]:443"), "2001:db8::1", 443, UUID},
        {link_with(UUID + "@host:0443"), "host", 443, UUID},
        {link_with(UUID + "@host:65535"), "host", 65535, UUID},
        {link_with("{0A1B2C3D4E5F6A7B8C9D0E1F2A3B4C5D}@host:1"), "host", 1, UUID},
        {link_with("0A1B2C3D-4E5F6A7B8C9D0E1F2A3B4C5D@host:1"), "host", 1, UUID},
        {" \t\x01" + link_with(UUID + "@ho\nst:44\r3"), "host", 443, UUID},  // leading controls, inner CR/LF/tab
        {"vless://" + UUID + "@host:443/some/path?" + OPTIONS, "host", 443, UUID},
        {"vless://x@" + UUID + "@host:443?" + OPTIONS, "", 0, ""},  // the last "@" splits: user "x@..." is no UUID
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        // An empty id marks a link that must be refused; its host and port are not looked at.
        if (c.id.empty()) {
            EXPECT_THROW(parse_link(c.link), std::runtime_error);
            continue;
        }
        // The results are read from the built document, so both parsing and output are covered.
        // For example, port "0443" must come out as the number 443, and a UUID in braces, in upper
        // case and without hyphens must come out regrouped in lower case.
        Json doc = xray_config(c.link, 1080);
        EXPECT_EQ(server(doc)["address"], c.host);
        EXPECT_EQ(server(doc)["port"], c.port);
        EXPECT_EQ(server(doc)["users"][0]["id"], c.id);
    }
}

TEST(NodeLink, RefusesEveryFailedCheckWithOneCode) {
    // Many rows sit just beside an accepted value: port 65536 next to 65535, 31 or 33 hex digits
    // next to 32, and "TCP" next to "tcp", since option values are matched with their case.
    const std::string refused[] = {
        "",
        "not a link",
        "vmess://" + UUID + "@host:443?" + OPTIONS,
        "vless:" + UUID + "@host:443?" + OPTIONS,  // no authority
        link_with("host:443"),                     // no user part
        link_with("@host:443"),
        link_with(UUID.substr(1) + "@host:443"),  // 31 digits
        link_with(UUID + "0@host:443"),           // 33 digits
        link_with("g" + UUID.substr(1) + "@host:443"),
        link_with("%30" + UUID.substr(1) + "@host:443"),  // not decoded before the check
        link_with(UUID + ":@host:443"),                   // empty password
        link_with(UUID + ":secret@host:443"),
        link_with(UUID + "@:443"),
        link_with(UUID + "@[1.2.3.4]:443"),
        link_with(UUID + "@[2001:db8::1:443"),
        link_with(UUID + "@2001:db8::1]:443"),
        link_with(UUID + "@host"),
        link_with(UUID + "@host:"),
        link_with(UUID + "@host:0"),
        link_with(UUID + "@host:00000"),
        link_with(UUID + "@host:65536"),
        link_with(UUID + "@host:+443"),
        link_with(UUID + "@host:44a"),
        link_with(UUID + "@host:99999999999999999999"),
        link_with(UUID + "@host:443", "security=REALITY&type=tcp&sni=s&pbk=k"),
        link_with(UUID + "@host:443", "security=tls&type=tcp&sni=s&pbk=k"),
        link_with(UUID + "@host:443", "type=tcp&sni=s&pbk=k"),
        link_with(UUID + "@host:443", "security=reality&type=ws&sni=s&pbk=k"),
        link_with(UUID + "@host:443", "security=reality&type=TCP&sni=s&pbk=k"),
        link_with(UUID + "@host:443", "security=reality&type=tcp&sni=&pbk=k"),
        link_with(UUID + "@host:443", "security=reality&type=tcp&sni&pbk=k"),
        link_with(UUID + "@host:443", "security=reality&type=tcp&sni=s"),
        link_with(UUID + "@host:443", "security=reality;type=tcp;sni=s;pbk=k"),  // only "&" separates
        "vless://" + UUID + "@host:443#?" + OPTIONS,                             // the query is before the fragment
        std::string("vless://") + UUID +
            "@ho\xff"
            "st:443?" +
            OPTIONS,  // not UTF-8
    };
    for (const auto& link : refused) {
        SCOPED_TRACE(link);
        // Each link goes through both forms of xray_config, without routing and with it, so
        // neither can skip a check the other makes.
        for (int routed = 0; routed < 2; ++routed) {
            // The ClientError handler has to stay ahead of the std::runtime_error one, which would
            // otherwise also take any type derived from it and hide the difference.
            try {
                routed ? xray_config(link, 1, Routing(), 2, 3) : xray_config(link, 1);
                ADD_FAILURE() << "accepted";
            } catch (const ClientError&) {
                ADD_FAILURE() << "a ClientError, not a plain runtime error";
            } catch (const std::runtime_error& e) {
                // The text is the same for every row, so a caller learns that the link was refused
                // but not which check failed.
                EXPECT_STREQ(e.what(), "invalid_proxy_config");
            }
        }
    }
}

TEST(NodeLink, ReadsOptionsAsDecodedFirstValues) {
    // sni and fp each appear twice with different values, and the first must win: "a" and
    // "firefox". "+" decodes to a space, %2F to a slash, and the unknown option x is ignored.
    Json doc = xray_config(link_with(UUID + "@h:1",
                                     "security=reality&type=raw&sni=a&sni=b&pbk=k+ey&spx=%2F&"
                                     "sid=%zz&fp=firefox&flow=xtls-rprx-vision&fp=chrome&x=1"),
                           1);
    const Json& r = reality(doc);
    EXPECT_EQ(r["serverName"], "a");
    EXPECT_EQ(r["password"], "k ey");
    EXPECT_EQ(r["spiderX"], "/");
    EXPECT_EQ(r["shortId"], "%zz");  // an incomplete escape stays as written
    EXPECT_EQ(r["fingerprint"], "firefox");
    // The type is passed on as written: "raw" is accepted beside "tcp" and is not rewritten to it.
    EXPECT_EQ(outbound(doc)["streamSettings"]["network"], "raw");
    EXPECT_EQ(server(doc)["users"][0]["flow"], "xtls-rprx-vision");

    // With only the required options, the fingerprint falls back to "chrome", while flow, short id
    // and spider path become empty strings rather than being left out.
    Json defaults = xray_config(link_with(UUID + "@h:1"), 1);
    EXPECT_EQ(server(defaults)["users"][0]["flow"], "");
    EXPECT_EQ(reality(defaults)["fingerprint"], "chrome");
    EXPECT_EQ(reality(defaults)["shortId"], "");
    EXPECT_EQ(reality(defaults)["spiderX"], "");

    // %E4%B8 is the start of a three-byte UTF-8 sequence whose last byte is missing. The two bytes
    // together give one replacement character, and the link is still accepted. %C3%A9 is complete
    // and decodes to é.
    Json replaced = xray_config(link_with(UUID + "@h:1", "security=reality&type=tcp&sni=s&pbk=%E4%B8&spx=%C3%A9"), 1);
    EXPECT_EQ(reality(replaced)["password"], "\uFFFD");
    EXPECT_EQ(reality(replaced)["spiderX"], "é");
}

TEST(NodeLink, ExposesTheNormalisedMembers) {
    NodeLink n = parse_link("vless://" + UUID + "@[2001:DB8::1]:0443?" + OPTIONS + "&sid=ab#%E8%8A%82%E7%82%B9");
    EXPECT_EQ(n.host, "2001:db8::1");
    EXPECT_EQ(n.port, 443);
    // The host is stored without brackets, and endpoint() puts them back for an IPv6 address,
    // where the colons would otherwise run into the port. A plain name, as in the last check, gets
    // none.
    EXPECT_EQ(n.endpoint(), "[2001:db8::1]:443");
    EXPECT_EQ(n.sni, "www.example.com");
    EXPECT_EQ(n.pbk, "PUBKEY");
    EXPECT_EQ(n.sid, "ab");
    // Unlike option values, the fragment keeps its percent escapes; decoding is left to whoever
    // uses it.
    EXPECT_EQ(n.fragment, "%E8%8A%82%E7%82%B9");
    EXPECT_EQ(parse_link(link_with(UUID + "@Host.Example:8443")).endpoint(), "host.example:8443");
}

TEST(CoreConfig, WithoutRoutingIsOneInboundAndTheProxy) {
    // The full text also proves what is absent: no routing or api section, no probe, and no tag on
    // the inbound.
    EXPECT_EQ(
        dump_json(xray_config(link_with(UUID + "@h.example:443"), 10808)),
        R"({"log": {"loglevel": "none"}, )"
        R"("inbounds": [{"listen": "127.0.0.1", "port": 10808, "protocol": "http"}], )"
        R"("outbounds": [{"tag": "proxy", "protocol": "vless", "settings": {"vnext": [{"address": "h.example", )"
        R"("port": 443, "users": [{"id": ")" +
            UUID +
            R"(", "encryption": "none", "flow": ""}]}]}, )"
            R"("streamSettings": {"network": "tcp", "security": "reality", "realitySettings": {"fingerprint": )"
            R"("chrome", "serverName": "www.example.com", "password": "PUBKEY", "shortId": "", "spiderX": ""}}}]})");
}

TEST(CoreConfig, WithRoutingMatchesTheCheckedFixture) {
    // Combines the normalisations in one link: scheme and host in mixed case, a braced UUID, a
    // leading zero in the port, an ignored path, a repeated sni, a "+" in the key and an unknown
    // option.
    const std::string link =
        "VLESS://{0A1B2C3D4E5F6A7B8C9D0E1F2A3B4C5D}@Node.Example.COM:0443/ignored"
        "?security=reality&type=raw&sni=cdn.example.net&sni=other&pbk=pub+key&sid=6ba85179"
        "&spx=%2F%E8%B7%AF&flow=xtls-rprx-vision&unknown=1#%E9%A6%99%E6%B8%AF";
    Routing routing = Routing::from_data(
        Json{{"mode", "whitelist"}, {"direct", {"Bücher.de", "intranet.corp"}}, {"block", {"ads.example"}}});
    // The last two ports are the api port and then the probe port, so 20003 belongs to the api and
    // 20002 to the probe inbound. Swapping them still compiles.
    EXPECT_EQ(dump_json(xray_config(link, 20001, routing, 20003, 20002)), read_fixture("core_config_routed.json"));
}

TEST(CoreConfig, GlobalRoutingWithEmptyListsKeepsTheProbePath) {
    Json doc = xray_config(link_with(UUID + "@h:443"), 1, Routing(), 3, 2);
    EXPECT_EQ(doc["routing"]["domainStrategy"], "AsIs");
    // Empty lists add no rules of their own, so the probe rule stands alone, tying the probe
    // inbound to the probe outbound.
    EXPECT_EQ(dump_json(doc["routing"]["rules"]),
              R"([{"type": "field", "inboundTag": ["probe"], "outboundTag": "probe"}])");
    // ASSERT stops the test here, because the lines below index into the array and need the second
    // entry to exist.
    ASSERT_EQ(doc["inbounds"].size(), 2u);
    EXPECT_EQ(doc["inbounds"][1]["tag"], "probe");
    EXPECT_EQ(doc["inbounds"][1]["port"], 2);
    ASSERT_EQ(doc["outbounds"].size(), 4u);
    // A copy, so that its tag can be changed to "proxy" and the rest compared with the first
    // outbound. The probe thus has to use the same server and settings as real traffic, or its
    // result would say nothing about the proxy.
    Json probe = doc["outbounds"][3];
    EXPECT_EQ(probe.begin().key(), "tag");
    EXPECT_EQ(probe["tag"], "probe");
    probe["tag"] = "proxy";
    EXPECT_EQ(probe, doc["outbounds"][0]);  // every other member the same
    EXPECT_EQ(doc["api"]["listen"], "127.0.0.1:3");

    // The optional form picks either document.
    EXPECT_EQ(xray_config(link_with(UUID + "@h:443"), 1, std::optional<Routing>(), 0, 0),
              xray_config(link_with(UUID + "@h:443"), 1));
}
