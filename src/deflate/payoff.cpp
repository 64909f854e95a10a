#include "payoff.h"

#include <algorithm>

#include "../deflate.h"
#include "../lib/coded.h"

namespace zarn::deflate {

namespace {

uint64_t max_coded(View bytes) {
    Bytes out;
    compress_max_from(bytes.data(), bytes.size(), 0, false, false, out);
    return out.size();
}

uint64_t add_saturating(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

uint64_t times_saturating(uint64_t a, uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

}  // namespace

Payoff::Payoff(View from, unsigned depth, bool alone) : from_(from), depth_(depth), alone_(alone) {
    reflate_.detection_per_byte = DETECTION_PER_BYTE;
    reflate_.detection_least = DETECTION_FREE;
    reflate_.most_per_byte = WORK_PER_STREAM_BYTE + WORK_PER_SAVED_BYTE;
    reflate_.most_least = WORK_FREE;
    reflate_.allow = [this](std::span<const uint8_t> plain, uint64_t consumed, uint64_t work) {
        return allow(plain, consumed, work);
    };
}

uint64_t Payoff::allow(View plain, uint64_t consumed, uint64_t work) {
    const uint64_t base = std::max(WORK_FREE, times_saturating(WORK_PER_STREAM_BYTE, consumed));
    // Streams that cost little are not measured: the measure would take a
    // fair share of what they cost.
    if (work <= base) return base;
    const std::optional<int64_t> s = saving(plain, consumed);
    // A record that cannot pay gets nothing, whatever it would cost.
    if (s && *s <= 0) return 0;
    // A record saves fewer bytes than its stream holds: as much as that
    // where its saving cannot be measured here.
    const uint64_t saved = s ? std::min<uint64_t>(static_cast<uint64_t>(*s), consumed) : consumed;
    return add_saturating(base, times_saturating(WORK_PER_SAVED_BYTE, saved));
}

std::optional<int64_t> Payoff::saving(View plain, uint64_t consumed) {
    if (!alone_ && (consumed < MEASURED_FROM || jpeg_signed(plain) ||
                    (depth_ + 1 <= MAX_NEST_DEPTH && is_container(plain.data(), plain.size()))))
        return std::nullopt;
    if (!saving_) {
        const View stream = from_.first(static_cast<size_t>(std::min<uint64_t>(consumed, from_.size())));
        saving_ = static_cast<int64_t>(max_coded(stream)) - static_cast<int64_t>(max_coded(plain));
    }
    return *saving_;
}

}  // namespace zarn::deflate
