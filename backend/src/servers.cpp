/*
 * Serves two local sockets: HTTP with JSON-RPC calls and attachment downloads on one, a stream of
 * event frames on the other. serve_rpc starts an rpc_connection per client, which reads a request,
 * has answer() run on the calls executor and writes the reply. Events of committed calls go
 * through publish_commits to the hub's thread, where publish() queues a shared frame for the
 * readers and write_frames() sends it. The hub takes no locks: its state stays consistent only
 * while publish() and its coroutines run on that one thread, so the acceptor given to serve() must
 * use it too.
 */
#include "servers.hpp"

#include <charconv>

#include <spdlog/spdlog.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "attachments.hpp"

namespace orvo::backend {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::local::stream_protocol;
using Stream = beast::basic_stream<stream_protocol>;

namespace {

// Makes an awaited operation return its error as the first element of a tuple instead of throwing,
// so a closed connection or a cancelled timer is handled as an ordinary value.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// A 25 MiB file in base 64 inside its JSON-RPC request.
constexpr std::uint64_t max_body_bytes = 40ull * 1024 * 1024;
// Bounds each read of a request and each write of a reply, so a silent client does not hold its
// connection forever.
constexpr auto idle_timeout = std::chrono::seconds(120);

// Sets no length; rpc_connection does that with prepare_payload() for all replies alike.
http::response<http::string_body> text_reply(
    unsigned version, http::status status, std::string body,
    const char* content_type = "text/plain; charset=utf-8") {
    http::response<http::string_body> reply{status, version};
    reply.set(http::field::content_type, content_type);
    reply.body() = std::move(body);
    return reply;
}

// Accepts plain decimal digits and nothing else: "42" gives 42, while "42x" stops before the end,
// "-1" has no valid start for an unsigned number and a value beyond 64 bits reports an error, so
// all three give nothing.
std::optional<std::uint64_t> parse_id(std::string_view text) {
    std::uint64_t id = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return id;
}

// The caller's identity header, when the request carries one.
std::optional<std::string_view> identity_of(const http::request<http::string_body>& request) {
    const auto field = request.find("x-orvo-user");
    if (field == request.end()) {
        return std::nullopt;
    }
    return field->value();
}

// A file name for Content-Disposition: quoted with its quotes and backslashes escaped, control
// characters dropped, and the exact name again in RFC 5987 form for non-ASCII names.
std::string content_disposition(const std::string& filename, bool inline_display) {
    std::string quoted;
    std::string encoded;
    for (const char c : filename) {
        const auto byte = static_cast<unsigned char>(c);
        // Dropping control characters keeps a line break in a file name from ending the header. It
        // also removes the zero byte, which strchr below would find as the end of its string and
        // take for an allowed character.
        if (byte < 0x20 || byte == 0x7f) {
            continue;
        }
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        // A non-ASCII byte becomes one underscore here and a percent code below: "é", the bytes C3
        // A9, gives two underscores in the quoted name and %C3%A9 in the encoded one. Browsers
        // that know the second form prefer it.
        quoted += byte < 0x80 ? c : '_';
        if (std::isalnum(byte) || std::strchr("!#$&+-.^_`|~", c)) {
            encoded += c;
        } else {
            // Room for the percent sign, two hex digits and the terminating zero.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", byte);
            encoded += hex;
        }
    }
    return std::string(inline_display ? "inline" : "attachment") + "; filename=\"" + quoted +
           "\"; filename*=UTF-8''" + encoded;
}

// Every attachment answer, errors too: the browser must not guess another type, and whatever
// it does render runs no script and loads nothing (a sandboxed, opaque origin).
void mark_as_inert(http::response<http::string_body>& reply) {
    reply.set("x-content-type-options", "nosniff");
    reply.set("content-security-policy", "default-src 'none'; sandbox");
}

http::response<http::string_body> attachment_reply(const http::request<http::string_body>& request,
                                                   Backend& backend, std::string_view id_text) {
    // Files are read by the same callers as the RPC methods: a known login, or anybody in the
    // development mode.
    std::optional<User> caller;
    // An RpcError thrown for the caller's identity becomes a plain 403 here; uncaught, it would
    // reach rpc_connection and be answered as an internal error.
    try {
        caller = backend.caller(identity_of(request));
    } catch (const RpcError& refusal) {
        return text_reply(request.version(), http::status::forbidden, refusal.what());
    }
    const auto id = parse_id(id_text);
    if (!id) {
        return text_reply(request.version(), http::status::bad_request,
                          "the attachment id must be a number");
    }
    // A file the caller may not read is answered as missing, so that ids cannot be probed.
    auto stored = backend.attachment(*id, caller);
    if (!stored) {
        return text_reply(request.version(), http::status::not_found, "attachment not found");
    }
    constexpr const char* cache_control = "private, max-age=31536000, immutable";
    // Compared only after the access check above, so a 304 does not confirm a file to a caller who
    // may not read it. The header can list several tags or mark one as weak with W/, and searching
    // it for the stored tag covers both without parsing.
    const auto if_none_match = request[http::field::if_none_match];
    if (!if_none_match.empty() &&
        (if_none_match == "*" || if_none_match.find(stored->etag) != std::string_view::npos)) {
        http::response<http::string_body> reply{http::status::not_modified, request.version()};
        reply.set(http::field::etag, stored->etag);
        reply.set(http::field::cache_control, cache_control);
        return reply;
    }
    http::response<http::string_body> reply{http::status::ok, request.version()};
    const AttachmentPresentation shown = attachment_presentation(stored->mime_type);
    reply.set(http::field::content_type, shown.content_type);
    reply.set(http::field::content_disposition,
              content_disposition(stored->filename, shown.inline_display));
    reply.set(http::field::etag, stored->etag);
    reply.set(http::field::cache_control, cache_control);
    // The data is moved, not copied, since a file can be many megabytes; stored->data must not be
    // read after this.
    reply.body() = std::move(stored->data);
    return reply;
}

// Routes one request by its path, without the query: "/api/attachment/42?x=1" yields the id text
// "42". It runs on the calls executor and touches only the request and the backend, not the
// stream.
http::response<http::string_body> answer(const http::request<http::string_body>& request,
                                         Backend& backend) {
    const std::string_view target = request.target();
    const std::string_view path = target.substr(0, target.find('?'));
    if (path == "/rpc") {
        if (request.method() != http::verb::post) {
            auto reply =
                text_reply(request.version(), http::status::method_not_allowed, "use POST");
            reply.set(http::field::allow, "POST");
            return reply;
        }
        // The events went to the hub as each call committed (publish_commits).
        RpcOutcome outcome = backend.handle_rpc(request.body(), identity_of(request));
        // An outcome without a body has nothing to send back, so it is answered with 204 and no
        // content type.
        if (outcome.body.empty()) {
            return http::response<http::string_body>{http::status::no_content, request.version()};
        }
        return text_reply(request.version(), http::status::ok, std::move(outcome.body),
                          "application/json");
    }
    const bool readable =
        request.method() == http::verb::get || request.method() == http::verb::head;
    // The method is checked for these three routes together. HEAD is answered like GET, body
    // included; rpc_connection takes the body off after it has set the length.
    if (path.starts_with("/api/attachment/") || path == "/openrpc.json" || path == "/health") {
        if (!readable) {
            auto reply = text_reply(request.version(), http::status::method_not_allowed, "use GET");
            reply.set(http::field::allow, "GET, HEAD");
            return reply;
        }
        if (path == "/openrpc.json") {
            return text_reply(request.version(), http::status::ok,
                              backend.methods().openrpc().dump(2), "application/json");
        }
        if (path == "/health") {
            return text_reply(request.version(), http::status::ok, R"({"status":"ok"})",
                              "application/json");
        }
        auto reply = attachment_reply(request, backend,
                                      path.substr(std::string_view("/api/attachment/").size()));
        // Applied here, after attachment_reply has returned, so that its 403, 400, 404 and 304
        // answers carry the headers as well as the file itself.
        mark_as_inert(reply);
        return reply;
    }
    return text_reply(request.version(), http::status::not_found, "not found");
}

// Handles the requests of one connection one after another: the next is not read until the reply
// to the last is written, so replies keep the order of the requests.
asio::awaitable<void> rpc_connection(Stream stream, Backend& backend, asio::any_io_executor calls) {
    // Lives outside the loop because a read may already take in the start of the next request,
    // which the next round must find here. The parser, in contrast, serves a single message and is
    // made anew.
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(max_body_bytes);
        parser.header_limit(64 * 1024);
        stream.expires_after(idle_timeout);
        auto [read_error, read_bytes] =
            co_await http::async_read(stream, buffer, parser, use_tuple);
        if (read_error) {
            // The rest of the body is still unread, so the connection cannot carry another request
            // and is closed after this reply. No complete request exists to take the version from,
            // hence the fixed HTTP/1.1.
            if (read_error == http::error::body_limit) {
                auto reply = text_reply(11, http::status::payload_too_large,
                                        "the request body is larger than 40 MiB");
                reply.keep_alive(false);
                reply.prepare_payload();
                co_await http::async_write(stream, reply, use_tuple);
            } else if (read_error != http::error::end_of_stream && read_error != asio::error::eof &&
                       read_error != beast::error::timeout &&
                       read_error != asio::error::connection_reset) {
                // Reached only for errors outside the usual ways a connection ends: a close by the
                // client, an idle timeout or a reset.
                spdlog::debug("rpc.sock: dropped a connection: {}", read_error.message());
            }
            break;
        }
        const http::request<http::string_body>& request = parser.get();
        http::response<http::string_body> reply;
        try {
            // On a thread of the pool; this coroutine resumes here, on the socket's thread.
            reply = co_await asio::co_spawn(
                calls,
                [&]() -> asio::awaitable<http::response<http::string_body>> {
                    co_return answer(request, backend);
                },
                asio::use_awaitable);
        } catch (const std::exception& failure) {
            // Any failure of the call ends up here and becomes a 500; the details go to the log
            // only, and the connection can go on to the next request.
            spdlog::error("rpc.sock: {} {} failed: {}", std::string(request.method_string()),
                          std::string(request.target()), failure.what());
            reply = text_reply(request.version(), http::status::internal_server_error,
                               "internal error");
        }
        reply.keep_alive(request.keep_alive());
        // Sets Content-Length from the body, so it has to come before the body is cleared for
        // HEAD.
        reply.prepare_payload();
        if (request.method() == http::verb::head) {
            reply.body().clear();  // the length of the GET answer stays in the head
        }
        // Set again because the deadline from before the read kept running during the call; after
        // a slow one, the write would otherwise time out at once.
        stream.expires_after(idle_timeout);
        http::response_serializer<http::string_body> serializer(reply);
        if (request.method() == http::verb::head) {
            // Splitting makes the serializer stop after the header, which is all that a HEAD reply
            // may contain.
            serializer.split(true);
            auto [error, bytes] = co_await http::async_write_header(stream, serializer, use_tuple);
            if (error)
                break;
        } else {
            auto [error, bytes] = co_await http::async_write(stream, serializer, use_tuple);
            if (error)
                break;
        }
        if (!reply.keep_alive()) {
            break;
        }
    }
    // Tells the client that no more data follows. The client may have gone already, so an error
    // here means nothing.
    boost::system::error_code ignored;
    stream.socket().shutdown(stream_protocol::socket::shutdown_send, ignored);
}

}  // namespace

