// Police participations and the police results built from them.
#include "results/police_championship.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/defaults.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/model/values.hpp"
#include "flow/flow_services.hpp"
#include "results/category_label.hpp"
#include "results/export_text.hpp"
#include "results/results_support.hpp"
#include "rules/ipf_gl.hpp"
#include "util/time.hpp"

namespace results {
namespace {

// Turns stored police participations into ranked results, district points and CSV text. One set of
// functions writes participations onto competitors, either in bulk from groups and competition
// modes or for a single lifter. The snapshot builder then turns each enabled participation of a
// present competitor into an entry, places the entries inside buckets, and derives best lifters,
// combined ranking and district points from those same entries. Places must exist before districts
// are scored or records are copied out. The payload wraps a snapshot with an editable competitor
// list, and the CSV writer reads only the snapshot JSON.
constexpr std::size_t kDistrictMaxChars = 120;

// The exact binary value rounded to three decimals, an exact half to even
// (to_chars rounds so, whatever the locale).
double round3(double value) {
  // 400 characters hold any finite double in fixed form: up to 309 integer digits, a sign, the
  // point and three decimals. As an example of the tie rule, 0.0625 is exact in binary and becomes
  // 0.062.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 3);
  if (ec != std::errc()) return value;
  double rounded = value;
  std::from_chars(buffer, end, rounded);
  return rounded;
}

// The size test comes first because the subtraction is unsigned and would wrap for a text shorter
// than the tail.
bool ends_with(const std::string& text, std::string_view tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Trimming and lowercasing come before the suffix test, so " Classic_BP " counts as bench. A mode
// without the suffix, including an empty one, counts as not bench.
bool bench_mode(const core::Competitor& competitor) {
  return ends_with(core::ascii_lower(core::trim_text(competitor.competition_mode)), "_bp");
}

// Anything other than "equipped", including empty text, falls to "classic", so the result is one
// of two fixed words that can be joined into a mode or bucket key.
std::string equipment_of(const core::Competitor& competitor) {
  return core::ascii_lower(core::trim_text(competitor.equipment)) == "equipped" ? "equipped" : "classic";
}

// Falls back from the given district to the club name and then to the fixed unknown label, testing
// after each trim so that a text of blanks counts as empty. The cut comes last and therefore
// bounds whichever source won.
std::string district_or_default(const std::string& district, const core::Competitor& competitor) {
  std::string text = core::trim_text(district);
  if (text.empty()) text = core::trim_text(competitor.club_name);
  if (text.empty()) text = kUnknownDistrict;
  return core::cut_chars(text, kDistrictMaxChars);
}

// Matches on id alone, so a disabled participation counts as present too. The bulk initialisation
// depends on this to leave a switched-off discipline alone.
bool has_participation(const core::Competitor& competitor, std::string_view id) {
  return std::any_of(competitor.result_participations.begin(), competitor.result_participations.end(),
                     [&](const core::ResultParticipation& p) { return p.id == id; });
}

bool is_police(const core::ResultParticipation& p) { return p.scope == kPoliceScope; }

// A missing settings object is passed to the normaliser as null. The snapshot indexes
// "points_scheme" on a const value without checking, so the normalised result must hold that key
// as a list of integers even when nothing is stored.
Json stored_police_settings() {
  const Json* stored = core::json_field(core::state().COMPETITION_INFO, "police_championship");
  return core::normalize_police_championship_settings(stored != nullptr ? *stored : Json(nullptr));
}

// ---- entries -----------------------------------------------------------------------------

struct PoliceEntry {
  // The JSON row sent out, while the typed fields beside it drive sorting and scoring. Both carry
  // the same values, so a change to one, such as the place, has to be made to the other.
  Json record;
  std::string competitor_id;
  std::string name;
  std::string last_name;
  std::string first_name;
  std::string discipline;
  std::string district;
  std::string category_label;
  std::string bucket_key;
  double body_weight = 0.0;  // 0: absent
  std::int64_t lot_no = 0;   // 0: absent
  double result = 0.0;
  double gl_points = 0.0;
  bool official = true;
  bool finished = false;
  // Empty until the bucket pass, and it stays empty for an unfinished entry. District scoring uses
  // that to skip lifters without a result.
  std::optional<std::int64_t> place;
};

// Absent, zero or negative values sort after every present one.
bool present_before(double a, double b) {
  // Presence is compared before size: 82.5 against 0 gives true, 0 against 82.5 gives false, and
  // two absent values give false both ways, which keeps this a valid strict ordering for the
  // sorts.
  const bool has_a = a > 0.0;
  const bool has_b = b > 0.0;
  if (has_a != has_b) return has_a;
  return has_a && a < b;
}
// Two absent values count as equal even if one is 0 and the other negative, so the comparison
// moves on to the next tie-break.
bool same_or_absent(double a, double b) { return (a > 0.0) == (b > 0.0) && (a <= 0.0 || a == b); }

// Higher result first, then lighter body weight, then lower lot number. An entry without a result
// has 0 and so sorts behind the finished ones. When everything ties the answer is false, and the
// stable sort keeps competitor order.
bool bucket_before(const PoliceEntry& a, const PoliceEntry& b) {
  if (a.result != b.result) return a.result > b.result;
  if (!same_or_absent(a.body_weight, b.body_weight)) return present_before(a.body_weight, b.body_weight);
  const double lot_a = static_cast<double>(a.lot_no);
  const double lot_b = static_cast<double>(b.lot_no);
  if (!same_or_absent(lot_a, lot_b)) return present_before(lot_a, lot_b);
  return false;
}

// Ranks across categories, so GL points lead and the raw result only breaks ties. At equal points
// and result the lighter lifter comes first, and a lifter with no weight comes last.
bool best_before(const PoliceEntry& a, const PoliceEntry& b) {
  if (a.gl_points != b.gl_points) return a.gl_points > b.gl_points;
  if (a.result != b.result) return a.result > b.result;
  if (!same_or_absent(a.body_weight, b.body_weight)) return present_before(a.body_weight, b.body_weight);
  return false;
}

// Resolves one participation against its competitor. Equipment and category set on the
// participation win over the competitor's own, and the category suffix is then matched to the
// discipline. The place is left null here because it depends on the other entries in the bucket.
PoliceEntry make_entry(const core::Competitor& competitor, const core::ResultParticipation& participation,
                       double best_squat, double best_bench, double best_deadlift) {
  PoliceEntry entry;
  const bool bench = participation.discipline == "bench_only";
  const std::string equipment = participation.equipment.empty() ? equipment_of(competitor) : participation.equipment;
  const std::string category = category_for_discipline(
      participation.category_id.empty() ? competitor.category_id : participation.category_id, participation.discipline);
  const std::string mode = equipment + (bench ? "_bp" : "_pl");
  const CategoryBucketLabel label = category_bucket_label(category, mode);
  // A powerlifting result needs all three lifts. With 200, 130 and no deadlift the result is 0 and
  // the entry is unfinished, although the record's "total" still shows the plain sum, 330.
  const bool three_lifts = best_squat > 0.0 && best_bench > 0.0 && best_deadlift > 0.0;
  entry.result = bench ? best_bench : (three_lifts ? best_squat + best_bench + best_deadlift : 0.0);
  entry.body_weight = competitor.body_weight.value() > 0.0 ? competitor.body_weight.value() : 0.0;
  try {
    entry.gl_points = round3(rules::calc_gl_points(competitor.body_weight.value(), entry.result, competitor.gender,
                                                   bench ? "bench" : "powerlifting", equipment));
  } catch (const rules::GlError&) {
    // A failed GL calculation costs only the points. The entry keeps its result, so it can still
    // be finished, placed and given district points.
    entry.gl_points = 0.0;
  }
  entry.competitor_id = competitor.id;
  entry.first_name = competitor.first_name;
  entry.last_name = competitor.last_name;
  entry.name = core::trim_text(competitor.first_name + " " + competitor.last_name);
  entry.discipline = participation.discipline;
  entry.district = district_or_default(participation.district, competitor);
  entry.category_label = label.short_label;
  // Entries compete only when discipline, equipment and adjusted category all match. The key also
  // fixes the order of the category list, since the buckets are later held in a map sorted by this
  // text.
  entry.bucket_key = participation.discipline + "::" + equipment + "::" + category;
  entry.lot_no = competitor.lot_no.value_or(0);
  entry.official = competitor.is_official;
  entry.finished = entry.result > 0.0;

  Json& r = entry.record;
  r = Json::object();
  r["id"] = competitor.id;
  r["participation_id"] = participation.id;
  r["name"] = entry.name;
  r["first_name"] = competitor.first_name;
  r["last_name"] = competitor.last_name;
  // A missing lot number goes out as null, whereas the typed field holds 0 for the sorts.
  r["lot_no"] = competitor.lot_no ? Json(*competitor.lot_no) : Json();
  r["gender"] = competitor.gender;
  r["body_weight"] = core::number_to_json(competitor.body_weight);
  r["club_name"] = competitor.club_name;
  r["district"] = entry.district;
  r["category_id"] = category;
  r["category_label"] = label.short_label;
  r["category_full_name"] = label.full_name;
  r["discipline"] = participation.discipline;
  r["discipline_label"] = bench ? "Penkkipunnerrus" : "Voimanosto";
  r["equipment"] = equipment;
  r["competition_mode"] = mode;
  r["competition_mode_label"] = label.mode_label;
  r["best_squat"] = best_squat;
  r["best_bench"] = best_bench;
  r["best_deadlift"] = best_deadlift;
  r["total"] = best_squat + best_bench + best_deadlift;
  r["result_value"] = entry.result;
  r["gl_points"] = entry.gl_points;
  r["finished"] = entry.finished;
  r["is_official"] = competitor.is_official;
  r["place"] = nullptr;
  r["bucket_key"] = entry.bucket_key;
  return entry;
}

// Running totals for one district, with one scorer row for each entry counted. The scorers start
// as an empty array, not null, so appending and output keep the list type.
struct District {
  std::string name;
  std::int64_t powerlifting_points = 0;
  std::int64_t bench_points = 0;
  std::int64_t total_points = 0;
  std::int64_t first_places = 0;
  double gl_points_total = 0.0;
  Json scorers = Json::array();
};

}  // namespace

Json PoliceParticipationCounts::to_json() const {
  Json counts = Json::object();
  counts["changed"] = changed;
  counts["powerlifting"] = powerlifting;
  counts["bench_only"] = bench_only;
  return counts;
}

// Swaps the three-character suffix so that one stored category serves both disciplines: "X_PL"
// becomes "X_BP" for bench_only, and the reverse for powerlifting. The match is case-sensitive,
// and an id without the opposite suffix, or with another discipline, comes back unchanged.
std::string category_for_discipline(const std::string& category_id, const std::string& discipline) {
  if (discipline == "bench_only" && ends_with(category_id, "_PL")) {
    return category_id.substr(0, category_id.size() - 3) + "_BP";
  }
  if (discipline == "powerlifting" && ends_with(category_id, "_BP")) {
    return category_id.substr(0, category_id.size() - 3) + "_PL";
  }
  return category_id;
}

// Builds a complete participation without touching the competitor. The id is fixed per discipline,
// which lets callers find and replace an earlier one. An empty category or district means that the
// competitor's own data is used, and equipment is always taken from the competitor.
core::ResultParticipation police_participation(const core::Competitor& competitor, const std::string& discipline,
                                               const std::string& district, bool enabled,
                                               const std::string& category_id) {
  core::ResultParticipation p;
  p.id = discipline == "bench_only" ? kPoliceBenchId : kPolicePowerliftingId;
  p.scope = kPoliceScope;
  p.discipline = discipline;
  p.equipment = equipment_of(competitor);
  p.category_id = core::cut_chars(
      core::trim_text(category_for_discipline(category_id.empty() ? competitor.category_id : category_id, discipline)),
      120);
  p.district = district_or_default(district, competitor);
  p.enabled = enabled;
  return p;
}

// Adds missing police participations to every competitor and returns how many were added. Existing
// ones are matched by id and left as they are, so a second run over unchanged data adds nothing
// and returns zeros.
PoliceParticipationCounts initialize_police_result_participations() {
  core::State& s = core::state();
  const bool bench_from_powerlifting = stored_police_settings().value("bench_from_powerlifting_default", true);
  std::unordered_set<std::string> in_police_group;
  std::unordered_set<std::string> in_bench_group;
  bool police_groups = false;
  for (const auto& [id, group] : s.GROUPS) {
    // A group counts as a police group when its case-folded name contains "poliisi" anywhere. One
    // such group is enough to switch the whole run from competition modes to group membership.
    const bool police = core::casefold_text(group.name).find("poliisi") != std::string::npos;
    const bool bench = core::ascii_lower(core::trim_text(group.discipline)) == "bench_only";
    police_groups = police_groups || police;
    for (const std::string& member : group.competitors) {
      if (police) in_police_group.insert(member);
      if (bench) in_bench_group.insert(member);
    }
  }
  PoliceParticipationCounts counts;
  for (auto it = s.COMPETITORS.begin(); it != s.COMPETITORS.end(); ++it) {
    core::Competitor& competitor = it.value();
    bool powerlifting = false;
    bool bench = false;
    if (police_groups) {
      // With police groups present, powerlifting needs membership in one of them and a mode that
      // is not bench. Bench needs only a group whose discipline is bench_only, whatever its name.
      // A lifter in both kinds of group with a powerlifting mode gets two participations, and
      // "changed" rises by 2.
      powerlifting = in_police_group.contains(competitor.id) && !bench_mode(competitor);
      bench = in_bench_group.contains(competitor.id);
    } else if (bench_mode(competitor)) {
      bench = true;
    } else {
      powerlifting = true;
      // Without police groups, a lifter who is not in bench mode enters powerlifting, and the
      // setting decides whether the bench result from the same competition counts as a second
      // entry. It defaults to true.
      bench = bench_from_powerlifting;
    }
    if (powerlifting && !has_participation(competitor, kPolicePowerliftingId)) {
      competitor.result_participations.push_back(police_participation(competitor, "powerlifting", "", true));
      ++counts.powerlifting;
      ++counts.changed;
    }
    if (bench && !has_participation(competitor, kPoliceBenchId)) {
      competitor.result_participations.push_back(police_participation(competitor, "bench_only", "", true));
      ++counts.bench_only;
      ++counts.changed;
    }
  }
  return counts;
}

// Writes both disciplines on each call. An unwanted one is stored as disabled instead of removed,
// so that a later bulk initialisation finds its id and does not add it back enabled.
void set_police_participations(core::Competitor& competitor, const std::string& district, bool include_powerlifting,
                               bool include_bench) {
  const std::pair<const char*, bool> wanted[] = {{"powerlifting", include_powerlifting}, {"bench_only", include_bench}};
  for (const auto& [discipline, enabled] : wanted) {
    const std::string id = std::string(discipline) == "bench_only" ? kPoliceBenchId : kPolicePowerliftingId;
    auto& list = competitor.result_participations;
    auto existing =
        std::find_if(list.begin(), list.end(), [&](const core::ResultParticipation& p) { return p.id == id; });
    // Replacing in place keeps the position in the list and carries over the stored category,
    // while district, equipment and the enabled flag are set afresh.
    if (existing != list.end()) {
      *existing = police_participation(competitor, discipline, district, enabled, existing->category_id);
    } else {
      list.push_back(police_participation(competitor, discipline, district, enabled));
    }
  }
}

Json build_police_results_snapshot() {
  // Held for the whole build, because the loops work through references into the shared state and
  // the parts of the snapshot must describe the same moment.
  std::lock_guard lock(core::STATE_IO_LOCK);
  const core::State& s = core::state();
  const Json settings = stored_police_settings();
  std::vector<std::int64_t> scheme;
  for (const auto& value : settings["points_scheme"]) scheme.push_back(value.get<std::int64_t>());

  // 1-2. One entry per counted participation, in competitor order.
  std::vector<PoliceEntry> entries;
  for (const auto& [id, competitor] : s.COMPETITORS) {
    // Absent lifters are dropped before any ranking, so they take no place and do not count in the
    // summary. Unofficial lifters stay in and are filtered later, step by step.
    if (competitor.is_absent) continue;
    const double squat = competitor.best_lift(core::Lift::squat);
    const double bench = competitor.best_lift(core::Lift::bench);
    const double deadlift = competitor.best_lift(core::Lift::deadlift);
    for (const auto& participation : competitor.result_participations) {
      if (!is_police(participation) || !participation.enabled) continue;
      // Later code treats whatever is not bench_only as powerlifting in the district and summary
      // counts, so other disciplines have to be stopped here.
      if (participation.discipline != "powerlifting" && participation.discipline != "bench_only") continue;
      entries.push_back(make_entry(competitor, participation, squat, bench, deadlift));
    }
  }

  // 3. Buckets, places to the finished entries whether official or not.
  std::map<std::string, std::vector<std::size_t>> buckets;  // ordered by key as text
  // Buckets hold indexes instead of copies, so a place written through one is seen by each later
  // step.
  for (std::size_t i = 0; i < entries.size(); ++i) buckets[entries[i].bucket_key].push_back(i);
  Json category_results = Json::array();
  for (auto& [key, members] : buckets) {
    std::stable_sort(members.begin(), members.end(),
                     [&](std::size_t a, std::size_t b) { return bucket_before(entries[a], entries[b]); });
    // Places run 1, 2, 3 without shared ranks: two lifters still tied after weight and lot number
    // get consecutive places in competitor order. Unfinished entries are passed over without using
    // up a number.
    std::int64_t place = 0;
    for (std::size_t index : members) {
      if (!entries[index].finished) continue;
      entries[index].place = ++place;
      entries[index].record["place"] = place;
    }
    // The shared fields may come from any member, since discipline, equipment and category are all
    // part of the bucket key. A bucket exists only once an entry was added, so front() is valid.
    const Json& first = entries[members.front()].record;
    Json bucket = Json::object();
    bucket["key"] = key;
    for (const char* field : {"discipline", "discipline_label", "equipment", "category_id", "category_label"}) {
      bucket[field] = first[field];
    }
    Json listed = Json::array();
    Json podium = Json::array();
    for (std::size_t index : members) {
      listed.push_back(entries[index].record);
      // Checks the place itself and not the position in the list, so a bucket with two finished
      // lifters has a podium of two even if unfinished ones follow.
      if (entries[index].place && *entries[index].place <= 3) podium.push_back(entries[index].record);
    }
    bucket["entries"] = std::move(listed);
    bucket["podium"] = std::move(podium);
    category_results.push_back(std::move(bucket));
  }

  // 4. Best lifters per discipline.
  auto best_of = [&](const std::string& discipline) {
    std::vector<std::size_t> ranked;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].official && entries[i].finished && entries[i].discipline == discipline) ranked.push_back(i);
    }
    std::stable_sort(ranked.begin(), ranked.end(),
                     [&](std::size_t a, std::size_t b) { return best_before(entries[a], entries[b]); });
    return ranked;
  };
  const std::vector<std::size_t> best_powerlifting = best_of("powerlifting");
  const std::vector<std::size_t> best_bench = best_of("bench_only");

  // 5. Combined: lifters with an official finished entry in both disciplines.
  struct Combined {
    const PoliceEntry* powerlifting = nullptr;
    const PoliceEntry* bench = nullptr;
    double combined = 0.0;
  };
  std::vector<Combined> combined;
  {
    std::vector<std::string> order;
    std::unordered_map<std::string, Combined> by_lifter;
    // The rows keep pointers into entries, so that vector must not grow or be reordered from here
    // until the combined rows are written.
    for (const auto& entry : entries) {
      if (!entry.official || !entry.finished) continue;
      auto [at, added] = by_lifter.try_emplace(entry.competitor_id);
      // The hash map has no dependable iteration order. This list keeps the lifters in competitor
      // order, which makes the result repeatable when the stable sort meets a full tie.
      if (added) order.push_back(entry.competitor_id);
      // The null test keeps the first entry of each discipline, so a lifter with two bench entries
      // is combined using the earlier one.
      if (entry.discipline == "powerlifting" && at->second.powerlifting == nullptr) at->second.powerlifting = &entry;
      if (entry.discipline == "bench_only" && at->second.bench == nullptr) at->second.bench = &entry;
    }
    for (const auto& id : order) {
      Combined row = by_lifter[id];
      if (row.powerlifting == nullptr || row.bench == nullptr) continue;
      // Adds two values already rounded to three decimals, such as 98.123 and 70.456 for 168.579.
      // Rounding again removes binary noise from the sum, so that equal totals compare equal and
      // reach the weight tie-break.
      row.combined = round3(row.powerlifting->gl_points + row.bench->gl_points);
      combined.push_back(row);
    }
    std::stable_sort(combined.begin(), combined.end(), [](const Combined& a, const Combined& b) {
      if (a.combined != b.combined) return a.combined > b.combined;
      const double wa = a.powerlifting->body_weight;
      const double wb = b.powerlifting->body_weight;
      return !same_or_absent(wa, wb) && present_before(wa, wb);
    });
  }
  Json combined_rows = Json::array();
  for (std::size_t i = 0; i < combined.size(); ++i) {
    const PoliceEntry& pl = *combined[i].powerlifting;
    Json row = Json::object();
    row["id"] = pl.competitor_id;
    row["name"] = pl.name;
    row["district"] = pl.district;
    row["body_weight"] = pl.record["body_weight"];
    row["powerlifting_gl"] = pl.gl_points;
    row["bench_gl"] = combined[i].bench->gl_points;
    row["combined_gl"] = combined[i].combined;
    row["place"] = static_cast<std::int64_t>(i + 1);
    combined_rows.push_back(std::move(row));
  }

  // 6-7. District points of the official placed entries.
  std::vector<District> districts;
  std::unordered_map<std::string, std::size_t> district_of;
  for (const auto& entry : entries) {
    // Unofficial entries score nothing but have already taken their place. An official lifter
    // behind an unofficial winner is therefore scored as second, not first.
    if (!entry.official || !entry.place) continue;
    // The index stored is the current size, which is the slot the following push_back fills.
    // Districts are joined by exact text, so a different spelling forms a separate row.
    auto [at, added] = district_of.try_emplace(entry.district, districts.size());
    if (added) districts.push_back(District{entry.district});
    // Taken after the push_back, which may move the vector's storage, and used only within this
    // pass of the loop.
    District& d = districts[at->second];
    const std::int64_t place = *entry.place;
    // Place 1 reads index 0. With a scheme of 5, 3, 1, place 2 earns 3 points and place 4 earns 0,
    // yet the lifter still appears among the scorers and adds GL points.
    const std::int64_t points = place >= 1 && static_cast<std::size_t>(place) <= scheme.size()
                                    ? scheme[static_cast<std::size_t>(place - 1)]
                                    : 0;
    (entry.discipline == "bench_only" ? d.bench_points : d.powerlifting_points) += points;
    d.total_points += points;
    if (place == 1) ++d.first_places;
    d.gl_points_total += entry.gl_points;
    Json scorer = Json::object();
    scorer["name"] = entry.name;
    scorer["discipline"] = entry.discipline;
    scorer["category_label"] = entry.category_label;
    scorer["place"] = place;
    scorer["points"] = points;
    d.scorers.push_back(std::move(scorer));
  }
  // Points decide first, then the number of wins, then the summed GL points, which are compared
  // before the output rounding. The name comes last, and since names are unique here the order is
  // fully determined.
  std::stable_sort(districts.begin(), districts.end(), [](const District& a, const District& b) {
    if (a.total_points != b.total_points) return a.total_points > b.total_points;
    if (a.first_places != b.first_places) return a.first_places > b.first_places;
    if (a.gl_points_total != b.gl_points_total) return a.gl_points_total > b.gl_points_total;
    return a.name < b.name;
  });
  Json district_rows = Json::array();
  for (std::size_t i = 0; i < districts.size(); ++i) {
    District& d = districts[i];
    Json row = Json::object();
    row["district"] = d.name;
    row["powerlifting_points"] = d.powerlifting_points;
    row["bench_points"] = d.bench_points;
    row["total_points"] = d.total_points;
    row["first_places"] = d.first_places;
    row["gl_points_total"] = round3(d.gl_points_total);
    row["scorers"] = std::move(d.scorers);
    row["place"] = static_cast<std::int64_t>(i + 1);
    district_rows.push_back(std::move(row));
  }

  Json schedule = Json::array();
  // Follows the order given by the flow module. A group that is gone or has no name is shown by
  // its id, so the phase is still listed.
  for (const auto& [group_id, lift] : flow::ordered_group_lift_phases()) {
    auto group = s.GROUPS.find(group_id);
    Json phase = Json::object();
    phase["group_id"] = group_id;
    phase["group_name"] = group != s.GROUPS.end() && !group->second.name.empty() ? group->second.name : group_id;
    phase["lift_type"] = lift;
    phase["lift_label"] = flow::discipline_phase_label(lift);
    schedule.push_back(std::move(phase));
  }

  // A set, so a lifter entered in both disciplines counts once as a competitor but once in each
  // entry count. The entry counts include unfinished and unofficial entries, while the finished
  // counts leave both out.
  std::set<std::string> lifters;
  std::int64_t powerlifting_entries = 0;
  std::int64_t bench_entries = 0;
  std::int64_t finished_powerlifting = 0;
  std::int64_t finished_bench = 0;
  for (const auto& entry : entries) {
    lifters.insert(entry.competitor_id);
    const bool bench = entry.discipline == "bench_only";
    (bench ? bench_entries : powerlifting_entries) += 1;
    if (entry.official && entry.finished) (bench ? finished_bench : finished_powerlifting) += 1;
  }
  Json summary = Json::object();
  // The sizes have to be read now, because the combined and district rows are moved into the
  // results further down.
  summary["competitors"] = lifters.size();
  summary["powerlifting_entries"] = powerlifting_entries;
  summary["bench_entries"] = bench_entries;
  summary["finished_powerlifting_entries"] = finished_powerlifting;
  summary["finished_bench_entries"] = finished_bench;
  summary["combined_entries"] = combined_rows.size();
  summary["districts"] = district_rows.size();

  Json best_lifters = Json::object();
  for (const auto& [key, ranked] :
       {std::pair{"powerlifting", &best_powerlifting}, std::pair{"bench_only", &best_bench}}) {
    Json list = Json::array();
    // Copies the record, whose "place" is still the place in its bucket. The rank among best
    // lifters is given only by the position in this list.
    for (std::size_t index : *ranked) list.push_back(entries[index].record);
    best_lifters[key] = std::move(list);
  }
  best_lifters["combined"] = std::move(combined_rows);

  Json flat = Json::array();
  // Moves the records out and leaves the entries without them, so this must stay behind every step
  // that reads or copies a record.
  for (auto& entry : entries) flat.push_back(std::move(entry.record));

  Json results = Json::object();
  results["generated_at"] = util::current_iso_timestamp();
  // Only reports whether this profile is selected. The results are built the same way in either
  // case.
  results["active"] = core::normalized_competition_profile() == "police_championship";
  results["settings"] = settings;
  results["summary"] = std::move(summary);
  results["entries"] = std::move(flat);
  results["category_results"] = std::move(category_results);
  results["best_lifters"] = std::move(best_lifters);
  results["district_points"] = std::move(district_rows);
  results["schedule"] = std::move(schedule);
  return results;
}

