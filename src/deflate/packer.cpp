/*
 * Sends each packing operation to the installed test packer when one is set, and otherwise to the
 * JPEG codec.
 */
#include "packer.h"

#include <atomic>

#include "../jpeg/jpeg.h"

namespace zarn::deflate::packer {

namespace {

// Release on store and acquire on load mean a thread that sees the pointer also sees the Packer it
// points to fully built.
std::atomic<const Packer*> installed{nullptr};

}  // namespace

void install_for_tests(const Packer* packer) { installed.store(packer, std::memory_order_release); }

std::optional<Bytes> transcode(View image) {
    if (const Packer* p = installed.load(std::memory_order_acquire)) return p->transcode(image);
    return jpeg::transcode(image);
}

std::optional<Bytes> restore(View stream, uint64_t recorded_len) {
    if (const Packer* p = installed.load(std::memory_order_acquire)) return p->restore(stream, recorded_len);
    return jpeg::restore(stream, recorded_len);
}

std::optional<Bytes> restore_within(View stream, uint64_t most) {
    if (const Packer* p = installed.load(std::memory_order_acquire)) return p->restore(stream, most);
    return jpeg::restore_within(stream, most);
}

}  // namespace zarn::deflate::packer
