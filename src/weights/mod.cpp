// Stream modes, region payload headers, histograms and the mode choice.
#include "mod.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "../record/varint.h"

namespace zarn::weights {

namespace {

// Messages of the corrupted-data errors the readers below return, one per check, so that a failure
// names the field that broke it.
constexpr const char* kRegionKind = "weights: region kind";
constexpr const char* kTruncatedRegion = "weights: truncated region";
constexpr const char* kRegion = "weights: region";
constexpr const char* kRegionLength = "weights: region length";
constexpr const char* kRegionParams = "weights: region parameters";
constexpr const char* kRegionLayout = "weights: region layout";
constexpr const char* kStreamCount = "weights: stream count";
constexpr const char* kTruncatedModes = "weights: truncated stream modes";
constexpr const char* kConstSymbol = "weights: constant symbol";
constexpr const char* kStreamMode = "weights: stream mode";
constexpr const char* kTruncatedTables = "weights: truncated tables";
constexpr const char* kTablePrecision = "weights: table precision";
constexpr const char* kTableCounts = "weights: table counts";
constexpr const char* kTableMap = "weights: table map";
constexpr const char* kTableEntries = "weights: table entries";
constexpr const char* kTableSymbol = "weights: table symbol";
constexpr const char* kTableEntry = "weights: table entry";
constexpr const char* kTableSum = "weights: table sum";
constexpr const char* kChunkCount = "weights: chunk count";

// A context gets its own table only with at least this many symbols.
constexpr uint64_t kOwnTableSymbols = 96;

// Clamps a sum to 2^32 - 1 instead of letting it wrap, so a counter that would reach 2^32 + 5
// stays at 4294967295 and a hot symbol never turns into a rare one.
uint32_t saturate(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

// Ideal coded size in bits of the counts `x` under the normalised table `f` of precision `p`: each
// symbol costs p - log2(f[s]) bits, so with p = 12 a symbol of frequency 1024 costs 2 bits.
// Symbols with no count are skipped; a counted symbol whose frequency is 0 would make the cost
// infinite, which is why callers first check that the table covers the counts.
double cost(const uint32_t* x, const std::vector<uint16_t>& f, uint8_t p) {
    double bits = 0;
    for (size_t s = 0; s < f.size(); ++s)
        if (x[s]) bits += (p - std::log2(static_cast<double>(f[s]))) * x[s];
    return bits;
}

// Number of symbols a table lists, which is also the entry count write_mode writes for it.
uint64_t nonzero(const std::vector<uint16_t>& f) {
    return static_cast<uint64_t>(std::count_if(f.begin(), f.end(), [](uint16_t v) { return v != 0; }));
}

// Estimated header size of a table in bits: 20 per listed symbol plus 24, so a table of 10 symbols
// is charged 224 bits.
double description(const std::vector<uint16_t>& f) { return 20.0 * static_cast<double>(nonzero(f)) + 24; }

// The rANS tables of one stream and their cost in description and coded
// bits: contexts with enough symbols keep their own tables unless the
// shared table serves them about as well.
std::pair<rans::Tables, std::pair<double, double>> rans_candidate(const std::vector<uint32_t>& h, uint32_t c_count,
                                                                  uint32_t a) {
    // Few contexts get precision 12, many get 10. Each table then costs 16 KiB or 4 KiB of decoder
    // memory against the budget read_region charges; read_tables accepts only 8 to 12.
    const uint8_t p = c_count <= 64 ? 12 : 10;
    // `h` holds one row of `a` counters per context (index context * a + symbol); `total` is each
    // row's sum.
    std::vector<uint64_t> total(c_count, 0);
    for (uint32_t c = 0; c < c_count; ++c)
        for (uint32_t s = 0; s < a; ++s) total[c] += h[size_t{c} * a + s];
    std::vector<bool> own(c_count);
    for (uint32_t c = 0; c < c_count; ++c) own[c] = total[c] >= kOwnTableSymbols;

    // Sums the rows of the contexts that do not own a table, saturating each counter; these
    // contexts share one table.
    auto pool_counts = [&](bool counted_only) {
        std::vector<uint32_t> pool(a, 0);
        for (uint32_t c = 0; c < c_count; ++c) {
            if (own[c] || (counted_only && total[c] == 0)) continue;
            for (uint32_t s = 0; s < a; ++s) pool[s] = saturate(uint64_t{pool[s]} + h[size_t{c} * a + s]);
        }
        return pool;
    };

    // At most two passes: a pass builds the shared table from the contexts pooled so far and lets
    // owning contexts join it. A join changes the pool, so the second pass judges the rest against
    // the new shared table; a pass with no join ends the loop.
    for (int pass = 0; pass < 2; ++pass) {
        const auto pool = pool_counts(false);
        uint64_t pool_sum = 0;
        for (uint32_t v : pool) pool_sum += v;
        std::optional<std::vector<uint16_t>> shared;
        // With no pooled symbols there is no shared table and no context can join in this pass.
        if (pool_sum) shared = rans::normalize(pool.data(), a, p);
        bool joined = false;
        for (uint32_t c = 0; c < c_count; ++c) {
            if (!own[c] || !shared) continue;
            const uint32_t* x = &h[size_t{c} * a];
            bool covered = true;
            // A context may join only if every symbol it uses has a nonzero frequency in the
            // shared table, since rANS cannot code a zero-frequency symbol and its cost would be
            // infinite.
            for (uint32_t s = 0; s < a && covered; ++s) covered = !x[s] || (*shared)[s];
            if (!covered) continue;
            const auto f = rans::normalize(x, a, p);
            const double own_cost = cost(x, f, p);
            // Joining wins when the shared table codes the context no worse than its own table
            // plus that table's header. For example, an own cost of 1000 bits with a 10-symbol
            // table (224 bits) loses to a shared cost of 1150 bits.
            if (cost(x, *shared, p) <= own_cost + description(f)) {
                own[c] = false;
                joined = true;
            }
        }
        if (!joined) break;
    }

    rans::Tables t;
    t.alphabet = a;
    t.precision = p;
    t.map.assign(c_count, 0);
    double b = 0, k = 0;
    bool any_pooled = false;
    // The pooled table is emitted only if some pooled context actually holds symbols; otherwise
    // its tables would be all zeros.
    for (uint32_t c = 0; c < c_count; ++c) any_pooled |= !own[c] && total[c] != 0;
    if (any_pooled) {
        const auto pool = pool_counts(true);
        t.tables.push_back(rans::normalize(pool.data(), a, p));
        k += cost(pool.data(), t.tables.back(), p);
        b += description(t.tables.back());
    }
    for (uint32_t c = 0; c < c_count; ++c) {
        if (!own[c]) continue;
        const uint32_t* x = &h[size_t{c} * a];
        // Owning contexts point at their own table. Pooled and empty contexts keep entry 0, which
        // is the shared table when one was emitted and otherwise the first own table.
        t.map[c] = static_cast<uint16_t>(t.tables.size());
        t.tables.push_back(rans::normalize(x, a, p));
        k += cost(x, t.tables.back(), p);
        b += description(t.tables.back());
    }
    // Returns the tables with the pair {header bits, coded bits}, which choose_modes weighs
    // separately.
    return {std::move(t), {b, k}};
}

}  // namespace

// Format: the tag byte, then for Const the symbol byte. For Rans it is the precision byte, varints
// for the context and table counts, and a map flag byte (0 for identity, 1 followed by one varint
// per context). Each table is then written as its entry count and (gap, frequency) varint pairs,
// where gap is the symbol minus one past the previous listed symbol. Symbols 3 and 4 with 100 and
// 3996 give 2, (3, 100), (0, 3996). read_tables reads exactly this.
void write_mode(const Mode& mode, Bytes& out) {
    out.push_back(mode.tag);
    if (mode.tag == Mode::Const) out.push_back(mode.symbol);
    if (mode.tag != Mode::Rans) return;
    const rans::Tables& t = mode.tables;
    out.push_back(t.precision);
    record::put_varint(out, t.map.size());
    record::put_varint(out, t.tables.size());
    // An identity map (context c uses table c) is sent as the flag alone, saving one varint per
    // context.
    bool identity = t.map.size() == t.tables.size();
    for (size_t c = 0; c < t.map.size() && identity; ++c) identity = t.map[c] == c;
    out.push_back(identity ? 0 : 1);
    if (!identity)
        for (uint16_t v : t.map) record::put_varint(out, v);
    for (const auto& tab : t.tables) {
        record::put_varint(out, nonzero(tab));
        size_t next = 0;
        for (size_t s = 0; s < tab.size(); ++s) {
            if (!tab[s]) continue;
            record::put_varint(out, s - next);
            record::put_varint(out, tab[s]);
            next = s + 1;
        }
    }
}

// Kept behind a unique_ptr because std::once_flag can be neither moved nor copied, and RegionHdr
// must stay movable.
struct RegionHdr::Cache {
    std::once_flag once;
    std::vector<std::optional<rans::DecTables>> tables;
};

RegionHdr::RegionHdr() : cache_(std::make_unique<Cache>()) {}
RegionHdr::RegionHdr(RegionHdr&&) noexcept = default;
RegionHdr& RegionHdr::operator=(RegionHdr&&) noexcept = default;
RegionHdr::~RegionHdr() = default;

// Builds the decoder tables lazily under call_once, so concurrent first callers build them once
// and all later calls return the same vector. Non-rANS streams keep empty entries. The build reads
// `modes`, so `modes` must not change after the first call.
const std::vector<std::optional<rans::DecTables>>& RegionHdr::dec_tables() const {
    Cache& c = *cache_;
    std::call_once(c.once, [&] {
        c.tables.resize(modes.size());
        for (size_t j = 0; j < modes.size(); ++j)
            if (modes[j].tag == Mode::Rans) c.tables[j] = rans::DecTables::build(modes[j].tables);
    });
    return c.tables;
}

// Checks the tables against the stream: precision 8 to 12, the context count equal to the
// stream's, and between 1 and min(contexts, max_tables) tables. A flag of 0 means identity and
// requires one table per context; any other flag reads an explicit map whose entries must be below
// the table count.
Result<rans::Tables> read_tables(const uint8_t* data, size_t len, size_t& pos, uint32_t contexts, uint32_t alphabet,
                                 uint64_t max_tables) {
    if (pos >= len) return CodecError::corrupted(kTruncatedTables);
    const uint8_t p = data[pos++];
    if (p < 8 || p > 12) return CodecError::corrupted(kTablePrecision);
    ZARN_TRY(const uint64_t c, record::get_varint(data, len, pos));
    ZARN_TRY(const uint64_t nt, record::get_varint(data, len, pos));
    if (c != contexts || nt < 1 || nt > c || nt > max_tables) return CodecError::corrupted(kTableCounts);
    if (pos >= len) return CodecError::corrupted(kTruncatedTables);
    const uint8_t flag = data[pos++];
    rans::Tables t;
    t.alphabet = alphabet;
    t.precision = p;
    t.map.resize(contexts);
    if (flag == 0) {
        if (nt != c) return CodecError::corrupted(kTableMap);
        for (uint32_t i = 0; i < contexts; ++i) t.map[i] = static_cast<uint16_t>(i);
    } else {
        for (uint32_t i = 0; i < contexts; ++i) {
            ZARN_TRY(const uint64_t v, record::get_varint(data, len, pos));
            if (v >= nt) return CodecError::corrupted(kTableMap);
            t.map[i] = static_cast<uint16_t>(v);
        }
    }
    const uint64_t m = uint64_t{1} << p;
    t.tables.reserve(static_cast<size_t>(nt));
    for (uint64_t ti = 0; ti < nt; ++ti) {
        ZARN_TRY(const uint64_t entries, record::get_varint(data, len, pos));
        if (entries < 1 || entries > alphabet) return CodecError::corrupted(kTableEntries);
        std::vector<uint16_t> tab(alphabet, 0);
        uint64_t next = 0, sum = 0;
        for (uint64_t e = 0; e < entries; ++e) {
            ZARN_TRY(const uint64_t gap, record::get_varint(data, len, pos));
            ZARN_TRY(const uint64_t f, record::get_varint(data, len, pos));
            // Guards next + gap against wrapping before it is compared with the alphabet.
            if (gap > UINT64_MAX - next) return CodecError::corrupted(kTableSymbol);
            const uint64_t s = next + gap;
            // A frequency must be between 1 and 2^p - 1, so one symbol can never fill a whole
            // table and every rANS table lists at least two symbols; single-valued streams use
            // Const instead.
            if (s >= alphabet || f == 0 || f >= m) return CodecError::corrupted(kTableEntry);
            tab[static_cast<size_t>(s)] = static_cast<uint16_t>(f);
            sum += f;
            next = s + 1;
        }
        // Frequencies must sum to exactly 2^p, for example 512 + 512 at p = 10.
        if (sum != m) return CodecError::corrupted(kTableSum);
        t.tables.push_back(std::move(tab));
    }
    return t;
}

// Payload order: variant byte, params length varint and params, stream count byte, one mode per
// layout stream, chunk count varint, and one length varint per chunk. The remaining bytes are the
// chunk data.
Result<RegionHdr> read_region(const uint8_t* payload, size_t len, uint8_t kind, uint64_t region_start,
                              uint64_t region_len, uint64_t& table_budget) {
    // Only the codes of RegionKind (1 to 15) are accepted.
    if (kind < 1 || kind > 15) return CodecError::corrupted(kRegionKind);
    if (len == 0) return CodecError::corrupted(kTruncatedRegion);
    RegionHdr h;
    h.spec.kind = kind;
    h.spec.variant = payload[0];
    size_t pos = 1;
    ZARN_TRY(const uint64_t plen, record::get_varint(payload, len, pos));
    // Guards pos + plen against wrapping before the bounds check.
    if (plen > SIZE_MAX - pos) return CodecError::corrupted(kRegion);
    if (pos + plen > len) return CodecError::corrupted(kTruncatedRegion);
    h.spec.params.assign(payload + pos, payload + pos + plen);
    pos += static_cast<size_t>(plen);

    const uint64_t unit = h.spec.unit_bytes();
    // The restored length must be a whole number of units. A unit size of 0 (an unknown kind, or
    // Planes without a width) is refused before the division.
    if (unit == 0 || region_len % unit != 0) return CodecError::corrupted(kRegionLength);
    const uint64_t units = region_len / unit;
    // Q8_0 variant 1 needs params that form a scale class table (even length, at most 255
    // patterns), or its Aux context would have no classes.
    if (kind == static_cast<uint8_t>(kinds::RegionKind::Q8_0) && h.spec.variant == 1 &&
        !kinds::scale_classes(h.spec.params))
        return CodecError::corrupted(kRegionParams);
    auto lay = kinds::layout(h.spec);
    if (!lay) return CodecError::corrupted(kRegionLayout);
    h.streams = std::move(*lay);

    if (pos >= len) return CodecError::corrupted(kTruncatedRegion);
    // The stored stream count must equal the layout's, so each mode lines up with its stream.
    if (payload[pos++] != h.streams.size()) return CodecError::corrupted(kStreamCount);
    h.modes.reserve(h.streams.size());
    for (const auto& st : h.streams) {
        if (pos >= len) return CodecError::corrupted(kTruncatedModes);
        Mode m;
        const uint8_t tag = payload[pos++];
        switch (tag) {
            case Mode::Plain:
                m.tag = Mode::Plain;
                break;
            case Mode::Const:
                if (pos >= len) return CodecError::corrupted(kTruncatedModes);
                m.tag = Mode::Const;
                m.symbol = payload[pos++];
                // A Const symbol of a byte stream must lie below the alphabet, with a floor of 2;
                // a packed bit stream takes any byte.
                if (!st.bits && m.symbol >= std::max<uint32_t>(st.alphabet, 2)) return CodecError::corrupted(kConstSymbol);
                break;
            case Mode::Bits:
                if (!st.bits) return CodecError::corrupted(kStreamMode);
                m.tag = Mode::Bits;
                break;
            case Mode::Rans: {
                if (st.bits) return CodecError::corrupted(kStreamMode);
                const uint32_t contexts = st.ctx.contexts();
                // Symbols over the whole region, saturating on overflow. For example, 1000 units
                // of 32 symbols allow 32000 / 96 + 1 = 334 tables.
                const uint64_t symbols = units > UINT64_MAX / st.per_unit ? UINT64_MAX : units * st.per_unit;
                ZARN_TRY(m.tables, read_tables(payload, len, pos, contexts, st.alphabet,
                                               symbols / kOwnTableSymbols + 1));
                // Decoder memory of 4 << p bytes per table (16 KiB at p = 12) is charged to the
                // budget shared by every region of the envelope. The budget drops only when it
                // covers the whole amount.
                const uint64_t bytes = m.tables.tables.size() * (uint64_t{4} << m.tables.precision);
                if (bytes > table_budget) return CodecError::corrupted(kTableCounts);
                table_budget -= bytes;
                m.tag = Mode::Rans;
                break;
            }
            default:
                return CodecError::corrupted(kStreamMode);
        }
        h.modes.push_back(std::move(m));
    }

    ZARN_TRY(const uint64_t chunks, record::get_varint(payload, len, pos));
    // Each chunk length takes at least one payload byte, so a count above `len` cannot be valid.
    // Refusing it also bounds the reserve below.
    if (chunks > len) return CodecError::corrupted(kChunkCount);
    h.chunk_lens.reserve(static_cast<size_t>(chunks));
    for (uint64_t i = 0; i < chunks; ++i) {
        ZARN_TRY(const uint64_t cl, record::get_varint(payload, len, pos));
        h.chunk_lens.push_back(cl);
    }
    // The chunk data aliases the payload, which must outlive the header.
    h.chunk_data = payload + pos;
    h.chunk_data_len = len - pos;
    h.start = region_start;
    h.len = region_len;
    return h;
}

// Splits the chunk into `scratch`, derives the class bytes from streams 0 and 1 when any stream
// uses Aux, then counts each byte stream under its contexts.
Hists hists_of(const kinds::Spec& spec, const std::vector<kinds::StreamSpec>& streams, const Bytes* classes,
               const uint8_t* chunk, size_t len, std::vector<Bytes>& scratch) {
    scratch.resize(streams.size());
    kinds::split(spec, chunk, len, scratch);
    Bytes cls;
    const bool aux = std::any_of(streams.begin(), streams.end(),
                                 [](const kinds::StreamSpec& s) { return s.ctx.code == kinds::CtxCode::Aux; });
    if (aux) {
        ZARN_ASSERT(classes && scratch.size() >= 2, "weights: class bytes without a class table");
        cls = kinds::aux(*classes, scratch[0], scratch[1]);
    }
    Hists out;
    out.reserve(streams.size());
    for (size_t j = 0; j < streams.size(); ++j) {
        const auto& st = streams[j];
        // Packed bit streams get an empty histogram; choose_modes gives them Bits mode without
        // looking at counts.
        if (st.bits) {
            out.emplace_back();
            continue;
        }
        const uint32_t c_count = st.ctx.contexts();
        const uint32_t a = st.alphabet;
        std::vector<uint32_t> h(size_t{c_count} * a, 0);
        const Bytes& x = scratch[j];
        auto ctx = kinds::contexts(streams, j, scratch, cls);
        if (!ctx) {
            // Without a context model every symbol is counted in row 0.
            for (uint8_t s : x) ++h[s];
        } else {
            const size_t n = std::min(ctx->size(), x.size());
            // Contexts above the last row are clamped into it instead of indexing past the
            // histogram. Only the positions present in both the contexts and the stream are
            // counted.
            for (size_t i = 0; i < n; ++i) ++h[size_t{std::min<uint32_t>((*ctx)[i], c_count - 1)} * a + x[i]];
        }
        out.push_back(std::move(h));
    }
    return out;
}

// The first part is moved in whole. Later parts add only the streams and counters both sides have,
// saturating each sum.
void add_hists(Hists& totals, Hists&& part) {
    if (totals.empty()) {
        totals = std::move(part);
        return;
    }
    const size_t n = std::min(totals.size(), part.size());
    for (size_t j = 0; j < n; ++j) {
        auto& t = totals[j];
        const auto& p = part[j];
        const size_t m = std::min(t.size(), p.size());
        for (size_t i = 0; i < m; ++i) t[i] = saturate(uint64_t{t[i]} + p[i]);
    }
}

// For each stream: Bits costs `units` bits; an empty stream is Plain and adds nothing; a single
// distinct symbol is Const and costs 16 bits. Otherwise the rANS candidate's header plus scaled
// coded bits compete with the scaled plain bytes. With 1000 counted symbols and scale 2, plain
// costs 16000 bits, and rANS is chosen only below 15840 bits.
std::pair<std::vector<Mode>, double> choose_modes(const std::vector<kinds::StreamSpec>& streams, const Hists& hists,
                                                  double scale, uint64_t units) {
    std::vector<Mode> modes;
    double estimate = 0;
    const size_t n = std::min(streams.size(), hists.size());
    modes.reserve(n);
    for (size_t j = 0; j < n; ++j) {
        const auto& st = streams[j];
        Mode m;
        if (st.bits) {
            m.tag = Mode::Bits;
            estimate += static_cast<double>(units);
            modes.push_back(std::move(m));
            continue;
        }
        const auto& h = hists[j];
        const uint32_t c_count = st.ctx.contexts();
        const uint32_t a = st.alphabet;
        uint64_t total = 0;
        std::vector<uint32_t> order0(a, 0);
        for (size_t i = 0; i < h.size(); ++i) {
            total += h[i];
            // Counter i belongs to symbol i % a, so this folds all contexts into one order-0
            // histogram.
            order0[i % a] = saturate(uint64_t{order0[i % a]} + h[i]);
        }
        const auto distinct = std::count_if(order0.begin(), order0.end(), [](uint32_t v) { return v != 0; });
        if (total == 0) {
            m.tag = Mode::Plain;
        } else if (distinct == 1) {
            m.tag = Mode::Const;
            // The symbol is the index of the only nonzero order-0 count.
            m.symbol = static_cast<uint8_t>(std::find_if(order0.begin(), order0.end(), [](uint32_t v) { return v; }) -
                                            order0.begin());
            estimate += 16;
        } else {
            auto [tables, bk] = rans_candidate(h, c_count, a);
            const double r = bk.first + scale * bk.second;
            const double w = scale * static_cast<double>(total) * 8;
            if (r >= 0.99 * w) {
                m.tag = Mode::Plain;
                estimate += w;
            } else {
                m.tag = Mode::Rans;
                m.tables = std::move(tables);
                estimate += r;
            }
        }
        modes.push_back(std::move(m));
    }
    return {std::move(modes), estimate};
}

}  // namespace zarn::weights
