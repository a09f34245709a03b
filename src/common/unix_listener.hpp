#pragma once

#include <string>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

namespace spdlog {
class logger;
}

namespace orvo {

// Creates the socket's parent directories, removes whatever is at the path (saying so in
// `log`) and binds a listener there with permission bits 0660.
boost::system::error_code prepare_listener(boost::asio::local::stream_protocol::acceptor& acceptor,
                                           const std::string& path, spdlog::logger& log);

}  // namespace orvo
