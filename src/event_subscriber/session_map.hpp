#pragma once

namespace orvo {

// The map from user id to that user's live-event session. The live-event subscriber and the
// user WebSocket fill it; until they exist it stays empty.
struct SessionMap {};

}  // namespace orvo
