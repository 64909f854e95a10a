// The context-mixing coder; see cm.h for the shape of the model.
//
// Every step here is mirrored bit for bit by the decoder, so the arithmetic
// is pinned down: hashes, probabilities and weights wrap at 32 bits (done in
// unsigned types, since signed overflow is undefined), shifts of signed
// values are arithmetic (defined since C++20), and the only 64-bit sum is the
// mixers' dot product.
#include "cm.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "error.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace zarn::cm {

const std::array<std::array<uint8_t, 4>, 256> NEX = {{
    {1, 2, 0, 0}, {3, 5, 1, 0}, {4, 6, 0, 1}, {7, 10, 2, 0},
    {8, 12, 1, 1}, {9, 13, 1, 1}, {11, 14, 0, 2}, {15, 19, 3, 0},
    {16, 23, 2, 1}, {17, 24, 2, 1}, {18, 25, 2, 1}, {20, 27, 1, 2},
    {21, 28, 1, 2}, {22, 29, 1, 2}, {26, 30, 0, 3}, {31, 33, 4, 0},
    {32, 35, 3, 1}, {32, 35, 3, 1}, {32, 35, 3, 1}, {32, 35, 3, 1},
    {34, 37, 2, 2}, {34, 37, 2, 2}, {34, 37, 2, 2}, {34, 37, 2, 2},
    {34, 37, 2, 2}, {34, 37, 2, 2}, {36, 39, 1, 3}, {36, 39, 1, 3},
    {36, 39, 1, 3}, {36, 39, 1, 3}, {38, 40, 0, 4}, {41, 43, 5, 0},
    {42, 45, 4, 1}, {42, 45, 4, 1}, {44, 47, 3, 2}, {44, 47, 3, 2},
    {46, 49, 2, 3}, {46, 49, 2, 3}, {48, 51, 1, 4}, {48, 51, 1, 4},
    {50, 52, 0, 5}, {53, 43, 6, 0}, {54, 57, 5, 1}, {54, 57, 5, 1},
    {56, 59, 4, 2}, {56, 59, 4, 2}, {58, 61, 3, 3}, {58, 61, 3, 3},
    {60, 63, 2, 4}, {60, 63, 2, 4}, {62, 65, 1, 5}, {62, 65, 1, 5},
    {50, 66, 0, 6}, {67, 55, 7, 0}, {68, 57, 6, 1}, {68, 57, 6, 1},
    {70, 73, 5, 2}, {70, 73, 5, 2}, {72, 75, 4, 3}, {72, 75, 4, 3},
    {74, 77, 3, 4}, {74, 77, 3, 4}, {76, 79, 2, 5}, {76, 79, 2, 5},
    {62, 81, 1, 6}, {62, 81, 1, 6}, {64, 82, 0, 7}, {83, 69, 8, 0},
    {84, 71, 7, 1}, {84, 71, 7, 1}, {86, 73, 6, 2}, {86, 73, 6, 2},
    {44, 59, 5, 3}, {44, 59, 5, 3}, {58, 61, 4, 4}, {58, 61, 4, 4},
    {60, 49, 3, 5}, {60, 49, 3, 5}, {76, 89, 2, 6}, {76, 89, 2, 6},
    {78, 91, 1, 7}, {78, 91, 1, 7}, {80, 92, 0, 8}, {93, 69, 9, 0},
    {94, 87, 8, 1}, {94, 87, 8, 1}, {96, 45, 7, 2}, {96, 45, 7, 2},
    {48, 99, 2, 7}, {48, 99, 2, 7}, {88, 101, 1, 8}, {88, 101, 1, 8},
    {80, 102, 0, 9}, {103, 69, 10, 0}, {104, 87, 9, 1}, {104, 87, 9, 1},
    {106, 57, 8, 2}, {106, 57, 8, 2}, {62, 109, 2, 8}, {62, 109, 2, 8},
    {88, 111, 1, 9}, {88, 111, 1, 9}, {80, 112, 0, 10}, {113, 85, 11, 0},
    {114, 87, 10, 1}, {114, 87, 10, 1}, {116, 57, 9, 2}, {116, 57, 9, 2},
    {62, 119, 2, 9}, {62, 119, 2, 9}, {88, 121, 1, 10}, {88, 121, 1, 10},
    {90, 122, 0, 11}, {123, 85, 12, 0}, {124, 97, 11, 1}, {124, 97, 11, 1},
    {126, 57, 10, 2}, {126, 57, 10, 2}, {62, 129, 2, 10}, {62, 129, 2, 10},
    {98, 131, 1, 11}, {98, 131, 1, 11}, {90, 132, 0, 12}, {133, 85, 13, 0},
    {134, 97, 12, 1}, {134, 97, 12, 1}, {136, 57, 11, 2}, {136, 57, 11, 2},
    {62, 139, 2, 11}, {62, 139, 2, 11}, {98, 141, 1, 12}, {98, 141, 1, 12},
    {90, 142, 0, 13}, {143, 95, 14, 0}, {144, 97, 13, 1}, {144, 97, 13, 1},
    {68, 57, 12, 2}, {68, 57, 12, 2}, {62, 81, 2, 12}, {62, 81, 2, 12},
    {98, 147, 1, 13}, {98, 147, 1, 13}, {100, 148, 0, 14}, {149, 95, 15, 0},
    {150, 107, 14, 1}, {150, 107, 14, 1}, {108, 151, 1, 14}, {108, 151, 1, 14},
    {100, 152, 0, 15}, {153, 95, 16, 0}, {154, 107, 15, 1}, {108, 155, 1, 15},
    {100, 156, 0, 16}, {157, 95, 17, 0}, {158, 107, 16, 1}, {108, 159, 1, 16},
    {100, 160, 0, 17}, {161, 105, 18, 0}, {162, 107, 17, 1}, {108, 163, 1, 17},
    {110, 164, 0, 18}, {165, 105, 19, 0}, {166, 117, 18, 1}, {118, 167, 1, 18},
    {110, 168, 0, 19}, {169, 105, 20, 0}, {170, 117, 19, 1}, {118, 171, 1, 19},
    {110, 172, 0, 20}, {173, 105, 21, 0}, {174, 117, 20, 1}, {118, 175, 1, 20},
    {110, 176, 0, 21}, {177, 105, 22, 0}, {178, 117, 21, 1}, {118, 179, 1, 21},
    {110, 180, 0, 22}, {181, 115, 23, 0}, {182, 117, 22, 1}, {118, 183, 1, 22},
    {120, 184, 0, 23}, {185, 115, 24, 0}, {186, 127, 23, 1}, {128, 187, 1, 23},
    {120, 188, 0, 24}, {189, 115, 25, 0}, {190, 127, 24, 1}, {128, 191, 1, 24},
    {120, 192, 0, 25}, {193, 115, 26, 0}, {194, 127, 25, 1}, {128, 195, 1, 25},
    {120, 196, 0, 26}, {197, 115, 27, 0}, {198, 127, 26, 1}, {128, 199, 1, 26},
    {120, 200, 0, 27}, {201, 115, 28, 0}, {202, 127, 27, 1}, {128, 203, 1, 27},
    {120, 204, 0, 28}, {205, 125, 29, 0}, {206, 127, 28, 1}, {128, 207, 1, 28},
    {130, 208, 0, 29}, {209, 125, 30, 0}, {210, 137, 29, 1}, {138, 211, 1, 29},
    {130, 212, 0, 30}, {213, 125, 31, 0}, {214, 137, 30, 1}, {138, 215, 1, 30},
    {130, 216, 0, 31}, {217, 125, 32, 0}, {218, 137, 31, 1}, {138, 219, 1, 31},
    {130, 220, 0, 32}, {221, 125, 33, 0}, {222, 137, 32, 1}, {138, 223, 1, 32},
    {130, 224, 0, 33}, {225, 125, 34, 0}, {226, 137, 33, 1}, {138, 227, 1, 33},
    {130, 228, 0, 34}, {229, 125, 35, 0}, {230, 137, 34, 1}, {138, 231, 1, 34},
    {130, 232, 0, 35}, {233, 125, 36, 0}, {234, 137, 35, 1}, {138, 235, 1, 35},
    {130, 236, 0, 36}, {237, 125, 37, 0}, {238, 137, 36, 1}, {138, 239, 1, 36},
    {130, 240, 0, 37}, {241, 135, 38, 0}, {242, 137, 37, 1}, {138, 243, 1, 37},
    {140, 244, 0, 38}, {245, 135, 39, 0}, {246, 69, 38, 1}, {80, 247, 1, 38},
    {140, 248, 0, 39}, {249, 135, 40, 0}, {250, 69, 39, 1}, {80, 251, 1, 39},
    {140, 252, 0, 40}, {249, 135, 41, 0}, {250, 69, 40, 1}, {80, 251, 1, 40},
    {140, 252, 0, 41}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0},
}};

