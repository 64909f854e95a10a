// Parquet page models and their inverse.
#include "model.h"

#include <bit>
#include <cmath>

#include "../deflate.h"
#include "../lib/coded.h"
#include "../record/varint.h"
#include "rle.h"

namespace zarn::parquet {

namespace {

// The first byte of every model header, which unmodel dispatches on. Next come the prefix length
// and value count as varints. Except for MODE_BYTE_ARRAY, a width byte and a parameter byte
// follow, and MODE_INDICES_WRITER adds a writer byte.
enum Mode : uint8_t {
    MODE_RAW = 0,
    MODE_SCALED = 1,
    MODE_SCALED_DELTAS = 2,
    MODE_DECIMAL_DELTAS = 3,
    MODE_BYTE_ARRAY = 4,
    MODE_INDICES = 5,
    MODE_INDICES_WRITER = 6,
};

// Physical types that model_plain handles; any other value is not modelled.
enum PhysicalType : int32_t { INT32 = 1, INT64 = 2, FLOAT = 4, DOUBLE = 5, BYTE_ARRAY = 6 };

uint64_t pow10_wrapping(unsigned k) {
    // Multiplies modulo 2^64. From k = 64 on, the product has 2^64 as a factor and becomes 0,
    // which the division in scaled checks for.
    uint64_t p = 1;
    for (unsigned i = 0; i < k; ++i) p *= 10;
    return p;
}

// Width 2 gives 0xFFFF. Width 8 or more is all ones, so no 64-bit shift happens.
uint64_t mask_of(unsigned width) { return width >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * width)) - 1; }

uint64_t load(const uint8_t* p, unsigned width) {
    // Little-endian over width bytes; store is the inverse.
    uint64_t v = 0;
    for (unsigned b = 0; b < width; ++b) v |= uint64_t{p[b]} << (8 * b);
    return v;
}

void store(uint8_t* p, unsigned width, uint64_t v) {
    for (unsigned b = 0; b < width; ++b) p[b] = static_cast<uint8_t>(v >> (8 * b));
}

// Applies f to every whole value; the result holds only whole values.
template <class F>
Bytes map_values(const uint8_t* values, size_t len, unsigned width, F f) {
    // Width 0 or above 8 gives an empty result. Bytes short of a whole value are dropped: len 10
    // at width 4 maps 2 values. The mask makes all arithmetic wrap modulo 2^(8·width).
    if (width == 0 || width > 8) return {};
    const size_t n = len / width;
    Bytes out(n * width);
    for (size_t i = 0; i < n; ++i) store(out.data() + i * width, width, f(load(values + i * width, width)) & mask_of(width));
    return out;
}

// Where the values start: the level sections of a DATA_PAGE come first.
std::optional<size_t> prefix_of(const uint8_t* page, size_t len, const Chunk& chunk, const Page& record) {
    // Only a version 1 data page begins with level sections: repetition levels, then definition
    // levels. Each is present only when its maximum level is nonzero, and holds a 4-byte
    // little-endian length and that many bytes. With max_rep 0, max_def 1 and a length of 6, the
    // values start at 10.
    if (record.page_type != DATA_PAGE) return 0;
    size_t p = 0;
    for (bool present : {chunk.max_rep_level != 0, chunk.max_def_level != 0}) {
        if (!present) continue;
        // p never exceeds len, because each step adds at most the remaining bytes.
        if (len - p < 4) return std::nullopt;
        const uint32_t n = load_u32le(page + p);
        if (n > len - p - 4) return std::nullopt;
        p += 4 + size_t{n};
    }
    return p;
}

// Values of `width` bytes to byte planes (to_planes) or back: plane byte
// j·n + i is byte j of value i.
void transpose(const uint8_t* in, size_t len, unsigned width, bool to_planes, Bytes& into) {
    // Appends to into. At width 2, values A0A1 B0B1 C0C1 give the planes A0B0C0 A1B1C1; bytes past
    // the last whole value are ignored.
    if (width == 0) return;
    const size_t n = len / width;
    const size_t at = into.size();
    into.resize(at + n * width);
    uint8_t* out = into.data() + at;
    for (unsigned j = 0; j < width; ++j) {
        for (size_t i = 0; i < n; ++i) {
            if (to_planes) {
                out[j * n + i] = in[i * width + j];
            } else {
                out[i * width + j] = in[j * n + i];
            }
        }
    }
}

