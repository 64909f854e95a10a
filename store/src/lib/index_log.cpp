// Formatting, appending and replaying the index log.
#include "lib/index_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <new>
#include <stdexcept>

#include "error.h"
#include "lib/file.h"
#include "lib/utf8_text.h"

namespace zarn_store {

namespace {

constexpr const char* kIndexFile = "/index";

// An optional "+", then one or more decimal digits and nothing else, at most
// `max`.
std::optional<uint64_t> read_number(std::string_view s, uint64_t max) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (max - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// An id of a line: a u32 other than the reserved one. Larger values would
// silently land on another id if cut to 32 bits.
std::optional<uint32_t> read_id(std::string_view s) {
    auto v = read_number(s, kNoId - 1);
    if (!v) return std::nullopt;
    return static_cast<uint32_t>(*v);
}

std::optional<uint32_t> read_u32(std::string_view s) {
    auto v = read_number(s, 0xFFFFFFFFu);
    if (!v) return std::nullopt;
    return static_cast<uint32_t>(*v);
}

// Splits at tabs into at most `max` fields, the last keeping further tabs.
std::vector<std::string_view> split_fields(std::string_view line, size_t max) {
    std::vector<std::string_view> out;
    while (out.size() + 1 < max) {
        size_t t = line.find('\t');
        if (t == std::string_view::npos) break;
        out.push_back(line.substr(0, t));
        line.remove_prefix(t + 1);
    }
    out.push_back(line);
    return out;
}

// The offset just past the last newline of the first `end` bytes of the
// file (0 when there is none): where a torn final line starts, or `end`.
off_t torn_tail_start(int fd, off_t end) {
    char buf[4096];
    off_t pos = end;
    while (pos > 0) {
        off_t from = pos > static_cast<off_t>(sizeof buf) ? pos - static_cast<off_t>(sizeof buf) : 0;
        ssize_t got = ::pread(fd, buf, static_cast<size_t>(pos - from), from);
        if (got != pos - from) return end;  // unreadable: leave the file alone
        for (ssize_t i = got; i > 0; --i) {
            if (buf[i - 1] == '\n') return from + i;
        }
        pos = from;
    }
    return 0;
}

void append_number(std::string& s, uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    s.append(buf, r.ptr);
}

Result<Entry> parse_object_line(std::string_view line) {
    Entry e;
    auto f = split_fields(line, 8);
    std::optional<uint32_t> root;
    if (f.size() == 8 && !f[6].empty()) root = read_u32(f[6]);
    if (!root) f = split_fields(line, 7);
    if (f.size() < 7) return bad("index line");
    e.root = root ? *root : kNoId;

    if (f[5] != "-") {
        size_t colon = f[5].find(':');
        if (colon == std::string_view::npos) return bad("index pack");
        auto pack = read_u32(f[5].substr(0, colon));
        auto member = read_u32(f[5].substr(colon + 1));
        if (!pack || !member) return bad("index number");
        e.pack = PackLoc{*pack, *member};
    }
    auto id = read_id(f[0]);
    if (!id) return bad("index number");
    e.id = *id;
    if (f[1] != "-") {
        auto base = read_u32(f[1]);
        if (!base) return bad("index number");
        e.base = *base;
    }
    auto depth = read_number(f[2], UINT64_MAX);
    auto raw = read_number(f[3], UINT64_MAX);
    auto stored = read_number(f[4], UINT64_MAX);
    if (!depth || !raw || !stored) return bad("index number");
    e.depth = *depth;
    e.raw = *raw;
    e.stored = *stored;
    e.name = std::string(f.back());
    return e;
}

}  // namespace

Entry lost_entry(uint32_t id) {
    Entry e;
    e.id = id;
    e.name = std::string(kLostName);
    e.pack = PackLoc{kNoId, kNoId};
    e.root = id;
    e.deleted = true;
    return e;
}

std::string index_line(const Entry& e) {
    std::string s;
    s.reserve(64 + e.name.size());
    append_number(s, e.id);
    s += '\t';
    if (e.base) {
        append_number(s, *e.base);
    } else {
        s += '-';
    }
    s += '\t';
    append_number(s, e.depth);
    s += '\t';
    append_number(s, e.raw);
    s += '\t';
    append_number(s, e.stored);
    s += '\t';
    if (e.pack) {
        append_number(s, e.pack->pack);
        s += ':';
        append_number(s, e.pack->member);
    } else {
        s += '-';
    }
    s += '\t';
    append_number(s, e.root);
    s += '\t';
    s += e.name;
    s += '\n';
    return s;
}

std::string deletion_line(uint32_t id) {
    std::string s = "D\t";
    append_number(s, id);
    s += '\n';
    return s;
}

Status append_lines(const std::string& dir, std::string_view lines) {
    std::string path = dir + kIndexFile;
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return Error::from_errno(errno);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return Error::from_errno(err);
    }
    off_t end = st.st_size;
    // A torn line (a crash or a full disk mid-append) is never part of the
    // log: cut it off, or the new line would glue onto it, and closing it
    // with a newline would leave a damaged line that fails every open.
    if (end > 0) {
        off_t cut = torn_tail_start(fd, end);
        if (cut != end && ::ftruncate(fd, cut) == 0) end = cut;
    }
    Status s = write_all(fd, reinterpret_cast<const uint8_t*>(lines.data()), lines.size());
    // A failed append takes back what it wrote, so that it leaves no torn
    // line behind for the next one.
    if (!s.ok()) (void)::ftruncate(fd, end);
    if (::close(fd) != 0 && s.ok()) s = Error::from_errno(errno);
    return s;
}

Result<std::optional<std::string>> read_index(const std::string& dir) {
    std::string path = dir + kIndexFile;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return Error::from_errno(errno);
    }
    ZARN_STORE_TRY(auto bytes, read_file(path));
    std::string text(bytes.begin(), bytes.end());
    // A torn final line may end inside a character: only the complete lines
    // have to be text.
    size_t end = text.rfind('\n');
    std::string_view whole(text.data(), end == std::string::npos ? 0 : end + 1);
    if (!valid_utf8(whole)) return Error(ErrorKind::InvalidData, "stream did not contain valid UTF-8");
    return std::optional<std::string>(std::move(text));
}

