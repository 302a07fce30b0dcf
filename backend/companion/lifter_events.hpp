// Where a lifter's events lie in the competition's event tail. An athlete's
// phone sees only the events of its own lifter, and its home asks for them
// on every read: a pass over the whole tail, most of it other lifters' and
// the desk's, for each phone. The positions of every lifter's events are
// found in one pass and kept while the tail is the one they were found in.
// Not a public header.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace companion {

// The positions, in order, of the events of COMPETITION_EVENT_HISTORY whose
// "competitor_id" (trimmed) is `competitor_id`, itself trimmed and not empty.
// A superset of what a reader keeps: the reader still applies its own rules
// to each event. Holding STATE_IO_LOCK, valid while it is held.
std::vector<std::size_t> lifter_event_positions(const std::string& competitor_id);

}  // namespace companion
