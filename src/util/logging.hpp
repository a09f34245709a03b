#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

namespace orvo::logging {

// The environment variable that carries the log filter, e.g.
// "info,orvo_assistance_ui::event_subscriber=warn".
inline constexpr const char* filter_variable = "ORVO_LOG";

// A parsed filter: an optional level for every target, and per-target-prefix levels where the
// longest matching prefix wins.
struct LogFilter {
    std::optional<spdlog::level::level_enum> default_level;
    std::vector<std::pair<std::string, spdlog::level::level_enum>> target_levels;
};

// Absent when `directives` does not parse.
std::optional<LogFilter> parse_filter(std::string_view directives);

// The level enabled for `target` ("off" when no directive covers it).
spdlog::level::level_enum level_for(const LogFilter& filter, std::string_view target);

// Installs the one-line-per-event output on standard output with the filter from the
// environment ("info" when unset or unparsable).
void install();

// The three targets the server logs under.
spdlog::logger& main_log();
spdlog::logger& routes_log();
spdlog::logger& subscriber_log();

}  // namespace orvo::logging
