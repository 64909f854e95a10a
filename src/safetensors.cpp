// Safetensors header reading and byte-plane transposition.
#include "safetensors.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "error.h"

namespace zarn::safetensors {

namespace {

// A length field above this is refused outright, which also keeps n + 8 far from overflow in
// tensors_typed.
constexpr uint64_t kMaxHeader = 104857600;  // 100 MiB
// skip_value fails once its depth passes this, so recursion on nested arrays and objects stays
// bounded whatever the header holds.
constexpr uint32_t kMaxDepth = 64;

bool is_ws(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Expects `c` after optional whitespace and moves past it.
bool expect(Json& j, uint8_t c) {
    if (!j.skip_ws() || j.data[j.pos] != c) return false;
    ++j.pos;
    return true;
}

// The body of one tensor object, from just past its "{".
std::optional<Typed> read_tensor(Json& j, std::string name, uint64_t h, size_t file_len) {
    // An empty object is refused: it cannot carry the required dtype and data_offsets members.
    if (!j.skip_ws() || j.data[j.pos] == '}') return std::nullopt;
    std::optional<std::string> dtype;
    std::optional<std::pair<uint64_t, uint64_t>> offsets;
    for (;;) {
        // Members may come in any order; unknown keys are skipped whole, and a repeated dtype or
        // data_offsets replaces the earlier one.
        auto key = j.string();
        if (!key || !expect(j, ':')) return std::nullopt;
        if (*key == "dtype") {
            dtype = j.string();
            if (!dtype) return std::nullopt;
        } else if (*key == "data_offsets") {
            // data_offsets must be an array of exactly two unsigned integers; a third element, a
            // sign or a fraction fails at the expected ',' or ']'.
            if (!expect(j, '[')) return std::nullopt;
            auto begin = j.number();
            if (!begin || !expect(j, ',')) return std::nullopt;
            auto end = j.number();
            if (!end || !expect(j, ']')) return std::nullopt;
            offsets = std::pair{*begin, *end};
        } else if (!j.skip_value(0)) {
            return std::nullopt;
        }
        if (!j.skip_ws()) return std::nullopt;
        if (j.data[j.pos] == ',') {
            ++j.pos;
            continue;
        }
        if (j.data[j.pos] != '}') return std::nullopt;
        ++j.pos;
        break;
    }
    if (!dtype || !offsets) return std::nullopt;
    auto [begin, end] = *offsets;
    // The offsets count from the first byte after the header, so h (the header length plus the
    // 8-byte length field) is added; both sums are checked for wrap first.
    if (begin > UINT64_MAX - h || end > UINT64_MAX - h) return std::nullopt;
    // begin == end is a zero-length tensor and is kept. With h = 108, offsets [0, 400] become
    // 108..508 and pass only when the file has at least 508 bytes.
    if (begin > end || end + h > file_len) return std::nullopt;
    Tensor t{std::move(name), begin + h, end + h, dtype_width(*dtype)};
    return Typed{std::move(t), std::move(*dtype)};
}

}  // namespace

uint64_t dtype_width(const std::string& d) {
    if (d == "BF16") return 2;
    if (d.size() != 3 || (d[0] != 'F' && d[0] != 'U' && d[0] != 'I')) return 1;
    if (d[1] == '1' && d[2] == '6') return 2;
    if (d[1] == '3' && d[2] == '2') return 4;
    if (d[1] == '6' && d[2] == '4') return 8;
    return 1;
}

bool Json::skip_ws() {
    while (pos < len && is_ws(data[pos])) ++pos;
    return pos < len;
}

std::optional<std::string> Json::string() {
    if (!skip_ws() || data[pos] != '"') return std::nullopt;
    size_t s = pos + 1;
    size_t i = s;
    while (i < len && data[i] != '"') i += data[i] == '\\' ? 2 : 1;
    if (i >= len) return std::nullopt;
    pos = i + 1;
    return std::string(reinterpret_cast<const char*>(data + s), i - s);
}

std::optional<uint64_t> Json::number() {
    if (!skip_ws()) return std::nullopt;
    uint64_t v = 0;
    size_t s = pos;
    while (pos < len && data[pos] >= '0' && data[pos] <= '9') {
        uint64_t d = data[pos] - '0';
        // Checked before multiplying: 18446744073709551615 is accepted, while 18446744073709551616
        // fails on its last digit.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
        ++pos;
    }
    // No digit at all, as with "-1", is refused; leading zeros are accepted.
    if (pos == s) return std::nullopt;
    return v;
}

bool Json::skip_value(uint32_t depth) {
    if (depth > kMaxDepth || !skip_ws()) return false;
    uint8_t c = data[pos];
    if (c == '"') return string().has_value();
    if (c == '[' || c == '{') {
        const uint8_t close = c == '[' ? ']' : '}';
        ++pos;
        if (!skip_ws()) return false;
        if (data[pos] == close) {
            ++pos;
            return true;
        }
        for (;;) {
            // Object members need a string key and a colon before the value; array elements go
            // straight to the value.
            if (c == '{' && !(string() && expect(*this, ':'))) return false;
            if (!skip_value(depth + 1) || !skip_ws()) return false;
            if (data[pos] == ',') {
                ++pos;
                continue;
            }
            if (data[pos] != close) return false;
            ++pos;
            return true;
        }
    }
    // Numbers, true, false and null are not checked for spelling: any nonempty run of bytes up to
    // whitespace, a comma or a closing bracket is accepted.
    size_t s = pos;
    while (pos < len && !is_ws(data[pos]) && data[pos] != ',' && data[pos] != ']' && data[pos] != '}') ++pos;
    return pos > s;
}

std::optional<std::vector<Typed>> tensors_typed(const uint8_t* data, size_t len) {
    if (len < 8) return std::nullopt;
    const uint64_t n = load_u64le(data);
    // Two bytes is the shortest header, "{}"; n + 8 > len means the header runs past the file.
    if (n < 2 || n > kMaxHeader || n + 8 > len) return std::nullopt;
    // The header must open with '{' at its first byte, with no whitespace before it.
    if (data[8] != '{') return std::nullopt;
    const uint64_t h = n + 8;
    // The cursor starts at 1, just past that brace; header bytes after the closing brace are never
    // read.
    Json j{data + 8, static_cast<size_t>(n), 1};

    std::vector<Typed> out;
    if (!j.skip_ws()) return std::nullopt;
    if (j.data[j.pos] == '}') return out;
    for (;;) {
        auto name = j.string();
        if (!name || !expect(j, ':')) return std::nullopt;
        // The metadata member is skipped whatever it holds and gives no tensor.
        if (*name == "__metadata__") {
            if (!j.skip_value(0)) return std::nullopt;
        } else {
            if (!expect(j, '{')) return std::nullopt;
            auto t = read_tensor(j, std::move(*name), h, len);
            if (!t) return std::nullopt;
            out.push_back(std::move(*t));
        }
        if (!j.skip_ws()) return std::nullopt;
        if (j.data[j.pos] == ',') {
            ++j.pos;
            continue;
        }
        if (j.data[j.pos] != '}') return std::nullopt;
        break;
    }

    // Ties are ordered by end, then header order, so that acceptance of a
    // zero-length tensor at another tensor's start never depends on the sort.
    std::stable_sort(out.begin(), out.end(), [](const Typed& a, const Typed& b) {
        if (a.first.start != b.first.start) return a.first.start < b.first.start;
        return a.first.end < b.first.end;
    });
    // Starts do not decrease after the sort, so each adjacent pair being disjoint makes every pair
    // disjoint: [0, 8) followed by [4, 12) is refused since 8 > 4.
    for (size_t i = 1; i < out.size(); ++i)
        if (out[i - 1].first.end > out[i].first.start) return std::nullopt;
    return out;
}

std::optional<std::vector<Tensor>> tensors(const uint8_t* data, size_t len) {
    auto typed = tensors_typed(data, len);
    if (!typed) return std::nullopt;
    std::vector<Tensor> out;
    out.reserve(typed->size());
    for (auto& t : *typed) out.push_back(std::move(t.first));
    return out;
}

void split(const uint8_t* data, size_t len, uint64_t width, Bytes& out) {
    ZARN_ASSERT(width >= 1, "safetensors: split needs a width of at least 1");
    const size_t w = static_cast<size_t>(width);
    // For width 2 and bytes a0 a1 b0 b1 c0, n = 2 and the planes appended are a0 b0 then a1 b1; c0
    // is dropped.
    const size_t n = len / w;
    if (n == 0) return;
    const size_t b = out.size();
    out.resize(b + n * w);
    uint8_t* o = out.data() + b;
    for (size_t j = 0; j < w; ++j) {
        uint8_t* plane = o + j * n;
        const uint8_t* src = data + j;
        for (size_t i = 0; i < n; ++i) plane[i] = src[i * w];
    }
}

bool join_into(const uint8_t* planes, size_t len, uint64_t width, Bytes& out) {
    if (width == 0 || len % width != 0) return false;
    const size_t w = static_cast<size_t>(width);
    const size_t n = len / w;
    // An empty buffer has no address to step through by plane.
    if (n == 0) return true;
    // Both checks come before the resize, so a false result leaves out untouched.
    const size_t at = out.size();
    out.resize(at + len);
    for (size_t j = 0; j < w; ++j) {
        const uint8_t* plane = planes + j * n;
        uint8_t* dst = out.data() + at + j;
        // The inverse of split: byte i of plane j returns to byte j of element i.
        for (size_t i = 0; i < n; ++i) dst[i * w] = plane[i];
    }
    return true;
}

std::optional<Bytes> join(const uint8_t* planes, size_t len, uint64_t width) {
    Bytes r;
    if (!join_into(planes, len, width, r)) return std::nullopt;
    return r;
}

double plane_bits(const uint8_t* data, size_t len, uint64_t width) {
    ZARN_ASSERT(width >= 1, "safetensors: plane_bits needs a width of at least 1");
    const uint64_t n = len / width;
    if (n == 0) return 0.0;
    // Every step-th element is sampled: up to 131071 elements step is 1; for n = 1000000, step =
    // 15 and m = 66667.
    const uint64_t step = n / 65536 > 1 ? n / 65536 : 1;
    const uint64_t m = (n + step - 1) / step;
    const double md = static_cast<double>(m);
    double per_byte = 0.0;
    for (uint64_t j = 0; j < width; ++j) {
        std::array<uint32_t, 256> counts{};
        // The highest index read is j + (m - 1) * step * width, below n * width, so the sampled
        // bytes stay within len.
        for (uint64_t k = 0; k < m; ++k) ++counts[data[j + k * step * width]];
        double h = 0.0;
        for (uint32_t c : counts)
            if (c) h += -static_cast<double>(c) * std::log2(static_cast<double>(c) / md);
        per_byte += h / md;
    }
    // The per-element bits of all planes, scaled to all n elements.
    return per_byte * static_cast<double>(n);
}

}  // namespace zarn::safetensors
