// Decode speed of token blocks against LZ4 and zstd -1 on the same text.
//
// The token blocks come from a plain greedy parse made here (one hash probe
// per position, matches of at least 7 bytes, default table), not from the
// library's encoders, so the ratio says little about the format; the decode
// speed is what is measured. Text: the headers under /usr/include, or
// ZARN_BENCH_FILE when set.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "format/block_header.h"
#include "format/token_table.h"
#include "lib/block_stream.h"
#include "neon_decompress.h"

#if defined(ZARN_HAVE_LZ4)
#include <lz4.h>
#endif
#if defined(ZARN_HAVE_ZSTD)
#include <zstd.h>
#endif

namespace {

using zarn::Bytes;
namespace nd = zarn::neon_decompress;

// 16 MiB cap on the text gathered from /usr/include; a file named by ZARN_BENCH_FILE is not
// capped.
constexpr size_t kTextLimit = 16 << 20;

Bytes read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Bytes load_text() {
    if (const char* f = std::getenv("ZARN_BENCH_FILE")) return read_file(f);
    namespace fs = std::filesystem;
    std::vector<fs::path> files;
    // Walk errors end the scan rather than throw, and symlinks are skipped. The files are sorted
    // so the text is the same from run to run.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator("/usr/include", fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->is_regular_file(ec) && !it->is_symlink(ec)) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    Bytes out;
    for (const auto& f : files) {
        if (out.size() >= kTextLimit) break;
        Bytes b = read_file(f);
        // The last file is cut to fit, so with 100 bytes left under the cap only 100 bytes of a
        // 500-byte file are appended.
        out.insert(out.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(b.size(), kTextLimit - out.size())));
    }
    return out;
}

// One block's sections under construction.
struct Sections {
    // The four sections of one block: tokens, 16-bit offsets, extension bytes and raw literals.
    Bytes tokens, offsets, extras, literals;
    // A value below 255 takes one byte; otherwise 255 is followed by v-255 as u16le, so 300
    // becomes 255, 45, 0. The largest value that fits is 255 + 65535.
    void ext(uint32_t v) {
        if (v < 255) {
            extras.push_back(static_cast<uint8_t>(v));
        } else {
            extras.push_back(255);
            zarn::append_u16le(extras, static_cast<uint16_t>(v - 255));
        }
    }
    // Builds one token byte: the literal count in bits 0-2 (7 means more follow in extras), the
    // match code in bits 3-6 (0 for no match, 15 for a match of at least the base length, with the
    // rest in extras), and bit 7 set when the offset exceeds 0xFFFF.
    void token(const uint8_t* lit, size_t n, uint32_t match, uint32_t offset) {
        constexpr uint32_t base = zarn::format::MATCH_BASE_DEFAULT;
        const uint32_t lc = n < 7 ? static_cast<uint32_t>(n) : 7;
        const uint32_t mc = match == 0 ? 0 : match < base ? match + 15 - base : 15;
        tokens.push_back(static_cast<uint8_t>(lc | (mc << 3) | (match && offset > 0xFFFF ? 0x80 : 0)));
        if (lc == 7) ext(static_cast<uint32_t>(n - 7));
        if (mc == 15) ext(match - base);
        // Literals are appended even when n is 0, which adds nothing.
        zarn::append(literals, lit, n);
        // Only the low 16 bits of the offset are written; bit 7 of the token carries the 17th.
        if (match) zarn::append_u16le(offsets, static_cast<uint16_t>(offset));
    }
};

