// The publication settings in the competition information and the
// publication record every results snapshot carries.
#include <array>
#include <mutex>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "results/results.hpp"
#include "results/results_support.hpp"

namespace results {
namespace {

// The texts must be lower case, since normalized_choice lowers its input before comparing.
constexpr std::array<std::string_view, 4> kStatuses{"live", "draft", "final", "official"};
constexpr std::array<std::string_view, 3> kScopes{"all", "official_only", "unofficial_only"};

template <std::size_t N>
std::string normalized_choice(const Json* value, const char* stored_key, const std::array<std::string_view, N>& choices,
                              std::string_view fallback) {
  std::string text;
  // A missing or null value means the stored setting. A value that is given but unknown does not:
  // "hidden" as a status gives "live", whatever is stored, while " Draft " gives "draft".
  if (value != nullptr && !value->is_null()) {
    text = core::value_text(*value);
  } else {
    std::lock_guard lock(core::STATE_IO_LOCK);
    text = stored_text(core::state().COMPETITION_INFO, stored_key);
  }
  text = core::ascii_lower(core::trim_text(text));
  for (auto choice : choices) {
    if (text == choice) return text;
  }
  return std::string(fallback);
}

}  // namespace

std::string normalized_results_publication_status(const Json* value) {
  return normalized_choice(value, "results_publication_status", kStatuses, "live");
}

std::string normalized_results_publication_scope(const Json* value) {
  return normalized_choice(value, "results_publication_scope", kScopes, "official_only");
}

Json current_results_publication_payload() {
  // Held for the whole record so that all its fields come from one state. The normalizing calls
  // below take the same lock again to read the stored settings, so it must be one that its own
  // thread can re-enter.
  std::lock_guard lock(core::STATE_IO_LOCK);
  const Json& info = core::state().COMPETITION_INFO;
  const Json* updated_at = core::json_field(info, "results_publication_updated_at");
  Json record = Json::object();
  record["status"] = normalized_results_publication_status();
  record["scope"] = normalized_results_publication_scope();
  record["note"] = stored_text(info, "results_publication_note");
  // Passed on as stored, without conversion to text; null means that no time is stored.
  record["updated_at"] = updated_at != nullptr ? *updated_at : Json();
  record["updated_by"] = stored_text(info, "results_publication_updated_by");
  return record;
}

}  // namespace results
