/*
 * Turns the stored list of competition officials into one canonical form and builds the answer
 * that clients read. The normaliser rebuilds each entry field by field through the small helpers,
 * and the date checks decide which duty dates survive. The payload function runs it under
 * STATE_IO_LOCK, writes the result back to COMPETITION_INFO, and only then adds picture addresses
 * to its own copy, so they are not stored. Persistence code reaches the same normaliser through a
 * hook, which is set only once the install function has run.
 */
#include "core/view/officials.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/media/profile_media.hpp"
#include "core/model/defaults.hpp"
#include "core/model/globals.hpp"
#include "core/model/records.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "util/time.hpp"

namespace core {

using json = nlohmann::ordered_json;

namespace {

// ASCII digits only, and empty text fails. The date checks rely on this before they call to_int,
// which tests nothing itself.
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Has no overflow or character check; the callers here pass at most four characters that
// all_digits has accepted.
int to_int(std::string_view digits) {
  int value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  return value;
}

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must already be 1 to 12, since it indexes the table; valid_calendar_date tests the
// range first in the same && chain.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Day of the week of 1 January, 1 = Monday .. 7 = Sunday.
int january_first_weekday(int year) {
  const std::chrono::year_month_day day{std::chrono::year{year}, std::chrono::January, std::chrono::day{1}};
  return static_cast<int>(std::chrono::weekday{std::chrono::sys_days{day}}.iso_encoding());
}

// A year has 53 ISO weeks when it starts on a Thursday, or is a leap year
// starting on a Wednesday.
int iso_weeks_in_year(int year) {
  // 2026 starts on a Thursday and has 53 weeks; 2025 starts on a Wednesday but is no leap year, so
  // it has 52.
  const int first = january_first_weekday(year);
  return first == 4 || (first == 3 && is_leap_year(year)) ? 53 : 52;
}

// Widths are exact, so "2026-1-05" fails, and the day is checked against its month: 2024-02-29
// passes, 2023-02-29 does not. Year 0000 is refused.
bool valid_calendar_date(std::string_view y, std::string_view m, std::string_view d) {
  if (!all_digits(y) || !all_digits(m) || !all_digits(d) || y.size() != 4 || m.size() != 2 || d.size() != 2) {
    return false;
  }
  const int year = to_int(y), month = to_int(m), day = to_int(d);
  return year >= 1 && month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, month);
}

// An empty d means a date that names only the week. The week is checked against its year: week 53
// is accepted for 2026 and refused for 2025.
bool valid_week_date(std::string_view y, std::string_view w, std::string_view d) {
  if (!all_digits(y) || y.size() != 4 || !all_digits(w) || w.size() != 2) return false;
  if (!d.empty() && (!all_digits(d) || d.size() != 1)) return false;
  const int year = to_int(y), week = to_int(w);
  if (year < 1 || week < 1 || week > iso_weeks_in_year(year)) return false;
  if (d.empty()) return true;
  const int weekday = to_int(d);
  return weekday >= 1 && weekday <= 7;
}

// Local time with its UTC offset, whole seconds: "2026-12-14T18:33:16+02:00".
std::string local_time_with_offset() {
  const std::time_t now = std::chrono::system_clock::to_time_t(util::clock().now());
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  char offset[8];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  std::strftime(offset, sizeof offset, "%z", &local);
  std::string zone = offset;
  // The split below needs exactly sign, hours and minutes: "+0200" becomes "+02:00". Any other
  // length is replaced first, because substr throws when its start lies past the end.
  if (zone.size() != 5) zone = "+0000";
  return std::string(stamp) + zone.substr(0, 3) + ":" + zone.substr(3, 2);
}

// Trims before cutting, so surrounding blanks do not use up max_chars.
std::string trimmed_field(const json& item, const char* key, std::size_t max_chars) {
  return cut_chars(trim_text(json_field_text(item, key)), max_chars);
}

// A given text kept as it is; nullopt when missing or blank.
std::optional<std::string> given_text(const json& item, const char* key) {
  const json* value = json_field(item, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  std::string text = value_text(*value);
  if (trim_text(text).empty()) return std::nullopt;
  return text;
}

// Keeps known roles in the order given, each once. When none is left, the single "role" field is
// tried and then "other", so the result always holds at least one role.
json normalized_roles(const json& item) {
  json roles = json::array();
  std::vector<std::string> kept;
  if (const json* given = json_field(item, "roles"); given != nullptr && given->is_array()) {
    for (const auto& role : *given) {
      std::string key = ascii_lower(trim_text(value_text(role)));
      if (is_official_role(key) && std::find(kept.begin(), kept.end(), key) == kept.end()) kept.push_back(key);
    }
  }
  if (kept.empty()) {
    const json* single = json_field(item, "role");
    std::string key = single == nullptr || single->is_null() ? "other" : ascii_lower(trim_text(value_text(*single)));
    kept.push_back(is_official_role(key) ? key : "other");
  }
  for (auto& key : kept) roles.push_back(std::move(key));
  return roles;
}

// Drops whatever is not a valid date. Dates keep their spelling and are compared as text, so one
// day written in two formats counts as two entries.
json normalized_duty_dates(const json& item) {
  std::vector<std::string> dates;
  if (const json* given = json_field(item, "duty_dates"); given != nullptr && given->is_array()) {
    for (const auto& value : *given) {
      std::string text = trim_text(value_text(value));
      if (is_iso8601_date(text) && std::find(dates.begin(), dates.end(), text) == dates.end()) {
        dates.push_back(std::move(text));
      }
    }
  }
  std::sort(dates.begin(), dates.end());
  json out = json::array();
  for (auto& date : dates) out.push_back(std::move(date));
  return out;
}

}  // namespace

// The match is exact; normalized_roles trims and lower-cases a key before asking.
bool is_official_role(std::string_view key) {
  return std::any_of(OFFICIAL_ROLE_OPTIONS.begin(), OFFICIAL_ROLE_OPTIONS.end(),
                     [key](const auto& option) { return option.first == key; });
}

bool is_iso8601_date(std::string_view text) {
  // Week dates: YYYY-Www, YYYY-Www-D, YYYYWww, YYYYWwwD.
  if (text.size() >= 7 && text[4] == '-' && text[5] == 'W') {
    if (text.size() == 8) return valid_week_date(text.substr(0, 4), text.substr(6, 2), "");
    if (text.size() == 10 && text[8] == '-') {
      return valid_week_date(text.substr(0, 4), text.substr(6, 2), text.substr(9, 1));
    }
    // Text with a week marker never reaches the calendar forms; "2026-W5" ends here because the
    // week needs two digits.
    return false;
  }
  // Tested before the calendar forms because YYYYWwwD is as long as YYYYMMDD.
  if (text.size() >= 7 && text[4] == 'W') {
    if (text.size() == 7) return valid_week_date(text.substr(0, 4), text.substr(5, 2), "");
    if (text.size() == 8) return valid_week_date(text.substr(0, 4), text.substr(5, 2), text.substr(7, 1));
    return false;
  }
  // Calendar dates: YYYY-MM-DD, YYYYMMDD.
  if (text.size() == 10 && text[4] == '-' && text[7] == '-') {
    return valid_calendar_date(text.substr(0, 4), text.substr(5, 2), text.substr(8, 2));
  }
  if (text.size() == 8) return valid_calendar_date(text.substr(0, 4), text.substr(4, 2), text.substr(6, 2));
  return false;
}

// Each entry is built anew, so keys not set below are dropped. Entries that are not objects or
// have no name are skipped, and a value that is not an array gives an empty list.
json normalize_competition_officials(const json& value) {
  json officials = json::array();
  if (!value.is_array()) return officials;
  // Read once, so all entries that lack a timestamp in this pass get the same one.
  const std::string now = local_time_with_offset();
  std::size_t considered = 0;
  for (const auto& item : value) {
    // Counts entries looked at, not entries kept: skipped ones use up the limit too.
    if (considered++ >= MAX_COMPETITION_OFFICIALS) break;
    if (!item.is_object()) continue;
    std::string name = trimmed_field(item, "name", 160);
    if (name.empty()) continue;
    json official = json::object();
    auto id = given_text(item, "id");
    official["id"] = id ? *id : "official-" + new_uuid4();
    official["name"] = std::move(name);
    official["roles"] = normalized_roles(item);
    official["custom_role"] = trimmed_field(item, "custom_role", 120);
    official["duty_dates"] = normalized_duty_dates(item);
    official["email"] = trimmed_field(item, "email", 254);
    official["phone"] = trimmed_field(item, "phone", 80);
    official["note"] = trimmed_field(item, "note", 500);
    official["profile_image_filename"] = _safe_media_filename(json_field_text(item, "profile_image_filename"));
    // The current time only fills a gap; normalising an entry again leaves its timestamps as they
    // were.
    official["created_at"] = given_text(item, "created_at").value_or(now);
    official["updated_at"] = given_text(item, "updated_at").value_or(now);
    officials.push_back(std::move(official));
  }
  return officials;
}

json competition_officials_payload() {
  std::lock_guard lock(STATE_IO_LOCK);
  json& info = state().COMPETITION_INFO;
  const json* stored = json_field(info, "officials");
  json officials = normalize_competition_officials(stored == nullptr ? json::array() : *stored);
  // Stored so that ids and timestamps generated above stay the same on the next call; otherwise an
  // entry without an id would get a new one each time.
  info["officials"] = officials;

  for (auto& official : officials) {
    official["profile_image_url"] = _profile_media_url("official", json_field_text(official, "id"),
                                                       _official_profile_filename(official));
  }
  json role_options = json::array();
  for (const auto& [key, label] : OFFICIAL_ROLE_OPTIONS) {
    // A braced list of pairs that each start with a string becomes a JSON object, not an array.
    role_options.push_back(json{{"value", key}, {"label", label}});
  }
  // The address is a fixed route, so the filename only decides whether it is given or left empty.
  const bool has_logo = !_safe_media_filename(json_field_text(info, "event_logo_filename")).empty();
  json competition = {
      {"name", json_field_text(info, "name")},
      {"date", json_field_text(info, "date")},
      {"location", json_field_text(info, "location")},
      {"organizer", json_field_text(info, "organizer")},
      {"event_logo_url", has_logo ? "/api/public/competition_logo" : ""},
  };
  return json{{"officials", std::move(officials)},
              {"role_options", std::move(role_options)},
              {"competition", std::move(competition)}};
}

void install_officials_persistence_hook() {
  persistence_hooks().normalize_competition_officials = normalize_competition_officials;
}

}  // namespace core
