// Run stream decoding and the three writer families' run splitting.
#include "rle.h"

#include <algorithm>
#include <array>
#include <bit>

#include "../record/varint.h"

namespace zarn::parquet {

// The header is the count shifted left once, its low bit 0 marking a repeated run; the value takes
// whole bytes, so bw 0 writes none and bw 9 writes two.
void Bits::repeated(uint64_t count, uint32_t value, unsigned bw) {
    record::put_varint(out, count * 2);
    for (unsigned b = 0; b < (bw + 7) / 8; ++b) out.push_back(static_cast<uint8_t>(value >> (8 * b)));
}

unsigned bit_width(uint64_t max_level) { return static_cast<unsigned>(std::bit_width(max_level)); }

// Walks varint run headers: an even header is a repeated run of header/2 copies of one value, an
// odd one holds header/2 groups of eight bit-packed values. d is the count decoded so far and r
// what `max_count` still allows; a run that starts once d has reached max_count fails, so bytes
// after the last wanted run are rejected.
std::optional<std::vector<uint32_t>> rle_decode(const uint8_t* data, size_t len, unsigned bw, uint64_t max_count) {
    std::vector<uint32_t> out;
    if (bw > 32) return std::nullopt;
    // Shifting a 32-bit 1 by 32 is undefined, so width 32 takes the full mask directly.
    const uint32_t mask = bw == 32 ? 0xFFFFFFFFu : (1u << bw) - 1;
    const size_t value_bytes = (bw + 7) / 8;
    size_t p = 0;
    while (p < len) {
        const uint64_t d = out.size();
        if (d >= max_count) return std::nullopt;
        const uint64_t r = max_count - d;
        auto h = get_varint(data, len, p);
        if (!h) return std::nullopt;
        if ((*h & 1) == 0) {
            const uint64_t n = *h >> 1;
            if (value_bytes > len - p) return std::nullopt;
            uint32_t v = 0;
            for (size_t b = 0; b < value_bytes; ++b) v |= uint32_t{data[p + b]} << (8 * b);
            p += value_bytes;
            // A repeated run may pass the remaining count by at most 8: with r 5, n 13 passes and
            // n 14 fails.
            if ((n > 8 && n - 8 > r) || n > kMaxDecodedValues - d) return std::nullopt;
            out.insert(out.end(), static_cast<size_t>(n), v);
        } else {
            // Below 2^62 the group count g stays under 2^61, so 8 × g cannot wrap 64 bits.
            if (*h >= (uint64_t{1} << 62)) return std::nullopt;
            const uint64_t g = *h >> 1;
            // Groups may overshoot the remaining count by up to 255 values: with r 10, 33 groups
            // (264 values) pass and 34 fail.
            if ((8 * g >= 256 && 8 * g - 256 >= r) || 8 * g > kMaxDecodedValues - d) return std::nullopt;
            const uint64_t bytes = g * bw;
            if (bytes > len - p) return std::nullopt;
            const uint8_t* q = data + p;
            uint64_t acc = 0;
            unsigned have = 0;
            // Bits are taken least significant first; the accumulator never holds more than bw + 7
            // bits. At bw 0 no byte is read and every value is 0.
            for (uint64_t k = 0; k < 8 * g; ++k) {
                while (have < bw) {
                    acc |= uint64_t{*q++} << have;
                    have += 8;
                }
                out.push_back(static_cast<uint32_t>(acc) & mask);
                acc >>= bw;
                have -= bw;
            }
            p += static_cast<size_t>(bytes);
        }
    }
    return out;
}

// A DATA_PAGE_V2 states its nulls in the header; a v1 page counts the definition levels equal to
// the maximum, after skipping the length-prefixed repetition levels.
std::optional<uint64_t> present_values(const uint8_t* page, size_t len, const Chunk& chunk, const Page& record) {
    const int64_t num_values = record.num_values;
    if (record.page_type == DATA_PAGE_V2) {
        int64_t present = 0;
        // On overflow the difference is clamped: a negative null count gives INT64_MAX, a positive
        // one 0.
        if (__builtin_sub_overflow(num_values, record.num_nulls, &present)) {
            present = record.num_nulls < 0 ? INT64_MAX : 0;
        }
        return static_cast<uint64_t>(std::max<int64_t>(present, 0));
    }
    if (chunk.max_def_level == 0) return static_cast<uint64_t>(std::max<int64_t>(num_values, 0));
    size_t p = 0;
    if (chunk.max_rep_level != 0) {
        if (len < 4) return std::nullopt;
        const uint32_t n = load_u32le(page);
        if (n > len - 4) return std::nullopt;
        p = 4 + size_t{n};
    }
    if (len - p < 4) return std::nullopt;
    const uint32_t n = load_u32le(page + p);
    p += 4;
    if (n > len - p) return std::nullopt;
    const uint64_t expected = static_cast<uint64_t>(std::max<int64_t>(num_values, 0));
    auto levels = rle_decode(page + p, n, bit_width(chunk.max_def_level), expected);
    if (!levels) return std::nullopt;
    if (num_values < 1) return 0;
    // Only the first num_values levels count; any beyond them pad the last bit-packed group.
    const size_t upto = static_cast<size_t>(std::min<uint64_t>(levels->size(), expected));
    return static_cast<uint64_t>(std::count(levels->begin(), levels->begin() + static_cast<ptrdiff_t>(upto),
                                            uint32_t{chunk.max_def_level}));
}

// Buffers values in groups of eight. A group of eight equal values opens a repeated run that
// absorbs the equal values after it; other groups join an open bit-packed run whose header byte is
// reserved when it opens and filled when it closes. `repeat` counts trailing equal values since
// the last group was written, `packed` the values of the open bit-packed run.
Bytes rle_encode(const std::vector<uint32_t>& values, unsigned bw) {
    Bits w;
    uint32_t current = 0;
    uint64_t repeat = 0;
    std::array<uint32_t, 8> buffer{};
    unsigned buffered = 0;
    uint64_t packed = 0;  // values of the open bit-packed run
    std::optional<size_t> indicator;

    auto emit_group = [&](bool close) {
        if (!indicator) {
            // Repeated runs are written as whole bytes, so pending bits must go out before the
            // header byte is reserved.
            w.flush();
            indicator = w.out.size();
            w.out.push_back(0);
        }
        for (unsigned k = 0; k < buffered; ++k) w.put(buffer[k], bw);
        buffered = 0;
        if (close) {
            // 2 × groups + 1; at most 63 groups, so it fits one byte.
            w.out[*indicator] = static_cast<uint8_t>((packed >> 2) | 1);
            indicator.reset();
            packed = 0;
        }
    };

    for (uint32_t v : values) {
        if (v == current) {
            if (++repeat > 8) continue;
        } else {
            // A repeated run of at least eight ends: it is written, and v starts the next group.
            if (repeat >= 8) {
                w.flush();
                w.repeated(repeat, current, bw);
                buffer[0] = v;
                buffered = 1;
                repeat = 1;
                current = v;
                continue;
            }
            repeat = 1;
        }
        buffer[buffered++] = v;
        current = v;
        if (buffered == 8) {
            if (repeat < 8) {
                packed += 8;
                emit_group(packed >= 504);
                // Restarting the count means only a group of eight equal values can reach 8.
                repeat = 0;
            } else {
                // The eight are the start of an RLE run.
                buffered = 0;
                if (packed != 0) emit_group(true);
                repeat = 8;
            }
        }
    }

    if (packed == 0 && repeat == 0 && buffered == 0) return std::move(w.out);
    // Trailing values that are all one value, or a pending repeated run, end as a repeated run:
    // [5, 5, 5] becomes a run of 3, while [1, 2, 2] is padded to one bit-packed group.
    if (packed == 0 && repeat != 0 && (buffered == repeat || buffered == 0)) {
        w.flush();
        w.repeated(repeat, current, bw);
    } else {
        // The indicator counts the padded group: 8 values, however many of
        // them were real.
        if (buffered > 0) {
            std::fill(buffer.begin() + buffered, buffer.end(), 0u);
            buffered = 8;
        }
        packed += buffered;
        emit_group(true);
    }
    w.flush();
    return std::move(w.out);
}

// Values collect in an 8192-value buffer; `literal_end` marks where the current run starts and `c`
// counts it. When a run reaches eight, the literal is stretched to a group boundary with the run's
// first values, and a run that grows past eight is written as a repeated run after the literal
// before it is bit-packed.
Bytes rle_encode_polars(const std::vector<uint32_t>& values, unsigned bw) {
    constexpr size_t kBuffer = 8192;
    Bits w;
    std::vector<uint32_t> buffer(kBuffer);
    size_t i = 0, literal_end = 0;
    uint64_t c = 0;
    uint32_t prev = 0;

    // A short last block is padded with what the run's previous block left
    // in the scratch, and with zeros in a run's first block: the scratch is
    // fresh for every run.
    auto bitpack = [&](size_t n) {
        std::array<uint32_t, 32> scratch{};
        // ((n + 7) >> 2) | 1 equals 2 × ceil(n / 8) + 1: n 9 gives 5, two groups.
        record::put_varint(w.out, ((n + 7) >> 2) | 1);
        for (size_t at = 0; at < n; at += 32) {
            const size_t k = std::min<size_t>(32, n - at);
            std::copy_n(buffer.begin() + static_cast<ptrdiff_t>(at), k, scratch.begin());
            const size_t padded = (k + 7) & ~size_t{7};
            for (size_t j = 0; j < padded; ++j) w.put(scratch[j], bw);
        }
    };
    auto push = [&](uint32_t v) {
        if (i == kBuffer) {
            // A full buffer goes out as one bit-packed run and the count restarts.
            bitpack(kBuffer);
            i = 0;
            literal_end = 0;
            c = 1;
        }
        buffer[i++] = v;
        prev = v;
    };

    for (uint32_t v : values) {
        if (v == prev) {
            ++c;
            if (c == 8) {
                // With literal_end 3 the pad is 5, so the literal ends at 8 and the run keeps 3 of
                // its 8 values.
                const size_t pad = (8 - literal_end % 8) % 8;
                literal_end += pad;
                c = 8 - pad;
            } else if (c > 8) {
                continue;
            }
            push(v);
        } else if (c <= 8) {
            literal_end = i;
            c = 1;
            push(v);
        } else {
            // Run values pushed after literal_end are covered by the repeated run's count and are
            // not written as literal.
            if (literal_end > 0) bitpack(literal_end);
            w.repeated(c, prev, bw);
            i = 0;
            literal_end = 0;
            c = 1;
            push(v);
        }
    }
    if (c <= 8) {
        if (i > 0) bitpack(i);
    } else {
        if (literal_end > 0) bitpack(literal_end);
        w.repeated(c, prev, bw);
    }
    return std::move(w.out);
}

// Each value starts or extends a run; a run of four or more that ends becomes a repeated run, a
// shorter one opens a 256-value block that takes every value until it is full, repeats included. A
// last partial block is written whole, its tail holding an earlier block's values or zeros.
Bytes rle_encode_duckdb(const std::vector<uint32_t>& values, unsigned bw) {
    Bits w;
    if (values.empty()) return std::move(w.out);
    std::array<uint32_t, 256> block{};
    size_t b = 0;
    uint32_t rle_value = 0;
    uint64_t r = 0;

    auto write_block = [&] {
        // 0x41 is 65, the header of 32 bit-packed groups of eight.
        w.out.push_back(0x41);
        for (uint32_t x : block) w.put(x, bw);
    };

    for (uint32_t v : values) {
        if (b > 0) {
            block[b++] = v;
            if (b == block.size()) {
                write_block();
                b = 0;
            }
        } else if (r == 0) {
            rle_value = v;
            r = 1;
        } else if (v == rle_value) {
            ++r;
        } else if (r >= 4) {
            w.repeated(r, rle_value, bw);
            rle_value = v;
            r = 1;
        } else {
            // With 7, 7 then 3, the block becomes [7, 7, 3] and b is 3.
            std::fill_n(block.begin(), r, rle_value);
            block[r] = v;
            b = static_cast<size_t>(r) + 1;
            r = 0;
        }
    }
    if (r > 0) {
        w.repeated(r, rle_value, bw);
    } else if (b > 0) {
        write_block();
    }
    return std::move(w.out);
}

std::optional<Bytes> rle_encode_as(uint8_t writer, const std::vector<uint32_t>& values, unsigned bw) {
    switch (writer) {
        case WRITER_GENERIC: return rle_encode(values, bw);
        case WRITER_POLARS: return rle_encode_polars(values, bw);
        case WRITER_DUCKDB: return rle_encode_duckdb(values, bw);
        default: return std::nullopt;
    }
}

}  // namespace zarn::parquet
