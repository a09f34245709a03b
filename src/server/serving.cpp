/*
 * Holds the rules that request handling shares whatever the protocol: calling the router,
 * accounting for body memory, and deciding how messages are framed. A BodyReservation draws on the
 * shared RequestBodyBudget as its body grows and returns its share on release or destruction. The
 * budget is one atomic counter, so connections on different threads can use it without a lock. The
 * remaining functions keep no state and judge a single request or response.
 */
#include "server/serving.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "common/utf8.hpp"
#include "util/logging.hpp"

namespace orvo {

asio::awaitable<Response> respond(const Router& router, Request& request) {
    // Carries the error text out of the catch block, where co_await is not allowed; the
    // cancellation check below needs it.
    std::string failure;
    try {
        co_return co_await router.handle(request);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    // A handler abandoned because its client went away ends with an error too: not worth a word.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() == asio::cancellation_type::none) {
        logging::routes_log().warn("request failed: {} path={}", failure,
                                   utf8_lossy(request.target()));
    }
    co_return text_response(500, "Internal Server Error");
}

bool RequestBodyBudget::try_take(std::size_t bytes) {
    std::size_t held = held_.load(std::memory_order_relaxed);
    do {
        // Comparing with what is left avoids overflow in held + bytes. With a limit of 100 and 90
        // held, a request for 20 fails because 20 > 10.
        if (bytes > limit_ - held) {
            // A failed exchange reloads `held`, so the limit is checked again against the new
            // count. Relaxed order is enough because the counter guards no other data.
            return false;
        }
    } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    return true;
}

void RequestBodyBudget::give_back(std::size_t bytes) {
    // The amount must have been taken before, or the unsigned count would wrap.
    held_.fetch_sub(bytes, std::memory_order_relaxed);
}

// Emptying the source keeps its destructor from giving the same bytes back again.
BodyReservation::BodyReservation(BodyReservation&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

BodyReservation& BodyReservation::operator=(BodyReservation&& other) noexcept {
    if (this != &other) {
        // The old share goes back first, or it would stay counted for good.
        release();
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

bool BodyReservation::cover(std::size_t total) {
    if (total <= bytes_) {
        return true;
    }
    // Only the growth is taken: a share of 10 asked to cover 25 takes 15. Without a budget the
    // size is merely recorded.
    if (budget_ != nullptr && !budget_->try_take(total - bytes_)) {
        return false;
    }
    bytes_ = total;
    return true;
}

void BodyReservation::release() {
    if (budget_ != nullptr && bytes_ > 0) {
        budget_->give_back(bytes_);
    }
    // Makes a second release harmless; budget_ stays, so the reservation can cover a body again.
    bytes_ = 0;
}

Response server_busy() {
    return text_response(503, "server busy");
}

void log_dropped_body(const Request& request, std::size_t limit) {
    logging::routes_log().warn(
        "request body over the route's limit of {} bytes dropped; the handler sees it empty "
        "path={}",
        limit, utf8_lossy(target_path(request.target())));
}

bool has_sound_framing(const http::fields& fields, unsigned version) {
    const auto [first, last] = fields.equal_range(http::field::transfer_encoding);
    if (first == last) {
        return true;
    }
    // A repeated field appears as a second entry in the range, so it is refused even if both say
    // "chunked".
    if (version < 11 || std::next(first) != last) {
        return false;
    }
    // The whole value is compared, ignoring case: "Chunked" passes, "gzip, chunked" does not.
    return boost::beast::iequals(trim_ows(first->value()), "chunked");
}

bool has_folded_line(std::string_view head) {
    // The bound on end + 1 keeps a newline at the very end from reading past the head.
    for (std::size_t end = head.find('\n'); end != std::string_view::npos && end + 1 < head.size();
         end = head.find('\n', end + 1)) {
        if (head[end + 1] == ' ' || head[end + 1] == '\t') {
            return true;
        }
    }
    return false;
}

bool expects_continue(const Request& request) {
    const auto expect = request.find(http::field::expect);
    return request.version() >= 11 && expect != request.end() &&
           boost::beast::iequals(expect->value(), "100-continue");
}

bool status_allows_body(unsigned status) {
    return !(status < 200 || status == 204 || status == 304);
}

bool keeps_handler_header(const Response& response, const Header& header) {
    return header.name != "content-length" || response.status == 304;
}

// An empty 200 yields 0, while 204 and 304 yield nothing, so a 304 can keep its handler's own
// content-length without a second one.
std::optional<std::size_t> framed_content_length(const Response& response) {
    if (!status_allows_body(response.status)) {
        return std::nullopt;
    }
    return response.body_bytes().size();
}

}  // namespace orvo