namespace {

// stretch(p) = ln(p / (1 - p)), the inverse of squash, for 12-bit p.
constexpr std::array<int16_t, 4096> make_stretch() {
    std::array<int16_t, 4096> t{};
    int32_t pi = 0;
    for (int32_t x = -2047; x <= 2047; ++x) {
        const int32_t v = squash::at(x);
        for (int32_t j = pi; j <= v; ++j) t[static_cast<size_t>(j)] = static_cast<int16_t>(x);
        pi = v + 1;
    }
    for (int32_t j = pi; j < 4096; ++j) t[static_cast<size_t>(j)] = 2047;
    return t;
}

// squash over the stretched range that is not clamped, -2047 to 2047.
constexpr std::array<int16_t, 4095> make_squash() {
    std::array<int16_t, 4095> t{};
    for (int32_t d = -2047; d <= 2047; ++d) t[static_cast<size_t>(d + 2047)] = static_cast<int16_t>(squash::at(d));
    return t;
}

// Adaptation rates of the state maps by hit count: fast at first, then
// slowing to 1/count.
constexpr std::array<uint32_t, 1024> make_dt() {
    std::array<uint32_t, 1024> t{};
    for (uint32_t i = 0; i < 1024; ++i) t[i] = 16384 / (2 * i + 3);
    return t;
}

constexpr std::array<int16_t, 4096> STRETCH = make_stretch();
constexpr std::array<int16_t, 4095> SQUASH = make_squash();
constexpr std::array<uint32_t, 1024> DT = make_dt();

inline int32_t stretch(uint32_t p) { return STRETCH[p]; }
inline int32_t squash_fast(int32_t d) {
    if (d > 2047) return 4095;
    if (d < -2047) return 0;
    return SQUASH[static_cast<size_t>(d + 2047)];
}

// Initial state map entry: the state's own counts as a probability (22 bits,
// with a half count of each symbol added), hit count 0.
constexpr uint32_t initial_entry(size_t s) {
    const uint32_t zeros = NEX[s][2], ones = NEX[s][3];
    return ((2 * ones + 1) * (uint32_t{1} << 22) / (2 * (zeros + ones + 1))) << 10;
}

// One step of a state map entry towards bit y: the probability moves by its
// error times a rate that falls with the hit count, and the count grows up to
// 1023. `target` is y << 22.
inline uint32_t train(uint32_t t, uint32_t target) {
    const uint32_t n = t & 1023;
    const int32_t err = static_cast<int32_t>(target) - static_cast<int32_t>(t >> 10);
    // The product may leave the signed 32-bit range; only its low 32 bits count.
    const uint32_t step = static_cast<uint32_t>(err >> 3) * DT[n];
    return t + (step & 0xFFFFFC00u) + (n != 1023);
}

// Both mixers' dot products over the same inputs, each summed exactly in
// 64 bits and scaled back to 16 fraction bits.
inline void dot2(const int32_t* w1, const int32_t* w2, const int32_t* x, int32_t& d1, int32_t& d2) {
    int64_t s1 = 0, s2 = 0;
    for (size_t i = 0; i < kInputs; ++i) {
        const int64_t xi = x[i];
        s1 += w1[i] * xi;
        s2 += w2[i] * xi;
    }
    d1 = static_cast<int32_t>(s1 >> 16);
    d2 = static_cast<int32_t>(s2 >> 16);
}

// Each mixer input fits 16 bits (|x| <= 2047) and so does the error
// (|err| <= 4095 * 7), so the products are exact in 32 bits.
inline void train_row(int32_t* w, const int32_t* x, int32_t err) {
#if defined(__SSE2__)
    // x as 16-bit pairs (x, sign) times (err, 0): exactly x * err per lane.
    const __m128i e = _mm_set1_epi32(err & 0xFFFF);
    const __m128i round = _mm_set1_epi32(0x8000);
    for (size_t i = 0; i < kRowStride; i += 4) {
        const __m128i xv = _mm_load_si128(reinterpret_cast<const __m128i*>(x + i));
        const __m128i d = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(xv, e), round), 16);
        __m128i* wp = reinterpret_cast<__m128i*>(w + i);
        _mm_store_si128(wp, _mm_add_epi32(_mm_load_si128(wp), d));
    }
