// The growing ring under the live ring and the replay buffer: values keep their positions and
// their order while it grows, it never holds more than its capacity, and it allocates only as
// values arrive. With a byte budget (ByteBoundedRing) the oldest values leave to keep both the
// count and the bytes within bounds, and the newest is always kept.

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

// The values held, oldest first, read through at().
std::vector<std::string> held(const ByteBoundedRing<std::string>& ring) {
    std::vector<std::string> values;
    for (std::uint64_t position = ring.head(); position < ring.tail(); ++position) {
        values.push_back(ring.at(position));
    }
    return values;
}

TEST(ByteBoundedRing, EvictsTheOldestByCountAndByBytes) {
    struct Case {
        const char* name;
        std::size_t capacity;
        std::size_t max_bytes;
        std::vector<std::string> pushed;  // each counts its length
        std::vector<std::string> kept;
        std::uint64_t head;
    };
    const std::vector<Case> cases = {
        {"within both bounds", 4, 10, {"a", "bb", "ccc"}, {"a", "bb", "ccc"}, 0},
        {"by count", 3, 100, {"a", "b", "c", "d", "e"}, {"c", "d", "e"}, 2},
        {"by bytes", 10, 5, {"aa", "bb", "cc"}, {"bb", "cc"}, 1},
        {"exactly the budget stays", 10, 6, {"aa", "bb", "cc"}, {"aa", "bb", "cc"}, 0},
        {"several leave for one", 10, 6, {"a", "b", "c", "dddddd"}, {"dddddd"}, 3},
        {"count first, then bytes", 2, 4, {"a", "b", "cccc"}, {"cccc"}, 2},
        // Larger than the whole budget: held alone, and the next value pushes it out.
        {"larger than the budget", 10, 3, {"a", "bbbbbbb"}, {"bbbbbbb"}, 1},
        {"after one larger than the budget", 10, 3, {"a", "bbbbbbb", "c"}, {"c"}, 2},
        {"empty values", 2, 0, {"", "", ""}, {"", ""}, 1},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        ByteBoundedRing<std::string> ring(test.capacity, test.max_bytes);
        for (const std::string& value : test.pushed)
            ring.push_back(value, value.size());
        EXPECT_EQ(held(ring), test.kept);
        EXPECT_EQ(ring.head(), test.head);
        EXPECT_EQ(ring.tail(), test.pushed.size());
        std::size_t bytes = 0;
        for (const std::string& value : test.kept)
            bytes += value.size();
        EXPECT_EQ(ring.bytes(), bytes);
        EXPECT_EQ(ring.size(), test.kept.size());
        EXPECT_EQ(ring.back(), test.kept.back());
        EXPECT_EQ(ring.front(), test.kept.front());
    }
}

TEST(ByteBoundedRing, EmptyHoldsNothingAndAllocatesNothing) {
    ByteBoundedRing<std::string> ring(500, 4096);
    EXPECT_TRUE(ring.empty());
    EXPECT_EQ(ring.size(), 0u);
    EXPECT_EQ(ring.bytes(), 0u);
    EXPECT_EQ(ring.allocated(), 0u);
    EXPECT_EQ(ring.head(), ring.tail());
}

TEST(ByteBoundedRing, LetsAnEvictedValueGo) {
    ByteBoundedRing<std::shared_ptr<std::string>> ring(2, 100);
    auto first = std::make_shared<std::string>("first");
    ring.push_back(first, first->size());
    ring.push_back(std::make_shared<std::string>("second"), 6);
    EXPECT_EQ(first.use_count(), 2);
    ring.push_back(std::make_shared<std::string>("third"), 5);
    EXPECT_EQ(first.use_count(), 1);  // the ring keeps no copy of a value it let go
    EXPECT_EQ(ring.bytes(), 11u);
}

}  // namespace
}  // namespace orvo
