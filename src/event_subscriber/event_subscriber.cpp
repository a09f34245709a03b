/*
 * Reads length-prefixed envelopes from a Unix socket and publishes each event to the sessions of
 * the users it names. The outer loop in run serves one connection after another, and the way each
 * ended decides the pause before the next. Within a connection, a frame is buffered whole, parsed,
 * removed from the buffer and fanned out before the next one is looked at, so events are published
 * in the order they arrived.
 */
#include "event_subscriber/event_subscriber.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "common/os_error.hpp"
#include "common/socket_paths.hpp"
#include "common/utf8.hpp"
#include "util/coroutines.hpp"
#include "util/logging.hpp"

namespace orvo {

namespace {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using namespace std::chrono_literals;

std::string read_error_text(const boost::system::error_code& error) {
    // The peer closing the connection arrives as asio's own eof code rather than an operating
    // system error, so it gets its wording here.
    if (error == asio::error::eof) {
        return "unexpected end of file";
    }
    return os_error_text(error);
}

// Reads length-prefixed frames through one buffer, so that a burst of small frames costs one
// read instead of two per frame.
class FrameReader {
  public:
    explicit FrameReader(stream_protocol::socket& socket) : socket_(socket) {}

    // Makes at least `count` bytes available; the read error otherwise.
    asio::awaitable<boost::system::error_code> fill(std::size_t count) {
        // Bytes left over from an earlier read count too, so a frame that has already arrived
        // whole costs no read.
        while (buffer_.size() < count) {
            // Asks for at least 64 KiB even when only the 4-byte prefix is missing, so that the
            // frames behind it come along; a larger missing body raises the request.
            const std::size_t want = std::max<std::size_t>(count - buffer_.size(), 64 * 1024);
            auto [error, got] =
                co_await socket_.async_read_some(buffer_.prepare(want), use_nothrow);
            if (error) {
                co_return error;
            }
            buffer_.commit(got);
        }
        co_return boost::system::error_code();
    }

    // The caller must have filled `count` bytes first. The view points into the buffer and must
    // not be used after the next fill, which may move the memory, or after consume.
    std::string_view view(std::size_t count) const {
        return std::string_view(static_cast<const char*>(buffer_.data().data()), count);
    }
    void consume(std::size_t count) { buffer_.consume(count); }

