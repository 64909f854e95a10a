// The fingerprint table file: opening, creating, probing, growing, syncing.
#include "lib/table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "bytes.h"
#include "lib/index_log.h"

namespace zarn_store {

namespace {

Error mmap_error() { return Error::other(zarn::mmap::kMmapFailed); }

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

Result<Table> Table::create(const std::string& path, uint64_t capacity) {
    Fd f{::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
    if (f.fd < 0) return Error::from_errno(errno);
    uint64_t len = kHeaderBytes + kSlotBytes * capacity;
    if (::ftruncate(f.fd, static_cast<off_t>(len)) != 0) return Error::from_errno(errno);
    auto map = zarn::mmap::Mapping::read_write(f.fd, static_cast<size_t>(len));
    if (!map) return mmap_error();
    zarn::store_u64le(map->data(), capacity);
    Table t(path, std::move(*map), capacity, 0);
    for (uint64_t i = 0; i < capacity; ++i) zarn::store_u32le(t.slot(i) + 8, kNoId);
    return t;
}

Result<Table> Table::open(const std::string& path) {
    Fd f{::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666)};
    if (f.fd < 0) return Error::from_errno(errno);
    struct stat st;
    if (::fstat(f.fd, &st) != 0) return Error::from_errno(errno);
    uint64_t len = static_cast<uint64_t>(st.st_size);
    if (len < kHeaderBytes) {
        // Made aside and renamed into place, as a grown table is: a process killed while making
        // it must not leave a table without its header, which every later open would refuse.
        const std::string tmp = path + ".tmp";
        {
            ZARN_STORE_TRY(Table fresh, create(tmp, kInitialCapacity));
        }
        if (::rename(tmp.c_str(), path.c_str()) != 0) return Error::from_errno(errno);
        return open(path);
    }
    // Check the header from the file before mapping all of it, and without
    // overflow: a huge capacity must not wrap into a plausible length.
    uint8_t head[16];
    if (::pread(f.fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return bad("table header");
    uint64_t capacity = zarn::load_u64le(head);
    uint64_t count = zarn::load_u64le(head + 8);
    if (capacity == 0 || !std::has_single_bit(capacity) || (len - kHeaderBytes) % kSlotBytes != 0 ||
        (len - kHeaderBytes) / kSlotBytes != capacity) {
        return bad("table header");
    }
    auto map = zarn::mmap::Mapping::read_write(f.fd, static_cast<size_t>(len));
    if (!map) return mmap_error();
    return Table(path, std::move(*map), capacity, count);
}

bool Table::place(uint64_t fingerprint, uint32_t id) {
    const uint64_t mask = capacity_ - 1;
    uint64_t i = fingerprint & mask;
    size_t matches = 0;
    uint64_t oldest_slot = 0;
    uint32_t oldest_id = 0;
    // The header's count is trusted at open, so after an abnormal end the
    // table may be fuller than it says: bound the walk by the capacity.
    for (uint64_t step = 0; step < capacity_; ++step, i = (i + 1) & mask) {
        uint8_t* s = slot(i);
        uint32_t held = zarn::load_u32le(s + 8);
        if (held == kNoId) {
            if (matches < kMaxPerFingerprint) {
                zarn::store_u64le(s, fingerprint);
                zarn::store_u32le(s + 8, id);
                ++count_;
            } else {
                zarn::store_u64le(slot(oldest_slot), fingerprint);
                zarn::store_u32le(slot(oldest_slot) + 8, id);
            }
            return true;
        }
        if (zarn::load_u64le(s) == fingerprint) {
            if (matches == 0 || held < oldest_id) {
                oldest_id = held;
                oldest_slot = i;
            }
            ++matches;
        }
    }
    return false;
}

Status Table::insert(uint64_t fingerprint, uint32_t id) {
    // capacity <= 2 * count, without overflow for a damaged header count.
    if (count_ > (capacity_ - 1) / 2) ZARN_STORE_CHECK(grow());
    if (place(fingerprint, id)) return {};
    // No empty slot at all: slots written since the last sync were not
    // counted. Growing recounts them.
    ZARN_STORE_CHECK(grow());
    if (!place(fingerprint, id)) zarn::panic("store: a grown table has no empty slot");
    return {};
}

void Table::remove(uint32_t id) {
    const uint64_t mask = capacity_ - 1;
    for (uint64_t i = 0; i < capacity_;) {
        if (zarn::load_u32le(slot(i) + 8) != id) {
            ++i;
            continue;
        }
        // Empty slot `hole`, then pull back every later slot of the run whose
        // home does not lie cyclically between the hole and itself. Slot i is
        // looked at again: a slot pulled into it may hold the id too.
        uint64_t hole = i;
        zarn::store_u32le(slot(hole) + 8, kNoId);
        if (count_ > 0) --count_;
        for (uint64_t j = (hole + 1) & mask, step = 1; step < capacity_; j = (j + 1) & mask, ++step) {
            const uint32_t held = zarn::load_u32le(slot(j) + 8);
            if (held == kNoId) break;
            const uint64_t fp = zarn::load_u64le(slot(j));
            const uint64_t home = fp & mask;
            const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
            if (stays) continue;
            zarn::store_u64le(slot(hole), fp);
            zarn::store_u32le(slot(hole) + 8, held);
            zarn::store_u32le(slot(j) + 8, kNoId);
            hole = j;
        }
    }
}

std::vector<uint32_t> Table::lookup(uint64_t fingerprint) const {
    std::vector<uint32_t> ids;
    const uint64_t mask = capacity_ - 1;
    uint64_t i = fingerprint & mask;
    for (uint64_t step = 0; step < capacity_; ++step, i = (i + 1) & mask) {
        const uint8_t* s = slot(i);
        uint32_t held = zarn::load_u32le(s + 8);
        if (held == kNoId) break;
        if (zarn::load_u64le(s) == fingerprint) ids.push_back(held);
    }
    return ids;
}

void Table::sync() {
    zarn::store_u64le(map_.data() + 8, count_);
    (void)map_.sync();
}

Status Table::grow() {
    std::vector<std::pair<uint64_t, uint32_t>> pairs;
    for (uint64_t i = 0; i < capacity_; ++i) {
        uint32_t held = zarn::load_u32le(slot(i) + 8);
        if (held != kNoId) pairs.emplace_back(zarn::load_u64le(slot(i)), held);
    }
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    std::string tmp = path_ + ".tmp";
    {
        ZARN_STORE_TRY(Table grown, create(tmp, capacity_ * 2));
        for (const auto& [fp, held] : pairs) {
            if (!grown.place(fp, held)) zarn::panic("store: a grown table has no empty slot");
        }
        grown.sync();
    }
    if (::rename(tmp.c_str(), path_.c_str()) != 0) return Error::from_errno(errno);
    ZARN_STORE_TRY(Table reopened, open(path_));
    *this = std::move(reopened);
    return {};
}

}  // namespace zarn_store
