// The user WebSocket: identity check, then the user's live events with resume, the heartbeat,
// and typing notices relayed to the backend.

#include <atomic>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "auth/auth.hpp"
#include "event_subscriber/user_session.hpp"
#include "util/logging.hpp"
#include "common/socket_paths.hpp"
#include "routes/routes.hpp"
#include "routes/ws_frames.hpp"
#include "util/utf8.hpp"

namespace orvo {

namespace {

namespace beast = boost::beast;
using namespace std::chrono_literals;
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// Pings and pongs waiting for the writer.
constexpr std::size_t outbound_capacity = 32;

// One write takes at most this many event frames (plus a gap filled from the replay buffer).
constexpr std::size_t max_frames_per_write = 256;

// Browsers send only pongs and typing notices.
constexpr std::size_t max_inbound_message = 64 * 1024;

// What one read of the browser's frames asks for.
constexpr std::size_t read_chunk = 4096;

struct HeartbeatTimings {
    std::chrono::milliseconds interval{25s};
    std::chrono::milliseconds grace{10s};
};

// 25 s between pings and 10 s for the answer. Tests shorten both through
// ORVO_TEST_WS_HEARTBEAT_MS="interval,grace"; nothing else should set it.
HeartbeatTimings heartbeat_timings() {
    HeartbeatTimings timings;
    if (const auto text = process_env("ORVO_TEST_WS_HEARTBEAT_MS")) {
        const std::size_t comma = text->find(',');
        const auto interval = parse_u64_param(text->substr(0, comma));
        const auto grace = comma == std::string::npos ? std::nullopt
                                                       : parse_u64_param(text->substr(comma + 1));
        if (interval && grace && *interval > 0) {
            timings.interval = std::chrono::milliseconds(*interval);
            timings.grace = std::chrono::milliseconds(*grace);
        }
    }
    return timings;
}

SharedFrame text_frame(std::string json) {
    auto frame = std::make_shared<EventFrame>();
    frame->json = std::move(json);
    return frame;
}

SharedFrame resume_failed_frame(std::string_view reason) {
    return text_frame(std::string("{\"reason\":\"").append(reason).append("\",\"type\":\"resume.failed\"}"));
}

SharedFrame ping_frame() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto millis = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
    return text_frame("{\"ts\":" + std::to_string(millis) + ",\"type\":\"ping\"}");
}

// The user's numeric id in a `user.me` result, when it is an unsigned integer.
std::optional<std::uint64_t> resolved_user_id(const std::optional<nlohmann::json>& result) {
    if (!result || !result->is_object()) return std::nullopt;
    const auto user = result->find("user");
    if (user == result->end() || !user->is_object()) return std::nullopt;
    const auto id = user->find("id");
    if (id == user->end() || !id->is_number_unsigned()) return std::nullopt;
    return id->get<std::uint64_t>();
}

// Built outside the coroutines: g++ 12 miscompiles braced JSON initialisers inside them.
nlohmann::json mark_connection_params(std::uint64_t user_id, bool online) {
    return {{"caller_id", user_id}, {"online", online}, {"user_id", user_id}};
}

nlohmann::json typing_relay_params(std::uint64_t user_id, std::uint64_t channel_id,
                                   std::string_view kind, std::string_view user_name) {
    return {{"caller_id", user_id}, {"channel_id", channel_id}, {"kind", kind}, {"user_name", user_name}};
}

asio::awaitable<void> mark_connection(std::uint64_t user_id, bool online) {
    co_await rpc_call("presence.mark_connection", mark_connection_params(user_id, online), std::nullopt);
}

// A frame waiting for the socket: an event or ping (text), or a pong answering a browser's ping.
struct Outbound {
    SharedFrame frame;
    ws::Opcode opcode = ws::Opcode::text;
};

using OutboundQueue = asio::experimental::channel<void(boost::system::error_code, Outbound)>;

// The pieces of one gather write: for each frame its header, its own text (an event's
// `{"seq":N`) and the text it shares with the event's other recipients. `headers` holds the
// header bytes that `pieces` points into.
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
        if (frame.shared) {
            pieces.push_back(asio::buffer(*frame.shared));
        }
    }
}

