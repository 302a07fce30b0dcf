// The public results snapshot: what of the live meet leaves the venue for
// the online result pages, built by an allow-list, with opaque identifiers
// that are stable within one publication only.
#include <blake2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/engine/competition_contexts.hpp"
#include "core/engine/engine.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/model/values.hpp"
#include "core/view/competitor_view.hpp"
#include "flow/flow_services.hpp"
#include "flow/lift_sequence.hpp"
#include "results/online_results.hpp"
#include "results/online_results_support.hpp"
#include "results/results.hpp"
#include "rules/category_display.hpp"
#include "util/text.hpp"
#include "util/text_encoding.hpp"

namespace results::online_results {

namespace {

constexpr const char* kNameOrDateMissing =
    "Anna kilpailulle nimi (enintaan 200 merkkia) ja paivamaara ennen verkkojulkaisua.";
constexpr const char* kDateNotIso = "Kilpailun paivamaaran on oltava muotoa VVVV-KK-PP ennen verkkojulkaisua.";
constexpr const char* kCompetitionChanged = "Julkaistava kilpailu on vaihtunut. Tarkista julkaisuasetukset.";
constexpr const char* kBadVideoUrl = "Videolinkin on oltava julkinen HTTPS-osoite ilman kirjautumistietoja.";

// These spellings of a failed light are the ones light_is_bad accepts. Any other string apart from
// "good" makes public_attempts treat the attempt as not yet judged.
constexpr std::array<std::string_view, 3> kBadLights{"red", "red+blue", "red+yellow"};

// The shortest text that reads back to the same value, always with a
// fraction or an exponent ("140.0", "82.45", "1e+16").
std::string float_text(double value) {
  char buffer[64];
  const double size = std::fabs(value);
  // Fixed notation covers zero and sizes from 0.0001 up to, but not including, 1e16. So 0.0001
  // stays "0.0001" while 0.00001 becomes "1e-05". These bounds also keep the fixed text well
  // inside the 64-byte buffer. Callers rule out NaN and infinity first.
  const bool scientific = size >= 1e16 || (size != 0.0 && size < 1e-4);
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value,
                                          scientific ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buffer, error == std::errc() ? end : buffer);
  // to_chars writes 140.0 as "140"; the suffix makes it "140.0", so a float stays distinguishable
  // from the integer 140.
  if (!scientific && text.find('.') == std::string::npos) text += ".0";
  return text;
}

void append_escaped(std::string& out, std::string_view text) {
  static const char* hex = "0123456789abcdef";
  auto unicode_escape = [&](std::uint32_t unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(unit >> shift) & 0xF];
  };
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      switch (byte) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (byte < 0x20) {
            unicode_escape(byte);
          } else {
            out += static_cast<char>(byte);
          }
      }
      ++i;
      continue;
    }
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
    // Rejects stray continuation bytes, the lead bytes C0 and C1, leads above F4 and a sequence
    // cut off by the end of the text. The length test must come before the loop below, which reads
    // up to i + length - 1.
    if (byte < 0xC2 || byte > 0xF4 || i + length > text.size()) throw std::invalid_argument("invalid UTF-8");
    std::uint32_t point = byte & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) throw std::invalid_argument("invalid UTF-8");
      point = (point << 6) | (next & 0x3F);
    }
    if (point >= 0x10000) {
      point -= 0x10000;
      unicode_escape(0xD800 + (point >> 10));
      unicode_escape(0xDC00 + (point & 0x3FF));
    } else {
      unicode_escape(point);
    }
    i += length;
  }
  out += '"';
}