#else
    for (size_t i = 0; i < kRowStride; ++i) {
        const int32_t d = (x[i] * err + 0x8000) >> 16;
        w[i] = static_cast<int32_t>(static_cast<uint32_t>(w[i]) + static_cast<uint32_t>(d));
    }
#endif
}

inline uint16_t apm_step(uint16_t t, int32_t g) {
    return static_cast<uint16_t>(t + ((g - t) >> 7));
}

uint16_t apm_initial(size_t j) {
    return static_cast<uint16_t>(squash::at((static_cast<int32_t>(j) - 16) * 128) * 16);
}

constexpr size_t kApm2Rows = 65536;
constexpr size_t kApmRow = 33;

// A fresh match shorter than this many bytes is not taken.
constexpr uint32_t kMinMatch = 7;
// Match lengths act alike from 32 on (every use saturates there: the state
// map index at 31, the length class at 32, the match context at 15), so the
// backward check of a candidate stops at 32 agreeing bytes. This keeps the
// work per byte small whatever the data, and changes no coded bit.
constexpr uint32_t kVerify = 32;
constexpr uint32_t kMaxLen = 65535;

// The binary arithmetic coder: [x1, x2] narrows by each bit's probability
// and leading bytes leave once x1 and x2 agree on them.
class Encoder {
public:
    explicit Encoder(Bytes& out) : out_(out) {}

