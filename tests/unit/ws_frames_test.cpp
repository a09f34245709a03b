/*
 * Checks the WebSocket frame layer from single bytes up to whole messages. A helper builds masked
 * frames as a browser would send them, and the parser turns them back into an opcode and a plain
 * payload. The tests then cover server headers, incomplete input, protocol violations, the reply
 * to a close frame, and the joining of fragments. The assembler keeps state between calls, so the
 * order of the frames given to it is part of each expectation.
 */
#include <gtest/gtest.h>

#include "routes/user_ws/ws_frames.hpp"

namespace orvo::ws {
namespace {

// A browser's frame: masked with a fixed key.
std::string client_frame(std::uint8_t first_byte, std::string_view payload) {
    const std::uint8_t mask[4] = {0x37, 0xfa, 0x21, 0x3d};
    std::string frame(1, static_cast<char>(first_byte));
    if (payload.size() < 126) {
        frame += static_cast<char>(0x80 | payload.size());
    } else {
        // 126 in the length field announces a 16-bit length, high byte first: 300 is sent as 0x01,
        // 0x2C. The 64-bit form is not built here, so payloads must stay below 65536 bytes.
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>(payload.size() >> 8);
        frame += static_cast<char>(payload.size() & 0xFF);
    }
    frame.append(reinterpret_cast<const char*>(mask), 4);
    // The four mask bytes repeat over the payload, and XOR with the same byte restores the
    // original.
    for (std::size_t i = 0; i < payload.size(); ++i) {
        frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    }
    return frame;
}

TEST(WsFrames, ServerHeaderLengthForms) {
    struct Case {
        std::size_t size;
        std::vector<std::uint8_t> header;
    };
    // The sizes sit on both sides of each switch: 125 is the last to fit in the second byte, and
    // 65536 the first to need eight length bytes.
    const std::vector<Case> cases{
        {0, {0x81, 0}},
        {125, {0x81, 125}},
        {126, {0x81, 126, 0, 126}},
        {65535, {0x81, 126, 0xFF, 0xFF}},
        {65536, {0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
    };
    for (const Case& c : cases) {
        const FrameHeader header = frame_header(Opcode::text, c.size);
        EXPECT_EQ(
            std::vector<std::uint8_t>(header.bytes.begin(), header.bytes.begin() + header.size),
            c.header);
    }
    // 0x8A is the final-frame bit 0x80 plus opcode 0xA.
    EXPECT_EQ(frame_header(Opcode::pong, 3).bytes[0], 0x8A);
}

TEST(WsFrames, ParsesMaskedFramesAndWaitsForMore) {
    const std::string text = client_frame(0x81, R"({"type":"pong"})");
    // Each proper prefix, even the empty one, must ask for more data and not report a violation.
    for (std::size_t cut = 0; cut < text.size(); ++cut) {
        EXPECT_EQ(parse_client_frame(std::string_view(text).substr(0, cut), 1024).status,
                  ParseStatus::need_more);
    }
    // The trailing bytes stand for the start of another frame, so consumed must stop at the end of
    // the first.
    const ParseResult parsed = parse_client_frame(text + "next", 1024);
    ASSERT_EQ(parsed.status, ParseStatus::frame);
    EXPECT_EQ(parsed.consumed, text.size());
    EXPECT_TRUE(parsed.frame.fin);
    EXPECT_EQ(parsed.frame.opcode, Opcode::text);
    EXPECT_EQ(parsed.frame.payload, R"({"type":"pong"})");
    const std::string long_payload(300, 'x');
    EXPECT_EQ(parse_client_frame(client_frame(0x82, long_payload), 1024).frame.payload,
              long_payload);
}

TEST(WsFrames, ProtocolViolations) {
    std::string unmasked = client_frame(0x81, "hi");
    // Clears only the mask bit, turning 0x82 into 0x02; the length stays 2.
    unmasked[1] = static_cast<char>(unmasked[1] & 0x7F);
    struct Case {
        const char* name;
        std::string frame;
        std::uint16_t code;
    };
    // The parser's limit is 100, so the 126-byte control frames exceed it too, yet they must give
    // 1002: the control frame rule takes precedence over the size limit.
    const std::vector<Case> cases{
        {"unmasked", unmasked, 1002},
        {"reserved bit", client_frame(0xC1, "hi"), 1002},
        {"unknown opcode", client_frame(0x83, "hi"), 1002},
        {"fragmented control frame", client_frame(0x09, "hi"), 1002},
        {"control frame too long", client_frame(0x89, std::string(126, 'p')), 1002},
        {"close frame too long", client_frame(0x88, std::string(126, 'p')), 1002},
        {"above the limit", client_frame(0x81, std::string(200, 'x')), 1009},
        {"a fragment above the limit", client_frame(0x01, std::string(200, 'x')), 1009},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ParseResult parsed = parse_client_frame(c.frame, 100);
        EXPECT_EQ(parsed.status, ParseStatus::violation);
        EXPECT_EQ(parsed.violation_code, c.code);
    }
    // The size alone decides: the violation is known before the payload arrives.
    EXPECT_EQ(parse_client_frame(client_frame(0x81, std::string(200, 'x')).substr(0, 8), 100)
                  .violation_code,
              1009);
}

TEST(WsFrames, AnswersToABrowsersClose) {
    const auto payload = [](std::uint16_t code, std::string_view reason = {}) {
        return close_payload(code) + std::string(reason);
    };
    struct Case {
        const char* name;
        std::string received;
        std::string answer;
    };
    // A code that may not be sent, or a lone byte that cannot hold one, is answered with 1002. An
    // acceptable code with a reason that is not UTF-8 gets 1007, and an empty payload gets an
    // empty answer.
    const std::vector<Case> cases{
        {"no code", "", ""},
        {"normal, echoed without its reason", payload(1000, "bye"), payload(1000)},
        {"going away", payload(1001), payload(1001)},
        {"policy", payload(1008), payload(1008)},
        {"try again later", payload(1014), payload(1014)},
        {"lowest application code", payload(3000), payload(3000)},
        {"highest application code", payload(4999), payload(4999)},
        {"one byte", std::string(1, '\x03'), payload(1002)},
        {"below the range", payload(999), payload(1002)},
        {"zero", payload(0), payload(1002)},
        {"reserved", payload(1004), payload(1002)},
        {"no status (never sent)", payload(1005), payload(1002)},
        {"abnormal (never sent)", payload(1006), payload(1002)},
        {"TLS failure (never sent)", payload(1015), payload(1002)},
        {"unassigned", payload(2999), payload(1002)},
        {"past the range", payload(5000), payload(1002)},
        {"largest", payload(65535), payload(1002)},
        {"reason not UTF-8", payload(1000, "\xff\xfe"), payload(1007)},
        {"reason cut inside a character", payload(1000, "\xc3"), payload(1007)},
        {"reason in UTF-8", payload(1000, "\xc3\xa9t\xc3\xa9"), payload(1000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(answer_to_close(c.received), c.answer);
    }
    // The table builds both sides with close_payload, so this literal pins the byte order: 1002 is
    // 0x03EA, high byte first.
    EXPECT_EQ(close_payload(1002), std::string("\x03\xea"));
}

TEST(WsFrames, AssemblesFragmentsAroundControlFrames) {
    MessageAssembler assembler(10);
    const auto add = [&](std::uint8_t first_byte, std::string payload) {
        ClientFrame frame = parse_client_frame(client_frame(first_byte, payload), 100).frame;
        return assembler.add(frame);
    };
    using Step = MessageAssembler::Step;
    EXPECT_EQ(add(0x01, "ab"), Step::incomplete);
    EXPECT_EQ(add(0x89, "ping"), Step::control);
    // 0x80 is a final continuation frame with opcode 0, so the message's type has to come from the
    // first fragment.
    EXPECT_EQ(add(0x80, "cd"), Step::message);
    EXPECT_EQ(assembler.message(), "abcd");
    EXPECT_EQ(assembler.message_opcode(), Opcode::text);
    // The message is already finished, so a continuation has nothing to continue.
    EXPECT_EQ(add(0x80, "stray"), Step::violation);
    EXPECT_EQ(assembler.violation_code(), 1002);

    MessageAssembler interrupted(10);
    ClientFrame start = parse_client_frame(client_frame(0x01, "ab"), 100).frame;
    ClientFrame restart = parse_client_frame(client_frame(0x81, "cd"), 100).frame;
    EXPECT_EQ(interrupted.add(start), Step::incomplete);
    // A new text frame may not start while a fragmented message is still open; only control frames
    // may come between.
    EXPECT_EQ(interrupted.add(restart), Step::violation);

    // Each fragment fits the limit of 4 alone, but 3 + 2 = 5 bytes together do not, so the limit
    // applies to the joined message.
    MessageAssembler small(4);
    ClientFrame first = parse_client_frame(client_frame(0x01, "abc"), 100).frame;
    ClientFrame second = parse_client_frame(client_frame(0x80, "de"), 100).frame;
    EXPECT_EQ(small.add(first), Step::incomplete);
    EXPECT_EQ(small.add(second), Step::violation);
    EXPECT_EQ(small.violation_code(), 1009);
}

}  // namespace
}  // namespace orvo::ws
