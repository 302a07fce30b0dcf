// The results snapshot: every competitor's projection made into a result
// entry, the entries ranked in buckets of one category and mode, the best
// lifters by GL points, the active lifter and the competition's identity.
#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/model/defaults.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/media/profile_media.hpp"
#include "core/view/club_brand_source.hpp"
#include "core/view/competitor_view.hpp"
#include "flow/flow_services.hpp"
#include "results/results.hpp"
#include "results/results_support.hpp"
#include "rules/category_display.hpp"
#include "rules/ipf_gl.hpp"
#include "rules/result_ranking.hpp"
#include "util/time.hpp"

namespace results {
namespace {

constexpr std::size_t kOverallBest = 8;
constexpr std::size_t kListBest = 5;

std::string scope_of(const SnapshotOptions& options) {
  if (!options.status_filter) return normalized_results_publication_scope();
  const std::string scope = core::ascii_lower(core::trim_text(*options.status_filter));
  return scope == "all" || scope == "unofficial_only" ? scope : std::string("official_only");
}

bool in_scope(const core::Competitor& competitor, std::string_view scope) {
  if (scope == "unofficial_only") return !competitor.is_official;
  if (scope == "all") return true;
  return competitor.is_official;
}

// The member of a projection, moved out (each is read once).
Json take(Json& view, const char* key) {
  auto it = view.find(key);
  return it != view.end() ? std::move(*it) : Json();
}

double number_or_zero(const Json& value) { return value.is_number() ? value.get<double>() : 0.0; }

// A lift of the lifter's discipline with all three attempts decided and none
// good: under IPF rules the lifter has no total.
bool bombed_out(const core::Competitor& competitor) {
  for (core::Lift lift : core::LIFTS) {
    if (flow::competitor_has_completed_failed_lift(competitor, lift)) return true;
  }
  return false;
}

std::string category_full_name(const std::string& label, const std::string& category_id) {
  if (!label.empty()) return label;
  auto category = core::state().CATEGORIES.find(category_id);
  if (category != core::state().CATEGORIES.end()) {
    std::string name = stored_text(category->second, "name");
    if (!name.empty()) return name;
  }
  return category_id;
}

// One entry with what the ranking reads of it.
struct Entry {
  Json record;
  rules::RankedLifter rank;
  std::string first_name;
  std::string last_name;
  bool is_official = true;
  bool finished = false;
  bool female = false;
  std::string discipline;
  std::string bucket_key;
  std::optional<std::int64_t> place;
};

Json make_entry(const core::Competitor& competitor, Json view, const std::vector<std::string>& group_ids,
                Entry& entry) {
  const std::string mode = rules::results_competition_mode(competitor.competition_mode);
  const bool bench_only = rules::mode_is_bench_only(mode);
  std::string label = rules::format_short_category(competitor.category_id);
  if (label.empty()) label = competitor.category_id;
  entry.discipline = rules::results_discipline(mode);
  entry.bucket_key = competitor.category_id + "::" + mode;

  Json first_name = take(view, "first_name");
  Json last_name = take(view, "last_name");
  entry.first_name = core::value_text(first_name);
  entry.last_name = core::value_text(last_name);
  Json record = Json::object();
  record["id"] = competitor.id;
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
  if (body_weight.is_number() && body_weight.get<double>() > 0.0) entry.rank.body_weight = body_weight.get<double>();
  record["body_weight"] = std::move(body_weight);
  record["category_id"] = competitor.category_id;
  record["category_label"] = label;
  record["category_full_name"] = category_full_name(label, competitor.category_id);
  record["competition_mode"] = mode;
  record["competition_mode_label"] = rules::competition_mode_label(mode);
  record["discipline"] = entry.discipline;
  const double best_squat = number_or_zero(take(view, "best_squat"));
  const double best_bench = number_or_zero(take(view, "best_bench"));
  const double best_deadlift = number_or_zero(take(view, "best_deadlift"));
  const double total = best_squat + best_bench + best_deadlift;
  record["best_squat"] = best_squat;
  record["best_bench"] = best_bench;
  record["best_deadlift"] = best_deadlift;
  record["total"] = total;
  entry.rank.result_value = bench_only ? best_bench : total;
  entry.rank.bombed_out = bombed_out(competitor);
  record["result_value"] = entry.rank.result_value;
  record["result_value_label"] = rules::results_value_label_for_mode(mode);
  Json gl_points = take(view, "gl_points");
  if (entry.rank.bombed_out || !gl_points.is_number()) gl_points = nullptr;
  if (gl_points.is_number()) entry.rank.gl_points = gl_points.get<double>();
  record["gl_points"] = std::move(gl_points);
  entry.is_official = competitor.is_official;
  record["is_official"] = competitor.is_official;
  Json record_status = take(view, "record_status");
  record["record_status"] = record_status.is_object() ? std::move(record_status) : Json::object();
  record["group_ids"] = group_ids;
  record["bucket_key"] = entry.bucket_key;
  entry.finished = rules::has_placing_result(entry.rank);
  record["finished"] = entry.finished;
  record["place"] = nullptr;
  return record;
}

Json active_lifter_summary(const core::CompetitorViewContext& context) {
  const core::State& s = core::state();
  if (!s.ACTIVE_LIFTER_ID) return nullptr;
  auto found = s.COMPETITORS.find(*s.ACTIVE_LIFTER_ID);
  if (found == s.COMPETITORS.end()) return nullptr;
  const core::Competitor& competitor = found->second;
  Json view = core::competitor_dict_for_view(competitor, context);
  Json summary = Json::object();
  summary["id"] = competitor.id;
  summary["name"] = core::trim_text(competitor.first_name + " " + competitor.last_name);
  summary["lot_no"] = take(view, "lot_no");
  for (const char* key : {"club_name", "club_full_name", "club_city", "club_logo_url", "club_logo_status",
                          "profile_image_url"}) {
    summary[key] = take(view, key);
  }
  summary["category_label"] = rules::format_short_category(competitor.category_id);
  const int attempt = s.CURRENT_ATTEMPT >= 1 && s.CURRENT_ATTEMPT <= 3 ? s.CURRENT_ATTEMPT : 1;
  summary["lift_type"] = s.CURRENT_LIFT_TYPE ? Json(*s.CURRENT_LIFT_TYPE) : Json();
  summary["attempt"] = attempt;
  const auto lift = s.CURRENT_LIFT_TYPE ? core::lift_from_key(*s.CURRENT_LIFT_TYPE) : std::nullopt;
  summary["weight"] = lift ? Json(flow::get_attempt_weight(competitor, *lift, attempt)) : Json();
  Json record_status = take(view, "record_status");
  summary["record_status"] = record_status.is_object() ? std::move(record_status) : Json::object();
  return summary;
}

Json competition_record() {
  const core::State& s = core::state();
  const Json& info = s.COMPETITION_INFO;
  Json competition = Json::object();
  competition["name"] = stored_text(info, "name");
  competition["date"] = stored_text(info, "date");
  competition["location"] = stored_text(info, "location");
  competition["competition_profile"] = core::normalized_competition_profile();
  competition["competition_type"] = stored_text(info, "competition_type");
  competition["equipment_mode"] = stored_text(info, "equipment_mode");
  const std::string group_id = s.ACTIVE_GROUP_ID.value_or("");
  competition["active_group_id"] = group_id;
  auto group = s.GROUPS.find(group_id);
  competition["active_group_name"] = group != s.GROUPS.end() ? Json(group->second.name) : Json();
  return competition;
}

struct Bucket {
  std::string key;
  rules::BucketSortKey order;
  std::vector<std::size_t> members;  // indexes into the entries
};

// ---- entries kept between builds ------------------------------------------------------
// Every save empties the read models and a light changes one lifter, yet a
// fresh snapshot projects every lifter. So each kind of snapshot (hidden or
// not) keeps the entry of every lifter with all it was made from: the stored
// record's text, whether it was hidden, its groups and category, and what
// every projection reads (competition type, media context, devices, club
// register). A lifter whose award picture comes from the award folder is
// made afresh every time. Guarded by STATE_IO_LOCK, which every build holds.

struct LifterInputs {
  std::string record;
  bool hidden = false;
  std::vector<std::string> group_ids;
  std::string category;  // discipline and name of the category
  friend bool operator==(const LifterInputs&, const LifterInputs&) = default;
};

struct KeptEntry {
  LifterInputs inputs;
  bool reusable = true;
  Entry entry;
};

struct EntryCache {
  std::string shared_inputs;
  std::unordered_map<std::string, std::shared_ptr<const KeptEntry>> lifters;
};

EntryCache g_entry_caches[2];  // without and with hiding

std::string shared_inputs_of(const core::CompetitorViewContext& context) {
  std::string text = context.competition_type;
  text += '\n';
  text += context.media_context_id;
  text += '\n';
  text += context.companion_devices->dump(-1, ' ', false, Json::error_handler_t::replace);
  text += '\n';
  text += core::view_services::club_register_version();
  text += '\n';
  if (context.record_status) text += context.record_status->version;
  return text;
}

bool only_in_upcoming_groups(const core::CompetitorViewContext& context, const std::vector<std::string>& group_ids) {
  if (group_ids.empty()) return false;
  return std::none_of(group_ids.begin(), group_ids.end(),
                      [&](const std::string& id) { return context.started_groups.contains(id); });
}

LifterInputs inputs_of(const core::Competitor& competitor, const core::CompetitorViewContext& context,
                       const std::vector<std::string>& group_ids, bool hide) {
  LifterInputs inputs;
  competitor.append_json(inputs.record);
  inputs.hidden = hide && context.hide_upcoming_enabled && only_in_upcoming_groups(context, group_ids);
  inputs.group_ids = group_ids;
  auto discipline = context.category_disciplines.find(competitor.category_id);
  if (discipline != context.category_disciplines.end()) inputs.category = discipline->second;
  inputs.category += '\n';
  auto category = core::state().CATEGORIES.find(competitor.category_id);
  if (category != core::state().CATEGORIES.end()) inputs.category += stored_text(category->second, "name");
  return inputs;
}

}  // namespace

Json build_results_snapshot(const SnapshotOptions& options) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  const core::State& s = core::state();
  const std::string scope = scope_of(options);
  std::unordered_set<std::string> requested;
  for (const auto& id : options.group_ids) {
    std::string trimmed = core::trim_text(id);
    if (!trimmed.empty()) requested.insert(std::move(trimmed));
  }
  const core::CompetitorViewContext context = core::capture_competitor_view_context();
  static const std::vector<std::string> kNoGroups;

