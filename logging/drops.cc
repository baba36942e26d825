#include "logging/drops.h"

#include <atomic>

namespace glyphgate::logging {

namespace {
// Constant-initialised, so writers used before main can count.
constinit std::atomic<uint64_t> dropped{0};
}  // namespace

void CountDropped(uint64_t n) noexcept { dropped.fetch_add(n, std::memory_order_relaxed); }
uint64_t DroppedRecords() noexcept { return dropped.load(std::memory_order_relaxed); }

}  // namespace glyphgate::logging
