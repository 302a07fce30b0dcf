/*
 * Builds, summarises and edits one prepared competition held in memory as an ordered JSON
 * document. The small readers at the top turn missing or oddly typed values into null, defaults or
 * a refusal, and the public operations are built on them. An edit cleans and checks its payload,
 * throws CompetitionWorkspaceError when it cannot be accepted, and otherwise writes into the
 * document passed in. Some refusals come after writing has begun, so a document whose operation
 * threw must be discarded. The edits do not raise the revision: the caller checks it with
 * assert_revision before an edit and stamps it with touch_workspace after.
 */
#include "preparation/workspace_document.hpp"

#include <cmath>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "core/model/defaults.hpp"
#include "core/model/records.hpp"
#include "core/model/values.hpp"
#include "preparation/competition_setup.hpp"
#include "util/time.hpp"

namespace preparation {

using Json = nlohmann::ordered_json;

namespace {

constexpr std::size_t kHistoryKept = 5000;
// Used when a group is saved without a size or with size 0, and again when a stored size cannot be
// read as a positive number.
constexpr std::int64_t kDefaultGroupSize = 14;

// Being [[noreturn]] lets callers dereference an optional straight after the check that refuses an
// empty one, as optional_int does.
[[noreturn]] void refuse(const std::string& message) { throw CompetitionWorkspaceError(400, message); }
[[noreturn]] void not_found(const std::string& message) { throw CompetitionWorkspaceError(404, message); }

// A missing key gives a reference to one shared static null, so callers can test the type of the
// result without a separate presence check. The result is a reference, not a copy: copy it before
// changing the object it came from.
const Json& field(const Json& object, const char* key) {
  static const Json null_value;
  const Json* value = core::json_field(object, key);
  return value ? *value : null_value;
}

// True also for a key that is present with a null value, which is how a payload can clear a field
// instead of leaving it alone. It also guards the const operator[] calls below, since reading a
// missing key of a const JSON object that way is undefined.
bool has(const Json& object, const char* key) { return object.is_object() && object.contains(key); }

// Creates the section when it is absent and replaces a value of the wrong type, so the caller can
// assign keys at once. Only for documents that are about to be changed; readers use field()
// instead.
Json& info_of(Json& document) {
  Json& info = document["competition_info"];
  if (!info.is_object()) info = Json::object();
  return info;
}

// Like info_of, but for lists. ordered_json keeps its members in a vector, so adding a key that
// was absent can move the other sections and end the life of references taken into them earlier.
Json& list_of(Json& document, const char* key) {
  Json& list = document[key];
  if (!list.is_array()) list = Json::array();
  return list;
}

std::string lower_trimmed(const Json& value) { return core::ascii_lower(core::trim_text(core::value_text(value))); }

// Covers null, false, empty text and zero. Objects and arrays count as real values even when they
// are empty.
bool false_like(const Json& value) {
  if (value.is_null()) return true;
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  if (value.is_number()) return value.get<double>() == 0.0;
  return false;
}

// Narrower than false_like: 0 and false are values here, so the number readers can refuse them or
// take them on purpose. Text of only spaces is not empty either, and ends up refused as an
// unreadable number.
bool empty_value(const Json& value) {
  return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
}

// A whole decimal integer written as text, an optional sign allowed.
std::optional<std::int64_t> integer_text(const std::string& raw) {
  const std::string text = core::trim_text(raw);
  std::size_t i = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
  // Refuses empty text and a lone sign, and allows at most 18 digits. The largest 64-bit value has
  // 19 digits, so std::stoll below can never overflow or throw.
  if (i >= text.size() || text.size() - i > 18) return std::nullopt;
  for (std::size_t j = i; j < text.size(); ++j) {
    if (text[j] < '0' || text[j] > '9') return std::nullopt;
  }
  return std::stoll(text);
}

// Null or empty text means "not given" and yields nullopt, while anything else must be a whole
// number above zero. For example "12" gives 12, "-3" is refused as not positive and "12a" as not
// an integer.
std::optional<std::int64_t> optional_int(const Json& value, const std::string& label) {
  if (empty_value(value)) return std::nullopt;
  if (value.is_boolean()) refuse(label + " ei ole kelvollinen kokonaisluku.");
  const auto number = integer_text(core::value_text(value));
  if (!number) refuse(label + " ei ole kelvollinen kokonaisluku.");
  if (*number <= 0) refuse(label + " on oltava positiivinen kokonaisluku.");
  return number;
}

// Reads a weight: null or empty text counts as 0, and a decimal comma is accepted, so "82,5"
// becomes 82.5. Negative results are refused, and so are booleans, objects and arrays.
double number(const Json& value, const std::string& label) {
  if (empty_value(value)) return 0.0;
  if (value.is_boolean() || value.is_object() || value.is_array()) refuse(label + " ei ole kelvollinen numero.");
  std::string text = core::trim_text(core::value_text(value));
  for (char& c : text) {
    if (c == ',') c = '.';
  }
  // Requires at least one digit and only the characters of a plain decimal number. Without this
  // filter std::strtod would also take "nan", "inf" and hexadecimal text such as "0x1A".
  bool digit = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c != '.' && c != '-' && c != '+' && c != 'e' && c != 'E') {
      digit = false;
      break;
    }
  }
  char* end = nullptr;
  const double result = digit ? std::strtod(text.c_str(), &end) : 0.0;
  // The end pointer catches text that is only partly a number: "1.2.3" passes the character
  // filter, but strtod stops after "1.2". The finiteness test catches overflow such as "1e400".
  // When no digit was found, end is still null and the first condition settles the matter.
  if (!digit || end != text.c_str() + text.size() || !std::isfinite(result)) {
    refuse(label + " ei ole kelvollinen numero.");
  }
  if (result < 0) refuse(label + " ei voi olla negatiivinen.");
  return result;
}

