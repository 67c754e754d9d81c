/*
 * Checks how a proxy configuration becomes a list of nodes. Each test builds links with link(),
 * wraps them with config_of() and passes them to catalogue(), which skips unusable entries, merges
 * links to the same server and fails when nothing is left. The remaining tests look at what a node
 * carries: a stable id, a normalised endpoint, a cleaned label and the original link, which must
 * stay out of printed output.
 */
#include "core/nodes.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "base/errors.hpp"

namespace kestrune {
namespace {

const std::string UUID = "0f8b3c2e-1d4a-4e5b-9c6d-7a8b9c0d1e2f";

// The fragment is optional because a missing one and an empty one make different links: nullopt
// adds nothing, "" adds a bare "#". Anything in extra follows the standard parameters, so a
// repeated name there is the second occurrence.
std::string link(const std::string& host_port = "example.com:443", const std::string& extra = "",
                 const std::optional<std::string>& fragment = std::nullopt, const std::string& user = UUID) {
    std::string text =
        "vless://" + user + "@" + host_port + "?security=reality&type=tcp&sni=a.example&pbk=KEY&sid=ab" + extra;
    if (fragment) text += "#" + *fragment;
    return text;
}

// Takes any Json, not just an array, so that malformed values for nodes can be passed too.
Json config_of(const Json& links) { return Json{{"type", "vless-reality"}, {"nodes", links}}; }

// Every refusal has the same code and status 0. The exception is caught by hand to check both, and
// the configuration is printed if it was accepted.
void expect_invalid(const Json& config) {
    try {
        catalogue(config);
        ADD_FAILURE() << "accepted " << config.dump();
    } catch (const ClientError& e) {
        EXPECT_EQ(e.code(), "invalid_proxy_config");
        EXPECT_EQ(e.status(), 0);
    }
}

TEST(Catalogue, RefusesMalformedConfigurations) {
    for (const Json& config : {
             Json::array({link()}),                                                       // not an object
             Json{{"type", "vmess"}, {"nodes", Json::array({link()})}},                   // another type
             Json{{"nodes", Json::array({link()})}},                                      // no type
             config_of(link()),                                                           // nodes not an array
             Json{{"type", "vless-reality"}},                                             // neither nodes nor uri
             Json{{"type", "vless-reality"}, {"uri", 5}},                                 // uri not text
             Json{{"type", "vless-reality"}, {"nodes", Json::array()}, {"uri", link()}},  // empty list wins
             config_of(Json::array({"vless://nonsense", 7, nullptr})),                    // nothing usable
         }) {
        expect_invalid(config);
    }
}

// A null list counts as absent, unlike an empty one, which is refused even when a uri is present.
TEST(Catalogue, UriIsTheFallbackForAbsentOrNullNodes) {
    for (const Json& config : {Json{{"type", "vless-reality"}, {"uri", link()}},
                               Json{{"type", "vless-reality"}, {"nodes", nullptr}, {"uri", link()}}}) {
        const auto nodes = catalogue(config);
        ASSERT_EQ(nodes.size(), 1u);
        EXPECT_EQ(nodes[0].uri, link());
    }
}

TEST(Catalogue, IdentityIsStableAndCoversOnlyServerParameters) {
    const auto nodes = catalogue(config_of(Json::array({
        link("example.com:443", "", "first"),
        // Another user id, flow, fingerprint, type, spiderX and label: the same server.
        link("EXAMPLE.com:0443", "&flow=xtls-rprx-vision&fp=firefox&spx=%2F", "second",
             "ffffffff-ffff-ffff-ffff-ffffffffffff"),
        link("example.com:443", "&sid=cd", "other short id"),  // first sid counts: still "ab"
        "vless://" + UUID + "@example.com:443?security=reality&type=raw&sni=a.example&pbk=KEY#no sid",
    })));
    // The first three links share host, port, sni, key and short id once the host is lowered and
    // 0443 is read as 443, so they merge. The fourth has no sid and is a server of its own.
    ASSERT_EQ(nodes.size(), 2u);
    // SHA-256 of "example.com:443|a.example|KEY|ab", fixed so that saved choices keep working.
    EXPECT_EQ(nodes[0].id, "f20931a6b3838e69a6e03221eab325b78c202f0aecd6aeb42296eaea8adcbead");
    // When links merge, the first one supplies the label and the uri, and the uri is kept exactly
    // as given.
    EXPECT_EQ(nodes[0].label, "first");
    EXPECT_EQ(nodes[0].uri, link("example.com:443", "", "first"));
    EXPECT_EQ(nodes[0].endpoint, "example.com:443");
    EXPECT_EQ(nodes[1].label, "no sid");
    EXPECT_NE(nodes[1].id, nodes[0].id);
    EXPECT_EQ(nodes[1].id.size(), 64u);
}

TEST(Catalogue, EndpointForm) {
    struct Case {
        std::string host_port;
        std::string endpoint;
    };
    // An IPv6 host gets its brackets back, so the port can still be told apart from the address.
    for (const Case& c : {Case{"[2001:DB8::1]:443", "[2001:db8::1]:443"}, Case{"10.0.0.1:8443", "10.0.0.1:8443"},
                          Case{"Node.Example.COM:00443", "node.example.com:443"}}) {
        const auto nodes = catalogue(config_of(Json::array({link(c.host_port)})));
        EXPECT_EQ(nodes.at(0).endpoint, c.endpoint);
        EXPECT_EQ(nodes.at(0).label, c.endpoint);  // no fragment
    }
}

TEST(Catalogue, LabelCleanUp) {
    struct Case {
        std::optional<std::string> fragment;
        std::string label;
    };
    // Longer than the 64 code points a label may have.
    const std::string hundred(100, 'x');
    for (const Case& c : std::vector<Case>{
             {"Tokyo%201", "Tokyo 1"},
             {"A+B", "A+B"},  // "+" stays
             {"%E4%B8%9C%E4%BA%AC", "东京"},
             {"a%09b", "ab"},                                                   // tab
             {"a%E2%80%8Bb", "ab"},                                             // zero-width space (Cf)
             {"%E3%80%80Osaka%E3%80%80", "Osaka"},                              // ideographic space (Zs)
             {"a%E2%80%A8b%E2%80%A9c", "abc"},                                  // line and paragraph separators
             {"%EE%80%80x", "x"},                                               // private use
             {"%F0%9F%87%AF%F0%9F%87%B5 Japan", "\U0001F1EF\U0001F1F5 Japan"},  // flags survive
             {"%FFok", "\uFFFDok"},                                             // invalid UTF-8
             {"   padded  ", "padded"},
             {hundred, std::string(64, 'x')},
             {"", "example.com:443"},
             {"%20%E2%80%8B%20", "example.com:443"},  // nothing printable left
             {std::nullopt, "example.com:443"},
         }) {
        // Unwanted characters are removed and the ends trimmed, and the endpoint stands in if
        // nothing remains. "%20%E2%80%8B%20" loses its zero-width space, then both blanks, and so
        // ends up as example.com:443.
        const auto nodes = catalogue(config_of(Json::array({link("example.com:443", "", c.fragment)})));
        EXPECT_EQ(nodes.at(0).label, c.label) << c.fragment.value_or("(none)");
    }
    // The cut counts code points, not bytes.
    std::string wide;
    // Each character is 3 bytes once decoded, so the 64 that are kept take 192 bytes; a cut at 64
    // bytes would fall inside a character.
    for (int i = 0; i < 70; ++i) wide += "%E4%B8%AD";
    std::string sixty_four;
    for (int i = 0; i < 64; ++i) sixty_four += "中";
    EXPECT_EQ(catalogue(config_of(Json::array({link("example.com:443", "", wide)}))).at(0).label, sixty_four);
}

TEST(Catalogue, LimitsOnEntriesAndLinkLength) {
    // Only the first 32 entries are read, even when all of them are refused.
    Json refused_then_good = Json::array();
    for (int i = 0; i < 32; ++i) refused_then_good.push_back("vless://bad");
    // These eight are usable but sit at positions 33 to 40, past the cut, so the whole
    // configuration is refused.
    for (int i = 0; i < 8; ++i) refused_then_good.push_back(link("h" + std::to_string(i) + ".example:443"));
    expect_invalid(config_of(refused_then_good));

    Json many = Json::array();
    for (int i = 0; i < 40; ++i) many.push_back(link("h" + std::to_string(i) + ".example:443"));
    const auto nodes = catalogue(config_of(many));
    ASSERT_EQ(nodes.size(), 32u);
    // Entries h0 to h31 are kept, in the order given.
    EXPECT_EQ(nodes.back().endpoint, "h31.example:443");

    const std::string base = link() + "&pad=";
    // Pads the link to exactly 8192 characters; the next line goes one past the limit.
    const std::string at_limit = base + std::string(8192 - base.size(), 'p');
    const std::string over = at_limit + "p";
    EXPECT_EQ(catalogue(config_of(Json::array({at_limit}))).size(), 1u);
    expect_invalid(config_of(Json::array({over})));
    // Characters, not bytes: 8,192 characters of which some take several bytes still count.
    const std::string wide_base = link() + "#";
    std::string wide = wide_base;
    while (wide.size() < 8192 - 2) wide += "x";
    // The loop stops at 8190 bytes, so this makes 8193 bytes: over the limit if bytes were
    // counted, under it in characters.
    wide += "中";  // 3 bytes, 1 character: 8,191 characters in all
    ASSERT_GT(wide.size(), 8192u);
    EXPECT_EQ(catalogue(config_of(Json::array({wide}))).size(), 1u);
}

TEST(Catalogue, PrintingANodeLeavesTheLinkOut) {
    const auto nodes = catalogue(config_of(Json::array({link("example.com:443", "", "label")})));
    std::ostringstream out;
    out << nodes.at(0);
    // The node's uri contains both the user id and the key, so printing that field would be caught
    // by these two checks. The label must still appear.
    EXPECT_EQ(out.str().find(UUID), std::string::npos);
    EXPECT_EQ(out.str().find("KEY"), std::string::npos);
    EXPECT_NE(out.str().find("label"), std::string::npos);
}

}  // namespace
}  // namespace kestrune
