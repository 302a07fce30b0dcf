#include "companion/lifter_events.hpp"

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/read_model_cache.hpp"
#include "core/model/state.hpp"
#include "core/model/values.hpp"
#include "core/store/state_file.hpp"
#include "util/settings.hpp"

namespace companion {
namespace {

using Json = nlohmann::ordered_json;

std::string lifter_of(const Json& event) {
  if (!event.is_object()) return "";
  return util::trim_blanks(core::json_field_text(event, "competitor_id"));
}

// The tail an index was made from. Events are appended and the oldest
// dropped, each under an id of its own, and every saved change starts a new
// read-model generation: a tail of the same generation, length, storage and
// first and last events is the same tail.
struct TailMark {
  std::uint64_t generation = 0;
  std::size_t size = 0;
  const Json* storage = nullptr;
  std::string first_id;
  std::string last_id;

  bool operator==(const TailMark&) const = default;
};

TailMark mark_of(const core::JsonList& tail) {
  TailMark mark;
  mark.generation = core::read_model_cache().generation();
  mark.size = tail.size();
  mark.storage = tail.data();
  if (!tail.empty()) {
    mark.first_id = core::json_field_text(tail.front(), "id");
    mark.last_id = core::json_field_text(tail.back(), "id");
  }
  return mark;
}

struct LifterIndex {
  TailMark mark;
  std::unordered_map<std::string, std::vector<std::size_t>> positions;
};

LifterIndex g_index;  // guarded by STATE_IO_LOCK

}  // namespace

std::vector<std::size_t> lifter_event_positions(const std::string& competitor_id) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  const core::JsonList& tail = core::state().COMPETITION_EVENT_HISTORY;
  // Inside a change the tail may hold what is never saved: looked up afresh.
  if (core::thread_changes_state()) {
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < tail.size(); ++i) {
      if (lifter_of(tail[i]) == competitor_id) found.push_back(i);
    }
    return found;
  }
  TailMark mark = mark_of(tail);
  if (!(mark == g_index.mark)) {
    g_index.positions.clear();
    for (std::size_t i = 0; i < tail.size(); ++i) {
      std::string lifter = lifter_of(tail[i]);
      if (!lifter.empty()) g_index.positions[std::move(lifter)].push_back(i);
    }
    g_index.mark = std::move(mark);
  }
  const auto found = g_index.positions.find(competitor_id);
  return found != g_index.positions.end() ? found->second : std::vector<std::size_t>{};
}

}  // namespace companion
