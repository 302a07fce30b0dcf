#pragma once

#include <cstdint>

namespace util {

// What the process holds in memory now, from /proc/self/statm; 0 when unknown.
std::int64_t resident_bytes();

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

// Freed memory the allocator holds past which a trim after a release (many
// connections ended) gives it back.
inline constexpr std::int64_t TRIM_WHEN_FREE_BYTES = std::int64_t{8} << 20;

// After memory was released in bulk (a burst of connections ended): gives the
// heap's free pages back to the system when the allocator holds at least
// TRIM_WHEN_FREE_BYTES freed, and either that has grown by half as much since
// the last trim of either kind or a minute has passed (pages given back still
// count as free to the allocator, so the same free memory never costs a trim
// twice in a row). Resident growth is no sign here: the memory was taken and freed
// again between two saves' trims. Same caveats as above.
void trim_freed_memory();

}  // namespace util
