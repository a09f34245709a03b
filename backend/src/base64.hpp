#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvo::backend {

std::string encode_base64(std::string_view bytes);
// Standard alphabet; padding optional; white space refused. Nothing for malformed text.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace orvo::backend
