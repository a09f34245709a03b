// live_events_bench: how fast orvo_assistance_ui carries live events from the backend's
// events.sock to the browsers' WebSockets, next to a raw writer that writes the very same
// WebSocket-framed bytes to Unix sockets itself, with no server in between.
//
// The program plays both the backend (it listens on events.sock before the server starts) and
// the browsers (WebSocket clients on ui.sock). It starts the server in a temporary socket
// directory, pins the server and the raw writer to one CPU and itself to another, and prints
// Markdown tables:
//   throughput  frames delivered per second, producer kept at most --window envelopes ahead of
//               the slowest socket (so nothing is dropped for lag), median of --repeats runs
//   cpu         server CPU seconds (utime+stime of /proc/<pid>/stat) per million deliveries
//   latency     write to events.sock -> arrival at a client, paced at half the peak rate
//   replay      500 buffered events through ?resume_from=0 against 500 raw writes
//
// Plain POSIX (epoll, socketpair, timerfd); one client thread, one writer thread for the raw
// side. Usage: live_events_bench --server PATH [options]; --help lists them.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// ---- Basics --------------------------------------------------------------------------------

std::uint64_t now_ns() {
    // The monotonic clock is not moved by changes to the wall time and is the same for every
    // thread, so a time written into an event by the raw writer can be subtracted from the arrival
    // time the client thread reads.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint64_t(ts.tv_sec) * 1'000'000'000u + std::uint64_t(ts.tv_nsec);
}

pid_t g_server_pid = -1;    // ended by fail() so that a failed run leaves nothing behind
std::string g_server_log;  // named by fail() so that the server's side can be read

// Prints first, then kills and reaps the server, then exits. std::exit does not unwind the stack,
// so destructors of local objects such as ClientSet do not run, and the temporary directory stays,
// with the log named in the message still in it.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "live_events_bench: %s\n", what.c_str());
    if (!g_server_log.empty()) std::fprintf(stderr, "live_events_bench: server log: %s\n", g_server_log.c_str());
    if (g_server_pid > 0) {
        kill(g_server_pid, SIGKILL);
        waitpid(g_server_pid, nullptr, 0);
    }
    std::exit(1);
}

// Must come right after the call that failed, since errno is read here and another library call in
// between may overwrite it.
[[noreturn]] void fail_errno(const std::string& what) {
    fail(what + ": " + std::strerror(errno));
}

void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A negative cpu means pinning is off; parse_options sets both CPUs to -1 for --no-pin or when
// fewer than two are online. Threads and child processes inherit the affinity of the thread that
// creates them, which is why the raw writer threads and the forked server pin themselves again.
bool pin_current_thread(int cpu) {
    if (cpu < 0) {
        return false;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;  // 0: the calling thread
}

void append_uint(std::string& out, std::uint64_t value) {
    // The largest 64-bit value has 20 digits, so 24 characters suffice and to_chars cannot run out
    // of room. It writes no terminating zero; result.ptr marks the end.
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

// Reads the number directly behind the first occurrence of `key`: `"t":` in `{"id":5,"t":77}`
// gives 77. The result is empty when the key is absent, when something other than a digit follows
// it, a space included, or when the number does not fit 64 bits.
std::optional<std::uint64_t> parse_uint_after(std::string_view text, std::string_view key) {
    const std::size_t at = text.find(key);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    const char* first = text.data() + at + key.size();
    std::uint64_t value = 0;
    const auto result = std::from_chars(first, text.data() + text.size(), value);
    if (result.ec != std::errc()) {
        return std::nullopt;
    }
    return value;
}

// utime + stime of a process or thread, from its /proc stat file.
double cpu_seconds(const std::string& stat_path) {
    std::ifstream file(stat_path);
    std::string line;
    std::getline(file, line);
    // The command name in parentheses may hold spaces and parentheses of its own, so the last `)`
    // is the reliable place to start counting fields. An unreadable file leaves `line` empty and
    // ends up in fail().
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) {
        fail("cannot read " + stat_path);
    }
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    // After the command: state is field 3, utime field 14, stime field 15.
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14) utime = std::stoull(field);
        if (number == 15) stime = std::stoull(field);
    }
    // /proc counts in clock ticks. With 100 ticks per second, utime 150 and stime 50 make 2.0 s;
    // one tick is then 10 ms, the finest step this figure can show.
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Busy time of all CPUs together (everything but idle and iowait), from /proc/stat.
double machine_busy_seconds() {
    std::ifstream file("/proc/stat");
    std::string name;
    file >> name;  // "cpu": the sum over all CPUs
    unsigned long long value = 0;
    unsigned long long busy = 0;
    // The first eight columns run from user to steal. The guest columns behind them are left out
    // because Linux has already added them to user and nice.
    for (int column = 0; column < 8 && file >> value; ++column) {
        if (column != 3 && column != 4) busy += value;  // idle, iowait
    }
    return double(busy) / double(sysconf(_SC_CLK_TCK));
}

double thread_cpu_seconds_self() {
    // RUSAGE_THREAD covers the calling thread alone. The client loop calls it on itself, so the
    // raw writer thread in the same process is not counted as client CPU.
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// ---- Unix sockets ---------------------------------------------------------------------------

sockaddr_un unix_address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // `>=` keeps one byte for the terminating zero: with Linux's 108-byte sun_path a path of 107
    // characters still fits.
    if (path.size() >= sizeof address.sun_path) {
        fail("socket path too long: " + path);
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// Returns -1 when nobody accepts at the path, so start_server can keep asking while the server is
// still coming up. Failing to create a socket at all ends the run. The caller owns the descriptor.
int connect_unix(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fail_errno("socket");
    }
    const sockaddr_un address = unix_address(path);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int listen_unix(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fail_errno("socket");
    }
    // bind refuses a path that already exists. The result is ignored because in a new directory
    // there is nothing to remove.
    unlink(path.c_str());
    const sockaddr_un address = unix_address(path);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        fail_errno("bind " + path);
    }
    if (listen(fd, 16) != 0) {
        fail_errno("listen " + path);
    }
    return fd;
}

void set_nonblocking(int fd, bool on) {
    const int flags = fcntl(fd, F_GETFL);
    // Changes O_NONBLOCK alone and writes the other status flags back as they were read.
    if (flags < 0 || fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) != 0) {
        fail_errno("fcntl");
    }
}

// Returns only when the whole buffer has been written; a short write moves `data` on and the loop
// continues. There is no time limit, so the peer must keep reading. With SIGPIPE ignored in main,
// a closed peer shows up as EPIPE and ends in fail().
void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {  // a descriptor left non-blocking: wait until it takes more
                pollfd writable{fd, POLLOUT, 0};
                ::poll(&writable, 1, 1000);
                continue;
            }
            fail_errno("write");
        }
        data += written;
        size -= std::size_t(written);
    }
}

// ---- What goes over the wire -----------------------------------------------------------------

// The event's `message` object; its members in ascending order of their names, as the server
// writes opaque objects.
void append_message(std::string& out, std::uint64_t id, std::uint64_t sent_ns, std::size_t text_len) {
    out += "{\"id\":";
    append_uint(out, id);
    out += ",\"t\":";
    append_uint(out, sent_ns);
    out += ",\"text\":\"";
    // The padding is plain `x`, which JSON does not escape, so text_len characters add exactly
    // text_len bytes to the frame.
    out.append(text_len, 'x');
    out += "\"}";
}

// The JSON text a browser receives for one message.created event.
void append_browser_json(std::string& out, std::uint64_t seq, std::uint64_t id, std::uint64_t sent_ns,
                         std::size_t text_len) {
    out += "{\"seq\":";
    append_uint(out, seq);
    out += ",\"type\":\"message.created\",\"message\":";
    append_message(out, id, sent_ns, text_len);
    out += '}';
}

// One unmasked, final text frame, as a server writes it.
void append_server_text_frame(std::string& out, std::string_view payload) {
    // 0x81 is the FIN bit (0x80) together with opcode 1, text. The length byte that follows has
    // its top bit clear, which marks the frame as unmasked.
    out += char(0x81);
    if (payload.size() < 126) {
        out += char(payload.size());
    } else if (payload.size() <= 0xffff) {
        // 126 announces a 16-bit big-endian length: a payload of 1020 bytes is sent as 126, 3,
        // 252.
        out += char(126);
        out += char(payload.size() >> 8);
        out += char(payload.size() & 0xff);
    } else {
        fail("frame too large for the raw writer");
    }
    out.append(payload);
}

// One events.sock frame: 4-byte big-endian length, then the envelope JSON.
void append_envelope(std::string& out, std::string_view recipients_json, std::uint64_t id,
                     std::uint64_t sent_ns, std::size_t text_len) {
    // Remembers where this envelope starts, because `out` may already hold earlier ones. The
    // length is known only after the JSON has been appended, so four placeholder bytes are filled
    // in at the end; 300 becomes 0, 0, 1, 44.
    const std::size_t at = out.size();
    out.append(4, '\0');
    out += "{\"recipients\":";
    out += recipients_json;
    out += ",\"event\":{\"type\":\"message.created\",\"message\":";
    append_message(out, id, sent_ns, text_len);
    out += "}}";
    const std::uint32_t size = std::uint32_t(out.size() - at - 4);
    out[at] = char(size >> 24);
    out[at + 1] = char((size >> 16) & 0xff);
    out[at + 2] = char((size >> 8) & 0xff);
    out[at + 3] = char(size & 0xff);
}

