// The pickle walk of PyTorch archives and the entry widths built on it.
#include "torchzip.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <utility>

#include "bytes.h"

namespace zarn::torchzip {

namespace {

// Tuples deeper than this end the walk: real checkpoints nest a handful of
// levels, and the bound keeps releasing a value's chain off the deep end of
// the stack.
constexpr uint32_t kMaxDepth = 256;

// A value on the walker's stack or in its memo. Strings and tuple contents
// live in the walker's arenas and values refer to them by index, so a memo
// fetch copies a few words whatever it holds, and releasing values never
// recurses.
struct Val {
    enum Kind : uint8_t { Other, Str, Global, Tuple };
    Kind kind = Other;
    uint32_t depth = 0;  // tuple nesting
    size_t index = 0;    // into the strings (Str, Global) or tuples (Tuple)
};

// Simulates the pickle's stack without executing anything: frames_ holds one value list per open
// MARK with the innermost last, memo_ mirrors the pickle memo, and records_ collects storage ids
// until finish() sorts them at STOP. The budget starts at 4n + 65536 units, so a 1000-byte pickle
// gets 69536; each opcode costs one and string or tuple copies cost their size.
class Walker {
public:
    // A real checkpoint's pickle spends about one unit of work a byte.
    Walker(const uint8_t* p, size_t n) : p_(p), n_(n), budget_(4 * uint64_t{n} + 65536) { frames_.emplace_back(); }

    // Success needs a STOP ('.'); running out of bytes first, exhausting the budget or meeting an
    // opcode step() rejects all give none.
    std::optional<Widths> run() {
        while (pos_ < n_) {
            if (budget_ == 0) return std::nullopt;
            --budget_;
            const uint8_t op = p_[pos_++];
            if (op == '.') return finish();
            if (!step(op)) return std::nullopt;
        }
        return std::nullopt;
    }

private:
    // Sorted by key; of repeated keys the later record wins.
    Widths finish() {
        // The stable sort keeps records of one key in pickle order, so the loop below keeps the
        // last width: records ("0", 2) then ("0", 4) become one entry ("0", 4).
        std::stable_sort(records_.begin(), records_.end(),
                         [](const StorageWidth& a, const StorageWidth& b) { return a.key < b.key; });
        Widths out;
        for (auto& r : records_) {
            if (!out.empty() && out.back().key == r.key) out.back().width = r.width;
            else out.push_back(std::move(r));
        }
        return out;
    }

    // The string goes to the end of the arena and the returned Val refers to it by that last
    // index; the arena never shrinks during a walk.
    Val str(Val::Kind k, std::string s) {
        strings_.push_back(std::move(s));
        Val v;
        v.kind = k;
        v.index = strings_.size() - 1;
        return v;
    }
    const std::string& bytes(const Val& v) const { return strings_[v.index]; }

    std::vector<Val>& top() { return frames_.back(); }
    void push(Val v) { top().push_back(std::move(v)); }
    void push_other() { top().emplace_back(); }
    // An empty current frame gives none rather than reaching below the MARK into the enclosing
    // frame.
    std::optional<Val> pop() {
        if (top().empty()) return std::nullopt;
        Val v = std::move(top().back());
        top().pop_back();
        return v;
    }
    // Removes at most k values and stops at an empty frame, so opcodes that consume values
    // tolerate a short stack instead of failing.
    void pop_up_to(unsigned k) {
        for (unsigned i = 0; i < k && !top().empty(); ++i) top().pop_back();
    }

    // Charges `n` bytes of copying against the walk's budget.
    bool spend(uint64_t n) {
        if (n > budget_) return false;
        budget_ -= n;
        return true;
    }

    // Comparing against n_ - pos_ cannot overflow, since pos_ never exceeds n_; on failure pos_ is
    // left unchanged.
    bool take(size_t n, const uint8_t*& at) {
        if (n > n_ - pos_) return false;
        at = p_ + pos_;
        pos_ += n;
        return true;
    }
    // Little-endian operand of `width` bytes, as pickle integer operands are stored.
    std::optional<uint64_t> uint(size_t width) {
        const uint8_t* at;
        if (!take(width, at)) return std::nullopt;
        uint64_t v = 0;
        for (size_t i = 0; i < width; ++i) v |= uint64_t{at[i]} << (8 * i);
        return v;
    }
    bool skip(size_t n) {
        const uint8_t* at;
        return take(n, at);
    }
    // A length-prefixed operand; pushes a Str of it when `keep`.
    bool counted(size_t width, bool keep) {
        // The length read first must fit in the remaining bytes, so a 4-byte length can never
        // reach past the pickle; unkept operands push Other to keep stack positions aligned.
        auto n = uint(width);
        if (!n) return false;
        const uint8_t* at;
        if (!take(static_cast<size_t>(*n), at)) return false;
        if (keep) push(str(Val::Str, std::string(reinterpret_cast<const char*>(at), static_cast<size_t>(*n))));
        else push_other();
        return true;
    }
    // Returns the text up to the next newline without it and moves past the newline; none when no
    // newline remains.
    std::optional<std::string> line() {
        for (size_t i = pos_; i < n_; ++i)
            if (p_[i] == '\n') {
                std::string s(reinterpret_cast<const char*>(p_ + pos_), i - pos_);
                pos_ = i + 1;
                return s;
            }
        return std::nullopt;
    }