Json police_championship_payload() {
  // The snapshot call near the end takes this same lock again on the same thread, so the lock has
  // to remain a recursive one.
  std::lock_guard lock(core::STATE_IO_LOCK);
  const core::State& s = core::state();
  std::vector<const core::Competitor*> lifters;
  for (const auto& [id, competitor] : s.COMPETITORS) lifters.push_back(&competitor);
  // Lifters with a positive lot number come first in ascending order, followed by the rest by last
  // and then first name. The pointers refer into the shared state and are valid only while the
  // lock is held.
  std::stable_sort(lifters.begin(), lifters.end(), [](const core::Competitor* a, const core::Competitor* b) {
    const std::int64_t lot_a = a->lot_no.value_or(0);
    const std::int64_t lot_b = b->lot_no.value_or(0);
    if ((lot_a > 0) != (lot_b > 0)) return lot_a > 0;
    if (lot_a != lot_b) return lot_a < lot_b;
    if (a->last_name != b->last_name) return a->last_name < b->last_name;
    return a->first_name < b->first_name;
  });
  Json competitors = Json::array();
  for (const core::Competitor* c : lifters) {
    std::string district;
    bool include_powerlifting = false;
    bool include_bench = false;
    Json participations = Json::array();
    for (const auto& p : c->result_participations) {
      if (!is_police(p)) continue;
      // The first police participation with a non-blank district supplies the row's value. If none
      // has one, the club name is shown instead.
      if (district.empty()) district = core::trim_text(p.district);
      // The switches follow the enabled flag, and a missing participation leaves its switch false.
      // Disabled participations are still listed in full below.
      if (p.id == kPolicePowerliftingId) include_powerlifting = p.enabled;
      if (p.id == kPoliceBenchId) include_bench = p.enabled;
      participations.push_back(p.to_json());
    }
    Json row = Json::object();
    row["id"] = c->id;
    row["name"] = core::trim_text(c->first_name + " " + c->last_name);
    row["lot_no"] = c->lot_no ? Json(*c->lot_no) : Json();
    row["club_name"] = c->club_name;
    row["category_id"] = c->category_id;
    row["competition_mode"] = c->competition_mode;
    row["equipment"] = c->equipment;
    row["district"] = district.empty() ? c->club_name : district;
    row["include_powerlifting"] = include_powerlifting;
    row["include_bench"] = include_bench;
    row["participations"] = std::move(participations);
    competitors.push_back(std::move(row));
  }
  Json payload = Json::object();
  payload["competition_profile"] = core::normalized_competition_profile();
  payload["competition_info"] =
      Json{{"name", stored_text(s.COMPETITION_INFO, "name")}, {"date", stored_text(s.COMPETITION_INFO, "date")}};
  payload["competitors"] = std::move(competitors);
  payload["results"] = build_police_results_snapshot();
  return payload;
}

