// orvo_assistance_ui: the web front server of Orvo Collab, listening on ui.sock.

#include <csignal>
#include <iostream>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "main/cli.hpp"
#include "main/server.hpp"
#include "main/socket_paths.hpp"
#include "routes/routes.hpp"

int main(int argc, char** argv) {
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
        const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
        boost::asio::io_context runtime(static_cast<int>(threads));
        boost::asio::co_spawn(runtime, orvo::async_main(cli.dist, ui_sock_path),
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
