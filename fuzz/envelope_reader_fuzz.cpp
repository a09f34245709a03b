// The envelope reader on arbitrary frames from the event socket.
//
// Beyond "no crash, no sanitizer report": whatever the reader accepts, the writer turns into
// the browser's JSON, and that JSON, wrapped as the event of a new envelope, must read back as
// the same event. Writing an event for many users as the user sessions do (the shared rest once,
// each user's `{"seq":N` opening before it) must give the same bytes as writing it for one.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "events/events.hpp"

namespace {

using namespace orvo::events;

[[noreturn]] void fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "envelope_reader_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()),
                 detail.data());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view frame(reinterpret_cast<const char*>(data), size);
    EnvelopeResult result = read_envelope(frame);
    const auto* envelope = std::get_if<Envelope>(&result);
    if (envelope == nullptr) {
        if (std::get<ParseError>(result).message.empty()) {
            fail("a refused frame without a reason", frame);
        }
        return 0;
    }

    const SeqEvent numbered{7, envelope->event};
    const std::string written = write_seq_event(numbered);

    std::string rest;
    append_event_rest(rest, envelope->event);
    std::string shared;
    append_seq_opening(shared, 7);
    shared += rest;
    if (shared != written) {
        fail("the shared form differs from the single form", shared + " vs " + written);
    }

    // `seq` is a member the envelope's event does not know and is dropped on reading.
    const std::string again = R"({"recipients":[1],"event":)" + written + "}";
    EnvelopeResult reread = read_envelope(again);
    const auto* round_trip = std::get_if<Envelope>(&reread);
    if (round_trip == nullptr) {
        fail("the written event does not read back",
             again + " : " + std::get<ParseError>(reread).message);
    }
    if (!(round_trip->event == envelope->event)) {
        fail("the written event reads back as another", again);
    }
    return 0;
}
