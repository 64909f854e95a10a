// Generated weight files of trained-looking tensors for the envelope tests
// and the benchmark: a safetensors file and a GGUF file quantised the way
// ggml quantises, of any size, the same bytes on every machine.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bytes.h"
#include "gguf_builder.h"

namespace zarn::test {

// IEEE half of `f`, rounded to nearest even (subnormals included).
inline uint16_t to_half(float f) {
    // The float's bits are split into sign (moved to the half's bit 15), exponent and 23-bit
    // mantissa, and each part is handled separately.
    const uint32_t b = std::bit_cast<uint32_t>(f);
    const uint32_t sign = (b >> 16) & 0x8000;
    // Re-biases the exponent from the float's 127 to the half's 15; for example 1.0f has biased
    // exponent 127, which becomes 15.
    const int32_t exp = static_cast<int32_t>((b >> 23) & 0xFF) - 127 + 15;
    uint32_t mant = b & 0x7FFFFF;
    // Magnitudes at or above 2^16 give a half exponent of 31 or more, so they become signed
    // infinity.
    if (exp >= 31) return static_cast<uint16_t>(sign | 0x7C00);
    if (exp <= 0) {
        // Below exp -10 the value is less than half of the smallest half subnormal and rounds to
        // signed zero.
        if (exp < -10) return static_cast<uint16_t>(sign);
        // Restores the implicit leading 1 so the shift below yields the subnormal mantissa.
        mant |= 0x800000;
        // The half subnormal holds value / 2^-24, which works out to the 24-bit mantissa shifted
        // right by 14 - exp; exp 0 shifts by 14 and exp -10 by 24.
        const uint32_t shift = static_cast<uint32_t>(14 - exp);
        uint32_t h = mant >> shift;
        const uint32_t rest = mant & ((1u << shift) - 1), half = 1u << (shift - 1);
        // Round half to even; a carry into bit 10 yields 0x400, which is exactly the smallest
        // normal half.
        if (rest > half || (rest == half && (h & 1))) ++h;
        return static_cast<uint16_t>(sign | h);
    }
    uint32_t h = (static_cast<uint32_t>(exp) << 10) | (mant >> 13);
    const uint32_t rest = mant & 0x1FFF;
    // A carry out of the mantissa correctly bumps the exponent, and at the top it reaches 0x7C00,
    // so 65520 rounds to infinity.
    if (rest > 0x1000 || (rest == 0x1000 && (h & 1))) ++h;
    return static_cast<uint16_t>(sign | h);
}

inline float from_half(uint16_t h) {
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
    const uint32_t exp = (h >> 10) & 0x1F, mant = h & 0x3FF;
    // Exponent 0 covers zero and subnormals, whose value is mant * 2^-24; the sign factor keeps
    // -0.
    if (exp == 0) return (sign ? -1.0f : 1.0f) * std::ldexp(static_cast<float>(mant), -24);
    if (exp == 31) return std::bit_cast<float>(sign | 0x7F800000 | (mant << 13));
    // Adding 112 re-biases the exponent from 15 to 127, and the 10 mantissa bits move to the top
    // of the float's 23.
    return std::bit_cast<float>(sign | ((exp + 112) << 23) | (mant << 13));
}

// Trained-looking values: rows of `row` values, each row with a scale of
// its own (log-normal around `sigma`).
class WeightSource {
public:
    WeightSource(uint64_t seed, float sigma, size_t row) : rng_(seed), sigma_(sigma), row_(row) {}
    float next() {
        // On the first call and every row_ calls after that, a new row scale sigma * e^(0.4z) is
        // drawn; row_ must not be zero.
        if (at_++ % row_ == 0) scale_ = sigma_ * std::exp(0.4f * unit_(rng_));
        // Both draws share one generator, so the output depends on the exact order of next()
        // calls.
        return unit_(rng_) * scale_;
    }

private:
    std::mt19937_64 rng_;
    std::normal_distribution<float> unit_{0.0f, 1.0f};
    float sigma_, scale_ = 0;
    size_t row_;
    uint64_t at_ = 0;
};

// One tensor: its name, its safetensors dtype string, its shape and its raw little-endian bytes.
struct TensorBytes {
    std::string name, dtype;
    std::vector<uint64_t> shape;
    Bytes bytes;
};

// Builds the header JSON and then appends every tensor's bytes in vector order; `metadata` is
// pasted verbatim and must be a JSON object.
inline Bytes safetensors_of(const std::vector<TensorBytes>& ts, const std::string& metadata) {
    std::string h = "{\"__metadata__\":";
    h.append(metadata);
    // Offsets are relative to the start of the body. For example, tensors of 12 and 8 bytes get
    // [0,12] and [12,20].
    uint64_t at = 0;
    for (const auto& t : ts) {
        h.append(",\"").append(t.name).append("\":{\"dtype\":\"").append(t.dtype).append("\",\"shape\":[");
        for (size_t i = 0; i < t.shape.size(); ++i) h.append(i ? "," : "").append(std::to_string(t.shape[i]));
        h.append("],\"data_offsets\":[").append(std::to_string(at)).append(",");
        h.append(std::to_string(at + t.bytes.size())).append("]}");
        at += t.bytes.size();
    }
    h += "}";
    while ((8 + h.size()) % 8) h += ' ';
    size_t body = 0;
    for (const auto& t : ts) body += t.bytes.size();
    Bytes out(8 + h.size());
    // The length prefix counts the padded header.
    store_u64le(out.data(), h.size());
    std::memcpy(out.data() + 8, h.data(), h.size());
    out.reserve(out.size() + body);
    for (const auto& t : ts) out.insert(out.end(), t.bytes.begin(), t.bytes.end());
    return out;
}

// About `mib` MiB of safetensors: bf16 weights with a per-row scale (2/3),
// f16, f32, i8 and bool tensors, a tiny tensor and metadata.
inline Bytes make_safetensors(double mib, uint64_t seed) {
    const size_t total = static_cast<size_t>(mib * 1048576);
    const size_t row = 2048;
    WeightSource w(seed, 0.02f, row);
    std::mt19937_64 rng(seed ^ 0x5A);
    std::vector<TensorBytes> ts;
    // Whole rows of 2048 bf16 values fill about two thirds of the total; for mib 1 that is 699050
    // / 4096 = 170 rows.
    const size_t bf16_rows = total * 2 / 3 / (2 * row);
    TensorBytes bf{"model.layers.0.mlp.weight", "BF16", {bf16_rows, row}, Bytes(2 * bf16_rows * row)};
    for (size_t i = 0; i < bf16_rows * row; ++i) {
        // Keeps only the upper 16 bits. 0x3F808000 is exactly halfway with kept low bit 0, so
        // 0x3F80FFFF truncates to 0x3F80, while 0x3F818000 rounds up to 0x3F82.
        const uint32_t b = std::bit_cast<uint32_t>(w.next());
        // Round to nearest even, as frameworks convert.
        store_u16le(bf.bytes.data() + 2 * i, static_cast<uint16_t>((b + 0x7FFF + ((b >> 16) & 1)) >> 16));
    }
    ts.push_back(std::move(bf));
    // total/16 halves take an eighth of the bytes.
    const size_t f16_n = total / 8 / 2;
    TensorBytes h{"model.embed.half", "F16", {f16_n}, Bytes(2 * f16_n)};
    for (size_t i = 0; i < f16_n; ++i) store_u16le(h.bytes.data() + 2 * i, to_half(w.next()));
    ts.push_back(std::move(h));
    // total/40 floats take a tenth of the bytes.
    const size_t f32_n = total / 10 / 4;
    TensorBytes f{"model.norm.weight", "F32", {f32_n}, Bytes(4 * f32_n)};
    for (size_t i = 0; i < f32_n; ++i) {
        // Values spread narrowly around 1, as normalisation weights do.
        const float v = 1.0f + w.next() * 10;
        std::memcpy(f.bytes.data() + 4 * i, &v, 4);
    }
    ts.push_back(std::move(f));
    const size_t i8_n = total / 20;
    TensorBytes q{"model.quant.int8", "I8", {i8_n}, Bytes(i8_n)};
    // Scaling by 1500 turns values of about 0.02 into integers of about ±30, clamped to ±127.
    for (auto& v : q.bytes) v = static_cast<uint8_t>(static_cast<int8_t>(std::clamp(std::lround(w.next() * 1500), -127L, 127L)));
    ts.push_back(std::move(q));
    const size_t bool_n = total / 40;
    TensorBytes m{"model.mask", "BOOL", {bool_n}, Bytes(bool_n)};
    // Drawn from the second generator so the WeightSource stream is not shifted; about 3 in 10
    // entries are 1.
    for (auto& v : m.bytes) v = (rng() % 10) < 3;
    ts.push_back(std::move(m));
    TensorBytes tiny{"model.tiny", "F32", {3}, Bytes(12)};
    for (size_t i = 0; i < 3; ++i) {
        const float v = w.next();
        std::memcpy(tiny.bytes.data() + 4 * i, &v, 4);
    }
    ts.push_back(std::move(tiny));
    // The shares add up to about 0.97 of the target, plus the header.
    return safetensors_of(ts, "{\"format\":\"pt\",\"source\":\"generated\"}");
}

// ggml block quantisers over 32 (Q8_0, Q4_0) or 256 (Q4_K, Q6_K) values.
inline void quant_q8_0(const float* x, Bytes& out) {
    float amax = 0;
    for (int i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(x[i]));
    // The largest magnitude maps to ±127; an all-zero block gets d 0, id 0 and all-zero quants,
    // making a 34-byte block.
    const float d = amax / 127, id = d ? 1 / d : 0;
    append_u16le(out, to_half(d));
    for (int i = 0; i < 32; ++i) out.push_back(static_cast<uint8_t>(static_cast<int8_t>(std::lround(x[i] * id))));
}

inline void quant_q4_0(const float* x, Bytes& out) {
    float amax = 0, max = 0;
    for (int i = 0; i < 32; ++i)
        if (std::fabs(x[i]) > amax) amax = std::fabs(x[i]), max = x[i];
    // The signed value of largest magnitude maps to -8, which is stored as 0. For example, max
    // -0.8 gives d 0.1 and id 10, so x -0.8 stores 0 and x 0.7 gives 15.5, truncated to 15.
    const float d = max / -8, id = d ? 1 / d : 0;
    append_u16le(out, to_half(d));
    uint8_t q[32];
    // Adding 8.5 and truncating rounds to nearest, because the sum is never below 0.5.
    for (int i = 0; i < 32; ++i) q[i] = static_cast<uint8_t>(std::min(15, static_cast<int>(x[i] * id + 8.5f)));
    // Byte i holds value i in the low nibble and value i+16 in the high nibble: 2 + 16 = 18 bytes.
    for (int i = 0; i < 16; ++i) out.push_back(static_cast<uint8_t>(q[i] | (q[i + 16] << 4)));
}

inline void quant_q4_k(const float* x, Bytes& out) {
    float scale[8], minv[8];
    for (int j = 0; j < 8; ++j) {
        float lo = x[32 * j], hi = x[32 * j];
        for (int i = 0; i < 32; ++i) lo = std::min(lo, x[32 * j + i]), hi = std::max(hi, x[32 * j + i]);
        // lo is capped at 0 so the stored minimum -lo is never negative; values decode as s*q - m.
        lo = std::min(lo, 0.0f);
        scale[j] = (hi - lo) / 15;
        minv[j] = -lo;
    }
    // Super-block factors chosen so every sub-block scale and minimum fits in 6 bits (0..63).
    const float d = *std::max_element(scale, scale + 8) / 63, dmin = *std::max_element(minv, minv + 8) / 63;
    uint8_t ls[8], lm[8];
    for (int j = 0; j < 8; ++j) {
        ls[j] = static_cast<uint8_t>(std::min(63L, d ? std::lround(scale[j] / d) : 0));
        lm[j] = static_cast<uint8_t>(std::min(63L, dmin ? std::lround(minv[j] / dmin) : 0));
    }
    append_u16le(out, to_half(d));
    append_u16le(out, to_half(dmin));
    uint8_t sc[12] = {};
    // The first four scales and minimums take the low 6 bits of sc[j] and sc[j+4]. For j of 5, the
    // low nibbles of the scale and minimum share sc[9], and their top two bits go to bits 6-7 of
    // sc[1] and sc[5].
    for (int j = 0; j < 8; ++j) {
        if (j < 4) {
            sc[j] = ls[j] & 63;
            sc[j + 4] = lm[j] & 63;
        } else {
            sc[j + 4] = static_cast<uint8_t>((ls[j] & 0xF) | ((lm[j] & 0xF) << 4));
            sc[j - 4] |= static_cast<uint8_t>((ls[j] >> 4) << 6);
            sc[j] |= static_cast<uint8_t>((lm[j] >> 4) << 6);
        }
    }
    out.insert(out.end(), sc, sc + 12);
    uint8_t q[256];
    for (int j = 0; j < 8; ++j) {
        // Uses d and dmin after the round trip through half, the values a decoder sees.
        const float s = from_half(to_half(d)) * ls[j], m = from_half(to_half(dmin)) * lm[j];
        for (int i = 0; i < 32; ++i)
            q[32 * j + i] = static_cast<uint8_t>(std::clamp(s ? std::lround((x[32 * j + i] + m) / s) : 0L, 0L, 15L));
    }
    // Each group of 64 values gives 32 bytes: the first 32 values in low nibbles, the next 32 in
    // high nibbles, for 144 bytes in all.
    for (int g = 0; g < 4; ++g)
        for (int l = 0; l < 32; ++l) out.push_back(static_cast<uint8_t>(q[64 * g + l] | (q[64 * g + 32 + l] << 4)));
}

inline void quant_q6_k(const float* x, Bytes& out) {
    float scale[16];
    for (int j = 0; j < 16; ++j) {
        float amax = 0, max = 0;
        for (int i = 0; i < 16; ++i)
            if (std::fabs(x[16 * j + i]) > amax) amax = std::fabs(x[16 * j + i]), max = x[16 * j + i];
        // In each 16-value sub-block, the value of largest magnitude maps to -32, stored as 0.
        scale[j] = max / -32;
    }
    float amax = 0;
    for (float s : scale) amax = std::max(amax, std::fabs(s));
    const float d = amax / 127;
    int8_t is[16];
    uint8_t q[256];
    for (int j = 0; j < 16; ++j) {
        // |scale| / d is at most 127, so the rounded scale fits int8.
        is[j] = static_cast<int8_t>(d ? std::lround(scale[j] / d) : 0);
        const float s = from_half(to_half(d)) * is[j];
        for (int i = 0; i < 16; ++i)
            q[16 * j + i] = static_cast<uint8_t>(std::clamp(s ? std::lround(x[16 * j + i] / s) + 32 : 32L, 0L, 63L));
    }
    uint8_t ql[128], qh[64];
    // Per 128-value half, ql byte l holds the low nibbles of values l and l+64, and byte l+32
    // those of l+32 and l+96; qh byte l packs the top two bits of all four values.
    for (int n = 0; n < 2; ++n)
        for (int l = 0; l < 32; ++l) {
            const uint8_t* b = q + 128 * n;
            ql[64 * n + l] = static_cast<uint8_t>((b[l] & 0xF) | ((b[l + 64] & 0xF) << 4));
            ql[64 * n + l + 32] = static_cast<uint8_t>((b[l + 32] & 0xF) | ((b[l + 96] & 0xF) << 4));
            qh[32 * n + l] = static_cast<uint8_t>((b[l] >> 4) | ((b[l + 32] >> 4) << 2) | ((b[l + 64] >> 4) << 4) |
                                                  ((b[l + 96] >> 4) << 6));
        }
    // Layout is ql, qh, the 16 scales, then d: 128 + 64 + 16 + 2 = 210 bytes.
    out.insert(out.end(), ql, ql + 128);
    out.insert(out.end(), qh, qh + 64);
    for (int8_t s : is) out.push_back(static_cast<uint8_t>(s));
    append_u16le(out, to_half(d));
}

// About `mib` MiB of GGUF: Q8_0 (1/3), Q4_K, Q6_K, Q4_0, F16 and F32
// tensors, one of a kind the envelope does not code (Q2_K) and metadata.
inline Bytes make_gguf(double mib, uint64_t seed) {
    const double total = mib * 1048576;
    // Rows of 4096 match the tensor rows below, and each tensor draws whole rows, so every tensor
    // row gets its own scale.
    WeightSource w(seed, 0.02f, 4096);
    std::mt19937_64 rng(seed ^ 0xA5);
    Gguf g;
    // The pair is written into g.kv by hand, so kv_count is bumped to match.
    Gguf::str(g.kv, "general.architecture");
    append_u32le(g.kv, kString);
    Gguf::str(g.kv, "llama");
    ++g.kv_count;
    // Each tensor's data is padded to this alignment below.
    g.kv_u32("general.alignment", 32);
    {
        Bytes arr;
        append_u32le(arr, kString);
        // The array payload is the element type, a count of 2000, then that many strings.
        append_u64le(arr, 2000);
        for (int i = 0; i < 2000; ++i) Gguf::str(arr, std::string("tok").append(std::to_string(i * 7919 % 100003)));
        g.kv_raw("tokenizer.ggml.tokens", kArray, arr);
    }
    // type is the GGUF type id, share is the fraction of total bytes, block_elems and block_bytes
    // give the storage layout, and quant is null for the F16, F32 and uncoded kinds.
    struct Kind {
        const char* name;
        uint32_t type;
        double share;
        size_t block_elems, block_bytes;
        void (*quant)(const float*, Bytes&);
    };
    const Kind kinds[] = {
        {"blk.0.attn_q.weight", 8, 1.0 / 3, 32, 34, quant_q8_0},
        {"blk.0.ffn_up.weight", 12, 1.0 / 6, 256, 144, quant_q4_k},
        {"blk.0.ffn_down.weight", 14, 1.0 / 6, 256, 210, quant_q6_k},
        {"blk.0.attn_k.weight", 2, 1.0 / 8, 32, 18, quant_q4_0},
        {"token_embd.weight", 1, 1.0 / 12, 1, 2, nullptr},
        {"output_norm.weight", 0, 1.0 / 12, 1, 4, nullptr},
        {"blk.0.attn_v.weight", 10, 1.0 / 24, 256, 84, nullptr},  // Q2_K: not coded
    };
    Bytes body;
    for (const Kind& k : kinds) {
        const size_t row = 4096;
        // Rows come from the byte share divided by bytes per row. For mib 1, Q8_0 gives 349525 /
        // (128 * 34) = 80 rows, with at least one row.
        const size_t rows = std::max<size_t>(1, static_cast<size_t>(total * k.share / (row / k.block_elems * k.block_bytes)));
        // The offset counts from the start of body, which stays 32-aligned.
        g.tensor(k.name, {row, rows}, k.type, body.size());
        // Sized for the largest block of 256 values.
        float x[256];
        // F16 and F32 have block_elems 1, so each pass emits one value.
        for (size_t b = 0; b < rows * row / k.block_elems; ++b) {
            if (k.quant) {
                for (size_t i = 0; i < k.block_elems; ++i) x[i] = w.next();
                k.quant(x, body);
            } else if (k.type == 1) {
                append_u16le(body, to_half(w.next()));
            } else if (k.type == 0) {
                const float v = w.next();
                uint8_t p[4];
                std::memcpy(p, &v, 4);
                body.insert(body.end(), p, p + 4);
            } else {
                // The Q2_K tensor gets random bytes from the second generator, leaving the weight
                // stream untouched.
                for (size_t i = 0; i < k.block_bytes; ++i) body.push_back(static_cast<uint8_t>(rng()));
            }
        }
        while (body.size() % 32) body.push_back(0);
    }
    // The tensor data follows what build returns.
    Bytes f = g.build(0);
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

}  // namespace zarn::test