// Writes frames in one gather write, waiting as long as the socket needs.
asio::awaitable<bool> write_frames(UpgradedSocket& socket, const std::vector<Outbound>& frames) {
    std::vector<ws::FrameHeader> headers;
    std::vector<asio::const_buffer> pieces;
    gather(frames, headers, pieces);
    auto [error, written] = co_await asio::async_write(socket, pieces, use_nothrow);
    co_return !error;
}

// Built outside the coroutines: g++ 12 miscompiles braced initialisers inside them.
std::vector<Outbound> single_frame(SharedFrame frame, ws::Opcode opcode) {
    std::vector<Outbound> frames;
    frames.push_back(Outbound{std::move(frame), opcode});
    return frames;
}

asio::awaitable<bool> write_text(UpgradedSocket& socket, SharedFrame frame) {
    const auto frames = single_frame(std::move(frame), ws::Opcode::text);
    co_return co_await write_frames(socket, frames);
}

// What one connection has sent of its user's events, so that an event or gap marker that
// reaches it twice (from the replay buffer and from the ring) goes out once, in order.
struct Forwarded {
    std::uint64_t last_seq = 0;                // the newest event sent, or where the socket began
    std::optional<std::uint64_t> gap_after;    // the seq of the last gap marker sent

    // True when `frame` is to be sent, noting it as sent.
    bool admit(const EventFrame& frame) {
        if (frame.gap) {
            // A marker after an event already sent, and not the one just sent.
            if (frame.seq < last_seq || gap_after == frame.seq) return false;
            gap_after = frame.seq;
            return true;
        }
        if (frame.seq <= last_seq) return false;
        last_seq = frame.seq;
        return true;
    }
};

// One connection's live phase: the writer (which also forwards the user's events), the
// heartbeat, the reader and the typing relayer, interleaved on the connection's strand until
// the first of them ends, which stops the others (a relay under way is abandoned).
class LivePhase {
public:
  LivePhase(UpgradedSocket& socket, FrameReceiver& receiver, UserSession& session,
            std::uint64_t user_id, Forwarded forwarded, asio::any_io_executor executor)
      : socket_(socket),
        receiver_(receiver),
        session_(session),
        user_id_(user_id),
        forwarded_(forwarded),
        queue_(executor, outbound_capacity),
        relay_timer_(executor),
        heartbeat_timer_(executor) {}

  asio::awaitable<void> run() {
      boost::system::error_code ignored;
      socket_.non_blocking(true, ignored);  // for the writer's immediate writes
      co_await first_of(writer(), heartbeat(), reader(), relayer());
      if (close_reply_ && !write_cut_short_) {
          send_close_now();
      }
  }

private:
    // Runs the activities side by side until the first ends, then stops the others and waits
    // for them. One group for all four: each nesting of `||` costs an idle socket another
    // spawned coroutine and group state. The first activity's exception, if any, is rethrown.
    template <typename... Activities>
    static asio::awaitable<void> first_of(asio::awaitable<Activities>... activities) {
        const auto executor = co_await asio::this_coro::executor;
        auto outcome = co_await asio::experimental::make_parallel_group(
                           asio::co_spawn(executor, std::move(activities), asio::deferred)...)
                           .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        const std::size_t first = std::get<0>(outcome)[0];
        rethrow_from(outcome, first, std::make_index_sequence<sizeof...(Activities)>());
    }

    template <typename Outcome, std::size_t... Index>
    static void rethrow_from(const Outcome& outcome, std::size_t which, std::index_sequence<Index...>) {
        ((Index == which && std::get<Index + 1>(outcome) ? std::rethrow_exception(std::get<Index + 1>(outcome))
                                                         : void()),
         ...);
    }

