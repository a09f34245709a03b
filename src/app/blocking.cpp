/*
 * Builds, on first call, the two-thread pool run_blocking posts to.
 */
#include "app/blocking.hpp"

namespace orvo {

boost::asio::thread_pool& blocking_pool() {
    static boost::asio::thread_pool pool(2);
    return pool;
}

}  // namespace orvo
