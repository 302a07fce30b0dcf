/*
 * Fetches the federation's events page by page, turns each into a flat event with inferred
 * competition settings, and keeps the result as a JSON file. During a sync every new event passes
 * through normalize_okpa_event, which reads labelled fields out of the description's HTML and ends
 * with competition_prefill. The file is written only after the whole fetch has succeeded, so a
 * failed fetch leaves the former one in place. Loading tries that cache, then the packaged file,
 * then an empty calendar, and calendar_view filters the document it is given. One lock admits a
 * single sync at a time.
 */
#include "reference/event_calendar.hpp"

#include <date/date.h>
#include <date/tz.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/records.hpp"
#include "reference/sources.hpp"
#include "reference/text.hpp"
#include "util/atomic_file.hpp"
#include "util/html/html.hpp"
#include "util/http_client.hpp"
#include "util/json.hpp"
#include "util/settings.hpp"
#include "util/time.hpp"

namespace reference {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Held through a whole sync, file writing included, so that two syncs cannot replace each other's
// cache.
std::mutex CALENDAR_SYNC_LOCK;

// Guards g_limits alone and is held just for the copy in or out. Readers get a copy, so a running
// sync keeps the limits it began with.
std::mutex g_limits_mutex;
std::optional<CalendarSyncLimits> g_limits;

constexpr const char* kDeadlineMessage =
    "OKPA-kalenterin haku ei valmistunut aikarajassa. Kalenteri säilyi ennallaan.";
constexpr const char* kSyncBytesMessage =
    "OKPA-kalenterin vastaukset ylittivät päivityksen kokorajan. Kalenteri säilyi ennallaan.";
constexpr const char* kProcessorMessage =
    "OKPA-kalenterin käsittely ylitti päivityksen laskenta-aikarajan. Kalenteri säilyi ennallaan.";

constexpr const char* kSource = "OKPA / Halvora ry";
constexpr const char* kUserAgent = "RAKTO-results-service/1.0 (+official OKPA calendar sync)";
// The first nine letters of the Finnish word for powerlifting.
constexpr const char* kPowerliftingStem = "voimanost";

// A label as it stands in a description. The words must be given in lower case, because label_at
// compares them with text already lowered by lower_aligned.
struct FieldPattern {
  const char* key;
  std::vector<std::string> words;  // the label's words; a space stands for any run of white space
  // Also accepts the label with "1." in front. The scan meets the "1." before the words, so it
  // becomes part of the label and is not left at the end of the preceding value.
  bool optional_number_prefix = false;
};

// At one position the first matching pattern wins. The keys are the ones normalize_okpa_event and
// kDetailFields look up; a key renamed only here would leave its field empty there without any
// error.
const std::vector<FieldPattern>& field_patterns() {
  static const std::vector<FieldPattern> patterns{
      {"organizer", {"kilpailujen", "järjestäjä"}},
      {"competition_date", {"kilpailupäivä"}},
      {"competition_level", {"kilpailun", "tyyppi"}},
      {"discipline", {"mikä", "kilpailu", "on", "kyseessä"}},
      {"location", {"kilpailupaikka", "osoitteineen"}},
      {"weigh_in", {"punnitusaikataulu"}},
      {"competition_start", {"kilpailujen", "alkamisaika"}},
      {"classes", {"sarjat", "ja", "ikäluokat"}},
      {"first_class_judges", {"luokan", "tuomarit"}, true},
      {"entry_fee", {"osanottomaksu"}},
      {"participant_limit", {"osanottomäärä"}},
      {"registration_deadline", {"milloin", "ilmoittauduttava"}},
      {"registration_contact", {"kenelle", "ilmoittauduttava"}},
      {"notes", {"muut", "huomiot"}},
  };
  return patterns;
}

// Detail key, field key, limit.
const std::vector<std::tuple<const char*, const char*, std::size_t>> kDetailFields{
    {"competition_level", "competition_level", 240},     {"discipline", "discipline", 240},
    {"weigh_in_schedule", "weigh_in", 500},              {"competition_start", "competition_start", 240},
    {"classes", "classes", 1200},                        {"first_class_judges", "first_class_judges", 240},
    {"entry_fee", "entry_fee", 500},                     {"participant_limit", "participant_limit", 500},
    {"registration_deadline", "registration_deadline", 500}, {"registration_contact", "registration_contact", 800},
    {"notes", "notes", 1800},
};

// ASCII digits only, which is what std::stoi reads; the parsers below check with this before they
// convert.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
// Bytes from 0x80 up count as word bytes, so a UTF-8 letter such as ä touching a date makes it
// part of a longer word.
bool is_word_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x80 || std::isalnum(b) || c == '_';
}

// The shape is checked byte by byte first, so the conversions cannot throw. A day that does not
// exist, such as 2025-02-30, gives nothing, and so does year 0.
std::optional<date::year_month_day> parse_iso_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!is_digit(text[i])) return std::nullopt;
  }
  const int y = std::stoi(std::string(text.substr(0, 4)));
  const unsigned m = static_cast<unsigned>(std::stoi(std::string(text.substr(5, 2))));
  const unsigned d = static_cast<unsigned>(std::stoi(std::string(text.substr(8, 2))));
  date::year_month_day ymd{date::year{y}, date::month{m}, date::day{d}};
  if (!ymd.ok() || y < 1) return std::nullopt;
  return ymd;
}