// The text length that makes a browser's whole frame (header included) about `wire_bytes`.
std::size_t text_len_for(std::size_t wire_bytes) {
    if (wire_bytes < 64 || wire_bytes > 65000) fail("frame sizes must be 64..65000 bytes");
    std::string probe;
    append_browser_json(probe, 1000, 1000, now_ns(), 0);
    // The header takes 2 bytes for a payload under 126 and 4 otherwise, so 100 wire bytes leave 98
    // and 1024 leave 1020. What the probe with empty text already uses is then subtracted, and the
    // rest is padding.
    const std::size_t payload = wire_bytes - (wire_bytes - 2 < 126 ? 2 : 4);
    if (payload <= probe.size()) {
        fail("frame size too small");
    }
    return payload - probe.size();
}

// For first_user 7 and three users this gives `[7,8,9]`; the ids have to be those connect_clients
// put into its targets, or the events reach no socket of the run.
std::string recipients_json(std::uint64_t first_user, std::size_t users) {
    std::string out = "[";
    for (std::size_t i = 0; i < users; ++i) {
        if (i != 0) out += ',';
        append_uint(out, first_user + i);
    }
    out += ']';
    return out;
}

// ---- WebSocket clients ----------------------------------------------------------------------

struct Handshake {
    int fd = -1;
    std::string leftover;       // frames that came with the 101 answer
    std::uint64_t upgraded_ns = 0;  // when the 101 answer was read
};

// Does the upgrade with a blocking socket and hands over the open descriptor, which the caller
// then owns. One read may return more than the answer's headers, so whatever follows the blank
// line is kept in `leftover`; dropping it would lose the first events or cut a frame in two.
Handshake ws_connect(const std::string& ui_sock, const std::string& target) {
    Handshake handshake;
    handshake.fd = connect_unix(ui_sock);
    if (handshake.fd < 0) {
        fail_errno("connect " + ui_sock);
    }
    // A server that accepts but stays silent makes read() fail after 5 s, which the loop below
    // turns into a failed run in place of a hang. The limit stays on the socket; check_frame_bytes
    // relies on it for its own blocking reads.
    const timeval timeout{5, 0};
    setsockopt(handshake.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const std::string request = "GET " + target +
                                " HTTP/1.1\r\nHost: bench\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Sec-WebSocket-Version: 13\r\n\r\n";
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
    // The 12 characters are the protocol version, a space and the status code. On a refusal the
    // message carries the first line of the answer, up to its carriage return.
    if (got.compare(0, 12, "HTTP/1.1 101") != 0) {
        fail("WebSocket upgrade refused for " + target + ": " + got.substr(0, got.find('\r')));
    }
    handshake.leftover = got.substr(end + 4);
    return handshake;
}

// Counters of one receiving socket.
struct Conn {
    int fd = -1;
    bool open = false;
    std::uint32_t carry_len = 0;   // bytes of an unfinished frame kept from the last read
    std::uint64_t events = 0;      // event frames (those with a seq)
    // Starts at 0, so a new socket expects its first event to carry seq 1.
    std::uint64_t last_seq = 0;
    std::uint64_t gaps = 0;        // seqs skipped
    std::uint64_t disorder = 0;    // seqs repeated or going backwards
};

// Many receiving sockets behind one epoll: reads each ready socket once into a shared buffer,
// splits WebSocket frames, counts events and keeps the lowest per-socket event count (what the
// producers' window is measured against). No allocation per frame.
class ClientSet {
public:
    static constexpr std::size_t read_bytes = 256 * 1024;
    // Room per socket for the start of an unfinished frame. consume() ends the run when more than
    // this is left over.
    static constexpr std::size_t carry_capacity = 16 * 1024;
    static constexpr std::size_t level_ring = 8192;  // must exceed any producer window
    // Clients are registered with epoll under their index, other descriptors under this value plus
    // their tag. One comparison in poll() then tells the two kinds apart, as no index comes near
    // 2^40.
    static constexpr std::uint64_t extra_tag = std::uint64_t(1) << 40;

    // Allocates the buffers up front: with 1000 sockets the carry areas take 1000 × 16 KiB, about
    // 16 MB. `ready_` limits one epoll_wait to 512 descriptors; further ready ones are reported by
    // later calls.
    explicit ClientSet(std::size_t capacity)
        : epoll_(epoll_create1(EPOLL_CLOEXEC)), capacity_(capacity), buffer_(read_bytes + carry_capacity),
          carries_(capacity * carry_capacity), levels_(level_ring, 0), ready_(512) {
        if (epoll_ < 0) fail_errno("epoll_create1");
        conns_.reserve(capacity);
    }
    ClientSet(const ClientSet&) = delete;
    ClientSet& operator=(const ClientSet&) = delete;
    // The set owns the client descriptors and closes those still open. Descriptors given to
    // watch() stay with their owner.
    ~ClientSet() {
        close_all();
        close(epoll_);
    }

    // Takes over `fd`. New sockets are admitted only while the lowest level is still 0, because
    // they start with no events and min_level_ never goes down. The capacity check guarantees that
    // the socket has a carry area.
    void add(int fd, std::string_view leftover) {
        if (conns_.size() == capacity_ || min_level_ != 0) fail("ClientSet::add misuse");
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
        if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) fail_errno("epoll_ctl");
        // These bytes have already left the socket, so epoll would not report them. They are
        // passed on with arrival time 0, which is why sampling has to be switched on after the
        // sockets have been added, as run_server and run_raw do.
        if (!leftover.empty()) {
            consume(index, leftover.data(), leftover.size(), 0);
        }
    }

    // Watches a descriptor that is not a client; `on_extra(tag, events)` hears of it.
    void watch(int fd, std::uint32_t events, std::uint64_t tag) {
        epoll_event event{};
        event.events = events;
        event.data.u64 = extra_tag + tag;
        if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) fail_errno("epoll_ctl watch");
    }
    void unwatch(int fd) { epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr); }

    // Waits up to `timeout_ms`, then reads each reported client once. epoll is level-triggered
    // here, so data left in a socket is reported again by the next call and one busy socket does
    // not hold up the others. An interrupted wait returns as if nothing were ready.
    template <class OnExtra>
    void poll(int timeout_ms, OnExtra&& on_extra) {
        const int count = epoll_wait(epoll_, ready_.data(), int(ready_.size()), timeout_ms);
        if (count < 0) {
            if (errno == EINTR) return;
            fail_errno("epoll_wait");
        }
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
        // The vector stays the caller's and must live as long as frames are read with it.
        // Selecting by send time and not by arrival leaves out events that were sent during the
        // warm-up and arrived after it.
        samples_ = samples;
        sample_from_ = from_ns;
    }

    void close_all() {
        for (std::size_t i = 0; i < conns_.size(); ++i) {
            if (conns_[i].open) close_conn(i, false);
        }
    }

    std::uint64_t delivered() const { return delivered_; }
    std::uint64_t min_level() const { return min_level_; }
    std::size_t size() const { return conns_.size(); }
    const Conn& conn(std::size_t index) const { return conns_[index]; }
    std::uint64_t others() const { return others_; }
    std::uint64_t pings_answered() const { return pings_; }
    std::uint64_t closed_by_server() const { return closed_by_server_; }
    const std::string& first_other() const { return first_other_; }
    std::uint64_t gaps() const {
        std::uint64_t total = 0;
        // Adds skipped and repeated seqs, so one number tells whether the order was kept: 0 means
        // each socket saw 1, 2, 3 and so on.
        for (const Conn& conn : conns_) total += conn.gaps + conn.disorder;
        return total;
    }

