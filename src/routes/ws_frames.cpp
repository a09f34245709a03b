/*
 * Builds headers for outgoing WebSocket frames and turns incoming bytes into frames, then into
 * messages. Parsing keeps no state between calls: each call must start at a frame boundary, so
 * after a frame the next one begins `consumed` bytes further on. Fragment state lives in
 * MessageAssembler alone, so frames must reach add() in the order they arrived.
 */
#include "routes/ws_frames.hpp"

namespace orvo::ws {

namespace {

bool is_control(Opcode opcode) { return (static_cast<std::uint8_t>(opcode) & 0x8) != 0; }

bool is_known(std::uint8_t opcode) {
    return opcode <= 0x2 || (opcode >= 0x8 && opcode <= 0xA);
}

}  // namespace

FrameHeader frame_header(Opcode opcode, std::size_t payload_size) {
    FrameHeader header;
    header.bytes[0] = static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(opcode));
    if (payload_size < 126) {
        header.bytes[1] = static_cast<std::uint8_t>(payload_size);
        header.size = 2;
    } else if (payload_size <= 0xFFFF) {
        // 126 announces a 16-bit length, high byte first: 300 bytes give 126, 0x01, 0x2C.
        header.bytes[1] = 126;
        header.bytes[2] = static_cast<std::uint8_t>(payload_size >> 8);
        header.bytes[3] = static_cast<std::uint8_t>(payload_size);
        header.size = 4;
    } else {
        header.bytes[1] = 127;
        for (int i = 0; i < 8; ++i) {
            // Widened to 64 bits first, since a shift by 56 would be undefined on a 32-bit size_t.
            header.bytes[2 + i] = static_cast<std::uint8_t>(std::uint64_t(payload_size) >> (56 - 8 * i));
        }
        header.size = 10;
    }
    return header;
}

ParseResult parse_client_frame(std::string_view bytes, std::size_t max_payload) {
    ParseResult result;
    if (bytes.size() < 2) {
        return result;
    }
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    const bool fin = (byte(0) & 0x80) != 0;
    const std::uint8_t reserved = byte(0) & 0x70;
    const std::uint8_t opcode = byte(0) & 0x0F;
    const bool masked = (byte(1) & 0x80) != 0;
    std::uint64_t length = byte(1) & 0x7F;
    // Checked before the length, so two bytes are enough to refuse such a frame.
    if (reserved != 0 || !is_known(opcode) || !masked) {
        result.status = ParseStatus::violation;
        return result;
    }
    std::size_t offset = 2;
    if (length == 126 || length == 127) {
        const std::size_t extended = length == 126 ? 2 : 8;
        if (bytes.size() < offset + extended) {
            return result;
        }
        length = 0;
        for (std::size_t i = 0; i < extended; ++i) {
            length = (length << 8) | byte(offset + i);
        }
        offset += extended;
    }
    const bool control = is_control(static_cast<Opcode>(opcode));
    // Judged from the header alone, so an oversized payload is refused without waiting for it to
    // arrive.
    if (length > max_payload || (control && (length > 125 || !fin))) {
        result.status = ParseStatus::violation;
        return result;
    }
    // Four mask bytes precede the payload: a 5-byte text needs 2 + 4 + 5 = 11 bytes. Until then
    // nothing is consumed, and the next call parses from the header again.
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
    result.consumed = offset + static_cast<std::size_t>(length);
    result.status = ParseStatus::frame;
    return result;
}

MessageAssembler::Step MessageAssembler::add(ClientFrame& frame) {
    // Tested first because a control frame may arrive between two fragments; the message being
    // joined stays untouched.
    if (is_control(frame.opcode)) {
        return Step::control;
    }
    const bool continuation = frame.opcode == Opcode::continuation;
    if (continuation != in_message_) {
        return Step::violation;  // a continuation out of nowhere, or a new message mid-way
    }
    if (!continuation) {
        opcode_ = frame.opcode;
        message_.clear();
    }
    // Limits the sum of the fragments, which the parser's per-frame limit does not cover.
    if (message_.size() + frame.payload.size() > max_message_) {
        return Step::violation;
    }
    message_ += frame.payload;
    // A finished message stays in `message_` until the next one starts and clears it.
    in_message_ = !frame.fin;
    return frame.fin ? Step::message : Step::incomplete;
}

}  // namespace orvo::ws