Bytes planes_of(const Bytes& values, unsigned width) {
    Bytes out;
    planes(values.data(), values.size(), width, out);
    return out;
}

std::optional<Model> model_indices(const uint8_t* page, size_t len, size_t prefix, const Chunk& chunk,
                                   const Page& record) {
    // The values are a bit-width byte and RLE runs. Decoding and then re-encoding must reproduce
    // the runs byte for byte in one of the three writer styles, because unmodel rebuilds the runs
    // by encoding again.
    auto n = present_values(page, len, chunk, record);
    if (!n) return std::nullopt;
    const uint8_t* values = page + prefix;
    const size_t values_len = len - prefix;
    // model has already rejected a data page with an empty values section, so this byte exists.
    const unsigned bw = values[0];
    if (bw > 32) return std::nullopt;
    auto indices = rle_decode(values + 1, values_len - 1, bw, *n);
    if (!indices || indices->size() < *n) return std::nullopt;
    // The last bit-packed group may decode past n values; the extras are cut off.
    indices->resize(static_cast<size_t>(*n));

    std::optional<uint8_t> writer;
    for (uint8_t w : {WRITER_GENERIC, WRITER_POLARS, WRITER_DUCKDB}) {
        const Bytes runs = *rle_encode_as(w, *indices, bw);
        if (runs.size() == values_len - 1 && std::equal(runs.begin(), runs.end(), values + 1)) {
            writer = w;
            break;
        }
    }
    if (!writer) return std::nullopt;

    // Indices are widened to the fewest whole bytes that hold their bit width: 10 bits take 2
    // bytes.
    const unsigned width = bw <= 8 ? 1 : bw <= 16 ? 2 : 4;
    Bytes narrow(indices->size() * width);
    for (size_t i = 0; i < indices->size(); ++i) store(narrow.data() + i * width, width, (*indices)[i]);
    const Bytes planed = planes_of(narrow, width);
    // The planes are kept only if they compress smaller than the original values section, width
    // byte included.
    if (cost(planed.data(), planed.size()) >= cost(values, values_len)) return std::nullopt;

    Model m;
    m.header.push_back(*writer == WRITER_GENERIC ? MODE_INDICES : MODE_INDICES_WRITER);
    record::put_varint(m.header, prefix);
    record::put_varint(m.header, *n);
    m.header.push_back(static_cast<uint8_t>(width));
    m.header.push_back(static_cast<uint8_t>(bw));
    // The generic writer needs no writer byte; the other styles are recorded after the bit width.
    if (*writer != WRITER_GENERIC) m.header.push_back(*writer);
    append(m.body, page, prefix);
    append(m.body, planed.data(), planed.size());
    return m;
}

std::optional<Model> model_byte_array(const uint8_t* page, size_t prefix, const uint8_t* values, size_t len) {
    // Each PLAIN byte array is a 4-byte little-endian length followed by that many bytes. The
    // arrays are split into a planed length column and the concatenated bytes. A truncated entry
    // fails, and empty input gives count 0. The model is returned without any cost comparison.
    Bytes lengths, bytes;
    uint64_t count = 0;
    size_t p = 0;
    while (p < len) {
        if (len - p < 4) return std::nullopt;
        const uint32_t n = load_u32le(values + p);
        p += 4;
        if (n > len - p) return std::nullopt;
        append_u32le(lengths, n);
        append(bytes, values + p, n);
        p += n;
        ++count;
    }
    Model m;
    m.header.push_back(MODE_BYTE_ARRAY);
    record::put_varint(m.header, prefix);
    record::put_varint(m.header, count);
    append(m.body, page, prefix);
    planes(lengths.data(), lengths.size(), 4, m.body);
    append(m.body, bytes.data(), bytes.size());
    return m;
}

