// The cold level and its "ZARNCOLD" envelope: the input in chunks of
// 32 MiB, each coded on its own by the context-mixing coder, with a
// checksum of every chunk's raw bytes.
#pragma once

#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "../bytes.h"
#include "../error.h"

namespace zarn {

inline constexpr size_t COLD_CHUNK = size_t{32} << 20;
inline constexpr const char* kColdChecksum = "cold envelope: checksum";

struct ColdUnit {
    const uint8_t* payload = nullptr;
    uint64_t payload_len = 0;
    uint64_t raw_len = 0;
    uint32_t checksum = 0;
};

struct ColdEnvelope {
    std::vector<ColdUnit> units;
    uint64_t total = 0;  // restored length
};

// The level function, sequential and on the worker pool; both write the
// same bytes.
void compress_into_cold(const uint8_t* data, size_t len, Bytes& out);
void compress_parallel_into_cold(const uint8_t* data, size_t len, Bytes& out);

// The envelope of the input cut into chunks of `chunk` bytes, coded on
// `workers` threads (the levels use COLD_CHUNK).
void compress_cold_chunked(const uint8_t* data, size_t len, Bytes& out, size_t chunk, size_t workers);

// None when the input is not a well-formed envelope of this kind; the
// decompression driver then tries its next format.
std::optional<ColdEnvelope> cold_envelope(const uint8_t* data, size_t len);

Result<size_t> cold_into(const ColdEnvelope& env, uint8_t* out, size_t cap);
Result<Bytes> decompress_cold(const ColdEnvelope& env);

// How many chunk models may run at once on this machine: each takes
// hundreds of MiB.
size_t cold_workers(size_t chunks);

// Bounds the chunk models in flight during one outermost decode, whatever
// nests inside it. A chunk's model is sized by the length the envelope
// claims, not by its payload, so a few bytes could otherwise start one full
// model per worker; a decode runs one model per MiB of its input (at least
// one) at a time. Ordinary data codes to a few MiB per 32 MiB chunk and
// keeps every worker busy; very repetitive data restores a chunk at a time.
class ModelGate {
public:
    explicit ModelGate(size_t input_len) : free_(models_for(input_len)) {}
    ModelGate(const ModelGate&) = delete;
    ModelGate& operator=(const ModelGate&) = delete;

    static size_t models_for(uint64_t input_len);

    void acquire();
    void release();

private:
    std::mutex m_;
    std::condition_variable cv_;
    size_t free_;
};

}  // namespace zarn
