// The results snapshot: every competitor's projection made into a result
// entry, the entries ranked in buckets of one category and mode, the best
// lifters by GL points, the active lifter and the competition's identity.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/defaults.hpp"
#include "core/model/globals.hpp"
#include "core/model/read_model_cache.hpp"
#include "core/model/state.hpp"
#include "core/media/profile_media.hpp"
#include "core/pipeline/request_pipeline.hpp"
#include "core/store/state_file.hpp"
#include "core/view/club_brand_source.hpp"
#include "core/view/competitor_view.hpp"
#include "flow/day_plan.hpp"
#include "flow/flow_services.hpp"
#include "results/results.hpp"
#include "results/results_support.hpp"
#include "rules/category_display.hpp"
#include "rules/ipf_gl.hpp"
#include "rules/result_ranking.hpp"
#include "util/json.hpp"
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

// The compact label; the category's stored name when there is none; else the id.
std::string category_full_name(const std::string& label, const std::string& stored_name, const std::string& category_id) {
  if (!label.empty()) return label;
  return stored_name.empty() ? category_id : stored_name;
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

// The lifter as the bucket order reads it, but for the names. `body_weight`
// is the weight as shown (null while hidden).
rules::RankedLifter ranked_lifter(const core::Competitor& competitor, const Json& body_weight) {
  rules::RankedLifter rank;
  const double best_bench = competitor.best_lift(core::Lift::bench);
  const double total = competitor.best_lift(core::Lift::squat) + best_bench + competitor.best_lift(core::Lift::deadlift);
  rank.result_value =
      rules::mode_is_bench_only(rules::results_competition_mode(competitor.competition_mode)) ? best_bench : total;
  rank.bombed_out = bombed_out(competitor);
  if (body_weight.is_number() && body_weight.get<double>() > 0.0) rank.body_weight = body_weight.get<double>();
  return rank;
}

std::string bucket_key_of(const core::Competitor& competitor) {
  return competitor.category_id + "::" + rules::results_competition_mode(competitor.competition_mode);
}

Json make_entry(const core::Competitor& competitor, Json view, const std::vector<std::string>& group_ids,
                const std::string& category_name, Entry& entry) {
  const std::string mode = rules::results_competition_mode(competitor.competition_mode);
  std::string label = rules::format_short_category(competitor.category_id);
  if (label.empty()) label = competitor.category_id;
  entry.discipline = rules::results_discipline(mode);
  entry.bucket_key = bucket_key_of(competitor);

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
  entry.rank = ranked_lifter(competitor, body_weight);
  record["body_weight"] = std::move(body_weight);
  record["category_id"] = competitor.category_id;
  record["category_label"] = label;
  record["category_full_name"] = category_full_name(label, category_name, competitor.category_id);
  record["competition_mode"] = mode;
  record["competition_mode_label"] = rules::competition_mode_label(mode);
  record["discipline"] = entry.discipline;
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

// ---- what a build reads of the meet, copied under STATE_IO_LOCK ------------------------
// The lock is held only while the copy is made; entries, ranking and the
// record are built from the copy, so readers of the live state never wait
// for a build.

struct ActiveLifter {
  core::Competitor competitor;
  std::optional<std::string> lift_type;
  int attempt = 1;
  Json weight;
};

struct MeetCopy {
  std::uint64_t generation = 0;  // of the read models when copied
  std::string scope;
  core::CompetitorViewContext context;
  std::vector<core::Competitor> competitors;  // the wanted ones, in table order
  std::unordered_map<std::string, std::string> category_names;  // id -> stored name
  Json publication;
  Json competition;
  std::size_t group_count = 0;
  std::optional<ActiveLifter> active;
  Json public_display;  // null unless asked for (SnapshotOptions::with_public_display)
};

// The public display's resolution for the groups in the current order; under
// STATE_IO_LOCK.
Json public_display_locked() {
  const std::vector<std::string> order = flow::current_group_order();
  return flow::resolve_public_display_payload(&order);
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

const std::vector<std::string>& groups_of(const core::CompetitorViewContext& context, const std::string& id) {
  static const std::vector<std::string> kNoGroups;
  auto memberships = context.competitor_groups.find(id);
  return memberships != context.competitor_groups.end() ? memberships->second : kNoGroups;
}

// Holding STATE_IO_LOCK.
MeetCopy copy_meet(const SnapshotOptions& options, core::CompetitorViewContext context) {
  const core::State& s = core::state();
  MeetCopy copy;
  copy.generation = core::read_model_cache().generation();
  copy.scope = scope_of(options);
  std::unordered_set<std::string> requested;
  for (const auto& id : options.group_ids) {
    std::string trimmed = core::trim_text(id);
    if (!trimmed.empty()) requested.insert(std::move(trimmed));
  }
  copy.competitors.reserve(s.COMPETITORS.size());
  for (const auto& [id, competitor] : s.COMPETITORS) {
    const auto& group_ids = groups_of(context, id);
    const bool wanted =
        (requested.empty() ||
         std::any_of(group_ids.begin(), group_ids.end(), [&](const std::string& g) { return requested.contains(g); })) &&
        in_scope(competitor, copy.scope);
    if (wanted) copy.competitors.push_back(competitor);
  }
  for (const auto& [id, category] : s.CATEGORIES) {
    std::string name = stored_text(category, "name");
    if (!name.empty()) copy.category_names.emplace(id, std::move(name));
  }
  copy.publication = current_results_publication_payload();
  copy.competition = competition_record();
  copy.group_count = s.GROUPS.size();
  if (s.ACTIVE_LIFTER_ID) {
    if (auto found = s.COMPETITORS.find(*s.ACTIVE_LIFTER_ID); found != s.COMPETITORS.end()) {
      ActiveLifter active{found->second, s.CURRENT_LIFT_TYPE, 1, nullptr};
      active.attempt = s.CURRENT_ATTEMPT >= 1 && s.CURRENT_ATTEMPT <= 3 ? s.CURRENT_ATTEMPT : 1;
      const auto lift = s.CURRENT_LIFT_TYPE ? core::lift_from_key(*s.CURRENT_LIFT_TYPE) : std::nullopt;
      if (lift) active.weight = flow::get_attempt_weight(active.competitor, *lift, active.attempt);
      copy.active = std::move(active);
    }
  }
  if (options.with_public_display) copy.public_display = public_display_locked();
  copy.context = std::move(context);
  return copy;
}

const std::string& category_name(const MeetCopy& meet, const std::string& category_id) {
  static const std::string kNone;
  auto name = meet.category_names.find(category_id);
  return name != meet.category_names.end() ? name->second : kNone;
}

Json active_lifter_summary(const MeetCopy& meet) {
  if (!meet.active) return nullptr;
  const core::Competitor& competitor = meet.active->competitor;
  Json view = core::competitor_dict_for_view(competitor, meet.context);
  Json summary = Json::object();
  summary["id"] = competitor.id;
  summary["name"] = core::trim_text(competitor.first_name + " " + competitor.last_name);
  summary["lot_no"] = take(view, "lot_no");
  for (const char* key : {"club_name", "club_full_name", "club_city", "club_logo_url", "club_logo_status",
                          "profile_image_url"}) {
    summary[key] = take(view, key);
  }
  summary["category_label"] = rules::format_short_category(competitor.category_id);
  summary["lift_type"] = meet.active->lift_type ? Json(*meet.active->lift_type) : Json();
  summary["attempt"] = meet.active->attempt;
  summary["weight"] = meet.active->weight;
  Json record_status = take(view, "record_status");
  summary["record_status"] = record_status.is_object() ? std::move(record_status) : Json::object();
  return summary;
}

struct Bucket {
  std::string key;
  rules::BucketSortKey order;
  std::vector<std::size_t> members;  // indexes into the entries
};

// ---- entries kept between builds ------------------------------------------------------
// A light changes one lifter, yet a fresh snapshot projects every lifter.
// So each kind of snapshot (hidden or not) keeps the entry of every lifter
// with all it was made from: the stored record's text, whether it was
// hidden, its groups and category, and what every projection reads
// (competition type, media context, devices, club register). A lifter whose
// award picture comes from the award folder is made afresh every time.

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
  core::CompetitorViewInputs shared_inputs;
  std::unordered_map<std::string, std::shared_ptr<const KeptEntry>> lifters;
};

std::mutex g_entry_caches_lock;
std::shared_ptr<const EntryCache> g_entry_caches[2];  // without and with hiding; guarded by g_entry_caches_lock

bool only_in_upcoming_groups(const core::CompetitorViewContext& context, const std::vector<std::string>& group_ids) {
  if (group_ids.empty()) return false;
  return std::none_of(group_ids.begin(), group_ids.end(),
                      [&](const std::string& id) { return context.started_groups.contains(id); });
}

LifterInputs inputs_of(const core::Competitor& competitor, const MeetCopy& meet, const std::vector<std::string>& group_ids,
                       bool hide) {
  const core::CompetitorViewContext& context = meet.context;
  LifterInputs inputs;
  competitor.append_json(inputs.record);
  inputs.hidden = hide && context.hide_upcoming_enabled && only_in_upcoming_groups(context, group_ids);
  inputs.group_ids = group_ids;
  auto discipline = context.category_disciplines.find(competitor.category_id);
  if (discipline != context.category_disciplines.end()) inputs.category = discipline->second;
  inputs.category += '\n';
  inputs.category += category_name(meet, competitor.category_id);
  return inputs;
}

// The record from the copy; no lock is taken.
Json build_from_copy(const MeetCopy& meet, const core::CompetitorViewInputs& shared_inputs, bool hide) {
  std::shared_ptr<const EntryCache> cache;
  {
    std::lock_guard lock(g_entry_caches_lock);
    cache = g_entry_caches[hide ? 1 : 0];
  }
  auto next = std::make_shared<EntryCache>();
  next->shared_inputs = shared_inputs;
  const bool same_shared = cache && cache->shared_inputs == shared_inputs;

  std::vector<Entry> entries;
  entries.reserve(meet.competitors.size());
  std::vector<Bucket> buckets;
  std::unordered_map<std::string, std::size_t> bucket_of;
  for (const core::Competitor& competitor : meet.competitors) {
    const auto& group_ids = groups_of(meet.context, competitor.id);
    LifterInputs inputs = inputs_of(competitor, meet, group_ids, hide);
    std::shared_ptr<const KeptEntry> made;
    if (same_shared) {
      auto kept = cache->lifters.find(competitor.id);
      if (kept != cache->lifters.end() && kept->second->reusable && kept->second->inputs == inputs) made = kept->second;
    }
    if (!made) {
      auto fresh = std::make_shared<KeptEntry>();
      fresh->entry.record =
          make_entry(competitor, core::competitor_dict_for_view(competitor, meet.context, std::nullopt, hide),
                     group_ids, category_name(meet, competitor.category_id), fresh->entry);
      fresh->reusable = core::media_services::award_candidates(competitor, meet.context.media_context_id).empty();
      fresh->inputs = std::move(inputs);
      made = std::move(fresh);
    }
    next->lifters.emplace(competitor.id, made);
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
  // Lifters outside this scope keep their entries for the next build of another scope.
  if (same_shared) {
    for (const auto& [id, kept] : cache->lifters) next->lifters.emplace(id, kept);
  }
  {
    std::lock_guard lock(g_entry_caches_lock);
    g_entry_caches[hide ? 1 : 0] = std::move(next);
  }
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
  summary["group_count"] = meet.group_count;

  Json snapshot = Json::object();
  if (!meet.public_display.is_null()) snapshot["public_display"] = meet.public_display;
  snapshot["generated_at"] = util::current_iso_timestamp();
  snapshot["publication"] = meet.publication;
  snapshot["competition"] = meet.competition;
  snapshot["summary"] = std::move(summary);
  snapshot["active_lifter"] = active_lifter_summary(meet);
  Json flat = Json::array();
  for (auto& entry : entries) flat.push_back(std::move(entry.record));
  snapshot["flat_results"] = std::move(flat);
  snapshot["category_results"] = std::move(category_results);
  snapshot["best_lifters"] = std::move(best_lifters);
  return snapshot;
}

// ---- one snapshot per state, shared by every reader -------------------------------------
// Keyed by the kind of snapshot; a kept one serves while the read models'
// generation (raised by every save, load and invalidation) is the one it was
// copied at. What the projections read from outside the state file (the club
// register, the reference database, joined phones) is looked at again once
// it is older than kOutsideRecheckSeconds; an unchanged one is kept.

constexpr double kOutsideRecheckSeconds = 1.0;
// How long a reader waits for a build to copy the meet before it looks
// whether it holds STATE_IO_LOCK itself.
constexpr std::chrono::milliseconds kCopyWait{20};

struct Slot {
  std::uint64_t generation = 0;
  core::CompetitorViewInputs shared_inputs;
  std::chrono::steady_clock::time_point checked{};
  std::shared_ptr<const Json> value;
  bool building = false;
  bool copied = false;  // the running build no longer needs STATE_IO_LOCK
};

std::mutex g_slots_lock;
std::condition_variable g_slots_changed;
std::unordered_map<std::string, Slot> g_slots;  // guarded by g_slots_lock

std::string slot_key(const SnapshotOptions& options) {
  std::string key = options.status_filter ? core::ascii_lower(core::trim_text(*options.status_filter)) : "\x1f";
  key += options.hide_upcoming_sensitive_data ? "|h" : "|-";
  key += options.with_public_display ? "|d" : "|-";
  std::vector<std::string> groups;
  for (const auto& id : options.group_ids) {
    std::string trimmed = core::trim_text(id);
    if (!trimmed.empty()) groups.push_back(std::move(trimmed));
  }
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  for (const auto& id : groups) {
    key += '\x1f';
    key += id;
  }
  return key;
}

struct Built {
  std::uint64_t generation = 0;
  core::CompetitorViewInputs shared_inputs;
  std::shared_ptr<const Json> value;
};

// Copies under the lock and builds from the copy; `kept` (of the same key)
// is answered again when the state is the one it was built on and nothing
// outside changed. `copied` runs once the lock is given up.
Built build_shared(const SnapshotOptions& options, const Slot* kept, const std::function<void()>& copied) {
  std::optional<MeetCopy> meet;
  {
    core::lock_state_for_request();  // behind a change: other reads run meanwhile
    std::unique_lock lock(core::STATE_IO_LOCK, std::adopt_lock);
    core::CompetitorViewContext context = core::capture_competitor_view_context();
    const std::uint64_t generation = core::read_model_cache().generation();
    // The public display follows the clock too: a kept snapshot that holds
    // it is answered again only while it resolves the same.
    const bool display_holds = !options.with_public_display ||
                               (kept && kept->value && kept->value->contains("public_display") &&
                                kept->value->at("public_display") == public_display_locked());
    if (kept && kept->value && kept->generation == generation && display_holds) {
      // The state is the one the kept snapshot was copied from: only what
      // the projections read from outside may have changed.
      lock.unlock();
      core::CompetitorViewInputs inputs = core::competitor_view_inputs(context);
      if (inputs == kept->shared_inputs) {
        copied();
        return Built{generation, std::move(inputs), kept->value};
      }
      lock.lock();
      context = core::capture_competitor_view_context();
    }
    meet = copy_meet(options, std::move(context));
  }
  copied();
  Built built;
  built.generation = meet->generation;
  built.shared_inputs = core::competitor_view_inputs(meet->context);
  built.value = std::make_shared<const Json>(build_from_copy(*meet, built.shared_inputs, options.hide_upcoming_sensitive_data));
  return built;
}

// A build of its own. A caller that holds STATE_IO_LOCK keeps holding it
// through the whole build.
struct Fresh {
  std::uint64_t generation = 0;
  core::CompetitorViewInputs shared_inputs;
  Json value;
};

Fresh build_fresh(const SnapshotOptions& options) {
  std::optional<MeetCopy> meet;
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    meet = copy_meet(options, core::capture_competitor_view_context());
  }
  Fresh fresh{meet->generation, core::competitor_view_inputs(meet->context), nullptr};
  fresh.value = build_from_copy(*meet, fresh.shared_inputs, options.hide_upcoming_sensitive_data);
  return fresh;
}

Built build_unshared(const SnapshotOptions& options) {
  Fresh fresh = build_fresh(options);
  return Built{fresh.generation, std::move(fresh.shared_inputs), std::make_shared<const Json>(std::move(fresh.value))};
}

}  // namespace

std::shared_ptr<const Json> shared_results_snapshot(const SnapshotOptions& options, std::uint64_t* generation) {
  // Inside a change memory may hold what is not saved (nor ever will be):
  // such a build is never shared.
  if (core::thread_changes_state()) {
    Built built = build_unshared(options);
    if (generation) *generation = built.generation;
    return built.value;
  }
  const std::string key = slot_key(options);
  std::unique_lock lock(g_slots_lock);
  Slot* slot = &g_slots[key];
  for (;;) {
    const std::uint64_t current = core::read_model_cache().generation();
    if (slot->value && slot->generation == current &&
        util::clock().monotonic() - slot->checked < std::chrono::duration<double>(kOutsideRecheckSeconds)) {
      if (generation) *generation = slot->generation;
      return slot->value;
    }
    if (!slot->building) break;
    if (!slot->copied) {
      // The running build still needs STATE_IO_LOCK. A thread that holds it
      // must not wait for that build: when the build has not got the lock
      // for a while and try_lock succeeds (it does for the lock's owner),
      // this thread builds on its own.
      const bool woken = g_slots_changed.wait_for(lock, kCopyWait) == std::cv_status::no_timeout;
      slot = &g_slots[key];
      if (woken || !slot->building || slot->copied) continue;
      lock.unlock();
      if (core::STATE_IO_LOCK.try_lock()) {
        core::STATE_IO_LOCK.unlock();
        Built built = build_unshared(options);
        if (generation) *generation = built.generation;
        return built.value;
      }
      lock.lock();
      slot = &g_slots[key];
      continue;
    }
    g_slots_changed.wait(lock);
    slot = &g_slots[key];
  }
  slot->building = true;
  slot->copied = false;
  const Slot kept = *slot;
  lock.unlock();
  auto mark_copied = [&] {
    std::lock_guard relock(g_slots_lock);
    g_slots[key].copied = true;
    g_slots_changed.notify_all();
  };
  Built built;
  try {
    built = build_shared(options, &kept, mark_copied);
  } catch (...) {
    lock.lock();
    g_slots[key].building = false;
    g_slots_changed.notify_all();
    throw;
  }
  lock.lock();
  slot = &g_slots[key];
  slot->building = false;
  if (!slot->value || built.generation >= slot->generation) {
    slot->generation = built.generation;
    slot->shared_inputs = built.shared_inputs;
    slot->value = built.value;
    slot->checked = util::clock().monotonic();
  }
  g_slots_changed.notify_all();
  if (generation) *generation = built.generation;
  return built.value;
}

Json build_results_snapshot(const SnapshotOptions& options) { return build_fresh(options).value; }

namespace {

// ---- one lifter's row of the snapshot of every lifter -------------------------------
// A phone shows its athlete's row, and a change moves only a few rows: the
// row is the lifter's own entry and its place in its bucket. The places read
// only what the bucket order reads, made in one pass once per state; what the
// projection reads besides the lifter (the view context) is captured once per
// state, and again when it is older than kOutsideRecheckSeconds. A row is
// kept with everything it was made from, as the lifter list keeps its
// projections, and made again only when one of them changed. Everything here
// runs holding STATE_IO_LOCK.

using Places = std::unordered_map<std::string, std::int64_t>;  // competitor id -> place

struct RowBasis {
  std::uint64_t generation = 0;
  std::chrono::steady_clock::time_point captured{};
  std::shared_ptr<const core::CompetitorViewContext> context;
  core::CompetitorViewInputs inputs;
  std::uint64_t inputs_serial = 0;  // the same for as long as the inputs stay equal
  std::shared_ptr<const Places> places;  // made on first need
};

// A lifter's row and what it was made from.
struct KeptRow {
  std::uint64_t inputs_serial = 0;
  // The last state it was found current for: within one state nothing of
  // the lifter changes. Guarded by g_row_basis_lock.
  mutable std::uint64_t checked_generation = 0;
  std::string record;  // the stored record's text
  std::optional<std::string> discipline;
  std::vector<std::string> groups;
  std::string category;
  std::optional<std::int64_t> place;
  Json row;
  std::shared_ptr<const std::string> text;  // the row as an answer writes it
};

std::mutex g_row_basis_lock;
RowBasis g_row_basis;                                                      // guarded by g_row_basis_lock
std::unordered_map<std::string, std::shared_ptr<const KeptRow>> g_kept_rows;  // by id; guarded by g_row_basis_lock

// The place of every placed lifter in its bucket, as build_from_copy gives it.
Places every_place() {
  struct Member {
    rules::RankedLifter rank;
    const std::string* id;
  };
  std::unordered_map<std::string, std::vector<Member>> buckets;
  for (const auto& [id, competitor] : core::state().COMPETITORS) {
    Member member{ranked_lifter(competitor, Json(competitor.body_weight.value())), &competitor.id};
    member.rank.first_name = competitor.first_name;
    member.rank.last_name = competitor.last_name;
    buckets[bucket_key_of(competitor)].push_back(member);
  }
  Places places;
  for (auto& [key, members] : buckets) {
    std::stable_sort(members.begin(), members.end(),
                     [](const Member& a, const Member& b) { return rules::bucket_places_before(a.rank, b.rank); });
    std::int64_t place = 0;
    for (const Member& member : members) {
      if (rules::has_placing_result(member.rank)) places.emplace(*member.id, ++place);
    }
  }
  return places;
}

std::optional<std::int64_t> place_in(const Places& places, const std::string& id) {
  auto found = places.find(id);
  return found != places.end() ? std::optional<std::int64_t>(found->second) : std::nullopt;
}

std::optional<std::string> discipline_of(const core::CompetitorViewContext& context, const std::string& category_id) {
  auto found = context.category_disciplines.find(category_id);
  return found != context.category_disciplines.end() ? std::optional<std::string>(found->second) : std::nullopt;
}

std::string category_name_of(const std::string& category_id) {
  const auto& categories = core::state().CATEGORIES;
  auto stored = categories.find(category_id);
  return stored != categories.end() ? stored_text(stored->second, "name") : std::string();
}

std::string record_text(const core::Competitor& competitor) {
  std::string text;
  competitor.append_json(text);
  return text;
}

// The lifter's row made afresh, with what it was made from.
KeptRow make_row(const core::Competitor& competitor, const core::CompetitorViewContext& context,
                 std::optional<std::int64_t> place) {
  KeptRow made;
  made.record = record_text(competitor);
  made.discipline = discipline_of(context, competitor.category_id);
  made.groups = groups_of(context, competitor.id);
  made.category = category_name_of(competitor.category_id);
  made.place = place;
  Entry entry;
  made.row = make_entry(competitor, core::competitor_dict_for_view(competitor, context, std::nullopt, false),
                        made.groups, made.category, entry);
  if (place) made.row["place"] = *place;
  made.text = std::make_shared<const std::string>(util::dump_compact(made.row));
  return made;
}

void renew_row_basis();

// The basis of the state this thread sees, brought up to date. Called with
// STATE_IO_LOCK and g_row_basis_lock held.
RowBasis& current_row_basis() {
  static std::once_flag registered;
  std::call_once(registered, [] { core::on_release_stale_read_models(renew_row_basis); });
  const std::uint64_t generation = core::read_model_cache().generation();
  const auto now = util::clock().monotonic();
  RowBasis& basis = g_row_basis;
  const bool new_state = basis.generation != generation;
  if (new_state || !basis.context ||
      now - basis.captured >= std::chrono::duration<double>(kOutsideRecheckSeconds)) {
    basis.context = std::make_shared<const core::CompetitorViewContext>(core::capture_competitor_view_context());
    basis.captured = now;
    core::CompetitorViewInputs inputs = core::competitor_view_inputs(*basis.context);
    if (basis.inputs_serial == 0 || !(inputs == basis.inputs)) {
      basis.inputs = std::move(inputs);
      ++basis.inputs_serial;
    }
  }
  if (new_state) {
    basis.generation = generation;
    basis.places.reset();
  }
  if (!basis.places) basis.places = std::make_shared<const Places>(every_place());
  return basis;
}

// After a change, what the basis holds of the older state goes. When phones
// read rows of that state, the basis of the new one is made here too, by the
// thread that tidies after saves, rather than by the first phone of the burst
// of reads that follows the change's push.
void renew_row_basis() {
  std::shared_ptr<const core::CompetitorViewContext> stale_context;  // both freed after the locks
  std::shared_ptr<const Places> stale_places;
  {
    const std::uint64_t generation = core::read_model_cache().generation();
    std::lock_guard lock(g_row_basis_lock);
    if (g_row_basis.generation == generation) return;
    stale_context = std::move(g_row_basis.context);
    stale_places = std::move(g_row_basis.places);
  }
  if (!stale_context) return;  // no rows were read of the older state
  std::lock_guard state_lock(core::STATE_IO_LOCK);
  std::lock_guard lock(g_row_basis_lock);
  current_row_basis();
}

}  // namespace

namespace {

// The lifter's row, kept or made afresh; null when there is no such lifter.
std::shared_ptr<const KeptRow> row_locked(const std::string& competitor_id) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  const auto& competitors = core::state().COMPETITORS;
  const auto found = competitors.find(competitor_id);
  if (found == competitors.end()) return nullptr;
  const core::Competitor& competitor = found->second;
  // Inside a change nothing is kept: memory may hold what is never saved.
  if (core::thread_changes_state()) {
    const core::CompetitorViewContext context = core::capture_competitor_view_context();
    return std::make_shared<const KeptRow>(make_row(competitor, context, place_in(every_place(), competitor.id)));
  }

  std::lock_guard basis_lock(g_row_basis_lock);
  const RowBasis& basis = current_row_basis();
  const core::CompetitorViewContext& context = *basis.context;
  const std::optional<std::int64_t> place = place_in(*basis.places, competitor.id);
  std::shared_ptr<const KeptRow>& kept = g_kept_rows[competitor.id];
  if (kept && kept->inputs_serial == basis.inputs_serial && kept->checked_generation == basis.generation) return kept;
  if (kept && kept->inputs_serial == basis.inputs_serial && kept->place == place &&
      kept->groups == groups_of(context, competitor.id) && kept->category == category_name_of(competitor.category_id) &&
      kept->discipline == discipline_of(context, competitor.category_id) && kept->record == record_text(competitor)) {
    kept->checked_generation = basis.generation;
    return kept;
  }
  KeptRow made = make_row(competitor, context, place);
  std::shared_ptr<const KeptRow> row;
  if (core::competitor_projection_reusable(competitor, context)) {
    made.inputs_serial = basis.inputs_serial;
    made.checked_generation = basis.generation;
    kept = std::make_shared<const KeptRow>(std::move(made));
    row = kept;
  } else {
    kept.reset();
    row = std::make_shared<const KeptRow>(std::move(made));
  }
  // Rows of lifters no longer in the meet go once they outnumber the meet.
  if (g_kept_rows.size() > competitors.size() + 64) {
    std::erase_if(g_kept_rows, [&](const auto& entry) { return !competitors.contains(entry.first); });
  }
  return row;
}

}  // namespace