std::optional<Model> model_plain(const uint8_t* page, size_t prefix, const uint8_t* values, size_t len,
                                 int32_t type) {
    // The raw values are the baseline, and each attempt keeps its planed transform only when it
    // compresses strictly smaller.
    unsigned width = 0;
    switch (type) {
        case INT32:
        case FLOAT: width = 4; break;
        case INT64:
        case DOUBLE: width = 8; break;
        case BYTE_ARRAY: return model_byte_array(page, prefix, values, len);
        default: return std::nullopt;
    }
    // A trailing partial value would not survive the round trip, so it fails.
    if (len % width != 0) return std::nullopt;

    uint8_t best_mode = MODE_RAW;
    unsigned best_k = 0;
    uint64_t best_cost = cost(values, len);
    Bytes best_body(values, values + len);
    auto attempt = [&](uint8_t mode, unsigned k, const Bytes& bytes, unsigned w) {
        Bytes planed = planes_of(bytes, w);
        const uint64_t c = cost(planed.data(), planed.size());
        if (c < best_cost) {
            best_mode = mode;
            best_k = k;
            best_cost = c;
            best_body = std::move(planed);
        }
    };

    // Plain byte planes are MODE_SCALED with power 0.
    attempt(MODE_SCALED, 0, Bytes(values, values + len), width);
    if (type == INT32 || type == INT64) {
        // For integers that share a factor 10^k, the values are divided first. Deltas are then
        // taken over the divided or the original values, and k is stored so unmodel can multiply
        // back.
        const unsigned k = common_power(values, len, width);
        Bytes base(values, values + len);
        if (k > 0) {
            base = scaled(values, len, width, k, true);
            attempt(MODE_SCALED, k, base, width);
        }
        attempt(MODE_SCALED_DELTAS, k, deltas(base.data(), base.size(), width), width);
    } else if (type == DOUBLE) {
        // For doubles, only the smallest k from 0 to 4 at which every value is an exact decimal is
        // tried.
        for (unsigned k = 0; k <= 4; ++k) {
            auto ints = decimal_integers(values, len / 8, k);
            if (!ints) continue;
            attempt(MODE_DECIMAL_DELTAS, k, deltas(ints->data(), ints->size(), 8), 8);
            break;
        }
    }

    Model m;
    // If no transform beat the raw values, best_body holds them unplaned under MODE_RAW.
    m.header.push_back(best_mode);
    record::put_varint(m.header, prefix);
    record::put_varint(m.header, len / width);
    m.header.push_back(static_cast<uint8_t>(width));
    m.header.push_back(static_cast<uint8_t>(best_k));
    append(m.body, page, prefix);
    append(m.body, best_body.data(), best_body.size());
    return m;
}

}  // namespace

uint64_t cost(const uint8_t* data, size_t len) {
    // The size of the compressed output, used only to compare candidate layouts.
    Bytes out;
    if (!deflate::wrap(data, len, out)) compress_max_from(data, len, 0, false, false, out);
    return out.size();
}

unsigned common_power(const uint8_t* values, size_t len, unsigned width) {
    // Finds the largest k from 9 down to 1 where 10^k divides every value read as unsigned: 1500
    // and 2000 give 2. No values, or all zeros, give 9. A negative value counts by its unsigned
    // bit pattern.
    if (width == 0 || width > 8) return 0;
    const size_t n = len / width;
    for (unsigned k = 9; k >= 1; --k) {
        const uint64_t p = pow10_wrapping(k);
        bool all = true;
        for (size_t i = 0; i < n && all; ++i) all = load(values + i * width, width) % p == 0;
        if (all) return k;
    }
    return 0;
}

Bytes scaled(const uint8_t* values, size_t len, unsigned width, unsigned k, bool divide) {
    // Division is exact only when common_power found k. Multiplication, as unmodel uses it, wraps
    // within width. A p of 0 leaves values unchanged on division.
    const uint64_t p = pow10_wrapping(k);
    if (divide) return map_values(values, len, width, [p](uint64_t v) { return p ? v / p : v; });
    return map_values(values, len, width, [p](uint64_t v) { return v * p; });
}

