/*
 * Encodes the server's frame headers, decodes browser frames and joins their fragments into
 * messages. parse_client_frame works on the front of a byte buffer and keeps nothing between
 * calls, while MessageAssembler carries the state of a half-received message from one parsed frame
 * to the next. Violations come back as a status and a close code, which close_payload can turn
 * into the bytes of a close frame.
 */
#include "routes/user_ws/ws_frames.hpp"

#include "common/utf8.hpp"

namespace orvo::ws {

namespace {

bool is_control(Opcode opcode) {
    // Bit 3 separates the control opcodes (0x8 and up) from the data opcodes.
    return (static_cast<std::uint8_t>(opcode) & 0x8) != 0;
}

bool is_known(std::uint8_t opcode) {
    return opcode <= 0x2 || (opcode >= 0x8 && opcode <= 0xA);
}

}  // namespace

FrameHeader frame_header(Opcode opcode, std::size_t payload_size) {
    FrameHeader header;
    header.bytes[0] = static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(opcode));
    // The shortest length form is chosen: 125 fits in the second byte, while 300 becomes 126,
    // 0x01, 0x2C. The mask bit stays clear, as the server's frames are unmasked.
    if (payload_size < 126) {
        header.bytes[1] = static_cast<std::uint8_t>(payload_size);
        header.size = 2;
    } else if (payload_size <= 0xFFFF) {
        header.bytes[1] = 126;
        header.bytes[2] = static_cast<std::uint8_t>(payload_size >> 8);
        header.bytes[3] = static_cast<std::uint8_t>(payload_size);
        header.size = 4;
    } else {
        header.bytes[1] = 127;
        for (int i = 0; i < 8; ++i) {
            header.bytes[2 + i] =
                static_cast<std::uint8_t>(std::uint64_t(payload_size) >> (56 - 8 * i));
        }
        header.size = 10;
    }
    return header;
}

ParseResult parse_client_frame(std::string_view bytes, std::size_t max_payload) {
    ParseResult result;
    if (bytes.size() < 2) {
        // The default status is need_more with nothing consumed, so the caller keeps the bytes and
        // parses again from the same start once more have arrived.
        return result;
    }
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    const bool fin = (byte(0) & 0x80) != 0;
    const std::uint8_t reserved = byte(0) & 0x70;
    const std::uint8_t opcode = byte(0) & 0x0F;
    const bool masked = (byte(1) & 0x80) != 0;
    std::uint64_t length = byte(1) & 0x7F;
    // Two bytes are enough to decide this, so a bad frame is refused without waiting for its
    // payload.
    if (reserved != 0 || !is_known(opcode) || !masked) {
        result.status = ParseStatus::violation;
        result.violation_code = close_code::protocol_error;
        return result;
    }
    std::size_t offset = 2;
    if (length == 126 || length == 127) {
        const std::size_t extended = length == 126 ? 2 : 8;
        if (bytes.size() < offset + extended) {
            return result;
        }
        length = 0;
        // Big-endian: 0x01, 0x2C gives 1 * 256 + 44 = 300.
        for (std::size_t i = 0; i < extended; ++i) {
            length = (length << 8) | byte(offset + i);
        }
        offset += extended;
    }
    const bool control = is_control(static_cast<Opcode>(opcode));
    if (control && (length > 125 || !fin)) {
        result.status = ParseStatus::violation;
        result.violation_code = close_code::protocol_error;
        return result;
    }
    // Judged on the announced length, before waiting for the payload or allocating room for it.
    if (length > max_payload) {
        result.status = ParseStatus::violation;
        result.violation_code = close_code::too_big;
        return result;
    }
    // The 4 is the masking key, which sits between the length and the payload and is present even
    // when the payload is empty.
    if (bytes.size() < offset + 4 + length) {
        return result;
    }
    const std::size_t mask_at = offset;
    offset += 4;
    result.frame.payload.resize(static_cast<std::size_t>(length));
    for (std::size_t i = 0; i < length; ++i) {
        result.frame.payload[i] = static_cast<char>(byte(offset + i) ^ byte(mask_at + i % 4));
    }
    result.frame.fin = fin;
    result.frame.opcode = static_cast<Opcode>(opcode);
    // Header, key and payload together: a 5-byte text takes 2 + 4 + 5 = 11 bytes, and the next
    // frame starts right after them.
    result.consumed = offset + static_cast<std::size_t>(length);
    result.status = ParseStatus::frame;
    return result;
}

std::string close_payload(std::uint16_t code) {
    return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

bool is_valid_close_code(std::uint16_t code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
           (code >= 3000 && code <= 4999);
}

std::string answer_to_close(std::string_view received) {
    if (received.empty()) {
        return std::string();
    }
    if (received.size() == 1) {
        return close_payload(close_code::protocol_error);
    }
    // Going through uint8_t keeps a byte such as 0xE8 from being sign-extended where char is
    // signed; 0x03, 0xE8 then gives 1000.
    const auto code = static_cast<std::uint16_t>(static_cast<std::uint8_t>(received[0]) << 8 |
                                                 static_cast<std::uint8_t>(received[1]));
    if (!is_valid_close_code(code)) {
        return close_payload(close_code::protocol_error);
    }
    if (!is_valid_utf8(received.substr(2))) {
        return close_payload(close_code::invalid_payload);
    }
    return close_payload(code);
}

MessageAssembler::Step MessageAssembler::add(ClientFrame& frame) {
    // Returns before any state is touched, so a ping between two fragments leaves the message
    // being joined intact.
    if (is_control(frame.opcode)) {
        return Step::control;
    }
    const bool continuation = frame.opcode == Opcode::continuation;
    if (continuation != in_message_) {
        violation_code_ = close_code::protocol_error;
        return Step::violation;  // a continuation out of nowhere, or a new message mid-way
    }
    if (!continuation) {
        opcode_ = frame.opcode;
        // Cleared only when the next message starts, so a finished message stays readable until
        // then.
        message_.clear();
    }
    // The limit covers the joined message, not just one frame: with a limit of 10 and 6 bytes
    // held, a fragment of 5 is refused before it is appended.
    if (message_.size() + frame.payload.size() > max_message_) {
        violation_code_ = close_code::too_big;
        return Step::violation;
    }
    message_ += frame.payload;
    in_message_ = !frame.fin;
    return frame.fin ? Step::message : Step::incomplete;
}

}  // namespace orvo::ws
