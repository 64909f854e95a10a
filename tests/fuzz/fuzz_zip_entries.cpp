// Arbitrary archives through the zip directory reader and the zip opener
// (with the local-header walk when the directory cannot be read): every
// entry lies inside the archive in order, whatever the Zip64 fields claim,
// and what the opener describes closes to exactly the same bytes. The
// reconstruction engine declines every stream here (it has targets of its
// own): its search on mutated streams would take the fuzzing time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "deflate/kovrin.h"
#include "deflate/produce.h"
#include "deflate/zip.h"

namespace {

using zarn::deflate::kovrin::View;
namespace k = zarn::deflate::kovrin;

const k::Engine kDeclines{
    [](View, const k::Config&) -> std::optional<k::Parsed> { return std::nullopt; },
    [](View, const k::Config&) -> std::optional<k::Whole> { return std::nullopt; },
    [](View, View) -> std::optional<zarn::Bytes> { return std::nullopt; },
    [](View) -> std::optional<k::ChunkParams> { return std::nullopt; },
    [](const k::ChunkParams&, View, uint64_t, uint64_t, View, bool, uint8_t) -> std::optional<k::Piece> {
        return std::nullopt;
    },
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zarn::deflate;
    static const bool installed = (kovrin::install_for_tests(&kDeclines), true);
    (void)installed;
    const View a(data, size);
    if (auto e = zip_entries(a)) {
        uint64_t prev = 0;
        for (const ZipEntry& z : *e) {
            if (z.start < prev || z.start > z.end || z.end > size || z.name_at > size || z.name_len > size - z.name_at)
                std::abort();
            prev = z.end;
        }
        for (const auto& n : named_entries(a, *e))
            if (!n.name.empty() && (n.name.data() < reinterpret_cast<const char*>(data) ||
                                    n.name.data() + n.name.size() > reinterpret_cast<const char*>(data) + size))
                std::abort();
    }
    (void)torch_storages(data, size);
    // Depth 1: the entries open serially, as inside another container.
    auto parts = open_zip_against(a, std::nullopt, Builder(0, 1, false));
    if (!parts) return 0;
    const Reader r{parts->records, parts->plain, parts->raw, parts->count};
    auto closed = close_inner_with(r, false, {});
    if (!closed || closed->size() != size || (size && std::memcmp(closed->data(), data, size) != 0)) std::abort();
    return 0;
}