  private:
    stream_protocol::socket& socket_;
    boost::beast::flat_buffer buffer_;
};

// The envelope's recipients, each once, in ascending order: a user named twice still gets the
// event once.
std::vector<std::uint64_t> distinct_recipients(const std::vector<std::uint64_t>& recipients) {
    std::vector<std::uint64_t> distinct(recipients);
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    return distinct;
}

}  // namespace

asio::awaitable<void> fanout_to_users(const events::Envelope& envelope, SessionMap& sessions) {
    // A list in strictly ascending order names nobody twice and is taken as it is.
    const bool ascending =
        std::adjacent_find(envelope.recipients.begin(), envelope.recipients.end(),
                           std::greater_equal<>()) == envelope.recipients.end();
    std::vector<std::uint64_t> reordered;
    if (!ascending) {
        reordered = distinct_recipients(envelope.recipients);
    }
    const std::vector<std::uint64_t>& recipients = ascending ? envelope.recipients : reordered;
    SharedText text;  // written once, on the first recipient that has a session, and shared
    // The shared side keeps attach_session and remove_session_if_unused, which take the exclusive
    // side, from changing the map during the loop.
    const auto guard = co_await sessions.lock.lock_shared();
    for (const std::uint64_t recipient : recipients) {
        const auto found = sessions.sessions.find(recipient);
        if (found == sessions.sessions.end()) {
            continue;
        }
        if (!text) {
            text = shared_event_text(envelope.event);
        }
        found->second->publish_shared(text);
    }
}

asio::awaitable<void> announce_gap(SessionMap& sessions) {
    const auto guard = co_await sessions.lock.lock_shared();
    for (auto& [user_id, session] : sessions.sessions) {
        session->publish_gap();
    }
}

asio::awaitable<ReaderExit> connect_and_read(std::string path, SessionMap& sessions) {
    ReaderExit ended;
    stream_protocol::socket socket(co_await asio::this_coro::executor);
    // Both failures in this block leave `delivered` false and `connected_for` zero, so
    // next_retry_delay treats them as failed attempts and lengthens the wait.
    try {
        const stream_protocol::endpoint endpoint(path);
        if (auto [error] = co_await socket.async_connect(endpoint, use_nothrow); error) {
            ended.error = os_error_text(error);
            co_return ended;
        }
    } catch (const boost::system::system_error& too_long) {
        ended.error = os_error_text(too_long.code());
        co_return ended;
    }
    const auto connected_at = std::chrono::steady_clock::now();
    // Each co_return below goes through this, so the time connected is recorded whether a read
    // failed or a frame was too large.
    const auto end_with = [&](std::string error) {
        ended.error = std::move(error);
        ended.connected_for = std::chrono::steady_clock::now() - connected_at;
        return ended;
    };
    co_await announce_gap(sessions);
    logging::subscriber_log().info("connected to events.sock path={}", utf8_lossy(path));

    FrameReader reader(socket);
    while (true) {
        if (const auto error = co_await reader.fill(4)) {
            co_return end_with(read_error_text(error));
        }
        const std::string_view prefix = reader.view(4);
        // The prefix is big-endian: 00 00 01 02 gives 258. The casts to uint8_t keep a byte of
        // 0x80 or more from being sign-extended into the higher bits.
        const std::uint32_t size = (std::uint32_t(std::uint8_t(prefix[0])) << 24) |
                                   (std::uint32_t(std::uint8_t(prefix[1])) << 16) |
                                   (std::uint32_t(std::uint8_t(prefix[2])) << 8) |
                                   std::uint32_t(std::uint8_t(prefix[3]));
        // Tested before the body is read, so a huge size cannot make the buffer grow to match. The
        // connection ends because the oversized body is not skipped, and without that the next
        // prefix cannot be found.
        if (size > max_envelope_size) {
            // The log line keeps its words (the limit's upper-case name) for whoever matches it.
            co_return end_with("envelope size " + std::to_string(size) +
                               " exceeds MAX_ENVELOPE_SIZE " + std::to_string(max_envelope_size));
        }
        // The prefix is still in the buffer, hence 4 + size. This fill may move the memory, so
        // `prefix` must not be read after it.
        if (const auto error = co_await reader.fill(4 + std::size_t(size))) {
            co_return end_with(read_error_text(error));
        }
        // Set before parsing, so even a malformed frame counts as delivered and resets the retry
        // delay.
        ended.delivered = true;
        auto result = events::read_envelope(reader.view(4 + std::size_t(size)).substr(4));
        // Done whether or not the parse succeeded, so that after a malformed frame the buffer
        // starts at the next prefix.
        reader.consume(4 + std::size_t(size));
        if (const auto* failure = std::get_if<events::ParseError>(&result)) {
            logging::subscriber_log().warn("malformed envelope on events.sock; dropping error={}",
                                           failure->message);
            continue;
        }
        co_await fanout_to_users(std::get<events::Envelope>(result), sessions);
    }
}

std::chrono::seconds next_retry_delay(std::chrono::seconds last_delay, const ReaderExit& ended) {
    if (ended.delivered || ended.connected_for >= 30s) {
        return 1s;
    }
    // Doubling 0 gives 0, which the lower bound lifts to 1 s; doubling 16 gives 32, which the
    // upper bound cuts to 30 s.
    return std::clamp<std::chrono::seconds>(last_delay * 2, 1s, 30s);
}

asio::awaitable<void> run(std::shared_ptr<SessionMap> sessions) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    std::chrono::seconds delay{0};  // doubled to 1 s by the first failure
    while (true) {
        const ReaderExit ended = co_await connect_and_read(events_sock_path(), *sessions);
        delay = next_retry_delay(delay, ended);
        logging::subscriber_log().warn(
            "events.sock reader exited, reconnecting error={} retry_in={}s", ended.error,
            delay.count());
        // The pause also follows a connection that worked, so a peer that closes after every frame
        // is not reconnected to in a tight loop.
        pause.expires_after(delay);
        co_await pause.async_wait(use_nothrow);
    }
}

}  // namespace orvo
