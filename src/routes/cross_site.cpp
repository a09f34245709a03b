/*
 * Decides from header text alone whether a request comes from a browser page of another origin.
 * site_headers takes views of four headers out of the request, and is_cross_site judges them: the
 * Origin is parsed, looked up among the allowed origins, then compared with the site the request
 * names. Origin and site go through the same authority parser, so both have lower-case hosts and
 * checked ports when they meet. Text that does not parse yields an empty optional, which the
 * decision turns into a refusal. No state is kept between calls.
 */
#include "routes/cross_site.hpp"

#include <algorithm>
#include <cstdint>

#include <boost/beast/core/string.hpp>

namespace orvo {

namespace {

// A host and its port as written after the scheme (or in Host): the host lower-cased,
// bracketed for IPv6; the port absent when none was written.
struct Authority {
    std::string host;
    std::optional<std::uint16_t> port;
};

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Folds ASCII letters only and leaves other bytes alone, so the result does not depend on the
// locale.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

// RFC 3986 scheme: a letter, then letters, digits, "+", "-", ".".
bool is_scheme(std::string_view text) {
    if (text.empty() || !is_alpha(text.front())) {
        return false;
    }
    return std::all_of(text.begin(), text.end(), [](char c) {
        return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
    });
}

// A registered name as browsers serialise it (IDNs arrive as punycode) or an IPv4 address.
bool is_reg_name(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
    });
}

// The inside of [...]: an IPv6 address (hex digits, colons, an embedded IPv4's dots).
bool is_ipv6_literal(std::string_view text) {
    return text.size() >= 2 && std::all_of(text.begin(), text.end(), [](char c) {
               return is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'f') || c == ':' || c == '.';
           });
}

// The five-character limit comes before the sum, so the largest value is 99999 and cannot overflow
// ahead of the range check. Leading zeros count towards the limit: "00080" gives 80, "000080"
// nothing.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), is_digit)) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (char c : text) {
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// host [":" port], where host is a registered name, an IPv4 address or a bracketed IPv6 one.
std::optional<Authority> parse_authority(std::string_view text) {
    std::string_view host;
    std::string_view rest;
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos || !is_ipv6_literal(text.substr(1, close - 1))) {
            return std::nullopt;
        }
        // The brackets stay part of the host: "[::1]:8080" gives host "[::1]" and rest ":8080".
        host = text.substr(0, close + 1);
        rest = text.substr(close + 1);
    } else {
        const std::size_t colon = text.find(':');
        host = text.substr(0, colon);
        // The colon stays in `rest`, so a bare colon is not taken for a missing port: "chat:"
        // leaves ":", whose empty port is refused.
        rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
        if (!is_reg_name(host)) {
            return std::nullopt;
        }
    }
    Authority authority{lowered(host), std::nullopt};
    if (!rest.empty()) {
        if (rest.front() != ':') {
            return std::nullopt;
        }
        authority.port = parse_port(rest.substr(1));
        if (!authority.port) {
            return std::nullopt;
        }
    }
    return authority;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") {
        return 80;
    }
    if (scheme == "https" || scheme == "wss") {
        return 443;
    }
    return std::nullopt;
}

struct ParsedOrigin {
    std::string scheme;
    Authority authority;  // the port absent when it is the scheme's default
};

std::optional<ParsedOrigin> parse_origin(std::string_view text) {
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7f; })) {
        return std::nullopt;
    }
    const std::size_t separator = text.find("://");
    if (separator == std::string_view::npos || !is_scheme(text.substr(0, separator))) {
        return std::nullopt;
    }
    ParsedOrigin origin{lowered(text.substr(0, separator)), {}};
    auto authority = parse_authority(text.substr(separator + 3));
    if (!authority) {
        return std::nullopt;
    }
    if (authority->port && authority->port == default_port(origin.scheme)) {
        authority->port.reset();
    }
    origin.authority = std::move(*authority);
    return origin;
}

// The host the browser addressed: the first entry of X-Forwarded-Host when it has one, else
// Host.
std::optional<Authority> request_site(const SiteHeaders& headers) {
    if (headers.forwarded_host) {
        const std::string_view first =
            trim_ows(headers.forwarded_host->substr(0, headers.forwarded_host->find(',')));
        if (!first.empty()) {
            // An entry that is present but does not parse gives no site at all; Host is not tried
            // instead, and is_cross_site then refuses the request.
            return parse_authority(first);
        }
    }
    if (headers.host) {
        return parse_authority(trim_ows(*headers.host));
    }
    return std::nullopt;
}

bool same_origin(const ParsedOrigin& origin, const Authority& site) {
    if (origin.authority.host != site.host) {
        return false;
    }
    if (!site.port) {
        return !origin.authority.port;
    }
    const auto origin_port =
        origin.authority.port ? origin.authority.port : default_port(origin.scheme);
    return origin_port == site.port;
}

// The view points into the request, which must outlive the SiteHeaders built from it.
std::optional<std::string_view> first_value(const Request& request, std::string_view name) {
    const auto field = request.find(name);
    if (field == request.end()) {
        return std::nullopt;
    }
    return std::string_view(field->value().data(), field->value().size());
}

}  // namespace

SiteHeaders site_headers(const Request& request) {
    return SiteHeaders{first_value(request, "origin"), first_value(request, "sec-fetch-site"),
                       first_value(request, "host"), first_value(request, "x-forwarded-host")};
}

std::optional<std::string> canonical_origin(std::string_view text) {
    const auto origin = parse_origin(text);
    if (!origin) {
        return std::nullopt;
    }
    std::string canonical = origin->scheme + "://" + origin->authority.host;
    if (origin->authority.port) {
        canonical += ':' + std::to_string(*origin->authority.port);
    }
    return canonical;
}

bool is_cross_site(const SiteHeaders& headers, const AllowedOrigins& allowed) {
    if (!headers.origin) {
        if (!headers.sec_fetch_site) {
            return false;
        }
        const std::string_view site = trim_ows(*headers.sec_fetch_site);
        return boost::beast::iequals(site, "cross-site") ||
               boost::beast::iequals(site, "same-site");
    }
    // A present Origin decides alone; Sec-Fetch-Site is not looked at from here on.
    const auto origin = parse_origin(*headers.origin);
    if (!origin) {
        return true;
    }
    if (!allowed.empty()) {
        // The comparison is exact, so an entry matches only if it is already in canonical form.
        // The dereference holds because the same text has just parsed.
        const std::string canonical = *canonical_origin(*headers.origin);
        if (std::find(allowed.begin(), allowed.end(), canonical) != allowed.end()) {
            return false;
        }
    }
    const auto site = request_site(headers);
    return !site || !same_origin(*origin, *site);
}

}  // namespace orvo
