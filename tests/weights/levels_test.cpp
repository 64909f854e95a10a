// Weight files through the chained levels: every level that runs the
// detector chain writes the weights envelope for them, the decoder's
// dispatch restores it, and the damage and decline cases end as they must.
#include <gtest/gtest.h>

#include <cstring>

#include "lib/cold.h"
#include "lib/decompress.h"
#include "lib/max.h"
#include "lib/max_dense.h"
#include "lib/parallel.h"
#include "lib/records.h"
#include "record/varint.h"
#include "support.h"
#include "weight_files.h"
#include "weights/envelope.h"
#include "weights/mod.h"
#include "zarn.h"

namespace zarn::weights {
namespace {

using test::Buf;

struct Level {
    const char* name;
    LevelFn fn;
};

const Level kLevels[] = {
    {"max", compress_into_max},
    {"ultra", compress_into_ultra},
    {"max_long", compress_into_max_long},
    {"parallel_max", compress_parallel_into_max},
    {"parallel_ultra", compress_parallel_into_ultra},
    {"parallel_max_long", compress_parallel_into_max_long},
};

bool has_magic(const Bytes& b) { return b.size() > 8 && std::memcmp(b.data(), kEnvelopeMagic, 8) == 0; }

// The level with the transforms off, as inside a nested compression. Out of
// line: GCC 12's UBSan build reports a null access when a test body sets
// the thread-local flag itself after the pool has run.
[[gnu::noinline]] Bytes plain(LevelFn level, const Bytes& f) {
    Bytes out;
    PartScope part;
    level(f.data(), f.size(), out);
    return out;
}

// A file the weights transform declines is coded as plain compression
// writes it, or, when its tensors' byte planes pay, in the deflate envelope
// that the container walker's safetensors opening makes (shorter, and
// restoring the file).
void expect_declined(const Bytes& e, const Bytes& f, LevelFn level, const std::string& what);

// Restores through both roads a caller has: the dispatch that returns a
// buffer of its own, and the caller's buffer (as the C interface decodes).
void expect_restores(const Bytes& e, const Bytes& f, const char* what) {
    auto r = decompress_parallel(e.data(), e.size());
    ASSERT_TRUE(r.ok()) << what << ": " << r.error().message();
    EXPECT_TRUE(*r == f) << what;
    Bytes into(f.size() + 64);
    auto n = decompress_into(e.data(), e.size(), into.data(), into.size());
    ASSERT_TRUE(n.ok()) << what << ": " << n.error().message();
    EXPECT_EQ(*n, f.size()) << what;
    EXPECT_EQ(std::memcmp(into.data(), f.data(), f.size()), 0) << what;
}

void expect_declined(const Bytes& e, const Bytes& f, LevelFn level, const std::string& what) {
    EXPECT_FALSE(has_magic(e)) << what;
    const Bytes p = plain(level, f);
    if (e.size() >= 8 && std::memcmp(e.data(), "ZARNDEF3", 8) == 0) {
        EXPECT_LT(e.size(), p.size()) << what;
        expect_restores(e, f, what.c_str());
    } else {
        EXPECT_TRUE(e == p) << what;
    }
}

// The reader with one and with eight workers, and a caller's buffer one
// byte too short.
void expect_workers_restore(const Bytes& e, const Bytes& f, const char* what) {
    for (size_t w : {size_t{1}, size_t{8}}) {
        auto u = unwrap_envelope(e.data(), e.size(), decompress_parallel, w);
        ASSERT_TRUE(u && u->ok()) << what;
        EXPECT_TRUE(**u == f) << what << " workers " << w;
    }
    Bytes into(f.size());
    auto tight = decompress_parallel_into(e.data(), e.size(), into.data(), f.size() - 1);
    EXPECT_TRUE(!tight.ok() && tight.error().kind() == CodecError::Kind::OutputBufferTooSmall) << what;
}

// The level's output is its own writer's with one worker (and so with any
// count: the level ran with as many as this machine has), and with eight.
void expect_same_with_workers(const Bytes& e, const Bytes& f, LevelFn level, bool eight, const char* what) {
    for (size_t w : {size_t{1}, size_t{8}}) {
        if (w == 8 && !eight) continue;
        Bytes again;
        ASSERT_TRUE(write_envelope(f.data(), f.size(), again, level, w)) << what;
        EXPECT_TRUE(again == e) << what << " workers " << w;
    }
}

// Generated files cross every boundary the envelope has (many chunks per
// region, a last short chunk, several regions, a kind that is not coded,
// kept bytes between regions); sanitizer builds take them smaller. The
// ultra level's plain form costs about a second per MiB, so its "smaller
// than with the transforms off" is shown on files of a few MiB.
const double kMiB = test::kSanitized ? 3.0 : 24.0;
const double kUltraMiB = test::kSanitized ? 1.0 : 2.0;

bool is_ultra(const Level& l) { return l.fn == compress_into_ultra || l.fn == compress_parallel_into_ultra; }

TEST(WeightLevels, GeneratedFilesThroughEveryLevel) {
    const Bytes files[] = {test::make_safetensors(kMiB, 1), test::make_gguf(kMiB, 2)};
    const Bytes small[] = {test::make_safetensors(kUltraMiB, 1), test::make_gguf(kUltraMiB, 2)};
    for (size_t i = 0; i < 2; ++i) {
        const Bytes& f = files[i];
        for (const Level& level : kLevels) {
            const std::string what = std::string(level.name) + (i ? " gguf" : " safetensors");
            Bytes e;
            level.fn(f.data(), f.size(), e);
            ASSERT_TRUE(has_magic(e)) << what;
            expect_restores(e, f, what.c_str());
            const bool first = &level == &kLevels[0];
            if (first) expect_workers_restore(e, f, what.c_str());
            expect_same_with_workers(e, f, level.fn, first, what.c_str());
            const Bytes& g = is_ultra(level) ? small[i] : f;
            Bytes ge;
            level.fn(g.data(), g.size(), ge);
            EXPECT_LT(ge.size(), plain(level.fn, g).size()) << what;
        }
    }
}

// The other level functions that run the chain write the same envelope
// with themselves as the kept stream's level.
TEST(WeightLevels, EveryChainedLevelFunction) {
    const Bytes f = test::make_safetensors(1.5, 3);
    const LevelFn fns[] = {compress_into_cold,          compress_parallel_into_cold,     compress_into_max_dense,
                           compress_records_into_max,   compress_records_into_ultra,     compress_records_into_cold,
                           compress_records_into_max_long, compress_records_into_max_dense,
                           compress_records_into_default};
    for (LevelFn fn : fns) {
        Bytes e;
        fn(f.data(), f.size(), e);
        ASSERT_TRUE(has_magic(e));
        auto r = decompress_parallel(e.data(), e.size());
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_TRUE(*r == f);
    }
}

// Real weights: the small fixtures of tensor discovery are under the 64 KiB
// the envelope needs, so the weights transform declines them at every
// level; the two of just over 64 KiB are wrapped and pay.
TEST(WeightLevels, RealWeights) {
    for (const char* name : {"gnubg.gguf", "gnubg.safetensors"}) {
        const Bytes f = test::read_file(std::string(ZARN_TEST_DATA) + "/weights/" + name);
        ASSERT_GT(f.size(), 20000u) << name;
        for (const Level& level : kLevels) {
            Bytes e;
            level.fn(f.data(), f.size(), e);
            expect_declined(e, f, level.fn, std::string(name) + " " + level.name);
        }
    }
    for (const char* name : {"gnubg_bf16.safetensors", "gnubg_q8.gguf"}) {
        const Bytes f = test::read_file(std::string(ZARN_TEST_DATA) + "/weights/" + name);
        ASSERT_GT(f.size(), 65536u) << name;
        for (const Level& level : kLevels) {
            const std::string what = std::string(name) + " " + level.name;
            Bytes e;
            level.fn(f.data(), f.size(), e);
            ASSERT_TRUE(has_magic(e)) << what;
            expect_restores(e, f, what.c_str());
            expect_workers_restore(e, f, what.c_str());
            expect_same_with_workers(e, f, level.fn, true, what.c_str());
            EXPECT_LT(e.size(), plain(level.fn, f).size()) << what;
        }
    }
}

// Inputs the writer declines come out exactly as plain compression writes
// them: too short, nested, too little in tensors, tensors that do not pay.
TEST(WeightLevels, DeclinesLeaveThePlainOutput) {
    const Bytes f = test::make_safetensors(0.25, 4);
    const size_t header = 8 + load_u64le(f.data());
    Bytes noisy = f;  // tensors of noise plan nothing
    const Bytes r = test::random_bytes(f.size(), 5);
    std::copy(r.begin() + static_cast<ptrdiff_t>(header), r.end(), noisy.begin() + static_cast<ptrdiff_t>(header));
    Bytes padded = f;  // tensors cover less than a quarter
    padded.resize(f.size() * 5, 'x');
    // Tensors of noise with one small trained tensor: enough candidates,
    // but what pays covers less than a tenth.
    const Bytes tenth = [] {
        const Bytes noise = test::random_bytes(600000, 9);
        Bytes w(40000);
        test::WeightSource ws(10, 0.02f, 1000);
        for (size_t i = 0; i < w.size(); i += 2) store_u16le(w.data() + i, test::to_half(ws.next()));
        return test::safetensors_of({{"noise", "U8", {noise.size()}, noise}, {"w", "F16", {w.size() / 2}, w}}, "{}");
    }();
    // One int8 tensor filling a file of exactly n bytes.
    auto sized = [](size_t n) {
        test::WeightSource w(6, 0.02f, 512);
        auto file = [&](size_t m) {
            Bytes t(m);
            for (auto& v : t) v = static_cast<uint8_t>(static_cast<int8_t>(std::lround(w.next() * 1500) % 120));
            return test::safetensors_of({{"w", "I8", {m}, t}}, "{}");
        };
        return file(n - (file(60000).size() - 60000));
    };
    const Bytes shortest = sized(65536), too_short = sized(65535);
    ASSERT_EQ(shortest.size(), 65536u);
    ASSERT_EQ(too_short.size(), 65535u);
    for (const Level& level : kLevels) {
        for (const Bytes* d : std::initializer_list<const Bytes*>{&noisy, &padded, &tenth}) {
            Bytes e;
            level.fn(d->data(), d->size(), e);
            expect_declined(e, *d, level.fn, level.name);
            EXPECT_FALSE(has_magic(e)) << level.name;
        }
        EXPECT_FALSE(has_magic(plain(level.fn, f))) << level.name;  // nested
        Bytes e;
        level.fn(too_short.data(), too_short.size(), e);
        expect_declined(e, too_short, level.fn, level.name);
        e.clear();
        level.fn(shortest.data(), shortest.size(), e);
        EXPECT_TRUE(has_magic(e)) << level.name;
        expect_restores(e, shortest, level.name);
        expect_workers_restore(e, shortest, level.name);
    }
}

// A kept stream that comes back longer than the whole input leaves an
// envelope no shorter than the input: `out` keeps what it held.
void bloated(const uint8_t* data, size_t len, Bytes& out) {
    compress_into_max(data, len, out);
    out.resize(out.size() + 400000, 0);
}

TEST(WeightLevels, NotShorterIsDeclined) {
    const Bytes f = test::make_safetensors(0.3, 11);
    Bytes out = {7, 7, 7};
    EXPECT_TRUE(write_envelope(f.data(), f.size(), out, compress_into_max));
    out = {7, 7, 7};
    EXPECT_FALSE(write_envelope(f.data(), f.size(), out, bloated));
    EXPECT_TRUE(out == (Bytes{7, 7, 7}));
}

}  // namespace
}  // namespace zarn::weights

