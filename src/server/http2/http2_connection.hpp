#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "routes/router.hpp"
#include "server/serving.hpp"

namespace orvo {

// Serves HTTP/2 (cleartext, prior knowledge) on one accepted connection whose first bytes,
// already read into `received`, begin with the client preface. Every request stream is
// answered by the router in a coroutine of its own on the connection's strand, so a slow
// handler holds up only its own stream. Returns once the connection stops reading; the
// writer finishes what is due (a GOAWAY) and closes the socket.
asio::awaitable<void> serve_http2(boost::asio::local::stream_protocol::socket socket,
                                  std::shared_ptr<const Router> router, ServingLimits limits,
                                  boost::beast::flat_buffer received);

}  // namespace orvo
