#pragma once

// A first-in first-out ring of at most `capacity` values that allocates as it fills: a user who
// gets no events costs no slots, one who gets a few costs a few, and only a busy one reaches
// the full ring. Values are addressed by their position in the stream (0 for the first value
// ever pushed), which stays the same when the ring grows.
//
// ByteBoundedRing adds a byte budget: the live ring and the replay buffer both keep their
// newest events within a count and a byte bound.

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace orvo {

template <typename T>
class BoundedRing {
  public:
    explicit BoundedRing(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

    std::size_t capacity() const { return capacity_; }
    std::size_t size() const { return static_cast<std::size_t>(tail_ - head_); }
    bool empty() const { return head_ == tail_; }
    bool full() const { return size() == capacity_; }

    // The slots allocated so far (at most the capacity).
    std::size_t allocated() const { return slots_.size(); }

    // The position of the oldest value held, and the one the next value will have.
    std::uint64_t head() const { return head_; }
    std::uint64_t tail() const { return tail_; }

    // The value at `position`, which must be held (head() <= position < tail()).
    T& at(std::uint64_t position) {
        assert(position >= head_ && position < tail_);
        return slots_[position % slots_.size()];
    }
    const T& at(std::uint64_t position) const {
        assert(position >= head_ && position < tail_);
        return slots_[position % slots_.size()];
    }
    T& front() { return at(head_); }
    const T& front() const { return at(head_); }

    // Appends a value; the ring must not be full.
    void push_back(T value) {
        assert(!full());
        if (size() == slots_.size()) {
            grow();
        }
        slots_[tail_ % slots_.size()] = std::move(value);
        ++tail_;
    }

    // Removes the oldest value and hands it back; the ring must not be empty.
    T pop_front() {
        assert(!empty());
        T value = std::exchange(slots_[head_ % slots_.size()], T());
        ++head_;
        return value;
    }

  private:
    // Doubles the slots (from 8, up to the capacity), putting each value held where its
    // position now falls.
    void grow() {
        const std::size_t wanted = std::min(capacity_, std::max<std::size_t>(8, slots_.size() * 2));
        std::vector<T> larger(wanted);
        for (std::uint64_t position = head_; position < tail_; ++position) {
            larger[position % wanted] = std::move(slots_[position % slots_.size()]);
        }
        slots_ = std::move(larger);
    }

    std::size_t capacity_;
    std::vector<T> slots_;
    std::uint64_t head_ = 0;
    std::uint64_t tail_ = 0;
};

// A BoundedRing whose values also stay within a byte budget: each value comes with the bytes it
// counts, and the oldest values leave to stay within both the capacity and `max_bytes`. The
// newest value is always kept, so a value larger than the whole budget is held alone rather
// than lost.
template <typename T>
class ByteBoundedRing {
  public:
    ByteBoundedRing(std::size_t capacity, std::size_t max_bytes)
        : ring_(capacity), max_bytes_(max_bytes) {}

    std::size_t capacity() const { return ring_.capacity(); }
    std::size_t max_bytes() const { return max_bytes_; }
    std::size_t size() const { return ring_.size(); }
    bool empty() const { return ring_.empty(); }
    std::size_t allocated() const { return ring_.allocated(); }
    // The sum of the bytes of the values held.
    std::size_t bytes() const { return bytes_; }

    // The position of the oldest value held, and the one the next value will have.
    std::uint64_t head() const { return ring_.head(); }
    std::uint64_t tail() const { return ring_.tail(); }

    // The value at `position`, which must be held (head() <= position < tail()).
    const T& at(std::uint64_t position) const { return ring_.at(position).value; }
    const T& front() const { return ring_.front().value; }
    const T& back() const { return ring_.at(ring_.tail() - 1).value; }

    // Appends `value`, which counts `bytes` against the budget; the oldest values leave (their
    // memory with them) until both bounds hold again or only `value` is left.
    void push_back(T value, std::size_t bytes) {
        if (ring_.full()) {
            drop_oldest();
        }
        ring_.push_back(Slot{std::move(value), bytes});
        bytes_ += bytes;
        while (bytes_ > max_bytes_ && ring_.size() > 1) {
            drop_oldest();
        }
    }

  private:
    struct Slot {
        T value{};
        std::size_t bytes = 0;
    };

    void drop_oldest() { bytes_ -= ring_.pop_front().bytes; }

    BoundedRing<Slot> ring_;
    std::size_t max_bytes_;
    std::size_t bytes_ = 0;
};

}  // namespace orvo
