#pragma once

// Refusing cross-site browser requests. A page of another site can make the browser send a form
// POST to /rpc, load /api/attachment/{id} or open /ws/user/{id} with the signed-in person's
// credentials (basic auth, cookies); the front proxy would add that person's identity and the
// backend would act in their name. Browsers say where such a request comes from: `Origin` on
// every POST, CORS request and WebSocket handshake, `Sec-Fetch-Site` on every request of a
// recent browser. Programs (curl, the tests, other services) send neither and pass.
//
// The rule is same-origin, not same-site: the Origin's host and port must be those of the Host
// the browser addressed (as the front proxy passes it in X-Forwarded-Host, else in Host), so a
// page on another host of the same registrable domain (files.example.com against
// chat.example.com) is refused like any other site; such hosts go in the allowed origins. The
// scheme only gives the default port (80, 443): the server behind its front proxy cannot tell
// which scheme the browser used.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "routes/http_message.hpp"

namespace orvo {

// Origins the operator allows besides the request's own, each in canonical form
// (canonical_origin).
using AllowedOrigins = std::vector<std::string>;

// The headers the decision reads, each the first occurrence as it came (absent when missing).
struct SiteHeaders {
    std::optional<std::string_view> origin;
    std::optional<std::string_view> sec_fetch_site;
    std::optional<std::string_view> host;
    std::optional<std::string_view> forwarded_host;
};

SiteHeaders site_headers(const Request& request);

// `scheme://host[:port]` with scheme and host in lower case and the port left out when it is the
// scheme's default (http and ws 80, https and wss 443); bracketed IPv6 hosts are kept as written
// (lower-cased). Nothing for anything else: "null", a path, user information, a query, an empty
// host, a port that is not a number up to 65535, bytes outside 0x21..0x7E.
std::optional<std::string> canonical_origin(std::string_view text);

// True when the request comes from a browser page of another origin and must be refused:
//
// - With an `Origin` header: unless its canonical form is one of `allowed`, the request is
//   cross-site when the Origin does not parse (including "null", sent by sandboxed frames and
//   after cross-site redirects), when the site is unknown (no usable X-Forwarded-Host nor Host),
//   or when host or port differ from the site's. The site is the first entry of the first
//   X-Forwarded-Host (the host the browser asked the outermost proxy for), else Host; a site
//   without a port matches only an Origin on its scheme's default port. Hosts compare without
//   regard to case.
// - Without one: when `Sec-Fetch-Site` says "cross-site" or "same-site" (the latter is another
//   origin of the same site, say another port of the same host). "same-origin" and "none" (an
//   address typed or bookmarked) pass, as do requests with neither header. Without an Origin the
//   page's origin is unknown, so the allowed origins do not help here (an embedding page loads
//   attachments with fetch, which sends one).
bool is_cross_site(const SiteHeaders& headers, const AllowedOrigins& allowed);

// The body of the 403 answer.
inline constexpr std::string_view cross_site_refusal_text = "cross-site request refused";

}  // namespace orvo
