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

// The status codes the server closes with.
namespace close_code {
inline constexpr std::uint16_t protocol_error = 1002;
inline constexpr std::uint16_t invalid_payload = 1007;  // text that is not UTF-8
inline constexpr std::uint16_t too_big = 1009;
}  // namespace close_code

enum class ParseStatus { need_more, frame, violation };

struct ParseResult {
    ParseStatus status = ParseStatus::need_more;
    std::size_t consumed = 0;  // bytes of the frame, when status is frame
    ClientFrame frame;
    std::uint16_t violation_code = 0;  // the close code to answer a violation with
};

// Reads the frame at the front of `bytes`. A frame that breaks the protocol (unmasked, reserved
// bits or opcodes, an oversized or fragmented control frame) is a violation to be answered with
// 1002; a payload above `max_payload` one to be answered with 1009.
ParseResult parse_client_frame(std::string_view bytes, std::size_t max_payload);

// A close frame's payload: the status code, big-endian, without a reason.
std::string close_payload(std::uint16_t code);

// Whether a browser may close with `code`: the codes defined for use in close frames (1000 to
// 1003, 1007 to 1014) and those for libraries and applications (3000 to 4999). 1005, 1006 and
// 1015 only stand for an absent code, and the rest is unassigned.
bool is_valid_close_code(std::uint16_t code);

// The payload of the close frame that answers a browser's close frame: its status code echoed
// (or none when it sent none), 1002 for a one-byte payload or a code that may not be sent, 1007
// for a reason that is not UTF-8.
std::string answer_to_close(std::string_view received);

// Joins fragmented data frames into messages; control frames pass straight through.
class MessageAssembler {
  public:
    explicit MessageAssembler(std::size_t max_message) : max_message_(max_message) {}

    // On `violation` the close code to answer with is in violation_code(): 1009 for a message
    // over the limit, 1002 for fragments out of order.
    enum class Step { incomplete, message, control, violation };

    // Takes one frame; on `message` the whole message is in message() with its opcode in
    // message_opcode(); on `control` the frame is a control frame for the caller.
    Step add(ClientFrame& frame);

    const std::string& message() const { return message_; }
    Opcode message_opcode() const { return opcode_; }
    std::uint16_t violation_code() const { return violation_code_; }

  private:
    std::size_t max_message_;
    bool in_message_ = false;
    Opcode opcode_ = Opcode::text;
    std::string message_;
    std::uint16_t violation_code_ = 0;
};

}  // namespace orvo::ws