namespace zarn::weights {
namespace {

// Where every field of an envelope lies: the four header varints, the
// fields of every table row, the kept stream, and per payload its header
// and its chunks.
struct Field {
    const char* what;
    size_t at, len;
};

std::vector<Field> fields_of(const Bytes& e) {
    std::vector<Field> out;
    size_t q = 8;
    auto varint = [&](const char* what) {
        const size_t at = q;
        const uint64_t v = *record::get_varint(e.data(), e.size(), q);
        out.push_back({what, at, q - at});
        return v;
    };
    varint("input length");
    const uint64_t n = varint("region count");
    varint("kept length");
    const uint64_t c = varint("kept compressed length");
    struct Row {
        uint64_t gap, len, payload;
        uint8_t kind;
    };
    std::vector<Row> rows;
    for (uint64_t i = 0; i < n; ++i) {
        Row r{};
        r.gap = varint("gap");
        r.len = varint("region length");
        r.kind = e[q];
        out.push_back({"kind", q++, 1});
        r.payload = varint("payload length");
        rows.push_back(r);
    }
    out.push_back({"kept stream", q, static_cast<size_t>(c)});
    size_t at = q + static_cast<size_t>(c);
    uint64_t start = 0, budget = kDecodeTableBudget;
    for (const Row& r : rows) {
        start += r.gap;
        auto h = read_region(e.data() + at, static_cast<size_t>(r.payload), r.kind, start, r.len, budget);
        EXPECT_TRUE(h.ok());
        if (!h.ok()) return out;
        const size_t head = static_cast<size_t>(h->chunk_data - e.data());
        out.push_back({"payload header", at, head - at});
        size_t chunk = head;
        for (uint64_t l : h->chunk_lens) {
            out.push_back({"chunk", chunk, static_cast<size_t>(l)});
            chunk += static_cast<size_t>(l);
        }
        start += r.len;
        at += static_cast<size_t>(r.payload);
    }
    return out;
}

// Truncations and one flipped byte in every field, every payload header and
// every chunk end in an error, never a crash. Two kinds of flip may restore:
// one the kept stream's container ignores (the input comes back whole), and
// one in a gap, which shifts the regions that follow without any check
// seeing it (the envelope has no checksum of its own; the length stays).
TEST(WeightLevels, DamageTable) {
    const Bytes f = test::make_gguf(3.2, 7);  // two chunks of Q8_0
    Bytes e;
    compress_into_max(f.data(), f.size(), e);
    ASSERT_TRUE(has_magic(e));
    const auto fields = fields_of(e);
    size_t chunks = 0, headers = 0;
    for (const Field& fl : fields) chunks += fl.what == std::string("chunk"), headers += fl.what == std::string("payload header");
    ASSERT_GE(headers, 4u);
    ASSERT_GT(chunks, headers);

    for (size_t n = 1; n < e.size(); n += n < 300 ? 1 : 4999) {
        auto r = decompress_parallel(e.data(), n);
        ASSERT_FALSE(r.ok()) << "truncated to " << n;
    }
    Bytes out(f.size());
    for (const Field& fl : fields) {
        const std::string what = fl.what;
        // Every byte of a short field; the first, middle and last bytes of
        // a long one, and a few between.
        std::vector<size_t> at;
        if (fl.len <= 16) {
            for (size_t i = 0; i < fl.len; ++i) at.push_back(fl.at + i);
        } else {
            for (size_t i : {size_t{0}, size_t{1}, fl.len / 3, fl.len / 2, fl.len - 5, fl.len - 1})
                if (!test::kSanitized || i == 0 || i == fl.len / 2 || i == fl.len - 1) at.push_back(fl.at + i);
        }
        for (size_t i : at) {
            for (uint8_t bit : {uint8_t{0x01}, uint8_t{0x80}}) {
                if (test::kSanitized && bit == 0x80 && fl.len > 16) continue;
                Bytes d = e;
                d[i] ^= bit;
                auto r = decompress_parallel(d.data(), d.size());
                auto into = decompress_parallel_into(d.data(), d.size(), out.data(), out.size());
                EXPECT_EQ(r.ok(), into.ok()) << what << " at " << i;
                if (!r.ok()) continue;
                if (what == "gap") {
                    EXPECT_EQ(r->size(), f.size()) << what << " at " << i;
                } else if (what == "kept stream") {
                    EXPECT_TRUE(*r == f) << what << " at " << i;
                } else {
                    ADD_FAILURE() << what << " at " << i << " restored without an error";
                }
            }
        }
    }
}

// A gap lowered by one moves every later region one byte forward and the
// kept bytes with it: the chunks still pass their checks, and the length is
// right. This is what the format allows; callers that can check the whole
// object (the store compares lengths, an application its own digest) must.
TEST(WeightLevels, LoweredGapGoesUnseen) {
    const Bytes f = test::make_safetensors(0.5, 8);
    Bytes e;
    compress_into_max(f.data(), f.size(), e);
    ASSERT_TRUE(has_magic(e));
    for (const Field& fl : fields_of(e)) {
        // The low seven bits of the varint's first byte.
        if (fl.what != std::string("gap") || (e[fl.at] & 0x7F) == 0) continue;
        Bytes d = e;
        --d[fl.at];
        auto r = decompress_parallel(d.data(), d.size());
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(r->size(), f.size());
        EXPECT_FALSE(*r == f);
        return;
    }
    FAIL() << "no gap above zero";
}

}  // namespace
}  // namespace zarn::weights

