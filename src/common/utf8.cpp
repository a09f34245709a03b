/*
 * Checks and repairs UTF-8 with one scanner that classifies what begins at a given position. The
 * validator hops from one well-formed sequence to the next and stops where none begins. The lossy
 * decoder copies well-formed stretches unchanged and skips each bad piece by the length the
 * scanner reports.
 */
#include "common/utf8.hpp"

namespace orvo {

namespace {

// What starts at one position: a well-formed sequence (valid_length > 0) or the maximal
// ill-formed subpart that one U+FFFD replaces (invalid_length > 0).
struct SequenceScan {
    std::size_t valid_length;
    std::size_t invalid_length;
};

SequenceScan scan_sequence(std::string_view bytes, std::size_t pos) {
    // Past the end this gives -1, which is below every low bound used in the loop, so a truncated
    // sequence fails the range check without a separate length test.
    const auto at = [&](std::size_t i) -> int {
        return pos + i < bytes.size() ? static_cast<unsigned char>(bytes[pos + i]) : -1;
    };
    const int lead = at(0);
    if (lead < 0x80) {
        return {1, 0};
    }
    std::size_t needed = 0;
    // Only the second byte's range depends on the lead: E0 and F0 raise the floor against overlong
    // forms, ED lowers the ceiling against surrogates, and F4 lowers it to end at U+10FFFF.
    int second_low = 0x80;
    int second_high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        if (lead == 0xE0)
            second_low = 0xA0;
        if (lead == 0xED)
            second_high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        if (lead == 0xF0)
            second_low = 0x90;
        if (lead == 0xF4)
            second_high = 0x8F;
    } else {
        return {0, 1};
    }
    for (std::size_t i = 1; i <= needed; ++i) {
        const int byte = at(i);
        const int low = i == 1 ? second_low : 0x80;
        const int high = i == 1 ? second_high : 0xBF;
        if (byte < low || byte > high) {
            // The failing byte is not part of the bad piece: E2 82 41 fails at i = 2, so E2 82
            // goes as one unit and 41 is scanned afresh.
            return {0, i};
        }
    }
    return {needed + 1, 0};
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t pos) {
    return scan_sequence(bytes, pos).valid_length;
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t pos = 0; pos < bytes.size();) {
        const std::size_t length = utf8_sequence_length(bytes, pos);
        if (length == 0) {
            return false;
        }
        pos += length;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t clean_start = 0;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos;
            continue;
        }
        const SequenceScan scan = scan_sequence(bytes, pos);
        if (scan.valid_length != 0) {
            pos += scan.valid_length;
            continue;
        }
        // Flushes the well-formed stretch gathered since the last bad piece; it is empty when two
        // bad pieces touch.
        out.append(bytes.substr(clean_start, pos - clean_start));
        out.append("\xEF\xBF\xBD");
        pos += scan.invalid_length;
        clean_start = pos;
    }
    out.append(bytes.substr(clean_start));
    return out;
}

}  // namespace orvo
