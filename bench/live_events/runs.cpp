/*
 * Measures how live events travel through a running server and, for comparison, through a bare
 * writer thread on socket pairs. Both sides use the same ClientSet, Phases and measured(), so
 * their figures can be set side by side. A timed run warms up, takes a snapshot at each end of the
 * measured interval, then drains what is still in flight before it counts losses. In server runs
 * one thread is both producer and reader; in raw runs the writer has its own thread and shares
 * only atomics with the reader for flow control. Server runs wait for an exact number of active
 * sockets, so they must not overlap on one server.
 */
#include "runs.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "basics.hpp"
#include "clients.hpp"
#include "wire.hpp"

namespace bench {

namespace {

// Envelopes waiting to be written to events.sock, written without blocking.
class EnvelopeOut {
  public:
    // Must differ from the 2 under which run_server() watches its timer, as both arrive through
    // the same poll.
    static constexpr std::uint64_t tag = 1;
    // Borrows both arguments. The client set has to outlive this object, because the destructor
    // unwatches through it; the descriptor is left open and non-blocking.
    EnvelopeOut(int fd, ClientSet& clients) : fd_(fd), clients_(clients) {
        set_nonblocking(fd_, true);
        pending_.reserve(512 * 1024);
    }
    EnvelopeOut(const EnvelopeOut&) = delete;
    EnvelopeOut& operator=(const EnvelopeOut&) = delete;
    ~EnvelopeOut() {
        if (watching_)
            clients_.unwatch(fd_);
    }
    // Callers only append here, and nothing is sent before flush(). The first offset_ bytes are
    // already written, the rest still wait.
    std::string& buffer() { return pending_; }
    std::size_t pending() const { return pending_.size() - offset_; }