    void code(int y, int p) {
        const uint32_t xmid = x1_ + ((x2_ - x1_) >> 12) * static_cast<uint32_t>(p);
        if (y) x2_ = xmid;
        else x1_ = xmid + 1;
        while (((x1_ ^ x2_) >> 24) == 0) {
            out_.push_back(static_cast<uint8_t>(x2_ >> 24));
            x1_ <<= 8;
            x2_ = (x2_ << 8) | 255;
        }
    }

    void flush() { append_u32be(x1_); }

private:
    void append_u32be(uint32_t v) {
        const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                              static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
        out_.insert(out_.end(), b, b + 4);
    }

    Bytes& out_;
    uint32_t x1_ = 0;
    uint32_t x2_ = 0xFFFFFFFFu;
};

class Decoder {
public:
    explicit Decoder(std::span<const uint8_t> in) : in_(in) {
        for (int i = 0; i < 4; ++i) x_ = (x_ << 8) | next();
    }

    int bit(int p) {
        const uint32_t xmid = x1_ + ((x2_ - x1_) >> 12) * static_cast<uint32_t>(p);
        const int y = x_ <= xmid;
        if (y) x2_ = xmid;
        else x1_ = xmid + 1;
        while (((x1_ ^ x2_) >> 24) == 0) {
            x1_ <<= 8;
            x2_ = (x2_ << 8) | 255;
            x_ = (x_ << 8) | next();
        }
        return y;
    }

    // A payload that the encoder wrote is read exactly to its end; one that
    // runs this far past it is damaged, and the bytes it would still give
    // can only fail their checksum.
    bool exhausted() const { return over_ > OVERREAD_SLACK; }

private:
    static constexpr size_t OVERREAD_SLACK = 64;

    // Past the end of the payload the coder reads zeros.
    uint32_t next() {
        if (pos_ < in_.size()) return in_[pos_++];
        ++over_;
        return 0;
    }

    std::span<const uint8_t> in_;
    size_t pos_ = 0;
    size_t over_ = 0;  // zeros read past the end
    uint32_t x1_ = 0;
    uint32_t x2_ = 0xFFFFFFFFu;
    uint32_t x_ = 0;
};

}  // namespace