// Accepts until the acceptor is closed or cancelled, which shows as operation_aborted. Connections
// run detached and outlive this loop, so the backend must outlive them too.
asio::awaitable<void> serve_rpc(stream_protocol::acceptor acceptor, Backend& backend,
                                asio::any_io_executor calls) {
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(use_tuple);
        if (error) {
            if (error == asio::error::operation_aborted)
                co_return;
            spdlog::warn("rpc.sock: accept failed: {}", error.message());
            continue;
        }
        asio::co_spawn(acceptor.get_executor(),
                       rpc_connection(Stream(std::move(socket)), backend, calls), asio::detached);
    }
}

void publish_commits(Backend& backend, EventHub& events, asio::any_io_executor hub_thread) {
    // Called under the writer's turn: the posts queue up in commit order, and the hub keeps to
    // its one thread.
    backend.set_publisher([&events, hub_thread](const std::vector<Event>& committed) {
        // The events are copied into the task, since it runs later on another thread, after this
        // callback has returned. The hub is held by reference and must outlive all posted tasks.
        asio::post(hub_thread, [&events, committed] {
            for (const Event& event : committed) {
                events.publish(event);
            }
        });
    });
}

// The timer takes its executor from the member through this->socket, because the parameter of the
// same name has been moved from by then. It is used as a signal, not a clock: its time never
// comes, and cancel() is what wakes the waiting writer.
EventHub::Reader::Reader(stream_protocol::socket socket)
    : socket(std::move(socket)), wake(this->socket.get_executor()) {
    wake.expires_at(std::chrono::steady_clock::time_point::max());
}