private:
    void close_conn(std::size_t index, bool by_server) {
        Conn& conn = conns_[index];
        epoll_ctl(epoll_, EPOLL_CTL_DEL, conn.fd, nullptr);
        close(conn.fd);
        conn.open = false;
        // Takes the socket out of the level counts before advance_min() runs. Otherwise a closed
        // socket would hold the minimum at its last count and the producer's window would stay
        // shut.
        --levels_[conn.events % level_ring];
        --open_;
        if (by_server) ++closed_by_server_;
        advance_min();
    }

    void advance_min() {
        // With no open socket every slot is 0 and the loop below would not end. Otherwise it stops
        // at the slowest open socket. Example: with one socket at 5 events and one at 7, the next
        // event of the first moves it to slot 6, slot 5 becomes 0 and the minimum goes to 6.
        if (open_ == 0) return;
        while (levels_[min_level_ % level_ring] == 0) ++min_level_;
    }

    void read_conn(std::size_t index) {
        Conn& conn = conns_[index];
        char* base = buffer_.data();
        // The kept start of a frame goes in front of the new bytes, so consume() sees the frame in
        // one piece. buffer_ is read_bytes + carry_capacity long, so a full carry and a full read
        // fit together.
        std::memcpy(base, carry(index), conn.carry_len);
        const ssize_t got = read(conn.fd, base + conn.carry_len, read_bytes);
        // Nothing was read, and carry_len is still set, so the next call copies the same kept
        // bytes again.
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
        // 0 means the peer has closed the connection. Other read errors are treated alike and also
        // count as closed by the server.
        if (got <= 0) {
            close_conn(index, true);
            return;
        }
        // The clock is read once per read() and not per frame, so events that arrive in one read
        // share an arrival time. Runs without sampling skip the call.
        const std::uint64_t arrived = samples_ != nullptr ? now_ns() : 0;
        const std::size_t size = conn.carry_len + std::size_t(got);
        conn.carry_len = 0;
        consume(index, base, size, arrived);
    }

    // Splits `size` bytes at `data` (carry already in front) into frames; keeps the rest.
    void consume(std::size_t index, const char* data, std::size_t size, std::uint64_t arrived) {
        // Invariant of the loop: the bytes before `at` are whole frames already handled. It breaks
        // as soon as the header or the payload of the next frame is incomplete, and the bytes from
        // `at` on become the carry for the next read.
        std::size_t at = 0;
        while (size - at >= 2) {
            const auto* head = reinterpret_cast<const unsigned char*>(data + at);
            std::size_t header = 2;
            // The low seven bits are the length itself up to 125; 126 and 127 announce 2 or 8
            // further length bytes, most significant first. For 126, 3, 252 the result is 3 × 256
            // + 252 = 1020.
            std::uint64_t length = head[1] & 0x7f;
            // The top bit announces a masking key, which the WebSocket protocol allows in client
            // frames only.
            if (head[1] & 0x80) fail("masked frame from the server");
            if (length == 126) {
                if (size - at < 4) break;
                length = (std::uint64_t(head[2]) << 8) | head[3];
                header = 4;
            } else if (length == 127) {
                if (size - at < 10) break;
                length = 0;
                for (int i = 2; i < 10; ++i) length = (length << 8) | head[i];
                header = 10;
            }
            if (size - at < header + length) break;
            on_frame(index, head[0] & 0x0f, std::string_view(data + at + header, std::size_t(length)), arrived);
            at += header + std::size_t(length);
        }
        Conn& conn = conns_[index];
        const std::size_t rest = size - at;
        if (rest > carry_capacity) fail("frame larger than the carry buffer");
        // With rest 0 this copies nothing and leaves carry_len at 0. The copy is needed because
        // the buffer is shared and the next socket's read overwrites it.
        std::memmove(carry(index), data + at, rest);
        conn.carry_len = std::uint32_t(rest);
    }

    void on_frame(std::size_t index, unsigned opcode, std::string_view payload, std::uint64_t arrived) {
        if (opcode != 1 && opcode != 0) return;  // close, ping and pong frames: not events
        Conn& conn = conns_[index];
        static constexpr std::string_view seq_key = "{\"seq\":";
        if (payload.substr(0, seq_key.size()) == seq_key) {
            std::uint64_t seq = 0;
            std::from_chars(payload.data() + seq_key.size(), payload.data() + payload.size(), seq);
            // Example with last_seq 4: seq 5 is in order; seq 8 adds 8 - 4 - 1 = 3 to the gaps and
            // moves last_seq to 8; seq 4 or lower counts as disorder and leaves last_seq alone, so
            // a repeat does not make later events look skipped.
            if (seq == conn.last_seq + 1) {
                conn.last_seq = seq;
            } else if (seq > conn.last_seq) {
                conn.gaps += seq - conn.last_seq - 1;
                conn.last_seq = seq;
            } else {
                ++conn.disorder;
            }
            if (samples_ != nullptr) {
                // The id and time stand before the padding, so the first 128 bytes are enough to
                // find the time, and the search does not run over a long text.
                const auto sent = parse_uint_after(payload.substr(0, 128), "\"t\":");
                if (sent && *sent >= sample_from_) samples_->push_back(arrived - *sent);
            }
            // Moves the socket from the slot of its old event count to the next one. The minimum
            // can change only if this socket was on the lowest level, so the usual frame costs two
            // counter updates and no scan over the sockets.
            const std::uint64_t level = conn.events++;
            ++delivered_;
            --levels_[level % level_ring];
            ++levels_[(level + 1) % level_ring];
            if (level == min_level_) advance_min();
            return;
        }
        // This ping is a JSON text message and not a WebSocket ping frame, so it gets this far and
        // needs a JSON answer.
        if (payload.find("\"type\":\"ping\"") != std::string_view::npos) {
            answer_ping(conn);
            return;
        }
        // Text that is neither an event nor a ping is only counted, and the start of the first
        // such text is kept so that finish() can print it.
        ++others_;
        if (first_other_.empty()) first_other_ = std::string(payload.substr(0, 200));
    }

    // {"type":"pong"} as a masked client frame.
    void answer_ping(Conn& conn) {
        static constexpr std::string_view pong = "{\"type\":\"pong\"}";
        static constexpr unsigned char mask[4] = {0x37, 0xfa, 0x21, 0x3d};
        // A client has to mask what it sends: 2 header bytes, the 4-byte key, then the text XORed
        // with the key repeated. The text has 15 bytes, so the second byte is 0x80 | 15 = 0x8f and
        // the frame is 21 bytes long.
        char frame[2 + 4 + pong.size()];
        frame[0] = char(0x81);
        frame[1] = char(0x80 | pong.size());
        std::memcpy(frame + 2, mask, 4);
        for (std::size_t i = 0; i < pong.size(); ++i) frame[6 + i] = char(pong[i] ^ char(mask[i % 4]));
        if (write(conn.fd, frame, sizeof frame) == ssize_t(sizeof frame)) ++pings_;
    }

    char* carry(std::size_t index) { return carries_.data() + index * carry_capacity; }

    int epoll_;
    std::size_t capacity_;
    std::vector<char> buffer_;
    std::vector<char> carries_;
    std::vector<Conn> conns_;
    // A slot stands for several counts, such as 0 and 8192, so the open sockets must lie less than
    // level_ring events apart. The producer's window keeps them that close.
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

// ---- The server --------------------------------------------------------------------------

struct Options {
    std::string server;
    double seconds = 2.0;          // measured interval of one throughput point
    double warmup = 0.5;           // before each measured interval
    int repeats = 3;
    std::uint64_t window = 256;    // envelopes the producer may be ahead of the slowest socket
    double latency_seconds = 4.0;
    int replay_repeats = 20;
    int client_cpu = 0;
    int server_cpu = 1;
    std::vector<std::size_t> counts{1, 10, 100, 1000};
    std::vector<std::size_t> sizes{100, 1024};
    double pace_fraction = 0.5;    // of the server's peak, for the delay measurement
};

struct Server {
    pid_t pid = -1;
    std::string dir;
    std::string ui_sock;
    std::string log_path;
    int events_fd = -1;  // the server's connection to our events.sock
    std::string version;
};

std::optional<std::string> http_get(const std::string& ui_sock, const std::string& target) {
    const int fd = connect_unix(ui_sock);
    // No connection gives an empty optional, which start_server takes as not up yet. Once
    // connected, the result is a string, even if the server closes without sending anything.
    if (fd < 0) return std::nullopt;
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
    write_all(fd, request.data(), request.size());
    std::string answer;
    char piece[4096];
    ssize_t n;
    while ((n = read(fd, piece, sizeof piece)) > 0) answer.append(piece, std::size_t(n));
    close(fd);
    return answer;
}

std::optional<std::uint64_t> active_ws_connections(const std::string& ui_sock) {
    const auto answer = http_get(ui_sock, "/health");
    if (!answer) return std::nullopt;
    return parse_uint_after(*answer, "\"active_ws_connections\":");
}

// Polls /health until the server counts `expected` WebSockets; meanwhile keeps `reading` read
// (its sockets may be sent pings that want an answer).
void wait_for_active(const Server& server, std::uint64_t expected, ClientSet* reading = nullptr) {
    const std::uint64_t deadline = now_ns() + 10'000'000'000u;
    std::optional<std::uint64_t> active;
    // Comparing the optional itself makes an unanswered request unequal to `expected`, even to 0,
    // so it is tried again and not taken for a server without sockets.
    while ((active = active_ws_connections(server.ui_sock)) != expected) {
        if (now_ns() > deadline) {
            fail("server reports " + (active ? std::to_string(*active) : std::string("nothing")) +
                 " open WebSockets, expected " + std::to_string(expected));
        }
        if (reading != nullptr) {
            // Also serves as the pause between two requests: it returns after 2 ms at the latest,
            // or sooner when a socket has data.
            reading->poll(2);
        } else {
            sleep_ms(2);
        }
    }
}

