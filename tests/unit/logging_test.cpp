/*
 * Runs log filter texts through two calls: parse_filter turns a text into an optional filter, and
 * level_for then asks that filter for the level of one target. One test pins which directive
 * decides for a target, the other which texts give no filter.
 */
#include <gtest/gtest.h>

#include "util/logging.hpp"

namespace orvo::logging {
namespace {

using spdlog::level::level_enum;

// The more specific directive wins whatever the order: routes=error beats orvo_assistance_ui=debug
// written before or after it. A target that no directive covers is off, and a bare target name
// means trace.
TEST(LogFilter, LevelsPerTarget) {
    struct Case {
        std::string filter;
        std::string target;
        level_enum expected;
    };
    const std::vector<Case> cases{
        {"info", "orvo_assistance_ui", level_enum::info},
        {"WARN", "orvo_assistance_ui::routes", level_enum::warn},
        {"info,orvo_assistance_ui::event_subscriber=warn", "orvo_assistance_ui::event_subscriber",
         level_enum::warn},
        {"info,orvo_assistance_ui::event_subscriber=warn", "orvo_assistance_ui::routes",
         level_enum::info},
        {"orvo_assistance_ui=debug,orvo_assistance_ui::routes=error", "orvo_assistance_ui::routes",
         level_enum::err},
        {"orvo_assistance_ui::routes=error,orvo_assistance_ui=debug", "orvo_assistance_ui::routes",
         level_enum::err},
        {"orvo_assistance_ui::routes=info", "orvo_assistance_ui", level_enum::off},
        {"orvo_assistance_ui", "orvo_assistance_ui::routes", level_enum::trace},
        {" warn , orvo_assistance_ui=off ", "orvo_assistance_ui", level_enum::off},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter + " for " + c.target);
        const auto filter = parse_filter(c.filter);
        // Fatal, because level_for dereferences the optional.
        ASSERT_TRUE(filter);
        EXPECT_EQ(level_for(*filter, c.target), c.expected);
    }
}

TEST(LogFilter, UnparsableFilters) {
    for (const char* text : {"", ",", "a=info=warn", "orvo=loud", "=info", "a b=info"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_filter(text));
    }
}

}  // namespace
}  // namespace orvo::logging
