/*
 * Pins down when a request counts as coming from another site, and how the text of an origin is
 * brought to one canonical form. The decision is tested on plain header values, without a real
 * request: tables of cases go through one helper that compares is_cross_site with the expected
 * answer. The tables build on each other: Origin against Host, then the forwarded host, then
 * Sec-Fetch-Site when there is no Origin, then a list of allowed origins. The last test covers the
 * step before the decision, in which site_headers picks those values out of a request.
 */
#include <gtest/gtest.h>

#include "routes/cross_site.hpp"

namespace orvo {
namespace {

// A default port goes only with its own scheme: https loses :443 but keeps :80. The port is
// limited in digits as well as in value, so 0065535 is refused although it equals the largest
// port, and 65536 is one too many. An origin ends after host and port, so even a bare trailing
// slash is refused.
TEST(CanonicalOrigin, Forms) {
    // {text, canonical or "" for none}
    const std::vector<std::pair<std::string, std::string>> cases{
        {"http://chat.example.com", "http://chat.example.com"},
        {"HTTPS://Chat.Example.COM", "https://chat.example.com"},
        {"http://chat.example.com:80", "http://chat.example.com"},
        {"https://chat.example.com:443", "https://chat.example.com"},
        {"https://chat.example.com:80", "https://chat.example.com:80"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"http://[::1]:8080", "http://[::1]:8080"},
        {"http://[FE80::1]", "http://[fe80::1]"},
        {"ws://a:80", "ws://a"},
        {"wss://a:443", "wss://a"},
        {"chrome-extension://abcdef", "chrome-extension://abcdef"},
        {"http://a:0065535", ""},  // more than five digits
        {"http://a:65536", ""},
        {"http://a:", ""},
        {"http://a:x", ""},
        {"null", ""},
        {"", ""},
        {"http://", ""},
        {"http:/a", ""},
        {"://a", ""},
        {"1http://a", ""},
        {"http://a/", ""},
        {"http://a/path", ""},
        {"http://a?q", ""},
        {"http://a#f", ""},
        {"http://user@a", ""},
        {"http://a b", ""},
        {"http://a\tb", ""},
        {"http://caf\xC3\xA9.example", ""},
        {"http://[::1", ""},
        {"http://[::1]x", ""},
        {"http://[zz::1]", ""},
        {"http://a http://b", ""},
    };
    for (const auto& [text, canonical] : cases) {
        SCOPED_TRACE(text);
        const auto result = canonical_origin(text);
        if (canonical.empty()) {
            // The dereference runs only when the expectation fails, which is when result holds a
            // value to show.
            EXPECT_FALSE(result) << *result;
        } else {
            // ASSERT leaves the test here, so the next line never dereferences an empty result.
            ASSERT_TRUE(result);
            EXPECT_EQ(*result, canonical);
        }
    }
}

struct Case {
    const char* what;
    // In the tables the four values stand in the order Origin, Sec-Fetch-Site, Host,
    // X-Forwarded-Host. An absent header is {}, which differs from "": without an Origin a request
    // may pass, with an empty one it is cross-site.
    SiteHeaders headers;
    bool cross_site;
};

// Every row fails at the same source line, so the trace is what names the row. EXPECT lets the
// remaining rows run after a failure.
void check(const std::vector<Case>& cases, const AllowedOrigins& allowed = {}) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(is_cross_site(c.headers, allowed), c.cross_site);
    }
}

TEST(CrossSite, OriginAgainstHost) {
    check({
        {"no header at all: a program", {}, false},
        {"same host, default port", {"http://chat.example.com", {}, "chat.example.com", {}}, false},
        {"https page, Host without port",
         {"https://chat.example.com", {}, "chat.example.com", {}},
         false},
        {"same host and port", {"http://127.0.0.1:8080", {}, "127.0.0.1:8080", {}}, false},
        {"host case differs", {"http://chat.example.com", {}, "Chat.Example.COM", {}}, false},
        {"Host names the default port",
         {"https://chat.example.com", {}, "chat.example.com:443", {}},
         false},
        {"Origin names the default port", {"http://a:80", {}, "a", {}}, false},
        {"IPv6 host", {"http://[::1]:8080", {}, "[::1]:8080", {}}, false},
        {"IPv6 host, other port", {"http://[::1]:9090", {}, "[::1]:8080", {}}, true},
        {"IPv6 against IPv4", {"http://[::1]:8080", {}, "127.0.0.1:8080", {}}, true},
        {"another port", {"http://127.0.0.1:9090", {}, "127.0.0.1:8080", {}}, true},
        {"port in Origin only", {"http://127.0.0.1:8080", {}, "127.0.0.1", {}}, true},
        {"port in Host only", {"http://127.0.0.1", {}, "127.0.0.1:8080", {}}, true},
        {"Host on 443, plain-HTTP page",
         {"http://chat.example.com", {}, "chat.example.com:443", {}},
         true},
        {"another host", {"https://evil.example", {}, "chat.example.com", {}}, true},
        {"same site, another host",
         {"https://files.example.com", {}, "chat.example.com", {}},
         true},
        {"suffix trick",
         {"https://chat.example.com.evil.example", {}, "chat.example.com", {}},
         true},
        {"null origin (sandboxed frame)", {"null", {}, "chat.example.com", {}}, true},
        {"malformed origin", {"http://chat.example.com/", {}, "chat.example.com", {}}, true},
        {"empty origin", {"", {}, "chat.example.com", {}}, true},
        {"no Host", {"http://chat.example.com", {}, {}, {}}, true},
        {"malformed Host", {"http://chat.example.com", {}, "chat.example.com:x", {}}, true},
        {"Host with spaces around it", {"http://a", {}, " a ", {}}, false},
    });
}