// Never refuses: whatever is not "equipped" after trimming and lower-casing, a missing value
// included, becomes "classic".
std::string equipment(const Json& value) { return lower_trimmed(value) == "equipped" ? "equipped" : "classic"; }

// Joins the two choices into one code, so "classic" with "bench_only" gives "classic_bp" and
// "equipped" with "powerlifting" gives "equipped_pl".
std::string competition_mode(const std::string& type, const std::string& equipment_value) {
  return equipment_value + (type == "bench_only" ? "_bp" : "_pl");
}

// Returns the first entry whose id has the same text, or null. The pointer leads into the list
// itself, so it is no longer valid once the list grows or is replaced.
Json* find_by_id(Json& list, const std::string& id) {
  if (!list.is_array()) return nullptr;
  for (Json& entry : list) {
    if (entry.is_object() && core::value_text(field(entry, "id")) == id) return &entry;
  }
  return nullptr;
}

std::string document_type(const Json& document) {
  std::string type = core::value_text(field(field(document, "competition_info"), "competition_type"));
  return type.empty() ? "powerlifting" : type;
}

// The two arrays run in parallel: one index means the same lift in both, and also in the openers
// array and in core::LIFTS where competitors are saved. Reordering one means reordering them all.
constexpr const char* kOpenerKeys[] = {"squat_start", "bench_start", "deadlift_start"};
constexpr const char* kLiftKeys[] = {"squat", "bench", "deadlift"};

// Looks through each row of lights stored for the lift; a single non-null light means judging has
// begun and the opener is locked. [[null, null, null]] still allows a change, [[null, true, null]]
// does not. Missing or malformed decisions count as none.
bool opener_update_allowed(const Json& competitor, const char* lift) {
  const Json& rows = field(field(competitor, "decisions"), lift);
  if (!rows.is_array()) return true;
  for (const Json& row : rows) {
    if (!row.is_array()) continue;
    for (const Json& light : row) {
      if (!light.is_null()) return false;
    }
  }
  return true;
}

// Keeps the opener field and the first attempt in step, since the same weight is stored in both
// places. The lock is tested before the value is compared with anything, so it also applies when
// the opener stays the same.
void set_opener(Json& competitor, std::size_t lift_index, double value) {
  const char* lift = kLiftKeys[lift_index];
  if (!opener_update_allowed(competitor, lift)) {
    refuse("Avauspainoa ei voi muuttaa työtilasta, koska nostosuorituksia on jo kirjattu.");
  }
  competitor[kOpenerKeys[lift_index]] = value;
  Json& attempts = competitor["attempts"];
  if (!attempts.is_object()) attempts = Json::object();
  Json& list = attempts[lift];
  // The attempt list is padded with nulls or cut to exactly three entries, so index 0 exists for
  // the assignment below. Second and third attempts already entered are kept.
  if (!list.is_array()) list = Json::array();
  while (list.size() < 3) list.push_back(nullptr);
  while (list.size() > 3) list.erase(list.size() - 1);
  // An opener of 0 means none was declared, so the attempt becomes null and not a weight of zero.
  list[0] = value > 0 ? Json(value) : Json(nullptr);
}

// Reads a stored size leniently, because a document may hold it as a number or as text: 12.7 gives
// 12 and "16" gives 16. Zero, negative or unreadable sizes give the default, so the result is
// always positive.
std::int64_t group_size(const Json& group) {
  const Json& raw = field(group, "max_size");
  std::int64_t size = 0;
  if (raw.is_number_integer()) size = raw.get<std::int64_t>();
  else if (raw.is_number()) size = static_cast<std::int64_t>(raw.get<double>());
  else if (raw.is_string()) size = integer_text(raw.get<std::string>()).value_or(0);
  return size > 0 ? size : kDefaultGroupSize;
}

}  // namespace

// ---- documents ------------------------------------------------------------------