// Recursively writes JSON without whitespace and with sorted keys, so two objects with equal
// members give the same text whatever order they were filled in. Array order is kept, since it
// carries meaning.
void append_canonical(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      const auto& object = value.get_ref<const Json::object_t&>();
      // Pointers to the members are sorted, not the members themselves, which avoids copying whole
      // subtrees at each level.
      std::vector<const Json::object_t::value_type*> members;
      members.reserve(object.size());
      for (const auto& member : object) members.push_back(&member);
      std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
      out += '{';
      bool first = true;
      for (const auto* member : members) {
        if (!first) out += ',';
        first = false;
        append_escaped(out, member->first);
        out += ':';
        append_canonical(out, member->second);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        append_canonical(out, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::string:
      append_escaped(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::number_float:
      // JSON has no notation for NaN or infinity, so such a number aborts the whole conversion
      // with an exception.
      if (!std::isfinite(value.get<double>())) throw std::invalid_argument("NaN or infinity in canonical JSON");
      out += float_text(value.get<double>());
      return;
    case Json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::null:
      out += "null";
      return;
    default:
      out += value.dump();
  }
}


// Accepts exactly YYYY-MM-DD with a day that exists in the calendar. The length is tested first,
// which makes the fixed indexes valid, and the digit loop guarantees that the std::stoi calls
// below get plain digits.
bool is_iso_date(const std::string& text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  const int year = std::stoi(text.substr(0, 4));
  const int month = std::stoi(text.substr(5, 2));
  const int day = std::stoi(text.substr(8, 2));
  if (year < 1 || month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // February gains a day in leap years: 2024-02-29 passes because 29 <= 28 + 1, while 1900-02-29
  // fails because 1900 divides by 100 but not by 400.
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

// A missing value, one that counts as false and one that is blank after trimming all give the
// fallback. copy_live_meet relies on this when it compares the loaded meet with the chosen
// context.
std::string info_text(const Json& info, const char* key, const char* fallback) {
  const Json* value = core::json_field(info, key);
  std::string text = value != nullptr && core::value_truthy(*value) ? util::trim_text(core::value_text(*value)) : "";
  return text.empty() ? std::string(fallback) : text;
}

// The first non-empty club field of a results row.
std::string club_text(const Json& row) {
  for (const char* key : {"club_name", "club", "club_short_name", "club_full_name", "hometown"}) {
    const Json* value = core::json_field(row, key);
    if (value == nullptr) continue;
    // public_text trims, so a field holding nothing but blanks counts as empty and the next key is
    // tried.
    std::string text = public_text(*value);
    if (!text.empty()) return text;
  }
  return "";
}

// Returns a reference into `object`, or to a shared null when the key is missing or `object` is
// not an object. Lookups can therefore be chained without checks, but the JSON passed in must
// outlive the reference.
const Json& member_or_null(const Json& object, std::string_view key) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it != object.end() ? *it : kNull;
}

// The array counterpart of member_or_null: a value that is not an array, or an index past its end,
// gives null. The same lifetime rule applies.
const Json& at_index(const Json& list, std::size_t index) {
  static const Json kNull;
  return list.is_array() && index < list.size() ? list[index] : kNull;
}

bool light_is_bad(const Json& light) {
  return light.is_string() && std::find(kBadLights.begin(), kBadLights.end(), light.get<std::string>()) != kBadLights.end();
}

// An entry may be a plain boolean or an object with any one of these flags set. Null and other
// types count as no record.
bool record_marked(const Json& entry) {
  if (entry.is_boolean()) return entry.get<bool>();
  if (!entry.is_object()) return false;
  for (const char* key : {"is_new_record", "new_record", "is_new_total_record", "new_total_record", "is_record"}) {
    if (core::value_truthy(member_or_null(entry, key))) return true;
  }
  return false;
}

// The order is the running order of the meet. live_queue builds its stages from it and
// public_attempts lists the attempts in it, so reordering would change both.
std::vector<std::string> sport_lifts(bool bench_sport) {
  if (bench_sport) return {"bench"};
  return {"squat", "bench", "deadlift"};
}

// Anything other than "squat" or "bench" becomes "DL", so pass only keys that come from
// sport_lifts.
std::string lift_code(std::string_view lift) {
  if (lift == "squat") return "SQ";
  if (lift == "bench") return "BP";
  return "DL";
}

}  // namespace

// ---- value rules ---------------------------------------------------------------------

std::string canonical(const Json& value) {
  std::string out;
  append_canonical(out, value);
  return out;
}

// Hashes "context:kind:source" to 10 bytes and writes them as 20 hex digits. The same input gives
// the same identifier on each run, so successive snapshots of one publication match. The context
// makes a competitor's identifier differ between publications, and the kind keeps athlete "1"
// apart from group "1".
std::string public_identifier(std::string_view context_id, std::string_view kind, std::string_view source_id) {
  std::string text;
  text.reserve(context_id.size() + kind.size() + source_id.size() + 2);
  text.append(context_id).append(":").append(kind).append(":").append(source_id);
  std::uint8_t digest[10];
  if (blake2s(digest, text.data(), nullptr, sizeof digest, text.size(), 0) != 0) {
    throw std::runtime_error("BLAKE2s failed");
  }
  static const char* hex = "0123456789abcdef";
  std::string out(20, '0');
  for (std::size_t i = 0; i < sizeof digest; ++i) {
    out[2 * i] = hex[digest[i] >> 4];
    out[2 * i + 1] = hex[digest[i] & 0xF];
  }
  return out;
}

std::string public_text(const Json& value, std::size_t limit) {
  std::string text;
  if (value.is_null()) return text;
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (!std::isfinite(number)) return text;
    text = float_text(number);
  } else if (value.is_string()) {
    text = value.get<std::string>();
  } else if (value.is_number() || value.is_boolean()) {
    text = value.is_boolean() ? (value.get<bool>() ? "True" : "False") : value.dump();
  } else {
    text = value.dump();
  }
  return util::cut_chars(util::trim_text(text), limit);
}

// Reduces a birth year to two digits: 1998 gives "98", 98 stays "98" and 5 gives "05". Three
// digits, more than four characters or anything but digits gives an empty string, which callers
// read as unknown. A year stored as a float also ends up empty, since 1998.0 reads "1998.0".
std::string public_sv(const Json& birth_year) {
  const std::string text = public_text(birth_year);
  if (text.empty() || text.size() > 4 || text.size() == 3) return "";
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return "";
  if (text.size() == 4) return text.substr(2);
  return text.size() == 1 ? "0" + text : text;
}

// "Name / 98" when both parts are known. Without a year the name stands alone, and an empty name
// stays empty instead of becoming a bare year.
std::string public_name(const std::string& name, const std::string& sv) {
  return !name.empty() && !sv.empty() ? name + " / " + sv : name;
}

std::string validated_video_url(std::string_view text) {
  const std::string link = util::trim_text(std::string(text));
  if (link.empty()) return link;
  bool ok = link.size() <= 500 && util::cut_chars(link, 500) == link;
  ok = ok && std::none_of(link.begin(), link.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  ok = ok && link.size() > 8 && util::trim_text(link.substr(0, 8)) == "https://";
  if (ok) {
    // Authority: up to the first "/", "?" or "#"; no user information.
    const std::string rest = link.substr(8);
    const std::string authority = rest.substr(0, rest.find_first_of("/?#"));
    std::string host = authority;
    // Takes off a port so that an authority such as ":8443" is seen to have no host. When a
    // closing bracket is present the colons may belong to an IPv6 address, so the text is left
    // whole.
    if (const auto colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos) {
      host = host.substr(0, colon);
    }
    ok = !host.empty() && authority.find('@') == std::string::npos && link.find('\\') == std::string::npos &&
         link.find(' ') == std::string::npos;
  }
  if (!ok) throw Refusal(kBadVideoUrl);
  return link;
}

// The name is measured in characters, not bytes, so 200 letters with diacritics still fit. An
// empty date gets the same message as a bad name; the format message is for a date that is present
// but malformed.
void require_name_and_date(const std::string& name, const std::string& date) {
  if (name.empty() || util::utf8_length(name) > 200 || date.empty()) throw Refusal(kNameOrDateMissing);
  if (!is_iso_date(date)) throw Refusal(kDateNotIso);
}

// ---- the live meet -----------------------------------------------------------------------

struct QueueEntry {
  // The internal competitor id. assemble_public_snapshot replaces it with a public identifier, so
  // it must not be copied into the record.
  std::string source_id;
  std::string name;
  std::string club;
  std::string category;
  std::string lift;
  int attempt = 1;
  std::string weight;
  bool is_active = false;
};

// One group that has at least one competitor in the results. The id is internal and is hashed
// before publication; the status is "completed", "active", "started" or "upcoming".
struct GroupCopy {
  std::string id;
  std::string name;
  std::string status;
};

// Everything the public record needs from the live state, filled by copy_live_meet under the state
// lock and read afterwards by assemble_public_snapshot without it. It still holds internal ids and
// full competitor views, so it must not itself be published.
struct LiveMeetCopy {
  Json competition;
  bool bench_sport = false;
  bool finished = false;
  Json snapshot;                                   // the results snapshot
  std::unordered_map<std::string, Json> details;   // competitor views by id
  std::vector<GroupCopy> groups;
  // Stays empty unless the active group has a competitor in the results.
  std::string active_group_id;
  std::vector<QueueEntry> queue;
};

namespace {

// Lists up to five coming lifts of one group, starting at the current stage and moving on to later
// attempts and lifts until the list is full. Each competitor appears at most once, at the earliest
// stage still open to them. It reads core::state(), so the caller must hold STATE_IO_LOCK, as
// copy_live_meet does.
std::vector<QueueEntry> live_queue(const LiveMeetCopy& copy, const std::unordered_set<std::string>& included,
                                   const std::unordered_map<std::string, std::string>& club_of,
                                   const std::unordered_map<std::string, std::string>& category_of) {
  const core::State& s = core::state();
  std::vector<QueueEntry> queue;
  std::string group_id = s.ACTIVE_GROUP_ID.value_or("");
  std::string lift = s.CURRENT_LIFT_TYPE.value_or("");
  int attempt = std::clamp(s.CURRENT_ATTEMPT, 1, 3);
  std::string active = s.ACTIVE_LIFTER_ID.value_or("");
  // During a break the queue looks ahead to what follows it. The next group and lift replace the
  // current ones if given, and the next attempt is 1 unless an integer is stored, clamped to 1-3.
  // Clearing `active` keeps anyone from being marked as lifting.
  if (flow::normalized_competition_phase() == "break") {
    const Json pause = flow::normalized_break_context();
    if (std::string next = core::value_text(member_or_null(pause, "next_group_id")); !next.empty()) group_id = next;
    if (std::string next = core::value_text(member_or_null(pause, "next_lift_type")); !next.empty()) lift = next;
    attempt = static_cast<int>(std::clamp<std::int64_t>(member_or_null(pause, "next_attempt").is_number_integer()
                                                            ? member_or_null(pause, "next_attempt").get<std::int64_t>()
                                                            : 1,
                                                        1, 3));
    active.clear();
  }
  auto group = s.GROUPS.find(group_id);
  const auto current_lift = core::lift_from_key(lift);
  // With no such group, or a lift key that is not recognised, there is nothing to list and the
  // queue stays empty.
  if (group == s.GROUPS.end() || !current_lift) return queue;
  // Nine stages in a full meet, three in a bench meet. With squat and attempt 2 current, the walk
  // starts at the second stage and goes on to the third deadlift.
  std::vector<std::pair<std::string, int>> stages;
  for (const std::string& l : sport_lifts(copy.bench_sport)) {
    for (int a = 1; a <= 3; ++a) stages.emplace_back(l, a);
  }
  auto start = std::find(stages.begin(), stages.end(), std::make_pair(lift, attempt));
  // A current lift that this sport does not have, such as squat in a bench meet, starts the walk
  // from the first stage. current_stage is then false throughout, so no entry is marked active.
  if (start == stages.end()) start = stages.begin();
  std::unordered_set<std::string> listed;
  for (auto stage = start; stage != stages.end() && queue.size() < 5; ++stage) {
    const core::Lift stage_lift = *core::lift_from_key(stage->first);
    const bool current_stage = stage == start && stage->first == lift && stage->second == attempt;
    struct Candidate {
      const core::Competitor* competitor;
      double weight;
      std::int64_t lot;
      bool is_active;
    };
    std::vector<Candidate> candidates;
    for (const std::string& id : group->second.competitors) {
      if (!included.contains(id) || listed.contains(id)) continue;
      auto found = s.COMPETITORS.find(id);
      auto detail = copy.details.find(id);
      if (found == s.COMPETITORS.end() || detail == copy.details.end()) continue;
      // A competitor whose view says that upcoming data is hidden is left out altogether, since an
      // entry would reveal the coming weight.
      if (core::value_truthy(member_or_null(detail->second, "upcoming_sensitive_data_hidden"))) continue;
      const core::Competitor& competitor = found->second;
      if (competitor.is_absent || competitor.withdrawn) continue;
      if (!flow::competitor_supports_lift(competitor, stage->first)) continue;
      if (!flow::competitor_may_continue_to_lift(competitor, stage_lift)) continue;
      double weight = std::numeric_limits<double>::quiet_NaN();
      const auto& stored = competitor.attempts[core::lift_index(stage_lift)][stage->second - 1];
      if (stored) weight = stored->value();
      // A first attempt without a usable stored weight falls back to the declared opener. Second
      // and third attempts have no such fallback, so a competitor with no weight for them is
      // skipped at that stage.
      if (stage->second == 1 && !(std::isfinite(weight) && weight > 0)) {
        const auto& opener = stage_lift == core::Lift::squat  ? competitor.squat_start
                             : stage_lift == core::Lift::bench ? competitor.bench_start
                                                               : competitor.deadlift_start;
        weight = opener.value();
      }
      if (!std::isfinite(weight) || weight <= 0) continue;
      const auto& row = competitor.decisions[core::lift_index(stage_lift)][stage->second - 1];
      // An attempt with every light given is over. The competitor is not marked as listed, so a
      // later stage can still pick them up.
      if (std::all_of(row.begin(), row.end(), [](const core::Light& light) { return light.has_value(); })) continue;
      // A missing lot number becomes a very large one, which puts the competitor after the others
      // with the same weight.
      candidates.push_back(Candidate{&competitor, weight, competitor.lot_no.value_or(1000000000),
                                     current_stage && competitor.id == active});
    }
    // The active lifter comes first, then lighter weights, then lower lots: 100 kg with lot 7, 100
    // kg with lot 3 and 97.5 kg come out as 97.5, lot 3, lot 7. The id settles remaining ties, so
    // the order does not vary between calls. Non-finite weights were skipped above; a NaN here
    // would break the ordering std::sort requires.
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
      if (a.is_active != b.is_active) return a.is_active;
      if (a.weight != b.weight) return a.weight < b.weight;
      if (a.lot != b.lot) return a.lot < b.lot;
      return a.competitor->id < b.competitor->id;
    });
    for (const Candidate& candidate : candidates) {
      if (queue.size() >= 5) break;
      const core::Competitor& competitor = *candidate.competitor;
      listed.insert(competitor.id);
      QueueEntry entry;
      entry.source_id = competitor.id;
      entry.name = util::trim_text(competitor.first_name + " " + competitor.last_name);
      if (auto club = club_of.find(competitor.id); club != club_of.end()) entry.club = club->second;
      if (auto category = category_of.find(competitor.id); category != category_of.end()) entry.category = category->second;
      entry.lift = lift_code(stage->first);
      entry.attempt = stage->second;
      entry.weight = public_text(Json(candidate.weight), 32);
      entry.is_active = candidate.is_active;
      queue.push_back(std::move(entry));
    }
  }
  return queue;
}

// Gives three entries for each lift of the sport, nine or three in all, even where nothing is
// stored yet; such an entry has an empty weight and the verdict "pending".
Json public_attempts(const Json& detail, const Json& record_status, bool bench_sport) {
  Json attempts = Json::array();
  const Json& weights = member_or_null(detail, "attempts");
  const Json& decisions = member_or_null(detail, "decisions");
  const Json& skipped = member_or_null(detail, "skipped_attempts");
  const Json& records = member_or_null(record_status, "attempts");
  for (const std::string& lift : sport_lifts(bench_sport)) {
    for (std::size_t i = 0; i < 3; ++i) {
      const Json& row = at_index(member_or_null(decisions, lift), i);
      // The attempt counts as judged only when all three lights are recognised. The loop stops at
      // the first one that is not, and the lights gathered so far are then thrown away, so a
      // partial decision is not published.
      bool complete = row.is_array() && row.size() >= 3;
      std::size_t good = 0;
      Json lights = Json::array();
      for (std::size_t k = 0; complete && k < 3; ++k) {
        const Json& light = row[k];
        if (light == "good") {
          ++good;
          lights.push_back("good");
        } else if (light_is_bad(light)) {
          // The colours that tell the reason for a failed light are reduced to "bad".
          lights.push_back("bad");
        } else {
          complete = false;
        }
      }
      if (!complete) lights = Json::array();
      std::string verdict = "pending";
      // A skipped attempt outranks its lights. Otherwise two good lights of three decide: good,
      // good, red is "good", and good, red, red is "bad".
      if (core::value_truthy(at_index(member_or_null(skipped, lift), i))) {
        verdict = "skipped";
      } else if (complete) {
        verdict = good >= 2 ? "good" : "bad";
      }
      Json attempt = Json::object();
      attempt["lift"] = lift_code(lift);
      attempt["number"] = static_cast<int>(i + 1);
      attempt["weight"] = public_text(at_index(member_or_null(weights, lift), i), 32);
      attempt["verdict"] = verdict;
      attempt["lights"] = std::move(lights);
      // A record mark counts only on a good lift, so one left on a failed or pending attempt is
      // not shown.
      attempt["record"] = verdict == "good" && record_marked(at_index(member_or_null(records, lift), i)) ? "SE" : "";
      attempt["score"] = "";
      attempts.push_back(std::move(attempt));
    }
  }
  return attempts;
}

}  // namespace

