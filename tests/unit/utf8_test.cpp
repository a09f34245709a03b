/*
 * Runs one table of byte strings through lossy decoding and uses the same rows to check
 * validation, since input counts as valid exactly when decoding leaves it unchanged.
 */
#include <gtest/gtest.h>

#include "common/utf8.hpp"

namespace orvo {
namespace {

TEST(Utf8, LossyDecodingReplacesEachMaximalIllFormedPart) {
    const std::string replacement = "\xEF\xBF\xBD";
    struct Case {
        std::string input;
        std::string expected;
    };
    // \xE2\x82 begins a possible three-byte character, so both bytes share one replacement;
    // \xED\xA0 cannot begin any, so each byte gets its own.
    const std::vector<Case> cases{
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a" + replacement + "b"},
        {"\xE2\x82", replacement},  // truncated at the end
        {"\xE2\x82"
         "A",
         replacement + "A"},                                        // truncated, then ASCII
        {"\xC0\xAF", replacement + replacement},                    // overlong lead
        {"\xED\xA0\x80", replacement + replacement + replacement},  // surrogate
        {"\xF4\x90\x80\x80", replacement + replacement + replacement + replacement},
        {"\x80\x80", replacement + replacement},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8_lossy(c.input), c.expected);
        EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected);
    }
}

}  // namespace
}  // namespace orvo