size_t model_bytes(uint64_t n) {
    const unsigned b = table_bits(n);
    return (kContexts << (b + 4)) + 64 + (size_t{4} << b) + kApm2Rows * kApmRow * 2 + sizeof(Predictor);
}

uint32_t match_slot(const uint8_t* p, unsigned bits) {
    uint32_t v = 0;
    for (int i = 0; i < 6; ++i) v = (v + p[i]) * K2 + K2;
    const uint32_t anchor = v + p[6] + 1;
    return (anchor ^ (anchor >> 16)) & ((uint32_t{1} << bits) - 1);
}

// ---------------------------------------------------------------- Histories

ZeroBlock::ZeroBlock(size_t size, bool huge) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr size_t kHuge = size_t{2} << 20;
    if (huge && size >= kHuge) {
        map_len_ = size + kHuge;
        map_ = ::mmap(nullptr, map_len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map_ == MAP_FAILED) {
            map_ = nullptr;
            throw std::bad_alloc();
        }
        const uintptr_t a = reinterpret_cast<uintptr_t>(map_);
        data_ = static_cast<uint8_t*>(map_) + ((kHuge - (a & (kHuge - 1))) & (kHuge - 1));
        ::madvise(data_, size, MADV_HUGEPAGE);  // only a hint; failure is harmless
        return;
    }
#endif
    map_ = std::calloc(size + 64, 1);
    if (!map_) throw std::bad_alloc();
    const uintptr_t a = reinterpret_cast<uintptr_t>(map_);
    data_ = static_cast<uint8_t*>(map_) + ((64 - (a & 63)) & 63);
}

ZeroBlock::~ZeroBlock() {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (map_len_) {
        ::munmap(map_, map_len_);
        return;
    }
#endif
    std::free(map_);
}

Histories::Histories(unsigned bits, bool huge)
    : mem_(kContexts << (bits + 4), huge), bits_(bits), mask_((uint32_t{1} << bits) - 1) {}

inline void Histories::prefetch(size_t k, uint32_t key) const {
    __builtin_prefetch(mem_.data() + (k << (bits_ + 4)) + (size_t{f(key) & mask_} << 4));
}

inline uint8_t* Histories::find(size_t k, uint32_t key) {
    const uint32_t i = f(key) & mask_;
    const uint8_t check = static_cast<uint8_t>(key >> 24);
    uint8_t* t = table(k);
    uint8_t* b0 = t + (size_t{i} << 4);
    if (b0[0] == check) return b0;
    uint8_t* b1 = t + (size_t{i ^ 1} << 4);
    if (b1[0] == check) return b1;
    uint8_t* b2 = t + (size_t{i ^ 2} << 4);
    if (b2[0] == check) return b2;
    // Replace the bucket whose first node has seen the least.
    uint8_t* victim = b0;
    if (b1[1] < victim[1]) victim = b1;
    if (b2[1] < victim[1]) victim = b2;
    std::memset(victim, 0, 16);
    victim[0] = check;
    return victim;
}

// ---------------------------------------------------------------- Predictor

Predictor::Predictor(uint64_t n, const uint8_t* history)
    // From 64 KiB on a chunk touches every page of its tables many times;
    // below, a short chunk touches few of the smallest tables' pages.
    : hist_(table_bits(n), n >= 65536),
      bytes_(history),
      apm2_mem_(kApm2Rows * kApmRow * sizeof(uint16_t), true),
      match_mem_(sizeof(uint32_t) << table_bits(n), n >= 65536),
      apm2_(reinterpret_cast<uint16_t*>(apm2_mem_.data())),
      match_(reinterpret_cast<uint32_t*>(match_mem_.data())) {
    ZARN_ASSERT(n <= 0xFFFFFFFFu, "cm: chunk too long");
    for (size_t k = 0; k < kContexts; ++k)
        for (size_t s = 0; s < 256; ++s) sm_[k][s] = initial_entry(s);
    for (auto& e : msm_) e = uint32_t{1} << 31;
    uint16_t row[kApmRow];
    for (size_t j = 0; j < kApmRow; ++j) row[j] = apm_initial(j);
    for (size_t r = 0; r < 256; ++r) std::memcpy(apm1_ + r * kApmRow, row, sizeof row);
    for (size_t r = 0; r < kApm2Rows; ++r) std::memcpy(apm2_ + r * kApmRow, row, sizeof row);
    const uint32_t h = (c4_ & 0xFFFFFF) * K2 ^ 81 * K1;
    apm_hash_ = h ^ (h >> 15);
    x_[12] = 256;
    rebucket(0);
    read_contexts();
    predict();
}