    // A tuple's depth is one more than its deepest member's and non-tuples have depth 0, so
    // (("a",),) has depth 2.
    bool tuple_of(std::vector<Val> items) {
        uint32_t depth = 0;
        for (const auto& v : items) depth = std::max(depth, v.depth);
        // Tuples stay in the arena until the walk ends, so each is charged
        // to the budget: memory stays in proportion to the pickle.
        if (depth + 1 > kMaxDepth || !spend(8 + items.size())) return false;
        tuples_.push_back(std::move(items));
        Val t;
        t.kind = Val::Tuple;
        t.depth = depth + 1;
        t.index = tuples_.size() - 1;
        push(t);
        return true;
    }

    bool memo_put(uint64_t index) {
        // The index is truncated to 32 bits; an empty frame memoizes Other. Storing never fails.
        memo_[static_cast<uint32_t>(index)] = top().empty() ? Val{} : top().back();
        return true;
    }
    void memo_get(uint64_t index) {
        // An index never stored pushes Other instead of ending the walk.
        auto it = memo_.find(static_cast<uint32_t>(index));
        if (it == memo_.end()) push_other();
        else push(it->second);
    }

    // Pops the id and, for a tuple of at least three whose items are Str "storage", a Global and a
    // Str key, records the key with width_of(class): ("storage", torch.FloatStorage, "0", ...)
    // records ("0", 4). Other extra items are ignored, and the loaded object is always Other.
    bool persistent_id() {
        auto v = pop();
        if (v && v->kind == Val::Tuple && tuples_[v->index].size() >= 3) {
            const auto& e = tuples_[v->index];
            if (e[0].kind == Val::Str && bytes(e[0]) == "storage" && e[1].kind == Val::Global &&
                e[2].kind == Val::Str) {
                if (!spend(bytes(e[2]).size() + bytes(e[1]).size())) return false;
                records_.push_back(StorageWidth{bytes(e[2]), width_of(bytes(e[1]))});
            }
        }
        push_other();
        return true;
    }

    // Every opcode that builds a value the walk does not track pushes Other, so later pops and
    // memo entries line up with the real stack; a truncated operand or an unlisted opcode returns
    // false.
    bool step(uint8_t op) {
        switch (op) {
            case '(':  // MARK
                // TUPLE, APPENDS and SETITEMS close the frame this opens.
                frames_.emplace_back();
                return true;
            case ')':   // EMPTY_TUPLE
            case 'N':   // NONE
            case ']':   // EMPTY_LIST
            case '}':   // EMPTY_DICT
            case 0x88:  // NEWTRUE
            case 0x89:  // NEWFALSE
                push_other();
                return true;
            case 'B':  // BINBYTES
                return counted(4, false);
            case 'C':  // SHORT_BINBYTES
                return counted(1, false);
            // LONG1's operand is a one-byte length followed by that many bytes, the same shape as
            // SHORT_BINBYTES.
            case 0x8A:  // LONG1
                return counted(1, false);
            case 'G':  // BINFLOAT
                push_other();
                return skip(8);
            case 'J':  // BININT
                push_other();
                return skip(4);
            case 'K':  // BININT1
                push_other();
                return skip(1);
            case 'M':  // BININT2
                push_other();
                return skip(2);
            case 'Q':  // BINPERSID
                return persistent_id();
            case 'R':   // REDUCE
            case 0x81:  // NEWOBJ
                // The callable and its arguments are two stack values, replaced by one Other
                // result.
                pop_up_to(2);
                push_other();
                return true;
            case 'T':  // BINSTRING
            case 'X':  // BINUNICODE
                return counted(4, true);
            case 'U':   // SHORT_BINSTRING
            case 0x8C:  // SHORT_BINUNICODE
                return counted(1, true);
            case 'a':  // APPEND
            case 'b':  // BUILD
                // The appended value or state is consumed; the target stays on the stack.
                pop_up_to(1);
                return true;
            case 'c': {  // GLOBAL
                // Module and name are newline-terminated lines joined with ".", e.g.
                // "torch\nFloatStorage\n" gives "torch.FloatStorage".
                auto module = line();
                auto name = module ? line() : std::nullopt;
                if (!name) return false;
                push(str(Val::Global, *module + "." + *name));
                return true;
            }
            case 'e':  // APPENDS
            case 'u':  // SETITEMS
                // Fewer than two frames means no MARK is open; the frame's items are dropped with
                // it and the target below stays.
                if (frames_.size() < 2) return false;
                frames_.pop_back();
                return true;
            case 'h':  // BINGET
            case 'j': {  // LONG_BINGET
                auto i = uint(op == 'h' ? 1 : 4);
                if (!i) return false;
                memo_get(*i);
                return true;
            }
            case 'q':  // BINPUT
            case 'r': {  // LONG_BINPUT
                auto i = uint(op == 'q' ? 1 : 4);
                return i && memo_put(*i);
            }
            case 0x94:  // MEMOIZE
                // The next index is the count of distinct memo indices so far.
                return memo_put(memo_.size());
            case 's':  // SETITEM
                // Pops the key and value; the dictionary stays.
                pop_up_to(2);
                return true;
            case 't': {  // TUPLE
                if (frames_.size() < 2) return false;
                // The whole frame since the MARK becomes the tuple's items.
                std::vector<Val> items = std::move(top());
                frames_.pop_back();
                return tuple_of(std::move(items));
            }
            case 0x85:  // TUPLE1
            case 0x86:  // TUPLE2
            case 0x87: {  // TUPLE3
                // 0x85 gives 1, 0x86 gives 2, 0x87 gives 3 items.
                const size_t k = op - 0x84u;
                if (top().size() < k) return false;
                std::vector<Val> items(std::make_move_iterator(top().end() - static_cast<std::ptrdiff_t>(k)),
                                       std::make_move_iterator(top().end()));
                top().resize(top().size() - k);
                return tuple_of(std::move(items));
            }
            case 0x80:  // PROTO
                // Skips the protocol number byte.
                return skip(1);
            case 0x93: {  // STACK_GLOBAL
                // This check guarantees both pops below succeed; the name is above the module, and
                // any non-string pair gives Other.
                if (top().size() < 2) return false;
                Val name = *pop();
                Val module = *pop();
                if (name.kind == Val::Str && module.kind == Val::Str) {
                    if (!spend(bytes(name).size() + bytes(module).size())) return false;
                    push(str(Val::Global, bytes(module) + "." + bytes(name)));
                } else {
                    push_other();
                }
                return true;
            }
            case 0x95:  // FRAME
                // The frame's 8-byte length is skipped; its contents are walked as ordinary
                // opcodes.
                return skip(8);
            default:
                return false;
        }
    }