bool is_state_document(const Json& document) {
  if (!document.is_object()) return false;
  // These sections must be present. field() reports an absent key as null, which fails the type
  // tests here.
  for (const char* key : {"competition_info", "categories"}) {
    if (!field(document, key).is_object()) return false;
  }
  for (const char* key : {"registrations", "competitors", "groups"}) {
    if (!field(document, key).is_array()) return false;
  }
  // For the optional sections an absent key and a stored null look the same and both pass; only a
  // value of another type rejects the document.
  for (const char* key : {"users", "password_setup_tokens", "award_session", "competition_flow", "stream_output_state",
                          "stream_automation_state", "stream_automation_runtime", "camera_companions",
                          "companion_pairings", "companion_devices", "companion_jury_reviews", "active"}) {
    const Json& value = field(document, key);
    if (!value.is_null() && !value.is_object()) return false;
  }
  for (const char* key : {"judge_assignments", "companion_messages", "competition_event_history"}) {
    const Json& value = field(document, key);
    if (!value.is_null() && !value.is_array()) return false;
  }
  // Judges may be stored as a list or as an object, and new_workspace_state keeps either form.
  const Json& judges = field(document, "judges");
  return judges.is_null() || judges.is_array() || judges.is_object();
}

std::string workspace_text(const Json& value, std::size_t limit) {
  if (false_like(value)) return "";
  // White space is collapsed before the cut, so runs of spaces do not use up the limit.
  return core::cut_chars(core::collapse_whitespace(core::value_text(value)), limit);
}

std::string utc_timestamp() { return util::current_iso_timestamp(); }

// ---- revision -----------------------------------------------------------------------

std::int64_t workspace_revision(const Json& document) {
  // Accepts a number or its text, so a stored "7" reads as 7. Fractions, zero, negatives and other
  // types all read as 0, meaning never stamped.
  const Json& raw = field(field(document, "competition_info"), "workspace_revision");
  std::optional<std::int64_t> value;
  if (raw.is_number_integer()) value = raw.get<std::int64_t>();
  else if (raw.is_string()) value = integer_text(raw.get<std::string>());
  return value && *value > 0 ? *value : 0;
}

void assert_revision(const Json& document, const Json& expected_revision) {
  if (empty_value(expected_revision)) return;
  std::optional<std::int64_t> expected;
  if (expected_revision.is_number_integer()) expected = expected_revision.get<std::int64_t>();
  else if (expected_revision.is_string()) expected = integer_text(expected_revision.get<std::string>());
  // A fraction, a boolean or unreadable text is a malformed request (400), kept apart from a
  // well-formed revision that is out of date (409).
  if (!expected) refuse("Työtilan revisionumero on virheellinen.");
  // Only an exact match passes: a client that loaded revision 4 is refused once the document is at
  // 5. A document without a revision matches an expected 0.
  if (*expected != workspace_revision(document)) throw CompetitionWorkspaceError(409, std::string(WORKSPACE_CONFLICT_MESSAGE));
}

// The next number is taken from the stored one, so 7 becomes 8, and a missing or unreadable
// revision starts again at 1. Call it once for each stored change; otherwise another view holding
// the old revision would not be noticed.
std::int64_t touch_workspace(Json& document, std::string_view username) {
  const std::int64_t revision = workspace_revision(document) + 1;
  Json& info = info_of(document);
  info["workspace_revision"] = revision;
  info["workspace_updated_at"] = utc_timestamp();
  info["workspace_updated_by"] = workspace_text(Json(std::string(username)), 120);
  return revision;
}

// ---- building --------------------------------------------------------------------------

