// orvo_assistance_server: the reference backend of Orvo Collab. It keeps everything in one
// SQLite database and serves the JSON-RPC API on rpc.sock and live events on events.sock.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include <spdlog/spdlog.h>
#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/os_error.hpp"
#include "common/out_of_memory.hpp"
#include "common/socket_paths.hpp"
#include "common/unix_listener.hpp"
#include "directory.hpp"
#include "seed.hpp"
#include "servers.hpp"

namespace {

// $ORVO_DATA_DIR/collab.db, else $XDG_DATA_HOME/orvo_assistance/collab.db, else
// ~/.local/share/orvo_assistance/collab.db: never inside the socket directory.
std::string default_database_path() {
    // A variable set to an empty string counts as unset, here and for XDG_DATA_HOME, and the next
    // choice is tried.
    if (const auto dir = orvo::process_env("ORVO_DATA_DIR"); dir && !dir->empty()) {
        return orvo::join_path(*dir, "collab.db");
    }
    if (const auto dir = orvo::process_env("XDG_DATA_HOME"); dir && !dir->empty()) {
        return orvo::join_path(orvo::join_path(*dir, "orvo_assistance"), "collab.db");
    }
    const std::string home = orvo::process_env("HOME").value_or("/tmp");
    return orvo::join_path(home, ".local/share/orvo_assistance/collab.db");
}

// A test hook: calls to `method` wait inside their transaction, after creating `path`.held,
// until `path` exists (at most a minute), so that a test can hold one call while it makes others.
std::function<void(const std::string&)> hold_calls(const std::string& spec) {
    // The first equals sign splits the spec, so the path may contain more of them: a.b=/tmp/x=y
    // gives the method a.b and the path /tmp/x=y.
    const auto split = spec.find('=');
    if (split == std::string::npos) {
        throw std::invalid_argument("--test-hold takes METHOD=PATH");
    }
    // The returned function owns copies of both parts, because it is called long after spec is
    // gone.
    return
        [method = spec.substr(0, split), path = spec.substr(split + 1)](const std::string& name) {
            if (name != method) {
                return;
            }
            // The temporary stream is closed at the end of this statement, so a test can see the
            // marker before the wait begins.
            std::ofstream(path + ".held").put('\n');
            // 6000 waits of 10 ms make up the minute; after that the call goes on even though the
            // file never appeared.
            for (int waited = 0; waited < 6000 && !std::filesystem::exists(path); ++waited) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        };
}

}  // namespace