    void flush() {
        while (offset_ < pending_.size()) {
            const ssize_t n = write(fd_, pending_.data() + offset_, pending_.size() - offset_);
            if (n < 0) {
                // A full socket or an interrupted call just ends this attempt. offset_ marks where
                // the next flush() goes on, even in the middle of an envelope.
                if (errno == EAGAIN || errno == EINTR)
                    break;
                fail_errno("write events.sock");
            }
            offset_ += std::size_t(n);
        }
        // Resetting only when everything is out saves moving the tail after a partial write. With
        // 300 of 1,000 bytes written, pending() is 700 while the string still holds 1,000.
        if (offset_ == pending_.size()) {
            pending_.clear();
            offset_ = 0;
        }
        // EPOLLOUT is wanted only while bytes remain, so the poll wakes when there is room again
        // and not for a socket with nothing to send. watching_ keeps watch and unwatch paired.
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

// Running totals at one moment, of which only the difference between two is used. Snapshots are
// filled by position, so the field order has to match those initialisers.
struct Snapshot {
    std::uint64_t at_ns = 0;
    std::uint64_t delivered = 0;
    double writer_cpu = 0;  // server process, or raw writer thread
    double client_cpu = 0;
    double machine_busy = 0;
};

// Over 2 s with 800,000 frames, 1.0 s of writer CPU, 0.6 s of client CPU and 1.8 s of machine
// time, this gives 400,000 frames/s, 1.25 CPU s per million, and shares of 0.5, 0.3 and 0.1 for
// the rest. The snapshots must lie some time apart, since their distance is the divisor.
Result measured(const Snapshot& first, const Snapshot& last) {
    Result result;
    const double seconds = double(last.at_ns - first.at_ns) / 1e9;
    const double frames = double(last.delivered - first.delivered);
    result.frames_per_s = frames / seconds;
    result.writer_cpu_per_million =
        frames > 0 ? (last.writer_cpu - first.writer_cpu) / frames * 1e6 : 0;
    result.writer_cpu_share = (last.writer_cpu - first.writer_cpu) / seconds;
    result.client_cpu_share = (last.client_cpu - first.client_cpu) / seconds;
    // The counters are read one after another and not at the same instant, so the remainder can
    // come out slightly negative; it is held at zero.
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
        // The loop may notice a boundary late. That does no harm to the rates, because measured()
        // divides by the time between the snapshots and not by the nominal length. result() has a
        // meaning only after this has returned true.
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
    // Has to be declared before measure_to_, whose initialiser reads it.
    std::uint64_t measure_from_;
    std::uint64_t measure_to_;
    bool started_ = false;
    Snapshot first_;
    Snapshot last_;
};

// Reads until every socket has every event, or nothing arrives for `quiet_ms`.
void drain(ClientSet& clients, std::uint64_t expected, EnvelopeOut* out = nullptr,
           int quiet_ms = 2000) {
    // `expected` counts deliveries, not envelopes: 300 envelopes to 20 sockets make 6,000. Each
    // new delivery restarts the quiet period, so a slow but moving backlog is read to its end.
    // Giving up is not an error here; finish() turns the shortfall into lost events.
    std::uint64_t last_progress = now_ns();
    std::uint64_t last_delivered = clients.delivered();
    while (clients.delivered() < expected || (out != nullptr && out->pending() > 0)) {
        if (out != nullptr)
            out->flush();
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
    // Guards the unsigned subtraction: more deliveries than expected count as no loss instead of
    // wrapping to a huge number.
    result.lost = expected > clients.delivered() ? expected - clients.delivered() : 0;
    result.gaps = clients.gaps();
    result.others = clients.others();
    result.closed = clients.closed_by_server();
    if (!clients.first_other().empty()) {
        std::fprintf(stderr, "    non-event frame seen: %s\n", clients.first_other().c_str());
    }
}

void connect_clients(ClientSet& clients, const Server& server, Topology topology,
                     std::uint64_t first_user) {
    for (std::size_t user = 0; user < topology.users; ++user) {
        for (std::size_t tab = 0; tab < topology.tabs; ++tab) {
            Handshake handshake =
                ws_connect(server.ui_sock, "/ws/user/" + std::to_string(first_user + user));
            // Bytes read beyond the handshake may already belong to frames, so they go along with
            // the descriptor.
            clients.add(handshake.fd, handshake.leftover);
            if (clients.size() % 32 == 0)
                clients.poll(0);  // early sockets may get pings already
        }
    }
    wait_for_active(server, topology.sockets(), &clients);
}

// Waiting for zero keeps sockets of this run from being counted in the next one.
void disconnect_clients(ClientSet& clients, const Server& server) {
    clients.close_all();
    wait_for_active(server, 0);
}

Snapshot server_snapshot(const ClientSet& clients, const std::string& stat_path) {
    return Snapshot{now_ns(), clients.delivered(), cpu_seconds(stat_path),
                    thread_cpu_seconds_self(), machine_busy_seconds()};
}

}  // namespace

Topology topology_for(std::size_t sockets) {
    // Up to ten sockets become tabs of a single user, beyond that each user has ten: 7 gives 1 ×
    // 7, 200 gives 20 × 10, and 25 is refused. The count must be at least one, since tabs is a
    // divisor.
    const std::size_t tabs = std::min<std::size_t>(sockets, 10);
    if (sockets % tabs != 0)
        fail("socket counts must be 1..10 or a multiple of 10");
    return Topology{sockets / tabs, tabs};
}

// A pace of 0 sends as fast as the window allows and takes no latency samples; a positive pace
// sends on a timer and samples delays. The measured length is the `seconds` argument, while the
// warm-up comes from the options.
Result run_server(Server& server, Topology topology, std::size_t text_len,
                  const RunOptions& options, std::uint64_t first_user, double pace_per_s,
                  double seconds) {
    ClientSet clients(topology.sockets());
    connect_clients(clients, server, topology, first_user);
    const std::string recipients = recipients_json(first_user, topology.users);
    const std::string stat_path = "/proc/" + std::to_string(server.pid) + "/stat";

    TimedMessage message(text_len);
    EnvelopeOut out(server.events_fd, clients);
    std::vector<std::uint64_t> samples;
    int timer = -1;
    Phases phases(now_ns(), options.warmup, seconds);
    if (pace_per_s > 0) {
        // Room for a second more than the measured time, to avoid regrowing the vector during
        // measurement: 100 envelopes/s for 10 s on 50 sockets reserves 55,000 samples.
        samples.reserve(std::size_t(pace_per_s * (seconds + 1) * double(topology.sockets())));
        clients.set_sampling(&samples, phases.measure_from());
        timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        // 400 envelopes/s give 2,500,000 ns, so 0 s and 2,500,000 ns. The first expiry is set to
        // the same period, because a zero it_value would leave the timer disarmed.
        const long interval = long(1e9 / pace_per_s);
        itimerspec period{};
        period.it_interval.tv_sec = interval / 1'000'000'000;
        period.it_interval.tv_nsec = interval % 1'000'000'000;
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
            // Two limits hold the producer back: the slowest socket may be at most `window`
            // envelopes behind, and at most about 256 KiB may wait unwritten if the server reads
            // events.sock slowly. With a window of 500 and the slowest socket at 1,000, sending
            // pauses at 1,500.
            while (sent - clients.min_level() < options.window && out.pending() < 256 * 1024) {
                ++sent;
                message.append_envelope(out.buffer(), recipients, sent, now_ns());
            }
            out.flush();
        }
        clients.poll(1, [&](std::uint64_t tag, std::uint32_t) {
            if (tag != 2)
                return;
            // The timer reports how many periods have passed since the last read. After a slow
            // round with three of them, three envelopes go out at once, which keeps the average
            // pace.
            std::uint64_t due = 0;
            if (read(timer, &due, sizeof due) != ssize_t(sizeof due))
                return;
            for (std::uint64_t i = 0; i < due; ++i) {
                ++sent;
                message.append_envelope(out.buffer(), recipients, sent, now_ns());
                // Flushed one by one, so that an envelope doesn't wait for the rest of a batch
                // after it got its timestamp.
                out.flush();
            }
        });
        out.flush();
        // Any delivery restarts the five seconds. This also sets a lower bound for the pace: with
        // more than 5 s between envelopes a healthy run would end here.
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
    // The rates are already fixed by the two snapshots, so draining doesn't change them. Losses
    // are counted over the whole run, warm-up included, and therefore need the backlog read first.
    drain(clients, sent * topology.sockets(), &out);
    finish(result, clients, sent * topology.sockets());
    result.latencies = std::move(samples);
    disconnect_clients(clients, server);
    return result;
}

// Mirrors run_server() without a server: this thread reads one end of each socket pair while the
// writer thread, on the server's CPU, writes finished frames into the other ends.
Result run_raw(Topology topology, std::size_t text_len, const RunOptions& options,
               double pace_per_s, double seconds) {
    ClientSet clients(topology.sockets());
    std::vector<int> writer_fds;
    for (std::size_t i = 0; i < topology.sockets(); ++i) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            fail_errno("socketpair");
        clients.add(pair[0], {});
        writer_fds.push_back(pair[1]);
    }
    std::vector<std::uint64_t> samples;
    Phases phases(now_ns(), options.warmup, seconds);
    if (pace_per_s > 0) {
        samples.reserve(std::size_t(pace_per_s * (seconds + 1) * double(topology.sockets())));
        clients.set_sampling(&samples, phases.measure_from());
    }

    std::atomic<std::uint64_t> sent{0};
    // A copy of clients.min_level() for the writer, which must not touch the client set itself, as
    // that belongs to the reading thread.
    std::atomic<std::uint64_t> min_level{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    std::atomic<pid_t> writer_tid{0};
    std::thread writer([&] {
        pin_current_thread(options.server_cpu);
        writer_tid.store(gettid());
        TimedMessage message(text_len);
        std::string frame;
        frame.reserve(text_len + 256);
        const long interval = pace_per_s > 0 ? long(1e9 / pace_per_s) : 0;
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        std::uint64_t count = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            if (interval == 0) {
                const std::uint64_t slowest = min_level.load(std::memory_order_acquire);
                if (count - slowest >= options.window) {
                    // Sleeps until the published level differs from the one just read. If it
                    // changed in between, the wait returns at once, so no update is missed.
                    min_level.wait(slowest);
                    continue;
                }
            } else {
                // Deadlines are absolute and advance by a fixed step, so a late wake-up doesn't
                // delay the following ones. From 999,000,000 ns a step of 2,500,000 carries over
                // into the next second at 1,500,000 ns.
                next.tv_nsec += interval;
                while (next.tv_nsec >= 1'000'000'000) {
                    next.tv_nsec -= 1'000'000'000;
                    ++next.tv_sec;
                }
                clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            }
            ++count;
            frame.clear();
            // One frame with one timestamp serves all sockets, so the delay of a later socket
            // includes the writes to those before it.
            message.append_browser_frame(frame, count, count, now_ns());
            for (const int fd : writer_fds)
                write_all(fd, frame.data(), frame.size());
            // Stored only after each socket has the frame, so that `sent` times the socket count
            // is the exact number of frames written.
            sent.store(count, std::memory_order_release);
        }
        done.store(true);
    });
    // The path below needs the writer's thread id, which the thread publishes once it is pinned.
    while (writer_tid.load() == 0)
        std::this_thread::yield();
    const std::string stat_path = "/proc/self/task/" + std::to_string(writer_tid.load()) + "/stat";

    std::uint64_t published = 0;
    const auto take = [&] {
        return Snapshot{now_ns(), clients.delivered(), cpu_seconds(stat_path),
                        thread_cpu_seconds_self(), machine_busy_seconds()};
    };
    while (!phases.step(take)) {
        clients.poll(1);
        // Published only on change, to spare the writer wake-ups that bring no new room.
        if (clients.min_level() != published) {
            published = clients.min_level();
            min_level.store(published, std::memory_order_release);
            min_level.notify_one();
        }
    }
    Result result = phases.result();
    stop.store(true);
    min_level.store(~std::uint64_t(0));
    min_level.notify_one();
    while (!done.load())
        clients.poll(1);  // the writer may be blocked on a full socket
    writer.join();
    // Read after the join, when the writer can no longer add to it.
    const std::uint64_t expected = sent.load() * topology.sockets();
    drain(clients, expected);
    finish(result, clients, expected);
    result.latencies = std::move(samples);
    for (const int fd : writer_fds)
        close(fd);
    return result;
}

// One socket stays open throughout while others connect and resume from 0. The user must have no
// earlier events, because a correct replay is expected to end at sequence number replay_events.
ReplayResult run_server_replay(Server& server, std::size_t text_len, const RunOptions& options,
                               std::uint64_t user) {
    ReplayResult result;
    const std::string target = "/ws/user/" + std::to_string(user);
    ClientSet keeper(1);
    Handshake first = ws_connect(server.ui_sock, target);
    keeper.add(first.fd, first.leftover);
    wait_for_active(server, 1, &keeper);
    {
        // The scope ends the use of events.sock, and its watch in the keeper, before the timed
        // replays begin.
        TimedMessage message(text_len);
        EnvelopeOut out(server.events_fd, keeper);
        const std::string recipients = recipients_json(user, 1);
        for (std::uint64_t i = 1; i <= replay_events; ++i) {
            message.append_envelope(out.buffer(), recipients, i, now_ns());
        }
        drain(keeper, replay_events, &out);
        // Without the full set delivered, the replays below would measure something shorter, so
        // the run stops here.
        if (keeper.delivered() != replay_events)
            fail("the buffering socket did not get its 500 events");
    }
    for (int run = 0; run < options.replay_repeats; ++run) {
        ClientSet resumer(1);
        // Taken before connecting, so total_ms includes connection and handshake, while
        // after_101_ms starts at the upgrade answer.
        const std::uint64_t start = now_ns();
        Handshake handshake = ws_connect(server.ui_sock, target + "?resume_from=0");
        resumer.add(handshake.fd, handshake.leftover);
        const std::uint64_t deadline = now_ns() + 5'000'000'000u;
        while (resumer.delivered() < replay_events && now_ns() < deadline)
            resumer.poll(1);
        const std::uint64_t end = now_ns();
        const Conn& conn = resumer.conn(0);
        // A replay that hits the 5 s deadline counts as a fault too, and its time still enters the
        // lists. The count alone isn't enough: the last number and the absence of gaps show that
        // the events came in sequence.
        if (conn.events != replay_events || conn.last_seq != replay_events || resumer.gaps() != 0)
            ++result.faults;
        result.total_ms.push_back(double(end - start) / 1e6);
        result.after_101_ms.push_back(double(end - handshake.upgraded_ns) / 1e6);
        resumer.close_all();
        wait_for_active(server, 1, &keeper);
    }
    disconnect_clients(keeper, server);
    return result;
}

std::vector<double> run_raw_replay(std::size_t text_len, const RunOptions& options) {
    TimedMessage message(text_len);
    std::vector<std::string> frames;
    // Frames are built once beforehand, so the timed part holds only writing and reading.
    for (std::uint64_t i = 1; i <= replay_events; ++i) {
        std::string frame;
        message.append_browser_frame(frame, i, i, now_ns());
        frames.push_back(std::move(frame));
    }
    std::vector<double> times;
    for (int run = 0; run < options.replay_repeats; ++run) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            fail_errno("socketpair");
        ClientSet reader(1);
        reader.add(pair[0], {});
        std::atomic<bool> go{false};
        std::atomic<std::uint64_t> start{0};
        std::thread writer([&] {
            pin_current_thread(options.server_cpu);
            go.wait(false);
            start.store(now_ns());
            for (const std::string& frame : frames)
                write_all(pair[1], frame.data(), frame.size());
        });
        // Gives the thread time to start and pin itself. If it is later than that, wait(false)
        // returns at once, and the clock starts only when the writer is about to write.
        sleep_ms(1);
        go.store(true);
        go.notify_one();
        while (reader.delivered() < replay_events)
            reader.poll(100);
        const std::uint64_t end = now_ns();
        writer.join();
        times.push_back(double(end - start.load()) / 1e6);
        close(pair[1]);
    }
    return times;
}

// Sends one envelope and compares the server's frame with the one built locally. Returns an empty
// string if they match, otherwise both payloads. The user must be new to the server, as the
// expected sequence number is 1.
std::string check_frame_bytes(Server& server, std::size_t text_len, std::uint64_t user) {
    Handshake handshake = ws_connect(server.ui_sock, "/ws/user/" + std::to_string(user));
    // The read loop below treats a result of zero or less as failure, so the descriptor has to
    // block until data comes.
    set_nonblocking(handshake.fd, false);
    wait_for_active(server, 1);
    // One timestamp goes into both the envelope and the expected JSON; two clock readings would
    // make the frames differ.
    const std::uint64_t sent_ns = now_ns();
    TimedMessage message(text_len);
    std::string envelope;
    message.append_envelope(envelope, recipients_json(user, 1), 42, sent_ns);
    write_all(server.events_fd, envelope.data(), envelope.size());
    std::string json;
    message.append_browser_json(json, 1, 42, sent_ns);
    std::string expected;
    append_server_text_frame(expected, json);
    std::string got = handshake.leftover;
    char piece[4096];
    const auto frame_size = [&]() -> std::size_t {  // 0 until the header is complete
        if (got.size() < 2)
            return 0;
        // The mask drops the top bit and leaves the 7-bit length. Up to 125 it is the payload size
        // itself, so 100 means a frame of 102 bytes.
        const std::size_t length = std::size_t(got[1] & 0x7f);
        if (length < 126)
            return 2 + length;
        if (got.size() < 4)
            return 0;
        // The length is big-endian: bytes 0x01 and 0x2c make 300, a frame of 304 bytes. The casts
        // keep bytes from 0x80 up from being sign-extended. Payloads must stay below 65,536 bytes
        // to fit this form.
        return 4 + ((std::size_t(std::uint8_t(got[2])) << 8) | std::uint8_t(got[3]));
    };
    while (frame_size() == 0 || got.size() < frame_size()) {
        const ssize_t n = read(handshake.fd, piece, sizeof piece);
        if (n <= 0)
            fail("no frame arrived for the byte check");
        got.append(piece, std::size_t(n));
    }
    // Cuts off whatever was read after the first frame, which would otherwise spoil the
    // comparison.
    got.resize(frame_size());
    close(handshake.fd);
    wait_for_active(server, 0);
    if (got == expected)
        return {};
    const std::size_t header = (got[1] & 0x7f) < 126 ? 2 : 4;
    return "server `" + got.substr(header) + "`, raw writer `" + json + "`";
}

}  // namespace bench
