/*
 * Turns the program's arguments into a Cli, or into an exit status once help or an error has been
 * printed. The checks attached to the options run inside parse, so the code after it converts
 * values that were already accepted. Options that may be absent are read into plain locals first
 * and copied into the result when they were given.
 */
#include "main/cli.hpp"

#include <iostream>

#include <CLI/CLI.hpp>

#include "routes/cross_site.hpp"

namespace orvo {

CliOutcome parse_command_line(int argc, const char* const* argv) {
    CLI::App app{"Orvo Assistance web admin dashboard", "orvo_assistance_ui"};
    Cli cli;
    std::string dist;
    app.add_option("--dist", dist,
                   "Serve a prebuilt WebAssembly single-page application from this directory "
                   "instead of the built-in pages (its index.html for page routes, its assets/ "
                   "for /assets/)")
        ->option_text("PATH")
        ->check([](const std::string& value) {
            // CLI11 takes an empty string from a check as acceptance and other text as the error
            // to report.
            return value.empty() ? std::string("the value must not be empty") : std::string();
        });
    std::vector<std::string> allowed_origins;
    app.add_option("--allowed-origin", allowed_origins,
                   "Also let pages of this origin (scheme://host[:port], e.g. "
                   "https://portal.example.com) call /rpc, load attachments and open user sockets; "
                   "repeatable or comma-separated. Pages of any other origin than the one the "
                   "request addressed are refused with 403")
        ->option_text("ORIGIN")
        ->envname("ORVO_ALLOWED_ORIGINS")
        ->delimiter(',')
        ->check([](const std::string& value) {
            return canonical_origin(value)
                       ? std::string()
                       : "not an origin (scheme://host[:port], no path, not null): " + value;
        });
    std::size_t body_memory_mib = 0;
    app.add_option("--max-request-body-memory", body_memory_mib,
                   "Request bodies held in memory at once across all connections, in MiB "
                   "(default 256); a request whose body would pass it is answered 503 "
                   "\"server busy\" before its body is read. Keep it at 40 or more, so that an "
                   "upload of the largest /rpc body can pass")
        ->option_text("MIB")
        ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 20));
    try {
        // CallForHelp derives from ParseError, so its handler must stand first; otherwise --help
        // would go to stderr and exit with 2.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return 0;
    } catch (const CLI::ParseError& error) {
        std::cerr << error.what() << "\n" << app.help();
        return 2;
    }
    if (app.count("--dist") > 0) {
        cli.dist = dist;
    }
    // The shift turns MiB into bytes: 40 becomes 41943040. The range check caps the count at 2^20,
    // so the result is at most 2^40.
    if (app.count("--max-request-body-memory") > 0) {
        cli.request_body_memory = body_memory_mib << 20;
    }
    // The dereference relies on the option's check having accepted the same text.
    for (const std::string& origin : allowed_origins) {
        cli.allowed_origins.push_back(*canonical_origin(origin));
    }
    return cli;
}

}  // namespace orvo