// Greedy parse into 256 KiB token blocks; matches reach back over earlier
// blocks of the same stream.
Bytes encode_greedy(const Bytes& data) {
    // 2^17 − 1: the reach of a 16-bit offset plus the token's high bit.
    constexpr size_t kMaxOffset = 131071;
    // The longest match the code-15 extension can express.
    constexpr size_t kMaxMatch = zarn::format::MATCH_BASE_DEFAULT + 255 + 65535;
    constexpr int kHashBits = 17;
    // UINT32_MAX marks an empty slot. The table is never reset between blocks, which lets matches
    // reach into earlier blocks of the stream.
    std::vector<uint32_t> head(size_t{1} << kHashBits, UINT32_MAX);
    auto hash = [&](size_t i) {
        uint64_t v;
        std::memcpy(&v, data.data() + i, 8);
        // Loads 8 bytes at i; on a little-endian machine the shift drops the last two, so the hash
        // depends on the first six bytes.
        return static_cast<uint32_t>(((v << 16) * 0x9E3779B97F4A7C15ull) >> (64 - kHashBits));
    };
    Bytes out;
    for (size_t start = 0; start < data.size(); start += zarn::MAX_BLOCK_SIZE) {
        const size_t end = std::min(data.size(), start + zarn::MAX_BLOCK_SIZE);
        Sections s;
        size_t i = start, anchor = start;
        // Flushes pending literals as match-free tokens of at most MAX_TOKEN_LITERALS bytes each.
        auto literals_only = [&](size_t upto) {
            while (anchor < upto) {
                const size_t n = std::min<size_t>(upto - anchor, zarn::format::MAX_TOKEN_LITERALS);
                s.token(data.data() + anchor, n, 0, 0);
                anchor += n;
            }
        };
        // Stops 8 bytes short because hash() reads 8 bytes; the last 7 or fewer bytes of each
        // block become literals.
        while (i + 8 <= end) {
            // Flushes before the pending run can exceed one token's literal limit.
            if (i - anchor >= zarn::format::MAX_TOKEN_LITERALS) literals_only(i);
            const uint32_t h = hash(i);
            const uint32_t cand = head[h];
            head[h] = static_cast<uint32_t>(i);
            size_t len = 0;
            // The candidate must lie within offset reach. The match may overlap the current
            // position but never runs past the block's end or kMaxMatch.
            if (cand != UINT32_MAX && i - cand <= kMaxOffset) {
                while (i + len < end && len < kMaxMatch && data[cand + len] == data[i + len]) ++len;
            }
            // Matches shorter than 7 bytes are not taken; the parser steps one byte and tries
            // again.
            if (len < 7) {
                ++i;
                continue;
            }
            s.token(data.data() + anchor, i - anchor, static_cast<uint32_t>(len), static_cast<uint32_t>(i - cand));
            // Only every third position inside a match is hashed, which saves time but leaves gaps
            // in the table.
            for (size_t k = i + 1; k < i + len && k + 8 <= end; k += 3) head[hash(k)] = static_cast<uint32_t>(k);
            i += len;
            anchor = i;
        }
        literals_only(end);
        // The first block of the stream carries FLAG_STREAM_START.
        zarn::write_block(data.data() + start, end - start, 0, start == 0 ? zarn::format::FLAG_STREAM_START : 0,
                          s.tokens, s.offsets, s.extras, s.literals, out);
    }
    return out;
}

// Built once on first use, through the function-local static in fixture(). It parses the encoded
// stream back into block positions and aborts if any block header fails to read.
struct Fixture {
    Bytes text;
    Bytes stream;
    std::vector<zarn::format::BlockAt> blocks;

