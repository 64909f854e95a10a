// What re-creating one stream may cost when its opening is weighed (a
// container compressed plainly at the max level or a weaker one;
// Budget::weighed in deflate/budget.h): work in proportion to the stream's
// bytes, more in proportion to the bytes its record is expected to save, and
// no engine at all for a record that cannot pay. Work is counted, never
// timed, so the decision is the same on every machine and at every worker
// count.
#pragma once

#include <cstdint>
#include <optional>

#include "../reflate/mod.h"
#include "records.h"

namespace zarn::deflate {

// Work (reflate's units, about a nanosecond each) that re-creating a stream
// may take per byte of the stream whatever its record saves: restoring it
// then runs at about 6 MB/s of stream bytes on one core, or faster.
inline constexpr uint64_t WORK_PER_STREAM_BYTE = 160;
// Work it may take besides per byte its record is expected to save.
inline constexpr uint64_t WORK_PER_SAVED_BYTE = 1024;
// Work that any stream may take without its saving being measured.
inline constexpr uint64_t WORK_FREE = uint64_t{1} << 20;
// Stream bytes from which the saving of a stream found in a container is
// measured: what a smaller one's record saves depends on the streams beside
// it (their plain bytes are coded together), which it does not show alone.
inline constexpr uint64_t MEASURED_FROM = uint64_t{64} << 10;
// Chain entries that detecting a stream's zlib parameters may visit per
// byte of the stream, and at least.
inline constexpr uint64_t DETECTION_PER_BYTE = 64;
inline constexpr uint64_t DETECTION_FREE = uint64_t{1} << 23;

class Payoff {
public:
    // For the stream that begins at the start of `from` (bytes may follow
    // it), found by a walk at `depth`. `alone` is true where the stream is
    // all a container holds and its plain bytes are kept as they are (an
    // image's pixels); otherwise plain bytes that would be packed as a JPEG
    // image or opened as a container at depth + 1 are not what the record
    // keeps, and small streams are coded beside others: neither saving is
    // measured.
    Payoff(View from, unsigned depth, bool alone);
    Payoff(const Payoff&) = delete;
    Payoff& operator=(const Payoff&) = delete;

    // The reflate engine's work budget, which calls back into this object.
    const reflate::WorkBudget& reflate() const { return reflate_; }
    // The work allowed to re-create the stream of `consumed` bytes whose
    // plain bytes are `plain`, known or estimated to take `work`: none for a
    // record that is measured and cannot pay.
    uint64_t allow(View plain, uint64_t consumed, uint64_t work);
    // The bytes a record of the stream is expected to save: the max level's
    // coding of the stream's own bytes less its coding of the plain bytes,
    // which is what a plain compression of the container keeps of each
    // (negative when the record cannot pay). Measured once; none where it
    // is not measured (see the constructor).
    std::optional<int64_t> saving(View plain, uint64_t consumed);
    // Whether the saving was measured and no record of the stream can pay.
    bool cannot_pay() const { return saving_ && *saving_ <= 0; }

private:
    View from_;
    unsigned depth_;
    bool alone_;
    std::optional<int64_t> saving_;
    reflate::WorkBudget reflate_;
};

}  // namespace zarn::deflate
