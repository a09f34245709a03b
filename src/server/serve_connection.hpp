#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "routes/router.hpp"
#include "server/serving.hpp"

namespace orvo {

// Serves one accepted connection on ui.sock: HTTP/2 when it opens with the client preface
// (prior knowledge, as a front proxy speaks it over a Unix socket), HTTP/1.1 otherwise.
asio::awaitable<void> serve_connection(boost::asio::local::stream_protocol::socket socket,
                                       std::shared_ptr<const Router> router, ServingLimits limits);

}  // namespace orvo
