#include "detect.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hash.h"
#include "scan.h"

namespace zarn::record {

namespace {

using scan::is_digit;
using scan::WORD_BYTES;

// The SQL signature: an INSERT of a back-quoted table name near the start.
constexpr std::string_view MYSQL_DUMP = "-- MySQL dump";
constexpr std::string_view INSERT_INTO = "INSERT INTO `";
constexpr size_t INSERT_SEARCH = 4096;  // offsets 0 to 4095

// Pieces examined by the markup and tuple tests.
constexpr size_t HEAD_PIECES = 64;

constexpr uint64_t LOW7 = 0x7F7F7F7F7F7F7F7Full;
constexpr uint64_t ONES = 0x0101010101010101ull;

// Bytes of `w` equal to the byte broadcast in `pattern`, counted exactly.
inline unsigned count_eq(uint64_t w, uint64_t pattern) {
    const uint64_t x = w ^ pattern;
    const uint64_t nonzero = ((x & LOW7) + LOW7) | x;
    return static_cast<unsigned>(std::popcount(~nonzero & ~LOW7));
}

struct LineCounts {
    uint32_t space = 0, tab = 0, comma = 0;
};

LineCounts count_delimiters(const uint8_t* p, size_t n) {
    LineCounts c;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const uint64_t w = load_u64le(p + i);
        c.space += count_eq(w, ONES * ' ');
        c.tab += count_eq(w, ONES * '\t');
        c.comma += count_eq(w, ONES * ',');
    }
    for (; i < n; ++i) {
        c.space += p[i] == ' ';
        c.tab += p[i] == '\t';
        c.comma += p[i] == ',';
    }
    return c;
}

struct Candidate {
    uint8_t byte;
    uint64_t columns;  // most frequent count + 1
    uint64_t share;    // lines holding exactly that count
    bool consistent;
};

// The most frequent per-line count of one candidate byte. Equal frequencies
// can only tie at half the lines or less, where the choice cannot change the
// outcome; the smaller count is taken.
std::optional<Candidate> rank_candidate(uint8_t byte, const std::vector<uint32_t>& counts) {
    std::unordered_map<uint32_t, uint64_t, FxHasher> freq;
    for (uint32_t c : counts) ++freq[c];
    uint32_t best = 0;
    uint64_t best_f = 0;
    for (const auto& [c, f] : freq) {
        if (f > best_f || (f == best_f && c < best)) {
            best = c;
            best_f = f;
        }
    }
    if (best == 0) return std::nullopt;
    const uint64_t lines = counts.size();
    return Candidate{byte, uint64_t{best} + 1, best_f, 50 * best_f >= 49 * lines};
}

// The distinct templates seen so far: their bytes back to back in one arena,
// found through an open-addressing table of entry numbers.
class TemplateSet {
public:
    size_t size() const { return entries_.size(); }

    // Adds the template unless present; true when it was new.
    bool insert(const Bytes& t) {
        if (entries_.size() * 2 >= slots_.size()) grow();
        const uint64_t h = FxHasher::hash(t.data(), t.size());
        size_t k = static_cast<size_t>(h) & (slots_.size() - 1);
        for (; slots_[k] != 0; k = (k + 1) & (slots_.size() - 1)) {
            const Entry& e = entries_[slots_[k] - 1];
            if (e.hash == h && e.len == t.size() && (t.empty() || std::memcmp(arena_.data() + e.off, t.data(), t.size()) == 0)) {
                return false;
            }
        }
        entries_.push_back({h, arena_.size(), t.size()});
        arena_.insert(arena_.end(), t.begin(), t.end());
        slots_[k] = static_cast<uint32_t>(entries_.size());
        return true;
    }

private:
    struct Entry {
        uint64_t hash;
        size_t off, len;
    };

    void grow() {
        std::vector<uint32_t> slots(std::max<size_t>(64, slots_.size() * 2), 0);
        for (size_t i = 0; i < entries_.size(); ++i) {
            size_t k = static_cast<size_t>(entries_[i].hash) & (slots.size() - 1);
            while (slots[k] != 0) k = (k + 1) & (slots.size() - 1);
            slots[k] = static_cast<uint32_t>(i + 1);
        }
        slots_.swap(slots);
    }

    std::vector<uint32_t> slots_;
    std::vector<Entry> entries_;
    Bytes arena_;
};

}  // namespace