const Entry* Entries::find(uint32_t id) const {
    auto pos = position(id);
    return pos ? &held_[*pos] : nullptr;
}

std::optional<size_t> Entries::position(uint32_t id) const {
    if (id >= count_) return std::nullopt;
    // Most stores have no lost id, or a few below the rest: try where the id
    // stands without them, and just after them, before searching.
    if (id < held_.size() && held_[id].id == id) return id;
    const size_t lost = count_ - held_.size();
    if (id >= lost && held_[id - lost].id == id) return id - lost;
    auto it = std::lower_bound(held_.begin(), held_.end(), id, [](const Entry& e, uint32_t v) { return e.id < v; });
    if (it == held_.end() || it->id != id) return std::nullopt;
    return static_cast<size_t>(it - held_.begin());
}

const Entry& Entries::operator[](uint32_t id) const {
    if (auto pos = position(id)) return held_[*pos];
    if (id >= count_) zarn::panic("store: an entry beyond the entries");
    return lost_.try_emplace(id, lost_entry(id)).first->second;
}

Entry& Entries::operator[](uint32_t id) {
    return const_cast<Entry&>(static_cast<const Entries&>(*this)[id]);
}

void Entries::push_back(Entry e) {
    if (e.id != count_) zarn::panic("store: an entry out of order");
    held_.push_back(std::move(e));
    ++count_;
}

Result<Entries> replay(std::string_view text) {
    std::vector<Entry> lines;
    std::vector<uint32_t> deletions;
    size_t pos = 0;
    for (;;) {
        size_t nl = text.find('\n', pos);
        // Whatever follows the last newline is a torn append, or nothing.
        if (nl == std::string_view::npos) break;
        std::string_view line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() >= 2 && line[0] == 'D' && line[1] == '\t') {
            auto id = read_u32(line.substr(2));
            if (!id) return bad("index deletion");
            deletions.push_back(*id);
            continue;
        }
        ZARN_STORE_TRY(Entry e, parse_object_line(line));
        lines.push_back(std::move(e));
    }
    std::stable_sort(lines.begin(), lines.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });

    // The last line of an id wins; ids without a line stay lost and take no
    // room.
    Entries entries;
    entries.count_ = lines.empty() ? 0 : size_t{lines.back().id} + 1;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i + 1 < lines.size() && lines[i + 1].id == lines[i].id) continue;
        entries.held_.push_back(std::move(lines[i]));
    }
    for (uint32_t id : deletions) {
        if (auto p = entries.position(id)) entries.held_[*p].deleted = true;
    }
    return entries;
}

Status compute_roots(Entries& entries) {
    // bottom: the id where an entry's base links end, once known, by
    // position. on_path marks the walk in progress, so a circle is found
    // instead of followed forever. A link to a lost id ends there: a lost
    // id has no base.
    const size_t n = entries.held();
    std::vector<uint32_t> bottom(n, kNoId);
    std::vector<uint8_t> on_path(n, 0);
    std::vector<size_t> path;
    for (size_t i = 0; i < n; ++i) {
        Entry& start = *(entries.begin() + static_cast<ptrdiff_t>(i));
        if (start.root != kNoId) continue;
        path.clear();
        uint32_t cur = start.id;
        uint32_t found = kNoId;
        for (;;) {
            auto p = entries.position(cur);
            if (!p) {
                found = cur;
                break;
            }
            if (bottom[*p] != kNoId) {
                found = bottom[*p];
                break;
            }
            if (on_path[*p]) {
                for (size_t q : path) on_path[q] = 0;
                return bad("index number");
            }
            const auto& base = (entries.begin() + static_cast<ptrdiff_t>(*p))->base;
            if (!base) {
                found = cur;
                break;
            }
            on_path[*p] = 1;
            path.push_back(*p);
            if (*base >= entries.size()) {
                for (size_t q : path) on_path[q] = 0;
                return bad("index number");
            }
            cur = *base;
        }
        for (size_t q : path) {
            bottom[q] = found;
            on_path[q] = 0;
        }
        start.root = found;
    }
    return {};
}

NameMap build_names(const Entries& entries) {
    NameMap names;
    for (const Entry& e : entries) {
        if (e.deleted || std::string_view(e.name).starts_with(kPackNamePrefix)) continue;
        names[e.name] = e.id;
    }
    return names;
}

}  // namespace zarn_store
