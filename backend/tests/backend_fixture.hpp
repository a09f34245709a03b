#pragma once

// A backend on a fresh database file of its own, and the calls the tests make to it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "backend.hpp"
#include "seed.hpp"

namespace orvo::backend {

// Options that trust calls without identity, or not.
inline BackendOptions development_options(bool trust_anonymous) {
    BackendOptions options;
    options.trust_anonymous = trust_anonymous;
    return options;
}

class TestBackend {
  public:
    // With `seeded`, the demo data: users alice 1, bob 2, carol 3, dave 4 (alice is in Admins);
    // workspace 1; channels general 1, engineering 2, random 3, leadership 4 (private: alice,
    // carol), and the direct message 5 (alice, bob). Calls without identity are trusted (the
    // development mode) unless `trust_anonymous` is false.
    explicit TestBackend(bool seeded = true, bool trust_anonymous = true)
        : TestBackend(seeded, development_options(trust_anonymous)) {}
    TestBackend(bool seeded, BackendOptions options)
        : dir_(std::filesystem::temp_directory_path() /
               ("orvo-backend-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++))) {
        std::filesystem::create_directories(dir_);
        backend_ = std::make_unique<Backend>((dir_ / "collab.db").string(), std::move(options));
        if (seeded) {
            seed_demo_data(backend_->database());
        }
    }
    ~TestBackend() {
        backend_.reset();
        std::filesystem::remove_all(dir_);
    }
    TestBackend(const TestBackend&) = delete;
    TestBackend& operator=(const TestBackend&) = delete;

    // One call; its reply (result or error) and the events it produced.
    json call(const std::string& method, const json& params = json::object(),
              std::optional<std::string> identity = std::nullopt) {
        const json request{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
        RpcOutcome outcome = backend_->handle_rpc(request.dump(), identity);
        events = std::move(outcome.events);
        return json::parse(outcome.body);
    }
    json ok(const std::string& method, const json& params = json::object(),
            std::optional<std::string> identity = std::nullopt) {
        const json reply = call(method, params, identity);
        EXPECT_TRUE(reply.contains("result")) << method << ": " << reply.dump();
        return reply.value("result", json());
    }
    int error_code(const std::string& method, const json& params,
                   std::optional<std::string> identity = std::nullopt) {
        const json reply = call(method, params, identity);
        EXPECT_TRUE(reply.contains("error")) << method << ": " << reply.dump();
        return reply.contains("error") ? reply["error"]["code"].get<int>() : 0;
    }
    const Event* event_of_type(const std::string& type) const {
        for (const Event& event : events) {
            if (event.body["type"] == type)
                return &event;
        }
        return nullptr;
    }

    static constexpr std::uint64_t alice = 1, bob = 2, carol = 3, dave = 4;
    static constexpr std::uint64_t general = 1, leadership = 4, direct = 5;

    std::vector<Event> events;
    Backend& backend() { return *backend_; }
    const std::filesystem::path& dir() const { return dir_; }

  private:
    static inline std::atomic<int> counter_ = 0;
    std::filesystem::path dir_;
    std::unique_ptr<Backend> backend_;
};

}  // namespace orvo::backend
