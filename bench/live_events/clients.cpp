/*
 * Performs the WebSocket handshake over a Unix socket, then receives and counts event frames for
 * many sockets on one thread. ws_connect blocks until the answer is in and returns the descriptor
 * with the bytes read past it, the pair that ClientSet::add takes. After that, poll drives
 * read_conn, which joins a kept tail with new bytes; consume cuts them into frames and on_frame
 * updates the counters. on_frame and close_conn both maintain levels_, from which advance_min
 * finds the slowest open socket, so sockets must be added before that minimum leaves zero.
 */
#include "clients.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "basics.hpp"

namespace bench {

std::string upgrade_request(const std::string& target) {
    return "GET " + target +
           " HTTP/1.1\r\nHost: bench\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n\r\n";
}

Handshake ws_connect(const std::string& ui_sock, const std::string& target) {
    Handshake handshake;
    handshake.fd = connect_unix(ui_sock);
    if (handshake.fd < 0) {
        fail_errno("connect " + ui_sock);
    }
    // Bounds each blocking read to 5 s: when it expires, read returns -1 and the loop below ends
    // the run instead of hanging.
    const timeval timeout{5, 0};
    setsockopt(handshake.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const std::string request = upgrade_request(target);
    write_all(handshake.fd, request.data(), request.size());
    std::string got;
    char piece[4096];
    std::size_t end;
    while ((end = got.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = read(handshake.fd, piece, sizeof piece);
        if (n <= 0) {
            fail("WebSocket handshake for " + target + " got no answer");
        }
        got.append(piece, std::size_t(n));
    }
    handshake.upgraded_ns = now_ns();
    if (got.compare(0, 12, "HTTP/1.1 101") != 0) {
        fail("WebSocket upgrade refused for " + target + ": " + got.substr(0, got.find('\r')));
    }
    // The read may have run past the blank line into the first frames; dropping those bytes would
    // lose events and break the frame boundaries of all that follows.
    handshake.leftover = got.substr(end + 4);
    return handshake;
}

// buffer_ has room for a full carry plus a full read, so read_conn can join them without a bounds
// check. conns_ is reserved up front and add refuses to exceed it, so it doesn't reallocate.
ClientSet::ClientSet(std::size_t capacity, std::size_t carry_capacity)
    : epoll_(epoll_create1(EPOLL_CLOEXEC)),
      capacity_(capacity),
      carry_capacity_(carry_capacity),
      buffer_(read_bytes + carry_capacity),
      carries_(capacity * carry_capacity),
      levels_(level_ring, 0),
      ready_(512) {
    if (epoll_ < 0)
        fail_errno("epoll_create1");
    conns_.reserve(capacity);
}

ClientSet::~ClientSet() {
    close_all();
    close(epoll_);
}

// Takes over fd, which close_conn later closes. A new socket starts at event count 0, so adding
// one after min_level_ has moved on would put it below the recorded minimum, hence the check.
void ClientSet::add(int fd, std::string_view leftover) {
    if (conns_.size() == capacity_ || min_level_ != 0)
        fail("ClientSet::add misuse");
    set_nonblocking(fd, true);
    const std::size_t index = conns_.size();
    conns_.push_back(Conn{});
    Conn& conn = conns_.back();
    conn.fd = fd;
    conn.open = true;
    ++open_;
    ++levels_[0];
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = index;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0)
        fail_errno("epoll_ctl");
    if (!leftover.empty()) {
        consume(index, leftover.data(), leftover.size(), 0);
    }
}

void ClientSet::watch(int fd, std::uint32_t events, std::uint64_t tag) {
    epoll_event event{};
    event.events = events;
    // Client tags are plain indices, so an offset of 2^40 keeps the two kinds apart and poll can
    // tell them by one comparison.
    event.data.u64 = extra_tag + tag;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0)
        fail_errno("epoll_ctl watch");
}

void ClientSet::unwatch(int fd) {
    epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
}

int ClientSet::wait(int timeout_ms) {
    // One call reports at most 512 sockets. Registration is level-triggered, so sockets left over,
    // or not fully read, show up again in the next call.
    const int count = epoll_wait(epoll_, ready_.data(), int(ready_.size()), timeout_ms);
    if (count < 0) {
        if (errno == EINTR)
            return 0;
        fail_errno("epoll_wait");
    }
    return count;
}

void ClientSet::close_all() {
    for (std::size_t i = 0; i < conns_.size(); ++i) {
        if (conns_[i].open)
            close_conn(i, false);
    }
}

std::uint64_t ClientSet::gaps() const {
    std::uint64_t total = 0;
    for (const Conn& conn : conns_)
        total += conn.gaps + conn.disorder;
    return total;
}

void ClientSet::close_conn(std::size_t index, bool by_server) {
    Conn& conn = conns_[index];
    epoll_ctl(epoll_, EPOLL_CTL_DEL, conn.fd, nullptr);
    close(conn.fd);
    conn.open = false;
    // A closed socket must leave its level before advance_min runs, or it would hold the minimum,
    // and with it the producer's window, in place for good.
    --levels_[conn.events % level_ring];
    --open_;
    if (by_server)
        ++closed_by_server_;
    advance_min();
}

void ClientSet::advance_min() {
    // With no socket open every level is zero and the loop below would never end. Otherwise it
    // stops at the first occupied level: with sockets at 5, 5 and 7, the minimum becomes 6 once
    // both fives have moved to 6.
    if (open_ == 0)
        return;
    while (levels_[min_level_ % level_ring] == 0)
        ++min_level_;
}

void ClientSet::read_conn(std::size_t index) {
    Conn& conn = conns_[index];
    char* base = buffer_.data();
    // The unfinished frame goes in front of the new bytes, so consume sees one contiguous run. If
    // the read then yields nothing, carry_len is unchanged and the carry remains valid.
    std::memcpy(base, carry(index), conn.carry_len);
    const ssize_t got = read(conn.fd, base + conn.carry_len, read_bytes);
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (got <= 0) {
        close_conn(index, true);
        return;
    }
    // The clock is read once per read and only while sampling; frames that arrive together share
    // this time.
    const std::uint64_t arrived = samples_ != nullptr ? now_ns() : 0;
    const std::size_t size = conn.carry_len + std::size_t(got);
    conn.carry_len = 0;
    consume(index, base, size, arrived);
}

void ClientSet::consume(std::size_t index, const char* data, std::size_t size,
                        std::uint64_t arrived) {
    std::size_t at = 0;
    while (size - at >= 2) {
        const auto* head = reinterpret_cast<const unsigned char*>(data + at);
        std::size_t header = 2;
        std::uint64_t length = head[1] & 0x7f;
        if (head[1] & 0x80)
            fail("masked frame from the server");
        if (length == 126) {
            if (size - at < 4)
                break;
            // Lengths are big-endian. For a payload of 300 bytes the second byte is 126 and the
            // next two are 1 and 44: 1 * 256 + 44 = 300, with a header of 4 bytes.
            length = (std::uint64_t(head[2]) << 8) | head[3];
            header = 4;
        } else if (length == 127) {
            if (size - at < 10)
                break;
            length = 0;
            for (int i = 2; i < 10; ++i)
                length = (length << 8) | head[i];
            header = 10;
        }
        // An incomplete frame stays whole, header included, and is parsed again from its start
        // after the next read.
        if (size - at < header + length)
            break;
        on_frame(index, head[0] & 0x0f, std::string_view(data + at + header, std::size_t(length)),
                 arrived);
        at += header + std::size_t(length);
    }
    Conn& conn = conns_[index];
    const std::size_t rest = size - at;
    if (rest > carry_capacity_)
        fail("frame larger than the carry buffer");
    std::memmove(carry(index), data + at, rest);
    conn.carry_len = std::uint32_t(rest);
}

void ClientSet::on_frame(std::size_t index, unsigned opcode, std::string_view payload,
                         std::uint64_t arrived) {
    if (opcode != 1 && opcode != 0)
        return;  // close, ping and pong frames: not events
    Conn& conn = conns_[index];
    static constexpr std::string_view seq_key = "{\"seq\":";
    if (payload.substr(0, seq_key.size()) == seq_key) {
        std::uint64_t seq = 0;
        std::from_chars(payload.data() + seq_key.size(), payload.data() + payload.size(), seq);
        // last_seq starts at 0, so the first expected seq is 1. After 4, a 7 adds 2 to gaps and
        // becomes the new last_seq; a 5 arriving then counts as disorder and leaves last_seq at 7.
        if (seq == conn.last_seq + 1) {
            conn.last_seq = seq;
        } else if (seq > conn.last_seq) {
            conn.gaps += seq - conn.last_seq - 1;
            conn.last_seq = seq;
        } else {
            ++conn.disorder;
        }
        if (samples_ != nullptr) {
            const auto sent = parse_uint_after(payload.substr(0, 128), "\"t\":");
            if (sent && *sent >= sample_from_)
                samples_->push_back(arrived - *sent);
        }
        // Levels count received frames, not seq values, so a repeated event also moves the socket
        // up one level.
        const std::uint64_t level = conn.events++;
        ++delivered_;
        --levels_[level % level_ring];
        ++levels_[(level + 1) % level_ring];
        // Only a socket leaving the lowest level can raise the minimum, so other frames skip the
        // search.
        if (level == min_level_)
            advance_min();
        return;
    }
    if (payload.find("\"type\":\"ping\"") != std::string_view::npos) {
        answer_ping(conn);
        return;
    }
    ++others_;
    if (first_other_.empty())
        first_other_ = std::string(payload.substr(0, 200));
}

// {"type":"pong"} as a masked client frame: the server's writers only make unmasked ones.
void ClientSet::answer_ping(Conn& conn) {
    static constexpr std::string_view pong = "{\"type\":\"pong\"}";
    static constexpr unsigned char mask[4] = {0x37, 0xfa, 0x21, 0x3d};
    char frame[2 + 4 + pong.size()];
    frame[0] = char(0x81);
    // The high bit marks the frame as masked, which the protocol demands of clients. The 15-byte
    // text fits the one-byte length form, giving 0x8f.
    frame[1] = char(0x80 | pong.size());
    std::memcpy(frame + 2, mask, 4);
    for (std::size_t i = 0; i < pong.size(); ++i)
        frame[6 + i] = char(pong[i] ^ char(mask[i % 4]));
    if (write(conn.fd, frame, sizeof frame) == ssize_t(sizeof frame))
        ++pings_;
}

}  // namespace bench