    // The close frame that answers the browser's close or its breach of the protocol, once
    // nothing else writes any more. It goes out only if the socket takes it at once: a browser
    // that does not read is not waited for, the connection ends either way.
    void send_close_now() {
        const ws::FrameHeader header = ws::frame_header(ws::Opcode::close, close_reply_->json.size());
        const std::array<asio::const_buffer, 2> pieces{
            asio::buffer(header.bytes.data(), header.size), asio::buffer(close_reply_->json)};
        boost::system::error_code ignored;
        socket_.write_some(pieces, ignored);
    }

    // The reader's way out on a frame that breaks the protocol: the close frame with `code`.
    void fail(std::uint16_t code) { close_reply_ = text_frame(ws::close_payload(code)); }

    // Ends every activity: whatever they wait on completes at once.
    void stop() {
        stopped_ = true;
        queue_.close();
        relay_timer_.cancel();
        heartbeat_timer_.cancel();
        receiver_.notify();
        boost::system::error_code ignored;
        socket_.cancel(ignored);
    }

    struct StopOnExit {
        LivePhase& phase;
        ~StopOnExit() { phase.stop(); }
    };

    // Queues a frame that is not an event (a ping, a pong) and wakes the writer.
    asio::awaitable<bool> enqueue(SharedFrame frame, ws::Opcode opcode = ws::Opcode::text) {
        // Named, not a temporary: g++ 12 destroys temporaries inside co_await twice.
        Outbound outbound{std::move(frame), opcode};
        if (!queue_.try_send(boost::system::error_code(), std::move(outbound))) {
            auto [error] = co_await queue_.async_send(boost::system::error_code(),
                                                      std::move(outbound), use_nothrow);
            if (error) co_return false;
        }
        receiver_.notify();
        co_return true;
    }

    // Takes the user's events waiting in the ring, in ascending seq and each once. A receiving
    // end that fell behind fills the gap from the replay buffer; when the buffer no longer reaches
    // back that far the browser is told to catch up ("too_old") and live events continue.
    void take_events(std::vector<Outbound>& batch) {
        while (batch.size() < max_frames_per_write) {
            std::optional<FrameReceiver::Received> received = receiver_.try_receive();
            if (!received) return;
            if (std::holds_alternative<Lagged>(*received)) {
                auto replay = session_.replay_after(forwarded_.last_seq);
                if (const auto* reason = std::get_if<std::string_view>(&replay)) {
                    batch.push_back(Outbound{resume_failed_frame(*reason), ws::Opcode::text});
                    continue;
                }
                for (SharedFrame& frame : std::get<std::vector<SharedFrame>>(replay)) {
                    take(batch, std::move(frame));
                }
                continue;
            }
            take(batch, std::move(std::get<SharedFrame>(*received)));
        }
    }

    void take(std::vector<Outbound>& batch, SharedFrame frame) {
        if (forwarded_.admit(*frame)) {
            batch.push_back(Outbound{std::move(frame), ws::Opcode::text});
        }
    }

    // Forwards events and writes queued frames: after one wake-up it takes everything waiting
    // (pings and pongs from the queue, events from the ring) and writes it in one system call,
    // at once while the socket takes the bytes. While a browser reads slowly its events wait in
    // the user's ring, where falling behind its 1,024 events or 4 MiB is reported as lag.
    asio::awaitable<void> writer() {
        StopOnExit stop_on_exit{*this};
        std::vector<Outbound> batch;
        std::vector<ws::FrameHeader> headers;
        std::vector<asio::const_buffer> pieces;
        const auto take_queued = [&](boost::system::error_code error, Outbound outbound) {
            if (!error) batch.push_back(std::move(outbound));
        };
        while (!stopped_) {
            batch.clear();
            while (queue_.try_receive(take_queued)) {
            }
            take_events(batch);
            if (batch.empty()) {
                release_if_large(batch, headers, pieces);
                if (!co_await receiver_.wait_ready()) co_return;
                continue;
            }
            gather(batch, headers, pieces);
            if (!co_await write_now_or_later(pieces)) co_return;
        }
    }

