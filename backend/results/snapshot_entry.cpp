// One lifter made into a results entry.
#include "results/snapshot_entry.hpp"

#include <string>
#include <vector>

#include "core/model/records.hpp"
#include "core/model/values.hpp"
#include "flow/flow_services.hpp"
#include "results/protocol.hpp"
#include "results/results_support.hpp"
#include "results/snapshot_build.hpp"
#include "rules/category_display.hpp"
#include "rules/ipf_gl.hpp"
#include "util/json.hpp"

namespace results {
namespace {

// Builds the JSON record of one competitor together with the values its ranking needs. Both public
// builders pass their own copy of the projection to make_entry, which moves members out of it,
// fills the ranking fields of the SnapshotEntry on the way and returns the record. entry_row keeps
// only that record, while fill_entry also stores it, writes it as text up to the open place, and
// takes the display keys out of what is left of the projection. Because members are moved out,
// each value that is needed twice has to be read before it goes into the record.
double number_or_zero(const Json& value) { return value.is_number() ? value.get<double>() : 0.0; }

// A lift of the lifter's discipline with all three attempts decided and none
// good: under IPF rules the lifter has no total.
bool bombed_out(const core::Competitor& competitor) {
  for (core::Lift lift : core::LIFTS) {
    if (flow::competitor_has_completed_failed_lift(competitor, lift)) return true;
  }
  return false;
}

// The compact label; the category's stored name when there is none; else the id.
std::string category_full_name(const std::string& label, const std::string& stored_name, const std::string& category_id) {
  if (!label.empty()) return label;
  return stored_name.empty() ? category_id : stored_name;
}

}  // namespace

rules::RankedLifter ranked_lifter(const core::Competitor& competitor, const Json& body_weight) {
  rules::RankedLifter rank;
  const double best_bench = competitor.best_lift(core::Lift::bench);
  // These sums come from the competitor's own lifts, not from the projection, so the ranking value
  // does not depend on what the projection holds.
  const double total = competitor.best_lift(core::Lift::squat) + best_bench + competitor.best_lift(core::Lift::deadlift);
  rank.result_value =
      rules::mode_is_bench_only(rules::results_competition_mode(competitor.competition_mode)) ? best_bench : total;
  rank.bombed_out = bombed_out(competitor);
  // A null, non-numeric, zero or negative weight leaves the field at its default, so the ranking
  // does not take such a weight as a real one.
  if (body_weight.is_number() && body_weight.get<double>() > 0.0) rank.body_weight = body_weight.get<double>();
  return rank;
}

// Joins the category id and the results mode, so "A" with mode "M" gives "A::M". The mode goes
// through results_competition_mode first, so raw modes with the same results mode share one
// bucket.
std::string bucket_key_of(const core::Competitor& competitor) {
  return competitor.category_id + "::" + rules::results_competition_mode(competitor.competition_mode);
}

namespace {

// Consumes `view` and writes to every field of `entry` but `record`, `head` and `view`, which
// fill_entry sets. The ranking must be complete before `finished` is worked out from it.
Json make_entry(const core::Competitor& competitor, Json& view, const std::vector<std::string>& group_ids,
                const std::string& category_name, SnapshotEntry& entry) {
  const std::string mode = rules::results_competition_mode(competitor.competition_mode);
  std::string label = rules::format_short_category(competitor.category_id);
  if (label.empty()) label = competitor.category_id;
  entry.discipline = rules::results_discipline(mode);
  entry.bucket_key = bucket_key_of(competitor);

  Json first_name = take(view, "first_name");
  Json last_name = take(view, "last_name");
  // The texts are read here because both JSON values are moved into the record a few lines below.
  entry.first_name = core::value_text(first_name);
  entry.last_name = core::value_text(last_name);
  Json record = Json::object();
  record["id"] = competitor.id;
  // Trimming drops the joining space when one of the two names is empty.
  record["name"] = core::trim_text(entry.first_name + " " + entry.last_name);
  record["first_name"] = std::move(first_name);
  record["last_name"] = std::move(last_name);
  record["lot_no"] = take(view, "lot_no");
  Json gender = take(view, "gender");
  entry.female = rules::get_gender_key(core::value_text(gender)) == "F";
  record["gender"] = std::move(gender);
  for (const char* key : {"club_name", "club_full_name", "club_city", "club_logo_url", "club_logo_status",
                          "profile_image_url", "award_image_url"}) {
    record[key] = take(view, key);
  }
  Json body_weight = take(view, "body_weight");
  // Must come before the weight is moved into the record, and before the GL points, which depend
  // on `bombed_out` and are added to this same rank.
  entry.rank = ranked_lifter(competitor, body_weight);
  record["body_weight"] = std::move(body_weight);
  record["category_id"] = competitor.category_id;
  record["category_label"] = label;
  record["category_full_name"] = category_full_name(label, category_name, competitor.category_id);
  record["competition_mode"] = mode;
  record["competition_mode_label"] = rules::competition_mode_label(mode);
  record["discipline"] = entry.discipline;
  // A lift that is missing or not a number counts as 0, so 200, null and 250 give a total of 450.
  const double best_squat = number_or_zero(take(view, "best_squat"));
  const double best_bench = number_or_zero(take(view, "best_bench"));
  const double best_deadlift = number_or_zero(take(view, "best_deadlift"));
  record["best_squat"] = best_squat;
  record["best_bench"] = best_bench;
  record["best_deadlift"] = best_deadlift;
  record["total"] = best_squat + best_bench + best_deadlift;
  record["result_value"] = entry.rank.result_value;
  record["result_value_label"] = rules::results_value_label_for_mode(mode);
  Json gl_points = take(view, "gl_points");
  // A lifter who bombed out shows no GL points even if the projection carries a number, and the
  // rank then keeps its default too.
  if (entry.rank.bombed_out || !gl_points.is_number()) gl_points = nullptr;
  if (gl_points.is_number()) entry.rank.gl_points = gl_points.get<double>();
  record["gl_points"] = std::move(gl_points);
  entry.is_official = competitor.is_official;
  record["is_official"] = competitor.is_official;
  Json record_status = take(view, "record_status");
  // Readers of the record can rely on an object here, empty when the projection has none.
  record["record_status"] = record_status.is_object() ? std::move(record_status) : Json::object();
  record["group_ids"] = group_ids;
  record["bucket_key"] = entry.bucket_key;
  entry.finished = rules::has_placing_result(entry.rank);
  record["finished"] = entry.finished;
  // Has to stay the last member: fill_entry expects the written text to end with it and cuts the
  // text there.
  record["place"] = nullptr;
  return record;
}

}  // namespace

Json entry_row(const core::Competitor& competitor, Json view, const std::vector<std::string>& group_ids,
               const std::string& category_name) {
  SnapshotEntry entry;
  return make_entry(competitor, view, group_ids, category_name, entry);
}

void fill_entry(const core::Competitor& competitor, Json view, const std::vector<std::string>& group_ids,
                const std::string& category_name, SnapshotEntry& entry) {
  entry.record = make_entry(competitor, view, group_ids, category_name, entry);
  std::string text = util::dump_compact(entry.record);
  constexpr std::string_view kOpenPlace = "null}";
  // Dropping the five characters of `null}` leaves the text ending in `"place":`, so a place and a
  // closing brace complete the record without writing it again.
  if (text.ends_with("\"place\":null}")) text.resize(text.size() - kOpenPlace.size());
  else text.clear();  // never: `place` is the record's last key
  entry.head = std::move(text);
  entry.view = Json::object();
  // Runs after make_entry, so it takes from what that call left in `view`; a key that is absent
  // becomes null.
  for (const char* key : kEntryViewKeys) entry.view[key] = take(view, key);
  entry.view["mn"] = mn_code(competitor.gender, competitor.equipment, competitor.competition_mode);
}

}  // namespace results
