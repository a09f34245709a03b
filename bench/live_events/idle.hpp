#pragma once

// Idle WebSockets: many sockets opened, held without traffic (pings are answered) and closed,
// with the server's resident memory read at each step.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "clients.hpp"
#include "server_control.hpp"

namespace bench {

// Room enough for a ping or a close frame left half read.
inline constexpr std::size_t idle_carry = 512;

// Opens `count` sockets for users first_user, first_user + 1, … with `tabs` sockets per user and
// adds them to `clients`. Handshakes go through one epoll, `in_flight` at a time, rather than
// one round trip after another. Returns once the server's /health counts all of `clients`.
void open_idle_sockets(ClientSet& clients, const Server& server, std::size_t count,
                       std::size_t tabs, std::uint64_t first_user, std::size_t in_flight = 256);

// Closes every socket of `clients` and waits until /health counts none.
void close_idle_sockets(ClientSet& clients, const Server& server);

struct IdleOptions {
    std::size_t small = 1000;   // the first step
    std::size_t large = 10000;  // the second step, and the sockets that then close
    std::size_t round_size = 5000;
    int rounds = 6;
    std::size_t tabs = 1;  // sockets per user
    int settle_ms = 500;   // after /health agrees, before reading memory
    int later_s = 12;      // the second reading after the large step closed (the server looks
                           // every 10 s whether to hand memory back)
};

// Resident memory of the server, in bytes, at each step of the idle measurement.
struct IdleResult {
    std::uint64_t fresh = 0;         // started, nothing open
    std::uint64_t small_open = 0;    // `small` sockets open
    std::uint64_t large_open = 0;    // `large` sockets open
    std::uint64_t closed = 0;        // right after they closed
    std::uint64_t closed_later = 0;  // `later_s` seconds after
    std::uint64_t rounds_fresh = 0;  // a second fresh server, before the rounds
    std::vector<std::uint64_t> after_round;
    std::uint64_t closed_by_server = 0;  // sockets the server closed while they were held
};

// Two fresh servers: one for the steps up to `large` and back, one for the rounds.
IdleResult measure_idle(const std::string& program, int server_cpu, const IdleOptions& options);

}  // namespace bench
