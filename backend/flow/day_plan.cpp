/*
 * Turns the stored day plan into clean weigh-in sessions and breaks, and decides from them whether
 * the public display may go live. Times of day become Unix seconds by way of the competition date,
 * in the server's local time zone. A group's status comes from the first session that lists it,
 * and the display payload gathers those statuses into one resolved mode. Everything is computed
 * from the shared state at each call and nothing is written back, so the caller must keep that
 * state from changing meanwhile.
 */
#include "flow/day_plan.hpp"

#include <algorithm>
#include <ctime>
#include <regex>

#include <nlohmann/json.hpp>

#include "core/model/records.hpp"
#include "core/model/state.hpp"
#include "flow/flow_services.hpp"
#include "flow/flow_support.hpp"
#include "util/time.hpp"

namespace flow {

using namespace core;

using Json = nlohmann::ordered_json;

namespace {

// tm counts years from 1900 and months from 0, hence the two offsets; local_midnight undoes the
// same ones.
std::chrono::year_month_day local_date_of(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  localtime_r(&t, &local);
  return std::chrono::year_month_day{std::chrono::year{local.tm_year + 1900},
                                     std::chrono::month{static_cast<unsigned>(local.tm_mon + 1)},
                                     std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
}

// The whole text must match, though month and day may have one digit: "2024-3-5" is accepted. The
// pattern lets "2024-02-30" through, and the ok() check then rejects it.
std::optional<std::chrono::year_month_day> parse_iso_date(const std::string& text) {
  static const std::regex pattern(R"(^(\d{4})-(\d{1,2})-(\d{1,2})$)");
  std::smatch m;
  if (!std::regex_match(text, m, pattern)) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{std::stoi(m[1].str())},
                                         std::chrono::month{static_cast<unsigned>(std::stoi(m[2].str()))},
                                         std::chrono::day{static_cast<unsigned>(std::stoi(m[3].str()))}};
  if (!date.ok()) return std::nullopt;
  return date;
}

// Unix seconds of local midnight at the start of the date.
std::int64_t local_midnight(std::chrono::year_month_day date) {
  std::tm local{};
  local.tm_year = static_cast<int>(date.year()) - 1900;
  local.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
  local.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
  // A negative value makes mktime work out itself whether daylight saving time applies on that
  // date.
  local.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&local));
}

const Json& empty_object() {
  static const Json empty = Json::object();
  return empty;
}

// Returns a reference, either into the object or to a shared null, so the object must outlive its
// use.
const Json& field_or_null(const Json& object, const char* key) {
  static const Json null_value;
  const Json* value = json_field(object, key);
  return value != nullptr ? *value : null_value;
}

std::string two_digits(std::int64_t value) {
  std::string text = std::to_string(value);
  return text.size() < 2 ? "0" + text : text;
}

}  // namespace

// Tries a positive numeric start_time first, then a valid date text, and finally today, so callers
// get a date even from empty competition info.
std::chrono::year_month_day get_competition_date() {
  const Json& info = state().COMPETITION_INFO;
  if (const Json* start = json_field(info, "start_time")) {
    if (auto seconds = json_number(*start); seconds && *seconds > 0 && !start->is_boolean()) {
      return local_date_of(static_cast<std::int64_t>(*seconds));
    }
  }
  if (const Json* date = json_field(info, "date"); date != nullptr && !date->is_null()) {
    if (auto parsed = parse_iso_date(trim_text(value_text(*date)))) return *parsed;
  }
  return local_date_of(whole_unix_now());
}

// Searches within the text rather than matching all of it, so "klo 9.30" gives "09:30". "24:00"
// and "9:5" give an empty string, which callers treat as no time. The fixed HH:MM width is relied
// on by competition_day_time_to_timestamp.
std::string normalize_day_plan_time(const Json& value) {
  static const std::regex pattern(R"((\d{1,2})[:.](\d{2}))");
  const std::string text = trim_text(value.is_null() ? std::string() : value_text(value));
  std::smatch m;
  if (!std::regex_search(text, m, pattern)) return "";
  const int hours = std::stoi(m[1].str());
  const int minutes = std::stoi(m[2].str());
  if (hours > 23 || minutes > 59) return "";
  return two_digits(hours) + ":" + two_digits(minutes);
}