Json new_workspace_state(const Json& base_state, const std::string& filename, const Json& competition_info,
                         const Json& categories, const Json& default_day_plan, const Json& default_flow,
                         const Json& default_stream, std::string_view username) {
  // Starts from a full copy of the base state, so sections that are not reset below carry over
  // unchanged into the workspace.
  Json document = base_state.is_object() ? base_state : Json::object();
  // Copied by value because the document's own information section is replaced further down, while
  // the plate mode and overlay opacity are still needed from the old one.
  const Json live_info = field(document, "competition_info").is_object() ? document["competition_info"] : Json::object();
  const Json requested = competition_info.is_object() ? competition_info : Json::object();

  // Unknown or missing choices fall back to defaults here, whereas update_workspace_info refuses
  // them.
  std::string profile = has(requested, "competition_profile") ? lower_trimmed(requested["competition_profile"]) : "";
  if (profile != "okpa_ipf" && profile != "police_championship") profile = "okpa_ipf";
  std::string type = has(requested, "competition_type") ? lower_trimmed(requested["competition_type"]) : "";
  // A police championship is always powerlifting, whatever type was requested;
  // update_workspace_info applies the same rule.
  if (profile == "police_championship" || (type != "bench_only" && type != "powerlifting")) type = "powerlifting";
  std::string mode = has(requested, "equipment_mode") ? lower_trimmed(requested["equipment_mode"]) : "";
  if (mode != "mixed" && mode != "classic" && mode != "equipped") mode = "classic";
  const bool bench_only = type == "bench_only";

  const Json live_categories = field(document, "categories");
  document["users"] = field(document, "users").is_object() ? document["users"] : Json::object();
  document["password_setup_tokens"] =
      field(document, "password_setup_tokens").is_object() ? document["password_setup_tokens"] : Json::object();
  // An empty categories object counts as not given, so the workspace then takes the categories of
  // the base state.
  if (categories.is_object() && !categories.empty()) {
    document["categories"] = categories;
  } else {
    document["categories"] = live_categories.is_object() ? live_categories : Json::object();
  }
  // People and groups start empty, while users, password setup tokens and judges are kept from the
  // base. Judge assignments are dropped as well.
  document["registrations"] = Json::array();
  document["competitors"] = Json::array();
  document["groups"] = Json::array();
  if (!field(document, "judges").is_array() && !field(document, "judges").is_object()) document["judges"] = Json::array();
  document["judge_assignments"] = Json::array();

  // Built from nothing instead of editing the copied information, so values of the base
  // competition such as its name or revision cannot leak into the new one.
  Json info = Json::object();
  info["competition_profile"] = profile;
  info["failed_lift_policy"] =
      profile == "police_championship" ? "continue_after_failed_lift" : "stop_after_failed_lift";
  info["competition_type"] = type;
  info["equipment_mode"] = mode;
  info["start_time"] = 0;
  info["weigh_in_end_time"] = 0;
  info["day_plan"] = default_day_plan.is_object() ? default_day_plan : Json::object();
  // The first usable value wins: the requested plate mode, then the one of the base competition,
  // then "25".
  std::string plate_mode = core::value_text(field(requested, "plate_mode"));
  if (!core::value_truthy(field(requested, "plate_mode"))) {
    plate_mode = core::value_truthy(field(live_info, "plate_mode")) ? core::value_text(live_info["plate_mode"]) : "25";
  }
  info["plate_mode"] = plate_mode;
  const Json& opacity = field(live_info, "overlay_opacity");
  // A stored opacity of 0 is treated like a missing one and gives 0.7.
  info["overlay_opacity"] = opacity.is_number() && opacity.get<double>() != 0.0 ? opacity : Json(0.7);
  info["name"] = workspace_text(field(requested, "name"), 240);
  // Ten characters are the length of a YYYY-MM-DD date, so a time part after it is cut off.
  info["date"] = workspace_text(field(requested, "date"), 10);
  info["location"] = workspace_text(field(requested, "location"), 240);
  info["organizer"] = workspace_text(field(requested, "organizer"), 240);
  info["organizer_address"] = workspace_text(field(requested, "organizer_address"), 240);
  info["okpa_event_id"] = workspace_text(field(requested, "okpa_event_id"), 80);
  info["okpa_event_url"] = workspace_text(field(requested, "okpa_event_url"), 500);
  info["okpa_event_modified"] = workspace_text(field(requested, "okpa_event_modified"), 64);
  const Json& details = field(requested, "okpa_event_details");
  info["okpa_event_details"] = details.is_object() ? details : Json::object();
  info["state_filename"] = filename;
  info["workspace_status"] = "draft";
  document["competition_info"] = std::move(info);

  document["award_session"] = Json::object();
  // The caller's default flow supplies the remaining keys, but the two phases are set here so that
  // they agree with the competition type. A bench-only event begins at bench, and the active
  // section below names the same lift.
  Json flow = default_flow.is_object() ? default_flow : Json::object();
  flow["competition_phase"] = "setup";
  flow["discipline_phase"] = bench_only ? "bench" : "squat";
  document["competition_flow"] = std::move(flow);
  document["stream_output_state"] = default_stream.is_object() ? default_stream : Json::object();
  for (const char* key : {"camera_companions", "companion_pairings", "companion_devices", "companion_jury_reviews"}) {
    document[key] = Json::object();
  }
  document["companion_messages"] = Json::array();
  document["competition_event_history"] = Json::array();
  document["active"] = Json{{"active_group_id", nullptr},
                            {"active_lifter_id", nullptr},
                            {"current_lift_type", bench_only ? "bench" : "squat"},
                            {"current_attempt", 1}};
  // Must come after the new information section is in place. That section holds no revision, so a
  // new workspace starts at 1 whatever the base state had.
  touch_workspace(document, username);
  return document;
}

// ---- summary and payload ---------------------------------------------------------------