uint64_t template_of(const uint8_t* line, size_t len, Bytes& out) {
    out.clear();
    uint64_t holes = 0;
    size_t i = 0;
    while (i < len) {
        if (!WORD_BYTES[line[i]]) {
            out.push_back(line[i++]);
            continue;
        }
        size_t j = i;
        bool digit = false;
        while (j < len && WORD_BYTES[line[j]]) digit |= is_digit(line[j++]);
        if (digit) {
            out.push_back(0);
            ++holes;
        } else {
            out.insert(out.end(), line + i, line + j);
        }
        i = j;
    }
    return holes;
}

std::optional<Detection> detect(const uint8_t* data, size_t len) {
    const size_t slen = std::min(len, DETECT_SAMPLE);
    const std::string_view sample(reinterpret_cast<const char*>(data), slen);

    // 0x00 is the hole byte of every frame and template.
    if (sample.find('\0') != std::string_view::npos) return std::nullopt;

    if (len >= MYSQL_DUMP.size()) {
        if (sample.substr(0, MYSQL_DUMP.size()) == MYSQL_DUMP) return Detection{ImageMode::Sql};
        const auto head = sample.substr(0, INSERT_SEARCH - 1 + INSERT_INTO.size());
        if (head.find(INSERT_INTO) != std::string_view::npos) return Detection{ImageMode::Sql};
    }

    // Pieces: the sample cut at every line feed; the piece after the last one
    // counts even when empty. Lines: all pieces but that last one.
    std::vector<uint32_t> starts{0};
    for (size_t at = sample.find('\n'); at != std::string_view::npos; at = sample.find('\n', at + 1)) {
        starts.push_back(static_cast<uint32_t>(at + 1));
    }
    const size_t n = starts.size();
    const size_t lines = n >= 2 ? n - 1 : 1;
    auto piece = [&](size_t i) {
        const size_t b = starts[i];
        const size_t e = i + 1 < n ? starts[i + 1] - 1 : slen;
        return sample.substr(b, e - b);
    };

    size_t objects = 0;
    for (size_t i = 0; i < lines; ++i) {
        const auto p = piece(i);
        objects += !p.empty() && p.front() == '{' && p.back() == '}';
    }
    if (objects >= 8 && 10 * objects >= 9 * lines) return Detection{ImageMode::JsonLines};

    // Text that opens every head piece with markup is no table or log.
    bool plain = false;
    for (size_t i = 0; i < std::min(n, HEAD_PIECES) && !plain; ++i) {
        const auto p = piece(i);
        plain = !p.empty() && p.front() != '<' && p.front() != '[' && p.front() != '{';
    }
    if (!plain) return std::nullopt;
    if (n <= 1) return std::nullopt;

    bool tuples = true;
    for (size_t i = 0; i < std::min(n - 1, HEAD_PIECES) && tuples; ++i) {
        const auto p = piece(i);
        tuples = !p.empty() && p.front() == '(' &&
                 (p.back() == ')' || p.ends_with("),") || p.ends_with(");"));
    }
    if (tuples) return Detection{ImageMode::Sql};

    if (n < 8) return std::nullopt;

    std::vector<uint32_t> spaces(lines), tabs(lines), commas(lines);
    for (size_t i = 0; i < lines; ++i) {
        const auto p = piece(i);
        const LineCounts c = count_delimiters(reinterpret_cast<const uint8_t*>(p.data()), p.size());
        spaces[i] = c.space;
        tabs[i] = c.tab;
        commas[i] = c.comma;
    }
    std::optional<Candidate> best;
    for (const auto& cand : {rank_candidate(' ', spaces), rank_candidate('\t', tabs), rank_candidate(',', commas)}) {
        if (!cand) continue;
        if (!best) {
            best = cand;
        } else if (cand->consistent != best->consistent) {
            if (cand->consistent) best = cand;
        } else {
            const auto key = [](const Candidate& c) { return c.consistent ? c.columns : c.share; };
            if (key(*cand) > key(*best)) best = cand;
        }
    }
    if (best && best->columns >= 2 && best->columns <= 64 && 10 * best->share >= 9 * lines) {
        return Detection{ImageMode::Delimited, best->byte, static_cast<uint32_t>(best->columns)};
    }

    // Log lines: few templates, and on average at least one hole a line.
    TemplateSet seen;
    Bytes tmpl;
    uint64_t holes = 0;
    for (size_t i = 0; i < lines; ++i) {
        const auto p = piece(i);
        holes += template_of(reinterpret_cast<const uint8_t*>(p.data()), p.size(), tmpl);
        // Once a fourth of the lines has its own template the answer is no.
        if (seen.insert(tmpl) && 4 * seen.size() > lines) return std::nullopt;
    }
    if (holes >= lines) return Detection{ImageMode::LogTemplates};
    return std::nullopt;
}

}  // namespace zarn::record
