// The parsers of what the backend sends back on rpc.sock: the `result` of a JSON-RPC reply
// (the server's own calls) and the attachment reply relayed to browsers.
//
// Checks beyond "no crash, no sanitizer report": an attachment answer always has a status a
// browser can take (100 to 999, 502 on anything unusable) and only headers that may go out on
// the wire: lower-case names, values without control bytes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "routes/backend.hpp"
#include "routes/handlers.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "backend_reply_fuzz: %s\n", what);
    std::abort();
}

bool lower_case_token(std::string_view name) {
    if (name.empty()) {
        return false;
    }
    for (const char c : name) {
        if (!((c >= 'a' && c <= 'z') || c == '-')) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view reply(reinterpret_cast<const char*>(data), size);

    if (const auto result = orvo::rpc_result_from_reply(reply)) {
        // The result goes back out in requests and logs: it must serialise.
        static_cast<void>(result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }

    const orvo::Response answer = orvo::attachment_response_from_reply(reply);
    if (answer.status < 100 || answer.status > 999) {
        fail("an attachment answer with a status outside 100-999");
    }
    for (const orvo::Header& header : answer.headers) {
        if (!lower_case_token(header.name) || !orvo::is_writable_header_value(header.value)) {
            fail("an attachment header that cannot go out on the wire");
        }
    }
    static_cast<void>(answer.body_bytes());
    return 0;
}
