#include "base.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "../deflate.h"
#include "../format/checksum.h"
#include "../record/varint.h"
#include "coded.h"
#include "decompress.h"
#include "level.h"

namespace zarn {

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr unsigned kBucketShift = 22;  // votes are counted per 4 MiB of base
constexpr uint64_t kMaxRun = 64;       // fingerprints seen more often say nothing
constexpr uint64_t kMinVotes = 1024;   // 16 anchors that vote

// Base bytes that regions may use: everything but the last 64.
uint64_t usable_base(uint64_t base_len) { return base_len >= kBaseTail ? base_len - kBaseTail : 0; }

bool is_safetensors(std::span<const uint8_t> b) {
    if (b.size() < 9) return false;
    const uint64_t h = load_u64le(b.data());
    return h >= 2 && h <= 104857600 && h + 8 <= b.size() && b[8] == 0x7B;
}

// The anchors of the unit [s, s + l): a slice of the caller's (sorted by
// position), or computed here into `own`.
std::span<const ldm::Anchor> unit_anchors(std::span<const uint8_t> src, uint64_t s, uint64_t l,
                                          std::optional<std::span<const ldm::Anchor>> given,
                                          std::vector<ldm::Anchor>& own) {
    if (given) {
        auto by_pos = [](const ldm::Anchor& a, uint64_t p) { return a.pos < p; };
        auto lo = std::lower_bound(given->begin(), given->end(), s, by_pos);
        auto hi = std::lower_bound(lo, given->end(), s + l, by_pos);
        return {lo, hi};
    }
    own.clear();
    ldm::sparse_anchors(src.data() + s, static_cast<size_t>(l), s, own);
    return own;
}

// Each thread's coding buffer: the region followed by the unit. It keeps
// its capacity from unit to unit.
thread_local Bytes t_full;

}  // namespace

namespace base_detail {

Region choose_region(const BaseIndex& index, uint64_t base_len, uint64_t unit_start, uint64_t unit_len,
                     std::span<const ldm::Anchor> anchors) {
    const uint64_t B = usable_base(base_len);
    const uint64_t S = unit_start, L = unit_len;

    // Without evidence, the stretch of the base around the unit's own
    // position: versions of a file mostly keep their order.
    const uint64_t wanted = std::min(B, L + 64 * kMiB);
    Region region;
    region.start = std::min(B, S < 32 * kMiB ? 0 : S - 32 * kMiB);
    region.end = std::min(B, region.start + wanted);
    if (index.empty()) return region;

    const size_t buckets = static_cast<size_t>(B >> kBucketShift) + 1;
    std::vector<uint64_t> votes(buckets, 0);
    uint64_t total = 0;
    for (const ldm::Anchor& a : anchors) {
        auto run = index.find(a.fingerprint);
        if (run.empty() || run.size() > kMaxRun) continue;
        const uint64_t share = kMaxRun / run.size();
        for (const ldm::Anchor& hit : run) votes[static_cast<size_t>(std::min(B, hit.pos) >> kBucketShift)] += share;
        total += kMaxRun;
    }
    if (total < kMinVotes) return region;

    // The heaviest window of the wanted width; the first of equal sums wins.
    const uint64_t W = wanted >> kBucketShift;
    const size_t Wp = static_cast<size_t>(std::max<uint64_t>(W, 1));
    uint64_t sum = 0, best = 0;
    size_t best_start = 0;
    for (size_t i = 0; i < buckets; ++i) {
        sum += votes[i];
        if (i >= Wp) sum -= votes[i - Wp];
        if (i == 0 || sum > best) {
            best = sum;
            best_start = i + 1 >= Wp ? i + 1 - Wp : 0;
        }
    }

    const uint64_t M = std::max<uint64_t>((L + 16 * kMiB) >> kBucketShift, 1);
    if (W <= M || best == 0) {
        // The window was counted in whole buckets, so a wanted width that
        // is not a multiple of 4 MiB (such as a whole short base) can put
        // its best start a bucket late; the region keeps the wanted width
        // by starting no later than B - wanted, or a base of 4 to 8 MiB
        // would lose its first half whenever its last bucket drew more
        // votes.
        region.start = std::min(B - wanted, uint64_t{best_start} << kBucketShift);
        region.end = region.start + wanted;
        return region;
    }

    // A shorter history codes faster and finds the same matches when the
    // votes sit in part of the window: keep the narrowest stretch of at
    // least M buckets that still holds 97% of them.
    const size_t e = std::min(buckets, best_start + Wp);
    const uint64_t target = best * 97 / 100;
    size_t cand_l = best_start, cand_r = e;
    size_t r = best_start;
    uint64_t s = 0;
    for (size_t l = best_start; l < e; ++l) {
        while ((s < target || r - l < M) && r < e) s += votes[r++];
        if (s >= target) {
            if (r - l >= M && r - l < cand_r - cand_l) {
                cand_l = l;
                cand_r = r;
            }
        } else if (r == e) {
            break;
        }
        s -= votes[l];
    }
    region.start = std::min(B, uint64_t{cand_l} << kBucketShift);
    region.end = std::min(B, uint64_t{cand_r} << kBucketShift);
    return region;
}

}  // namespace base_detail