// Copies the meet under a single hold of the state lock, so results, groups and queue all describe
// the same moment. It first proves that the requested context is the meet now loaded, and throws a
// Refusal if it is not.
std::shared_ptr<LiveMeetCopy> copy_live_meet(const core::CompetitionContextsService* contexts,
                                             std::string_view context_id, bool finished) {
  auto copy = std::make_shared<LiveMeetCopy>();
  std::lock_guard lock(core::STATE_IO_LOCK);
  std::optional<Json> context = contexts ? contexts->public_context(context_id) : std::nullopt;
  // A null service and an unknown context id are treated alike, as a 409 conflict.
  if (!context) throw Refusal(std::string(core::COMPETITION_CONTEXT_CHANGED), 409);
  const Json& competition = member_or_null(*context, "competition");
  const std::string name = core::value_text(member_or_null(competition, "name"));
  const std::string date = core::value_text(member_or_null(competition, "date"));
  const std::string sport = core::value_text(member_or_null(*context, "sport"));
  require_name_and_date(name, date);
  const core::State& s = core::state();
  const Json& info = s.COMPETITION_INFO;
  if (sport != "powerlifting" && sport != "bench_only") throw Refusal(kCompetitionChanged);
  // The results below come from the loaded state and not from the context, so name, date and sport
  // must all agree; otherwise one meet's results could go out under another's name. The fallbacks
  // stand in for blank settings.
  if (name != info_text(info, "name", "RAKTO") || date != info_text(info, "date", "") ||
      sport != info_text(info, "competition_type", "powerlifting")) {
    throw Refusal(kCompetitionChanged);
  }
  copy->bench_sport = sport == "bench_only";
  copy->competition = Json{{"name", name},
                           {"date", date},
                           {"sport", copy->bench_sport ? "BP" : "PL"},
                           {"location", public_text(member_or_null(info, "location"))},
                           {"organizer", public_text(member_or_null(info, "organizer"))}};
  // Either the caller or the meet's own phase can end the meet. A finished copy has no queue, and
  // all its groups are "completed".
  copy->finished = finished || flow::normalized_competition_phase() == "finished";

  SnapshotOptions options;
  options.status_filter = "official_only";
  options.hide_upcoming_sensitive_data = true;
  copy->snapshot = build_results_snapshot(options);

  const core::CompetitorViewContext view_context = core::capture_competitor_view_context();
  // The ids in the results decide everything that follows: competitor views, groups and queue
  // entries are taken only for competitors found in this set.
  std::unordered_set<std::string> included;
  std::unordered_map<std::string, std::string> club_of;
  std::unordered_map<std::string, std::string> category_of;
  for (const Json& row : copy->snapshot["flat_results"]) {
    const std::string id = core::value_text(member_or_null(row, "id"));
    included.insert(id);
    club_of[id] = club_text(row);
    category_of[id] = core::value_text(member_or_null(row, "category_label"));
    auto competitor = s.COMPETITORS.find(id);
    // A results row whose competitor is no longer in the state keeps its place in the results but
    // gets no view. live_queue then leaves the competitor out, and the assembly uses an empty
    // view.
    if (competitor == s.COMPETITORS.end()) continue;
    copy->details.emplace(id, core::competitor_dict_for_view(competitor->second, view_context, std::nullopt, true));
  }

  const auto completed = flow::completed_group_phase_keys();
  const std::string active_group = s.ACTIVE_GROUP_ID.value_or("");
  for (const std::string& group_id : flow::current_group_order()) {
    auto group = s.GROUPS.find(group_id);
    if (group == s.GROUPS.end()) continue;
    const auto& members = group->second.competitors;
    if (std::none_of(members.begin(), members.end(), [&](const std::string& id) { return included.contains(id); })) {
      continue;
    }
    // A bench-only group inside a full meet is complete after its bench lifts, without waiting for
    // squat or deadlift.
    const bool bench_group = copy->bench_sport || core::ascii_lower(group->second.discipline) == "bench_only";
    bool all_done = true;
    for (const std::string& lift : sport_lifts(bench_group)) {
      all_done = all_done && completed.contains({group_id, lift});
    }
    GroupCopy kept;
    kept.id = group_id;
    kept.name = group->second.name.empty() ? group_id : group->second.name;
    // The first match wins, so an active group that has done all its lifts is already shown as
    // completed.
    kept.status = copy->finished || all_done           ? "completed"
                  : group_id == active_group           ? "active"
                  : core::group_has_started(group_id) ? "started"
                                                       : "upcoming";
    if (group_id == active_group) copy->active_group_id = group_id;
    copy->groups.push_back(std::move(kept));
  }
  if (!copy->finished) copy->queue = live_queue(*copy, included, club_of, category_of);
  return copy;
}

