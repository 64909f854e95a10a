// Fixtures shared by the tests: real files from the machine, random bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zarn::test {

using Buf = std::vector<uint8_t>;

Buf read_file(const std::string& path);
// Deterministic pseudo-random bytes.
Buf random_bytes(size_t n, uint64_t seed);
Buf from_string(const std::string& s);
// Concatenated regular files below `dir` up to `limit` bytes (sorted, so
// reproducible); empty when the directory does not exist.
Buf corpus(const std::string& dir, size_t limit);
Buf from_hex(const std::string& hex);

}  // namespace zarn::test
