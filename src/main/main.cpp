// orvo_assistance_ui: the web front server of Orvo Collab, listening on ui.sock.

#include <sched.h>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "common/os_error.hpp"
#include "common/out_of_memory.hpp"
#include "common/socket_paths.hpp"
#include "main/cli.hpp"
#include "server/server.hpp"

namespace {

// One worker per core this process may run on: the affinity mask, not the machine's count, so
// that a server pinned with taskset does not run more threads than it has cores.
unsigned usable_cores() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&allowed));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

int main(int argc, char** argv) {
    orvo::make_out_of_memory_fatal();
    const orvo::CliOutcome outcome = orvo::parse_command_line(argc, argv);
    if (const int* exit_status = std::get_if<int>(&outcome)) {
        return *exit_status;
    }
    const orvo::Cli& cli = std::get<orvo::Cli>(outcome);
    const std::string ui_sock_path = orvo::ui_sock_path();

    // A peer that goes away mid-write must cost only its own connection.
    std::signal(SIGPIPE, SIG_IGN);

    boost::system::error_code failure;
    std::exception_ptr crash;
    try {
        const unsigned threads = usable_cores();
        boost::asio::io_context runtime(static_cast<int>(threads));
        boost::asio::co_spawn(runtime,
                              orvo::async_main(cli.dist, cli.allowed_origins,
                                               cli.request_body_memory, ui_sock_path, threads),
                              [&](std::exception_ptr thrown, boost::system::error_code error) {
                                  failure = error;
                                  crash = thrown;
                                  runtime.stop();
                              });
        std::vector<std::jthread> workers;
        for (unsigned i = 1; i < threads; ++i) {
            workers.emplace_back([&runtime] { runtime.run(); });
        }
        runtime.run();
    } catch (const boost::system::system_error& error) {
        failure = error.code();
    }
    if (crash) {
        try {
            std::rethrow_exception(crash);
        } catch (const std::exception& error) {
            std::cerr << "Error: " << error.what() << "\n";
            return 1;
        }
    }
    std::cerr << "Error: " << orvo::os_error_text(failure) << "\n";
    return 1;
}
