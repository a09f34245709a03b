/*
 * Converts bytes to base64 text and back, 6 bits per character. Both directions use the one
 * alphabet string: encoding indexes it, and decoding uses a reverse table built from it at compile
 * time.
 */
#include "base64.hpp"

#include <array>
#include <cstdint>

namespace orvo::backend {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Characters outside the alphabet, '=' among them, map to -1; 'A' gives 0, 'a' 26, '0' 52 and '/'
// 63.
constexpr std::array<std::int8_t, 256> decoding = [] {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    for (int i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    }
    return table;
}();

}  // namespace

std::string encode_base64(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // Through unsigned char first, since a negative char would be sign-extended over its
        // neighbours' bits. "Man" is 0x4d616e, split into 19, 22, 5, 46: "TWFu".
        const auto chunk = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1]))
                               << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[chunk >> 18 & 63];
        out += alphabet[chunk >> 12 & 63];
        out += alphabet[chunk >> 6 & 63];
        out += alphabet[chunk & 63];
    }
    // One byte left gives two characters and "==", two give three and "=": "M" is "TQ==", "Ma" is
    // "TWE=".
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        std::uint32_t chunk = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]))
                              << 16;
        if (rest == 2) {
            chunk |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        }
        out += alphabet[chunk >> 18 & 63];
        out += alphabet[chunk >> 12 & 63];
        out += rest == 2 ? alphabet[chunk >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> decode_base64(std::string_view text) {
    while (!text.empty() && text.back() == '=') {
        text.remove_suffix(1);
    }
    // A single leftover character carries 6 bits, too few for a byte.
    if (text.size() % 4 == 1) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const char c : text) {
        const std::int8_t value = decoding[static_cast<unsigned char>(c)];
        if (value < 0) {
            return std::nullopt;
        }
        buffer = buffer << 6 | static_cast<std::uint32_t>(value);
        bits += 6;
        // After "TW" there are 12 bits: the upper 8 are 'M' and 4 wait for the next character.
        // Older bits may shift out of buffer, as they are already written.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>(buffer >> bits & 0xff);
        }
    }
    return out;
}

}  // namespace orvo::backend
