// The local directory backend: one file per key directly inside the store's
// `objects` directory.
#pragma once

#include <string>

#include "lib/backend.h"

namespace zarn_store {

class LocalBackend final : public Backend {
public:
    // `dir` must exist; the backend keeps only its path and needs no lock.
    explicit LocalBackend(std::string dir) : dir_(std::move(dir)) {}

    Result<zarn::Bytes> read(std::string_view key) override;
    Result<zarn::Bytes> read_at_most(std::string_view key, uint64_t max) override;
    // Writes a temporary file beside the key and renames it over the key, so
    // a failed write leaves the previous object whole. Nothing is synced.
    Status write(std::string_view key, std::span<const uint8_t> bytes) override;
    Status remove(std::string_view key) override;
    bool exists(std::string_view key) override;
    std::optional<uint64_t> len(std::string_view key) override;
    // Regular files only, names that are valid UTF-8 only.
    Result<Listing> list() override;

    const std::string& dir() const { return dir_; }

private:
    std::string path(std::string_view key) const;

    std::string dir_;
};

}  // namespace zarn_store