uint64_t base_id(std::span<const uint8_t> base) {
    return uint64_t{format::checksum32(base.data(), base.size())} | (uint64_t{base.size()} << 32);
}

// ---------------------------------------------------------------- encoder

uint64_t delta_worker_bytes(uint64_t base_len, uint64_t unit_len) {
    const uint64_t full = std::min<uint64_t>(usable_base(base_len), kMaxRegion) + unit_len;
    return full + ldm::Matches::find_from_table_bytes(static_cast<size_t>(full));
}

void compress_with_base_anchored(std::span<const uint8_t> base, const BaseIndex& index,
                                 std::span<const uint8_t> src,
                                 std::optional<std::span<const ldm::Anchor>> src_anchors, Bytes& out, bool ultra,
                                 size_t workers) {
    const uint64_t n = (std::max<uint64_t>(src.size(), 1) + kBaseUnit - 1) / kBaseUnit;

    struct Slot {
        std::mutex lock;
        base_detail::Region region;
        Bytes payload;
    };
    std::vector<Slot> slots(static_cast<size_t>(n));

    // Every worker holds a coding buffer of up to 128 MiB and its match
    // table: workers are limited so that together they hold at most twice
    // the object and the base. Units then run in rounds, and as many
    // workers as the rounds need take no longer and hold fewer buffers
    // (10 units on 8 workers: 5 do it in the same 2 rounds).
    const size_t units = static_cast<size_t>(n);
    const uint64_t budget = 2 * (uint64_t{src.size()} + base.size());
    const uint64_t per = delta_worker_bytes(base.size(), std::min<uint64_t>(src.size(), kBaseUnit));
    workers = std::clamp<size_t>(static_cast<size_t>(std::min<uint64_t>(budget / per, workers)), 1, units);
    const size_t rounds = (units + workers - 1) / workers;
    workers = (units + rounds - 1) / rounds;

    par_units(
        static_cast<size_t>(n),
        [&](size_t k) {
            const uint64_t S = uint64_t{k} * kBaseUnit;
            const uint64_t L = std::min<uint64_t>(src.size() - S, kBaseUnit);
            std::vector<ldm::Anchor> own;
            auto anchors = unit_anchors(src, S, L, src_anchors, own);
            const base_detail::Region region = base_detail::choose_region(index, base.size(), S, L, anchors);
            ZARN_ASSERT(region.start <= region.end && region.end <= base.size() &&
                            region.end - region.start <= kMaxRegion,
                        "base region out of range");
            std::vector<ldm::Anchor>().swap(own);

            Bytes& full = t_full;
            const size_t hist = static_cast<size_t>(region.end - region.start);
            full.resize(hist + static_cast<size_t>(L));
            if (hist) std::memcpy(full.data(), base.data() + region.start, hist);
            if (L) std::memcpy(full.data() + hist, src.data() + S, static_cast<size_t>(L));

            Bytes payload;
            payload.reserve(static_cast<size_t>(L >> 3) + 1024);
            compress_delta_from(full.data(), full.size(), hist, ultra, payload);

            std::lock_guard<std::mutex> guard(slots[k].lock);
            slots[k].region = region;
            slots[k].payload = std::move(payload);
        },
        workers);
    // Pool threads end with the call; the calling thread would keep its
    // buffer for as long as it lives.
    Bytes().swap(t_full);

    size_t payloads = 0;
    for (const Slot& s : slots) payloads += s.payload.size();
    out.reserve(out.size() + 32 + slots.size() * 20 + payloads);
    append(out, reinterpret_cast<const uint8_t*>("ZARNBASE"), 8);
    append_u64le(out, base_id(base));
    record::put_varint(out, n);
    for (size_t k = 0; k < slots.size(); ++k) {
        const uint64_t S = uint64_t{k} * kBaseUnit;
        record::put_varint(out, slots[k].region.start);
        record::put_varint(out, slots[k].region.end - slots[k].region.start);
        record::put_varint(out, std::min<uint64_t>(src.size() - S, kBaseUnit));
        record::put_varint(out, slots[k].payload.size());
    }
    for (const Slot& s : slots) append(out, s.payload.data(), s.payload.size());
}

