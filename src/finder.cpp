/*
 * Reads the window size from the environment, and prepares the hash table and the four token
 * streams that each block's parse starts from.
 */
#include "finder.h"

#include <cstdlib>

namespace zarn::finder {

size_t parse_window(const char* text) {
    if (text == nullptr) return kMaxWindow;
    const char* q = text;
    if (*q == '+') ++q;
    if (*q == '\0') return kMaxWindow;
    uint64_t v = 0;
    for (; *q; ++q) {
        if (*q < '0' || *q > '9') return kMaxWindow;
        const unsigned digit = static_cast<unsigned>(*q - '0');
        if (v > (UINT64_MAX - digit) / 10) return kMaxWindow;  // beyond 2^64 - 1: not a number
        v = v * 10 + digit;
    }
    // An explicit 0 becomes 1, so the window is never empty.
    if (v == 0) return 1;
    return static_cast<size_t>(std::min<uint64_t>(v, kMaxWindow));
}

size_t window_size() {
    // Read once per process, so later changes to ZARN_WINDOW have no effect.
    static const size_t w = parse_window(std::getenv("ZARN_WINDOW"));
    return w;
}

void TwoWayTable::reset(const uint8_t* src, size_t len) {
    if (!buckets_) buckets_.reset(new Bucket[kBuckets]);
    const uint32_t key = len >= 4 ? load_u32le(src) : 0;
    const Bucket init{key, 0, key, 0};
    std::fill(buckets_.get(), buckets_.get() + kBuckets, init);
}

void TokenStreams::begin(size_t n) {
    // tokens n, offsets 2n, extras n, literals n, each with its room behind
    const size_t need = 5 * n + 4 * kRoom;
    // The buffer only grows and smaller blocks reuse it; n = 1000 needs 5256 bytes.
    if (need > cap_) {
        buf_.reset(new uint8_t[need]);
        cap_ = need;
    }
    tok0_ = buf_.get();
    off0_ = tok0_ + n + kRoom;
    ext0_ = off0_ + 2 * n + kRoom;
    lit0_ = ext0_ + n + kRoom;
    tok_ = tok0_;
    off_ = off0_;
    ext_ = ext0_;
    lit_ = lit0_;
}

}  // namespace zarn::finder
