/*
 * Turns a comma-separated filter into levels and applies them to three named spdlog loggers, which
 * all write through one standard-output sink and one line format. install() takes the text from
 * the environment, parse_filter() splits it into directives, level_for() picks a level per target
 * and logger_for() finds or creates the logger that gets it. The loggers live in spdlog's global
 * registry, so the accessors at the end also work before install(), and a logger obtained early
 * picks up the configured level later.
 */
#include "util/logging.hpp"

#include <cctype>
#include <ctime>
#include <iterator>
#include <memory>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "common/socket_paths.hpp"

namespace orvo::logging {

namespace {

// This name is a prefix of the two below, so a directive for it also covers them unless a longer
// one matches.
constexpr std::string_view main_target = "orvo_assistance_ui";
constexpr std::string_view routes_target = "orvo_assistance_ui::routes";
constexpr std::string_view subscriber_target = "orvo_assistance_ui::event_subscriber";

// Letter case is ignored, but only these six words count: spdlog's own "warning" or "critical"
// gives nullopt.
std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        // The inner cast keeps std::tolower defined for bytes above 127, which are negative where
        // char is signed.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    using spdlog::level::level_enum;
    if (lowered == "trace")
        return level_enum::trace;
    if (lowered == "debug")
        return level_enum::debug;
    if (lowered == "info")
        return level_enum::info;
    if (lowered == "warn")
        return level_enum::warn;
    if (lowered == "error")
        return level_enum::err;
    if (lowered == "off")
        return level_enum::off;
    return std::nullopt;
}

bool is_target_text(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' ||
                        c == '-' || c == '.';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// One event per line: "2026-12-15T02:00:00.123456Z  INFO orvo_assistance_ui: message".
class LineFormatter final : public spdlog::formatter {
  public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        const auto since_epoch = msg.time.time_since_epoch();
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
        // Only the part below one second is left here; the format pads it to six digits, so 1234
        // microseconds print as ".001234".
        const auto micros =
            std::chrono::duration_cast<std::chrono::microseconds>(since_epoch - seconds).count();
        const std::time_t whole = static_cast<std::time_t>(seconds.count());
        std::tm utc{};
        gmtime_r(&whole, &utc);
        char stamp[40];
        const std::size_t stamp_length =
            std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
        // The level is right-aligned to five characters, so INFO and WARN get an extra space in
        // front and the targets line up.
        fmt::format_to(std::back_inserter(dest),
                       "{}.{:06}Z {:>5} {}: ", std::string_view(stamp, stamp_length), micros,
                       level_name(msg.level),
                       std::string_view(msg.logger_name.data(), msg.logger_name.size()));
        // The payload is finished text, so it is appended as bytes; braces in it must not be read
        // as placeholders.
        dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
        dest.push_back('\n');
    }

    // The formatter holds no state, so a new one serves as a copy.
    std::unique_ptr<spdlog::formatter> clone() const override {
        return std::make_unique<LineFormatter>();
    }

  private:
    static std::string_view level_name(spdlog::level::level_enum level) {
        switch (level) {
            case spdlog::level::trace:
                return "TRACE";
            case spdlog::level::debug:
                return "DEBUG";
            case spdlog::level::info:
                return "INFO";
            case spdlog::level::warn:
                return "WARN";
            // Takes err and also critical, which has no name of its own in the output.
            default:
                return "ERROR";
        }
    }
};

std::shared_ptr<spdlog::sinks::stdout_sink_mt> shared_sink() {
    // One sink for all the loggers, built on the first call.
    static const auto sink = [] {
        auto made = std::make_shared<spdlog::sinks::stdout_sink_mt>();
        made->set_formatter(std::make_unique<LineFormatter>());
        return made;
    }();
    return sink;
}

spdlog::logger& logger_for(std::string_view target) {
    // Created on first use at "info", so that a line logged before install() is not lost;
    // install() then sets the configured levels.
    static std::mutex creation;
    // Held from the lookup to the registration: two threads could otherwise both find nothing, and
    // spdlog throws when a name is registered twice.
    std::lock_guard guard(creation);
    if (auto existing = spdlog::get(std::string(target))) {
        return *existing;
    }
    auto made = std::make_shared<spdlog::logger>(std::string(target), shared_sink());
    made->set_level(spdlog::level::info);
    spdlog::register_logger(made);
    return *made;
}

}  // namespace

