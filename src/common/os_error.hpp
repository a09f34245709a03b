#pragma once

#include <string>

#include <boost/system/error_code.hpp>

namespace orvo {

// An operating-system error as "{description} (os error {number})".
std::string os_error_text(const boost::system::error_code& error);

// The error of the last failed system call (errno).
boost::system::error_code last_os_error();

}  // namespace orvo
