#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>

namespace orvo {

// The bytes of one write on an HTTP/2 connection: frame bytes copied out of libnghttp2, and
// response bodies referenced where they lie (the embedded assets, a handler's string), so a
// 3 MB file goes to the socket without being copied. Each referenced body stays alive through
// its owner until the batch is cleared, also when its stream is reset meanwhile.
class OutputBatch {
  public:
    void append_copy(const void* data, std::size_t size);
    void append_zeros(std::size_t size);
    void append_reference(std::string_view bytes, std::shared_ptr<const void> owner);

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // The pieces in order; valid until the next change to the batch.
    const std::vector<boost::asio::const_buffer>& buffers();

    // Drops the first `size` bytes, those a write took; the owners stay until clear().
    void consume(std::size_t size);

    // Forgets the bytes and lets go of the owners; keeps the capacity for the next write.
    void clear();

  private:
    struct Piece {
        const char* reference;  // null: `size` copied bytes at `offset` in copied_
        std::size_t offset;
        std::size_t size;
    };

    std::string copied_;
    std::vector<Piece> pieces_;
    std::vector<std::shared_ptr<const void>> owners_;
    std::vector<boost::asio::const_buffer> buffers_;
    std::size_t size_ = 0;
};

}  // namespace orvo