// Builds the record from the copy alone, naming each published field one by one, so a new field in
// the copy does not leave the venue until it is added here. Internal ids are replaced by public
// identifiers on the way.
Json assemble_public_snapshot(const LiveMeetCopy& copy, std::string_view context_id, std::string_view video_url) {
  const std::string link = validated_video_url(video_url);
  std::unordered_map<std::string, std::string> athlete_ids;
  // Hashes each competitor once and reuses the result in rows, athletes and queue. The returned
  // reference stays valid as the map grows, because std::unordered_map does not move its elements.
  auto athlete_id = [&](const std::string& id) -> const std::string& {
    auto [at, added] = athlete_ids.try_emplace(id);
    if (added) at->second = public_identifier(context_id, "athlete", id);
    return at->second;
  };
  std::unordered_map<std::string, std::string> group_public_ids;
  Json groups = Json::array();
  for (const GroupCopy& group : copy.groups) {
    const std::string id = public_identifier(context_id, "group", group.id);
    // The groups have to be handled before the athletes, whose group_ids are looked up in this
    // map.
    group_public_ids.emplace(group.id, id);
    groups.push_back(Json{{"id", id}, {"name", public_text(Json(group.name))}, {"status", group.status}});
  }

  static const Json kNoDetail = Json::object();
  auto detail_of = [&](const std::string& id) -> const Json& {
    auto found = copy.details.find(id);
    return found != copy.details.end() ? found->second : kNoDetail;
  };

  Json rows = Json::array();
  std::unordered_set<std::string> with_row;
  // A competitor entered in several category buckets gets a row in each, all with the same
  // athlete_id, but a single membership in with_row.
  for (const Json& bucket : member_or_null(copy.snapshot, "category_results")) {
    std::string label = rules::compact_category(core::value_text(member_or_null(bucket, "category_label")));
    if (label.empty()) label = core::value_text(member_or_null(bucket, "category_full_name"));
    for (const Json& entry : member_or_null(bucket, "entries")) {
      const std::string id = core::value_text(member_or_null(entry, "id"));
      const Json& detail = detail_of(id);
      std::string sv = public_sv(member_or_null(detail, "birth_year"));
      if (sv.empty()) sv = public_sv(member_or_null(entry, "birth_year"));
      Json cells = Json::object();
      cells["place"] = public_text(member_or_null(entry, "place"));
      cells["name"] = public_name(public_text(member_or_null(entry, "name")), sv);
      cells["affiliation"] = club_text(entry);
      // Squat and deadlift cells are left out of a bench meet, and the column list further down
      // must leave out the same keys.
      if (!copy.bench_sport) cells["squat"] = public_text(member_or_null(entry, "best_squat"));
      cells["bench"] = public_text(member_or_null(entry, "best_bench"));
      if (!copy.bench_sport) cells["deadlift"] = public_text(member_or_null(entry, "best_deadlift"));
      cells["result"] = public_text(member_or_null(entry, "result_value"));
      cells["points"] = public_text(member_or_null(entry, "gl_points"));
      rows.push_back(Json{{"group", label}, {"athlete_id", athlete_id(id)}, {"cells", std::move(cells)}});
      with_row.insert(id);
    }
  }
  // Too many rows refuse the whole record instead of cutting the list, and this happens before the
  // athletes are built.
  if (rows.size() > MAX_PUBLIC_ROWS) throw Refusal(RECORD_OVER_LIMIT);

  Json athletes = Json::array();
  for (const Json& row : member_or_null(copy.snapshot, "flat_results")) {
    const std::string id = core::value_text(member_or_null(row, "id"));
    // Athletes, the active lifter and the queue are limited to competitors with a row, so no
    // published athlete_id lacks a row to go with it.
    if (!with_row.contains(id)) continue;
    const Json& detail = detail_of(id);
    std::string sv = public_sv(member_or_null(detail, "birth_year"));
    Json entry = Json::object();
    entry["id"] = athlete_id(id);
    entry["name"] = public_text(member_or_null(row, "name"));
    entry["sv"] = sv;
    entry["affiliation"] = club_text(row);
    std::string full = public_text(member_or_null(row, "club_full_name"));
    entry["club_full_name"] = full.empty() ? club_text(row) : full;
    std::string mode = public_text(member_or_null(row, "competition_mode"));
    entry["competition_mode"] = mode.empty() ? "classic_pl" : mode;
    entry["category"] = core::value_text(member_or_null(row, "category_label"));
    entry["body_weight"] = public_text(member_or_null(detail, "body_weight"), 32);
    entry["place"] = public_text(member_or_null(row, "place"), 16);
    entry["result"] = public_text(member_or_null(row, "result_value"), 32);
    entry["points"] = public_text(member_or_null(row, "gl_points"), 32);
    entry["lot_no"] = public_text(member_or_null(detail, "lot_no"), 16);
    Json group_ids = Json::array();
    for (const Json& group : member_or_null(row, "group_ids")) {
      auto found = group_public_ids.find(core::value_text(group));
      // Groups that copy_live_meet left out have no public id and are dropped from the list.
      if (found != group_public_ids.end()) group_ids.push_back(found->second);
    }
    entry["group_ids"] = std::move(group_ids);
    entry["attempts"] = public_attempts(detail, member_or_null(row, "record_status"), copy.bench_sport);
    entry["benchmark"] = nullptr;
    athletes.push_back(std::move(entry));
  }

  std::string active;
  std::string active_athlete;
  std::string active_group;
  Json upcoming = Json::array();
  // A finished meet keeps the active fields as empty strings and the queue as an empty array, so
  // the record has the same members in both cases.
  if (!copy.finished) {
    const Json& lifter = member_or_null(copy.snapshot, "active_lifter");
    const std::string lifter_id = core::value_text(member_or_null(lifter, "id"));
    if (!lifter_id.empty() && with_row.contains(lifter_id)) {
      active = public_text(member_or_null(lifter, "name"));
      active_athlete = athlete_id(lifter_id);
    }
    if (auto found = group_public_ids.find(copy.active_group_id); found != group_public_ids.end()) {
      active_group = found->second;
    }
    for (const QueueEntry& item : copy.queue) {
      if (!with_row.contains(item.source_id)) continue;
      upcoming.push_back(Json{{"athlete_id", athlete_id(item.source_id)},
                              {"name", public_text(Json(item.name))},
                              {"affiliation", item.club},
                              {"category", item.category},
                              {"lift", item.lift},
                              {"attempt", item.attempt},
                              {"weight", item.weight},
                              {"is_active", item.is_active}});
    }
  }

  const std::string sport = copy.competition["sport"].get<std::string>();
  Json columns = Json::array();
  // The keys must equal the cell keys written in the rows above; the array order gives the order
  // of the columns.
  auto column = [&](const char* key, const char* label) { columns.push_back(Json{{"key", key}, {"label", label}}); };
  column("place", "Sija");
  column("name", "Nimi");
  column("affiliation", "Seura");
  if (sport == "PL") column("squat", "Kyykky");
  column("bench", "Penkki");
  if (sport == "PL") column("deadlift", "Maastanosto");
  column("result", "Tulos kg");
  column("points", "IPF GL");

  Json record = Json::object();
  record["schema"] = 3;
  record["competition"] = copy.competition;
  record["columns"] = std::move(columns);
  record["rows"] = std::move(rows);
  record["athletes"] = std::move(athletes);
  record["groups"] = std::move(groups);
  record["active"] = active;
  record["active_athlete_id"] = active_athlete;
  record["active_group_id"] = active_group;
  record["upcoming"] = std::move(upcoming);
  record["finished"] = copy.finished;
  record["video_url"] = link;
  return record;
}

