#pragma once

// The browsers: WebSocket clients on ui.sock. One thread reads every socket through one epoll
// into one shared buffer, splits frames, checks that each socket's seq runs 1, 2, 3… and
// answers the server's pings.

#include <sys/epoll.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

struct Handshake {
    int fd = -1;
    std::string leftover;           // frames that came with the 101 answer
    std::uint64_t upgraded_ns = 0;  // when the 101 answer was read
};

// Opens `target` (such as /ws/user/7) as a WebSocket on ui.sock, blocking until the 101 answer.
Handshake ws_connect(const std::string& ui_sock, const std::string& target);

// The upgrade request for `target`; every client sends the same key.
std::string upgrade_request(const std::string& target);

// Counters of one receiving socket.
struct Conn {
    int fd = -1;
    bool open = false;
    std::uint32_t carry_len = 0;  // bytes of an unfinished frame kept from the last read
    std::uint64_t events = 0;     // event frames (those with a seq)
    std::uint64_t last_seq = 0;
    std::uint64_t gaps = 0;      // seqs skipped
    std::uint64_t disorder = 0;  // seqs repeated or going backwards
};

// Many receiving sockets behind one epoll: reads each ready socket once into a shared buffer,
// splits WebSocket frames, counts events and keeps the lowest per-socket event count (what the
// producers' window is measured against). No allocation per frame.
class ClientSet {
  public:
    static constexpr std::size_t read_bytes = 256 * 1024;
    static constexpr std::size_t event_carry = 16 * 1024;  // room for an unfinished event frame
    static constexpr std::size_t level_ring = 8192;        // must exceed any producer window
    static constexpr std::uint64_t extra_tag = std::uint64_t(1) << 40;

    // `carry_capacity` bounds the unfinished frame a socket may leave between reads; sockets that
    // only ever get pings need little.
    explicit ClientSet(std::size_t capacity, std::size_t carry_capacity = event_carry);
    ClientSet(const ClientSet&) = delete;
    ClientSet& operator=(const ClientSet&) = delete;
    ~ClientSet();

    void add(int fd, std::string_view leftover);

    // Watches a descriptor that is not a client; `on_extra(tag, events)` hears of it.
    void watch(int fd, std::uint32_t events, std::uint64_t tag);
    void unwatch(int fd);

    template <class OnExtra>
    void poll(int timeout_ms, OnExtra&& on_extra) {
        const int count = wait(timeout_ms);
        for (int i = 0; i < count; ++i) {
            const std::uint64_t tag = ready_[std::size_t(i)].data.u64;
            if (tag >= extra_tag) {
                on_extra(tag - extra_tag, ready_[std::size_t(i)].events);
            } else {
                read_conn(std::size_t(tag));
            }
        }
    }
    void poll(int timeout_ms) {
        poll(timeout_ms, [](std::uint64_t, std::uint32_t) {});
    }

    // Samples (arrival - t) of every event whose `t` is at least `from_ns`.
    void set_sampling(std::vector<std::uint64_t>* samples, std::uint64_t from_ns) {
        samples_ = samples;
        sample_from_ = from_ns;
    }

    void close_all();

    std::uint64_t delivered() const { return delivered_; }
    std::uint64_t min_level() const { return min_level_; }
    std::size_t size() const { return conns_.size(); }
    std::size_t open() const { return open_; }
    const Conn& conn(std::size_t index) const { return conns_[index]; }
    std::uint64_t others() const { return others_; }
    std::uint64_t pings_answered() const { return pings_; }
    std::uint64_t closed_by_server() const { return closed_by_server_; }
    const std::string& first_other() const { return first_other_; }
    std::uint64_t gaps() const;

  private:
    int wait(int timeout_ms);
    void close_conn(std::size_t index, bool by_server);
    void advance_min();
    void read_conn(std::size_t index);
    // Splits `size` bytes at `data` (carry already in front) into frames; keeps the rest.
    void consume(std::size_t index, const char* data, std::size_t size, std::uint64_t arrived);
    void on_frame(std::size_t index, unsigned opcode, std::string_view payload,
                  std::uint64_t arrived);
    void answer_ping(Conn& conn);
    char* carry(std::size_t index) { return carries_.data() + index * carry_capacity_; }

    int epoll_;
    std::size_t capacity_;
    std::size_t carry_capacity_;
    std::vector<char> buffer_;
    std::vector<char> carries_;
    std::vector<Conn> conns_;
    std::vector<std::uint32_t> levels_;  // sockets per event count, modulo level_ring
    std::vector<epoll_event> ready_;
    std::size_t open_ = 0;
    std::uint64_t min_level_ = 0;
    std::uint64_t delivered_ = 0;
    std::uint64_t others_ = 0;
    std::uint64_t pings_ = 0;
    std::uint64_t closed_by_server_ = 0;
    std::string first_other_;
    std::vector<std::uint64_t>* samples_ = nullptr;
    std::uint64_t sample_from_ = 0;
};

}  // namespace bench
