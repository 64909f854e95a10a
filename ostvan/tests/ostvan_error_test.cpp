// The error value: its location trail and the conversions of foreign failures.
#include "ostvan_error.h"

#include <gtest/gtest.h>

namespace ostvan {
namespace {

// Filled in as each step runs with the line of its error call, so the trail test can compare them
// with the locations in the message.
unsigned raise_line = 0, pass_line = 0, outer_line = 0;

Result<int> raise() {
    // The line of the err_exit_code call below, whose location becomes the first trail line.
    raise_line = __LINE__ + 1;
    return err_exit_code(42, "invalid header encountered");
}

Status pass_on() {
    pass_line = __LINE__ + 1;
    // On failure this returns raise's error with this line's location appended, so pass_line names
    // this line.
    OSTVAN_ASSIGN_CTX(const int v, raise());
    (void)v;
    return {};
}

Status outer() {
    outer_line = __LINE__ + 1;
    // context() appends this line's location to a failing status.
    return pass_on().context();
}

// Splits at each '\n' and always keeps the last piece, so a message without newlines gives one
// element.
std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t at; (at = s.find('\n', from)) != std::string::npos; from = at + 1) out.push_back(s.substr(from, at - from));
    out.push_back(s.substr(from));
    return out;
}

// Each line after the text names this file and the line of the step, innermost first.
TEST(OstvanError, TrailOfTwoContextStepsHasThreeLines) {
    Status s = outer();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().exit_code(), 42);
    const auto l = lines(s.error().message());
    // The text plus one location line for each of raise, pass_on and outer.
    ASSERT_EQ(l.size(), 4u) << s.error().message();
    EXPECT_EQ(l[0], "invalid header encountered");
    const unsigned expected[] = {raise_line, pass_line, outer_line};
    for (int i = 0; i < 3; ++i) {
        const std::string prefix = std::string(" at ") + __FILE__ + ":" + std::to_string(expected[i]) + ":";
        // rfind(prefix, 0) returns 0 only when the line starts with prefix.
        EXPECT_EQ(l[1 + i].rfind(prefix, 0), 0u) << l[1 + i] << " vs " << prefix;
    }
}

TEST(OstvanError, NewAddsNoLocationAndSuccessPassesUnchanged) {
    OstvanError e(7, "StreamInconsistent");
    EXPECT_EQ(e.message(), "StreamInconsistent");
    Status ok;
    // On success, context() adds nothing and the status stays ok.
    EXPECT_TRUE(std::move(ok).context().ok());
}

TEST(OstvanError, Conversions) {
    struct Case {
        const char* what;
        OstvanError error;
        uint16_t code;
        const char* text;
    };
    Case cases[] = {
        {"u8 from 300", convert_int<uint8_t>(300).take_error(), 1000, "number too large to fit in target type"},
        {"u32 from -1", convert_int<uint32_t>(-1).take_error(), 1000, "number too small to fit in target type"},
        {"send", send_on_closed_channel(), 103, "sending on a closed channel"},
        {"receive", receive_on_closed_channel(), 103, "receiving on a closed channel"},
        {"short read", from_io(short_read()), 3, "failed to fill whole buffer"},
        {"other I/O", from_io(IoError{IoKind::Other, "broken pipe", {}}), 33, "broken pipe"},
    };
    for (auto& c : cases) {
        ASSERT_TRUE(c.error) << c.what;
        EXPECT_EQ(c.error.exit_code(), c.code) << c.what;
        const auto l = lines(c.error.message());
        // Each conversion adds exactly one location, in this file, after its text.
        ASSERT_EQ(l.size(), 2u) << c.what;
        EXPECT_EQ(l[0], c.text) << c.what;
        EXPECT_EQ(l[1].rfind(std::string(" at ") + __FILE__ + ":", 0), 0u) << c.what;
    }
    // The largest values of each target type convert without error.
    EXPECT_EQ(convert_int<uint8_t>(255).value(), 255);
    EXPECT_EQ(convert_int<uint32_t>(uint64_t{0xFFFFFFFF}).value(), 0xFFFFFFFFu);
}

TEST(OstvanError, IoErrorCarryingAnOstvanErrorIsReturnedUnchanged) {
    OstvanError inner = err_exit_code(7, "StreamInconsistent");
    const std::string text = inner.message();
    // The inner error's code and message come back unchanged: no location is added, and the I/O
    // text is dropped.
    OstvanError e = from_io(IoError{IoKind::UnexpectedEof, "ignored", std::move(inner)});
    EXPECT_EQ(e.exit_code(), 7);
    EXPECT_EQ(e.message(), text);
}

}  // namespace
}  // namespace ostvan
