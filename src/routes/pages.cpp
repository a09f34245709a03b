#include "routes/routes.hpp"

namespace orvo {

asio::awaitable<Response> spa_fallback(const AppState& state) {
    if (!state.dist_dir) {
        co_return text_response(404, "no route matched");
    }
    // The prebuilt single-page application is served from the dist directory (not yet built in).
    co_return text_response(404, "dist/index.html not found");
}

}  // namespace orvo