inline void Predictor::rebucket(uint32_t base) {
    uint32_t key[kContexts];
    for (size_t k = 0; k < kContexts; ++k) {
        key[k] = this->key(k, base);
        hist_.prefetch(k, key[k]);
    }
    for (size_t k = 0; k < kContexts; ++k) bucket_[k] = hist_.find(k, key[k]);
}

// The first node of fresh buckets, after a nibble or byte boundary.
inline void Predictor::read_contexts() {
    slot_ = 1;
    for (size_t k = 0; k < kContexts; ++k) {
        const uint8_t s = bucket_[k][1];
        state_[k] = s;
        x_[k] = stretch(sm_[k][s] >> 20);
    }
}

inline void Predictor::predict() {
    uint32_t cls = 0;
    if (len_ > 0 && ((expected_ + 256) >> (8 - bits_)) == c0_) {
        const uint32_t e = (expected_ >> (7 - bits_)) & 1;
        match_idx_ = static_cast<int>(std::min(len_, 31u) * 2 + e);
        x_[11] = stretch(msm_[match_idx_] >> 20);
        cls = len_ < 16 ? 1 : len_ < 32 ? 2 : 3;
    } else {
        // The byte left the predicted path: no match until the next byte.
        len_ = 0;
        match_idx_ = -1;
        x_[11] = 0;
    }

    row1_ = w1_[c0_ + 256 * cls];
    row2_ = w2_[c4_ & 255];
    int32_t d1, d2;
    dot2(row1_, row2_, x_, d1, d2);
    pr1_ = squash_fast(d1);
    pr2_ = squash_fast(d2);
    const int32_t pr = squash_fast(static_cast<int32_t>(static_cast<uint32_t>(d1) + static_cast<uint32_t>(d2)) >> 1);

    const int32_t s = stretch(static_cast<uint32_t>(pr));
    const uint32_t aj = static_cast<uint32_t>((s >> 7) + 16);
    const int32_t aw = s & 127;
    a1_ = apm1_ + c0_ * kApmRow + aj;
    a2_ = apm2_ + ((c0_ ^ apm_hash_) & 0xFFFF) * kApmRow + aj;
    const int32_t a1 = ((128 - aw) * a1_[0] + aw * a1_[1]) >> 11;
    const int32_t a2 = ((128 - aw) * a2_[0] + aw * a2_[1]) >> 11;
    p_ = (a1 + 3 * a2 + 2) >> 2;

    // The next bit's APM 2 row is one of two neighbours (three cache lines);
    // fetch them while this bit is coded.
    if (bits_ < 7) {
        const uint32_t r = ((2 * c0_) ^ apm_hash_) & 0xFFFE;
        const uint8_t* a = reinterpret_cast<const uint8_t*>(apm2_ + r * kApmRow);
        __builtin_prefetch(a);
        __builtin_prefetch(a + 64);
        __builtin_prefetch(a + 128);
    }
}

inline uint32_t Predictor::key(size_t k, uint32_t base) const {
    return h_[k] * K2 ^ (base + 4096 * static_cast<uint32_t>(k)) * K1;
}