void compress_with_base_plain(std::span<const uint8_t> base, const BaseIndex& index,
                              std::optional<InflatedBase> inflated, std::span<const uint8_t> src,
                              std::optional<std::span<const ldm::Anchor>> src_anchors, Bytes& out, bool ultra) {
    if (!PART && deflate::is_container(src.data(), src.size())) {
        if (auto opened = deflate::open_against(src.data(), src.size(), base.data(), base.size())) {
            deflate::envelope(src.size(), opened->side, out);
            // The decoder re-opens the base itself, so the delta must be
            // taken against exactly what it will see: the inflated base the
            // caller kept, or the base opened here the same way.
            std::optional<deflate::Opened> own;
            std::optional<BaseIndex> own_index;
            std::span<const uint8_t> against = base;
            const BaseIndex* against_index = &index;
            if (inflated) {
                against = inflated->data;
                against_index = inflated->index;
            } else if ((own = deflate::open_with(base.data(), base.size(), false))) {
                against = own->data;
                against_index = nullptr;
            }
            if (against_index == nullptr) against_index = &own_index.emplace(against);
            PartScope part;
            compress_with_base_anchored(against, *against_index, opened->data, std::nullopt, out, ultra);
            return;
        }
    }
    compress_with_base_anchored(base, index, src, src_anchors, out, ultra);
}

void compress_with_base(std::span<const uint8_t> base, std::span<const uint8_t> src, Bytes& out, bool ultra) {
    if (!PART && deflate::is_container(src.data(), src.size())) {
        if (auto opened = deflate::open_against(src.data(), src.size(), base.data(), base.size())) {
            deflate::envelope(src.size(), opened->side, out);
            std::optional<deflate::Opened> inflated = deflate::open_with(base.data(), base.size(), false);
            std::span<const uint8_t> against = inflated ? std::span<const uint8_t>(inflated->data) : base;
            PartScope part;
            compress_with_base(against, opened->data, out, ultra);
            return;
        }
    }
    BaseIndex index(base);
    compress_with_base_anchored(base, index, src, std::nullopt, out, ultra);
}

// ---------------------------------------------------------------- decoder

std::optional<BaseEnvelope> base_envelope(const uint8_t* data, size_t len) {
    if (len < 16 || std::memcmp(data, "ZARNBASE", 8) != 0) return std::nullopt;
    BaseEnvelope env;
    env.base_id = load_u64le(data + 8);
    size_t cur = 16;
    auto n = get_varint64(data, len, cur);
    if (!n || *n > len) return std::nullopt;
    // A row takes at least four bytes, which bounds what a damaged count
    // can make us reserve.
    env.units.reserve(static_cast<size_t>(std::min<uint64_t>(*n, (len - cur) / 4)));
    std::vector<uint64_t> payload_lens;
    payload_lens.reserve(env.units.capacity());
    for (uint64_t k = 0; k < *n; ++k) {
        auto start = get_varint64(data, len, cur);
        auto region = get_varint64(data, len, cur);
        auto unit = get_varint64(data, len, cur);
        auto payload = get_varint64(data, len, cur);
        if (!start || !region || !unit || !payload) return std::nullopt;
        if (*region > kMaxRegion || *unit > kBaseUnit) return std::nullopt;
        BaseUnit u;
        u.region_start = *start;
        u.region_len = *region;
        u.unit_len = *unit;
        env.units.push_back(u);
        payload_lens.push_back(*payload);
        env.total += *unit;  // at most n * 32 MiB with n <= len / 4: no wrap
    }
    size_t pos = cur;
    for (size_t k = 0; k < env.units.size(); ++k) {
        if (payload_lens[k] > len - pos) return std::nullopt;
        env.units[k].payload = {data + pos, static_cast<size_t>(payload_lens[k])};
        pos += static_cast<size_t>(payload_lens[k]);
    }
    if (pos != len) return std::nullopt;
    return env;
}

Result<size_t> base_units_into(std::span<const uint8_t> base, std::span<const BaseUnit> units, uint8_t* out,
                               size_t cap, size_t workers) {
    std::vector<size_t> offsets(units.size());
    uint64_t total = 0;
    for (size_t k = 0; k < units.size(); ++k) {
        offsets[k] = static_cast<size_t>(total);
        total += units[k].unit_len;
    }
    if (total > cap) return CodecError::output_too_small(total, cap);

    ZARN_CHECK(par_units(
        units.size(),
        [&](size_t k) -> Result<void> {
            const BaseUnit& u = units[k];
            if (u.region_start > UINT64_MAX - u.region_len) return CodecError::corrupted(kBaseRegion);
            const uint64_t end = u.region_start + u.region_len;
            const bool inside = u.region_len > 0 ? end <= base.size() && base.size() - end >= kBaseTail
                                                 : u.region_start <= base.size();
            if (!inside) return CodecError::corrupted(kRegionPastBase);
            auto history = base.subspan(static_cast<size_t>(u.region_start), static_cast<size_t>(u.region_len));
            ZARN_TRY(size_t got, decompress_sequential_impl(u.payload.data(), u.payload.size(), out + offsets[k],
                                                            static_cast<size_t>(u.unit_len), history));
            if (got != u.unit_len) return CodecError::corrupted(kBaseUnitLength);
            return {};
        },
        workers));
    return static_cast<size_t>(total);
}