// Brings the server up in stages: listen on events.sock, fork and exec, take the server's
// connection, then ask /health until it answers. When it returns, envelopes can be written to
// events_fd and clients can connect to ui_sock.
Server start_server(const Options& options, const std::string& dir) {
    Server server;
    server.dir = dir;
    const std::string socket_dir = dir + "/orvo_assistance";
    mkdir(socket_dir.c_str(), 0700);
    server.ui_sock = socket_dir + "/ui.sock";
    server.log_path = dir + "/server.log";
    const int listener = listen_unix(socket_dir + "/events.sock");  // before the server starts

    server.pid = fork();
    if (server.pid < 0) fail_errno("fork");
    if (server.pid == 0) {
        // Done in the child before execl, because the affinity carries over into the new program
        // and to the threads it creates. The child would otherwise keep the client's CPU, which
        // main has already pinned.
        if (options.server_cpu >= 0) pin_current_thread(options.server_cpu);
        setenv("ORVO_SOCKET_DIR", dir.c_str(), 1);
        setenv("COLLAB_AUTH_MODE", "dev", 1);
        setenv("ORVO_LOG", "warn", 1);
        // If the log cannot be opened, the server goes on writing to the benchmark's own output.
        const int log = open(server.log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (log >= 0) {
            dup2(log, STDOUT_FILENO);
            dup2(log, STDERR_FILENO);
        }
        execl(options.server.c_str(), options.server.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl fails, for instance on a wrong path. _exit avoids flushing stdio
        // buffers copied from the parent; the waiting loop below reports the status 127.
        _exit(127);
    }
    // From here on fail() ends the server as well and names its log.
    g_server_pid = server.pid;
    g_server_log = server.log_path;

    pollfd waiting{listener, POLLIN, 0};
    // Each round waits 100 ms for the connection and then checks whether the child still lives, so
    // a server that dies at start is reported at once and not after the full 10 s.
    for (int slice = 0; ::poll(&waiting, 1, 100) != 1; ++slice) {
        int status = 0;
        if (waitpid(server.pid, &status, WNOHANG) == server.pid) {
            // waitpid has just reaped the child, so its pid may be given to another process;
            // fail() must not signal it any more.
            g_server_pid = -1;
            fail("the server exited at start (status " + std::to_string(WEXITSTATUS(status)) + ")");
        }
        if (slice == 100) fail("the server did not connect to events.sock within 10 s");
    }
    server.events_fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (server.events_fd < 0) fail_errno("accept events.sock");
    // The run needs a single backend connection, so the listening socket can go as soon as that
    // one has been accepted.
    close(listener);

    const std::uint64_t deadline = now_ns() + 10'000'000'000u;
    std::optional<std::string> health;
    while (!(health = http_get(server.ui_sock, "/health"))) {
        if (now_ns() > deadline) fail("ui.sock did not answer within 10 s");
        sleep_ms(5);
    }
    const std::size_t at = health->find("\"version\":\"");
    if (at != std::string::npos) {
        // 11 is the length of `"version":"`. The value runs from there to the next quote; without
        // the key, version stays empty.
        server.version = health->substr(at + 11, health->find('"', at + 11) - at - 11);
    }
    return server;
}

// Gives the server 200 × 10 ms to end by itself, then kills it. The pid is cleared for fail() only
// after the child has been reaped, and events_fd is closed last, so the server shuts down with its
// backend connection still open.
void stop_server(Server& server) {
    kill(server.pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (waitpid(server.pid, nullptr, WNOHANG) == server.pid) {
            server.pid = -1;
            break;
        }
        sleep_ms(10);
    }
    if (server.pid > 0) {
        kill(server.pid, SIGKILL);
        waitpid(server.pid, nullptr, 0);
    }
    g_server_pid = -1;
    close(server.events_fd);
}

// Envelopes waiting to be written to events.sock, written without blocking.
class EnvelopeOut {
public:
    // Under this tag the ClientSet reports that events.sock takes more bytes; run_server uses 2
    // for its timer and needs no action for 1, since it flushes in each round anyway.
    static constexpr std::uint64_t tag = 1;
    EnvelopeOut(int fd, ClientSet& clients) : fd_(fd), clients_(clients) {
        set_nonblocking(fd_, true);
        pending_.reserve(512 * 1024);
    }
    // Removes the descriptor from the set's epoll, so the ClientSet has to outlive this object;
    // declaring the set first in a function ensures that.
    ~EnvelopeOut() {
        if (watching_) clients_.unwatch(fd_);
    }
    std::string& buffer() { return pending_; }
    std::size_t pending() const { return pending_.size() - offset_; }

    // Writes as much as the socket takes and keeps the rest. A full socket must not block here,
    // because the same thread reads the clients: if it stopped reading, the server could stop
    // taking envelopes and both would wait for each other.
    void flush() {
        while (offset_ < pending_.size()) {
            const ssize_t n = write(fd_, pending_.data() + offset_, pending_.size() - offset_);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) break;
                fail_errno("write events.sock");
            }
            offset_ += std::size_t(n);
        }
        // Written bytes are skipped through offset_ and dropped only when the buffer is empty,
        // which spares moving the remaining bytes after each partial write.
        if (offset_ == pending_.size()) {
            pending_.clear();
            offset_ = 0;
        }
        // EPOLLOUT is watched only while bytes are waiting. A socket with room is permanently
        // writable, so a lasting watch would make each poll() return at once and spin the client's
        // CPU.
        const bool want = !pending_.empty();
        if (want != watching_) {
            if (want) {
                clients_.watch(fd_, EPOLLOUT, tag);
            } else {
                clients_.unwatch(fd_);
            }
            watching_ = want;
        }
    }

private:
    int fd_;
    ClientSet& clients_;
    std::string pending_;
    std::size_t offset_ = 0;
    bool watching_ = false;
};

// ---- Measurements --------------------------------------------------------------------------

struct Topology {
    std::size_t users;
    std::size_t tabs;
    std::size_t sockets() const { return users * tabs; }
};

Topology topology_for(std::size_t sockets) {
    // Up to 10 sockets belong to one user, beyond that each user has 10: 7 gives 1 × 7 and 100
    // gives 10 × 10, while 25 is refused because 25 is not a multiple of 10.
    const std::size_t tabs = std::min<std::size_t>(sockets, 10);
    if (sockets % tabs != 0) fail("socket counts must be 1..10 or a multiple of 10");
    return Topology{sockets / tabs, tabs};
}

struct Snapshot {
    std::uint64_t at_ns = 0;
    std::uint64_t delivered = 0;
    double writer_cpu = 0;  // server process, or raw writer thread
    double client_cpu = 0;
    double machine_busy = 0;
};

struct Result {
    double frames_per_s = 0;
    double writer_cpu_per_million = 0;  // CPU seconds per million deliveries
    double writer_cpu_share = 0;        // of one core
    double client_cpu_share = 0;
    double other_cpu_share = 0;         // busy CPU time of everything else on the machine
    std::uint64_t lost = 0;
    std::uint64_t gaps = 0;
    std::uint64_t others = 0;
    std::uint64_t closed = 0;
    std::vector<std::uint64_t> latencies;  // ns, paced runs only
};

// Turns two snapshots into rates over the time between them. Example: 200000 frames in 2 s with
// 0.5 s of writer CPU give 100000 frames/s, 2.5 CPU seconds per million and a share of 0.25.
// Without frames the cost per million is set to 0 to avoid dividing by zero.
Result measured(const Snapshot& first, const Snapshot& last) {
    Result result;
    const double seconds = double(last.at_ns - first.at_ns) / 1e9;
    const double frames = double(last.delivered - first.delivered);
    result.frames_per_s = frames / seconds;
    result.writer_cpu_per_million = frames > 0 ? (last.writer_cpu - first.writer_cpu) / frames * 1e6 : 0;
    result.writer_cpu_share = (last.writer_cpu - first.writer_cpu) / seconds;
    result.client_cpu_share = (last.client_cpu - first.client_cpu) / seconds;
    // The machine's total advances in clock ticks and the client's time in microseconds, so
    // rounding can push the difference slightly below zero; max cuts that off.
    result.other_cpu_share = std::max(0.0, (last.machine_busy - first.machine_busy) / seconds -
                                               result.writer_cpu_share - result.client_cpu_share);
    return result;
}

// Where a run stands: warming up, measuring, or done.
class Phases {
public:
    Phases(std::uint64_t start, double warmup, double seconds)
        : measure_from_(start + std::uint64_t(warmup * 1e9)),
          measure_to_(measure_from_ + std::uint64_t(seconds * 1e9)) {}
    std::uint64_t measure_from() const { return measure_from_; }
    // Takes the snapshots when their time comes; true once the run is over.
    template <class Take>
    bool step(Take&& take) {
        // Called once per round of the loop, so a snapshot may come a little late. That does no
        // harm to the rates, because measured() divides by the time between the snapshots and not
        // by the planned length.
        const std::uint64_t now = now_ns();
        if (!started_ && now >= measure_from_) {
            first_ = take();
            started_ = true;
        }
        if (started_ && now >= measure_to_) {
            last_ = take();
            return true;
        }
        return false;
    }
    Result result() const { return measured(first_, last_); }

private:
    std::uint64_t measure_from_;
    std::uint64_t measure_to_;
    bool started_ = false;
    Snapshot first_;
    Snapshot last_;
};

// Reads until every socket has every event, or nothing arrives for `quiet_ms`.
void drain(ClientSet& clients, std::uint64_t expected, EnvelopeOut* out = nullptr, int quiet_ms = 2000) {
    // The quiet time starts anew with each delivery, so a slow run that still moves is read to its
    // end, while lost events cost at most `quiet_ms` of waiting. Envelopes still pending in `out`
    // are flushed on the way, since their events count in `expected`.
    std::uint64_t last_progress = now_ns();
    std::uint64_t last_delivered = clients.delivered();
    while (clients.delivered() < expected || (out != nullptr && out->pending() > 0)) {
        if (out != nullptr) out->flush();
        clients.poll(10);
        if (clients.delivered() != last_delivered) {
            last_delivered = clients.delivered();
            last_progress = now_ns();
        } else if (now_ns() - last_progress > std::uint64_t(quiet_ms) * 1'000'000u) {
            return;
        }
    }
}

void finish(Result& result, const ClientSet& clients, std::uint64_t expected) {
    // Guards the unsigned subtraction: if more events came than expected, the loss is 0 and not a
    // huge number.
    result.lost = expected > clients.delivered() ? expected - clients.delivered() : 0;
    result.gaps = clients.gaps();
    result.others = clients.others();
    result.closed = clients.closed_by_server();
    if (!clients.first_other().empty()) {
        std::fprintf(stderr, "    non-event frame seen: %s\n", clients.first_other().c_str());
    }
}

void connect_clients(ClientSet& clients, const Server& server, Topology topology, std::uint64_t first_user) {
    for (std::size_t user = 0; user < topology.users; ++user) {
        for (std::size_t tab = 0; tab < topology.tabs; ++tab) {
            Handshake handshake = ws_connect(server.ui_sock, "/ws/user/" + std::to_string(first_user + user));
            clients.add(handshake.fd, handshake.leftover);
            if (clients.size() % 32 == 0) clients.poll(0);  // early sockets may get pings already
        }
    }
    // Returning only when the server counts each socket ensures that the first envelope finds them
    // connected and that none misses seq 1.
    wait_for_active(server, topology.sockets(), &clients);
}