Bytes deltas(const uint8_t* values, size_t len, unsigned width) {
    // prev starts at 0, so the first delta is the value itself. At width 1, the values 100, 103,
    // 101 give 100, 3, 254, the last by wrapping.
    uint64_t prev = 0;
    return map_values(values, len, width, [&prev](uint64_t v) {
        const uint64_t d = v - prev;
        prev = v;
        return d;
    });
}

Bytes undeltas(const uint8_t* values, size_t len, unsigned width) {
    // Running sums under the same mask invert deltas: 100, 3, 254 give 100, 103 and (103 + 254)
    // mod 256 = 101.
    uint64_t sum = 0;
    return map_values(values, len, width, [&sum](uint64_t d) { return sum += d; });
}

void planes(const uint8_t* values, size_t len, unsigned width, Bytes& into) {
    transpose(values, len, width, true, into);
}

void unplanes(const uint8_t* planed, size_t len, unsigned width, Bytes& into) {
    transpose(planed, len, width, false, into);
}

Bytes undecimal(const uint8_t* ints, size_t len, unsigned k) {
    // Divides each little-endian int64 by 10^k as a double, the inverse that decimal_integers
    // checked for every value.
    double scale = 1;
    for (unsigned i = 0; i < k; ++i) scale *= 10;
    const size_t n = len / 8;
    Bytes out(n * 8);
    for (size_t i = 0; i < n; ++i) {
        const auto v = static_cast<int64_t>(load_u64le(ints + 8 * i));
        store_u64le(out.data() + 8 * i, std::bit_cast<uint64_t>(static_cast<double>(v) / scale));
    }
    return out;
}

std::optional<Bytes> decimal_integers(const uint8_t* values, size_t n, unsigned k) {
    // Each double is scaled and rounded. It is kept only when |s| < 9e15, so the integer is exact
    // in a double, and when dividing back gives the same bits. 1.25 with k 2 gives 125. NaN and
    // infinities fail the magnitude test; -0.0 fails the bit test, since 0 divides back to +0.0.
    double scale = 1;
    for (unsigned i = 0; i < k; ++i) scale *= 10;
    Bytes out(n * 8);
    for (size_t i = 0; i < n; ++i) {
        const uint64_t bits = load_u64le(values + 8 * i);
        const double v = std::bit_cast<double>(bits);
        const double s = std::round(v * scale);
        if (!(std::fabs(s) < 9e15)) return std::nullopt;
        const auto integer = static_cast<int64_t>(s);
        if (std::bit_cast<uint64_t>(static_cast<double>(integer) / scale) != bits) return std::nullopt;
        store_u64le(out.data() + 8 * i, static_cast<uint64_t>(integer));
    }
    return out;
}

std::optional<Model> model(const uint8_t* page, size_t len, const Chunk& chunk, const Page& record) {
    // Only chunks with a schema leaf are modelled. Data pages accept encodings 0, 2 and 8.
    // Dictionary pages accept 0 or 2, must not be empty, and always take the plain path.
    const bool data_page = record.page_type == DATA_PAGE || record.page_type == DATA_PAGE_V2;
    const int32_t e = record.encoding;
    if (chunk.max_def_level == 0xFFFF) return std::nullopt;
    if (data_page) {
        if (e != 0 && e != 2 && e != 8) return std::nullopt;
    } else if (record.page_type == DICTIONARY_PAGE) {
        if ((e != 0 && e != 2) || len == 0) return std::nullopt;
    } else {
        return std::nullopt;
    }
    auto prefix = prefix_of(page, len, chunk, record);
    if (!prefix) return std::nullopt;
    // A data page with no bytes after its levels is not modelled.
    if (data_page && *prefix == len) return std::nullopt;
    if (data_page && (e == 2 || e == 8)) return model_indices(page, len, *prefix, chunk, record);
    return model_plain(page, *prefix, page + *prefix, len - *prefix, chunk.physical_type);
}

