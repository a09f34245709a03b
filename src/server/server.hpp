#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

namespace orvo {

// The asynchronous body of the server: logging, the development auth flag, the shared state,
// the route table, the socket file, then serving for ever on `threads` threads. Returns only with
// the error that ends the process.
// `request_body_memory` is the budget for request bodies held at once, when one was given.
boost::asio::awaitable<boost::system::error_code> async_main(
    std::optional<std::string> dist, std::vector<std::string> allowed_origins,
    std::optional<std::size_t> request_body_memory, std::string ui_sock_path, unsigned threads);

}  // namespace orvo
