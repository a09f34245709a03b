#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvo {

// The runtime's pool for blocking work such as file reads, so that no connection thread waits
// on the disk.
boost::asio::thread_pool& blocking_pool();

// Runs `work` on the blocking pool and resumes the caller on its own executor with the result.
// `work` must not throw.
template <typename Work>
boost::asio::awaitable<std::invoke_result_t<Work>> run_blocking(Work work) {
    using Result = std::invoke_result_t<Work>;
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(Result)>(
        [](auto handler, Work work) {
            boost::asio::post(
                blocking_pool(), [handler = std::move(handler), work = std::move(work)]() mutable {
                    Result result = work();
                    const auto executor = boost::asio::get_associated_executor(handler);
                    boost::asio::post(executor, [handler = std::move(handler),
                                                 result = std::move(result)]() mutable {
                        std::move(handler)(std::move(result));
                    });
                });
        },
        boost::asio::use_awaitable, std::move(work));
}

}  // namespace orvo