void Predictor::update(int y) {
    // Mixers and APMs learn from the inputs of this bit before the context
    // loop below replaces them with the next bit's.
    const uint32_t target = static_cast<uint32_t>(y) << 22;
    if (match_idx_ >= 0) msm_[match_idx_] = train(msm_[match_idx_], target);
    train_row(row1_, x_, ((y << 12) - pr1_) * 7);
    train_row(row2_, x_, ((y << 12) - pr2_) * 7);
    const int32_t g = y * 65662;
    a1_[0] = apm_step(a1_[0], g);
    a1_[1] = apm_step(a1_[1], g);
    a2_[0] = apm_step(a2_[0], g);
    a2_[1] = apm_step(a2_[1], g);

    c0_ = 2 * c0_ + static_cast<uint32_t>(y);
    ++bits_;

    const uint32_t slot = slot_;
    if ((bits_ & 3) != 0) {
        // Inside a nibble the next node is a child of this one, in the same
        // bucket: update and read in one pass.
        const uint32_t next = 2 * slot + static_cast<uint32_t>(y);
        slot_ = next;
#pragma GCC unroll 11
        for (size_t k = 0; k < kContexts; ++k) {
            uint8_t* b = bucket_[k];
            const uint8_t s = state_[k];
            sm_[k][s] = train(sm_[k][s], target);
            b[slot] = NEX[s][static_cast<size_t>(y)];
            const uint8_t s2 = b[next];
            state_[k] = s2;
            x_[k] = stretch(sm_[k][s2] >> 20);
        }
    } else {
        for (size_t k = 0; k < kContexts; ++k) {
            const uint8_t s = state_[k];
            sm_[k][s] = train(sm_[k][s], target);
            bucket_[k][slot] = NEX[s][static_cast<size_t>(y)];
        }
        if (bits_ == 8) {
            end_byte(c0_ & 255);
            c0_ = 1;
            bits_ = 0;
            rebucket(0);
        } else {
            rebucket(c0_);
        }
        read_contexts();
    }
    predict();

    // The buckets of the next nibble or byte depend on the bit about to be
    // coded: start fetching those of the likelier bit now.
    if (bits_ == 3) {
        const uint32_t base = 2 * c0_ + (p_ >= 2048);
        for (size_t k = 0; k < kContexts; ++k) hist_.prefetch(k, key(k, base));
    } else if (bits_ == 7) {
        speculate((2 * c0_ + (p_ >= 2048)) & 255);
    }
}

// The contexts of orders 1 to 8, words, column and keys after byte c, from
// the state before c. With Commit the state moves on; without, nothing
// changes and only h[] is filled (a guess at the next byte, for prefetching).
template <bool Commit>
inline void Predictor::byte_contexts(uint32_t c, uint32_t* h) {
    const uint64_t L = pos_ + 1;
    const uint32_t c4 = (c4_ << 8) | c;
    const uint32_t c8 = (c8_ << 8) | (c4_ >> 24);

    // Words: letters and digits, case folded.
    const uint32_t lc = c - 'A' < 26 ? c + 32 : c;
    uint32_t W = 0, word = word_, prev_word = prev_word_;
    if (lc - 'a' < 26 || c - '0' < 10) {
        word = f(word * K2 ^ (lc + 1) * K1);
        W = word * K2;
    } else if (word != 0) {
        prev_word = word;
        word = 0;
    }

    // Quoted strings, and the last one before a colon as a JSON-like key.
    bool in_str = in_str_;
    uint32_t str_hash = str_hash_, key_hash = key_hash_;
    if (c == '"') {
        in_str = !in_str;
        if (in_str) str_hash = 0;
    } else if (in_str) {
        str_hash = f(str_hash * K2 ^ (c + 1) * K1);
    } else if (c == ':') {
        key_hash = str_hash;
    }

    h[0] = c;
    h[1] = c4 & 0xFFFF;
    h[2] = c4 & 0xFFFFFF;
    h[3] = f(c4 * K2 ^ 4 * K1);
    h[4] = f(c4 * K2 ^ (c8 & 0xFFFF) * K1);
    h[5] = f(W ^ c * K1);
    h[6] = f(f(c4 * K2 ^ c8 * K1) * K2 ^ 8 * K1);

    // Column, and the byte at the same column of the line above. Only bytes
    // before c are read (c itself when a line holds nothing but c), so a
    // guess never reads a byte the decoder has not written.
    uint64_t column, line_start = line_start_, prev_line_start = prev_line_start_;
    uint32_t above = 256;
    if (c == '\n') {
        prev_line_start = line_start;
        line_start = L;
        column = 0;
        if (prev_line_start < L) above = prev_line_start == pos_ ? c : bytes_[prev_line_start];
    } else {
        column = L - line_start;
        if (prev_line_start + column < line_start) above = bytes_[prev_line_start + column];
    }
    const uint32_t col = static_cast<uint32_t>(std::min<uint64_t>(column, 255));
    h[7] = f(f(above * K1 ^ col * K2) * K2 ^ c * K1);

    h[8] = f(f(prev_word * K1 ^ W) * K2 ^ 136 * K1);
    h[9] = f(f(key_hash * K2 ^ (c4 & 0xFFFF) * K1) * K2 ^ 153 * K1);

    if constexpr (Commit) {
        pos_ = L;
        c4_ = c4;
        c8_ = c8;
        word_ = word;
        prev_word_ = prev_word;
        in_str_ = in_str;
        str_hash_ = str_hash;
        key_hash_ = key_hash;
        line_start_ = line_start;
        prev_line_start_ = prev_line_start;
    }
}