    Fixture() {
        text = load_text();
        stream = encode_greedy(text);
        size_t pos = 0;
        while (pos < stream.size()) {
            auto at = zarn::format::read_block(stream.data(), stream.size(), pos);
            if (!at.ok()) std::abort();
            blocks.push_back(*at);
            pos = at->next;
        }
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// Decodes each block in turn into out at the running total of raw bytes. The whole buffer from out
// onward is passed as history, so matches can reach earlier blocks. Within a payload the sections
// lie as tokens, offsets, extras, then literals.
void decode_stream(const Fixture& f, nd::Path path, uint8_t* out) {
    size_t produced = 0;
    for (const auto& at : f.blocks) {
        const auto& h = at.header;
        const uint8_t* p = f.stream.data() + at.payload;
        const uint8_t* ext = p + h.section_len + h.offsets_len;
        auto r = nd::decompress_with(path, {p, h.section_len}, {p + h.section_len, h.offsets_len},
                                     {ext, h.extras_len}, static_cast<size_t>(f.stream.data() + f.stream.size() - ext),
                                     {ext + h.extras_len, h.literals_len}, out + produced, h.raw_len, out,
                                     h.raw_len, zarn::format::token_table_for_flags(h.flags));
        if (!r.ok()) std::abort();
        produced += h.raw_len;
    }
}

void BM_TokenDecode(benchmark::State& state, nd::Path path) {
    // Skips paths this processor cannot run, then checks one full decode against the text before
    // any timing.
    if (!nd::path_supported(path)) {
        state.SkipWithError("path not supported here");
        return;
    }
    const Fixture& f = fixture();
    Bytes out(f.text.size());
    decode_stream(f, path, out.data());
    if (out != f.text) {
        state.SkipWithError("decoded bytes differ");
        return;
    }
    for (auto _ : state) {
        decode_stream(f, path, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.text.size()));
    // Text size over encoded size, the same measure as the LZ4 and zstd peers report.
    state.counters["ratio"] = static_cast<double>(f.text.size()) / static_cast<double>(f.stream.size());
}

// "fast" is whichever path best_path() picks; the other four force one path each.
BENCHMARK_CAPTURE(BM_TokenDecode, fast, zarn::neon_decompress::best_path())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TokenDecode, avx2, zarn::neon_decompress::Path::Avx2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TokenDecode, ssse3, zarn::neon_decompress::Path::Ssse3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TokenDecode, portable, zarn::neon_decompress::Path::Portable)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TokenDecode, reference, zarn::neon_decompress::Path::Careful)->Unit(benchmark::kMillisecond);

#if defined(ZARN_HAVE_LZ4)
void BM_Lz4Decode(benchmark::State& state) {
    const Bytes& text = fixture().text;
    // Compresses once outside the loop, so only decompression is timed; each pass must return the
    // full text length or the program aborts.
    Bytes packed(static_cast<size_t>(LZ4_compressBound(static_cast<int>(text.size()))));
    const int n = LZ4_compress_default(reinterpret_cast<const char*>(text.data()), reinterpret_cast<char*>(packed.data()),
                                       static_cast<int>(text.size()), static_cast<int>(packed.size()));
    packed.resize(static_cast<size_t>(n));
    Bytes out(text.size());
    for (auto _ : state) {
        const int got = LZ4_decompress_safe(reinterpret_cast<const char*>(packed.data()), reinterpret_cast<char*>(out.data()),
                                            n, static_cast<int>(out.size()));
        if (got != static_cast<int>(text.size())) std::abort();
        benchmark::ClobberMemory();
    }
    if (out != text) state.SkipWithError("LZ4 round trip differs");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["ratio"] = static_cast<double>(text.size()) / n;
}
BENCHMARK(BM_Lz4Decode)->Unit(benchmark::kMillisecond);
#endif

#if defined(ZARN_HAVE_ZSTD)
void BM_Zstd1Decode(benchmark::State& state) {
    const Bytes& text = fixture().text;
    Bytes packed(ZSTD_compressBound(text.size()));
    const size_t n = ZSTD_compress(packed.data(), packed.size(), text.data(), text.size(), 1);
    if (ZSTD_isError(n)) std::abort();
    packed.resize(n);
    Bytes out(text.size());
    // One decompression context serves every pass and is freed after the loop.
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    for (auto _ : state) {
        const size_t got = ZSTD_decompressDCtx(dctx, out.data(), out.size(), packed.data(), n);
        if (got != text.size()) std::abort();
        benchmark::ClobberMemory();
    }
    ZSTD_freeDCtx(dctx);
    if (out != text) state.SkipWithError("zstd round trip differs");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["ratio"] = static_cast<double>(text.size()) / static_cast<double>(n);
}
BENCHMARK(BM_Zstd1Decode)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
