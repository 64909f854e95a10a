/*
 * Tests that each CodecError factory yields a fixed numeric tag, a human-readable message and a
 * debug form, and that equality looks at both the variant and its fields. Every case pins the
 * exact text, so any change in wording or number formatting fails here.
 */
#include "error.h"

#include <gtest/gtest.h>

namespace zarn {
namespace {

using E = CodecError;

// Display forms print checksums as eight zero-padded uppercase hex digits (6699 becomes
// 0x00001A2B) while debug forms keep decimal; UINT64_MAX must print in full in both.
TEST(CodecError, DisplayAndDebugForms) {
    struct Case {
        E err;
        uint8_t tag;
        const char* display;
        const char* debug;
    } cases[] = {
        {E::invalid_magic(), 0, "Invalid magic block header", "InvalidMagic"},
        {E::unsupported_version(5), 1, "Unsupported bitstream version: 5", "UnsupportedVersion(5)"},
        {E::corrupted("Truncated block header"), 2, "Corrupted bitstream: Truncated block header",
         "CorruptedBitstream(\"Truncated block header\")"},
        {E::offset_out_of_bounds(9, 4), 3, "Match offset out of bounds: offset=9, available=4",
         "OffsetOutOfBounds { offset: 9, available: 4 }"},
        {E::output_too_small(100, 99), 4, "Output buffer too small: required=100, provided=99",
         "OutputBufferTooSmall { required: 100, provided: 99 }"},
        {E::checksum_mismatch(6699, 0), 5, "CRC32 checksum mismatch: expected=0x00001A2B, computed=0x00000000",
         "ChecksumMismatch { expected: 6699, computed: 0 }"},
        {E::checksum_mismatch(0xDEADBEEF, 0xFFFFFFFF), 5,
         "CRC32 checksum mismatch: expected=0xDEADBEEF, computed=0xFFFFFFFF",
         "ChecksumMismatch { expected: 3735928559, computed: 4294967295 }"},
        {E::output_too_small(UINT64_MAX, 0), 4, "Output buffer too small: required=18446744073709551615, provided=0",
         "OutputBufferTooSmall { required: 18446744073709551615, provided: 0 }"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.err.tag(), c.tag);
        EXPECT_EQ(c.err.message(), c.display);
        EXPECT_EQ(c.err.debug(), c.debug);
    }
}

TEST(CodecError, EqualityComparesVariantFieldsAndText) {
    static const char other_copy[] = "Truncated block header";
    // other_copy is a separate array holding the same characters, so this passes only if equality
    // compares the text rather than the pointer.
    EXPECT_EQ(E::corrupted("Truncated block header"), E::corrupted(other_copy));
    EXPECT_NE(E::corrupted("a"), E::corrupted("b"));
    EXPECT_NE(E::unsupported_version(5), E::unsupported_version(10));
    // A different variant compares unequal even when its field is zero.
    EXPECT_NE(E::invalid_magic(), E::unsupported_version(0));
}

}  // namespace
}  // namespace zarn
