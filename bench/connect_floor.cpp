// The floor under any relay over a Unix socket: one connect, accept and close on this machine,
// with nothing sent. Prints the median and 99th percentile of a cycle in microseconds.
//
//   connect_floor [cycles]

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Times the cycle from a single thread that holds both ends of the socket. That works because
// connect completes once the listener's backlog takes the connection, so accept can follow it in
// the same thread without a second one to answer. Each cycle adds one sample, and the sorted
// samples are read by index for the two percentiles.
int main(int argc, char** argv) {
    const int cycles = argc > 1 ? std::atoi(argv[1]) : 20000;
    const std::string path = "/tmp/orvo-connect-floor-" + std::to_string(::getpid()) + ".sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ::unlink(path.c_str());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 128) != 0) {
        std::perror("listen");
        return 1;
    }
    std::vector<double> micros;
    // Room for each sample is set aside first, so no reallocation falls between cycles.
    micros.reserve(static_cast<std::size_t>(cycles));
    for (int i = 0; i < cycles; ++i) {
        // The clock starts before the client socket exists, so its creation counts in the cycle
        // too.
        const auto start = std::chrono::steady_clock::now();
        const int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            std::perror("connect");
            return 1;
        }
        const int server = ::accept(listener, nullptr, nullptr);
        ::close(client);
        ::close(server);
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
    }
    ::close(listener);
    ::unlink(path.c_str());
    std::sort(micros.begin(), micros.end());
    // With 20000 cycles these are the sorted samples at indexes 10000 and 19800.
    std::printf("connect/accept/close: p50 %.1f us, p99 %.1f us over %d cycles\n",
                micros[micros.size() / 2], micros[micros.size() * 99 / 100], cycles);
    return 0;
}