Json workspace_summary(const Json& document, const std::string& filename, bool active) {
  const Json& info = field(document, "competition_info");
  // Fills in a default for display only; the document is const and stays without the value.
  auto stored_or = [&](const char* key, const char* fallback) {
    const std::string value = core::value_text(field(info, key));
    return value.empty() ? std::string(fallback) : value;
  };
  auto count = [&](const char* key) {
    const Json& list = field(document, key);
    return list.is_array() ? list.size() : std::size_t{0};
  };
  Json summary = Json::object();
  summary["filename"] = filename;
  summary["active"] = active;
  const std::string name = workspace_text(field(info, "name"), 240);
  // An unnamed workspace is listed under its file name, so the name in a summary is blank only if
  // the file name is.
  summary["name"] = name.empty() ? filename : name;
  summary["date"] = workspace_text(field(info, "date"), 10);
  summary["location"] = workspace_text(field(info, "location"), 240);
  summary["organizer"] = workspace_text(field(info, "organizer"), 240);
  summary["competition_profile"] = stored_or("competition_profile", "okpa_ipf");
  summary["competition_type"] = stored_or("competition_type", "powerlifting");
  summary["equipment_mode"] = stored_or("equipment_mode", "classic");
  // Without a stored status, the caller's flag decides between "active" and "saved".
  summary["workspace_status"] = stored_or("workspace_status", active ? "active" : "saved");
  summary["revision"] = workspace_revision(document);
  summary["updated_at"] = has(info, "workspace_updated_at") ? info["workspace_updated_at"] : Json(nullptr);
  summary["updated_by"] = has(info, "workspace_updated_by") ? info["workspace_updated_by"] : Json(nullptr);
  summary["registration_count"] = count("registrations");
  summary["competitor_count"] = count("competitors");
  summary["group_count"] = count("groups");
  return summary;
}

// Sections of the wrong type are sent as empty objects or lists, so the receiver can rely on the
// shape of the payload.
Json workspace_payload(const Json& document, const std::string& filename, bool active) {
  Json payload = Json::object();
  payload["summary"] = workspace_summary(document, filename, active);
  const Json& info = field(document, "competition_info");
  payload["competition_info"] = info.is_object() ? info : Json::object();
  const Json& categories = field(document, "categories");
  payload["categories"] = categories.is_object() ? categories : Json::object();
  const Json& registrations = field(document, "registrations");
  payload["registrations"] = registrations.is_array() ? registrations : Json::array();
  Json competitors = Json::array();
  const Json& stored = field(document, "competitors");
  if (stored.is_array()) {
    for (const Json& entry : stored) {
      Json copy = entry;
      // Membership is stored in the groups, so the group id is looked up for each competitor and
      // added to the copy only. It is empty text for a competitor without a group.
      // upsert_workspace_competitor reads the same key, so an entry sent back as received keeps
      // its group.
      if (copy.is_object()) copy["group_id"] = competitor_group_id(document, core::value_text(field(entry, "id")));
      competitors.push_back(std::move(copy));
    }
  }
  payload["competitors"] = std::move(competitors);
  const Json& groups = field(document, "groups");
  payload["groups"] = groups.is_array() ? groups : Json::array();
  return payload;
}

// ---- information -------------------------------------------------------------------------

Json update_workspace_info(Json& document, const Json& updates, const Json* normalized_day_plan) {
  const Json sent = updates.is_object() ? updates : Json::object();
  Json& info = info_of(document);
  // A key that was sent is used even when its value is empty, and is then refused by the checks
  // below. The default applies only when the key was not sent and nothing is stored.
  auto sent_or_stored = [&](const char* key, const char* fallback) {
    if (has(sent, key)) return lower_trimmed(sent[key]);
    const std::string stored = lower_trimmed(field(info, key));
    return stored.empty() ? std::string(fallback) : stored;
  };
  // 1-4: every check before anything is copied.
  const std::string profile = sent_or_stored("competition_profile", "okpa_ipf");
  if (profile != "okpa_ipf" && profile != "police_championship") refuse("Kilpailuprofiili on virheellinen.");
  std::string type = sent_or_stored("competition_type", "powerlifting");
  // Forced before the check, so for a police championship any type that was sent is replaced and
  // not refused.
  if (profile == "police_championship") type = "powerlifting";
  if (type != "bench_only" && type != "powerlifting") refuse("Kilpailun tyyppi on virheellinen.");
  const std::string mode = sent_or_stored("equipment_mode", "classic");
  if (mode != "mixed" && mode != "classic" && mode != "equipped") refuse("Kilpailun varustemuoto on virheellinen.");
  // Cut to ten characters before the check, so a timestamp passes on its date part. Empty text is
  // allowed and clears the date.
  const std::string date = workspace_text(has(sent, "date") ? sent["date"] : field(info, "date"), 10);
  if (!date.empty() && !is_iso_calendar_date(date)) refuse("Kilpailupäivän pitää olla muodossa VVVV-KK-PP.");

  // 5.
  for (const char* key : {"date", "name", "location", "organizer", "plate_mode", "okpa_event_id", "equipment_mode",
                          "okpa_event_url", "competition_type", "organizer_address", "failed_lift_policy",
                          "okpa_event_details", "competition_profile", "okpa_event_modified"}) {
    // Keys that were not sent keep their stored value. Only the listed keys are copied, so a
    // client cannot set the revision, the status or the file name through this call.
    if (!has(sent, key)) continue;
    if (std::string_view(key) == "okpa_event_details") {
      info[key] = sent[key].is_object() ? sent[key] : Json::object();
    } else {
      info[key] = workspace_text(sent[key], 500);
    }
  }
  // 6.
  info["competition_profile"] = profile;
  // The loop above stored the sent text nearly as it came; these lines replace it with the checked
  // form. A sent " Mixed " is first stored as "Mixed" and ends as "mixed".
  info["competition_type"] = type;
  info["equipment_mode"] = mode;
  info["date"] = date;
  // 7.
  if (profile == "police_championship") {
    info["failed_lift_policy"] = "continue_after_failed_lift";
  } else {
    const std::string sent_policy = has(sent, "failed_lift_policy") ? core::value_text(sent["failed_lift_policy"]) : "";
    // The loop has already written a sent policy into the information section, so sending empty
    // text clears the stored one and ends at "stop_after_failed_lift". When the key is not sent,
    // the stored policy stays.
    const std::string stored_policy = core::value_text(field(info, "failed_lift_policy"));
    info["failed_lift_policy"] = !sent_policy.empty()    ? sent_policy
                                 : !stored_policy.empty() ? stored_policy
                                                          : std::string("stop_after_failed_lift");
  }
  // 8.
  if (normalized_day_plan != nullptr) info["day_plan"] = *normalized_day_plan;
  return info;
}

