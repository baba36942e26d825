// The number of log records that writers dropped instead of writing, over
// the whole process: a record that found its writer's queue full (the output
// is slower than the logging threads), a record given to a writer whose
// worker stopped after a failure (file unwritable, log server gone) or that
// was already closed, and the record whose own write failed. Logging never
// waits on a slow or broken writer, so this count is the only trace of what
// was lost; the service's metrics read it at scrape time.
#pragma once

#include <cstdint>

namespace glyphgate::logging {

void CountDropped(uint64_t n = 1) noexcept;
uint64_t DroppedRecords() noexcept;

}  // namespace glyphgate::logging