    // A burst leaves the writer's vectors sized for up to 756 frames; an idle socket gives that
    // memory back while it waits, small ones are kept for the next event.
    static void release_if_large(std::vector<Outbound>& batch, std::vector<ws::FrameHeader>& headers,
                                 std::vector<asio::const_buffer>& pieces) {
        constexpr std::size_t kept_frames = 8;
        if (batch.capacity() > kept_frames) std::vector<Outbound>().swap(batch);
        if (headers.capacity() > kept_frames) std::vector<ws::FrameHeader>().swap(headers);
        if (pieces.capacity() > 3 * kept_frames) std::vector<asio::const_buffer>().swap(pieces);
    }

    // Writes at once while the socket takes the bytes, which saves a round through the
    // scheduler per write; only what the socket does not take waits for it.
    asio::awaitable<bool> write_now_or_later(const std::vector<asio::const_buffer>& pieces) {
        boost::system::error_code error;
        const std::size_t written = socket_.write_some(pieces, error);
        if (error == asio::error::would_block || error == asio::error::try_again) {
            error = {};
        }
        if (error) {
            co_return false;
        }
        beast::buffers_suffix<std::vector<asio::const_buffer>> rest(pieces);
        rest.consume(written);
        if (beast::buffer_bytes(rest) == 0) {
            co_return true;
        }
        auto [async_error, async_written] = co_await asio::async_write(socket_, rest, use_nothrow);
        write_cut_short_ = static_cast<bool>(async_error);  // maybe in the middle of a frame
        co_return !async_error;
    }

    asio::awaitable<void> heartbeat() {
        StopOnExit stop_on_exit{*this};
        const HeartbeatTimings timings = heartbeat_timings();
        auto next_tick = std::chrono::steady_clock::now() + timings.interval;
        while (true) {
            heartbeat_timer_.expires_at(next_tick);
            if (auto [error] = co_await heartbeat_timer_.async_wait(use_nothrow); error) co_return;
            next_tick += timings.interval;
            pong_seen_ = false;
            if (!co_await enqueue(ping_frame())) co_return;
            heartbeat_timer_.expires_after(timings.grace);
            if (auto [error] = co_await heartbeat_timer_.async_wait(use_nothrow); error) co_return;
            if (!pong_seen_) {
                logging::routes_log().info("WS heartbeat timeout — closing socket user_id={}", user_id_);
                co_return;
            }
        }
    }

