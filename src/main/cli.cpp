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
    try {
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
    for (const std::string& origin : allowed_origins) {
        cli.allowed_origins.push_back(*canonical_origin(origin));
    }
    return cli;
}

}  // namespace orvo
