#pragma once

// The two sockets: rpc.sock (HTTP/1.1) and events.sock (envelope frames to every reader).

#include <deque>
#include <list>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include "backend.hpp"

namespace orvo::backend {

// Every connected reader of events.sock gets every frame written after it connected. A reader
// that falls more than `max_queued` frames behind is disconnected rather than let the queue grow.
class EventHub {
  public:
    static constexpr std::size_t max_queued = 65536;

    boost::asio::awaitable<void> serve(boost::asio::local::stream_protocol::acceptor acceptor);
    void publish(const Event& event);
    std::size_t reader_count() const { return readers_.size(); }

  private:
    struct Reader {
        explicit Reader(boost::asio::local::stream_protocol::socket socket);
        boost::asio::local::stream_protocol::socket socket;
        boost::asio::steady_timer wake;
        std::deque<std::shared_ptr<const std::string>> queue;
        bool closed = false;
    };
    boost::asio::awaitable<void> write_frames(std::shared_ptr<Reader> reader);
    boost::asio::awaitable<void> watch_close(std::shared_ptr<Reader> reader);
    void drop(const std::shared_ptr<Reader>& reader);

    std::list<std::shared_ptr<Reader>> readers_;
};

// Serves rpc.sock: each connection reads and writes on the acceptor's (single) thread and hands
// each request to `calls`, a pool of threads, so that no call waits behind a slow one.
boost::asio::awaitable<void> serve_rpc(boost::asio::local::stream_protocol::acceptor acceptor,
                                       Backend& backend, boost::asio::any_io_executor calls);

// Sends the backend's committed events to `events` on the hub's own thread, in commit order.
void publish_commits(Backend& backend, EventHub& events, boost::asio::any_io_executor hub_thread);

}  // namespace orvo::backend
