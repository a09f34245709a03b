// The growing ring under the live ring and the replay buffer: values keep their positions and
// their order while it grows, it never holds more than its capacity, and it allocates only as
// values arrive.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/bounded_ring.hpp"

namespace orvo {
namespace {

// Every position from head to tail, in order, read through at().
std::vector<int> held(const BoundedRing<int>& ring) {
    std::vector<int> values;
    for (std::uint64_t position = ring.head(); position < ring.tail(); ++position) {
        values.push_back(ring.at(position));
    }
    return values;
}

TEST(BoundedRing, AllocatesNothingUntilTheFirstValue) {
    BoundedRing<std::shared_ptr<std::string>> ring(1024);
    EXPECT_EQ(ring.allocated(), 0u);
    EXPECT_TRUE(ring.empty());
    ring.push_back(std::make_shared<std::string>("x"));
    EXPECT_EQ(ring.allocated(), 8u);
    EXPECT_EQ(ring.size(), 1u);
}

TEST(BoundedRing, GrowsUpToTheCapacityAndNoFurther) {
    // 20 is not a power of two: the last growth stops at the capacity.
    BoundedRing<int> ring(20);
    const std::vector<std::pair<int, std::size_t>> steps = {
        {8, 8}, {9, 16}, {16, 16}, {17, 20}, {20, 20}};
    int pushed = 0;
    for (const auto& [count, allocated] : steps) {
        while (pushed < count)
            ring.push_back(pushed++);
        EXPECT_EQ(ring.allocated(), allocated) << "after " << count << " values";
    }
    EXPECT_TRUE(ring.full());
}

TEST(BoundedRing, KeepsPositionsAndOrderWhenGrowingAfterWrapping) {
    // Pops and pushes move the values round the 8 first slots, so that they wrap before the
    // ring grows: every value must still be found at its own position afterwards.
    BoundedRing<int> ring(64);
    for (int value = 0; value < 8; ++value)
        ring.push_back(value);
    for (int round = 0; round < 5; ++round) {
        EXPECT_EQ(ring.pop_front(), round);
        ring.push_back(8 + round);
    }
    ASSERT_EQ(ring.allocated(), 8u);
    for (int value = 13; value < 40; ++value)
        ring.push_back(value);  // grows twice
    EXPECT_EQ(ring.allocated(), 64u);
    EXPECT_EQ(ring.head(), 5u);
    EXPECT_EQ(ring.tail(), 40u);
    std::vector<int> expected;
    for (int value = 5; value < 40; ++value)
        expected.push_back(value);
    EXPECT_EQ(held(ring), expected);
    EXPECT_EQ(ring.at(17), 17);
}

TEST(BoundedRing, PopHandsTheValueOverAndFreesItsSlot) {
    BoundedRing<std::shared_ptr<std::string>> ring(4);
    auto text = std::make_shared<std::string>("event");
    ring.push_back(text);
    EXPECT_EQ(text.use_count(), 2);
    auto taken = ring.pop_front();
    EXPECT_EQ(taken, text);
    taken.reset();
    EXPECT_EQ(text.use_count(), 1);  // the ring keeps no copy of a value it let go
    EXPECT_TRUE(ring.empty());
}

}  // namespace
}  // namespace orvo
