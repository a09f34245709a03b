#pragma once

// A request as an HTTP/2 stream starts it, for tests that feed it header fields: no fields yet,
// version 20 (as Http2Session makes one when a stream opens).

#include "routes/http_message.hpp"

namespace orvo {

inline Request http2_request() {
    Request request;
    request.version(http2_version);
    return request;
}

}  // namespace orvo
