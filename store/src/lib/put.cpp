// Put: small objects wait for the next pack; large ones are fingerprinted,
// matched against similar stored objects, encoded as a delta or alone on
// sample estimates, and queued to the writer.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "deflate.h"
#include "lib/base.h"
#include "lib/fingerprints.h"
#include "lib/levels.h"
#include "lib/pool.h"
#include "lib/store.h"

namespace zarn_store {

namespace {

constexpr uint64_t kSmallLimit = 262144;     // shorter objects wait in `pending`
constexpr uint64_t kPackTrigger = 2097152;   // pending bytes that flush
constexpr double kBand = 0.95;               // best: highest id within this share of the top votes
constexpr double kShareFloor = 0.02;         // no candidate below this share
constexpr double kInherit = 0.98;            // holds from which the new object joins its base's family
constexpr uint64_t kMaxBaseDepth = 3;        // deeper objects are never bases
constexpr uint64_t kOverDeepRoot = 4;        // roots this deep are rewritten before use
constexpr uint64_t kWholeSampleLimit = uint64_t{64} << 20;
constexpr uint64_t kWindow = uint64_t{8} << 20;
constexpr double kDenseCoverage = 0.9;       // from here the delta is encoded without a sample comparison

using Clock = std::chrono::steady_clock;

// Steps of one large put, printed to standard error under ZARN_STORE_TIMING.
class Timing {
public:
    Timing() : on_(std::getenv("ZARN_STORE_TIMING") != nullptr), start_(Clock::now()) {}
    bool on() const { return on_; }
    void step(const char* label) {
        if (!on_) return;
        auto now = Clock::now();
        steps_.emplace_back(label, std::chrono::duration<double>(now - start_).count());
        start_ = now;
    }
    void print(uint32_t id, uint64_t len) const {
        if (!on_) return;
        std::string line = "  timing " + std::to_string(id) + ": ";
        double total = 0;
        char buf[64];
        for (size_t i = 0; i < steps_.size(); ++i) {
            std::snprintf(buf, sizeof buf, "%s%s %.2f", i ? ", " : "", steps_[i].first, steps_[i].second);
            line += buf;
            total += steps_[i].second;
        }
        std::snprintf(buf, sizeof buf, "  total %.2f s (%.0f MB/s)\n", total, static_cast<double>(len) / total / 1e6);
        line += buf;
        std::fputs(line.c_str(), stderr);
    }

private:
    bool on_;
    Clock::time_point start_;
    std::vector<std::pair<const char*, double>> steps_;
};

struct Window {
    uint64_t offset;
    uint64_t len;
};

// The whole object up to 64 MiB; above, four 8 MiB windows centred on its
// odd eighths.
std::vector<Window> sample_windows(uint64_t len) {
    if (len <= kWholeSampleLimit) return {{0, len}};
    const uint64_t q = len / 8;
    std::vector<Window> w;
    for (uint64_t k : {1, 3, 5, 7}) w.push_back({k * q - kWindow / 2, kWindow});
    return w;
}

zarn::Bytes encode_alone(uint8_t level, std::span<const uint8_t> data) {
    zarn::Bytes out;
    out.reserve(data.size() / 4 + 1024);
    level_fns(level).alone(data.data(), data.size(), out);
    return out;
}

// The delta of `data` against `base`: containers through their plain form.
zarn::Bytes encode_delta(const Cached& base, std::span<const uint8_t> data, bool container,
                         std::optional<std::span<const zarn::ldm::Anchor>> anchors, bool ultra, size_t reserve) {
    zarn::Bytes out;
    out.reserve(reserve);
    if (container) {
        std::optional<zarn::InflatedBase> plain;
        if (const auto& p = base.plain()) plain = zarn::InflatedBase{p->bytes, &p->index};
        zarn::compress_with_base_plain(base.bytes(), base.index(), plain, data, anchors, out, ultra);
    } else {
        zarn::compress_with_base_anchored(base.bytes(), base.index(), data, anchors, out, ultra);
    }
    return out;
}

// The large object being put, with what the estimates need.
struct Large {
    std::span<const uint8_t> data;
    const std::vector<zarn::ldm::Anchor>& anchors;
    std::vector<Window> windows;
    uint8_t level;

