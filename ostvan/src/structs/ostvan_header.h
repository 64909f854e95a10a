// The container's compressed header: the JPEG file's own header bytes and
// what writing the file back exactly needs (partitions, restart and fill-bit
// details, trailing bytes, the bounds of a file that ended early).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "jpeg/jpeg_header.h"
#include "jpeg/truncate_components.h"
#include "ostvan_error.h"
#include "structs/thread_handoff.h"

namespace ostvan {

struct ReconstructionInfo {
    std::vector<uint32_t> restart_counts;  // "CRS"
    TruncateComponents truncate_components;
    std::vector<uint8_t> restart_errors;   // "FRS"
    std::vector<uint8_t> raw_jpeg_header;  // "HDR": the file's header after SOI
    std::vector<uint8_t> garbage_data;     // "GRB": written after everything else
    std::array<uint32_t, 4> max_dpos{};    // "EEE"
    // Kept from "EEE", used by no step.
    uint32_t eee_first = 0;
    uint32_t eee_second = 0;
    uint8_t eee_third = 0;
    std::optional<uint8_t> pad_bit;  // "P0D"
    bool early_eof = false;
    bool restart_counts_present = false;
};

struct OstvanHeader {
    std::vector<ThreadHandoff> thread_handoffs;
    ReconstructionInfo rinfo;
    std::optional<uint32_t> extension_value;
    JpegHeader jpeg_header;
    // Where parsing of raw_jpeg_header stopped: after the first parse, where
    // the first scan's coded data begins.
    size_t raw_jpeg_header_read_index = 0;
    uint32_t declared_jpeg_size = 0;
    uint32_t revision = 0;
    uint8_t encoder_version = 0;

    // A header in its default state, built in place on the heap (it is large).
    static std::unique_ptr<OstvanHeader> create();

    // The container's 28-byte fixed header: its fields into this record, the
    // DC-prediction switches into `features` when it overrides them.
    // Returns the compressed header's size.
    Result<uint32_t> read_ostvan_fixed_header(const uint8_t* bytes, DecoderFeatures& features);

    // Inflates and reads the compressed header `section` (exactly its bytes),
    // parses the embedded JPEG header and derives the partitions' bounds.
    Status read_compressed_ostvan_header(const uint8_t* section, size_t size, const DecoderFeatures& features);
    // Parses the header segments before the next scan; true when one follows.
    Result<bool> advance_next_header_segment(const DecoderFeatures& features);
};

}  // namespace ostvan
