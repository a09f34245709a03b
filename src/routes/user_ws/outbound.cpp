/*
 * Builds the socket's outgoing frames and lays a batch of them out for one write. Payload text is
 * wrapped in a shared EventFrame, gather puts a header before each frame's text, and write_text
 * sends a batch of one. The pieces only point into the headers and frames, so both must stay alive
 * and unmoved until the write ends.
 */
#include "routes/user_ws/outbound.hpp"

#include <algorithm>
#include <chrono>
#include <memory>

#include <boost/asio/write.hpp>

#include "events/events.hpp"
#include "util/coroutines.hpp"

namespace orvo::user_ws {

namespace asio = boost::asio;

SharedFrame payload_frame(std::string payload) {
    auto frame = std::make_shared<EventFrame>();
    frame->json = std::move(payload);
    return frame;
}

SharedFrame resume_failed_frame(std::string_view reason) {
    return payload_frame(events::resume_failed_text(reason));
}

SharedFrame ping_frame() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before the epoch gives a negative count, which becomes 0.
    const auto millis = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
    return payload_frame(events::ping_text(millis));
}

void gather(const std::vector<Outbound>& frames, std::vector<ws::FrameHeader>& headers,
            std::vector<asio::const_buffer>& pieces) {
    headers.clear();
    pieces.clear();
    for (const Outbound& outbound : frames) {
        headers.push_back(ws::frame_header(outbound.opcode, outbound.frame->size()));
    }
    for (std::size_t i = 0; i < frames.size(); ++i) {  // headers no longer move now
        const EventFrame& frame = *frames[i].frame;
        pieces.push_back(asio::buffer(headers[i].bytes.data(), headers[i].size));
        pieces.push_back(asio::buffer(frame.json));
        // The header's length came from size(), so it must equal the bytes added here, or the
        // browser loses the frame boundaries.
        if (frame.shared) {
            pieces.push_back(asio::buffer(*frame.shared));
        }
    }
}

asio::awaitable<bool> write_text(UpgradedSocket& socket, SharedFrame frame) {
    std::vector<Outbound> frames(1);  // not braced (g++ 12: see util/coroutines.hpp)
    frames.front().frame = std::move(frame);
    // These locals live in the coroutine's frame, so they outlast the suspension.
    std::vector<ws::FrameHeader> headers;
    std::vector<asio::const_buffer> pieces;
    gather(frames, headers, pieces);
    auto [error, written] = co_await asio::async_write(socket, pieces, use_nothrow);
    co_return !error;
}

}  // namespace orvo::user_ws