// Writes either the district table or the entry list from a finished snapshot. The keys are read
// from const JSON without checks, so the input must have the snapshot's shape. Each row must keep
// its cells in the same order as the header line above it.
std::string police_results_csv(const Json& results, bool districts) {
  std::string out(kUtf8Bom);
  auto number = [](const Json& value) {
    return value.is_number() ? plain_decimal(value.get<double>()) : std::string();
  };
  // A null place, as an unfinished entry has, becomes an empty cell instead of 0.
  auto whole = [](const Json& value) {
    return value.is_number_integer() ? std::to_string(value.get<std::int64_t>()) : std::string();
  };
  // Names and districts are typed in by people, so text cells pass through spreadsheet_safe before
  // being joined. Non-text values become empty.
  auto text = [](const Json& value) { return spreadsheet_safe(value.is_string() ? value.get<std::string>() : ""); };
  if (districts) {
    append_delimited_line(out, {"Sija", "Poliisiyksikkö", "Voimanosto", "Penkki", "Yhteensä"}, ';');
    for (const auto& row : results["district_points"]) {
      append_delimited_line(out,
                            {whole(row["place"]), text(row["district"]), whole(row["powerlifting_points"]),
                             whole(row["bench_points"]), whole(row["total_points"])},
                            ';');
    }
    return out;
  }
  append_delimited_line(out, {"Laji", "Varuste", "Sarja", "Sija", "Nimi", "Poliisiyksikkö", "Paino", "Tulos", "IPF GL"},
                        ';');
  // Rows keep the snapshot's entry order, which is competitor order and not ranking order, so
  // places may appear mixed. A weight that is missing or not above zero gives an empty cell.
  for (const auto& entry : results["entries"]) {
    const Json& weight = entry["body_weight"];
    append_delimited_line(out,
                          {text(entry["discipline_label"]), text(entry["equipment"]), text(entry["category_label"]),
                           whole(entry["place"]), text(entry["name"]), text(entry["district"]),
                           weight.is_number() && weight.get<double>() > 0.0 ? number(weight) : std::string(),
                           number(entry["result_value"]), number(entry["gl_points"])},
                          ';');
  }
  return out;
}

}  // namespace results
