#pragma once

// WebSocket framing for the user socket once its handshake is done: unmasked frames from the
// server, masked frames from browsers. Small enough to keep whole, and it lets the writer send
// every queued frame of a connection in one system call.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvo::ws {

enum class Opcode : std::uint8_t {
    continuation = 0x0,
    text = 0x1,
    binary = 0x2,
    close = 0x8,
    ping = 0x9,
    pong = 0xA,
};

// The header of one final, unmasked frame; at most 10 bytes.
struct FrameHeader {
    std::array<std::uint8_t, 10> bytes{};
    std::size_t size = 0;
};
FrameHeader frame_header(Opcode opcode, std::size_t payload_size);

// One frame read from a browser, its payload unmasked.
struct ClientFrame {
    bool fin = false;
    Opcode opcode = Opcode::continuation;
    std::string payload;
};

enum class ParseStatus { need_more, frame, violation };

struct ParseResult {
    ParseStatus status = ParseStatus::need_more;
    std::size_t consumed = 0;  // bytes of the frame, when status is frame
    ClientFrame frame;
};

// Reads the frame at the front of `bytes`. A frame that breaks the protocol (unmasked, reserved
// bits or opcodes, an oversized or fragmented control frame, a payload above `max_payload`) is a
// violation.
ParseResult parse_client_frame(std::string_view bytes, std::size_t max_payload);

// Joins fragmented data frames into messages; control frames pass straight through.
class MessageAssembler {
public:
    explicit MessageAssembler(std::size_t max_message) : max_message_(max_message) {}

    enum class Step { incomplete, message, control, violation };

    // Takes one frame; on `message` the whole message is in message() with its opcode in
    // message_opcode(); on `control` the frame is a control frame for the caller.
    Step add(ClientFrame& frame);

    const std::string& message() const { return message_; }
    Opcode message_opcode() const { return opcode_; }

private:
    std::size_t max_message_;
    bool in_message_ = false;
    Opcode opcode_ = Opcode::text;
    std::string message_;
};

}  // namespace orvo::ws
