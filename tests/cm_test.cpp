#include "cm.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <memory>
#include <set>
#include <string>

#include "format/checksum.h"
#include "support.h"

namespace zarn {
namespace {

using test::Buf;

Bytes encoded(const Buf& in) {
    Bytes out;
    cm::encode(in, out);
    return out;
}

Buf decoded(const Bytes& payload, size_t n) {
    Buf out(n, 0xEE);
    cm::decode(payload, out);
    return out;
}

// Man pages as text (they are stored gzipped), or nothing.
Buf man_text(size_t limit) {
    Buf out;
    // Appended, not concatenated: GCC 12 warns falsely on the operator+ form.
    std::string cmd = "zcat /usr/share/man/man1/*.gz 2>/dev/null | head -c ";
    cmd += std::to_string(limit);
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    uint8_t buf[4096];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + got);
    ::pclose(p);
    return out;
}

// Feeds byte history[i] bit by bit, as both coders do.
void feed(cm::Predictor& model, uint8_t c) {
    for (int b = 7; b >= 0; --b) model.update((c >> b) & 1);
}

TEST(Cm, EmptyInputIsFourZeroBytes) {
    EXPECT_EQ(encoded({}), (Bytes{0, 0, 0, 0}));
    Bytes payload;  // nothing to read, nothing written
    cm::decode(payload, std::span<uint8_t>());
}

TEST(Cm, TableBitsFollowTheLength) {
    const struct {
        uint64_t n;
        unsigned bits;
    } cases[] = {{0, 16},       {1, 16},       {65535, 16},      {65536, 17},        {(1u << 20) - 1, 20},
                 {1u << 20, 21}, {32u << 20, 21}, {uint64_t{1} << 40, 21}};
    for (const auto& c : cases) EXPECT_EQ(cm::table_bits(c.n), c.bits) << c.n;
}

TEST(Cm, StateTableStaysWithinItsStates) {
    // Every state reachable from "nothing seen" lies below 253, and its
    // successors agree with its counts: a 0 never lowers the zero count
    // below 1, a 1 never lowers the one count below 1.
    std::set<unsigned> seen{0};
    std::deque<unsigned> todo{0};
    while (!todo.empty()) {
        const unsigned s = todo.front();
        todo.pop_front();
        ASSERT_LT(s, 253u);
        for (unsigned y = 0; y < 2; ++y) {
            const unsigned t = cm::NEX[s][y];
            EXPECT_GE(cm::NEX[t][2 + y], 1u) << s << " after " << y;
            if (seen.insert(t).second) todo.push_back(t);
        }
    }
    EXPECT_EQ(seen.size(), 251u);  // 145 and 146 are never entered
    for (unsigned s = 253; s < 256; ++s) EXPECT_EQ(cm::NEX[s], (std::array<uint8_t, 4>{0, 0, 0, 0}));
}

TEST(Cm, FirstPredictionIsEven) {
    // Fresh state maps give stretch(2048) = 1 to every context; with zero
    // weights both mixers say 2047, and the APMs pass it through.
    const uint8_t none = 0;
    auto model = std::make_unique<cm::Predictor>(1, &none);
    EXPECT_EQ(model->p(), 2047);
}

// A match needs 7 agreeing bytes before the current position; a hash
// collision that agrees on only the last 6 is refused.
TEST(Cm, MatchNeedsSevenAgreeingBytes) {
    const unsigned bits = cm::table_bits(4096);
    // Two 7-byte anchors that differ in their oldest byte only and share a
    // slot of the match table.
    uint8_t a[7] = {0, 'm', 'a', 't', 'c', 'h', '!'}, b[7];
    bool found = false;
    for (unsigned tail = 0; tail < 64 && !found; ++tail) {
        a[6] = static_cast<uint8_t>('!' + tail);
        std::vector<int> owner(size_t{1} << bits, -1);
        for (unsigned v = 0; v < 256 && !found; ++v) {
            a[0] = static_cast<uint8_t>(v);
            const uint32_t slot = cm::match_slot(a, bits);
            if (owner[slot] >= 0) {
                std::copy(a, a + 7, b);
                a[0] = static_cast<uint8_t>(owner[slot]);
                found = true;
            } else {
                owner[slot] = static_cast<int>(v);
            }
        }
    }
    ASSERT_TRUE(found);
    ASSERT_NE(a[0], b[0]);
    ASSERT_EQ(cm::match_slot(a, bits), cm::match_slot(b, bits));

    const Buf filler = test::random_bytes(40, 7);
    auto run = [&](const uint8_t* first, const uint8_t* second) {
        Buf h = test::concat({Buf{'<'}, Buf(first, first + 7), filler, Buf{'>'}, Buf(second, second + 7)});
        auto model = std::make_unique<cm::Predictor>(h.size(), h.data());
        for (uint8_t c : h) feed(*model, c);
        return model->match_length();
    };
    EXPECT_EQ(run(a, a), 7u);  // '<' and '>' differ: exactly 7 agree
    EXPECT_EQ(run(a, b), 0u);  // same slot, 6 agree
}

TEST(Cm, RoundTripsRealData) {
    const struct {
        const char* name;
        Buf data;
    } cases[] = {
        {"man pages", man_text(96 << 10)},
        {"headers", test::corpus("/usr/include", 64 << 10)},
        {"binary", test::corpus("/usr/bin", 64 << 10)},
        {"random", test::random_bytes(24 << 10, 3)},
    };
    for (const auto& c : cases) {
        if (c.data.empty()) continue;
        const Bytes payload = encoded(c.data);
        EXPECT_EQ(decoded(payload, c.data.size()), c.data) << c.name;
        if (std::string(c.name) == "random") {
            EXPECT_LT(payload.size(), c.data.size() + c.data.size() / 50);
        }
        else EXPECT_LT(payload.size(), c.data.size() / 2) << c.name;
    }
}

TEST(Cm, RoundTripsEachContext) {
    std::string csv, json, words;
    for (int i = 0; i < 600; ++i) {
        csv += std::to_string(1000 + i * 7) + "," + (i % 3 ? "alpha" : "beta") + "," + std::to_string(i % 17) + ".5\n";
        json += "{\"id\": " + std::to_string(i) + ", \"name\": \"n" + std::to_string(i * 31 % 97) +
                "\", \"ok\": " + (i % 2 ? "true" : "false") + "}\n";
        words += (i % 5 ? "The Quick brown FOX " : "the quick Brown fox ") + std::to_string(i) + ". ";
    }
    const struct {
        const char* name;
        Buf data;
    } cases[] = {
        {"one byte", Buf{'x'}},
        {"two bytes", Buf{0, 255}},
        {"run longer than the length cap", Buf(70000, 'a')},
        {"csv", test::from_string(csv)},
        {"json lines", test::from_string(json)},
        {"mixed case words", test::from_string(words)},
        {"short line breaks", test::from_string(std::string(300, '\n') + "a\n\nb\n\n\nc\n")},
    };
    for (const auto& c : cases) {
        const Bytes payload = encoded(c.data);
        EXPECT_EQ(decoded(payload, c.data.size()), c.data) << c.name;
    }
}

TEST(Cm, RoundTripsAtTableSizeSteps) {
    // 65535 and 65536 bytes straddle the first growth of the tables.
    const Buf text = test::corpus("/usr/include", 65536);
    if (text.size() < 65536) GTEST_SKIP() << "no /usr/include";
    for (size_t n : {size_t{65535}, size_t{65536}}) {
        const Buf in(text.begin(), text.begin() + static_cast<ptrdiff_t>(n));
        EXPECT_EQ(decoded(encoded(in), n), in) << n;
    }
}

TEST(Cm, EncodingIsDeterministicAndAppends) {
    const Buf in = test::concat({test::corpus("/usr/include", 16 << 10), test::random_bytes(2048, 9)});
    const Bytes once = encoded(in);
    Bytes twice = {'p', 'r', 'e'};
    cm::encode(in, twice);
    ASSERT_EQ(twice.size(), once.size() + 3);
    EXPECT_TRUE(std::equal(once.begin(), once.end(), twice.begin() + 3));
}

TEST(Cm, PayloadBytesArePinned) {
    // The payload is a stored format: any change to the model or the coder
    // shows up here.
    std::string s;
    for (int i = 0; i < 200; ++i) s += "line " + std::to_string(i * i % 1000) + ": \"key\": value, Value, VALUE\n";
    const Bytes a = encoded(test::from_string(s));
    const Bytes b = encoded(test::random_bytes(3000, 11));
    EXPECT_EQ(a.size(), 371u);
    EXPECT_EQ(format::crc32c(a.data(), a.size()), 241587320u);
    EXPECT_EQ(b.size(), 3005u);
    EXPECT_EQ(format::crc32c(b.data(), b.size()), 1934292005u);
}

// Bytes at the start of a and b that agree.
size_t common_prefix(const Buf& a, const Buf& b) {
    return static_cast<size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
}

TEST(Cm, DamagedPayloadsDecodeDeterministicallyAndExactlyUpToTheDamage) {
    const Buf in = test::corpus("/usr/include", 4 << 10);
    const Bytes payload = encoded(in);
    ASSERT_GT(payload.size(), 200u);
    // Payload lengths of prefixes of the input, every 256 bytes: the
    // encoder's own account of how far the payload had got.
    std::vector<std::pair<size_t, size_t>> coded;  // (input bytes, payload bytes)
    for (size_t k = 256; k <= in.size(); k += 256)
        coded.push_back({k, encoded(Buf(in.begin(), in.begin() + static_cast<ptrdiff_t>(k))).size()});
    // Each damaged payload is decoded twice, into buffers filled with
    // different bytes: a decode that succeeds must have written every byte
    // the same way, and everything before the damage is the original.
    auto check = [&](const Bytes& damaged, size_t intact, const char* what) {
        Buf a(in.size(), 0xEE), b(in.size(), 0x11);
        const bool ok_a = cm::decode(damaged, a);
        const bool ok_b = cm::decode(damaged, b);
        ASSERT_EQ(ok_a, ok_b) << what;
        if (ok_a) {
            ASSERT_TRUE(a == b) << what;
        }
        ASSERT_FALSE(a == in) << what;
        // Input bytes whose own coding (flush included) ends before the
        // damage, with the coder's four bytes of look-ahead, come out right.
        size_t lo = 0;
        for (const auto& [k, size] : coded)
            if (size + 4 <= intact) lo = k;
        EXPECT_GE(common_prefix(a, in), lo) << what << ": damage at payload byte " << intact;
        if (intact > 100) {
            EXPECT_GT(lo, 0u) << what;
        }
    };
    for (size_t cut : {size_t{0}, size_t{1}, size_t{4}, payload.size() / 2, payload.size() - 1}) {
        check(Bytes(payload.begin(), payload.begin() + static_cast<ptrdiff_t>(cut)), cut, "truncated");
    }
    for (size_t at : {size_t{0}, size_t{40}, payload.size() / 2, payload.size() * 3 / 4}) {
        Bytes flipped = payload;
        flipped[at] ^= 0x20;
        check(flipped, at, "flipped");
    }

    // A payload the encoder wrote is read to its end and no further; one
    // far too short for its length is given up early.
    Buf out(in.size());
    EXPECT_TRUE(cm::decode(payload, out));
    EXPECT_TRUE(out == in);
    Buf long_out(200000);
    EXPECT_FALSE(cm::decode(Bytes(payload.begin(), payload.begin() + 8), long_out));
    EXPECT_FALSE(cm::decode(Bytes{}, long_out));
}

}  // namespace
}  // namespace zarn
