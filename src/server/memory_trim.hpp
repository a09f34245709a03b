#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace orvo {

struct AppState;

// When to hand freed memory back to the system: after the open WebSockets fell by at least
// `min_drop` from their highest count since the last trim (a mass close, a proxy restart), or
// fell to none. Glibc keeps what a closed connection freed for reuse; without a trim, a peak
// of 10,000 sockets would hold its memory for the life of the process. This serves builds on
// glibc's allocator; a server linked with jemalloc (the default without sanitizers) hands
// memory back through jemalloc's background thread, and the trim finds nothing to do.
struct TrimPolicy {
    std::uint64_t min_drop = 256;

    // True when memory is to be trimmed, given the highest count since the last trim and now.
    bool due(std::uint64_t highest, std::uint64_t now) const {
        return now < highest && (highest - now >= min_drop || now == 0);
    }
};

// Looks at the open WebSockets and their high mark (AppState) every 10 s and trims the allocator's
// free memory (on the blocking pool, so no connection waits for it) when the policy says so. Runs
// for the life of the process.
boost::asio::awaitable<void> trim_memory_when_quiet(std::shared_ptr<AppState> state,
                                                    TrimPolicy policy = {});

}  // namespace orvo