Json results_row_locked(const std::string& competitor_id) {
  const auto row = row_locked(competitor_id);
  return row ? row->row : Json(nullptr);
}

std::shared_ptr<const std::string> results_row_text_locked(const std::string& competitor_id) {
  static const auto kNone = std::make_shared<const std::string>("null");
  const auto row = row_locked(competitor_id);
  return row ? row->text : kNone;
}

namespace {

Json final_results_from(const Json& snapshot) {
  struct Row {
    rules::RankedLifter rank;
    std::string last_name;
    const Json* entry;
  };
  std::vector<Row> rows;
  for (const auto& entry : snapshot.at("flat_results")) {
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

}  // namespace

Json build_final_results() {
  SnapshotOptions options;
  options.status_filter = "official_only";
  return final_results_from(build_results_snapshot(options));
}

std::shared_ptr<const Json> shared_final_results() {
  static std::mutex lock;
  static std::weak_ptr<const Json> made_from;  // guarded by lock
  static std::shared_ptr<const Json> made;     // guarded by lock
  SnapshotOptions options;
  options.status_filter = "official_only";
  const std::shared_ptr<const Json> snapshot = shared_results_snapshot(options);
  {
    std::lock_guard guard(lock);
    if (made && made_from.lock() == snapshot) return made;
  }
  auto list = std::make_shared<const Json>(final_results_from(*snapshot));
  std::lock_guard guard(lock);
  made_from = snapshot;
  made = list;
  return list;
}

std::shared_ptr<const Json> shared_results_snapshot_locked(const SnapshotOptions& options,
                                                           std::unique_lock<std::recursive_mutex>& lock) {
  constexpr int kTries = 3;
  for (int attempt = 1;; ++attempt) {
    std::uint64_t generation = 0;
    std::shared_ptr<const Json> snapshot = shared_results_snapshot(options, &generation);
    if (!lock.owns_lock()) {
      core::lock_state_for_request();
      lock = std::unique_lock<std::recursive_mutex>(core::STATE_IO_LOCK, std::adopt_lock);
    }
    if (generation == core::read_model_cache().generation()) return snapshot;
    // A change came in between: holding the lock, the last try gets the
    // snapshot of this very state (built here when it must be).
    if (attempt == kTries) return shared_results_snapshot(options);
    lock.unlock();
  }
}

}  // namespace results
