/*
 * Opens and closes large numbers of idle WebSockets and records the server's resident memory
 * between the steps. open_idle_sockets runs many handshakes at once on its own epoll, then hands
 * each finished descriptor to the ClientSet, which owns it from there and answers pings.
 * measure_idle alternates these calls with settled_rss, first growing one server in two steps and
 * emptying it, then opening and closing the same load repeatedly on a second one.
 */
#include "idle.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "basics.hpp"

namespace bench {

namespace {

// A handshake under way: the request is written, the answer comes in pieces.
struct PendingUpgrade {
    int fd = -1;
    // Everything received so far, which can include WebSocket frames behind the blank line.
    std::string answer;
};

// Reads what `pending` has; true once the whole answer (and any frames after it) is in.
bool read_upgrade_answer(PendingUpgrade& pending) {
    // Reads until the socket has no more for now. An interrupted read also ends the loop, which
    // loses nothing because epoll reports the socket again while bytes are waiting.
    char piece[1024];
    for (;;) {
        const ssize_t n = read(pending.fd, piece, sizeof piece);
        if (n > 0) {
            pending.answer.append(piece, std::size_t(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            break;
        fail("the server closed a socket during its WebSocket handshake");
    }
    return pending.answer.find("\r\n\r\n") != std::string::npos;
}

std::uint64_t settled_rss(const Server& server, int settle_ms) {
    sleep_ms(settle_ms);
    return resident_bytes(server.pid);
}

}  // namespace

void open_idle_sockets(ClientSet& clients, const Server& server, std::size_t count,
                       std::size_t tabs, std::uint64_t first_user, std::size_t in_flight) {
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0)
        fail_errno("epoll_create1");
    // A slot's index doubles as its epoll tag. A slot is either in free_slots or carries one
    // handshake counted in busy, which limits the open handshakes to in_flight.
    std::vector<PendingUpgrade> slots(in_flight);
    std::vector<std::size_t> free_slots;
    for (std::size_t i = in_flight; i-- > 0;)
        free_slots.push_back(i);
    std::vector<epoll_event> ready(in_flight);
    // Includes sockets from earlier calls: with 1000 already in clients and a count of 9000, the
    // server must report 10000.
    const std::size_t target = clients.size() + count;
    std::size_t started = 0;
    std::size_t busy = 0;
    while (started < count || busy > 0) {
        while (started < count && !free_slots.empty()) {
            const std::size_t slot = free_slots.back();
            free_slots.pop_back();
            // Integer division gives consecutive sockets the same user: with 3 tabs and first_user
            // 1, sockets 0 to 2 belong to user 1 and 3 to 5 to user 2.
            const std::uint64_t user = first_user + started / tabs;
            PendingUpgrade& pending = slots[slot];
            pending.fd = connect_unix(server.ui_sock);
            if (pending.fd < 0)
                fail_errno("connect " + server.ui_sock);
            const std::string request = upgrade_request("/ws/user/" + std::to_string(user));
            write_all(pending.fd, request.data(), request.size());
            // Switched only after the request is written, so the write can still block; the answer
            // is then read without blocking, which read_upgrade_answer relies on to return.
            set_nonblocking(pending.fd, true);
            // The slot may still hold the answer of an earlier handshake, whose blank line would
            // make this one look finished.
            pending.answer.clear();
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u64 = slot;
            if (epoll_ctl(epoll, EPOLL_CTL_ADD, pending.fd, &event) != 0)
                fail_errno("epoll_ctl");
            ++started;
            ++busy;
        }
        const int count_ready = epoll_wait(epoll, ready.data(), int(ready.size()), 5000);
        if (count_ready < 0 && errno != EINTR)
            fail_errno("epoll_wait");
        if (count_ready == 0)
            fail("no WebSocket handshake finished for 5 s");
        for (int i = 0; i < count_ready; ++i) {
            const std::size_t slot = std::size_t(ready[std::size_t(i)].data.u64);
            PendingUpgrade& pending = slots[slot];
            if (!read_upgrade_answer(pending))
                continue;
            // The descriptor must leave this epoll before clients takes it. Otherwise later frames
            // would be reported here under a slot that may already serve another handshake.
            epoll_ctl(epoll, EPOLL_CTL_DEL, pending.fd, nullptr);
            if (pending.answer.compare(0, 12, "HTTP/1.1 101") != 0) {
                fail("WebSocket upgrade refused: " +
                     pending.answer.substr(0, pending.answer.find('\r')));
            }
            const std::size_t end = pending.answer.find("\r\n\r\n") + 4;
            // The view points into the slot's answer. That is enough, since add parses the bytes
            // before it returns and the answer is cleared only when the slot is reused.
            clients.add(pending.fd, std::string_view(pending.answer).substr(end));
            pending.fd = -1;
            free_slots.push_back(slot);
            --busy;
        }
        clients.poll(0);  // early sockets may be sent pings already
    }
    close(epoll);
    wait_for_active(server, target, &clients, 60);
}

void close_idle_sockets(ClientSet& clients, const Server& server) {
    clients.close_all();
    wait_for_active(server, 0, nullptr, 60);
}

IdleResult measure_idle(const std::string& program, int server_cpu, const IdleOptions& options) {
    IdleResult result;
    {
        Server server = start_server(program, server_cpu);
        result.fresh = settled_rss(server, options.settle_ms);
        ClientSet clients(options.large, idle_carry);
        open_idle_sockets(clients, server, options.small, options.tabs, 1);
        result.small_open = settled_rss(server, options.settle_ms);
        std::fprintf(stderr, "  idle: %zu sockets open\n", clients.size());
        // Starts after the last user of the first step, rounding up: 1000 sockets with 2 tabs used
        // users 1 to 500, so this step begins at 1 + 1001 / 2 = 501.
        open_idle_sockets(clients, server, options.large - options.small, options.tabs,
                          1 + (options.small + options.tabs - 1) / options.tabs);
        result.large_open = settled_rss(server, options.settle_ms);
        std::fprintf(stderr, "  idle: %zu sockets open\n", clients.size());
        // Counts only closes that came from the server's side; the sockets closed by
        // close_idle_sockets are not included.
        result.closed_by_server += clients.closed_by_server();
        close_idle_sockets(clients, server);
        result.closed = settled_rss(server, options.settle_ms);
        sleep_ms(options.later_s * 1000);
        result.closed_later = resident_bytes(server.pid);
        stop_server(server);
        remove_server_files(server);
    }
    {
        // A new process, so memory still held from the large step can't blur the growth from round
        // to round.
        Server server = start_server(program, server_cpu);
        result.rounds_fresh = settled_rss(server, options.settle_ms);
        for (int round = 0; round < options.rounds; ++round) {
            // The same users each round: people reconnecting, not new people arriving.
            ClientSet clients(options.round_size, idle_carry);
            // The set is new in each round because closed sockets still count in size(); reusing
            // one would exceed its capacity and raise the number to wait for.
            open_idle_sockets(clients, server, options.round_size, options.tabs, 1);
            result.closed_by_server += clients.closed_by_server();
            close_idle_sockets(clients, server);
            result.after_round.push_back(settled_rss(server, options.settle_ms));
            std::fprintf(stderr, "  idle: round %d of %zu sockets done\n", round + 1,
                         options.round_size);
        }
        stop_server(server);
        remove_server_files(server);
    }
    return result;
}

}  // namespace bench
