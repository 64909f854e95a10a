// UTF-8 well-formedness and the U+FFFD repair of texts.
#include "utf8.h"

#include <gtest/gtest.h>

#include "support.h"

namespace zarn {
namespace {

TEST(Utf8, ValidAndRepaired) {
    struct Case {
        const char* hex;
        bool valid;
        const char* repaired;  // hex
    } cases[] = {
        {"", true, ""},
        {"616263", true, "616263"},
        {"C3A9", true, "C3A9"},
        {"E282AC", true, "E282AC"},
        {"F09F9880", true, "F09F9880"},
        {"FF", false, "EFBFBD"},
        {"C0AF", false, "EFBFBDEFBFBD"},        // overlong lead
        {"E080AF", false, "EFBFBDEFBFBDEFBFBD"},  // overlong three-byte form
        {"EDA080", false, "EFBFBDEFBFBDEFBFBD"},  // a surrogate
        {"F4908080", false, "EFBFBDEFBFBDEFBFBDEFBFBD"},  // above U+10FFFF
        {"E282", false, "EFBFBD"},              // cut short: one replacement
        {"61E28262", false, "61EFBFBD62"},
        {"F09F98", false, "EFBFBD"},
    };
    for (const auto& c : cases) {
        const auto in = test::from_hex(c.hex);
        EXPECT_EQ(utf8::valid(in.data(), in.size()), c.valid) << c.hex;
        const auto want = test::from_hex(c.repaired);
        EXPECT_EQ(utf8::repaired(in.data(), in.size()), std::string(want.begin(), want.end())) << c.hex;
    }
}

}  // namespace
}  // namespace zarn