void disconnect_clients(ClientSet& clients, const Server& server) {
    // The server learns of the closed sockets with some delay. Waiting for 0 keeps them out of the
    // next run, whose connect step expects its own exact count.
    clients.close_all();
    wait_for_active(server, 0);
}

// The clock, the delivery count and the CPU totals are read right after each other, so the
// differences of two snapshots cover the same interval.
Snapshot server_snapshot(const ClientSet& clients, const std::string& stat_path) {
    return Snapshot{now_ns(), clients.delivered(), cpu_seconds(stat_path), thread_cpu_seconds_self(),
                        machine_busy_seconds()};
}

// Through the server: `pace_per_s` 0 keeps the producer at most `window` envelopes ahead of the
// slowest socket; otherwise envelopes go out at that rate and every arrival is timed.
Result run_server(Server& server, Topology topology, std::size_t text_len, const Options& options,
                  std::uint64_t first_user, double pace_per_s, double seconds) {
    // One thread plays backend and browsers in a single loop: it fills the envelope buffer, polls
    // the clients and flushes. The result is fixed when the measured interval ends; draining
    // afterwards serves the fault counts only.
    ClientSet clients(topology.sockets());
    connect_clients(clients, server, topology, first_user);
    const std::string recipients = recipients_json(first_user, topology.users);
    const std::string stat_path = "/proc/" + std::to_string(server.pid) + "/stat";

    EnvelopeOut out(server.events_fd, clients);
    std::vector<std::uint64_t> samples;
    int timer = -1;
    // The clock for the warm-up starts here, after the connecting, so the handshakes take nothing
    // away from it.
    Phases phases(now_ns(), options.warmup, seconds);
    if (pace_per_s > 0) {
        // Reserving for one second more than measured avoids a reallocation in the middle of the
        // run. 500 envelopes/s for 4 s to 1000 sockets reserve 500 × 5 × 1000 = 2.5 million
        // samples, 20 MB.
        samples.reserve(std::size_t(pace_per_s * (seconds + 1) * double(topology.sockets())));
        clients.set_sampling(&samples, phases.measure_from());
        timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        const long interval = long(1e9 / pace_per_s);
        itimerspec period{};
        period.it_interval.tv_sec = interval / 1'000'000'000;
        period.it_interval.tv_nsec = interval % 1'000'000'000;
        // An it_value of zero would leave the timer disarmed, so the first tick is set one
        // interval from now. At 400 envelopes/s the interval is 2500000 ns.
        period.it_value = period.it_interval;
        timerfd_settime(timer, 0, &period, nullptr);
        clients.watch(timer, EPOLLIN, 2);
    }

    std::uint64_t sent = 0;
    std::uint64_t stalled_since = now_ns();
    std::uint64_t seen = 0;
    const auto take = [&] { return server_snapshot(clients, stat_path); };
    while (!phases.step(take)) {
        if (pace_per_s == 0) {
            // Two brakes: the window counts envelopes the slowest socket has not received yet, and
            // the 256 KiB limit stops rendering when events.sock does not take them fast enough.
            // Each id is the running number of the envelope, starting at 1.
            while (sent - clients.min_level() < options.window && out.pending() < 256 * 1024) {
                append_envelope(out.buffer(), recipients, ++sent, now_ns(), text_len);
            }
            out.flush();
        }
        clients.poll(1, [&](std::uint64_t tag, std::uint32_t) {
            if (tag != 2) return;
            std::uint64_t due = 0;
            // Reading a timerfd gives the number of ticks since the last read. If the loop was
            // late by three ticks, three envelopes go out now, so the average rate is kept.
            if (read(timer, &due, sizeof due) != ssize_t(sizeof due)) return;
            for (std::uint64_t i = 0; i < due; ++i) {
                append_envelope(out.buffer(), recipients, ++sent, now_ns(), text_len);
                // Flushing after each envelope keeps the time written into it close to the time it
                // is handed to the socket.
                out.flush();
            }
        });
        out.flush();
        // Any delivery on any socket resets the stall clock; 5 s without one ends the run with the
        // counts that help to find the reason.
        if (clients.delivered() != seen) {
            seen = clients.delivered();
            stalled_since = now_ns();
        } else if (now_ns() - stalled_since > 5'000'000'000u) {
            fail("no frame arrived for 5 s (" + std::to_string(seen) + " of " +
                 std::to_string(sent * topology.sockets()) + " delivered, " +
                 std::to_string(clients.closed_by_server()) + " sockets closed by the server)");
        }
    }
    if (timer >= 0) {
        clients.unwatch(timer);
        close(timer);
    }
    Result result = phases.result();
    // Each envelope names every user of the run, so it should come out once per socket: 300
    // envelopes to 1000 sockets make 300000 deliveries.
    drain(clients, sent * topology.sockets(), &out);
    finish(result, clients, sent * topology.sockets());
    // Moved only after the drain, because until then the ClientSet still appends to this vector.
    result.latencies = std::move(samples);
    disconnect_clients(clients, server);
    return result;
}

// The raw writer: one thread on the server's CPU writes each frame to every socket, one
// write() per frame and socket, the way the server writes; the same clients read them.
Result run_raw(Topology topology, std::size_t text_len, const Options& options, double pace_per_s,
               double seconds) {
    ClientSet clients(topology.sockets());
    std::vector<int> writer_fds;
    for (std::size_t i = 0; i < topology.sockets(); ++i) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) fail_errno("socketpair");
        // The set closes its end of the pair; the writer's end is closed at the bottom of this
        // function, after the writer thread has been joined.
        clients.add(pair[0], {});
        writer_fds.push_back(pair[1]);
    }
    std::vector<std::uint64_t> samples;
    Phases phases(now_ns(), options.warmup, seconds);
    if (pace_per_s > 0) {
        samples.reserve(std::size_t(pace_per_s * (seconds + 1) * double(topology.sockets())));
        clients.set_sampling(&samples, phases.measure_from());
    }

    // The two threads share just these values: the writer publishes `sent`, `done` and its thread
    // id, the client loop publishes the slowest socket's count and the stop signal. The ClientSet
    // itself is touched by the client thread alone.
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> min_level{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    std::atomic<pid_t> writer_tid{0};
    std::thread writer([&] {
        pin_current_thread(options.server_cpu);
        // The client thread waits for this id to become non-zero and then reads the writer's CPU
        // time from /proc/self/task, separate from its own.
        writer_tid.store(gettid());
        std::string json;
        std::string frame;
        json.reserve(2048);
        frame.reserve(2048);
        const long interval = pace_per_s > 0 ? long(1e9 / pace_per_s) : 0;
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        std::uint64_t count = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            if (interval == 0) {
                const std::uint64_t slowest = min_level.load(std::memory_order_acquire);
                if (count - slowest >= options.window) {
                    // Sleeps as long as min_level still has the value just read. wait() compares
                    // before it sleeps, so a change between the load and this call is not missed.
                    min_level.wait(slowest);
                    continue;
                }
            } else {
                // Each deadline is one interval after the previous deadline, not after the present
                // time, so the time spent writing does not lower the rate; after a delay the next
                // sleeps return at once until the writer has caught up.
                next.tv_nsec += interval;
                while (next.tv_nsec >= 1'000'000'000) {
                    next.tv_nsec -= 1'000'000'000;
                    ++next.tv_sec;
                }
                clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            }
            ++count;
            json.clear();
            // `count` serves as seq and id. Each socket gets the same frame, so one rendering per
            // event is enough and the clients see 1, 2, 3 and so on, just as behind the server.
            append_browser_json(json, count, count, now_ns(), text_len);
            frame.clear();
            append_server_text_frame(frame, json);
            for (const int fd : writer_fds) write_all(fd, frame.data(), frame.size());
            // Stored after the frame has gone to the last socket, so sent × sockets is the exact
            // number of deliveries once the writer has ended.
            sent.store(count, std::memory_order_release);
        }
        done.store(true);
    });
    while (writer_tid.load() == 0) std::this_thread::yield();
    const std::string stat_path = "/proc/self/task/" + std::to_string(writer_tid.load()) + "/stat";

    std::uint64_t published = 0;
    const auto take = [&] {
        return Snapshot{now_ns(), clients.delivered(), cpu_seconds(stat_path), thread_cpu_seconds_self(),
                        machine_busy_seconds()};
    };
    while (!phases.step(take)) {
        clients.poll(1);
        // Publishes and wakes only when the slowest socket has moved on, so rounds without
        // progress cost no system call for the writer's sake.
        if (clients.min_level() != published) {
            published = clients.min_level();
            min_level.store(published, std::memory_order_release);
            min_level.notify_one();
        }
    }
    Result result = phases.result();
    // The order matters: a writer woken from min_level goes back to its loop condition and has to
    // find `stop` set there. Storing the largest value changes min_level for certain, so the wait
    // ends.
    stop.store(true);
    min_level.store(~std::uint64_t(0));
    min_level.notify_one();
    while (!done.load()) clients.poll(1);  // the writer may be blocked on a full socket
    writer.join();
    const std::uint64_t expected = sent.load() * topology.sockets();
    drain(clients, expected);
    finish(result, clients, expected);
    result.latencies = std::move(samples);
    // Closed after drain(): closing earlier would let the clients see the end of the stream and
    // count sockets as closed by the server.
    for (const int fd : writer_fds) close(fd);
    return result;
}

struct ReplayResult {
    std::vector<double> total_ms;      // upgrade request written -> 500th event read
    std::vector<double> after_101_ms;  // 101 answer read -> 500th event read
    std::uint64_t faults = 0;          // runs that missed or repeated an event
};

constexpr std::uint64_t replay_events = 500;