    const uint8_t* p_;
    size_t n_;
    size_t pos_ = 0;
    uint64_t budget_;
    // The constructor adds one frame and only pops with two or more open remove one, so top()
    // always has a frame.
    std::vector<std::vector<Val>> frames_;
    std::map<uint32_t, Val> memo_;
    std::vector<std::string> strings_;
    std::vector<std::vector<Val>> tuples_;
    std::vector<StorageWidth> records_;
};

// Matches "data.pkl" at the root or exactly one directory down: "archive/data.pkl" matches,
// "a/b/data.pkl" does not, since "b/data.pkl" follows the first slash.
bool is_pickle_name(std::string_view name) {
    if (name == "data.pkl") return true;
    const size_t slash = name.find('/');
    return slash != std::string_view::npos && name.substr(slash + 1) == "data.pkl";
}

}  // namespace

// Exact, case-sensitive comparison of the full class name.
uint64_t width_of(const std::string& c) {
    if (c == "torch.HalfStorage" || c == "torch.BFloat16Storage" || c == "torch.ShortStorage") return 2;
    if (c == "torch.IntStorage" || c == "torch.FloatStorage") return 4;
    if (c == "torch.LongStorage" || c == "torch.DoubleStorage") return 8;
    return 1;
}

std::optional<Widths> storage_widths(const uint8_t* pickle, size_t len) {
    return Walker(pickle, len).run();
}

std::optional<std::vector<uint64_t>> entry_widths(const uint8_t* archive, size_t len,
                                                  const std::vector<Entry>& entries) {
    if (entries.empty()) return std::nullopt;
    const Entry* pkl = nullptr;
    // The first stored entry with a pickle name is used; later ones are ignored.
    for (const auto& e : entries)
        if (e.method == 0 && is_pickle_name(e.name)) {
            pkl = &e;
            break;
        }
    // A range that is reversed or runs past the archive gives none before any walk.
    if (!pkl || pkl->start > pkl->end || pkl->end > len) return std::nullopt;
    auto widths = storage_widths(archive + pkl->start, static_cast<size_t>(pkl->end - pkl->start));
    if (!widths) return std::nullopt;

    std::vector<uint64_t> out;
    out.reserve(entries.size());
    for (const auto& e : entries) {
        uint64_t w = 0;
        const size_t slash = e.name.find('/');
        // Without a slash the key search starts at 0, so a root "data/KEY" also qualifies.
        const size_t rest = slash == std::string_view::npos ? 0 : slash + 1;
        if (e.method == 0 && e.name.substr(rest, 5) == "data/" && e.start <= e.end && e.end <= len) {
            const std::string_view key = e.name.substr(rest + 5);
            // Binary search is valid because storage_widths returns keys sorted and unique.
            auto it = std::lower_bound(widths->begin(), widths->end(), key,
                                       [](const StorageWidth& a, std::string_view k) { return a.key < k; });
            const uint64_t size = e.end - e.start;
            // Width-1 storages and entries under 64 bytes or not a whole number of elements stay
            // 0: a stored 4096-byte "archive/data/3" with FloatStorage gives 4, a 4094-byte one 0.
            if (it != widths->end() && it->key == key && it->width >= 2 && size >= 64 && size % it->width == 0)
                w = it->width;
        }
        out.push_back(w);
    }
    return out;
}

}  // namespace zarn::torchzip