  const bool hide = options.hide_upcoming_sensitive_data;
  EntryCache& cache = g_entry_caches[hide ? 1 : 0];
  EntryCache next;
  next.shared_inputs = shared_inputs_of(context);
  const bool same_shared = next.shared_inputs == cache.shared_inputs;

  std::vector<Entry> entries;
  entries.reserve(s.COMPETITORS.size());
  std::vector<Bucket> buckets;
  std::unordered_map<std::string, std::size_t> bucket_of;
  for (const auto& [id, competitor] : s.COMPETITORS) {
    auto memberships = context.competitor_groups.find(id);
    const auto& group_ids = memberships != context.competitor_groups.end() ? memberships->second : kNoGroups;
    const bool wanted =
        (requested.empty() ||
         std::any_of(group_ids.begin(), group_ids.end(), [&](const std::string& g) { return requested.contains(g); })) &&
        in_scope(competitor, scope);
    auto kept = same_shared ? cache.lifters.find(id) : cache.lifters.end();
    if (!wanted) {
      if (kept != cache.lifters.end()) next.lifters.emplace(id, kept->second);
      continue;
    }
    LifterInputs inputs = inputs_of(competitor, context, group_ids, hide);
    std::shared_ptr<const KeptEntry> made;
    if (kept != cache.lifters.end() && kept->second->reusable && kept->second->inputs == inputs) {
      made = kept->second;
    } else {
      auto fresh = std::make_shared<KeptEntry>();
      fresh->entry.record =
          make_entry(competitor, core::competitor_dict_for_view(competitor, context, std::nullopt, hide), group_ids,
                     fresh->entry);
      fresh->reusable = core::media_services::award_candidates(competitor, context.media_context_id).empty();
      fresh->inputs = std::move(inputs);
      made = std::move(fresh);
    }
    next.lifters.emplace(id, made);
    Entry entry = made->entry;
    auto [at, added] = bucket_of.try_emplace(entry.bucket_key, buckets.size());
    if (added) {
      buckets.push_back(Bucket{entry.bucket_key,
                               rules::results_bucket_sort_key(competitor.category_id,
                                                              rules::results_competition_mode(competitor.competition_mode)),
                               {}});
    }
    buckets[at->second].members.push_back(entries.size());
    entries.push_back(std::move(entry));
  }
  cache = std::move(next);
  // The rank views point into the entries' own names, which stay in place from here.
  for (auto& entry : entries) {
    entry.rank.first_name = entry.first_name;
    entry.rank.last_name = entry.last_name;
  }

