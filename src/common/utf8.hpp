#pragma once

#include <string>
#include <string_view>

namespace orvo {

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlong forms, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Decodes `bytes` as UTF-8, replacing every maximal ill-formed subsequence with U+FFFD,
// the way browsers and most runtimes do.
std::string utf8_lossy(std::string_view bytes);

// Length in bytes of the well-formed UTF-8 sequence starting at bytes[pos], or 0 when none does.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t pos);

}  // namespace orvo