std::string format_date(const date::year_month_day& ymd) { return date::format("%F", date::sys_days(ymd)); }

// The first whole-word date "YYYY-MM-DD" (with a 20xx year when asked) that is valid.
std::string first_iso_date(std::string_view text, bool twenty_first_century) {
  // Tries each position in turn. "la 2025-03-08 klo 10" gives "2025-03-08", while "12025-03-08"
  // gives nothing because a digit touches the date.
  for (std::size_t i = 0; i + 10 <= text.size(); ++i) {
    if (i > 0 && is_word_byte(text[i - 1])) continue;
    if (i + 10 < text.size() && is_word_byte(text[i + 10])) continue;
    std::string_view candidate = text.substr(i, 10);
    // Tested before a date can decide the search, so one from 1999 is passed over and a later 20xx
    // date can still be found.
    if (twenty_first_century && candidate.substr(0, 2) != "20") continue;
    bool shape = true;
    for (std::size_t k = 0; k < 10; ++k) shape = shape && (k == 4 || k == 7 ? candidate[k] == '-' : is_digit(candidate[k]));
    if (!shape) continue;
    // The first date of that shape decides.
    auto ymd = parse_iso_date(candidate);
    // An impossible date ends the search too: 2025-02-30 ahead of a valid date gives "", not the
    // later one.
    return ymd ? format_date(*ymd) : std::string();
  }
  return "";
}

const Json* field(const Json& object, const char* key) { return core::json_field(object, key); }
// A missing key reads as "", so callers treat it like an empty value.
std::string field_text(const Json& object, const char* key) {
  const Json* v = field(object, key);
  return v == nullptr ? std::string() : core::value_text(*v);
}

// For searching and comparing only: Unicode lower-casing can change a text's byte length, so
// positions found in the result need not hold in the original.
std::string lower(std::string_view text) { return core::unicode_lower(text); }

// ASCII and the Finnish capitals Ä, Ö, Å lower-cased without changing any
// byte position, so that label positions found in it hold in the original.
std::string lower_aligned(std::string_view text) {
  std::string out(text);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    if (c >= 'A' && c <= 'Z') {
      out[i] = static_cast<char>(c + 32);
    } else if (c == 0xC3 && i + 1 < out.size()) {
      // In UTF-8 the three capitals are C3 84, C3 96 and C3 85, and each small letter has the same
      // first byte and a second one 0x20 higher: Ä, C3 84, becomes C3 A4. Both bytes are then
      // stepped over together.
      const auto next = static_cast<unsigned char>(out[i + 1]);
      if (next == 0x84 || next == 0x96 || next == 0x85) out[i + 1] = static_cast<char>(next + 0x20);
      ++i;
    }
  }
  return out;
}

bool contains(std::string_view haystack, std::string_view needle) { return haystack.find(needle) != std::string::npos; }