  for (auto& bucket : buckets) {
    std::stable_sort(bucket.members.begin(), bucket.members.end(), [&](std::size_t a, std::size_t b) {
      return rules::bucket_places_before(entries[a].rank, entries[b].rank);
    });
    std::int64_t place = 0;
    for (std::size_t index : bucket.members) {
      Entry& entry = entries[index];
      if (!entry.finished) continue;
      entry.place = ++place;
      entry.record["place"] = *entry.place;
    }
  }
  std::stable_sort(buckets.begin(), buckets.end(),
                   [](const Bucket& a, const Bucket& b) { return a.order < b.order; });

  Json category_results = Json::array();
  for (const auto& bucket : buckets) {
    const Json& first = entries[bucket.members.front()].record;
    Json record = Json::object();
    record["key"] = bucket.key;
    for (const char* key : {"category_id", "category_label", "category_full_name", "competition_mode",
                            "competition_mode_label", "discipline", "result_value_label"}) {
      record[key] = first[key];
    }
    std::int64_t official = 0;
    std::int64_t finished = 0;
    Json podium = Json::array();
    Json members = Json::array();
    for (std::size_t index : bucket.members) {
      const Entry& entry = entries[index];
      official += entry.is_official ? 1 : 0;
      finished += entry.finished ? 1 : 0;
      if (entry.place && *entry.place <= 3) podium.push_back(entry.record);
      members.push_back(entry.record);
    }
    record["official_count"] = official;
    record["finished_count"] = finished;
    record["podium"] = std::move(podium);
    record["entries"] = std::move(members);
    category_results.push_back(std::move(record));
  }