namespace {

// Decodes the units of a parsed envelope into a new buffer. A short
// envelope may claim up to 32 MiB per table row; beyond what is reasonable
// for its size the output grows with the units that really decode, so a
// damaged table costs no more memory than honest data restores.
Result<Bytes> decode_units(std::span<const uint8_t> base, const BaseEnvelope& env, size_t envelope_len,
                           std::optional<uint64_t> expected_len) {
    if (detail::reserve_up_front(env.total, envelope_len) || env.total == expected_len) {
        Bytes out(static_cast<size_t>(env.total) + kOutputSlack);
        ZARN_TRY(size_t n, base_units_into(base, env.units, out.data(), out.size()));
        out.resize(n);
        return out;
    }
    Bytes out;
    size_t restored = 0;
    std::span<const BaseUnit> rest = env.units;
    while (!rest.empty()) {
        size_t count = 0;
        uint64_t claim = 0;
        while (count < rest.size()) {
            const uint64_t next = claim + rest[count].unit_len;
            if (count > 0 && next > restored && !detail::reserve_up_front(next, envelope_len)) break;
            claim = next;
            ++count;
        }
        const size_t need = restored + static_cast<size_t>(claim) + kOutputSlack;
        if (need > out.capacity()) out.reserve(std::max(need, 2 * out.capacity()));
        out.resize(need);
        ZARN_TRY(size_t n, base_units_into(base, rest.first(count), out.data() + restored, static_cast<size_t>(claim)));
        restored += n;
        rest = rest.subspan(count);
    }
    out.resize(restored);
    return out;
}

Result<Bytes> decode_with_base(std::span<const uint8_t> base, std::span<const uint8_t> data, bool outer,
                               std::optional<uint64_t> expected_len) {
    // The encoder writes at most one deflate head, in front of a plain base
    // envelope; a head inside a head is damage, and refusing it keeps a
    // crafted chain of heads from recursing without end.
    if (outer) {
        if (auto env = deflate::parse_any(data.data(), data.size())) {
            std::optional<Bytes> opened;
            switch (env->kind) {
                case deflate::KIND_DEF3:
                case deflate::KIND_DEF2:
                    if (auto o = deflate::open_with(base.data(), base.size(), env->kind == deflate::KIND_DEF2))
                        opened = std::move(o->data);
                    break;
                case deflate::KIND_DEFL: {
                    if (is_safetensors(base)) break;
                    auto storages = deflate::torch_storages(base.data(), base.size());
                    if (storages && !storages->empty()) break;
                    if (auto parts = deflate::open_parts(base.data(), base.size(), 0, true)) {
                        Bytes joined;
                        if (deflate::legacy::collect_v013(*parts, joined)) opened = std::move(joined);
                    }
                    break;
                }
                case deflate::KIND_GZIP:
                    if (base.size() >= 18 && base[0] == 0x1F && base[1] == 0x8B && base[2] == 0x08) {
                        if (auto parts = deflate::open_parts(base.data(), base.size(), 0, true))
                            opened = deflate::joined_stream_content(*parts);
                    }
                    break;
                default:
                    break;
            }
            const std::span<const uint8_t> against = opened ? std::span<const uint8_t>(*opened) : base;
            ZARN_TRY(Bytes decoded, decode_with_base(against, data.subspan(env->rest_pos, env->rest_len), false,
                                                      std::nullopt));
            opened.reset();
            auto closed = deflate::close_kind_with(env->kind, env->side, decoded, true, base.data(), base.size(),
                                                  env->original_len);
            if (!closed || closed->size() != env->original_len)
                return CodecError::corrupted(deflate::kEnvelopeDoesNotClose);
            return std::move(*closed);
        }
    }
    auto env = base_envelope(data.data(), data.size());
    if (!env) return CodecError::corrupted(kNotBaseEnvelope);
    if (base_id(base) != env->base_id) return CodecError::corrupted(kNotThisBase);
    return decode_units(base, *env, data.size(), expected_len);
}

}  // namespace

Result<Bytes> decompress_with_base(std::span<const uint8_t> base, std::span<const uint8_t> data,
                                   std::optional<uint64_t> expected_len) {
    return decode_with_base(base, data, true, expected_len);
}

}  // namespace zarn