asio::awaitable<void> EventHub::serve(stream_protocol::acceptor acceptor) {
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(use_tuple);
        if (error) {
            if (error == asio::error::operation_aborted)
                co_return;
            spdlog::warn("events.sock: accept failed: {}", error.message());
            continue;
        }
        // Shared by the list and the two coroutines below, so the reader stays alive until the
        // last of them lets go, even after drop() has taken it off the list.
        auto reader = std::make_shared<Reader>(std::move(socket));
        readers_.push_back(reader);
        spdlog::info("events.sock: reader connected ({} now)", readers_.size());
        asio::co_spawn(acceptor.get_executor(), write_frames(reader), asio::detached);
        asio::co_spawn(acceptor.get_executor(), watch_close(reader), asio::detached);
    }
}

void EventHub::publish(const Event& event) {
    if (readers_.empty()) {
        return;
    }
    // Built once and shared by all the queues, so a large event is not copied for each reader.
    const auto frame = std::make_shared<const std::string>(envelope_frame(event));
    std::vector<std::shared_ptr<Reader>> overflowing;
    for (const auto& reader : readers_) {
        // A full queue means the reader does not keep up. It is disconnected rather than skipped,
        // so it notices the gap instead of missing an event silently. The drop waits until after
        // the loop, because it removes the reader from the list being walked.
        if (reader->queue.size() >= max_queued) {
            overflowing.push_back(reader);
            continue;
        }
        reader->queue.push_back(frame);
        // Wakes the writer if it is waiting. If it is in the middle of a write, nothing waits on
        // the timer, and the writer sees the new frame when it checks the queue again.
        reader->wake.cancel();
    }
    for (const auto& reader : overflowing) {
        spdlog::warn("events.sock: a reader fell {} frames behind; disconnecting it", max_queued);
        drop(reader);
    }
}

