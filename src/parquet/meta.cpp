// Parquet footer and page header reader over the Thrift compact protocol.
#include "meta.h"

#include "../bytes.h"
#include "../record/varint.h"
#include "../utf8.h"

namespace zarn::parquet {

namespace {

// Compact protocol types.
enum : unsigned {
    // Boolean struct fields carry their value in this type nibble and have no payload; inside
    // lists, sets and maps skip_at reads each boolean as one byte instead.
    T_TRUE = 1,
    T_FALSE = 2,
    T_BYTE = 3,
    T_I16 = 4,
    T_I32 = 5,
    T_I64 = 6,
    T_DOUBLE = 7,
    T_BINARY = 8,
    T_LIST = 9,
    T_SET = 10,
    T_MAP = 11,
    T_STRUCT = 12,
};

// Undoes zigzag coding: 0→0, 1→-1, 2→1, 3→-2. For 3, (3>>1)=1 is XORed with all ones, giving -2.
int64_t zigzag64(uint64_t v) { return static_cast<int64_t>((v >> 1) ^ (0 - (v & 1))); }

// Decodes only the low 32 bits, so higher varint bits are dropped first: 4 and 2^32+4 both give 2.
int32_t zigzag32(uint64_t v) {
    const auto u = static_cast<uint32_t>(v);
    return static_cast<int32_t>((u >> 1) ^ (0u - (u & 1)));
}

// One field header of a struct, or the stop byte that ends it.
struct Field {
    unsigned type = 0;
    uint16_t id = 0;
    bool stop = false;
};

// The low nibble is the type and the high nibble the id's step from prev. A step of 0 means a
// zigzag varint id follows. After id 3, byte 0x25 is an i32 field with id 5. prev is updated for
// the next call, so each struct needs its own prev starting at 0.
std::optional<Field> field(Reader& r, uint16_t& prev) {
    auto b = r.byte();
    if (!b) return std::nullopt;
    if (*b == 0) return Field{0, 0, true};
    Field f;
    f.type = *b & 15u;
    const unsigned delta = *b >> 4;
    if (delta) {
        f.id = static_cast<uint16_t>(prev + delta);
    } else {
        auto v = r.varint();
        if (!v) return std::nullopt;
        f.id = static_cast<uint16_t>(zigzag64(*v));
    }
    prev = f.id;
    return f;
}

// A list or set header: the element count; the element type goes to `elem`.
std::optional<uint64_t> list_header(Reader& r, unsigned& elem) {
    auto b = r.byte();
    if (!b) return std::nullopt;
    elem = *b & 15u;
    const unsigned n = *b >> 4;
    // Counts 0 to 14 fit in the high nibble, and 15 means a varint count follows. So 0x35 is three
    // i32 elements, while 0xF5 takes its count from the next bytes.
    if (n != 15) return n;
    return r.varint();
}

std::optional<int64_t> i64_of(Reader& r) {
    auto v = r.varint();
    if (!v) return std::nullopt;
    return zigzag64(*v);
}

std::optional<int32_t> i32_of(Reader& r) {
    auto v = r.varint();
    if (!v) return std::nullopt;
    return zigzag32(*v);
}

// An open schema group: how many of its children are still to come, and the levels its descendants
// inherit.
struct Group {
    int64_t remaining;
    uint16_t def;
    uint16_t rep;
};

struct Leaf {
    int32_t type;
    uint16_t def;
    uint16_t rep;
};

// One schema list: appends its leaves with their maximum levels.
bool read_schema(Reader& r, std::vector<Leaf>& leaves) {
    // Elements come depth-first with element 0 as the root. Field 1 is the physical type, 3 the
    // repetition and 5 the child count. The stack holds the open groups, so each element starts
    // from the levels of its nearest enclosing group.
    unsigned elem = 0;
    auto count = list_header(r, elem);
    if (!count) return false;
    std::vector<Group> stack;
    for (uint64_t e = 0; e < *count; ++e) {
        std::optional<int32_t> type;
        int64_t repetition = 0;
        int64_t children = 0;
        uint16_t prev = 0;
        for (;;) {
            auto f = field(r, prev);
            if (!f) return false;
            if (f->stop) break;
            const bool integer = f->type == T_I32 || f->type == T_I64;
            if (f->id == 1 && integer) {
                type = i32_of(r);
                if (!type) return false;
            } else if ((f->id == 3 || f->id == 5) && integer) {
                auto v = i64_of(r);
                if (!v) return false;
                (f->id == 3 ? repetition : children) = *v;
            } else if (!r.skip(f->type)) {
                return false;
            }
        }
        uint16_t def = stack.empty() ? 0 : stack.back().def;
        uint16_t rep = stack.empty() ? 0 : stack.back().rep;
        // The root adds no level. Repetition 1 adds a definition level, 2 adds one of each, and
        // any other value adds none.
        if (e > 0) {
            if (repetition == 1) {
                ++def;
            } else if (repetition == 2) {
                ++def;
                ++rep;
            }
        }
        if (!stack.empty()) --stack.back().remaining;
        // Example: a root holding one optional group, which holds one repeated INT32 leaf. The
        // root pushes {1,0,0}. The group gets def 1 and pushes {1,1,0}. The leaf gets def 2 and
        // rep 1 and is appended, then the emptied group is popped. The root is never popped, and
        // an element with neither children nor a type is dropped.
        if (e == 0 || children > 0) {
            stack.push_back({children, def, rep});
        } else if (type) {
            leaves.push_back({*type, def, rep});
        }
        while (stack.size() > 1 && stack.back().remaining <= 0) stack.pop_back();
    }
    return true;
}

bool read_column_meta(Reader& r, Chunk& c) {
    uint64_t data_offset = 0, dict_offset = 0;
    uint16_t prev = 0;
    for (;;) {
        auto f = field(r, prev);
        if (!f) return false;
        if (f->stop) break;
        bool ok = true;
        if (f->id == 1 && f->type == T_I32) {
            auto v = i32_of(r);
            ok = v.has_value();
            if (ok) c.physical_type = *v;
        } else if (f->id == 2 && f->type == T_LIST) {
            unsigned elem = 0;
            auto n = list_header(r, elem);
            if (!n) return false;
            // Grows with what is read, never by the declared count.
            for (uint64_t k = 0; k < *n; ++k) {
                auto v = i32_of(r);
                if (!v) return false;
                c.encodings.push_back(*v);
            }
        } else if (f->id == 4 && f->type == T_I32) {
            auto v = i32_of(r);
            ok = v.has_value();
            if (ok) {
                c.codec_value = *v;
                // Codes 0 to 7 are kept and anything else becomes 8, negatives included through
                // the unsigned cast. A value of -1 gives codec 8 and codec_value -1.
                c.codec = static_cast<uint32_t>(*v) < 8 ? static_cast<uint32_t>(*v) : 8;
            }
        } else if (f->type == T_I64 && (f->id == 5 || f->id == 6 || f->id == 7 || f->id == 9 || f->id == 11)) {
            auto v = i64_of(r);
            ok = v.has_value();
            if (ok) {
                switch (f->id) {
                    case 5: c.num_values = *v; break;
                    case 6: c.uncompressed_size = *v; break;
                    case 7: c.compressed_size = *v; break;
                    case 9: data_offset = static_cast<uint64_t>(*v); break;
                    default: dict_offset = static_cast<uint64_t>(*v); break;
                }
            }
        } else {
            ok = r.skip(f->type);
        }
        if (!ok) return false;
    }
    // Starts at the dictionary page when its offset is nonzero and not past the data page. Offsets
    // 4 and 100 give 4; a dictionary offset of 0 or 200 gives 100.
    c.start = static_cast<int64_t>(dict_offset != 0 && dict_offset <= data_offset ? dict_offset : data_offset);
    return true;
}

bool read_row_groups(Reader& r, const std::vector<Leaf>& leaves, uint64_t& row_group, std::vector<Chunk>& out) {
    // In each row group, field 1 lists the column chunks, and in each chunk field 3 holds the
    // metadata. row_group is the caller's counter, so several row group lists continue one
    // numbering.
    unsigned elem = 0;
    auto count = list_header(r, elem);
    if (!count) return false;
    for (uint64_t g = 0; g < *count; ++g, ++row_group) {
        uint64_t column = 0;
        uint16_t prev = 0;
        for (;;) {
            auto f = field(r, prev);
            if (!f) return false;
            if (f->stop) break;
            if (f->id != 1 || f->type != T_LIST) {
                if (!r.skip(f->type)) return false;
                continue;
            }
            auto n = list_header(r, elem);
            if (!n) return false;
            // The column number indexes the leaves read so far. Positions beyond them keep the
            // defaults, which mark the chunk as having no schema leaf.
            for (uint64_t k = 0; k < *n; ++k, ++column) {
                Chunk c;
                c.row_group = row_group;
                c.column = column;
                if (column < leaves.size()) {
                    c.physical_type = leaves[column].type;
                    c.max_def_level = leaves[column].def;
                    c.max_rep_level = leaves[column].rep;
                }
                uint16_t cprev = 0;
                for (;;) {
                    auto cf = field(r, cprev);
                    if (!cf) return false;
                    if (cf->stop) break;
                    // The metadata is read after the leaf values are set, so its own type field
                    // overrides the schema's.
                    const bool ok = cf->id == 3 && cf->type == T_STRUCT ? read_column_meta(r, c) : r.skip(cf->type);
                    if (!ok) return false;
                }
                out.push_back(std::move(c));
            }
        }
    }
    return true;
}

// The fields of a DataPageHeader, DictionaryPageHeader or DataPageHeaderV2.
bool read_page_header_of(Reader& r, Page& p, bool v2) {
    // Field 1 is the value count in all three kinds. The encoding is field 2, except in version 2,
    // where it is field 4; there field 2 is the null count and fields 5 and 6 are level byte
    // lengths.
    uint16_t prev = 0;
    for (;;) {
        auto f = field(r, prev);
        if (!f) return false;
        if (f->stop) return true;
        const bool integer = f->type == T_I32 || f->type == T_I64;
        bool ok = true;
        if (f->id == 1 && integer) {
            auto v = i64_of(r);
            ok = v.has_value();
            if (ok) p.num_values = *v;
        } else if (f->id == (v2 ? 4 : 2) && integer) {
            auto v = i32_of(r);
            ok = v.has_value();
            if (ok) p.encoding = *v;
        } else if (v2 && f->id == 2 && integer) {
            auto v = i64_of(r);
            ok = v.has_value();
            if (ok) p.num_nulls = *v;
        } else if (v2 && (f->id == 5 || f->id == 6) && f->type == T_I32) {
            auto v = i64_of(r);
            ok = v.has_value();
            if (ok) {
                // The two level lengths are summed as unsigned, so an overflow wraps instead of
                // being undefined.
                p.levels_size = static_cast<int64_t>(static_cast<uint64_t>(p.levels_size) + static_cast<uint64_t>(*v));
            }
        } else if (v2 && f->id == 7 && (f->type == T_TRUE || f->type == T_FALSE)) {
            p.is_compressed = f->type == T_TRUE;
        } else {
            ok = r.skip(f->type);
        }
        if (!ok) return false;
    }
}

bool read_page_header(Reader& r, Page& p) {
    // Field 1 is the page type, and 2 and 3 are the uncompressed and compressed sizes. Fields 5, 7
    // and 8 are inner headers, and only 8 uses the version 2 layout.
    uint16_t prev = 0;
    for (;;) {
        auto f = field(r, prev);
        if (!f) return false;
        if (f->stop) return true;
        bool ok = true;
        if (f->id == 1 && f->type == T_I32) {
            auto v = i32_of(r);
            ok = v.has_value();
            if (ok) p.page_type = *v;
        } else if ((f->id == 2 || f->id == 3) && f->type == T_I32) {
            auto v = i64_of(r);
            ok = v.has_value();
            if (ok) (f->id == 2 ? p.uncompressed_size : p.compressed_size) = *v;
        } else if ((f->id == 5 || f->id == 7 || f->id == 8) && f->type == T_STRUCT) {
            ok = read_page_header_of(r, p, f->id == 8);
        } else {
            ok = r.skip(f->type);
        }
        if (!ok) return false;
    }
}

}  // namespace

std::optional<uint64_t> get_varint(const uint8_t* data, size_t len, size_t& pos) {
    return get_varint64(data, len, pos);
}

std::optional<uint64_t> Reader::varint() {
    // get_varint64 takes a size_t position, so pos is copied and written back, also when the read
    // fails.
    size_t p = static_cast<size_t>(pos);
    auto v = get_varint64(data, len, p);
    pos = p;
    return v;
}

std::optional<uint8_t> Reader::byte() {
    if (pos >= len) return std::nullopt;
    return data[pos++];
}

bool Reader::skip(unsigned type) { return skip_at(type, 0); }

bool Reader::skip_at(unsigned type, unsigned depth) {
    // depth counts the containers around the value. A list, set, map or struct at kMaxDepth fails
    // instead of recursing.
    switch (type) {
        case T_TRUE:
        case T_FALSE:
            return true;
        case T_BYTE:
            return byte().has_value();
        case T_I16:
        case T_I32:
        case T_I64:
            return varint().has_value();
        case T_DOUBLE:
            // pos > len is tested first so that len - pos cannot wrap.
            if (pos > len || len - pos < 8) return false;
            pos += 8;
            return true;
        case T_BINARY: {
            auto n = varint();
            if (!n || pos > len || *n > len - pos) return false;
            pos += *n;
            return true;
        }
        case T_LIST:
        case T_SET: {
            if (depth >= kMaxDepth) return false;
            unsigned elem = 0;
            auto n = list_header(*this, elem);
            if (!n) return false;
            // Every element takes at least one byte, booleans included.
            if (*n > len - pos) return false;
            // Booleans are one byte each inside a list, so they are skipped as T_BYTE.
            const unsigned as = elem == T_TRUE || elem == T_FALSE ? T_BYTE : elem;
            for (uint64_t k = 0; k < *n; ++k) {
                if (!skip_at(as, depth + 1)) return false;
            }
            return true;
        }
        case T_MAP: {
            if (depth >= kMaxDepth) return false;
            auto n = varint();
            if (!n) return false;
            // An empty map is a single zero varint, with no byte of key and value types.
            if (*n == 0) return true;
            auto kv = byte();
            // The key type is the high nibble and the value type the low one. A count above the
            // remaining bytes fails before any entry is read.
            if (!kv || *n > len - pos) return false;
            auto as = [](unsigned t) { return t == T_TRUE || t == T_FALSE ? unsigned{T_BYTE} : t; };
            const unsigned kt = as(*kv >> 4), vt = as(*kv & 15u);
            for (uint64_t k = 0; k < *n; ++k) {
                if (!skip_at(kt, depth + 1) || !skip_at(vt, depth + 1)) return false;
            }
            return true;
        }
        case T_STRUCT: {
            if (depth >= kMaxDepth) return false;
            uint16_t prev = 0;
            for (;;) {
                auto f = field(*this, prev);
                if (!f) return false;
                if (f->stop) return true;
                if (!skip_at(f->type, depth + 1)) return false;
            }
        }
        default:
            // Type 0 and types 13 to 15 name no compact type.
            return false;
    }
}

std::optional<Metadata> chunks(const uint8_t* file, size_t len) {
    static constexpr uint8_t kMagic[4] = {'P', 'A', 'R', '1'};
    // The file must begin and end with the magic, with the footer length in the 4 bytes before the
    // final magic and the footer just before that. 12 bytes is the least that holds all three.
    if (len < 12 || std::memcmp(file, kMagic, 4) != 0 || std::memcmp(file + len - 4, kMagic, 4) != 0) {
        return std::nullopt;
    }
    const uint64_t footer_len = load_u32le(file + len - 8);
    // For len 1000 and footer_len 200, the footer is bytes 792 to 991. The length has only 32
    // bits, so the sum cannot overflow.
    if (footer_len == 0 || footer_len + 8 > len) return std::nullopt;
    Reader r{file + (len - 8 - footer_len), static_cast<size_t>(footer_len), 0};

    Metadata meta;
    std::vector<Leaf> leaves;
    uint64_t row_group = 0;
    uint16_t prev = 0;
    // The footer is one struct: field 2 is the schema, 4 the row groups and 6 the writer name.
    // Leaves come only from schema fields already read, so row groups placed before the schema get
    // no leaf values.
    for (;;) {
        auto f = field(r, prev);
        if (!f) return std::nullopt;
        if (f->stop) return meta;
        bool ok = true;
        if (f->id == 2 && f->type == T_LIST) {
            ok = read_schema(r, leaves);
        } else if (f->id == 4 && f->type == T_LIST) {
            ok = read_row_groups(r, leaves, row_group, meta.chunks);
        } else if (f->id == 6 && f->type == T_BINARY) {
            auto n = r.varint();
            ok = n && r.pos <= r.len && *n <= r.len - r.pos;
            if (ok) {
                meta.created_by = utf8::repaired(r.data + r.pos, static_cast<size_t>(*n));
                r.pos += *n;
            }
        } else {
            ok = r.skip(f->type);
        }
        if (!ok) return std::nullopt;
    }
}

std::optional<std::vector<Page>> pages(const uint8_t* file, size_t len, const Chunk& chunk) {
    // Page headers follow each other from chunk.start, and each page's data takes compressed_size
    // bytes after its header. An end that wraps or lies past the file fails.
    const auto start = static_cast<uint64_t>(chunk.start);
    const auto size = static_cast<uint64_t>(chunk.compressed_size);
    const uint64_t end = start + size;
    if (end < start || end > len) return std::nullopt;
    std::vector<Page> out;
    // The reader spans the whole file, so a header may be read past end; the test after it then
    // rejects the page.
    Reader r{file, len, start};
    while (r.pos < end) {
        Page p;
        p.header_offset = r.pos;
        if (!read_page_header(r, p)) return std::nullopt;
        p.data_offset = r.pos;
        // page_type stays -1 when field 1 is absent. Negatives are rejected before the size is
        // used as unsigned.
        if (p.page_type < 0 || p.compressed_size < 0) return std::nullopt;
        if (p.data_offset > end || static_cast<uint64_t>(p.compressed_size) > end - p.data_offset) return std::nullopt;
        // Each page ends at or before end, so the loop stops exactly at end. Example: start 4 and
        // size 100 give end 104; a 20-byte header with 80 data bytes moves pos to 104, giving one
        // page. Size 0 gives no pages.
        r.pos = p.data_offset + static_cast<uint64_t>(p.compressed_size);
        out.push_back(p);
    }
    return out;
}

}  // namespace zarn::parquet
