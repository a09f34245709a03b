// The WebSocket frame reader and message assembler on arbitrary bytes from a browser.
//
// The input is read as a connection reads it: frame after frame from the front of the bytes,
// each frame handed to the assembler, until more bytes are needed or the protocol is broken.
// Checks: a frame never claims more bytes than it was given, every strict prefix of a frame
// asks for more (a frame is never taken from part of itself), limits hold, and re-framing a
// parsed frame (masked with the same key) parses back to the same frame.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "routes/user_ws/ws_frames.hpp"

namespace {

using namespace orvo::ws;

// Small enough that the length forms and the limit meet in short inputs.
constexpr std::size_t max_payload = 300;
constexpr std::size_t max_message = 1000;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "ws_frames_fuzz: %s\n", what);
    std::abort();
}

// The frame as a browser would send it: the server's header with the mask bit and a key.
std::string masked(const ClientFrame& frame, std::string_view key) {
    const FrameHeader header = frame_header(frame.opcode, frame.payload.size());
    std::string bytes(reinterpret_cast<const char*>(header.bytes.data()), header.size);
    if (!frame.fin) {
        bytes[0] = static_cast<char>(bytes[0] & 0x7F);
    }
    bytes[1] = static_cast<char>(bytes[1] | 0x80);
    bytes.append(key);
    for (std::size_t i = 0; i < frame.payload.size(); ++i) {
        bytes += static_cast<char>(frame.payload[i] ^ key[i % 4]);
    }
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    MessageAssembler assembler(max_message);
    while (true) {
        ParseResult parsed = parse_client_frame(bytes, max_payload);
        if (parsed.status != ParseStatus::frame) {
            return 0;
        }
        if (parsed.consumed == 0 || parsed.consumed > bytes.size()) {
            fail("a frame claims more bytes than it was given, or none");
        }
        if (parsed.frame.payload.size() > max_payload) {
            fail("a payload above the limit");
        }
        if (parse_client_frame(bytes.substr(0, parsed.consumed - 1), max_payload).status !=
            ParseStatus::need_more) {
            fail("a strict prefix of a frame does not ask for more");
        }
        const std::size_t key_at = parsed.consumed - parsed.frame.payload.size() - 4;
        const std::string again = masked(parsed.frame, bytes.substr(key_at, 4));
        const ParseResult reparsed = parse_client_frame(again, max_payload);
        if (reparsed.status != ParseStatus::frame || reparsed.consumed != again.size() ||
            reparsed.frame.fin != parsed.frame.fin ||
            reparsed.frame.opcode != parsed.frame.opcode ||
            reparsed.frame.payload != parsed.frame.payload) {
            fail("a re-framed frame does not parse back to itself");
        }
        bytes.remove_prefix(parsed.consumed);

        const bool control = (static_cast<std::uint8_t>(parsed.frame.opcode) & 0x8) != 0;
        switch (assembler.add(parsed.frame)) {
            case MessageAssembler::Step::violation:
                return 0;
            case MessageAssembler::Step::control:
                if (!control) {
                    fail("a data frame passed through as a control frame");
                }
                break;
            case MessageAssembler::Step::message:
                if (assembler.message().size() > max_message) {
                    fail("a message above the limit");
                }
                [[fallthrough]];
            case MessageAssembler::Step::incomplete:
                if (control) {
                    fail("a control frame taken into a message");
                }
                break;
        }
    }
}