// The flag tells whether the file could be opened, which keeps a missing file apart from an empty
// one.
std::string read_file(const fs::path& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  *ok = static_cast<bool>(in);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Missing, unparsable and wrongly shaped files all give nothing, so load_okpa_calendar can move on
// to its next source. Only the outer shape is checked; the entries of the events array are not.
std::optional<Json> read_calendar(const fs::path& path) {
  bool ok = false;
  const std::string text = read_file(path, &ok);
  if (!ok) return std::nullopt;
  try {
    Json parsed = util::parse_json_text(text);
    if (!parsed.is_object()) return std::nullopt;
    const Json* events = field(parsed, "events");
    if (events == nullptr || !events->is_array()) return std::nullopt;
    return parsed;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Holds the full set of top-level keys, so readers meet the same shape whether or not a sync has
// ever run. A fetch starts from this and overwrites the results.
Json empty_calendar() {
  return Json{{"schema_version", CALENDAR_SCHEMA_VERSION},
              {"source", kSource},
              {"source_url", okpa_calendar_page_url()},
              {"api_url", okpa_events_api_url()},
              {"fetched_at", nullptr},
              {"range", Json::object()},
              {"event_count", 0},
              {"competition_count", 0},
              {"events", Json::array()}};
}

// Answers the start and hands the end back through end_out, both trimmed and as YYYY-MM-DD. The
// same day for both is allowed. end_out is written only once every check has passed.
std::string validate_date_range(const std::string& start, const std::string& end, std::string* end_out) {
  const auto s = parse_iso_date(core::trim_text(start));
  const auto e = parse_iso_date(core::trim_text(end));
  if (!s || !e) throw OkpaCalendarError("Kalenterin päivämääräväli on virheellinen.");
  const auto days = (date::sys_days(*e) - date::sys_days(*s)).count();
  if (days < 0) throw OkpaCalendarError("Kalenterin loppupäivä ei voi olla alkupäivää ennen.");
  // Three years with one leap day are 366 + 365 + 365 = 1096 days: 2024-01-01 to 2027-01-01
  // passes, and one day more is refused.
  if (days > 1096) throw OkpaCalendarError("Kalenterin päivitysväli voi olla enintään kolme vuotta.");
  *end_out = format_date(*e);
  return format_date(*s);
}

// The count may come as a number or as text; without a usable one the answer counts as a single
// page. The clamp turns 0 into 1 and keeps a huge count from stretching the fetch loop past
// CALENDAR_MAX_PAGE_COUNT.
int total_pages_of(const Json& answer) {
  const Json* raw = field(answer, "total_pages");
  std::optional<std::int64_t> pages;
  if (raw != nullptr) {
    if (raw->is_number_integer()) {
      pages = raw->get<std::int64_t>();
    } else if (raw->is_number_float() && std::isfinite(raw->get<double>())) {
      pages = static_cast<std::int64_t>(raw->get<double>());
    } else if (raw->is_string()) {
      pages = util::parse_whole_number(raw->get<std::string>());
    }
  }
  return static_cast<int>(std::clamp<std::int64_t>(pages.value_or(1), 1, CALENDAR_MAX_PAGE_COUNT));
}

// A description past the limit is not read: its event keeps what the other
// keys say.
void drop_oversized_description(Json& event, std::size_t limit) {
  const auto found = event.find("description");
  if (found == event.end()) return;
  // A string is measured in place without copying it; any other value is measured by the text it
  // would be read as.
  const std::size_t size =
      found->is_string() ? found->get_ref<const std::string&>().size() : core::value_text(*found).size();
  if (size > limit) *found = "";
}

}  // namespace

// ---- text of a description -----------------------------------------------------------------

std::string html_to_plain_text(std::string_view html) {
  std::optional<util::HtmlDocument> document;
  try {
    // A description is text of a JSON answer, no page of bytes: UTF-8 whatever a meta in it says.
    document.emplace(util::HtmlPage::utf8_text(html));
  } catch (const util::HtmlTooComplex&) {
    return "";  // a description past the reader's bounds gives no text
  }
  // Each text piece gets a line of its own, so words of neighbouring elements do not run together.
  // The lines are then cleaned one by one and the empty ones dropped.
  std::string joined;
  for (const auto& piece : util::HtmlDocument::text_pieces(document->root(), true)) {
    if (!joined.empty()) joined.push_back('\n');
    joined += piece;
  }
  std::string out;
  std::size_t start = 0;
  // The comparison includes the end so that the last line is handled too. For "a\nb", of size 3,
  // start takes the values 0 and 2, and then 4 ends the loop.
  while (start <= joined.size()) {
    const std::size_t end = std::min(joined.find('\n', start), joined.size());
    const std::string line = clean_text(std::string_view(joined).substr(start, end - start), 8000);
    if (!line.empty()) {
      if (!out.empty()) out.push_back('\n');
      out += line;
    }
    start = end + 1;
  }
  return core::cut_chars(out, 16000);
}

namespace {

// Where the label of `pattern` occurs at `pos` of the lower-cased text,
// followed by optional white space and a colon: the position after the colon.
std::optional<std::size_t> label_at(const std::string& text, std::size_t pos, const FieldPattern& pattern) {
  std::size_t i = pos;
  // The numbered form is tried first; when it fails, the plain label is tried from the same
  // position. The copied pattern has the flag cleared, so the recursion goes one level deep.
  if (pattern.optional_number_prefix && text.compare(i, 2, "1.") == 0) {
    std::size_t j = i + 2;
    while (j < text.size() && is_space(text[j])) ++j;
    if (auto after = label_at(text, j, FieldPattern{pattern.key, pattern.words, false})) return after;
  }
  for (std::size_t w = 0; w < pattern.words.size(); ++w) {
    if (w > 0) {
      // An empty gap fails the match, so "muuthuomiot:" is no label. A line break counts as white
      // space, so a label that markup has split over two lines is still found.
      const std::size_t before = i;
      while (i < text.size() && is_space(text[i])) ++i;
      if (i == before) return std::nullopt;
    }
    // Near the end of the text, compare sees a shorter tail and reports a mismatch. It would throw
    // only for a start past the end, and i never gets there.
    if (text.compare(i, pattern.words[w].size(), pattern.words[w]) != 0) return std::nullopt;
    i += pattern.words[w].size();
  }
  while (i < text.size() && is_space(text[i])) ++i;
  // Without the colon the words are ordinary prose and start no field.
  if (i >= text.size() || text[i] != ':') return std::nullopt;
  return i + 1;
}

}  // namespace

// Finds all labels first, then takes what lies between a label's colon and the next label, or the
// end, as its value. "Kilpailupäivä: 2025-03-08 Osanottomaksu: 40 e" gives competition_date
// "2025-03-08" and entry_fee "40 e". When a label occurs twice its last non-empty value stays.
// Text ahead of the first label belongs to no field.
Json extract_competition_fields(std::string_view description_html) {
  const std::string text = html_to_plain_text(description_html);
  // Labels are searched in this copy, but values are cut from the original text at the same
  // positions and so keep their capitals.
  const std::string lowered = lower_aligned(text);
  struct Occurrence {
    std::size_t start;
    std::size_t value_start;
    const char* key;
  };
  std::vector<Occurrence> found;
  for (std::size_t pos = 0; pos < lowered.size(); ++pos) {
    for (const auto& pattern : field_patterns()) {
      if (auto after = label_at(lowered, pos, pattern)) {
        found.push_back({pos, *after, pattern.key});
        // The loop's own increment makes up for the -1, so the scan goes on right after the colon.
        pos = *after - 1;
        break;
      }
    }
  }
  Json fields = Json::object();
  for (std::size_t k = 0; k < found.size(); ++k) {
    const std::size_t end = k + 1 < found.size() ? found[k + 1].start : text.size();
    const std::string value = clean_text(std::string_view(text).substr(found[k].value_start, end - found[k].value_start), 4000);
    if (!value.empty()) fields[found[k].key] = value;
  }
  return fields;
}

// Collects times of day as HH:MM in order of appearance, each one once. A colon or a full stop may
// separate hour and minutes, with white space around it: "klo 8.30 - 10 : 00" gives "08:30" and
// "10:00".
std::vector<std::string> clock_values(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    // A digit behind another digit cannot begin an hour, so the inside of a longer number such as
    // a year is skipped.
    if (!is_digit(text[i]) || (i > 0 && is_digit(text[i - 1]))) {
      ++i;
      continue;
    }
    std::optional<std::pair<std::string, std::size_t>> match;
    auto try_hour = [&](std::size_t length) -> bool {
      if (i + length > text.size()) return false;
      for (std::size_t k = 0; k < length; ++k) {
        if (!is_digit(text[i + k])) return false;
      }
      const int hour = std::stoi(std::string(text.substr(i, length)));
      // A two-digit hour must lie between 00 and 23; a one-digit hour needs no such test.
      if (length == 2 && !(text[i] == '0' || text[i] == '1' || (text[i] == '2' && text[i + 1] <= '3'))) return false;
      std::size_t j = i + length;
      while (j < text.size() && is_space(text[j])) ++j;
      if (j >= text.size() || (text[j] != ':' && text[j] != '.')) return false;
      ++j;
      while (j < text.size() && is_space(text[j])) ++j;
      if (j + 2 > text.size() || !is_digit(text[j]) || text[j] > '5' || !is_digit(text[j + 1])) return false;
      // A third digit means these are not minutes: in "8.3.2025" the 3 is not taken for an hour
      // with the minutes 20.
      if (j + 2 < text.size() && is_digit(text[j + 2])) return false;
      // Room for five characters and the closing zero; the hour is at most 23 here, so nothing is
      // cut off.
      char buffer[6];
      std::snprintf(buffer, sizeof buffer, "%02d:%c%c", hour, text[j], text[j + 1]);
      match = {std::string(buffer), j + 2};
      return true;
    };
    // The one-digit reading succeeds only when the separator follows the first digit. "25:30"
    // therefore fails both ways, and its 5 is then skipped as an inner digit.
    if (try_hour(2) || try_hour(1)) {
      if (std::find(out.begin(), out.end(), match->first) == out.end()) out.push_back(match->first);
      // Jumps past the minutes as well. In "10.20.15" the 20 would otherwise be read as an hour
      // and add "20:15".
      i = match->second;
    } else {
      ++i;
    }
  }
  return out;
}

// Expects clocks in the HH:MM form of clock_values. An end that is not later than the start is
// taken to be past midnight: 23:00 to 00:30 is 30 - 1380 = -1350, plus 1440 gives 90 minutes.
// Equal clocks become 1440 and are refused, like anything outside 15 to 360 minutes.
std::optional<int> weigh_in_duration_minutes(const std::string& start, const std::string& end) {
  if (start.size() != 5 || end.size() != 5) return std::nullopt;
  const int s = std::stoi(start.substr(0, 2)) * 60 + std::stoi(start.substr(3, 2));
  const int e = std::stoi(end.substr(0, 2)) * 60 + std::stoi(end.substr(3, 2));
  int minutes = e - s;
  if (minutes <= 0) minutes += 1440;
  if (minutes < 15 || minutes > 360) return std::nullopt;
  return minutes;
}

// Seconds since the Unix epoch for a wall clock in Helsinki; 0 stands for no usable time, for
// instance an empty clock or date. 10:00 on 2025-01-15 is 08:00 UTC, as winter time there is two
// hours ahead.
std::int64_t helsinki_timestamp(const std::string& date_text, const std::string& clock) {
  const auto ymd = parse_iso_date(date_text);
  if (!ymd || clock.size() != 5 || clock[2] != ':') return 0;
  const int hours = std::stoi(clock.substr(0, 2));
  const int minutes = std::stoi(clock.substr(3, 2));
  if (hours > 23 || minutes > 59) return 0;
  try {
    const date::time_zone* zone = date::locate_zone("Europe/Helsinki");
    // Stays in local time until to_sys applies the zone's offset for that date. A clock that
    // occurs twice in autumn counts as its first occurrence.
    const auto local = date::local_days(*ymd) + std::chrono::hours(hours) + std::chrono::minutes(minutes);
    // A clock inside the spring-forward gap counts as the moment the gap ends.
    const auto sys = zone->to_sys(local, date::choose::earliest);
    return std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
  } catch (const std::exception&) {
    return 0;
  }
}

// The day is cut off after the shift to Helsinki time: 22:30 UTC in winter is 00:30 there and
// already belongs to the next day.
std::string helsinki_today() {
  const date::time_zone* zone = date::locate_zone("Europe/Helsinki");
  const auto local = zone->to_local(std::chrono::time_point_cast<std::chrono::seconds>(util::clock().now()));
  return format_date(date::year_month_day{date::floor<date::days>(local)});
}

// ---- events ----------------------------------------------------------------------------------

Json normalize_okpa_event(const Json& raw) {
  const std::string description = field_text(raw, "description");
  const Json fields = extract_competition_fields(description);
  // A label absent from the description reads as "", which the fallbacks below take as not given.
  auto field_of = [&](const char* key) { return fields.contains(key) ? fields[key].get<std::string>() : std::string(); };

  const std::string title = clean_text(field_text(raw, "title"), 300);
  // The date written in the description wins over the event's own start date. When neither holds a
  // valid 20xx date the field stays empty, and the fetch sorts such an event last.
  std::string event_date = first_iso_date(field_of("competition_date"), true);
  if (event_date.empty()) event_date = first_iso_date(field_text(raw, "start_date"), true);
  std::string end_date = first_iso_date(field_text(raw, "end_date"), false);
  // An event without an end date counts as ending on the day it begins.
  if (end_date.empty()) end_date = event_date;
  const Json* all_day_raw = field(raw, "all_day");
  const bool all_day = all_day_raw != nullptr && core::value_truthy(*all_day_raw);

  Json categories = Json::array();
  Json slugs = Json::array();
  std::set<std::string> seen_names, seen_slugs;
  bool competition_slug = false;
  if (const Json* list = field(raw, "categories"); list != nullptr && list->is_array()) {
    for (const auto& category : *list) {
      if (!category.is_object()) continue;
      const std::string name = clean_text(field_text(category, "name"), 160);
      const std::string slug = core::ascii_lower(clean_text(field_text(category, "slug"), 160));
      // insert reports whether the name is new, so repeats are dropped while the order of first
      // appearance stays.
      if (!name.empty() && seen_names.insert(name).second) categories.push_back(name);
      if (!slug.empty() && seen_slugs.insert(slug).second) slugs.push_back(slug);
      // Part of a slug is enough, so "sm-kilpailut" marks a competition as well.
      if (contains(slug, "kilpailu") || contains(slug, "competition")) competition_slug = true;
    }
  }

  const Json* venue_raw = field(raw, "venue");
  // A venue that is not an object is replaced by an empty one, and the reads below then give empty
  // texts.
  const Json venue = venue_raw != nullptr && venue_raw->is_object() ? *venue_raw : Json::object();
  const std::string venue_name = clean_text(field_text(venue, "venue"), 240);
  std::string venue_address = clean_text(field_text(venue, "address"), 240);
  std::string zip_city = clean_text(field_text(venue, "zip"), 32);
  const std::string city = clean_text(field_text(venue, "city"), 120);
  // With every part present the address takes the form "address, zip city"; a missing part leaves
  // no stray comma or blank.
  if (!city.empty()) zip_city = zip_city.empty() ? city : zip_city + " " + city;
  if (!zip_city.empty()) venue_address = venue_address.empty() ? zip_city : venue_address + ", " + zip_city;

  std::string organizer = clean_text(field_of("organizer"), 300);
  // The organizer named in the description wins. The event's own organizer may be a single object
  // or an array of them, so both are brought into one list before the names are joined.
  if (organizer.empty()) {
    std::vector<Json> organizers;
    if (const Json* o = field(raw, "organizer"); o != nullptr) {
      if (o->is_array()) {
        for (const auto& item : *o) organizers.push_back(item);
      } else {
        organizers.push_back(*o);
      }
    }
    std::string joined;
    for (const auto& item : organizers) {
      if (!item.is_object()) continue;
      const std::string name = clean_text(field_text(item, "organizer"), 300);
      if (name.empty()) continue;
      joined += (joined.empty() ? "" : ", ") + name;
    }
    organizer = clean_text(joined, 300);
  }
  std::string location = clean_text(field_of("location"), 500);
  // Without a labelled location, the venue's name and address take its place.
  if (location.empty()) {
    location = venue_name;
    if (!venue_address.empty()) location = location.empty() ? venue_address : location + ", " + venue_address;
    location = clean_text(location, 500);
  }

  const std::string discipline = lower(field_of("discipline"));
  const std::string lowered_title = lower(title);
  std::string competition_type = "powerlifting";
  // The labelled discipline is asked before the title. "penkki" alone means bench press only, but
  // beside the powerlifting stem it does not, so "voimanosto ja penkkipunnerrus" stays
  // powerlifting. Powerlifting also remains when neither text says anything.
  if (contains(discipline, "penkki") && !contains(discipline, kPowerliftingStem)) {
    competition_type = "bench_only";
  } else if (contains(discipline, kPowerliftingStem)) {
    competition_type = "powerlifting";
  } else if (contains(lowered_title, "penkki") && !contains(lowered_title, kPowerliftingStem)) {
    competition_type = "bench_only";
  }
  // Exactly one of the two words makes the mode "inferred": "varuste" alone gives equipped,
  // "klassi" alone gives classic. With both or neither the mode falls back to classic and is
  // marked "check".
  const std::string equipment_text = lowered_title + " " + discipline + " " + lower(field_of("notes"));
  const bool equipped = contains(equipment_text, "varuste");
  const bool classic = contains(equipment_text, "klassi");
  const std::string equipment_mode = equipped && !classic ? "equipped" : "classic";
  const std::string confidence = equipped != classic ? "inferred" : "check";

  // One sign is enough: a category slug, a labelled discipline, or a telltale word in the title in
  // Finnish, English or Swedish. The competition count and the filter of calendar_view rest on
  // this flag.
  bool is_competition = competition_slug || fields.contains("discipline");
  for (const char* word : {kPowerliftingStem, "penkkipunnerr", "powerlift", "styrkelyft", "bänkpress", "kilpailu",
                           "tävling"}) {
    is_competition = is_competition || contains(lowered_title, word);
  }

  const auto weigh_in_clocks = clock_values(field_of("weigh_in"));
  std::vector<std::string> start_clocks = clock_values(field_of("competition_start"));
  // The event's own start date is used only when the description names no clock: "2025-03-08
  // 10:00:00" gives "10:00". An all-day event is left without a start time.
  if (start_clocks.empty() && !all_day) start_clocks = clock_values(field_text(raw, "start_date"));

  Json details = Json::object();
  for (const auto& [detail_key, field_key, limit] : kDetailFields) {
    const std::string value = clean_text(field_of(field_key), limit);
    // An empty field gets no key, so details holds only what the description supplied.
    if (!value.empty()) details[detail_key] = value;
  }

  Json event{{"id", core::trim_text(field_text(raw, "id"))},
             {"title", title},
             {"date", event_date},
             {"end_date", end_date},
             {"all_day", all_day},
             {"url", clean_text(field_text(raw, "url"), 1000)},
             {"modified", clean_text(field_text(raw, "modified"), 64)},
             {"categories", categories},
             {"category_slugs", slugs},
             {"is_competition", is_competition},
             {"organizer", organizer},
             {"location", location},
             {"venue_name", venue_name},
             {"venue_address", venue_address},
             {"competition_type", competition_type},
             {"equipment_mode", equipment_mode},
             {"equipment_mode_confidence", confidence},
             {"weigh_in_start", weigh_in_clocks.size() > 0 ? weigh_in_clocks[0] : ""},
             {"weigh_in_end", weigh_in_clocks.size() > 1 ? weigh_in_clocks[1] : ""},
             {"competition_start_time", start_clocks.empty() ? "" : start_clocks.front()},
             {"details", details}};
  // Has to come last, since the prefill is read from the finished event's dates, clocks and
  // details.
  event["prefill"] = competition_prefill(event);
  return event;
}

// Derives a competition's starting values from a normalised event. Texts are read through
// field_text, so an absent key gives an empty text or the default. start_time and
// weigh_in_end_time are 0 when the event has no usable date or clock for them.
Json competition_prefill(const Json& event) {
  auto text = [&](const char* key, std::size_t limit) { return core::cut_chars(field_text(event, key), limit); };
  const std::string event_date = text("date", 10);
  const std::string weigh_in_start = field_text(event, "weigh_in_start");
  const std::string weigh_in_end = field_text(event, "weigh_in_end");
  Json sessions = Json::array();
  // At most one session is made, and only when a start clock is known. A missing end, or a span
  // that weigh_in_duration_minutes refuses, gives 90 minutes.
  if (!weigh_in_start.empty()) {
    sessions.push_back(Json{{"id", "weigh_in_1"},
                            {"label", "Punnitus 1"},
                            {"start_time", weigh_in_start},
                            {"duration_minutes", weigh_in_duration_minutes(weigh_in_start, weigh_in_end).value_or(90)},
                            {"group_ids", Json::array()}});
  }
  std::string competition_type = field_text(event, "competition_type");
  std::string equipment_mode = field_text(event, "equipment_mode");
  const Json* details = field(event, "details");
  return Json{{"name", text("title", 300)},
              {"date", event_date},
              {"location", text("location", 500)},
              {"organizer", text("organizer", 300)},
              {"organizer_address", text("venue_address", 500)},
              {"competition_type", competition_type.empty() ? "powerlifting" : competition_type},
              {"equipment_mode", equipment_mode.empty() ? "classic" : equipment_mode},
              {"start_time", helsinki_timestamp(event_date, field_text(event, "competition_start_time"))},
              {"weigh_in_end_time", helsinki_timestamp(event_date, weigh_in_end)},
              {"day_plan", Json{{"weigh_in_sessions", sessions}, {"long_breaks", Json::array()}}},
              {"okpa_event_id", field_text(event, "id")},
              {"okpa_event_url", text("url", 1000)},
              {"okpa_event_modified", text("modified", 64)},
              {"okpa_event_details", details != nullptr && details->is_object() ? *details : Json::object()}};
}

// ---- fetching -----------------------------------------------------------------------------------

namespace {

// A request's turn to read the descriptions, waited for within what is left
// of the sync's whole deadline: past it the sync fails as any sync past it.
void take_turn(std::optional<util::HtmlParseTurn>& turn, const util::FetchDeadline& deadline) {
  // Read once, so that the wait and the comparison after a refusal use the same span.
  const std::chrono::milliseconds left = deadline.left();
  const auto began = std::chrono::steady_clock::now();
  try {
    turn.emplace(left, util::HtmlParseTurn::Waiter::request);
  } catch (const util::HtmlBusy&) {
    // Refused at once (as many requests wait as may) the sync is busy;
    // waited for till the deadline it is past it.
    if (std::chrono::steady_clock::now() - began >= left) throw OkpaCalendarError(kDeadlineMessage);
    // Passed on as HtmlBusy, so that callers can tell a crowded moment from a spent deadline.
    throw;
  }
}

}  // namespace

CalendarSyncLimits calendar_sync_limits() {
  std::lock_guard lock(g_limits_mutex);
  return g_limits.value_or(CalendarSyncLimits{});
}

// An empty value brings back the defaults of CalendarSyncLimits.
void set_calendar_sync_limits_for_tests(std::optional<CalendarSyncLimits> limits) {
  std::lock_guard lock(g_limits_mutex);
  g_limits = limits;
}

// Fetches and normalises page by page, then sorts and counts. It answers the complete calendar or
// throws; no partial result gets out. A null client means the default one.
Json fetch_official_okpa_events(const std::string& start_date, const std::string& end_date, util::HttpClient* client) {
  std::string end;
  const std::string start = validate_date_range(start_date, end_date, &end);
  util::HttpClient& http = client != nullptr ? *client : util::default_http_client();
  const std::string api_url = okpa_events_api_url();
  const CalendarSyncLimits limits = calendar_sync_limits();
  const util::FetchDeadline deadline(limits.sync_deadline);
  // Only this thread's processor time is measured, as a difference from this point. Waiting for
  // the network or for a parse turn therefore counts against the deadline but not against this
  // bound.
  const std::chrono::nanoseconds processor_at_start = util::thread_processor_time();
  // Checked after every page and every description: what one of them costs
  // past the bounds is bounded by its own size and parse budget.
  auto within_bounds = [&] {
    if (deadline.passed()) throw OkpaCalendarError(kDeadlineMessage);
    if (util::thread_processor_time() - processor_at_start > limits.processor_time) {
      throw OkpaCalendarError(kProcessorMessage);
    }
  };

  std::vector<Json> normalized;
  std::set<std::string> seen;
  std::size_t received = 0;
  int page = 1;
  int total_pages = 1;
  // Starting from a total of 1 makes sure the first page is fetched. The total is renewed from
  // every answer, so the loop follows a list that grows or shrinks meanwhile.
  while (page <= total_pages) {
    util::HttpRequest request;
    // The configured address may already carry a query, in which case the parameters are appended
    // to it. The clocks added to the dates make the range cover both its first and its last day in
    // full.
    request.url = api_url + (api_url.find('?') == std::string::npos ? "?" : "&") +
                  util::url_encode_query({{"page", std::to_string(page)},
                                          {"per_page", "50"},
                                          {"start_date", start + " 00:00:00"},
                                          {"end_date", end + " 23:59:59"},
                                          {"status", "publish"}});
    request.allowed_schemes = allowed_schemes_for(api_url);
    request.headers = {{"Accept", "application/json"}, {"User-Agent", kUserAgent}};
    request.connect_timeout = std::chrono::seconds(5);
    request.read_timeout = std::chrono::seconds(25);
    // The page's cap, or what is left of the sync's bytes when less.
    const std::size_t bytes_left = limits.sync_bytes - std::min(received, limits.sync_bytes);
    // Remembers which of the two caps is in force, so that a too_large failure can be reported by
    // its cause. The subtraction above is unsigned; the std::min in it keeps the result from
    // wrapping once the limit is reached.
    const bool sync_cap = bytes_left < CALENDAR_MAX_RESPONSE_BYTES;
    request.max_response_bytes = std::min(CALENDAR_MAX_RESPONSE_BYTES, bytes_left);
    Json answer;
    try {
      // Must happen before the request is sent, as the time bounds travel with the request.
      deadline.bound(request, limits.page_deadline);
      util::HttpResponse response = http.send(request);
      util::ensure_success(response);
      // The client checks the cap; a client that does not is held to it here.
      if (response.body.size() > request.max_response_bytes) throw util::HttpError(util::HttpFailure::too_large, "");
      received += response.body.size();
      answer = util::parse_json_text(response.body);
    } catch (const util::HttpError& error) {
      // Failures of the client become OkpaCalendarError with the message for their cause. A page
      // that times out is reported like a sync past its whole deadline.
      if (error.kind() == util::HttpFailure::too_large) {
        throw OkpaCalendarError(sync_cap ? kSyncBytesMessage : "OKPA-kalenterin vastaus ylitti kokorajan.");
      }
      if (error.kind() == util::HttpFailure::timeout) throw OkpaCalendarError(kDeadlineMessage);
      throw OkpaCalendarError(std::string("OKPA-kalenterin haku epäonnistui: ") + error.what());
    } catch (const util::JsonParseError& error) {
      throw OkpaCalendarError(std::string("OKPA-kalenterin haku epäonnistui: ") + error.what());
    }
    // Checked before any event is read, since fetching and parsing the answer may already have
    // used up the time.
    within_bounds();
    Json* page_events = answer.is_object() && answer.contains("events") ? &answer["events"] : nullptr;
    if (page_events == nullptr || !page_events->is_array()) {
      throw OkpaCalendarError("OKPA-kalenterin vastausmuoto oli virheellinen.");
    }
    total_pages = total_pages_of(answer);
    // The page's descriptions are read now, so that no more than one page's
    // raw events are held; the turn is not held while the next page is fetched.
    std::optional<util::HtmlParseTurn> turn;
    for (auto& event : *page_events) {
      if (!event.is_object()) continue;
      const std::string id = core::trim_text(field_text(event, "id"));
      // An event without an id is dropped, and a repeated id is kept once, because pages can
      // overlap when the list shifts between two requests. Coming before the count check, this
      // keeps duplicates from using up the limit.
      if (id.empty() || !seen.insert(id).second) continue;
      // Checked before adding, so the list never exceeds the limit. One new event too many fails
      // the whole sync instead of silently shortening the calendar.
      if (normalized.size() >= CALENDAR_MAX_EVENT_COUNT) {
        throw OkpaCalendarError("OKPA-kalenterin tapahtumamäärä ylitti turvarajan.");
      }
      drop_oversized_description(event, limits.description_bytes);
      // Taken at the first event that needs it, so a page of nothing but known events waits for no
      // turn. It is then kept for the rest of the page.
      if (!turn) take_turn(turn, deadline);
      normalized.push_back(normalize_okpa_event(event));
      within_bounds();
    }
    ++page;
  }

  // Sorts by date and then title, with undated events last. Text order equals time order for
  // YYYY-MM-DD, and the stable sort leaves events equal in both in the order received.
  std::stable_sort(normalized.begin(), normalized.end(), [](const Json& a, const Json& b) {
    const std::string& da = a["date"].get_ref<const std::string&>();
    const std::string& db = b["date"].get_ref<const std::string&>();
    if (da.empty() != db.empty()) return db.empty();
    if (da != db) return da < db;
    return a["title"].get_ref<const std::string&>() < b["title"].get_ref<const std::string&>();
  });
  std::size_t competitions = 0;
  Json list = Json::array();
  for (auto& event : normalized) {
    // The flag must be read before the event is moved into the list, since a moved-from value no
    // longer holds it.
    if (event["is_competition"].get<bool>()) ++competitions;
    list.push_back(std::move(event));
  }
  Json document = empty_calendar();
  document["fetched_at"] = utc_timestamp_offset();
  document["range"] = Json{{"start", start}, {"end", end}};
  // The size is taken here because the list is moved into the document below.
  document["event_count"] = list.size();
  document["competition_count"] = competitions;
  document["events"] = std::move(list);
  return document;
}

fs::path calendar_cache_path(const fs::path& data_dir) { return data_dir / std::string(CALENDAR_CACHE_FILENAME); }
fs::path packaged_calendar_path() { return core::paths().BASE_DIR / "reference_assets" / "okpa_events.json"; }

// Written atomically because load_okpa_calendar reads the cache without taking the sync lock and
// must not meet a half-written file.
void write_calendar_file(const fs::path& path, const Json& document) {
  util::atomic_write_json(path, document);
}

Json sync_okpa_calendar(const fs::path& data_dir, const std::string& start_date, const std::string& end_date,
                        util::HttpClient* client) {
  // A second sync never waits for the first: it would hold a worker as long.
  std::unique_lock lock(CALENDAR_SYNC_LOCK, std::try_to_lock);
  if (!lock.owns_lock()) throw OkpaCalendarBusy("OKPA-kalenterin päivitys on jo käynnissä. Yritä hetken kuluttua uudelleen.");
  // An exception here skips the writing below, which is how the cache survives a failed fetch.
  Json document = fetch_official_okpa_events(start_date, end_date, client);
  write_calendar_file(calendar_cache_path(data_dir), document);
  // Set only after writing: it tells the caller where the answer comes from and is not stored in
  // the file.
  document["storage"] = "runtime_cache";
  return document;
}

// The first readable source wins, and "storage" names it. A damaged cache is treated like a
// missing one, so the caller sees the packaged calendar and no error.
Json load_okpa_calendar(const fs::path& data_dir) {
  if (auto cached = read_calendar(calendar_cache_path(data_dir))) {
    (*cached)["storage"] = "runtime_cache";
    return *cached;
  }
  if (auto packaged = read_calendar(packaged_calendar_path())) {
    (*packaged)["storage"] = "packaged_snapshot";
    return *packaged;
  }
  Json empty = empty_calendar();
  empty["storage"] = "empty";
  return empty;
}

// An event must pass all the filters that are switched on. The calendar's other keys are copied as
// they stand, so event_count and competition_count still describe the whole calendar, while
// filtered_count describes the events kept.
Json calendar_view(const Json& calendar, bool competitions_only, bool upcoming_only, const std::string& query) {
  const std::string today = helsinki_today();
  // Lowered the same way as the text it is compared with; an empty query filters nothing.
  const std::string wanted = lower(clean_text(query, 120));
  Json kept = Json::array();
  if (const Json* events = field(calendar, "events"); events != nullptr && events->is_array()) {
    for (const auto& event : *events) {
      if (!event.is_object()) continue;
      if (competitions_only) {
        const Json* flag = field(event, "is_competition");
        // A missing or non-boolean flag counts as no competition, as events loaded from a file
        // have not been checked.
        if (flag == nullptr || !flag->is_boolean() || !flag->get<bool>()) continue;
      }
      if (upcoming_only) {
        std::string last_day = field_text(event, "end_date");
        if (last_day.empty()) last_day = field_text(event, "date");
        // An event still under way counts as upcoming: one from 2025-03-07 to 2025-03-09 is kept
        // up to and including the 9th. An event without any date is left out. Comparing texts
        // works because both sides are YYYY-MM-DD.
        if (last_day.empty() || last_day < today) continue;
      }
      if (!wanted.empty()) {
        // The blanks keep the end of one field from forming a word with the start of the next.
        const std::string haystack = lower(field_text(event, "title") + " " + field_text(event, "organizer") + " " +
                                           field_text(event, "location") + " " + field_text(event, "date"));
        if (!contains(haystack, wanted)) continue;
      }
      kept.push_back(event);
    }
  }
  Json view = calendar.is_object() ? calendar : Json::object();
  // Counted before the list is moved into the view.
  view["filtered_count"] = kept.size();
  view["events"] = std::move(kept);
  return view;
}

}  // namespace reference