    asio::awaitable<void> reader() {
        StopOnExit stop_on_exit{*this};
        beast::flat_buffer buffer;
        ws::MessageAssembler assembler(max_inbound_message);
        while (true) {
            const std::string_view pending(static_cast<const char*>(buffer.data().data()), buffer.size());
            ws::ParseResult parsed = ws::parse_client_frame(pending, max_inbound_message);
            if (parsed.status == ws::ParseStatus::violation) {
                fail(parsed.violation_code);  // a peer that breaks the protocol is let go
                co_return;
            }
            if (parsed.status == ws::ParseStatus::need_more) {
                if (!co_await read_more(buffer)) co_return;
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
                        // Echo the status code, as the closing handshake asks (1002 for a
                        // code no one may send, 1007 for a reason that is not UTF-8).
                        close_reply_ = text_frame(ws::answer_to_close(parsed.frame.payload));
                        co_return;
                    }
                    if (parsed.frame.opcode == ws::Opcode::ping &&
                        !co_await enqueue(text_frame(std::move(parsed.frame.payload)), ws::Opcode::pong)) {
                        co_return;
                    }
                    break;
                case ws::MessageAssembler::Step::message:
                    if (assembler.message_opcode() != ws::Opcode::text) break;
                    if (!is_valid_utf8(assembler.message())) {
                        fail(ws::close_code::invalid_payload);
                        co_return;
                    }
                    on_text(assembler.message());
                    break;
            }
        }
    }

    // Reads what the browser sent next. An idle socket holds no read buffer: with nothing
    // pending the buffer is let go and the wait is for readiness, the bytes are read after it.
    asio::awaitable<bool> read_more(beast::flat_buffer& buffer) {
        if (buffer.size() == 0) {
            buffer.clear();
            buffer.shrink_to_fit();
            auto [error] = co_await socket_.async_wait(UpgradedSocket::wait_read, use_nothrow);
            if (error) co_return false;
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
            if (wait_error) co_return false;
        }
    }

    // Pongs count for the heartbeat; typing notices go to the relayer through the throttle. The
    // reader never waits for the backend.
    void on_text(const std::string& text) {
        const nlohmann::json frame = nlohmann::json::parse(text, nullptr, false);
        const auto type = frame.is_object() ? frame.find("type") : frame.end();
        if (frame.is_object() && type != frame.end() && *type == "pong") {
            pong_seen_ = true;
            return;
        }
        if (frame.is_discarded()) return;
        std::optional<TypingNotice> notice = typing_notice(frame);
        if (notice && throttle_.offer(std::move(*notice))) {
            relay_timer_.cancel();  // the relayer looks again
        }
    }

    // Relays the throttle's notices as they fall due, one at a time and each within the backend
    // call limit, so one socket holds at most one backend connection for them. The reader and
    // the relayer share the strand: a notice offered while a relay is under way is seen when it
    // ends, one offered while the relayer sleeps cancels its timer.
    asio::awaitable<void> relayer() {
        StopOnExit stop_on_exit{*this};
        while (!stopped_) {
            if (std::optional<TypingNotice> notice =
                    throttle_.take_due(TypingThrottle::Clock::now())) {
                co_await rpc_call("typing.relay",
                                  typing_relay_params(user_id_, notice->channel_id, notice->kind,
                                                      notice->user_name),
                                  std::nullopt);
                continue;
            }
            relay_timer_.expires_at(
                throttle_.next_due().value_or(TypingThrottle::Clock::time_point::max()));
            co_await relay_timer_.async_wait(use_nothrow);
        }
    }

    UpgradedSocket& socket_;
    FrameReceiver& receiver_;
    UserSession& session_;
    std::uint64_t user_id_;
    Forwarded forwarded_;
    OutboundQueue queue_;
    TypingThrottle throttle_;
    asio::steady_timer relay_timer_;  // the relayer sleeps on it until the next notice is due
    asio::steady_timer heartbeat_timer_;
    std::atomic<bool> pong_seen_{true};
    SharedFrame close_reply_;
    bool write_cut_short_ = false;  // a write failed part-way: no frame may follow it
    bool stopped_ = false;
};

}  // namespace

std::optional<ResumeQuery> parse_resume_query(std::string_view target) {
    ResumeQuery query;
    const std::size_t question = target.find('?');
    if (question == std::string_view::npos) {
        return query;
    }
    std::string_view rest = target.substr(question + 1);
    bool seen = false;
    while (!rest.empty()) {
        const std::size_t amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        const std::size_t equals = pair.find('=');
        std::string key(pair.substr(0, equals));
        std::replace(key.begin(), key.end(), '+', ' ');
        if (percent_decode(key) != "resume_from") {
            continue;
        }
        std::string value(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1));
        std::replace(value.begin(), value.end(), '+', ' ');
        const auto number = parse_u64_param(percent_decode(value));
        if (seen || !number) {
            return std::nullopt;
        }
        seen = true;
        query.resume_from = number;
    }
    return query;
}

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
        const auto name = frame.find("user_name");
        if (name != frame.end() && name->is_string()) {
            notice.user_name = name->get<std::string>();
        }
    } else if (type == "typing.stop") {
        notice.kind = "stop";
    } else {
        logging::routes_log().warn("dropped unexpected inbound WS type kind={}", type);
        return std::nullopt;
    }
    return notice;
}