// Builds the record for one context by one of three paths: an event by its id prefix, a single
// competition whose sport starts with "telk_", or the live meet. Contexts not listed are refused
// with 409, but event ids are passed on before that lookup.
Json public_snapshot(core::Engine& engine, std::string_view context_id, std::string_view video_url, bool finished) {
  // The link is checked first, so a bad one is refused before the state is locked or copied.
  const std::string link = validated_video_url(video_url);
  if (context_id.starts_with(EVENT_CONTEXT_PREFIX)) return bench_event_snapshot(engine, context_id, link, finished);
  const std::optional<Json> context = listed_context(engine, context_id);
  if (!context) throw Refusal(std::string(core::COMPETITION_CONTEXT_CHANGED), 409);
  if (core::json_field_text(*context, "sport").starts_with("telk_")) {
    return bench_competition_snapshot(engine, *context, link, finished);
  }
  const auto contexts = engine.service<core::CompetitionContextsService>(core::SERVICE_COMPETITION_CONTEXTS);
  // The state lock is released when this call returns, so assembling and measuring the record do
  // not hold it.
  const auto copy = copy_live_meet(contexts.get(), context_id, finished);
  Json record = assemble_public_snapshot(*copy, context_id, link);
  if (canonical(record).size() > MAX_PUBLIC_BYTES) throw Refusal(RECORD_OVER_LIMIT);
  return record;
}

}  // namespace results::online_results