// The result has both arrays even when the plan is missing or not an object, so readers can index
// them without checks. Entries that are not objects or lack a valid start time are dropped.
Json normalize_day_plan(const Json& plan) {
  Json result = Json::object();
  result["weigh_in_sessions"] = Json::array();
  result["long_breaks"] = Json::array();
  if (!plan.is_object()) return result;

  // Returns a copy, which the range loops below keep alive while they run.
  auto items_of = [&plan](const char* key) {
    const Json* list = json_field(plan, key);
    return list != nullptr && list->is_array() ? *list : Json::array();
  };
  auto id_of = [](const Json& item, const std::string& fallback) {
    const Json& id = field_or_null(item, "id");
    return value_truthy(id) ? value_text(id) : fallback;
  };
  auto label_of = [](const Json& item, const std::string& fallback) {
    const Json& label = field_or_null(item, "label");
    std::string text = label.is_null() ? std::string() : trim_text(value_text(label));
    return text.empty() ? fallback : text;
  };

  // Counts every entry, dropped ones too, so fallback names follow the position in the input: if
  // the first entry is invalid, the second is still "weigh_in_2".
  std::size_t n = 0;
  for (const Json& item : items_of("weigh_in_sessions")) {
    ++n;
    if (!item.is_object()) continue;
    const std::string start = normalize_day_plan_time(field_or_null(item, "start_time"));
    if (start.empty()) continue;
    // A missing, unreadable or zero duration means 90 minutes. Other values are raised to at least
    // 15 below, so 5 and -10 both become 15.
    std::int64_t duration = json_to_int(field_or_null(item, "duration_minutes")).value_or(90);
    if (duration == 0) duration = 90;
    Json group_ids = Json::array();
    if (const Json* given = json_field(item, "group_ids"); given != nullptr && given->is_array()) {
      for (const Json& id : *given) {
        if (id.is_null()) continue;
        // Ids are stored as text, so numeric ids can be compared with group keys and read back as
        // strings. Trimming only detects blanks; the id itself keeps its spaces.
        std::string text = value_text(id);
        if (!trim_text(text).empty()) group_ids.push_back(std::move(text));
      }
    }
    Json session = Json::object();
    session["id"] = id_of(item, "weigh_in_" + std::to_string(n));
    session["label"] = label_of(item, "Punnitus " + std::to_string(n));
    session["start_time"] = start;
    session["duration_minutes"] = std::max<std::int64_t>(15, duration);
    session["group_ids"] = std::move(group_ids);
    result["weigh_in_sessions"].push_back(std::move(session));
  }
  n = 0;
  for (const Json& item : items_of("long_breaks")) {
    ++n;
    if (!item.is_object()) continue;
    const std::string start = normalize_day_plan_time(field_or_null(item, "start_time"));
    if (start.empty()) continue;
    Json entry = Json::object();
    entry["id"] = id_of(item, "break_" + std::to_string(n));
    entry["label"] = label_of(item, "Tauko " + std::to_string(n));
    entry["start_time"] = start;
    // Unlike a session, a break has no default length: a missing or negative duration becomes 0
    // and the entry stays.
    entry["duration_minutes"] =
        std::max<std::int64_t>(0, json_to_int(field_or_null(item, "duration_minutes")).value_or(0));
    result["long_breaks"].push_back(std::move(entry));
  }
  return result;
}

std::optional<std::int64_t> competition_day_time_to_timestamp(const Json& value) {
  const std::string time = normalize_day_plan_time(value);
  if (time.empty()) return std::nullopt;
  // The positions hold because the time was normalized to HH:MM. "09:30" adds 9 * 3600 + 30 * 60 =
  // 34200 seconds to local midnight.
  const std::int64_t hours = std::stoi(time.substr(0, 2));
  const std::int64_t minutes = std::stoi(time.substr(3, 2));
  return local_midnight(get_competition_date()) + hours * 3600 + minutes * 60;
}

// An empty value and an unknown mode both lead to the default, or to "auto" when that is empty.
// Case and outer spaces are ignored, so " LIVE " gives "live".
std::string normalized_public_display_mode(const Json& value, std::string_view default_mode) {
  std::string mode;
  if (value_truthy(value)) {
    mode = value_text(value);
  } else if (!default_mode.empty()) {
    mode = std::string(default_mode);
  } else {
    mode = "auto";
  }
  mode = ascii_lower(trim_text(mode));
  if (mode == "auto" || mode == "live" || mode == "placeholder") return mode;
  return default_mode.empty() ? std::string("auto") : std::string(default_mode);
}

// An unknown group, or one with only blank members, is not weighed; a single member missing from
// COMPETITORS is enough to fail the rest.
bool group_is_weighed(std::string_view group_id) {
  const auto& s = state();
  auto group = s.GROUPS.find(std::string(group_id));
  if (group == s.GROUPS.end()) return false;
  bool any = false;
  for (const std::string& member : group->second.competitors) {
    const std::string id = trim_text(member);
    if (id.empty()) continue;
    any = true;
    // A stored competitor always carries a body weight (0 counts as weighed),
    // so being a competitor is being weighed in.
    if (s.COMPETITORS.find(id) == s.COMPETITORS.end()) return false;
  }
  return any;
}

