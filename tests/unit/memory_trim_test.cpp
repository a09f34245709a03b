// When freed memory goes back to the system: after a large fall in open sockets, or when the
// last one closed, never while the count holds or grows.

#include <cstdint>

#include <gtest/gtest.h>

#include "server/memory_trim.hpp"

namespace orvo {
namespace {

TEST(TrimPolicy, TrimsAfterALargeFallOrTheLastClose) {
    struct Case {
        std::uint64_t highest;
        std::uint64_t now;
        bool due;
    };
    const TrimPolicy policy{256};
    const Case cases[] = {
        {0, 0, false},            // nothing ever open
        {10'000, 10'000, false},  // holding steady
        {10'000, 9'745, false},   // a fall smaller than the threshold
        {10'000, 9'744, true},    // a fall of exactly the threshold
        {10'000, 0, true},        // a mass close
        {3, 0, true},             // the last few closed: small, but nothing is left to reuse it
        {3, 1, false},
        {5, 7, false},  // growing (the caller keeps the highest, this cannot trim)
    };
    for (const Case& c : cases) {
        EXPECT_EQ(policy.due(c.highest, c.now), c.due) << c.highest << " -> " << c.now;
    }
}

}  // namespace
}  // namespace orvo
