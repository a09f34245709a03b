/*
 * Keeps the bytes of a write as an ordered list of pieces, each lying either in one shared string
 * of copies or in memory held elsewhere. Appends extend the end, buffers() turns the list into
 * socket buffers, and consume() trims the front after a partial write, with size_ tracking what is
 * left.
 */
#include "server/http2/http2_output.hpp"

namespace orvo {

void OutputBatch::append_copy(const void* data, std::size_t size) {
    if (size == 0) {
        return;
    }
    if (pieces_.empty() || pieces_.back().reference != nullptr) {
        // Records an offset, not a pointer, since a later append may reallocate copied_.
        pieces_.push_back(Piece{nullptr, copied_.size(), 0});
    }
    copied_.append(static_cast<const char*>(data), size);
    pieces_.back().size += size;
    size_ += size;
}

void OutputBatch::append_zeros(std::size_t size) {
    const std::string zeros(size, '\0');
    append_copy(zeros.data(), zeros.size());
}

void OutputBatch::append_reference(std::string_view bytes, std::shared_ptr<const void> owner) {
    if (bytes.empty()) {
        return;
    }
    pieces_.push_back(Piece{bytes.data(), 0, bytes.size()});
    if (owners_.empty() || owners_.back() != owner) {
        owners_.push_back(std::move(owner));
    }
    size_ += bytes.size();
}

const std::vector<boost::asio::const_buffer>& OutputBatch::buffers() {
    buffers_.clear();
    for (const Piece& piece : pieces_) {
        const char* start = piece.reference ? piece.reference : copied_.data() + piece.offset;
        buffers_.emplace_back(start, piece.size);
    }
    return buffers_;
}

void OutputBatch::consume(std::size_t size) {
    if (size >= size_) {
        clear();
        return;
    }
    size_ -= size;
    std::size_t whole = 0;
    // With pieces of 9 and 100 bytes and 20 taken, the first goes whole and the second starts 11
    // further on with 89 left. The early return above guarantees that a piece remains.
    while (size > 0 && size >= pieces_[whole].size) {
        size -= pieces_[whole].size;
        ++whole;
    }
    pieces_.erase(pieces_.begin(), pieces_.begin() + static_cast<std::ptrdiff_t>(whole));
    Piece& first = pieces_.front();
    if (first.reference != nullptr) {
        first.reference += size;
    } else {
        first.offset += size;
    }
    first.size -= size;
}

void OutputBatch::clear() {
    copied_.clear();
    pieces_.clear();
    owners_.clear();
    buffers_.clear();
    size_ = 0;
}

}  // namespace orvo