Json weigh_in_session_status_for_group(std::string_view group_id, std::optional<std::int64_t> now_ts) {
  const Json plan = normalize_day_plan(field_or_null(state().COMPETITION_INFO, "day_plan"));
  // Points into the local plan, which must therefore live until the session has been copied into
  // the status.
  const Json* session = nullptr;
  if (!group_id.empty()) {
    for (const Json& candidate : plan["weigh_in_sessions"]) {
      for (const Json& id : candidate["group_ids"]) {
        if (id.get<std::string>() == group_id) {
          session = &candidate;
          break;
        }
      }
      if (session != nullptr) break;
    }
  }
  Json status = Json::object();
  // A group without a session holds nothing back. This status has only three keys, so readers must
  // allow for the others being absent.
  if (session == nullptr) {
    status["session"] = nullptr;
    status["ready"] = true;
    status["reason"] = "Ryhmälle ei ole määritetty erillistä punnitussessiota.";
    return status;
  }
  const std::int64_t start_ts = competition_day_time_to_timestamp((*session)["start_time"]).value_or(0);
  const std::int64_t end_ts = start_ts + std::max<std::int64_t>(0, (*session)["duration_minutes"].get<std::int64_t>() * 60);
  const std::int64_t now = now_ts.value_or(whole_unix_now());
  // The whole session counts, not just the group asked about: a fully weighed group waits for the
  // others that share its session.
  bool all_weighed = true;
  for (const Json& id : (*session)["group_ids"]) {
    if (!group_is_weighed(id.get<std::string>())) {
      all_weighed = false;
      break;
    }
  }
  // The end itself counts as closed: a session from 08:00 lasting 90 minutes closes at exactly
  // 09:30. From then on the group is ready even if someone is unweighed.
  const bool time_closed = now >= end_ts;
  status["session"] = *session;
  status["ready"] = all_weighed || time_closed;
  status["all_weighed"] = all_weighed;
  status["time_closed"] = time_closed;
  status["start_ts"] = start_ts;
  status["end_ts"] = end_ts;
  status["reason"] = all_weighed   ? "Kaikki session nostajat on punnittu."
                     : time_closed ? "Punnitussession aika on päättynyt."
                                   : "Punnitustiedot eivät ole vielä julkisia.";
  return status;
}

// A null list means the current group order; an empty list means no groups, which in "auto"
// resolves to live since nothing blocks.
Json resolve_public_display_payload(const std::vector<std::string>* group_ids) {
  const std::string requested =
      normalized_public_display_mode(field_or_null(state().COMPETITION_FLOW, "public_display_mode"), "auto");
  const std::vector<std::string> source = group_ids != nullptr ? *group_ids : current_group_order();
  std::vector<std::string> ids;
  for (const std::string& id : source) {
    // Skips blanks and repeats while keeping the first occurrence's place, because the order
    // decides which blocking reason is shown.
    if (trim_text(id).empty() || std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
    ids.push_back(id);
  }

  // Read once, so that all groups are judged at the same moment.
  const std::int64_t now = whole_unix_now();
  Json statuses = Json::array();
  Json blocking = Json::array();
  Json ready = Json::array();
  for (const std::string& id : ids) {
    const Json weigh_in = weigh_in_session_status_for_group(id, now);
    const Json& session = weigh_in["session"];
    Json entry = Json::object();
    entry["group_id"] = id;
    entry["group_name"] = [&] {
      auto found = state().GROUPS.find(id);
      return found != state().GROUPS.end() ? found->second.name : id;
    }();
    entry["ready"] = weigh_in["ready"].get<bool>();
    entry["reason"] = weigh_in["reason"];
    // Read leniently because the status of a group without a session lacks this key and the next.
    entry["all_weighed"] = value_truthy(field_or_null(weigh_in, "all_weighed"));
    entry["time_closed"] = value_truthy(field_or_null(weigh_in, "time_closed"));
    entry["session"] = session.is_object() ? session : empty_object();
    entry["session_label"] = session.is_object() ? session["label"] : Json("");
    entry["session_start_time"] = session.is_object() ? session["start_time"] : Json("");
    entry["session_end_ts"] = session.is_object() ? weigh_in["end_ts"] : Json(nullptr);
    (entry["ready"].get<bool>() ? ready : blocking).push_back(entry);
    // The entry has already been copied into the ready or blocking list, so it can be moved here.
    statuses.push_back(std::move(entry));
  }

  Json payload = Json::object();
  payload["requested_mode"] = requested;
  // A forced mode overrides the statuses but does not hide them: the lists are still sent with the
  // payload.
  if (requested == "live") {
    payload["resolved_mode"] = "live";
    payload["reason"] = "Julkinen näkymä on pakotettu live-tilaan.";
  } else if (requested == "placeholder") {
    payload["resolved_mode"] = "placeholder";
    payload["reason"] = "Julkinen näkymä on pakotettu placeholder-tilaan.";
  } else if (!blocking.empty()) {
    // The first blocking group in order supplies the reason for the whole display.
    std::string reason = value_text(blocking.front()["reason"]);
    payload["resolved_mode"] = "placeholder";
    payload["reason"] = reason.empty() ? std::string("Punnitustiedot eivät ole vielä julkisia.") : reason;
  } else {
    payload["resolved_mode"] = "live";
    payload["reason"] = "Kaikkien ryhmien punnitustiedot ovat julkisia.";
  }
  payload["group_statuses"] = std::move(statuses);
  payload["blocking_groups"] = std::move(blocking);
  payload["ready_groups"] = std::move(ready);
  return payload;
}

}  // namespace flow
