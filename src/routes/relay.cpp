/*
 * Carries browser requests to the backend through backend_exchange and turns the raw reply bytes
 * into a Response. Both proxies write the request head as text, put the caller's identity lines
 * before the blank line, and answer 502 when the exchange fails or the reply has no blank line to
 * end its head. The RPC relay then passes on only the body, while the attachment relay also reads
 * the head for a status and a fixed set of headers.
 */
#include <array>

#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "routes/backend.hpp"
#include "routes/handlers.hpp"
#include "routes/router.hpp"

namespace orvo {

namespace {

// The backend's headers an attachment download passes on to the browser; the last two keep a
// file the uploader made look like a page from running script in the chat's origin.
constexpr std::array<std::string_view, 7> kept_attachment_headers{
    "content-type",  "content-length",         "content-disposition",    "etag",
    "cache-control", "x-content-type-options", "content-security-policy"};

Response bridge_failure(const BackendReply& reply) {
    if (reply.outcome == BackendReply::Outcome::connect_failed) {
        return text_response(502, "Backend unavailable: " + os_error_text(reply.error));
    }
    return text_response(502, "Write failed");
}

// Unicode White_Space code points, the separators of the status line's fields.
bool is_unicode_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes the code point of a well-formed UTF-8 sequence of `length` bytes.
char32_t decode_code_point(std::string_view sequence) {
    // Plain char may be signed, so a byte of 0x80 or more would widen to a negative value and
    // spoil the shifts below.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(sequence[i]); };
    // The size alone picks the layout, so the caller must pass exactly one sequence. For example
    // E2 80 83 gives 0x2000 | 0 | 3 = 0x2003, which counts as whitespace above.
    switch (sequence.size()) {
        case 1:
            return byte(0);
        case 2:
            return (char32_t(byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
        case 3:
            return (char32_t(byte(0) & 0x0F) << 12) | (char32_t(byte(1) & 0x3F) << 6) |
                   (byte(2) & 0x3F);
        default:
            return (char32_t(byte(0) & 0x07) << 18) | (char32_t(byte(1) & 0x3F) << 12) |
                   (char32_t(byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
    }
}

// The second whitespace-separated field of a well-formed UTF-8 line.
std::optional<std::string_view> second_field(std::string_view line) {
    int field = 0;
    std::size_t field_start = std::string_view::npos;
    // The loop also visits pos == line.size(), where the end acts as a separator. In "HTTP/1.1
    // 404" the second field starts at 9 and is closed at 12, giving "404".
    for (std::size_t pos = 0; pos <= line.size();) {
        std::size_t length = 1;
        bool separator = true;
        if (pos < line.size()) {
            // At least one byte is consumed, so a length of zero cannot stall the loop.
            length = std::max<std::size_t>(utf8_sequence_length(line, pos), 1);
            separator = is_unicode_whitespace(decode_code_point(line.substr(pos, length)));
        }
        // A field is counted when it closes; further separators in a run find no open field and so
        // add no empty ones.
        if (separator && field_start != std::string_view::npos) {
            if (++field == 2) {
                return line.substr(field_start, pos - field_start);
            }
            field_start = std::string_view::npos;
        } else if (!separator && field_start == std::string_view::npos) {
            field_start = pos;
        }
        pos += length;
    }
    return std::nullopt;
}

// The status code of an attachment reply's first line: its second field as a number (optional
// '+', digits only) between 100 and 999; 502 otherwise.
unsigned attachment_status(std::string_view status_line) {
    const auto field = second_field(status_line);
    if (!field) {
        return 502;
    }
    // "HTTP/1.1 404 Not Found" gives 404, while "HTTP/1.1 99 Low" falls below the range and gives
    // 502.
    const auto number = parse_u64_param(*field);
    if (!number || *number < 100 || *number > 999) {
        return 502;
    }
    return static_cast<unsigned>(*number);
}

std::string ascii_lower(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lowered;
}

}  // namespace

asio::awaitable<Response> rpc_proxy(const Request& request) {
    const IdentityHeaders identity = read_identity_headers(request);
    const std::string& body = request.body();
    // The head and the request's body are handed over as views, so both must stay alive until the
    // exchange has finished; the head does so in this coroutine's frame.
    std::string head = rpc_post_head(body.size());
    append_identity_lines(head, identity);
    head.append("\r\n");

    BackendReply reply = co_await backend_exchange(head, body);
    if (reply.outcome != BackendReply::Outcome::received) {
        co_return bridge_failure(reply);
    }
    const std::size_t head_end = reply.bytes.find("\r\n\r\n");
    if (head_end == std::string::npos) {
        co_return text_response(502, "Invalid response from backend");
    }
    // The backend's status line and headers go no further. Erasing in place lets the body move on
    // in the same buffer instead of being copied.
    reply.bytes.erase(0, head_end + 4);
    co_return json_response(std::move(reply.bytes));
}

asio::awaitable<Response> attachment_proxy(std::uint64_t id, const Request& request) {
    const IdentityHeaders identity = read_identity_headers(request);
    const auto if_none_match = usable_header(request, "if-none-match");
    std::string head = "GET /api/attachment/" + std::to_string(id) +
                       " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
    append_identity_lines(head, identity);
    // Together with the relayed etag this lets a browser revalidate a file it already holds.
    if (if_none_match) {
        head.append("If-None-Match: ").append(*if_none_match).append("\r\n");
    }
    head.append("\r\n");

    const BackendReply reply = co_await backend_exchange(head, {});
    if (reply.outcome != BackendReply::Outcome::received) {
        co_return bridge_failure(reply);
    }
    co_return attachment_response_from_reply(reply.bytes);
}

Response attachment_response_from_reply(std::string_view reply) {
    const std::size_t head_end = reply.find("\r\n\r\n");
    if (reply.size() < 4 || head_end == std::string_view::npos) {
        return text_response(502, "Invalid response");
    }
    // second_field needs well-formed UTF-8, so the head is repaired before it is split. The
    // entries of `lines` are views into this string, which must outlive them.
    const std::string head = utf8_lossy(reply.substr(0, head_end));
    std::vector<std::string_view> lines;
    // The text after the last newline is pushed before the loop ends, so even an empty head yields
    // one line and lines.front() exists.
    for (std::string_view rest = head;;) {
        const std::size_t newline = rest.find('\n');
        std::string_view line = rest.substr(0, newline);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (newline == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(newline + 1);
    }

    // The body is cut from the raw reply, not the repaired head: its bytes stay unchanged, and
    // head_end is an offset into the raw text.
    Response response{
        attachment_status(lines.front()), {}, std::string(reply.substr(head_end + 4))};
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::size_t separator = lines[i].find(": ");
        if (separator == std::string_view::npos) {
            continue;
        }
        std::string name = ascii_lower(lines[i].substr(0, separator));
        if (std::find(kept_attachment_headers.begin(), kept_attachment_headers.end(), name) ==
            kept_attachment_headers.end()) {
            continue;
        }
        const std::string_view value = lines[i].substr(separator + 2);
        // One unwritable value in a kept header fails the whole reply. Leaving out just that
        // header could deliver the file without, say, its content-security-policy.
        if (!is_writable_header_value(value)) {
            return text_response(502, "");
        }
        response.headers.push_back({std::move(name), std::string(value)});
    }
    return response;
}

}  // namespace orvo
