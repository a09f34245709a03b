/*
 * Turns libnghttp2's C callbacks into calls on Http2SessionEvents, creates the server session and
 * queues responses on it. Received frames pass through the header, data and frame callbacks to the
 * events object, which libnghttp2 hands back as user_data and which must therefore outlive the
 * session. In the other direction, submit_http2_response queues a response and read_body only
 * promises body lengths. When the session sends, on_send offers serialized bytes, on_send_data
 * offers DATA frames whose bodies stay in the Http2Stream, and on_frame_send reports the end of
 * the response.
 */
#include "server/http2/http2_session.hpp"

#include <algorithm>
#include <array>
#include <exception>

#include "util/logging.hpp"

namespace orvo {

namespace {

// The cast is valid because make_http2_server_session registers an Http2SessionEvents pointer;
// registering a pointer to a derived class would break it.
Http2SessionEvents& events_of(void* user_data) {
    return *static_cast<Http2SessionEvents*>(user_data);
}

std::string_view text_of(const std::uint8_t* data, std::size_t size) {
    return std::string_view(reinterpret_cast<const char*>(data), size);
}

// An exception must not unwind through libnghttp2's C frames: it fails the session instead.
template <typename Result, typename Call>
Result guarded(Call&& call) noexcept {
    try {
        return call();
    } catch (const std::exception& error) {
        logging::main_log().warn("HTTP/2 session callback failed: {}", error.what());
    }
    // A fatal code for libnghttp2: the receive or send call in progress returns it to its caller.
    // It is negative, so on_send cannot mistake it for a byte count.
    return NGHTTP2_ERR_CALLBACK_FAILURE;
}

// Trailers are HEADERS frames too, but in another category, so they neither begin a second request
// nor complete its head twice.
bool is_request_head(const nghttp2_frame& frame) {
    return frame.hd.type == NGHTTP2_HEADERS && frame.headers.cat == NGHTTP2_HCAT_REQUEST;
}

int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    return guarded<int>([&] {
        if (is_request_head(*frame)) {
            events_of(user_data).begin_request(frame->hd.stream_id);
        }
        return 0;
    });
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
              std::size_t name_size, const std::uint8_t* value, std::size_t value_size,
              std::uint8_t /*flags*/, void* user_data) {
    return guarded<int>([&] {
        // Only the frame type is checked, so trailer fields are reported as well; the receiver has
        // to tell them from the head.
        if (frame->hd.type == NGHTTP2_HEADERS) {
            events_of(user_data).request_field(frame->hd.stream_id, text_of(name, name_size),
                                               text_of(value, value_size));
        }
        return 0;
    });
}

int on_data_chunk(nghttp2_session*, std::uint8_t /*flags*/, std::int32_t stream_id,
                  const std::uint8_t* data, std::size_t size, void* user_data) {
    return guarded<int>([&] {
        events_of(user_data).request_body(stream_id, text_of(data, size));
        return 0;
    });
}

// Runs once a frame is whole, so a head's fields have all been reported by then. A GET without a
// body gives request_head_complete with end_stream true, then request_complete. A POST gives the
// first with false, and the second on the DATA or trailer frame that ends the stream.
int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    return guarded<int>([&] {
        const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        if (is_request_head(*frame)) {
            events_of(user_data).request_head_complete(frame->hd.stream_id, end_stream);
        }
        // The type must be checked with the flag: the bit that means END_STREAM here means ACK on
        // SETTINGS and PING frames.
        const bool carries_request =
            frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA;
        if (carries_request && end_stream) {
            events_of(user_data).request_complete(frame->hd.stream_id);
        }
        return 0;
    });
}

int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    return guarded<int>([&] {
        const bool carries_response =
            frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA;
        // An interim 100 is also a HEADERS frame but lacks END_STREAM, so it does not count as the
        // response.
        if (carries_response && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
            events_of(user_data).response_sent(frame->hd.stream_id);
        }
        return 0;
    });
}

int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t /*error_code*/,
                    void* user_data) {
    return guarded<int>([&] {
        events_of(user_data).stream_closed(stream_id);
        return 0;
    });
}

ssize_t on_send(nghttp2_session*, const std::uint8_t* data, std::size_t size, int /*flags*/,
                void* user_data) {
    return guarded<ssize_t>([&]() -> ssize_t {
        // The output takes the whole block or nothing. After WOULDBLOCK libnghttp2 keeps the bytes
        // and offers them again on a later send.
        if (!events_of(user_data).take_frame_bytes(std::span(data, size))) {
            return NGHTTP2_ERR_WOULDBLOCK;
        }
        return static_cast<ssize_t>(size);
    });
}