// ---- groups ----------------------------------------------------------------------------------

Json& upsert_workspace_group(Json& document, const Json& payload, const std::string& group_id) {
  const Json body = payload.is_object() ? payload : Json::object();
  // The argument goes before the id in the payload, and a new id is made only when both are empty.
  // An id that matches no group does not fail: it creates a group with that id.
  std::string id = workspace_text(Json(group_id), 80);
  if (id.empty()) id = workspace_text(field(body, "id"), 80);
  if (id.empty()) id = core::new_uuid4();
  const std::string name = workspace_text(field(body, "name"), 240);
  if (name.empty()) refuse("Ryhmän nimi on pakollinen.");
  const std::string discipline =
      has(body, "discipline") && !body["discipline"].is_null() ? lower_trimmed(body["discipline"]) : "powerlifting";
  if (discipline != "bench_only" && discipline != "powerlifting") refuse("Ryhmän laji on virheellinen.");
  const Json& raw_size = field(body, "max_size");
  // Zero, as a number or as text, asks for the default size. It has to be recognised first because
  // optional_int would refuse it. So 0, "0", null and "" all give 14, "12" gives 12 and "-2" is
  // refused.
  const bool zero = (raw_size.is_number() && raw_size.get<double>() == 0.0) ||
                    (raw_size.is_string() && integer_text(raw_size.get<std::string>()) == std::int64_t{0});
  const std::int64_t size = zero ? kDefaultGroupSize : optional_int(raw_size, "Ryhmän maksimikoko").value_or(kDefaultGroupSize);

  Json& groups = list_of(document, "groups");
  Json* group = find_by_id(groups, id);
  if (group == nullptr) {
    // The returned reference leads into the list and lasts only until the list changes again.
    groups.push_back(Json{{"id", id}, {"name", name}, {"max_size", size}, {"discipline", discipline},
                          {"competitors", Json::array()}});
    return groups.back();
  }
  (*group)["name"] = name;
  (*group)["max_size"] = size;
  (*group)["discipline"] = discipline;
  // Existing members are kept even when the new size is smaller than their number. The limit is
  // applied only when a competitor is saved into the group.
  if (!field(*group, "competitors").is_array()) (*group)["competitors"] = Json::array();
  return *group;
}

// Members of a deleted group stay in the competitor list; they simply no longer belong to it.
void delete_workspace_group(Json& document, const std::string& group_id) {
  Json& groups = list_of(document, "groups");
  Json kept = Json::array();
  for (Json& group : groups) {
    if (!(group.is_object() && core::value_text(field(group, "id")) == group_id)) kept.push_back(std::move(group));
  }
  // Moving entries out leaves the length of the old list unchanged, so equal lengths mean nothing
  // matched. The old entries have been moved away by then, so the document must not be used after
  // this throw.
  if (kept.size() == groups.size()) not_found("Ryhmää ei löytynyt.");
  groups = std::move(kept);
}

bool workspace_has_group(const Json& document, const std::string& group_id) {
  const Json& groups = field(document, "groups");
  if (!groups.is_array()) return false;
  for (const Json& group : groups) {
    if (group.is_object() && core::value_text(field(group, "id")) == group_id) return true;
  }
  return false;
}

// Group membership has no back reference in the stored competitor, so this scans the groups in
// order and stops at the first hit.
std::string competitor_group_id(const Json& document, const std::string& competitor_id) {
  const Json& groups = field(document, "groups");
  if (!groups.is_array()) return "";
  for (const Json& group : groups) {
    const Json& members = field(group, "competitors");
    if (!members.is_array()) continue;
    for (const Json& member : members) {
      if (core::value_text(member) == competitor_id) return core::value_text(field(group, "id"));
    }
  }
  return "";
}

// ---- competitors -------------------------------------------------------------------------------

bool workspace_has_competitor(const Json& document, const std::string& competitor_id) {
  const Json& list = field(document, "competitors");
  if (!list.is_array()) return false;
  for (const Json& entry : list) {
    if (entry.is_object() && core::value_text(field(entry, "id")) == competitor_id) return true;
  }
  return false;
}