// The only place that writes to the reader's socket, one frame at a time, so frames cannot mix and
// arrive in the order they were queued.
asio::awaitable<void> EventHub::write_frames(std::shared_ptr<Reader> reader) {
    while (!reader->closed) {
        if (reader->queue.empty()) {
            reader->wake.expires_at(std::chrono::steady_clock::time_point::max());
            // The cancel() of publish() or drop() ends the wait with an error that is ignored on
            // purpose; the loop then looks at closed and the queue to learn which of them it was.
            co_await reader->wake.async_wait(use_tuple);
            continue;
        }
        // Copies the shared pointer, which keeps the bytes alive during the write even if drop()
        // clears the queue meanwhile. The frame stays in the queue until it is sent and so counts
        // towards max_queued.
        const auto frame = reader->queue.front();
        auto [error, bytes] =
            co_await asio::async_write(reader->socket, asio::buffer(*frame), use_tuple);
        if (error) {
            drop(reader);
            co_return;
        }
        reader->queue.pop_front();
    }
}

// Notices a reader that leaves while there are no events: write_frames then waits on its timer and
// does not touch the socket. Anything received is thrown away.
asio::awaitable<void> EventHub::watch_close(std::shared_ptr<Reader> reader) {
    // Readers send nothing; a read that ends means the reader went away.
    char ignored[256];
    for (;;) {
        auto [error, bytes] =
            co_await reader->socket.async_read_some(asio::buffer(ignored), use_tuple);
        if (error) {
            drop(reader);
            co_return;
        }
    }
}

// Can be called more than once for a reader: closing the socket ends the pending read or write of
// the other coroutine with an error, and that coroutine calls drop() again. The closed flag is set
// first and makes the repeat harmless.
void EventHub::drop(const std::shared_ptr<Reader>& reader) {
    if (reader->closed) {
        return;
    }
    reader->closed = true;
    boost::system::error_code ignored;
    reader->socket.close(ignored);
    // Closing the socket does not end a wait on the timer, so an idle writer needs this to see
    // closed and finish.
    reader->wake.cancel();
    reader->queue.clear();
    readers_.remove(reader);
    spdlog::info("events.sock: reader gone ({} left)", readers_.size());
}

}  // namespace orvo::backend
