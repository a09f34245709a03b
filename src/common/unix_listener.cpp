/*
 * Turns a filesystem path into a listening Unix stream socket and reports failures as an error
 * code. The path is cleared before the bind, because bind refuses a path where something already
 * exists. A failed unlink is therefore only logged here, and the bind that follows returns the
 * error.
 */
#include "common/unix_listener.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <spdlog/logger.h>

#include "common/os_error.hpp"
#include "common/utf8.hpp"

namespace orvo {

namespace asio = boost::asio;
using boost::asio::local::stream_protocol;
using boost::system::error_code;

error_code prepare_listener(stream_protocol::acceptor& acceptor, const std::string& path,
                            spdlog::logger& log) {
    const std::filesystem::path socket_path(path);
    if (socket_path.has_parent_path()) {
        std::error_code error;
        std::filesystem::create_directories(socket_path.parent_path(), error);
        if (error) {
            return error_code(error.value(), boost::system::system_category());
        }
    }
    struct stat existing;
    if (::stat(path.c_str(), &existing) == 0) {
        if (::unlink(path.c_str()) == 0) {
            log.info("Removed stale socket: {}", utf8_lossy(path));
        } else {
            log.warn("Failed to remove stale socket {}: {}", utf8_lossy(path),
                     os_error_text(last_os_error()));
        }
    }
    error_code error;
    stream_protocol::endpoint endpoint;
    try {
        // The endpoint constructor throws when the path does not fit in a socket address; the
        // catch returns that failure as a code like the ones below.
        endpoint = stream_protocol::endpoint(path);
    } catch (const boost::system::system_error& too_long) {
        return too_long.code();
    }
    acceptor.open(endpoint.protocol(), error);
    if (!error) {
        acceptor.bind(endpoint, error);
    }
    if (!error) {
        acceptor.listen(asio::socket_base::max_listen_connections, error);
    }
    if (error) {
        return error;
    }
    // The mode can be set only now, since bind is what creates the socket file. If that fails, the
    // acceptor is closed so that no listener stays open with other permissions.
    if (::chmod(path.c_str(), 0660) != 0) {
        error = last_os_error();
        acceptor.close();
        return error;
    }
    return {};
}

}  // namespace orvo
