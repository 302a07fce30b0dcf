#pragma once

#include <cstdint>

namespace util {

// How much the process must have grown since the last trim before another
// one is worth its cost.
inline constexpr std::int64_t TRIM_AFTER_GROWTH_BYTES = std::int64_t{32} << 20;

// Gives the heap's free pages back to the system, at most once per
// `min_interval_seconds` across the process (other callers meanwhile return
// at once), and only once the resident memory has grown by
// TRIM_AFTER_GROWTH_BYTES since the last trim left it. Megabyte-sized texts
// built on many threads otherwise stay in the allocator's arenas after they
// are freed. A trim takes milliseconds to tens of milliseconds, and every page
// it gives back costs a fault when it is used again, so a trim that would give
// back little is skipped. Call it where nobody waits for the caller (not
// holding a lock others need, not before an answer that is still to be sent).
void trim_free_memory_now_and_then(double min_interval_seconds);

}  // namespace util
