/*
 * Keeps one process-wide flag that starts unset and can be set once, after which any thread may
 * read it.
 */
#include "auth/auth.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace orvo::auth {

namespace {

// DEV_MODE: written once before serving starts, read without locking afterwards.
enum class DevModeState : int { unset, off, on };
std::atomic<DevModeState> DEV_MODE{DevModeState::unset};

}  // namespace

void init_dev_mode(bool enabled) {
    DevModeState expected = DevModeState::unset;
    const DevModeState wanted = enabled ? DevModeState::on : DevModeState::off;
    // The exchange succeeds only from unset, so a second call aborts even with the same value.
    if (!DEV_MODE.compare_exchange_strong(expected, wanted)) {
        std::fputs("auth::init_dev_mode called twice\n", stderr);
        std::abort();
    }
}

bool dev_mode() {
    return DEV_MODE.load(std::memory_order_acquire) == DevModeState::on;
}

}  // namespace orvo::auth