int on_send_data(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* frame_head,
                 std::size_t length, nghttp2_data_source* /*source*/, void* user_data) {
    return guarded<int>([&] {
        const DataOutcome outcome = events_of(user_data).take_data_frame(
            frame->hd.stream_id, std::span(frame_head, 9), length, frame->data.padlen);
        switch (outcome) {
            case DataOutcome::taken:
                return 0;
            case DataOutcome::pause:
                // PAUSE counts the frame as sent and then stops the send loop. WOULDBLOCK would be
                // wrong here: the frame is already in the output and would be offered a second
                // time.
                return static_cast<int>(NGHTTP2_ERR_PAUSE);
            case DataOutcome::reset:
                break;
        }
        // Resets this one stream, whereas CALLBACK_FAILURE would end the session with all its
        // streams.
        return static_cast<int>(NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE);
    });
}

// Promises the next piece of the body; the bytes themselves are taken in on_send_data.
ssize_t read_body(nghttp2_session*, std::int32_t /*stream_id*/, std::uint8_t* /*buffer*/,
                  std::size_t length, std::uint32_t* data_flags, nghttp2_data_source* source,
                  void* /*user_data*/) {
    Http2Stream& stream = *static_cast<Http2Stream*>(source->ptr);
    // A body of 40,000 bytes with a length of 16,384 goes out as 16,384, 16,384 and 7,232. The
    // subtraction cannot wrap, because offered never passes the body's size.
    const std::size_t piece = std::min(length, stream.body.size() - stream.offered);
    stream.offered += piece;
    *data_flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    // EOF is set together with the last piece, so that DATA frame carries END_STREAM and no empty
    // one has to follow.
    if (stream.offered == stream.body.size()) {
        *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return static_cast<ssize_t>(piece);
}

struct CallbacksDeleter {
    void operator()(nghttp2_session_callbacks* callbacks) const {
        nghttp2_session_callbacks_del(callbacks);
    }
};

std::unique_ptr<nghttp2_session_callbacks, CallbacksDeleter> make_callbacks() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) {
        return nullptr;
    }
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
    nghttp2_session_callbacks_set_send_callback(callbacks, on_send);
    // Needed because read_body sets NO_COPY: libnghttp2 then writes no body bytes itself and
    // leaves the DATA frame to this callback.
    nghttp2_session_callbacks_set_send_data_callback(callbacks, on_send_data);
    return std::unique_ptr<nghttp2_session_callbacks, CallbacksDeleter>(callbacks);
}

}  // namespace

// An HTTP/2 head carries no version field, so it is set here for code that reads
// request.version().
Http2Stream::Http2Stream(std::int32_t stream_id) : id(stream_id) {
    request.version(http2_version);
}

void Http2SessionDeleter::operator()(nghttp2_session* session) const {
    nghttp2_session_del(session);
}

Http2SessionPtr make_http2_server_session(Http2SessionEvents& events,
                                          const Http2Settings& settings) {
    // libnghttp2 copies the callback table into the session, so this one may be freed on return.
    const auto callbacks = make_callbacks();
    nghttp2_session* raw = nullptr;
    if (!callbacks || nghttp2_session_server_new(&raw, callbacks.get(), &events) != 0) {
        return nullptr;
    }
    // Owned from here on, so the failure return below also deletes the session.
    Http2SessionPtr session(raw);
    // Not announced: SETTINGS_ENABLE_CONNECT_PROTOCOL, so clients open WebSockets over HTTP/1.1.
    const std::array<nghttp2_settings_entry, 3> entries{{
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, settings.max_concurrent_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, settings.initial_window_size},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, settings.max_header_list_size},
    }};
    // SETTINGS_INITIAL_WINDOW_SIZE governs streams only. The connection's window, stream 0 in the
    // second call, starts at 65,535 bytes and has to be raised separately.
    if (nghttp2_submit_settings(session.get(), NGHTTP2_FLAG_NONE, entries.data(), entries.size()) !=
            0 ||
        nghttp2_session_set_local_window_size(
            session.get(), NGHTTP2_FLAG_NONE, 0,
            static_cast<std::int32_t>(settings.connection_window_size)) != 0) {
        return nullptr;
    }
    return session;
}

int submit_http2_response(nghttp2_session& session, Http2Stream& stream,
                          const std::vector<nghttp2_nv>& fields) {
    nghttp2_data_provider provider{};
    // libnghttp2 copies the provider but keeps this pointer, so the stream must stay at its
    // address, with its body unchanged, until the response is sent or the stream closes.
    provider.source.ptr = &stream;
    provider.read_callback = read_body;
    // Without a provider the HEADERS frame itself carries END_STREAM, so an empty body produces no
    // DATA frame and read_body is not called.
    return nghttp2_submit_response(&session, stream.id, fields.data(), fields.size(),
                                   stream.body.empty() ? nullptr : &provider);
}

void submit_continue(nghttp2_session& session, std::int32_t stream_id) {
    static constexpr std::string_view name = ":status";
    static constexpr std::string_view value = "100";
    // The field struct wants non-const pointers, hence the casts. With NV_FLAG_NONE libnghttp2
    // copies the name and value.
    const nghttp2_nv field{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                           reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                           name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
    // END_STREAM is not among the flags, so the stream stays open for the final response.
    nghttp2_submit_headers(&session, NGHTTP2_FLAG_NONE, stream_id, nullptr, &field, 1, nullptr);
}

}  // namespace orvo
