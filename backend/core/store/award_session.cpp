/*
 * Puts a stored award session into a shape readers can rely on and moves its position within the
 * programme. Normalising starts from the default session, lays the stored keys over it, repairs
 * the fields, and then fits the group and category indexes to the programme. Moving a session uses
 * the same helpers for groups and keys, so both paths agree on the last valid position. The group
 * index has to be settled before the category index, because the group decides how many keys there
 * are.
 */
#include "core/store/award_session.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/defaults.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/model/values.hpp"

namespace core {
namespace {

using json = nlohmann::ordered_json;

// The first entry of `choices` is the fallback, so the order of the constant arrays matters:
// moving another word to the front changes the default. " LIVE " gives "live"; an unknown word
// gives the front entry.
template <std::size_t N>
std::string normalized_choice(const json& value, const std::array<std::string_view, N>& choices) {
  const std::string text = ascii_lower(trim_text(value_text(value)));
  for (std::string_view choice : choices) {
    if (text == choice) return text;
  }
  return std::string(choices.front());
}

// The non-blank entries of a list as texts; anything but a list gives none.
json id_texts(const json& value, bool once) {
  json ids = json::array();
  if (!value.is_array()) return ids;
  for (const json& entry : value) {
    // Null is dropped before conversion, so the result doesn't depend on how value_text renders
    // it.
    if (entry.is_null()) continue;
    std::string id = trim_text(value_text(entry));
    if (id.empty()) continue;
    // Compared after trimming, so "a" and " a " count as one id and the first position wins.
    if (once && std::find(ids.begin(), ids.end(), json(id)) != ids.end()) continue;
    ids.push_back(std::move(id));
  }
  return ids;
}

// The programme's groups when it has a list of them; nullptr otherwise.
const json* program_groups(const json& session) {
  const json* program = json_field(session, "program");
  const json* groups = program != nullptr ? json_field(*program, "groups") : nullptr;
  return groups != nullptr && groups->is_array() && !groups->empty() ? groups : nullptr;
}

// Unlike program_groups, an empty list comes back as a valid pointer, so callers must test the key
// count before they take an element.
const json* category_keys_of(const json& group) {
  const json* keys = json_field(group, "category_keys");
  return keys != nullptr && keys->is_array() ? keys : nullptr;
}

// Gives 0 for an empty list instead of -1, which keeps it usable as an upper bound beside a lower
// bound of 0.
std::int64_t last_index(std::size_t size) { return size == 0 ? 0 : static_cast<std::int64_t>(size) - 1; }

}  // namespace

std::string normalized_award_session_status(const json& value) { return normalized_choice(value, AWARD_SESSION_STATUSES); }

std::string normalized_award_session_mode(const json& value) { return normalized_choice(value, AWARD_SESSION_MODES); }

// The number 2.9 gives 2, the text " 3 " gives 3, and the text "2.5" gives 0 because stoll stops
// at the point. Booleans, null and containers fall through to 0.
std::int64_t award_session_index(const json& value) {
  double number = 0.0;
  if (value.is_number_integer()) {
    return std::max<std::int64_t>(0, value.get<std::int64_t>());
  } else if (value.is_number()) {
    number = value.get<double>();
  } else if (value.is_string()) {
    const std::string text = trim_text(value.get<std::string>());
    std::size_t used = 0;
    try {
      const long long whole = std::stoll(text, &used);
      // stoll accepts a leading number and ignores the rest, so without this test "3a" would count
      // as 3.
      if (used != text.size()) return 0;
      return std::max<std::int64_t>(0, whole);
    } catch (const std::exception&) {
      return 0;
    }
  } else {
    return 0;
  }
  // NaN and infinity have to go before the cast below, which is undefined for values an integer
  // can't hold.
  if (!std::isfinite(number) || number <= 0.0) return 0;
  // Held below the largest whole number a double keeps exactly.
  return static_cast<std::int64_t>(std::trunc(std::min(number, 9.0e15)));
}

json normalized_award_session(const json& stored) {
  json session = default_award_session();
  if (stored.is_object()) {
    // Replaces whole top-level values: a stored `program` takes the place of the default one and
    // isn't merged with it. Keys unknown to the default are kept.
    for (auto it = stored.begin(); it != stored.end(); ++it) session[it.key()] = it.value();
  }
  session["status"] = normalized_award_session_status(session["status"]);
  session["mode"] = normalized_award_session_mode(session["mode"]);
  for (const char* key : {"session_id", "headline", "subheadline", "note", "updated_by", "category_key"}) {
    session[key] = value_text(session[key]);
  }
  session["group_order"] = id_texts(session["group_order"], /*once=*/true);
  session["highlight_ids"] = id_texts(session["highlight_ids"], /*once=*/false);
  if (!session["program"].is_object()) session["program"] = json::object();

  // These lookups create a missing key, so both indexes exist before pointers into `session` are
  // taken. ordered_json may relocate its entries when a key is added, which would leave such
  // pointers dangling.
  std::int64_t group_index = award_session_index(session["current_group_index"]);
  std::int64_t category_index = award_session_index(session["current_category_index"]);
  if (const json* groups = program_groups(session)) {
    // With 3 groups a stored index of 7 becomes 2. The lower bound is already ensured by
    // award_session_index.
    group_index = std::min(group_index, last_index(groups->size()));
    const json* keys = category_keys_of((*groups)[static_cast<std::size_t>(group_index)]);
    const std::size_t key_count = keys != nullptr ? keys->size() : 0;
    category_index = std::min(category_index, last_index(key_count));
    // The programme overrules a stored key that disagrees with the position. For a group without
    // keys the stored text stays, whereas set_award_program_position empties it.
    if (key_count > 0) session["category_key"] = value_text((*keys)[static_cast<std::size_t>(category_index)]);
  }
  session["current_group_index"] = group_index;
  session["current_category_index"] = category_index;
  return session;
}

json normalized_award_session_payload() {
  // The stored record is passed by reference, so the lock must last until the normalised copy is
  // complete.
  std::lock_guard lock(STATE_IO_LOCK);
  return normalized_award_session(state().AWARD_SESSION);
}

void set_award_program_position(json& session, std::int64_t group_index, std::int64_t category_index) {
  const json* groups = program_groups(session);
  if (groups == nullptr) {
    session["current_group_index"] = 0;
    session["current_category_index"] = 0;
    session["category_key"] = "";
    return;
  }
  // Callers may step past either end: with 2 groups, -1 is held at 0 and 2 at 1. The category
  // bound below depends on this result.
  group_index = std::clamp<std::int64_t>(group_index, 0, last_index(groups->size()));
  const json* keys = category_keys_of((*groups)[static_cast<std::size_t>(group_index)]);
  const std::size_t key_count = keys != nullptr ? keys->size() : 0;
  category_index = std::clamp<std::int64_t>(category_index, 0, last_index(key_count));
  session["current_group_index"] = group_index;
  session["current_category_index"] = category_index;
  session["category_key"] = key_count > 0 ? value_text((*keys)[static_cast<std::size_t>(category_index)]) : "";
}

}  // namespace core