  // Best lifters: official entries with a placing result, whatever the scope.
  std::vector<std::size_t> ranked;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].is_official && entries[i].finished) ranked.push_back(i);
  }
  std::stable_sort(ranked.begin(), ranked.end(), [&](std::size_t a, std::size_t b) {
    return rules::gl_ranks_before(entries[a].rank, entries[b].rank);
  });
  auto best_of = [&](std::size_t limit, auto&& wanted) {
    Json list = Json::array();
    for (std::size_t index : ranked) {
      if (list.size() >= limit) break;
      if (wanted(entries[index])) list.push_back(entries[index].record);
    }
    return list;
  };
  Json best_lifters = Json::object();
  best_lifters["overall"] = best_of(kOverallBest, [](const Entry&) { return true; });
  best_lifters["women"] = best_of(kListBest, [](const Entry& e) { return e.female; });
  best_lifters["men"] = best_of(kListBest, [](const Entry& e) { return !e.female; });
  best_lifters["powerlifting"] = best_of(kListBest, [](const Entry& e) { return e.discipline == "powerlifting"; });
  best_lifters["bench_only"] = best_of(kListBest, [](const Entry& e) { return e.discipline == "bench_only"; });

  Json summary = Json::object();
  std::int64_t official = 0;
  std::int64_t finished = 0;
  for (const auto& entry : entries) {
    official += entry.is_official ? 1 : 0;
    finished += entry.finished ? 1 : 0;
  }
  summary["total_competitors"] = entries.size();
  summary["official_competitors"] = official;
  summary["unofficial_competitors"] = static_cast<std::int64_t>(entries.size()) - official;
  summary["finished_competitors"] = finished;
  summary["category_count"] = buckets.size();
  summary["group_count"] = s.GROUPS.size();

  Json snapshot = Json::object();
  snapshot["generated_at"] = util::current_iso_timestamp();
  snapshot["publication"] = current_results_publication_payload();
  snapshot["competition"] = competition_record();
  snapshot["summary"] = std::move(summary);
  snapshot["active_lifter"] = active_lifter_summary(context);
  Json flat = Json::array();
  for (auto& entry : entries) flat.push_back(std::move(entry.record));
  snapshot["flat_results"] = std::move(flat);
  snapshot["category_results"] = std::move(category_results);
  snapshot["best_lifters"] = std::move(best_lifters);
  return snapshot;
}

Json build_final_results() {
  SnapshotOptions options;
  options.status_filter = "official_only";
  Json snapshot = build_results_snapshot(options);
  struct Row {
    rules::RankedLifter rank;
    std::string last_name;
    const Json* entry;
  };
  std::vector<Row> rows;
  for (const auto& entry : snapshot["flat_results"]) {
    Row row{{}, core::value_text(entry["last_name"]), &entry};
    row.rank.result_value = entry["result_value"].get<double>();
    if (entry["gl_points"].is_number()) row.rank.gl_points = entry["gl_points"].get<double>();
    if (entry["body_weight"].is_number() && entry["body_weight"].get<double>() > 0.0) {
      row.rank.body_weight = entry["body_weight"].get<double>();
    }
    rows.push_back(std::move(row));
  }
  // The rank views point into the rows' own names, which stay in place: the order is sorted, not the rows.
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i].rank.last_name = rows[i].last_name;
    order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return rules::gl_ranks_before(rows[a].rank, rows[b].rank); });
  Json list = Json::array();
  for (std::size_t index : order) {
    const Json& entry = *rows[index].entry;
    Json item = Json::object();
    for (const char* key : {"id", "name", "gender", "category_id", "club_name", "body_weight", "best_squat",
                            "best_bench", "best_deadlift", "total", "is_official"}) {
      item[key] = entry[key];
    }
    const std::string mode = entry["competition_mode"].get<std::string>();
    item["equipment"] = mode.starts_with("equipped_") ? "equipped" : "classic";
    item["competition_mode"] = mode;
    item["gl_points"] = entry["gl_points"].is_number() ? entry["gl_points"].get<double>() : 0.0;
    list.push_back(std::move(item));
  }
  return list;
}

}  // namespace results
