#include "main/cli.hpp"

#include <iostream>

#include <CLI/CLI.hpp>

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
    return cli;
}

}  // namespace orvo
