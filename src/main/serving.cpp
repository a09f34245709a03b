/*
 * Turns a handler's exception into a 500 response and settles the framing rules: which requests
 * await a 100 Continue, which statuses carry a body and whose content-length is sent.
 */
#include "main/serving.hpp"

#include "main/logging.hpp"
#include "util/utf8.hpp"

namespace orvo {

asio::awaitable<Response> respond(const Router& router, Request& request) {
    try {
        co_return co_await router.handle(request);
    } catch (const std::exception& error) {
        logging::routes_log().warn("request failed: {} path={}", error.what(),
                                   utf8_lossy(request.target()));
    }
    co_return text_response(500, "Internal Server Error");
}

void log_dropped_body(const Request& request, std::size_t limit) {
    logging::routes_log().warn(
        "request body over the route's limit of {} bytes dropped; the handler sees it empty "
        "path={}",
        limit, utf8_lossy(target_path(request.target())));
}

bool expects_continue(const Request& request) {
    const auto expect = request.find(http::field::expect);
    return request.version() >= 11 && expect != request.end() &&
           boost::beast::iequals(expect->value(), "100-continue");
}

bool status_allows_body(unsigned status) {
    return !(status < 200 || status == 204 || status == 304);
}

// A 304 has no body to measure, so the handler's own content-length may stand. For other statuses
// it is dropped, which prevents a second, conflicting one.
bool keeps_handler_header(const Response& response, const Header& header) {
    return header.name != "content-length" || response.status == 304;
}

// An empty body still yields 0, which is sent as a length; nullopt means that no length is added.
std::optional<std::size_t> framed_content_length(const Response& response) {
    if (!status_allows_body(response.status)) {
        return std::nullopt;
    }
    return response.body_bytes().size();
}

}  // namespace orvo
