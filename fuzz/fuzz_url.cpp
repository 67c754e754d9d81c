// The URL splitter and query decoding: no crash, decoded text always UTF-8, hosts lower case.
#include <cstdlib>
#include <string_view>

#include "base/utf8.hpp"
#include "core/url.hpp"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto parts = split_url(text)) {
        std::string_view host = parts->host;
        // Anything from a percent sign on, such as an IPv6 zone, may keep its case: "fe80::1%Eth0"
        // is checked as "fe80::1". Without a percent sign find returns npos and the whole host is
        // checked.
        host = host.substr(0, host.find('%'));
        for (char c : host)
            if (c >= 'A' && c <= 'Z') std::abort();
        for (char c : parts->scheme)
            if (c >= 'A' && c <= 'Z') std::abort();
        // The port is still text at this point and need not be a number; it just may not run on
        // into the path, query or fragment.
        if (parts->port && parts->port->find_first_of("/?#") != std::string::npos) std::abort();
    }
    // The same raw bytes serve as a query string, whether or not they split as a URL. Every field
    // must have a value, and no name may appear twice.
    auto fields = parse_query_first(text);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!utf8::valid(fields[i].first) || !utf8::valid(fields[i].second) || fields[i].second.empty()) std::abort();
        for (std::size_t j = 0; j < i; ++j)
            if (fields[j].first == fields[i].first) std::abort();
    }
    if (!utf8::valid(percent_decode(text, true))) std::abort();
    return 0;
}