Json& upsert_workspace_competitor(Json& document, const Json& payload, const std::string& competitor_id) {
  const Json body = payload.is_object() ? payload : Json::object();
  // 1.
  std::string id = workspace_text(Json(competitor_id), 80);
  if (id.empty()) id = workspace_text(field(body, "id"), 80);
  if (id.empty()) id = core::new_uuid4();
  Json& competitors = list_of(document, "competitors");
  // Null here means a new competitor; this decides between the two branches further down.
  Json* stored = find_by_id(competitors, id);
  const Json none = Json::object();
  const Json& before = stored ? *stored : none;
  // Picks the sent value if the key is present, otherwise the stored one, so a partial payload
  // changes only what it names. A sent null counts as present and clears an optional field. It
  // returns copies, so the results stay unaffected by later writes to the record.
  auto value = [&](const char* key) -> Json {
    if (has(body, key)) return body[key];
    const Json& old = field(before, key);
    // A stored 0 means "none" in older entries, not a refused value.
    if ((std::string_view(key) == "birth_year" || std::string_view(key) == "lot_no") && old.is_number() &&
        old.get<double>() == 0.0) {
      return nullptr;
    }
    return old;
  };

  // 2-10: every check before anything changes.
  const std::string first_name = workspace_text(value("first_name"), 100);
  const std::string last_name = workspace_text(value("last_name"), 100);
  if (first_name.empty() || last_name.empty()) refuse("Etunimi ja sukunimi ovat pakollisia.");
  std::string gender = lower_trimmed(value("gender"));
  // No gender sent or stored gives "male"; only other unknown text is refused.
  if (gender.empty()) gender = "male";
  if (gender != "male" && gender != "female") refuse("Sukupuoli on virheellinen.");
  const std::string equipment_value = equipment(value("equipment"));
  const std::string type = document_type(document);
  const auto birth_year = optional_int(value("birth_year"), "Syntymävuosi");
  const auto lot_no = optional_int(value("lot_no"), "LOT-numero");
  if (lot_no) {
    for (const Json& other : competitors) {
      // The competitor's own entry is skipped, so saving again with the same lot number is not a
      // conflict.
      if (!other.is_object() || core::value_text(field(other, "id")) == id) continue;
      const Json& other_lot = field(other, "lot_no");
      if (other_lot.is_number() && other_lot.get<double>() == static_cast<double>(*lot_no)) {
        refuse("LOT-numero " + std::to_string(*lot_no) + " on jo käytössä.");
      }
    }
  }
  const double body_weight = number(value("body_weight"), "Kehonpaino");
  double openers[3] = {number(value("squat_start"), "Kyykyn avauspaino"),
                       number(value("bench_start"), "Penkin avauspaino"),
                       number(value("deadlift_start"), "Maastavedon avauspaino")};
  // Squat and deadlift openers are still checked above, but a bench-only competition stores them
  // as 0, also for an existing competitor who had some.
  if (type == "bench_only") openers[0] = openers[2] = 0.0;
  const std::string category_id = workspace_text(value("category_id"), 120);
  const std::string club_name = workspace_text(value("club_name"), 160);
  auto optional_value = [](const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); };

  Json* record = stored;
  if (record == nullptr) {
    // 11.
    core::Competitor c;
    c.id = id;
    // The competitor and its registration are created as a pair; this id becomes the id of the
    // registrant built below, and later edits and deletion find the registration through it.
    c.registration_id = core::new_uuid4();
    c.first_name = first_name;
    c.last_name = last_name;
    c.gender = gender;
    c.body_weight = core::Number(body_weight);
    c.squat_start = core::Number(openers[0]);
    c.bench_start = core::Number(openers[1]);
    c.deadlift_start = core::Number(openers[2]);
    c.club_name = club_name;
    c.category_id = category_id;
    c.birth_year = birth_year;
    c.lot_no = lot_no;
    // Official unless the payload holds the boolean false. A missing key, null or the text "false"
    // all give true, and the update branch tests the value in the same way.
    c.is_official = !(has(body, "is_official") && body["is_official"].is_boolean() && !body["is_official"].get<bool>());
    c.equipment = equipment_value;
    c.competition_mode = competition_mode(type, equipment_value);
    for (std::size_t i = 0; i < 3; ++i) {
      // Same rule as in set_opener: only an opener above 0 becomes the weight of the first
      // attempt.
      if (openers[i] > 0) c.set_attempt_weight(core::LIFTS[i], 1, openers[i]);
    }
    Json entry = c.to_json();
    competitors.push_back(std::move(entry));
    // Taken after push_back, because growing the list can move its entries.
    record = &competitors.back();

    core::Registrant r;
    r.id = *c.registration_id;
    r.first_name = first_name;
    r.last_name = last_name;
    r.gender = gender;
    // The registration stores an unknown birth year as 0, the competitor as null.
    r.birth_year = birth_year.value_or(0);
    r.club_name = club_name;
    r.declared_category_id = category_id;
    r.lot_no = lot_no;
    r.is_official = c.is_official;
    r.equipment = equipment_value;
    list_of(document, "registrations").push_back(r.to_json());
  } else {
    // 12.
    Json& c = *record;
    c["first_name"] = first_name;
    c["last_name"] = last_name;
    c["gender"] = gender;
    c["birth_year"] = optional_value(birth_year);
    c["lot_no"] = optional_value(lot_no);
    c["body_weight"] = body_weight;
    c["club_name"] = club_name;
    c["category_id"] = category_id;
    // Copied because the next line overwrites the very field it may refer to.
    const Json official = has(body, "is_official") ? body["is_official"] : field(c, "is_official");
    c["is_official"] = !(official.is_boolean() && !official.get<bool>());
    c["equipment"] = equipment_value;
    c["competition_mode"] = competition_mode(type, equipment_value);
    // Called for all three lifts, so a recorded light in any of them refuses the whole update. The
    // fields above are already written by then, which is why the caller has to drop the document
    // on a throw.
    for (std::size_t i = 0; i < 3; ++i) set_opener(c, i, openers[i]);
    // 13.
    const std::string registration_id = core::value_text(field(c, "registration_id"));
    // Keeps the linked registration in step with the competitor. A competitor without one, or
    // whose registration is gone, is updated alone and no registration is created.
    if (!registration_id.empty()) {
      if (Json* r = find_by_id(list_of(document, "registrations"), registration_id)) {
        (*r)["first_name"] = first_name;
        (*r)["last_name"] = last_name;
        (*r)["gender"] = gender;
        (*r)["birth_year"] = birth_year.value_or(0);
        (*r)["club_name"] = club_name;
        (*r)["declared_category_id"] = category_id;
        (*r)["lot_no"] = optional_value(lot_no);
        (*r)["is_official"] = c["is_official"];
        (*r)["equipment"] = equipment_value;
      }
    }
  }

  // 14. At most one group; the target must have room without this competitor.
  const std::string target = workspace_text(field(body, "group_id"), 80);
  // The target comes from the payload only, not from the stored membership, so an update without
  // "group_id" takes the competitor out of every group.
  for (Json& group : list_of(document, "groups")) {
    if (!group.is_object()) continue;
    Json members = Json::array();
    if (field(group, "competitors").is_array()) {
      for (const Json& member : group["competitors"]) {
        const std::string member_id = core::value_text(member);
        // The competitor is left out of each rebuilt list, which clears the old membership and any
        // duplicates of it. The other ids are written back as text in their old order.
        if (member_id != id) members.push_back(member_id);
      }
    }
    if (!target.empty() && core::value_text(field(group, "id")) == target) {
      // Counted without this competitor, so someone already in a full group can be saved again:
      // with a size of 14, 13 others leave room and 14 do not. The competitor is then added at the
      // end of the list.
      if (static_cast<std::int64_t>(members.size()) >= group_size(group)) {
        std::string group_name = core::value_text(field(group, "name"));
        refuse("Ryhmä " + (group_name.empty() ? target : group_name) + " on täynnä.");
      }
      members.push_back(id);
    }
    group["competitors"] = std::move(members);
  }
  // 15. (The list did not grow after `record` was taken.)
  return *find_by_id(competitors, id);
}