asio::awaitable<void> handle_user_ws(UpgradedSocket socket, std::uint64_t user_id,
                                     std::optional<std::uint64_t> resume_from,
                                     std::shared_ptr<AppState> state) {
    const auto executor = co_await asio::this_coro::executor;
    AttachedSession attached = co_await attach_session(*state->sessions, user_id, executor);
    state->ws_connection_started();
    if (attached.created) {
        co_await mark_connection(user_id, true);
    }

    bool go_live = true;
    Forwarded forwarded{attached.last_published_seq, std::nullopt};
    if (resume_from && attached.created) {
        // The session began with this socket: nothing the browser saw can be in it, even when
        // an event (the user's own presence, say) reached it while going online was announced.
        go_live = co_await write_text(socket, resume_failed_frame("no_buffer"));
    } else if (resume_from) {
        auto replay = attached.session->replay_after(*resume_from);
        if (const auto* reason = std::get_if<std::string_view>(&replay)) {
            co_await write_text(socket, resume_failed_frame(*reason));
        } else {
            // Everything newer than the browser's seq; the ring then goes on after the newest
            // event sent (or after where this socket began, for a seq from the future).
            Forwarded replayed{*resume_from, std::nullopt};
            std::uint64_t newest_sent = 0;
            for (const SharedFrame& frame : std::get<std::vector<SharedFrame>>(replay)) {
                if (!replayed.admit(*frame)) continue;
                if (!co_await write_text(socket, frame)) {
                    go_live = false;
                    break;
                }
                if (!frame->gap) newest_sent = frame->seq;
            }
            forwarded = {std::max(newest_sent, attached.last_published_seq), replayed.gap_after};
        }
    }
    if (go_live) {
        LivePhase live(socket, *attached.receiver, *attached.session, user_id, forwarded, executor);
        co_await live.run();
    }

    attached.receiver.reset();
    state->active_ws_connections.fetch_sub(1);
    attached.session.reset();
    if (co_await remove_session_if_unused(*state->sessions, user_id)) {
        co_await mark_connection(user_id, false);
    }
    boost::system::error_code ignored;
    socket.close(ignored);
}

asio::awaitable<Response> user_ws_handler(std::uint64_t user_id, ResumeQuery query,
                                          std::shared_ptr<AppState> state, OrvoUser orvo_user) {
    const bool dev = auth::dev_mode();
    if (!orvo_user.value) {
        if (!dev) {
            co_return text_response(403, "authentication required");
        }
    } else {
        const RpcOutcome me = co_await rpc_call("user.me", nlohmann::json::object(), orvo_user.value);
        if (me.timed_out) {
            logging::routes_log().warn("User WS rejected: identity check timed out for user={}",
                                       *orvo_user.value);
            co_return text_response(503, "backend timeout");
        }
        const auto resolved = resolved_user_id(me.result);
        if (resolved && *resolved != user_id) {
            logging::routes_log().warn(
                "User WS rejected: identity mismatch (path user_id={}, orvo_user={})", user_id,
                *orvo_user.value);
            co_return text_response(403, "user_id mismatch");
        }
        if (!resolved && !dev) {
            logging::routes_log().warn("User WS rejected: cannot resolve identity for user={}",
                                       *orvo_user.value);
            co_return text_response(403, "cannot resolve identity");
        }
    }
    Response accepted{101, {}, std::string()};
    accepted.websocket = [user_id, resume_from = query.resume_from,
                          state = std::move(state)](UpgradedSocket socket) {
        return handle_user_ws(std::move(socket), user_id, resume_from, state);
    };
    co_return accepted;
}

}  // namespace orvo
