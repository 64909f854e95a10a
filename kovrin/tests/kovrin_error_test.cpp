// The error value: codes, trails of locations, debug forms.
#include <gtest/gtest.h>

#include "deflate/deflate_token.h"
#include "kovrin_error.h"
#include "kovrin_input.h"

namespace kovrin::kovrin_error {
namespace {

// Counts every occurrence of `what` in `s`, restarting the search one byte past each hit, so
// overlapping hits are counted too.
size_t count_of(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

// A freshly raised error whose message already carries exactly one "\n at " location line.
Result<uint32_t> raise() { return err_exit_code(ExitCode::InvalidDeflate, "Invalid distance code"); }

// Moves the error out of the failed result, appends the caller's location with add_context, and
// returns it, so the trail grows by one line per step it passes.
Result<uint32_t> pass_on_with_context() {
    auto r = raise();
    if (!r.ok()) {
        KovrinError e = std::move(r).error();
        e.add_context();
        return e;
    }
    return r.value();
}

TEST(KovrinError, TrailHasOneLocationPerStep) {
    auto raised = raise();
    ASSERT_FALSE(raised.ok());
    EXPECT_EQ(raised.error().exit_code(), ExitCode::InvalidDeflate);
    EXPECT_EQ(count_of(raised.error().message(), "\n at "), 1u);

    auto passed = pass_on_with_context();
    ASSERT_FALSE(passed.ok());
    const std::string& m = passed.error().message();
    // rfind with start 0 checks for a prefix: the original text comes first and the locations
    // follow.
    EXPECT_EQ(m.rfind("Invalid distance code\n at ", 0), 0u) << m;
    EXPECT_EQ(count_of(m, "\n at "), 2u);
    // Paths are relative to the engine's sources: here the test's own file,
    // which lies outside them, keeps its path; a module's would start with its name.
    EXPECT_NE(m.find("kovrin_error_test.cpp:"), std::string::npos) << m;
}

TEST(KovrinError, LocationIsRelativeToTheEngineSources) {
    KovrinError e = KovrinError::create(ExitCode::ShortRead, "x");
    e.add_context(Location{"/somewhere/tree/kovrin/src/deflate/deflate_reader.cpp", 12, 7});
    EXPECT_EQ(e.message(), "x\n at deflate/deflate_reader.cpp:12:7");
}

TEST(KovrinError, ShortReadIsCode16WithOneLocation) {
    KovrinError e = short_read();
    EXPECT_EQ(e.exit_code(), ExitCode::ShortRead);
    EXPECT_EQ(e.message().rfind("failed to fill whole buffer\n at ", 0), 0u);
    EXPECT_EQ(count_of(e.message(), "\n at "), 1u);
}

TEST(KovrinError, CodesAndNames) {
    struct Case {
        int value;
        const char* name;
    };
    // Codes 13 and 30 have no name, and exit_code_name gives an empty string for them.
    const Case cases[] = {{1, "ReadDeflate"},    {12, "InvalidCompressedWrapper"}, {13, ""}, {14, "ZstdError"},
                          {16, "ShortRead"},     {21, "InvalidDeflate"},           {25, "NonZeroPadding"},
                          {27, "PlainTextLimit"}, {29, "OutOfMemory"},            {30, ""}};
    for (const auto& c : cases)
        EXPECT_EQ(exit_code_name(static_cast<ExitCode>(c.value)), c.name) << c.value;
    int named = 0;
    // Sweeps all 256 byte values, so any added or removed name changes the count of 28.
    for (int v = 0; v < 256; ++v) named += !exit_code_name(static_cast<ExitCode>(v)).empty();
    EXPECT_EQ(named, 28);
}

TEST(KovrinError, DebugForms) {
    KovrinError e = KovrinError::create(ExitCode::PlainTextLimit, "Plain text limit exceeded");
    EXPECT_EQ(e.debug_string(), "KovrinErrorInternal { exit_code: PlainTextLimit, message: \"Plain text limit exceeded\" }");
    EXPECT_EQ(deflate::DeflateTokenReference::make(3, 1).debug_string(), "DeflateTokenReference { len: 3, dist: 1 }");
    // The fields are the 10 data bytes, prefix_length 4 and pos_offset 100, as the debug string
    // shows.
    kovrin_input::PlainText text{std::vector<uint8_t>(10), 4, 100};
    EXPECT_EQ(text.debug_string(), "PlainText { prefix_length: 4, pos_offset:100 data: len=10 }");
    kovrin_input::KovrinInput cursor(text, 6);
    EXPECT_EQ(cursor.debug_string(),
              "KovrinInput { data: PlainText { prefix_length: 4, pos_offset:100 data: len=10 }, pos: 6 }");
    // At position 6 of 10 bytes, 4 remain.
    EXPECT_EQ(cursor.remaining(), 4u);
    // text() leaves out the 4-byte prefix: 10 - 4 = 6.
    EXPECT_EQ(text.text().size(), 6u);
}

}  // namespace
}  // namespace kovrin::kovrin_error