    uint64_t sample_len() const {
        uint64_t s = 0;
        for (const Window& w : windows) s += w.len;
        return s;
    }
    // The window's anchors, relative to the window.
    std::vector<zarn::ldm::Anchor> anchors_in(const Window& w) const {
        auto lo = std::lower_bound(anchors.begin(), anchors.end(), w.offset,
                                   [](const zarn::ldm::Anchor& a, uint64_t o) { return a.pos < o; });
        std::vector<zarn::ldm::Anchor> out;
        for (auto it = lo; it != anchors.end() && it->pos < w.offset + w.len; ++it) {
            out.push_back({it->fingerprint, it->pos - w.offset});
        }
        return out;
    }
};

// One estimate: the summed sizes of the windows' encodings and, when the one
// window is the whole object, that encoding itself, which is then also the
// full encoding made with the same encoder (same bytes, same anchors).
struct Estimate {
    uint64_t size = 0;
    std::optional<zarn::Bytes> whole;
};

// The estimates of the object as a delta against each base and, with
// `alone`, encoded alone (the last one). They do not depend on each other:
// every (estimate, window) pair is a unit of the worker pool.
std::vector<Estimate> estimate(const Large& large, std::span<const Cached* const> bases, bool alone) {
    const size_t kinds = bases.size() + (alone ? 1 : 0);
    const size_t per = large.windows.size();
    struct Slot {
        std::mutex lock;
        uint64_t size = 0;
        zarn::Bytes bytes;
    };
    std::vector<Slot> slots(kinds * per);
    // Each delta estimate holds a base region beside its window, as the
    // delta encoder's workers do: together at most twice the object and
    // the largest base.
    uint64_t largest = 0, window = 0;
    for (const Cached* b : bases) largest = std::max<uint64_t>(largest, b->bytes().size());
    for (const Window& w : large.windows) window = std::max(window, w.len);
    const uint64_t budget = 2 * (uint64_t{large.data.size()} + largest);
    const size_t workers = static_cast<size_t>(std::clamp<uint64_t>(
        budget / zarn::delta_worker_bytes(largest, window), 1, std::max<size_t>(zarn::threads(), 1)));
    zarn::par_units(kinds * per, [&](size_t u) {
        const size_t k = u / per;
        const Window& w = large.windows[u % per];
        const auto part = large.data.subspan(w.offset, w.len);
        zarn::Bytes out;
        if (k < bases.size()) {
            auto local = large.anchors_in(w);
            zarn::compress_with_base_anchored(bases[k]->bytes(), bases[k]->index(), part,
                                              std::span<const zarn::ldm::Anchor>(local), out, false);
        } else {
            out = encode_alone(large.level, part);
        }
        std::lock_guard<std::mutex> guard(slots[u].lock);
        slots[u].size = out.size();
        if (per == 1) slots[u].bytes = std::move(out);
    }, workers);
    std::vector<Estimate> result(kinds);
    for (size_t k = 0; k < kinds; ++k) {
        for (size_t i = 0; i < per; ++i) result[k].size += slots[k * per + i].size;
        if (per == 1) result[k].whole = std::move(slots[k].bytes);
    }
    return result;
}

// The id at the end of an entry's base links; none when a link leaves the
// entries or the links run in a circle (a damaged log).
std::optional<uint32_t> chain_bottom(const Entries& entries, uint32_t id) {
    for (size_t steps = 0; steps <= entries.size(); ++steps) {
        if (id >= entries.size()) return std::nullopt;
        if (!entries[id].base) return id;
        id = *entries[id].base;
    }
    return std::nullopt;
}

}  // namespace

Scored Store::candidates(const std::vector<uint64_t>& fingerprints) const {
    Scored out;
    const double f = static_cast<double>(fingerprints.size());
    std::unordered_map<uint32_t, double> votes;
    std::unordered_map<uint32_t, uint32_t> hits;
    uint64_t matched = 0;
    for (uint64_t fp : fingerprints) {
        std::vector<uint32_t> ids = table.lookup(fp);
        // Only large objects enter the table, so an id that now names a
        // small object or a pack is a leftover of a process that died
        // before logging it.
        std::erase_if(ids, [&](uint32_t id) {
            return id >= entries.size() || entries[id].deleted || entries[id].pack || entries[id].raw < kSmallLimit;
        });
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        if (ids.empty()) continue;
        ++matched;
        const double share = 1.0 / static_cast<double>(ids.size());
        for (uint32_t id : ids) {
            votes[id] += share;
            hits[id] += 1;
        }
    }
    out.coverage = fingerprints.empty() ? 0.0 : static_cast<double>(matched) / f;
    if (votes.empty()) return out;
    double top = 0;
    for (const auto& [id, v] : votes) top = std::max(top, v);
    uint32_t best = 0;
    bool found = false;
    for (const auto& [id, v] : votes) {
        if (v >= kBand * top && (!found || id > best)) {
            best = id;
            found = true;
        }
    }
    const double best_votes = votes[best];
    if (best_votes / f < kShareFloor) return out;
    out.list.push_back({best, best_votes / f, hits[best] / f});
    std::vector<Candidate> others;
    for (const auto& [id, v] : votes) {
        if (id != best && v * 2 >= best_votes) others.push_back({id, v / f, hits[id] / f});
    }
    if (!others.empty()) {
        std::sort(others.begin(), others.end(), [](const Candidate& a, const Candidate& b) {
            return a.share != b.share ? a.share > b.share : a.id > b.id;
        });
        out.list.push_back(others.front());
    }
    return out;
}

Result<uint32_t> Store::put_bytes(std::string_view name, zarn::Bytes bytes) {
    const std::span<const uint8_t> data(bytes);
    return put(name, data, &bytes);
}

Result<uint32_t> Store::put_view(std::string_view name, std::span<const uint8_t> data) { return put(name, data, nullptr); }

Result<uint32_t> Store::put(std::string_view name_in, std::span<const uint8_t> data, zarn::Bytes* owned) {
    // The store's own copy of the bytes, for `pending` or the cache: taken
    // over when the caller handed them over, else copied, and for a large
    // object only once the encoding's working memory is gone again.
    auto take = [&] { return owned ? std::move(*owned) : zarn::Bytes(data.begin(), data.end()); };
    const auto id = static_cast<uint32_t>(entries.size());
    if (id == kNoId) return Error::other("store: no ids left");
    std::string name(name_in);
    for (char& c : name) {
        if (c == '\t' || c == '\n') c = ' ';
    }
    // The replay drops a carriage return that ends a line: it would be lost.
    if (!name.empty() && name.back() == '\r') name.back() = ' ';
    const uint64_t len = data.size();

    if (len < kSmallLimit) {
        // Checked here too, or small puts would go on succeeding after a
        // failed write and vanish at close.
        ZARN_STORE_CHECK(writer->check());
        names[name] = id;
        Entry e;
        e.id = id;
        e.name = std::move(name);
        e.raw = len;
        e.pack = PackLoc{kNoId, static_cast<uint32_t>(pending.size())};
        e.root = id;
        entries.push_back(std::move(e));
        pending_bytes += len;
        pending.push_back({id, take()});
        // The object is accepted under its id whatever the flush does; a
        // failure surfaces at the next flush or at close.
        if (pending_bytes >= kPackTrigger) (void)flush();
        return id;
    }

    Timing timing;
    Fingerprints fp = fingerprints_and_anchors(data.data(), data.size());
    timing.step("fingerprints");
    const bool container = zarn::deflate::is_container(data.data(), data.size());
    Scored scored = candidates(fp.fingerprints);
    if (timing.on()) {
        std::string line = "  candidates " + std::to_string(id) + ": ";
        char buf[96];
        for (size_t i = 0; i < scored.list.size(); ++i) {
            const Candidate& c = scored.list[i];
            std::snprintf(buf, sizeof buf, "%s%" PRIu32 " (%.3f, holds %.2f)", i ? ", " : "", c.id, c.share, c.holds);
            line += buf;
        }
        std::snprintf(buf, sizeof buf, " (coverage %.3f)\n", scored.coverage);
        line += buf;
        std::fputs(line.c_str(), stderr);
    }
    const bool inherit = !scored.list.empty() && scored.list.front().holds >= kInherit;

    std::vector<uint32_t> bases;
    for (const Candidate& c : scored.list) {
        if (entries[c.id].depth <= kMaxBaseDepth) continue;
        const uint32_t r = entries[c.id].root;
        if (r < entries.size() && entries[r].depth >= kOverDeepRoot) {
            ZARN_STORE_CHECK(writer->drain());
            // A root that cannot be rewritten stays deep: the candidate
            // then maps to the bottom of its chain below.
            if (Status st = shorten(r); !st.ok()) ZARN_STORE_CHECK(set_aside(r, st.error()));
        }
    }
    for (const Candidate& c : scored.list) {
        std::optional<uint32_t> b;
        const uint32_t r = entries[c.id].root;
        if (entries[c.id].depth <= kMaxBaseDepth) {
            b = c.id;
        } else if (r < entries.size() && entries[r].depth <= kMaxBaseDepth) {
            b = r;
        } else {
            // A damaged log can leave no bottom: the candidate is skipped.
            b = chain_bottom(entries, c.id);
        }
        if (b && (bases.empty() || bases.front() != *b)) bases.push_back(*b);
    }
    timing.step("candidates");

    Large large{data, fp.anchors, sample_windows(len), level};
    const bool ultra = level_fns(level).ultra;
    // The sample comparison comes before the delta encoding.
    const bool sample = !container && scored.coverage < kDenseCoverage;
    zarn::Bytes encoded;
    std::optional<uint32_t> base_id;
    // A base that cannot be fetched is passed over: the put goes on with
    // the next one, or alone.
    std::shared_ptr<Cached> base;
    while (!bases.empty() && !base) {
        auto fetched = fetch(bases[0]);
        if (fetched.ok()) {
            base = std::move(*fetched);
        } else {
            ZARN_STORE_CHECK(set_aside(bases[0], fetched.error()));
            bases.erase(bases.begin());
        }
    }
    std::shared_ptr<Cached> second;
    if (bases.size() == 2 && !container) {
        auto fetched = fetch(bases[1]);
        if (fetched.ok()) {
            second = std::move(*fetched);
        } else {
            ZARN_STORE_CHECK(set_aside(bases[1], fetched.error()));
        }
    }
    if (!base) {
        encoded = encode_alone(level, data);
        timing.step("alone");
    } else {
        base_id = bases[0];
        timing.step("base fetched");
        std::optional<Estimate> delta_est;  // against the chosen base
        std::optional<Estimate> alone_est;
        if (second) {
            // The stand-alone estimate does not depend on the base: when the
            // sample comparison will need it, it is made alongside.
            const Cached* both[] = {base.get(), second.get()};
            std::vector<Estimate> est = estimate(large, both, sample);
            if (sample) alone_est = std::move(est[2]);
            if (est[1].size < est[0].size) {
                base = std::move(second);
                base_id = bases[1];
                delta_est = std::move(est[1]);
            } else {
                delta_est = std::move(est[0]);
            }
        }
        timing.step("second candidate");
        // The full stand-alone encoding: the estimate's, when its window was
        // the whole object.
        auto take_alone = [&]() -> zarn::Bytes {
            if (alone_est && alone_est->whole) {
                zarn::Bytes whole = std::move(*alone_est->whole);
                alone_est->whole.reset();
                return whole;
            }
            return encode_alone(level, data);
        };
        const std::span<const zarn::ldm::Anchor> anchors(fp.anchors);
        bool alone = false;
        std::optional<zarn::Bytes> alone_full;
        if (!container) {
            if (sample) {
                if (!alone_est) {
                    const Cached* one[] = {base.get()};
                    std::vector<Estimate> est = estimate(large, one, true);
                    delta_est = std::move(est[0]);
                    alone_est = std::move(est[1]);
                }
                const uint64_t d_s = delta_est->size, a_s = alone_est->size;
                timing.step("sample");
                if (timing.on()) {
                    std::fprintf(stderr, "  sample %" PRIu32 ": delta %" PRIu64 " B against alone %" PRIu64 " B (%.0f%%)\n",
                                 id, d_s, a_s, 100.0 * static_cast<double>(d_s) / static_cast<double>(std::max<uint64_t>(a_s, 1)));
                }
                alone = 5 * d_s > 4 * a_s;
            }
            if (!alone) {
                // An estimate made over the whole object without the ultra
                // parser is the full delta at levels that do not use it.
                if (!ultra && delta_est && delta_est->whole) {
                    encoded = std::move(*delta_est->whole);
                } else {
                    encoded = encode_delta(*base, data, false, anchors, ultra, len / 16 + 1024);
                }
                delta_est.reset();
                timing.step("delta");
                const uint64_t d = encoded.size();
                if (len < 32 * d) {
                    if (!alone_est) {
                        alone_est = std::move(estimate(large, {}, true)[0]);
                        timing.step("alone estimate");
                    }
                    const uint64_t s = large.sample_len();
                    const uint64_t p = static_cast<uint64_t>(
                        (static_cast<unsigned __int128>(len) * alone_est->size) / std::max<uint64_t>(s, 1));
                    uint64_t x = p;
                    if (5 * d < 6 * p && p < 2 * d) {
                        alone_full = take_alone();
                        timing.step("alone in full");
                        x = alone_full->size();
                    }
                    alone = 5 * d > 4 * x;
                }
            }
        } else {
            encoded = encode_delta(*base, data, true, anchors, ultra, len / 16 + 1024);
            timing.step("delta");
            const uint64_t d = encoded.size();
            if (len < 32 * d) {
                alone_full = encode_alone(level, data);
                timing.step("alone in full");
                alone = 5 * d > 4 * alone_full->size();
            }
        }
        if (alone) {
            base_id.reset();
            if (alone_full) {
                encoded = std::move(*alone_full);
            } else {
                encoded = take_alone();
                timing.step("alone");
            }
        }
    }

    Entry e;
    e.id = id;
    e.name = name;
    e.raw = len;
    e.stored = encoded.size();
    e.root = id;
    if (base_id) {
        const Entry& b = entries[*base_id];
        e.base = *base_id;
        e.depth = b.depth + 1;
        if (inherit) e.root = b.root;
    }
    std::string line_text = line(e);
    ZARN_STORE_CHECK(writer->send(Job{std::move(encoded), std::move(line_text), id}));
    timing.step("queued");
    entries.push_back(std::move(e));
    names[name] = id;
    for (uint64_t f : fp.fingerprints) ZARN_STORE_CHECK(table.insert(f, id));
    timing.step("table insert");
    // The anchors found for the fingerprints are the object's base index:
    // the next put that takes it as base need not read it again.
    remember(id, fp.all_anchors
                     ? std::make_shared<Cached>(take(), zarn::BaseIndex::from_anchors(std::move(fp.anchors)))
                     : std::make_shared<Cached>(take()));
    timing.step("cache");
    timing.print(id, len);
    return id;
}

Status Store::set_aside(uint32_t id, const Error& e) {
    // The writer's failure is the handle's, not the base's.
    ZARN_STORE_CHECK(writer->check());
    // Missing or damaged: later puts must not keep choosing it, or every
    // one of them would pay for the failure. Verify still reports it. A
    // failure of another kind (the network) may pass: the id stays.
    if (e.kind() == ErrorKind::NotFound || e.kind() == ErrorKind::InvalidData) table.remove(id);
    return {};
}

Status Store::shorten(uint32_t r) {
    if (r >= entries.size()) return bad("no such object");
    {
        const Entry& e = entries[r];
        if (e.depth < kOverDeepRoot || e.pack || e.deleted) return {};
    }
    ZARN_STORE_TRY(zarn::Bytes bytes, get(r));
    std::optional<uint32_t> ancestor;
    std::optional<uint32_t> x = entries[r].base;
    for (size_t steps = 0; x && *x < entries.size() && steps <= entries.size(); ++steps) {
        if (entries[*x].depth < 2) {
            if (!entries[*x].deleted) ancestor = *x;
            break;
        }
        x = entries[*x].base;
    }
    std::shared_ptr<Cached> a;
    if (ancestor) {
        ZARN_STORE_TRY(a, fetch(*ancestor));
    }
    // The stand-alone encoding and the delta against the ancestor are
    // independent: made side by side.
    zarn::Bytes best, delta;
    zarn::par_units(a ? 2 : 1, [&](size_t k) {
        if (k == 0) {
            best = encode_alone(level, bytes);
        } else {
            const bool container = zarn::deflate::is_container(bytes.data(), bytes.size());
            delta = encode_delta(*a, bytes, container, std::nullopt, level_fns(level).ultra, bytes.size() / 16 + 1024);
        }
    });
    std::optional<uint32_t> best_base;
    if (a && delta.size() < best.size()) {
        best = std::move(delta);
        best_base = *ancestor;
    }
    ZARN_STORE_CHECK(backend->write(key(r), best));
    Entry& e = entries[r];
    e.base = best_base;
    e.depth = best_base ? entries[*best_base].depth + 1 : 0;
    e.stored = best.size();
    if (Status st = append_index(dir, e); !st.ok()) {
        // The backend holds the new encoding, the log the old line.
        log_behind = true;
        return st;
    }
    return write_sidecar(*backend, r, line(e));
}

}  // namespace zarn_store