namespace zarn::weights {
namespace {

// A tensor of one value codes to a few bytes a chunk, so its envelope
// claims far more than the codec takes on trust: the output is then not
// allocated filled, and a chunk that fails leaves the rest of it untouched.
TEST(WeightLevels, LargeClaimTouchesOnlyWhatRestores) {
    const size_t mib = 64;
    const Bytes f = test::safetensors_of({{"zeros", "BF16", {mib << 19}, Bytes(mib << 20, 0)}}, "{}");
    Bytes e;
    compress_into_max(f.data(), f.size(), e);
    ASSERT_TRUE(has_magic(e));
    ASSERT_LT(e.size() * 32, mib << 20);
    auto r = decompress_parallel(e.data(), e.size());
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(*r == f);
    r = Result<Bytes>(CodecError::corrupted("dropped"));

    // The first chunk's CRC, the last four bytes before the second chunk.
    const auto fields = fields_of(e);
    auto chunk = std::find_if(fields.begin(), fields.end(), [](const Field& x) { return x.what == std::string("chunk"); });
    ASSERT_NE(chunk, fields.end());
    Bytes d = e;
    d[chunk->at + chunk->len - 1] ^= 1;
    const uint64_t grown = test::peak_rss_growth([&] {
        auto u = unwrap_envelope(d.data(), d.size(), decompress_parallel, 1);
        EXPECT_TRUE(u && !u->ok());
    });
    EXPECT_LT(grown, (mib << 20) / 4);
}

}  // namespace
}  // namespace zarn::weights