// One bad directive rejects the whole filter, while empty ones are skipped: " info , a=warn,"
// gives the default level info and warn for "a". When several bare levels are given, the last one
// stands.
std::optional<LogFilter> parse_filter(std::string_view directives) {
    LogFilter filter;
    bool any = false;
    while (true) {
        const std::size_t comma = directives.find(',');
        std::string_view directive = directives.substr(0, comma);
        while (!directive.empty() && std::isspace(static_cast<unsigned char>(directive.front()))) {
            directive.remove_prefix(1);
        }
        while (!directive.empty() && std::isspace(static_cast<unsigned char>(directive.back()))) {
            directive.remove_suffix(1);
        }
        if (!directive.empty()) {
            any = true;
            const std::size_t equals = directive.find('=');
            if (equals == std::string_view::npos) {
                // Levels are tried before targets, so a bare "debug" sets the default level and
                // cannot name a target.
                if (auto level = parse_level(directive)) {
                    filter.default_level = *level;
                } else if (is_target_text(directive)) {
                    // A bare target enables everything for it.
                    filter.target_levels.emplace_back(directive, spdlog::level::trace);
                } else {
                    return std::nullopt;
                }
            } else {
                const std::string_view target = directive.substr(0, equals);
                const auto level = parse_level(directive.substr(equals + 1));
                // Spaces around '=' are not trimmed, so "a= warn" fails on the level and "a =warn"
                // on the target. "=warn" fails because its target is empty.
                if (!level || !is_target_text(target)) {
                    return std::nullopt;
                }
                filter.target_levels.emplace_back(target, *level);
            }
        }
        // Must come before the step past the comma: npos + 1 wraps to 0, which would parse the
        // same text forever.
        if (comma == std::string_view::npos) {
            break;
        }
        directives.remove_prefix(comma + 1);
    }
    // Text of only blanks and commas counts as unparsable, so install() stays at info instead of
    // turning every target off.
    if (!any) {
        return std::nullopt;
    }
    return filter;
}

spdlog::level::level_enum level_for(const LogFilter& filter, std::string_view target) {
    std::size_t best_length = 0;
    std::optional<spdlog::level::level_enum> best;
    for (const auto& [prefix, level] : filter.target_levels) {
        // Prefixes are compared as plain text, without regard to "::". With >=, the later of two
        // equally long matches wins.
        if (target.starts_with(prefix) && (!best || prefix.size() >= best_length)) {
            best_length = prefix.size();
            best = level;
        }
    }
    if (best) {
        return *best;
    }
    // A filter with target directives alone, such as "orvo_assistance_ui::routes=debug", therefore
    // silences the other targets.
    return filter.default_level.value_or(spdlog::level::off);
}

void install() {
    LogFilter filter{spdlog::level::info, {}};
    if (auto text = process_env(filter_variable)) {
        if (auto parsed = parse_filter(*text)) {
            // The parsed filter replaces the info default as a whole; the two are not merged.
            filter = std::move(*parsed);
        }
    }
    for (std::string_view target : {main_target, routes_target, subscriber_target}) {
        logger_for(target).set_level(level_for(filter, target));
    }
}

spdlog::logger& main_log() {
    // The static reference keeps later calls away from the mutex and the registry lookup.
    static spdlog::logger& logger = logger_for(main_target);
    return logger;
}

spdlog::logger& routes_log() {
    static spdlog::logger& logger = logger_for(routes_target);
    return logger;
}

spdlog::logger& subscriber_log() {
    static spdlog::logger& logger = logger_for(subscriber_target);
    return logger;
}

}  // namespace orvo::logging
