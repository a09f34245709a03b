// The user WebSocket's inbound side: the browser's frames read and checked, pongs for the
// heartbeat, typing notices handed to the timekeeper, and the close frame that answers a close or
// a breach of the protocol.

#include <array>

#include <boost/asio/use_awaitable.hpp>

#include "common/utf8.hpp"
#include "routes/user_ws/live_phase.hpp"
#include "routes/user_ws/user_ws.hpp"
#include "util/coroutines.hpp"
#include "util/logging.hpp"

namespace orvo {

namespace user_ws {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

// Browsers send only pongs and typing notices.
constexpr std::size_t max_inbound_message = 64 * 1024;

// What one read of the browser's frames asks for.
constexpr std::size_t read_chunk = 4096;

}  // namespace

asio::awaitable<void> LivePhase::reader() {
    beast::flat_buffer buffer;
    ws::MessageAssembler assembler(max_inbound_message);
    while (true) {
        const std::string_view pending(static_cast<const char*>(buffer.data().data()),
                                       buffer.size());
        ws::ParseResult parsed = ws::parse_client_frame(pending, max_inbound_message);
        if (parsed.status == ws::ParseStatus::violation) {
            fail(parsed.violation_code);  // a peer that breaks the protocol is let go
            co_return;
        }
        if (parsed.status == ws::ParseStatus::need_more) {
            if (!co_await read_more(buffer))
                co_return;
            continue;
        }
        buffer.consume(parsed.consumed);
        switch (assembler.add(parsed.frame)) {
            case ws::MessageAssembler::Step::violation:
                fail(assembler.violation_code());
                co_return;
            case ws::MessageAssembler::Step::incomplete:
                break;
            case ws::MessageAssembler::Step::control:
                if (parsed.frame.opcode == ws::Opcode::close) {
                    // Echo the status code, as the closing handshake asks (1002 for a code no
                    // one may send, 1007 for a reason that is not UTF-8).
                    close_reply_ = payload_frame(ws::answer_to_close(parsed.frame.payload));
                    co_return;
                }
                if (parsed.frame.opcode == ws::Opcode::ping) {
                    send_pong(payload_frame(std::move(parsed.frame.payload)));
                }
                break;
            case ws::MessageAssembler::Step::message:
                if (assembler.message_opcode() != ws::Opcode::text)
                    break;
                if (!is_valid_utf8(assembler.message())) {
                    fail(ws::close_code::invalid_payload);
                    co_return;
                }
                on_text(assembler.message());
                break;
        }
    }
}

// Reads what the browser sent next. An idle socket holds no read buffer: with nothing pending
// the buffer is let go and the wait is for readiness, the bytes are read after it.
asio::awaitable<bool> LivePhase::read_more(beast::flat_buffer& buffer) {
    if (stopped_)
        co_return false;
    if (buffer.size() == 0) {
        buffer.clear();
        buffer.shrink_to_fit();
        auto [error] = co_await socket_.async_wait(UpgradedSocket::wait_read, use_nothrow);
        if (error)
            co_return false;
    }
    for (;;) {
        boost::system::error_code error;
        const std::size_t got = socket_.read_some(buffer.prepare(read_chunk), error);
        if (!error) {
            buffer.commit(got);
            co_return true;
        }
        if (error != asio::error::would_block && error != asio::error::try_again) {
            co_return false;
        }
        auto [wait_error] = co_await socket_.async_wait(UpgradedSocket::wait_read, use_nothrow);
        if (wait_error)
            co_return false;
    }
}

// Pongs count for the heartbeat; typing notices go to the timekeeper through the throttle. The
// reader never waits for the backend.
void LivePhase::on_text(const std::string& text) {
    const nlohmann::json frame = nlohmann::json::parse(text, nullptr, false);
    const auto type = frame.is_object() ? frame.find("type") : frame.end();
    if (frame.is_object() && type != frame.end() && *type == "pong") {
        pong_seen_ = true;
        return;
    }
    if (frame.is_discarded())
        return;
    std::optional<TypingNotice> notice = typing_notice(frame);
    if (notice && throttle_.offer(std::move(*notice))) {
        keep_time();  // it may be due at once
    }
}

// The reader's way out on a frame that breaks the protocol: the close frame with `code`.
void LivePhase::fail(std::uint16_t code) {
    close_reply_ = payload_frame(ws::close_payload(code));
}

// The close frame that answers the browser's close or its breach of the protocol, once nothing
// else writes any more. It goes out only if the socket takes it at once: a browser that does
// not read is not waited for, the connection ends either way.
void LivePhase::send_close_now() {
    const ws::FrameHeader header = ws::frame_header(ws::Opcode::close, close_reply_->json.size());
    const std::array<asio::const_buffer, 2> pieces{asio::buffer(header.bytes.data(), header.size),
                                                   asio::buffer(close_reply_->json)};
    boost::system::error_code ignored;
    socket_.write_some(pieces, ignored);
}

}  // namespace user_ws

std::optional<TypingNotice> typing_notice(const nlohmann::json& frame) {
    if (!frame.is_object()) {
        return std::nullopt;
    }
    const auto channel = frame.find("channel_id");
    if (channel == frame.end() || !channel->is_number_unsigned()) {
        return std::nullopt;
    }
    const auto type_member = frame.find("type");
    const std::string type = type_member != frame.end() && type_member->is_string()
                                 ? type_member->get<std::string>()
                                 : std::string();
    TypingNotice notice;
    notice.channel_id = channel->get<std::uint64_t>();
    if (type == "typing.start") {
        notice.kind = "start";
    } else if (type == "typing.stop") {
        notice.kind = "stop";
    } else {
        logging::routes_log().warn("dropped unexpected inbound WS type kind={}", type);
        return std::nullopt;
    }
    return notice;
}

}  // namespace orvo