TEST(CrossSite, ForwardedHost) {
    check({
        {"forwarded host wins over Host",
         {"http://127.0.0.1:8080", {}, "localhost", "127.0.0.1:8080"},
         false},
        {"Host alone would match, forwarded host does not",
         {"http://localhost", {}, "localhost", "chat.example.com"},
         true},
        {"several: the first counts",
         {"https://chat.example.com", {}, "ui", "chat.example.com, inner.proxy:8000"},
         false},
        {"several: a later one does not count",
         {"http://inner.proxy:8000", {}, "ui", "chat.example.com, inner.proxy:8000"},
         true},
        {"empty forwarded host: Host counts", {"http://a", {}, "a", ""}, false},
        {"malformed forwarded host: no fallback to Host", {"http://a", {}, "a", "a/b"}, true},
    });
}

// Sec-Fetch-Site matters only when Origin is absent; the last two rows set the two against each
// other and Origin wins both times. Of the values tested, cross-site and same-site are foreign,
// and an unknown one passes.
TEST(CrossSite, SecFetchSiteWithoutOrigin) {
    check({
        {"cross-site", {{}, "cross-site", "chat.example.com", {}}, true},
        {"cross-site, other case", {{}, "Cross-Site", "chat.example.com", {}}, true},
        {"same-site: another origin of the site", {{}, "same-site", "chat.example.com", {}}, true},
        {"unknown value", {{}, "cross-galaxy", "chat.example.com", {}}, false},
        {"same-origin", {{}, "same-origin", "chat.example.com", {}}, false},
        {"none (typed address, bookmark)", {{}, "none", "chat.example.com", {}}, false},
        {"no Host either", {{}, "same-origin", {}, {}}, false},
        {"a matching Origin decides", {"http://a", "cross-site", "a", {}}, false},
        {"a foreign Origin decides", {"http://b", "same-origin", "a", {}}, true},
    });
}

TEST(CrossSite, AllowedOrigins) {
    // The entries are in canonical form, and the request's Origin matches them whatever its case
    // or explicit default port. The list adds to the Host rule and does not replace it. Without an
    // Origin there is nothing to look up, so cross-site stays foreign.
    const AllowedOrigins allowed{"https://portal.example.com", "http://127.0.0.1:9090"};
    check(
        {
            {"allowed", {"https://portal.example.com", {}, "chat.example.com", {}}, false},
            {"allowed, other case and default port",
             {"HTTPS://Portal.Example.com:443", {}, "chat.example.com", {}},
             false},
            {"allowed, with a port", {"http://127.0.0.1:9090", {}, "127.0.0.1:8080", {}}, false},
            {"allowed even without Host", {"https://portal.example.com", {}, {}, {}}, false},
            {"scheme differs from the allowed one",
             {"http://portal.example.com", {}, "chat.example.com", {}},
             true},
            {"port differs from the allowed one",
             {"http://127.0.0.1:9091", {}, "127.0.0.1:8080", {}},
             true},
            {"not allowed", {"https://evil.example", {}, "chat.example.com", {}}, true},
            {"the request's own origin still passes",
             {"https://chat.example.com", {}, "chat.example.com", {}},
             false},
            {"no Origin, cross-site: the origin is unknown",
             {{}, "cross-site", "chat.example.com", {}},
             true},
        },
        allowed);
}

TEST(CrossSite, HeadersFromTheRequest) {
    // Unlike set, insert adds a second field when the name is already there, so the request really
    // holds two Origin and two X-Forwarded-Host fields. Names match in any case and the first
    // field is taken.
    Request request{http::verb::post, "/rpc", 11};
    request.insert("Origin", "http://one");
    request.insert("origin", "http://two");
    request.insert("HOST", "one");
    request.insert("Sec-Fetch-Site", "same-origin");
    request.insert("X-Forwarded-Host", "first");
    request.insert("x-forwarded-host", "second");
    const SiteHeaders headers = site_headers(request);
    EXPECT_EQ(headers.origin, "http://one");
    EXPECT_EQ(headers.host, "one");
    EXPECT_EQ(headers.sec_fetch_site, "same-origin");
    EXPECT_EQ(headers.forwarded_host, "first");
    // An absent header must come out as nullopt and not as empty text, because is_cross_site
    // answers differently for the two.
    EXPECT_EQ(site_headers(Request{}).origin, std::nullopt);
}

}  // namespace
}  // namespace orvo
