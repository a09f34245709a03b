// The backend's handling of one rpc.sock body: the bounded JSON read, the JSON-RPC envelope (one
// call or a batch, notifications, ids), the identity, the params checks and the methods behind
// them, on a seeded database in a temporary directory. The first byte picks the caller.
//
// Checks beyond "no crash, no sanitizer report": every answer is JSON-RPC 2.0 (an object or a
// non-empty array of objects with "jsonrpc":"2.0" and exactly one of result and error), and a
// call that is not a notification is answered.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "backend.hpp"
#include "seed.hpp"

namespace {

using orvo::backend::json;

[[noreturn]] void fail(const char* what, std::string_view body) {
    std::fprintf(stderr, "backend_rpc_fuzz: %s: %.*s\n", what, static_cast<int>(body.size()),
                 body.data());
    std::abort();
}

bool is_reply(const json& reply) {
    return reply.is_object() && reply.value("jsonrpc", "") == "2.0" &&
           reply.contains("result") != reply.contains("error");
}

// A fresh seeded database now and then, so that what the inputs write cannot pile up.
class FuzzBackend {
  public:
    orvo::backend::Backend& get() {
        if (!backend_ || ++calls_ % 5000 == 0) {
            backend_.reset();
            std::filesystem::remove_all(dir_);
            std::filesystem::create_directories(dir_);
            orvo::backend::BackendOptions options;
            options.readers = 1;
            options.trust_anonymous = true;  // the callers without identity reach the methods
            options.call_time_limit = std::chrono::milliseconds(2000);
            backend_ =
                std::make_unique<orvo::backend::Backend>((dir_ / "collab.db").string(), options);
            orvo::backend::seed_demo_data(backend_->database());
        }
        return *backend_;
    }
    ~FuzzBackend() {
        backend_.reset();
        std::filesystem::remove_all(dir_);
    }

  private:
    std::filesystem::path dir_ = std::filesystem::temp_directory_path() /
                                 ("orvo-backend-rpc-fuzz-" + std::to_string(::getpid()));
    std::unique_ptr<orvo::backend::Backend> backend_;
    std::uint64_t calls_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static FuzzBackend backend;
    if (size == 0) {
        return 0;
    }
    static constexpr std::optional<std::string_view> callers[] = {std::nullopt, "alice", "bob",
                                                                  "nobody", ""};
    const auto caller = callers[data[0] % std::size(callers)];
    const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

    const orvo::backend::RpcOutcome outcome = backend.get().handle_rpc(body, caller);
    if (outcome.body.empty()) {
        // Only notifications go unanswered: the body was a call or batch without ids.
        const json request = json::parse(body, nullptr, false);
        const auto answered = [](const json& one) {
            return !one.is_object() || one.contains("id");
        };
        if (request.is_discarded() || (request.is_object() && answered(request)) ||
            (request.is_array() &&
             (request.empty() || std::any_of(request.begin(), request.end(), answered)))) {
            fail("a call went unanswered", body);
        }
        return 0;
    }
    const json reply = json::parse(outcome.body, nullptr, false);
    if (reply.is_array()) {
        if (reply.empty() || !std::all_of(reply.begin(), reply.end(), is_reply)) {
            fail("a batch answer that is not JSON-RPC", outcome.body);
        }
    } else if (!is_reply(reply)) {
        fail("an answer that is not JSON-RPC", outcome.body);
    }
    return 0;
}