void delete_workspace_competitor(Json& document, const std::string& competitor_id) {
  Json& competitors = list_of(document, "competitors");
  std::string registration_id;
  bool found = false;
  Json kept = Json::array();
  for (Json& entry : competitors) {
    // Only the first entry with the id is removed. Its registration id has to be read now, because
    // the entry is not kept.
    if (!found && entry.is_object() && core::value_text(field(entry, "id")) == competitor_id) {
      found = true;
      registration_id = core::value_text(field(entry, "registration_id"));
      continue;
    }
    kept.push_back(std::move(entry));
  }
  // As in delete_workspace_group, the entries have already been moved out when this throws.
  if (!found) not_found("Kilpailijaa ei löytynyt.");
  competitors = std::move(kept);
  // Without this test a competitor that has no registration id would match, and delete,
  // registrations whose own id is empty text.
  if (!registration_id.empty()) {
    Json& registrations = list_of(document, "registrations");
    Json rest = Json::array();
    for (Json& entry : registrations) {
      if (!(entry.is_object() && core::value_text(field(entry, "id")) == registration_id)) rest.push_back(std::move(entry));
    }
    registrations = std::move(rest);
  }
  // Goes through all groups, not just the first match, so no member list keeps the id of a deleted
  // competitor and no place stays taken. The other members are kept exactly as stored.
  for (Json& group : list_of(document, "groups")) {
    if (!group.is_object() || !field(group, "competitors").is_array()) continue;
    Json members = Json::array();
    for (const Json& member : group["competitors"]) {
      if (core::value_text(member) != competitor_id) members.push_back(member);
    }
    group["competitors"] = std::move(members);
  }
}

}  // namespace preparation
