// The hash functions against fixed vectors.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hash_algorithm.h"

namespace kovrin::hash_algorithm {
namespace {

using Fixed5 = ZlibRotatingHashFixed<5, 32767>;
using Fixed4 = ZlibRotatingHashFixed<4, 2047>;

// Four bytes feed every vector. The 3-byte hashes read only 'a', 'b' and 'c', which is why they
// give the same values in the three-byte test.
const uint8_t kAbcd[4] = {'a', 'b', 'c', 'd'};

// Takes the hash by value with a default-constructed one. Stateless hashes are called as of<H>(p),
// and the general rotating hash is passed with its mask and shift.
template <class H>
uint32_t of(const uint8_t* p, H h = H{}) {
    return h(p);
}

TEST(HashAlgorithm, AbcdVectors) {
    struct Case {
        const char* name;
        uint32_t got;
        uint32_t want;
    };
    // Each fixed form must equal the general rotating hash with the same mask and shift, and mask
    // 32767 gives 2083 with shift 5 and with shift 21.
    const Case cases[] = {
        {"rotating 32767/5", of(kAbcd, ZlibRotatingHash{32767, 5}), 2083},
        {"fixed 5/32767", of<Fixed5>(kAbcd), 2083},
        {"rotating 32767/21", of(kAbcd, ZlibRotatingHash{32767, 21}), 2083},
        {"rotating 2047/4", of(kAbcd, ZlibRotatingHash{2047, 4}), 1859},
        {"fixed 4/2047", of<Fixed4>(kAbcd), 1859},
        {"miniz", of<MiniZHash>(kAbcd), 592},
        {"libdeflate 4", of<LibdeflateHash4Fast>(kAbcd), 44705},
        {"libdeflate 3", of<LibdeflateHash3>(kAbcd), 27984},
        {"zlib-ng", of<ZlibNGHash>(kAbcd), 25357},
        {"random vector", of<RandomVectorHash>(kAbcd), 30936},
        {"crc32c", of<Crc32cHash>(kAbcd), 16886},
        {"crc32c register", crc32c_register4(kAbcd), 0xDAAF41F6},
    };
    // The case name is streamed so a failure names the hash that broke.
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Mask 0 must zero the rotating hash for every shift, even 16 and 31. All-zero input hashes to 0
// through the CRC table but not through the random vector.
TEST(HashAlgorithm, ZerosAndMaskZero) {
    const uint8_t zeros[4] = {};
    EXPECT_EQ(of<Crc32cHash>(zeros), 0u);
    EXPECT_EQ(of<RandomVectorHash>(zeros), 20150u);
    for (uint32_t shift : {0u, 5u, 15u, 16u, 31u}) {
        EXPECT_EQ(of(kAbcd, ZlibRotatingHash{0, shift}), 0u);
        EXPECT_EQ(of(zeros, ZlibRotatingHash{0, shift}), 0u);
    }
}

// A 3-byte hash reads no fourth byte: run it on a buffer that ends after
// three bytes, which the sanitizer build would catch.
TEST(HashAlgorithm, ThreeByteHashesReadThreeBytes) {
    // The vector's buffer ends after three bytes, so any read of a fourth byte is out of bounds.
    std::vector<uint8_t> all(kAbcd, kAbcd + 3);
    const uint8_t* p = all.data();
    EXPECT_EQ(of(p, ZlibRotatingHash{32767, 5}), 2083u);
    EXPECT_EQ(of<Fixed5>(p), 2083u);
    EXPECT_EQ(of<MiniZHash>(p), 592u);
    EXPECT_EQ(of<LibdeflateHash3>(p), 27984u);
    EXPECT_EQ(of<RandomVectorHash>(p), 30936u);
    static_assert(MiniZHash::N == 3 && RandomVectorHash::N == 3 && ZlibRotatingHash::N == 3);
    static_assert(LibdeflateHash4Fast::N == 4 && ZlibNGHash::N == 4 && Crc32cHash::N == 4);
}

// The fixed forms equal the general one over every byte triple that matters
// to them, and the documented reductions hold.
TEST(HashAlgorithm, FixedFormsEqualGeneral) {
    // a takes every byte value while b steps by 3 and c by 7, giving 256 × 86 × 37 triples. ASSERT
    // stops at the first mismatch instead of flooding the log.
    for (uint32_t a = 0; a < 256; ++a) {
        for (uint32_t b = 0; b < 256; b += 3) {
            for (uint32_t c = 0; c < 256; c += 7) {
                const uint8_t p[3] = {uint8_t(a), uint8_t(b), uint8_t(c)};
                ASSERT_EQ(of<Fixed5>(p), of(p, ZlibRotatingHash{32767, 5}));
                ASSERT_EQ(of<Fixed4>(p), of(p, ZlibRotatingHash{2047, 4}));
                // Worked through for "abc": (97 & 31) << 10 = 1024, 98 << 5 = 3136, and 1024 ^
                // 3136 ^ 99 = 2083, the first vector above.
                ASSERT_EQ(of<Fixed5>(p), ((a & 31) << 10) ^ (b << 5) ^ c);
                // Worked through for "abc": 97 | (98 & 15) << 8 = 609, and 609 ^ (99 >> 1) = 609 ^
                // 49 = 592, the miniz vector.
                ASSERT_EQ(of<MiniZHash>(p), (a | ((b & 15) << 8)) ^ (c >> 1));
            }
        }
    }
}

TEST(HashAlgorithm, Tables) {
    // Every entry must fit in 15 bits. The pinned entries make any change to the table's contents
    // fail here.
    for (uint16_t v : RANDOM_VECTOR) EXPECT_LT(v, 32768u);
    EXPECT_EQ(RANDOM_VECTOR[0], 0x499d);
    EXPECT_EQ(RANDOM_VECTOR[255], 0x57de);
    EXPECT_EQ(RANDOM_VECTOR[256], 0x5b6b);
    EXPECT_EQ(RANDOM_VECTOR[767], 0x3748);
    // The standard table's known entries.
    EXPECT_EQ(CRC32C_TABLE[0], 0u);
    EXPECT_EQ(CRC32C_TABLE[1], 0xF26B8303u);
    EXPECT_EQ(CRC32C_TABLE[128], 0x82F63B78u);
    EXPECT_EQ(CRC32C_TABLE[255], 0xAD7D5351u);
    // The usual check value of "123456789" from the same table.
    uint32_t c = 0xFFFFFFFF;
    // The reflected byte-wise form starts from all ones, indexes the table by the low byte xor the
    // input byte and shifts right by 8. The result is inverted before the compare.
    for (char ch : std::string("123456789")) c = CRC32C_TABLE[(c ^ uint8_t(ch)) & 255] ^ (c >> 8);
    EXPECT_EQ(c ^ 0xFFFFFFFF, 0xE3069283u);
}

}  // namespace
}  // namespace kovrin::hash_algorithm