void Predictor::speculate(uint32_t c) {
    uint32_t h[kContexts];
    byte_contexts<false>(c, h);
    for (size_t k = 0; k + 1 < kContexts; ++k) hist_.prefetch(k, h[k] * K2 ^ (4096 * static_cast<uint32_t>(k)) * K1);
    if (pos_ + 1 >= kMinMatch) {
        uint8_t last[kMinMatch];
        std::memcpy(last, bytes_ + pos_ + 1 - kMinMatch, kMinMatch - 1);
        last[kMinMatch - 1] = static_cast<uint8_t>(c);
        __builtin_prefetch(match_ + match_slot(last, hist_.bits()));
    }
}

void Predictor::end_byte(uint32_t c) {
    byte_contexts<true>(c, h_);
    const uint64_t L = pos_;
    {
        const uint32_t h = (c4_ & 0xFFFFFF) * K2 ^ 81 * K1;
        apm_hash_ = h ^ (h >> 15);
        const uint8_t* a = reinterpret_cast<const uint8_t*>(apm2_ + ((1 ^ apm_hash_) & 0xFFFF) * kApmRow);
        __builtin_prefetch(a);
        __builtin_prefetch(a + 64);
    }

    // Match model: follow the current match, or look for one whose last 7
    // bytes hash alike and check backwards that it really agrees.
    if (len_ > 0 && ptr_ < L && bytes_[ptr_] == c) {
        ++ptr_;
        len_ = std::min(len_ + 1, kMaxLen);
    } else {
        len_ = 0;
    }
    if (L >= kMinMatch) {
        const uint32_t i = match_slot(bytes_ + L - kMinMatch, hist_.bits());
        if (len_ == 0) {
            const uint64_t q = match_[i];
            if (q != 0 && q < L) {
                const uint64_t limit = std::min<uint64_t>(q, kVerify);
                uint32_t count = 0;
                while (count < limit && bytes_[q - 1 - count] == bytes_[L - 1 - count]) ++count;
                if (count >= kMinMatch) {
                    ptr_ = q;
                    len_ = count;
                }
            }
        }
        match_[i] = static_cast<uint32_t>(L);
    }
    expected_ = len_ > 0 ? bytes_[ptr_] : 0;
    h_[10] = f(f(expected_ * K2 ^ std::min(len_, 15u) * K1) * K2 ^ (c + 43520) * K1);
}

// ---------------------------------------------------------------- coding

void encode(std::span<const uint8_t> in, Bytes& out) {
    auto model = std::make_unique<Predictor>(in.size(), in.data());
    Encoder coder(out);
    for (const uint8_t c : in) {
        for (int b = 7; b >= 0; --b) {
            const int y = (c >> b) & 1;
            coder.code(y, model->p());
            model->update(y);
        }
    }
    coder.flush();
}

bool decode(std::span<const uint8_t> payload, std::span<uint8_t> out) {
    auto model = std::make_unique<Predictor>(out.size(), out.data());
    Decoder coder(payload);
    for (uint8_t& dst : out) {
        if (coder.exhausted()) return false;
        uint32_t c = 0;
        for (int b = 0; b < 7; ++b) {
            const int y = coder.bit(model->p());
            c = (c << 1) | static_cast<uint32_t>(y);
            model->update(y);
        }
        // The model reads the finished byte from the output as it ends it.
        const int y = coder.bit(model->p());
        dst = static_cast<uint8_t>((c << 1) | static_cast<uint32_t>(y));
        model->update(y);
    }
    return true;
}

}  // namespace zarn::cm