// First fills the server's buffer with 500 events for one user while `keeper` is connected, then
// reconnects a second socket again and again with resume_from=0 and times how long the events take
// to come back.
ReplayResult run_server_replay(Server& server, std::size_t text_len, const Options& options, std::uint64_t user) {
    ReplayResult result;
    const std::string target = "/ws/user/" + std::to_string(user);
    ClientSet keeper(1);
    Handshake first = ws_connect(server.ui_sock, target);
    keeper.add(first.fd, first.leftover);
    wait_for_active(server, 1, &keeper);
    {
        // The scope ends the EnvelopeOut before the timed runs, so `keeper` is polled for its own
        // socket alone afterwards.
        EnvelopeOut out(server.events_fd, keeper);
        const std::string recipients = recipients_json(user, 1);
        for (std::uint64_t i = 1; i <= replay_events; ++i) {
            append_envelope(out.buffer(), recipients, i, now_ns(), text_len);
        }
        drain(keeper, replay_events, &out);
        // Replay times would mean nothing if the events had not gone through the server in full,
        // so a wrong count ends the run here.
        if (keeper.delivered() != replay_events) fail("the buffering socket did not get its 500 events");
    }
    for (int run = 0; run < options.replay_repeats; ++run) {
        ClientSet resumer(1);
        // Taken before the connection is opened, so total_ms covers connect, upgrade and replay;
        // after_101_ms leaves out what came before the 101 answer was read.
        const std::uint64_t start = now_ns();
        Handshake handshake = ws_connect(server.ui_sock, target + "?resume_from=0");
        resumer.add(handshake.fd, handshake.leftover);
        // An incomplete replay ends after 5 s. Such a run counts as a fault, and its time still
        // goes into the lists.
        const std::uint64_t deadline = now_ns() + 5'000'000'000u;
        while (resumer.delivered() < replay_events && now_ns() < deadline) resumer.poll(1);
        const std::uint64_t end = now_ns();
        const Conn& conn = resumer.conn(0);
        // Three conditions together mean that 1 to 500 came once each and in order: the number of
        // events, the last seq, and no seq skipped or repeated.
        if (conn.events != replay_events || conn.last_seq != replay_events || resumer.gaps() != 0) ++result.faults;
        result.total_ms.push_back(double(end - start) / 1e6);
        result.after_101_ms.push_back(double(end - handshake.upgraded_ns) / 1e6);
        resumer.close_all();
        // Only `keeper` may be left before the next round, so that each replay is measured with
        // the same number of open sockets.
        wait_for_active(server, 1, &keeper);
    }
    disconnect_clients(keeper, server);
    return result;
}

std::vector<double> run_raw_replay(std::size_t text_len, const Options& options) {
    // The frames are rendered once in advance, so the timed part holds nothing but the writes and
    // the reading.
    std::vector<std::string> frames;
    for (std::uint64_t i = 1; i <= replay_events; ++i) {
        std::string json;
        append_browser_json(json, i, i, now_ns(), text_len);
        std::string frame;
        append_server_text_frame(frame, json);
        frames.push_back(std::move(frame));
    }
    std::vector<double> times;
    for (int run = 0; run < options.replay_repeats; ++run) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) fail_errno("socketpair");
        ClientSet reader(1);
        reader.add(pair[0], {});
        std::atomic<bool> go{false};
        std::atomic<std::uint64_t> start{0};
        std::thread writer([&] {
            pin_current_thread(options.server_cpu);
            // Returns as soon as `go` is true, even if it was set before this call. The start time
            // is taken after that, by the writer itself, so its wake-up is not part of the result.
            go.wait(false);
            start.store(now_ns());
            for (const std::string& frame : frames) write_all(pair[1], frame.data(), frame.size());
        });
        // Gives the new thread time to start, pin itself and reach the wait.
        sleep_ms(1);
        go.store(true);
        go.notify_one();
        while (reader.delivered() < replay_events) reader.poll(100);
        const std::uint64_t end = now_ns();
        writer.join();
        times.push_back(double(end - start.load()) / 1e6);
        close(pair[1]);
    }
    return times;
}

// Compares the server's frame for a known event with the one the raw writer sends for it, so
// that the two sides are known to move the same bytes. Empty when identical, else both texts.
std::string check_frame_bytes(Server& server, std::size_t text_len, std::uint64_t user) {
    Handshake handshake = ws_connect(server.ui_sock, "/ws/user/" + std::to_string(user));
    // The helper loop below uses plain blocking reads; the 5 s receive timeout from ws_connect
    // still ends them if nothing comes.
    set_nonblocking(handshake.fd, false);
    wait_for_active(server, 1);
    const std::uint64_t sent_ns = now_ns();
    std::string envelope;
    append_envelope(envelope, recipients_json(user, 1), 42, sent_ns, text_len);
    write_all(server.events_fd, envelope.data(), envelope.size());
    std::string json;
    // The comparison expects seq 1, so `user` must be an id that has had no event before. main
    // passes a new one for each frame size. The id 42 and the time are the same as in the envelope
    // above.
    append_browser_json(json, 1, 42, sent_ns, text_len);
    std::string expected;
    append_server_text_frame(expected, json);
    std::string got = handshake.leftover;
    char piece[4096];
    // Reads the announced length from whatever has arrived so far. A length of 98 gives 100 bytes
    // in all; 126, 3, 252 gives 4 + 1020 = 1024. The casts to uint8_t keep bytes above 127 from
    // turning negative where char is signed.
    const auto frame_size = [&]() -> std::size_t {  // 0 until the header is complete
        if (got.size() < 2) return 0;
        const std::size_t length = std::size_t(got[1] & 0x7f);
        if (length < 126) return 2 + length;
        if (got.size() < 4) return 0;
        return 4 + ((std::size_t(std::uint8_t(got[2])) << 8) | std::uint8_t(got[3]));
    };
    while (frame_size() == 0 || got.size() < frame_size()) {
        const ssize_t n = read(handshake.fd, piece, sizeof piece);
        if (n <= 0) fail("no frame arrived for the byte check");
        got.append(piece, std::size_t(n));
    }
    // Cuts off bytes of a following frame that may have come with the last read.
    got.resize(frame_size());
    close(handshake.fd);
    wait_for_active(server, 0);
    if (got == expected) return {};
    // Skips the frame header, so the message shows the two JSON texts, in which a difference is
    // easier to see.
    const std::size_t header = (got[1] & 0x7f) < 126 ? 2 : 4;
    return "server `" + got.substr(header) + "`, raw writer `" + json + "`";
}

// ---- Reporting ------------------------------------------------------------------------------

