#include "core/model/skip_flags.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/model/records.hpp"

namespace core {

using json = nlohmann::ordered_json;

namespace {

constexpr const char* kLights[] = {"good", "red", "red+yellow", "red+blue"};

bool valid_light(const json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return std::any_of(std::begin(kLights), std::end(kLights), [&](const char* light) { return text == light; });
}

}  // namespace

bool _attempt_is_skipped(const Competitor& competitor, std::string_view lift, int attempt) {
  auto which = lift_from_key(lift);
  if (!which || attempt < 1 || attempt > 3) return false;
  return competitor.skipped_attempts[lift_index(*which)][attempt - 1];
}

bool _clear_attempt_skip(Competitor& competitor, std::string_view lift, int attempt) {
  auto which = lift_from_key(lift);
  if (!which || attempt < 1 || attempt > 3) return false;
  bool& flag = competitor.skipped_attempts[lift_index(*which)][attempt - 1];
  const bool was_set = flag;
  flag = false;
  return was_set;
}

json _normalized_legacy_skip_flags(const json& decisions, const json& skipped) {
  json flags = skipped.is_object() ? skipped : json::object();
  if (!decisions.is_object()) return flags;
  for (auto it = flags.begin(); it != flags.end(); ++it) {
    auto rows = decisions.find(it.key());
    if (rows == decisions.end() || !rows->is_array() || !it.value().is_array()) continue;
    json& lift_flags = it.value();
    const std::size_t attempts = std::min<std::size_t>({3, lift_flags.size(), rows->size()});
    for (std::size_t i = 0; i < attempts; ++i) {
      const json& row = (*rows)[i];
      if (!row.is_array() || row.size() != 3) continue;
      if (!std::all_of(row.begin(), row.end(), valid_light)) continue;
      const auto good = std::count_if(row.begin(), row.end(), [](const json& light) { return light == "good"; });
      // A good lift is never a passed one.
      if (good >= 2) lift_flags[i] = false;
    }
  }
  return flags;
}

}  // namespace core
