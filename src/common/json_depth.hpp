#pragma once

#include <cstddef>

namespace orvo {

// How deep a document from a peer (an event envelope, an RPC reply) may nest its arrays and
// objects, the outermost counting as 1. A deeper one is refused as it is read, before it can
// exhaust the stack of code that walks it or of the JSON library's recursive destructor.
inline constexpr std::size_t max_json_depth = 127;

}  // namespace orvo