double median(std::vector<double> values) {
    // Sorts its own copy, so the caller's order stays. An even number of values gives the mean of
    // the middle two: 1, 3, 5, 9 gives 4. The list must not be empty; parse_options ensures at
    // least one repeat.
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string rate_text(double per_s) {
    char text[32];
    // 1234567 becomes 1.23M, 45678 becomes 45.7k and 950 stays 950.
    if (per_s >= 1e6) {
        std::snprintf(text, sizeof text, "%.2fM", per_s / 1e6);
    } else if (per_s >= 1e3) {
        std::snprintf(text, sizeof text, "%.1fk", per_s / 1e3);
    } else {
        std::snprintf(text, sizeof text, "%.0f", per_s);
    }
    return text;
}

std::string spread_text(const std::vector<double>& values, std::string (*format)(double)) {
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    // `format` is applied to the median and to both ends, so the three numbers may carry different
    // units, such as 1.02M (980.0k–1.10M).
    return format(median(values)) + " (" + format(*low) + "–" + format(*high) + ")";
}

std::string fixed2(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

std::string micros_text(std::uint64_t ns) {
    char text[32];
    // Values under 10 ms stay in whole microseconds: 9500000 ns is shown as 9500 µs, 12340000 ns
    // as 12.3 ms.
    if (ns >= 10'000'000) {
        std::snprintf(text, sizeof text, "%.1f ms", double(ns) / 1e6);
    } else {
        std::snprintf(text, sizeof text, "%.0f µs", double(ns) / 1e3);
    }
    return text;
}

std::uint64_t percentile(std::vector<std::uint64_t>& samples, double fraction) {
    if (samples.empty()) return 0;
    // With 250 samples a fraction of 0.99 gives index 247 (247.5 cut off). The min keeps a
    // fraction of 1 inside the vector.
    const std::size_t at = std::min(samples.size() - 1, std::size_t(fraction * double(samples.size())));
    // Puts the wanted sample at `at` without sorting everything, which matters with millions of
    // samples. It reorders the caller's vector, which is why the parameter is not const; later
    // calls with other fractions still work.
    std::nth_element(samples.begin(), samples.begin() + std::ptrdiff_t(at), samples.end());
    return samples[at];
}

std::string read_first_line_with(const std::string& path, const std::string& key) {
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        if (line.rfind(key, 0) == 0) {
            const std::size_t colon = line.find(':');
            // Skips the colon and the space after it. Tabs before the colon, as in /proc/cpuinfo,
            // therefore do not matter.
            return colon == std::string::npos ? line : line.substr(colon + 2);
        }
    }
    return "unknown";
}

std::string loadavg() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

std::string faults_text(std::uint64_t lost, std::uint64_t gaps, std::uint64_t others, std::uint64_t closed) {
    // A lone 0 stands for a run without faults. Otherwise the loss is named even when it is zero,
    // as in `0 lost, 3 seq gaps`, and the rest only when it occurred.
    if (lost == 0 && gaps == 0 && others == 0 && closed == 0) return "0";
    std::string text = std::to_string(lost) + " lost";
    if (gaps) text += ", " + std::to_string(gaps) + " seq gaps";
    if (others) text += ", " + std::to_string(others) + " other frames";
    if (closed) text += ", " + std::to_string(closed) + " closed by server";
    return text;
}

struct Point {
    std::size_t sockets;
    std::size_t wire_bytes;
    std::vector<Result> server;
    std::vector<Result> raw;
};

// `member` selects which figure is taken from each run, so one helper serves the rate, cost and
// share columns of the report.
std::vector<double> field(const std::vector<Result>& results, double Result::*member) {
    std::vector<double> values;
    for (const Result& result : results) values.push_back(result.*member);
    return values;
}

// Everything else's CPU use during the measured intervals of both sides of a point.
std::vector<double> other_load(const Point& point) {
    std::vector<double> values = field(point.server, &Result::other_cpu_share);
    for (const Result& result : point.raw) values.push_back(result.other_cpu_share);
    return values;
}

void usage() {
    std::puts(
        "usage: live_events_bench --server PATH [--seconds S] [--warmup S] [--repeats N]\n"
        "                         [--window N] [--latency-seconds S] [--replay-repeats N]\n"
        "                         [--client-cpu N] [--server-cpu N] [--no-pin] [--counts 1,10,100,1000]\n"
        "                         [--sizes 100,1024] [--pace-fraction F]\n"
        "Starts PATH (orvo_assistance_ui) in a temporary socket directory, plays the backend on\n"
        "events.sock and the browsers on ui.sock, and prints Markdown tables.");
}

std::vector<std::size_t> parse_list(const std::string& list) {
    std::vector<std::size_t> values;
    for (std::size_t at = 0; at < list.size();) {
        // A missing comma gives npos, which min turns into the end of the text. For `1,10` the
        // first round takes `1` and goes on at 2, the second takes `10`, sets `at` to 5 and ends
        // the loop.
        const std::size_t comma = std::min(list.find(',', at), list.size());
        values.push_back(std::stoull(list.substr(at, comma - at)));
        at = comma + 1;
    }
    if (values.empty()) fail("empty list");
    return values;
}

Options parse_options(int argc, char** argv) {
    Options options;
    bool pin = true;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) fail(std::string(arg) + " needs a value");
            // Moves `i` on to the value, so the loop does not take it for the next option.
            return argv[++i];
        };
        if (arg == "--server") options.server = value();
        else if (arg == "--seconds") options.seconds = std::stod(value());
        else if (arg == "--warmup") options.warmup = std::stod(value());
        else if (arg == "--repeats") options.repeats = std::stoi(value());
        else if (arg == "--window") options.window = std::stoull(value());
        else if (arg == "--latency-seconds") options.latency_seconds = std::stod(value());
        else if (arg == "--replay-repeats") options.replay_repeats = std::stoi(value());
        else if (arg == "--client-cpu") options.client_cpu = std::stoi(value());
        else if (arg == "--server-cpu") options.server_cpu = std::stoi(value());
        else if (arg == "--no-pin") pin = false;
        else if (arg == "--pace-fraction") options.pace_fraction = std::stod(value());
        else if (arg == "--counts") options.counts = parse_list(value());
        else if (arg == "--sizes") options.sizes = parse_list(value());
        else if (arg == "-h" || arg == "--help") {
            usage();
            std::exit(0);
        } else {
            usage();
            fail("unknown option " + std::string(arg));
        }
    }
    if (options.server.empty()) {
        usage();
        fail("--server is required");
    }
    // The window must stay well below level_ring, or two sockets could share a slot while being a
    // whole ring apart. The limit of 1000 also stays under the 1024 events named in the message,
    // so that a slow socket is not dropped for lag.
    if (options.window == 0 || options.window >= ClientSet::level_ring / 2 || options.window > 1000) {
        fail("--window must be 1..1000 (the server keeps 1024 live events per user)");
    }
    if (options.repeats < 1 || options.replay_repeats < 1) fail("repeats must be at least 1");
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    // Decided after the loop, so --no-pin wins over --client-cpu and --server-cpu wherever it
    // stands on the command line.
    if (!pin || cpus < 2) {
        options.client_cpu = -1;
        options.server_cpu = -1;
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    // Without this, writing to a socket the other side has closed would end the program by signal;
    // now write() returns EPIPE. An ignored signal stays ignored across exec, so the server starts
    // with this setting too.
    signal(SIGPIPE, SIG_IGN);
    rlimit files{};
    // Raises the soft limit to the hard one, which needs no privilege. A run with 1000 sockets
    // holds 2000 descriptors in this process on the raw side, more than a common soft limit of
    // 1024.
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;  // the server inherits it too
        setrlimit(RLIMIT_NOFILE, &files);
    }
    pin_current_thread(options.client_cpu);

    char dir_template[] = "/tmp/orvo-bench-XXXXXX";
    if (mkdtemp(dir_template) == nullptr) fail_errno("mkdtemp");
    const std::string dir = dir_template;
    const std::uint64_t began = now_ns();
    // Read before the server starts, so the report can set the machine's earlier load beside the
    // load at the end.
    const std::string load_before = loadavg();
    Server server = start_server(options, dir);

    // Each server run gets user ids that have not been used before. A client socket expects its
    // first event with seq 1, which an id with earlier events need not give.
    std::uint64_t next_user = 1;
    std::vector<std::size_t> text_lens;
    std::vector<std::string> frame_differences;
    for (const std::size_t size : options.sizes) {
        text_lens.push_back(text_len_for(size));
        const std::string difference = check_frame_bytes(server, text_lens.back(), next_user++);
        // A difference does not stop the benchmark; it is printed now and again in the report, so
        // the reader knows that the two sides moved different bytes.
        if (!difference.empty()) {
            std::fprintf(stderr, "  WARNING: frames differ: %s\n", difference.c_str());
            frame_differences.push_back(difference);
        }
    }

    // 1, 2, 4: throughput and CPU, repeats interleaved so that drift hits both sides alike.
    std::vector<Point> points;
    for (const std::size_t sockets : options.counts) {
        for (const std::size_t size : options.sizes) points.push_back(Point{sockets, size, {}, {}});
    }
    for (int repeat = 0; repeat < options.repeats; ++repeat) {
        for (Point& point : points) {
            const Topology topology = topology_for(point.sockets);
            // The points were added with the sizes as the inner loop, so the index modulo the
            // number of sizes finds the text length: with two sizes, point 5 has size index 1.
            const std::size_t text_len = text_lens[std::size_t(&point - points.data()) % options.sizes.size()];
            point.server.push_back(run_server(server, topology, text_len, options, next_user, 0, options.seconds));
            // The run used one id per user, so the next free one lies that much further: 1000
            // sockets take 100 ids.
            next_user += topology.users;
            point.raw.push_back(run_raw(topology, text_len, options, 0, options.seconds));
            std::fprintf(stderr, "  run %d/%d  %4zu sockets  %4zu B: server %s/s, raw %s/s\n", repeat + 1,
                         options.repeats, point.sockets, point.wire_bytes,
                         rate_text(point.server.back().frames_per_s).c_str(),
                         rate_text(point.raw.back().frames_per_s).c_str());
        }
    }

    // 3: latency at half the server's peak, for the largest socket count.
    struct LatencyRow {
        std::size_t sockets;
        std::size_t wire_bytes;
        double envelopes_per_s;
        Result server;
        Result raw;
    };
    std::vector<LatencyRow> latency_rows;
    const std::size_t largest = *std::max_element(options.counts.begin(), options.counts.end());
    for (std::size_t s = 0; s < options.sizes.size(); ++s) {
        const Point* peak = nullptr;
        for (const Point& point : points) {
            // `largest` comes from the counts and the size from the sizes, and a point exists for
            // each pair, so `peak` is set after this loop.
            if (point.sockets == largest && point.wire_bytes == options.sizes[s]) peak = &point;
        }
        const double frames = median(field(peak->server, &Result::frames_per_s));
        // Each envelope becomes one frame per socket, hence the division: 400000 frames/s × 0.5 /
        // 1000 sockets gives 200 envelopes/s. The lower bound of 1 matters because a pace of 0
        // means unpaced to run_server and run_raw.
        const double envelopes = std::max(1.0, frames * options.pace_fraction / double(largest));
        const Topology topology = topology_for(largest);
        LatencyRow row{largest, options.sizes[s], envelopes, {}, {}};
        row.server = run_server(server, topology, text_lens[s], options, next_user, envelopes, options.latency_seconds);
        next_user += topology.users;
        // Uses the pace derived from the server's peak, not the raw writer's own, so the two
        // delays are compared at equal load.
        row.raw = run_raw(topology, text_lens[s], options, envelopes, options.latency_seconds);
        std::fprintf(stderr, "  latency %zu sockets %zu B at %.0f envelopes/s: server p99 %s, raw p99 %s\n",
                     largest, options.sizes[s], envelopes,
                     micros_text(percentile(row.server.latencies, 0.99)).c_str(),
                     micros_text(percentile(row.raw.latencies, 0.99)).c_str());
        latency_rows.push_back(std::move(row));
    }

    // 5: replay.
    struct ReplayRow {
        std::size_t wire_bytes;
        ReplayResult server;
        std::vector<double> raw;
    };
    std::vector<ReplayRow> replay_rows;
    for (std::size_t s = 0; s < options.sizes.size(); ++s) {
        // Braces evaluate from left to right, so the server's replay is over before the raw one
        // starts and the two do not compete for the CPU.
        ReplayRow row{options.sizes[s], run_server_replay(server, text_lens[s], options, next_user++),
                      run_raw_replay(text_lens[s], options)};
        replay_rows.push_back(std::move(row));
    }

    // The server's own account: anything it logged at warn or above.
    std::size_t log_lines = 0;
    std::string first_log_line;
    {
        // Has to be read before the log is unlinked below. The notice that is skipped belongs to
        // the dev mode start_server asks for and says nothing about the run.
        std::ifstream log(server.log_path);
        std::string line;
        while (std::getline(log, line)) {
            if (line.find("UI auth mode: DEV") != std::string::npos) continue;
            if (first_log_line.empty()) first_log_line = line;
            ++log_lines;
        }
    }
    // Asked before stop_server(), which ends the process in any case; afterwards the answer would
    // tell nothing about how the server came through the run.
    const bool server_alive = waitpid(server.pid, nullptr, WNOHANG) == 0;
    stop_server(server);
    // The files go first, since rmdir removes only empty directories; then the inner directory,
    // then the outer one.
    unlink((dir + "/orvo_assistance/ui.sock").c_str());
    unlink((dir + "/orvo_assistance/events.sock").c_str());
    unlink(server.log_path.c_str());
    rmdir((dir + "/orvo_assistance").c_str());
    rmdir(dir.c_str());

    // ---- Report ----
    utsname machine{};
    uname(&machine);
    std::printf("## Live events: orvo_assistance_ui %s against a raw writer\n\n", server.version.c_str());
    std::printf("- Machine: %ld CPUs (nproc), %s, Linux %s; load average %s before, %s after\n",
                sysconf(_SC_NPROCESSORS_ONLN), read_first_line_with("/proc/cpuinfo", "model name").c_str(),
                machine.release, load_before.c_str(), loadavg().c_str());
    if (options.server_cpu >= 0) {
        std::printf("- Pinning: the server process (all its threads) and the raw writer thread on CPU %d "
                    "(`taskset -c %d`, via sched_setaffinity); the load generator (clients and events.sock "
                    "producer, one thread) on CPU %d\n",
                    options.server_cpu, options.server_cpu, options.client_cpu);
    } else {
        std::printf("- Pinning: none\n");
    }
    std::printf("- Sockets as users × tabs: ");
    for (std::size_t i = 0; i < options.counts.size(); ++i) {
        const Topology topology = topology_for(options.counts[i]);
        std::printf("%s%zu = %zu × %zu", i ? ", " : "", options.counts[i], topology.users, topology.tabs);
    }
    std::printf("; every envelope names every user, so each socket receives every event\n");
    std::printf("- Frame sizes on the wire (WebSocket header included): ");
    for (std::size_t s = 0; s < options.sizes.size(); ++s) {
        std::string json;
        // Builds a sample with the same four-digit seq and id that text_len_for assumed, so the
        // size in brackets shows how well the wanted size was met.
        append_browser_json(json, 1000, 1000, now_ns(), text_lens[s]);
        std::string frame;
        append_server_text_frame(frame, json);
        std::printf("%s~%zu B (%zu)", s ? ", " : "", options.sizes[s], frame.size());
    }
    if (frame_differences.empty()) {
        std::printf("; the server's frames were checked byte for byte against the raw writer's: identical\n");
    } else {
        std::printf("; WARNING, the server's frames differ from the raw writer's: %s\n", frame_differences.front().c_str());
    }
    std::printf("- Throughput: %.1f s warm-up + %.1f s measured per run, %d runs per point, median (min–max); "
                "the producer stays at most %llu envelopes ahead of the slowest socket\n",
                options.warmup, options.seconds, options.repeats,
                static_cast<unsigned long long>(options.window));

    {
        // Takes the intervals of both sides at all points together, because noise during the raw
        // runs distorts the comparison as much as noise during the server's.
        std::vector<double> others;
        for (const Point& point : points) {
            for (const double value : other_load(point)) others.push_back(value);
        }
        double sum = 0;
        for (const double value : others) sum += value;
        // The mean is a share of one CPU, so 0.2 stands for 20% of one core, whatever the number
        // of cores.
        const double mean = sum / double(others.size());
        std::printf("- Other processes used %.0f%% of a CPU on average during the measured throughput intervals%s\n\n",
                    100 * mean,
                    mean > 0.2 ? " — WARNING: the machine was not quiet, figures are depressed and noisy" : "");
    }
    std::printf("### Throughput and CPU\n\n");
    std::printf("| sockets | frame | server frames/s | raw frames/s | server / raw | server CPU s per 1M deliveries "
                "| raw writer CPU s per 1M | server CPU used | client CPU used | other load | faults (server / raw) |\n");
    std::printf("|---:|---:|---|---|---:|---|---|---:|---:|---:|---|\n");
    for (const Point& point : points) {
        const auto server_rates = field(point.server, &Result::frames_per_s);
        const auto raw_rates = field(point.raw, &Result::frames_per_s);
        // The slots are lost, gaps, others and closed, in the order of faults_text's parameters.
        // Faults are summed over the repeats and not reduced to a median, so a single bad run
        // still shows.
        std::uint64_t server_faults[4] = {0, 0, 0, 0};
        std::uint64_t raw_faults[4] = {0, 0, 0, 0};
        for (const Result& result : point.server) {
            server_faults[0] += result.lost;
            server_faults[1] += result.gaps;
            server_faults[2] += result.others;
            server_faults[3] += result.closed;
        }
        for (const Result& result : point.raw) {
            raw_faults[0] += result.lost;
            raw_faults[1] += result.gaps;
            raw_faults[2] += result.others;
            raw_faults[3] += result.closed;
        }
        std::printf("| %zu | ~%zu B | %s | %s | %.0f%% | %s | %s | %.0f%% | %.0f%% | %.0f%% | %s / %s |\n", point.sockets,
                    point.wire_bytes, spread_text(server_rates, rate_text).c_str(),
                    spread_text(raw_rates, rate_text).c_str(), 100 * median(server_rates) / median(raw_rates),
                    spread_text(field(point.server, &Result::writer_cpu_per_million), fixed2).c_str(),
                    spread_text(field(point.raw, &Result::writer_cpu_per_million), fixed2).c_str(),
                    100 * median(field(point.server, &Result::writer_cpu_share)),
                    100 * median(field(point.server, &Result::client_cpu_share)),
                    100 * median(other_load(point)),
                    faults_text(server_faults[0], server_faults[1], server_faults[2], server_faults[3]).c_str(),
                    faults_text(raw_faults[0], raw_faults[1], raw_faults[2], raw_faults[3]).c_str());
    }

    std::printf("\n### Delay from events.sock write to arrival at a client (paced, half the server's peak)\n\n");
    std::printf("| sockets | frame | pace | side | p50 | p99 | p99.9 | max | samples | CPU s per 1M | CPU used "
                "| other load | faults |\n");
    std::printf("|---:|---:|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---|\n");
    for (LatencyRow& row : latency_rows) {
        // Prints two rows per entry, the server first and the raw writer second, with the same
        // pace.
        for (int side = 0; side < 2; ++side) {
            // Not const, because percentile() reorders the samples. That changes neither their
            // number nor the maximum taken below.
            Result& result = side == 0 ? row.server : row.raw;
            const std::size_t samples = result.latencies.size();
            const std::uint64_t p50 = percentile(result.latencies, 0.50);
            const std::uint64_t p99 = percentile(result.latencies, 0.99);
            const std::uint64_t p999 = percentile(result.latencies, 0.999);
            // max_element on an empty vector gives the end iterator, which must not be read, so no
            // samples are shown as 0, as percentile() does.
            const std::uint64_t max = samples ? *std::max_element(result.latencies.begin(), result.latencies.end()) : 0;
            std::printf("| %zu | ~%zu B | %.0f envelopes/s = %s frames/s | %s | %s | %s | %s | %s | %zu | %s | %.0f%% "
                        "| %.0f%% | %s |\n",
                        row.sockets, row.wire_bytes, row.envelopes_per_s,
                        rate_text(row.envelopes_per_s * double(row.sockets)).c_str(),
                        side == 0 ? "server" : "raw writer", micros_text(p50).c_str(), micros_text(p99).c_str(),
                        micros_text(p999).c_str(), micros_text(max).c_str(), samples,
                        fixed2(result.writer_cpu_per_million).c_str(), 100 * result.writer_cpu_share,
                        100 * result.other_cpu_share,
                        faults_text(result.lost, result.gaps, result.others, result.closed).c_str());
        }
    }

    std::printf("\n### Replay of 500 buffered events (`?resume_from=0`, one other socket of the user open)\n\n");
    std::printf("| frame | server: request → 500th event, ms | server: 101 answer → 500th event, ms "
                "| raw: 500 writes → 500th event read, ms | faults |\n");
    std::printf("|---:|---|---|---|---|\n");
    for (const ReplayRow& row : replay_rows) {
        // The fault count refers to the server's runs alone. The raw side has none to show, since
        // its loop goes on until the 500 events have been read.
        std::printf("| ~%zu B | %s | %s | %s | %llu of %d runs |\n", row.wire_bytes,
                    spread_text(row.server.total_ms, fixed2).c_str(),
                    spread_text(row.server.after_101_ms, fixed2).c_str(), spread_text(row.raw, fixed2).c_str(),
                    static_cast<unsigned long long>(row.server.faults), options.replay_repeats);
    }
    std::printf("\nMedian (min–max) of %d replays each.\n", options.replay_repeats);
    // The log's first line is printed only when there is one; otherwise first_log_line is empty
    // and adds nothing. The run time counts from before the server's start, so checks and warm-ups
    // are in it.
    std::printf("\nServer: %s at the end; %zu log lines at warn or above%s%s. Whole run %.0f s.\n",
                server_alive ? "running" : "NOT running", log_lines, log_lines ? ", first: " : "",
                first_log_line.c_str(), double(now_ns() - began) / 1e9);
    return 0;
}
