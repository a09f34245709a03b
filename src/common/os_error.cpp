/*
 * Captures errno, which later calls may overwrite, as an error_code, and renders codes ending like
 * "(os error 2)".
 */
#include "common/os_error.hpp"

#include <cerrno>

namespace orvo {

std::string os_error_text(const boost::system::error_code& error) {
    return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

boost::system::error_code last_os_error() {
    return boost::system::error_code(errno, boost::system::system_category());
}

}  // namespace orvo