std::optional<Bytes> unmodel(const uint8_t* header, size_t header_len, const uint8_t* body, size_t body_len) {
    // Rebuilds the page from the header and body alone. The prefix is clamped to the body and
    // copied verbatim.
    if (header_len == 0) return std::nullopt;
    const uint8_t mode = header[0];
    size_t hp = 1;
    auto prefix_len = get_varint(header, header_len, hp);
    if (!prefix_len) return std::nullopt;
    auto count = get_varint(header, header_len, hp);
    if (!count) return std::nullopt;
    const size_t prefix = static_cast<size_t>(std::min<uint64_t>(*prefix_len, body_len));
    Bytes out(body, body + prefix);
    const uint8_t* rest = body + prefix;
    const size_t rest_len = body_len - prefix;

    if (mode == MODE_BYTE_ARRAY) {
        // Counts from 2^62 up are rejected, so 4 × count cannot overflow. The length planes are
        // clamped to what the body holds.
        if (*count >= (uint64_t{1} << 62)) return std::nullopt;
        const size_t lengths_len = static_cast<size_t>(std::min<uint64_t>(4 * *count, rest_len));
        Bytes lengths;
        unplanes(rest, lengths_len, 4, lengths);
        const uint8_t* bytes = rest + lengths_len;
        const size_t bytes_len = rest_len - lengths_len;
        size_t used = 0;
        out.reserve(out.size() + lengths.size() + bytes_len);
        for (size_t i = 0; i + 4 <= lengths.size(); i += 4) {
            const uint32_t n = load_u32le(lengths.data() + i);
            if (n > bytes_len - used) return std::nullopt;
            append_u32le(out, n);
            append(out, bytes + used, n);
            used += n;
        }
        // Every byte after the lengths must belong to some value.
        if (used != bytes_len) return std::nullopt;
        return out;
    }
    if (mode > MODE_INDICES_WRITER || header_len - hp < 2) return std::nullopt;
    const unsigned width = header[hp];
    const unsigned parameter = header[hp + 1];
    uint64_t total = 0;
    // The planes must hold exactly count values of width bytes, with the product checked for
    // overflow; width 0 is rejected.
    if (__builtin_mul_overflow(*count, uint64_t{width}, &total) || total != rest_len || width == 0) return std::nullopt;
    if (mode == MODE_RAW) {
        append(out, rest, rest_len);
        return out;
    }
    Bytes joined;
    unplanes(rest, rest_len, width, joined);

    switch (mode) {
        case MODE_SCALED: {
            // scaled handles widths up to 8 only. A wider value with power 0 passes through joined
            // as is.
            if (parameter != 0 && width > 8) return std::nullopt;
            const Bytes v = parameter ? scaled(joined.data(), joined.size(), width, parameter, false) : joined;
            append(out, v.data(), v.size());
            return out;
        }
        case MODE_SCALED_DELTAS: {
            if (width > 8) return std::nullopt;
            Bytes v = undeltas(joined.data(), joined.size(), width);
            if (parameter) v = scaled(v.data(), v.size(), width, parameter, false);
            append(out, v.data(), v.size());
            return out;
        }
        case MODE_DECIMAL_DELTAS: {
            // Decimal deltas are always taken over 8-byte integers.
            const Bytes ints = undeltas(joined.data(), joined.size(), 8);
            const Bytes v = undecimal(ints.data(), ints.size(), parameter);
            append(out, v.data(), v.size());
            return out;
        }
        default:
            break;
    }
    // Dictionary indices.
    uint8_t writer = WRITER_GENERIC;
    if (mode == MODE_INDICES_WRITER) {
        if (header_len - hp < 3 || header[hp + 2] > WRITER_DUCKDB) return std::nullopt;
        writer = header[hp + 2];
    }
    if (parameter > 32) return std::nullopt;
    std::vector<uint32_t> indices(static_cast<size_t>(*count));
    for (size_t i = 0; i < indices.size(); ++i) {
        uint32_t v = 0;
        // Rebuilds each index little-endian from its width bytes.
        for (unsigned b = 0; b < width; ++b) v |= uint32_t{joined[i * width + b]} << (8 * (b % 4));
        indices[i] = v;
    }
    // The output is the bit-width byte followed by runs re-encoded in the recorded writer style,
    // which model_indices checked reproduces the original bytes.
    out.push_back(static_cast<uint8_t>(parameter));
    const Bytes runs = *rle_encode_as(writer, indices, parameter);
    append(out, runs.data(), runs.size());
    return out;
}

}  // namespace zarn::parquet
