#pragma once

namespace util {

// Gives the heap's free pages back to the system, at most once per
// `min_interval_seconds` across the process (other callers meanwhile return
// at once). Megabyte-sized texts built on many threads otherwise stay in the
// allocator's arenas after they are freed. A trim takes milliseconds to tens
// of milliseconds: call it where nobody waits for the caller (not holding a
// lock others need, not before an answer that is still to be sent).
void trim_free_memory_now_and_then(double min_interval_seconds);

}  // namespace util
