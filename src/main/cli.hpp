#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace orvo {

// The parsed command line.
struct Cli {
    std::optional<std::string> dist;
    // --max-request-body-memory, in bytes, when given.
    std::optional<std::size_t> request_body_memory;
    // --allowed-origin (or ORVO_ALLOWED_ORIGINS), each in canonical form.
    std::vector<std::string> allowed_origins;
};

// What the process does after parsing: run with the options, or exit with a status
// (0 after help, 2 after a command-line error) once the parser's output is written.
using CliOutcome = std::variant<Cli, int>;

CliOutcome parse_command_line(int argc, const char* const* argv);

}  // namespace orvo