// Parses the options, prepares the database, binds both sockets and runs the event loop until
// SIGINT or SIGTERM. Seeding, the directory file and the password file are finished before either
// socket is opened, so no call meets a half-prepared database. An exception during this work is
// printed and gives exit code 1.
int main(int argc, char** argv) {
    orvo::make_out_of_memory_fatal();
    CLI::App app{"orvo_assistance_server: the Orvo Collab reference backend (SQLite)"};
    std::string database_path = default_database_path();
    bool seed = false;
    std::string htpasswd;
    std::string directory;
    orvo::backend::BackendOptions options;
    std::size_t call_threads = 4;
    // Parsed as a plain integer that starts from the option's own default, and turned back into
    // milliseconds once parsing is done.
    std::int64_t call_time_limit_ms = options.call_time_limit.count();
    std::string hold;
    app.add_option("--db", database_path, "SQLite database file (created when missing)")
        ->capture_default_str();
    app.add_flag("--seed", seed,
                 "add demo users, channels and messages when the database has no users");
    app.add_option(
        "--htpasswd", htpasswd,
        "write an nginx password file with a new password per user when the file is missing; "
        "the passwords are printed once");
    // The variable given to envname is read when the option is absent from the command line, so
    // the command line wins.
    app.add_option("--federated-directory", directory,
                   "replace the federated directory with the entries of this JSON file at start "
                   "(an array of objects with name and optional alias, email, status_text)")
        ->envname("ORVO_FEDERATED_DIRECTORY");
    app.add_flag("--trust-anonymous", options.trust_anonymous,
                 "development only: trust a call without X-Orvo-User as it is (asserted ids, no "
                 "right checks); without it such a call is refused")
        ->envname("ORVO_TRUST_ANONYMOUS");
    app.add_option("--threads", call_threads,
                   "calls answered at once: threads, and reader connections to the database")
        ->check(CLI::Range(1, 64))
        ->capture_default_str();
    app.add_option("--call-time-limit-ms", call_time_limit_ms,
                   "stop a call still in the database after this many milliseconds")
        ->check(CLI::Range(std::int64_t{0}, std::int64_t{3600000}))
        ->capture_default_str();
    app.add_option("--test-hold", hold,
                   "tests: METHOD=PATH holds each call to METHOD until PATH exists")
        ->group("");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // A request for help also arrives as a ParseError; app.exit prints the fitting text and
        // returns the exit code, which is 0 for help.
        return app.exit(error);
    }
    spdlog::set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ orvo_assistance_server: %v",
                        spdlog::pattern_time_type::utc);
    // By default SIGPIPE ends the process. Ignored, a write to a peer that has gone away fails
    // with an error in that one connection instead.
    std::signal(SIGPIPE, SIG_IGN);

    try {
        // SQLite creates a missing database file but not the directories above it, so they must
        // exist before the backend opens the path.
        std::filesystem::create_directories(std::filesystem::path(database_path).parent_path());
        if (options.trust_anonymous) {
            spdlog::warn(
                "development mode (--trust-anonymous / ORVO_TRUST_ANONYMOUS): calls without "
                "X-Orvo-User are trusted as they are; never run it like this behind a proxy that "
                "other people reach");
        }
        options.readers = call_threads + 1;  // one more for attachments read beside the calls
        options.call_time_limit = std::chrono::milliseconds(call_time_limit_ms);
        // A spec without an equals sign throws here, before the database is opened, and ends in
        // the catch at the bottom.
        if (!hold.empty()) {
            options.on_call_start = hold_calls(hold);
            spdlog::warn("test hook: calls to {} are held", hold.substr(0, hold.find('=')));
        }
        orvo::backend::Backend backend(database_path, options);
        // Seeding comes before the directory file, whose loading clears the table first and so
        // also removes entries the seed put there. The password file comes last, when the seeded
        // users exist.
        if (seed && orvo::backend::seed_demo_data(backend.database())) {
            spdlog::info("seeded the demo data into {}", database_path);
        }
        if (!directory.empty()) {
            orvo::backend::load_directory_file(backend.database(), directory);
            spdlog::info("federated directory loaded from {}", directory);
        }
        if (!htpasswd.empty()) {
            orvo::backend::write_htpasswd_if_missing(backend.database(), htpasswd);
        }

        // The sockets and the event hub keep to this one thread; the calls run on the pool.
        boost::asio::io_context runtime(1);
        // Declared after the backend, so on every way out of this block the pool is destroyed
        // first. Its destructor stops and joins the threads, which may still be using the backend.
        boost::asio::thread_pool calls(call_threads);
        boost::asio::local::stream_protocol::acceptor rpc_acceptor(runtime);
        boost::asio::local::stream_protocol::acceptor events_acceptor(runtime);
        const std::string rpc_path = orvo::rpc_sock_path();
        const std::string events_path = orvo::events_sock_path();
        auto& log = *spdlog::default_logger();
        // The pairs carry pointers, so the acceptors prepared here are the same ones that are
        // moved into the servers below.
        for (auto [acceptor, path] :
             {std::pair{&rpc_acceptor, rpc_path}, std::pair{&events_acceptor, events_path}}) {
            if (const auto error = orvo::prepare_listener(*acceptor, path, log)) {
                std::cerr << "Error: cannot listen on " << path << ": "
                          << orvo::os_error_text(error) << "\n";
                return 1;
            }
        }
        orvo::backend::EventHub events;
        // Set up before the RPC server is started, so the hub is connected when the first call
        // commits. The coroutines spawned below make no progress until runtime.run().
        orvo::backend::publish_commits(backend, events, runtime.get_executor());
        boost::asio::co_spawn(runtime, events.serve(std::move(events_acceptor)),
                              boost::asio::detached);
        boost::asio::co_spawn(
            runtime,
            orvo::backend::serve_rpc(std::move(rpc_acceptor), backend, calls.get_executor()),
            boost::asio::detached);
        boost::asio::signal_set stop_signals(runtime, SIGINT, SIGTERM);
        // This runs as an ordinary handler inside runtime.run(), not in the signal's own context,
        // so it may log and take locks. stop() makes run() return without waiting for the work
        // still pending.
        stop_signals.async_wait([&](const boost::system::error_code&, int signal) {
            spdlog::info("stopping on signal {}", signal);
            runtime.stop();
        });
        spdlog::info("database: {}", database_path);
        spdlog::info("listening on {} and {}", rpc_path, events_path);
        runtime.run();
        // Calls still queued are dropped, while those already running are waited for in join(). A
        // call held by the test hook can therefore delay the exit by up to a minute.
        calls.stop();
        calls.join();
        // Closing a Unix socket leaves its file behind, so both are removed by hand; a file that
        // is already gone is not an error.
        std::filesystem::remove(rpc_path);
        std::filesystem::remove(events_path);
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "Error: " << error.what() << "\n";
        return 1;
    }
}
