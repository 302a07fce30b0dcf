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
#include "results/protocol.hpp"
#include "results/results.hpp"
#include "results/results_support.hpp"
#include "results/snapshot_build.hpp"
#include "results/snapshot_entry.hpp"
#include "rules/category_display.hpp"
#include "rules/ipf_gl.hpp"
#include "rules/result_ranking.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace results {
namespace {

constexpr std::size_t kOverallBest = 8;
constexpr std::size_t kListBest = 5;
// Past this many lifters the written list of every lifter is cut, so that a
// change of one lifter compresses again only the part that holds them.
constexpr std::size_t kEntriesPerPart = 64;

std::string scope_of(const std::optional<std::string>& status_filter, const std::string& configured) {
  if (!status_filter) return configured;
  const std::string scope = core::ascii_lower(core::trim_text(*status_filter));
  return scope == "all" || scope == "unofficial_only" ? scope : std::string("official_only");
}

bool in_scope(const core::Competitor& competitor, std::string_view scope) {
  if (scope == "unofficial_only") return !competitor.is_official;
  if (scope == "all") return true;
  return competitor.is_official;
}

}  // namespace

// The active lifter as the snapshot's summary reads it.
struct SnapshotActiveLifter {
  core::Competitor competitor;
  std::optional<std::string> lift_type;
  int attempt = 1;
  Json weight;
};

// ---- what a build reads of the meet, copied under STATE_IO_LOCK ------------------------
// The lock is held only while the copy is made; entries, ranking, the record
// and its text are made from the copy, so readers of the live state never
// wait for a build.

struct MeetCopy {
  std::uint64_t generation = 0;  // of the read models when copied
  std::string configured_scope;  // the publication's scope
  core::CompetitorViewContext context;
  std::vector<core::Competitor> competitors;  // every lifter, in table order
  std::unordered_map<std::string, std::string> category_names;  // id -> stored name
  Json publication;
  Json competition;
  std::size_t group_count = 0;
  std::optional<SnapshotActiveLifter> active;
  Json public_display;  // null unless copied
};

namespace {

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

}  // namespace

const std::vector<std::string>& groups_of(const core::CompetitorViewContext& context, const std::string& id) {
  static const std::vector<std::string> kNoGroups;
  auto memberships = context.competitor_groups.find(id);
  return memberships != context.competitor_groups.end() ? memberships->second : kNoGroups;
}

namespace {

// Holding STATE_IO_LOCK.
std::shared_ptr<MeetCopy> copy_meet(bool public_display, core::CompetitorViewContext context) {
  const core::State& s = core::state();
  auto copy = std::make_shared<MeetCopy>();
  copy->generation = core::read_model_cache().generation();
  copy->configured_scope = normalized_results_publication_scope();
  copy->competitors.reserve(s.COMPETITORS.size());
  for (const auto& [id, competitor] : s.COMPETITORS) copy->competitors.push_back(competitor);
  for (const auto& [id, category] : s.CATEGORIES) {
    std::string name = stored_text(category, "name");
    if (!name.empty()) copy->category_names.emplace(id, std::move(name));
  }
  copy->publication = current_results_publication_payload();
  copy->competition = competition_record();
  copy->group_count = s.GROUPS.size();
  if (s.ACTIVE_LIFTER_ID) {
    if (auto found = s.COMPETITORS.find(*s.ACTIVE_LIFTER_ID); found != s.COMPETITORS.end()) {
      SnapshotActiveLifter active{found->second, s.CURRENT_LIFT_TYPE, 1, nullptr};
      active.attempt = s.CURRENT_ATTEMPT >= 1 && s.CURRENT_ATTEMPT <= 3 ? s.CURRENT_ATTEMPT : 1;
      const auto lift = s.CURRENT_LIFT_TYPE ? core::lift_from_key(*s.CURRENT_LIFT_TYPE) : std::nullopt;
      if (lift) active.weight = flow::get_attempt_weight(active.competitor, *lift, active.attempt);
      copy->active = std::move(active);
    }
  }
  if (public_display) copy->public_display = public_display_locked();
  copy->context = std::move(context);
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

}  // namespace

SharedMeetCopy copy_meet_locked(bool public_display) {
  return copy_meet(public_display, core::capture_competitor_view_context());
}

std::uint64_t generation_of(const MeetCopy& meet) { return meet.generation; }

core::CompetitorViewInputs meet_view_inputs(const MeetCopy& meet) { return core::competitor_view_inputs(meet.context); }

// ---- entries kept between builds ------------------------------------------------------
// A light changes one lifter, yet a fresh snapshot projects every lifter.
// So each kind of snapshot (hidden or not) keeps the entry of every lifter
// with all it was made from: the stored record's text, whether it was
// hidden, its groups and category, and what every projection reads
// (competition type, media context, devices, club register). A lifter whose
// award picture comes from the award folder is made afresh every time.

struct SnapshotLifterInputs {
  std::string record;
  bool hidden = false;
  std::vector<std::string> group_ids;
  std::string category;  // discipline and name of the category
  friend bool operator==(const SnapshotLifterInputs&, const SnapshotLifterInputs&) = default;
};

struct KeptSnapshotEntry {
  SnapshotLifterInputs inputs;
  bool reusable = true;
  SnapshotEntry entry;
};

namespace {

struct EntryCache {
  core::CompetitorViewInputs shared_inputs;
  std::unordered_map<std::string, std::shared_ptr<const KeptSnapshotEntry>> lifters;
};

std::mutex g_entry_caches_lock;
std::shared_ptr<const EntryCache> g_entry_caches[2];  // without and with hiding; guarded by g_entry_caches_lock

bool only_in_upcoming_groups(const core::CompetitorViewContext& context, const std::vector<std::string>& group_ids) {
  if (group_ids.empty()) return false;
  return std::none_of(group_ids.begin(), group_ids.end(),
                      [&](const std::string& id) { return context.started_groups.contains(id); });
}

SnapshotLifterInputs inputs_of(const core::Competitor& competitor, const MeetCopy& meet, const std::vector<std::string>& group_ids,
                       bool hide) {
  const core::CompetitorViewContext& context = meet.context;
  SnapshotLifterInputs inputs;
  competitor.append_json(inputs.record);
  inputs.hidden = hide && context.hide_upcoming_enabled && only_in_upcoming_groups(context, group_ids);
  inputs.group_ids = group_ids;
  auto discipline = context.category_disciplines.find(competitor.category_id);
  if (discipline != context.category_disciplines.end()) inputs.category = discipline->second;
  inputs.category += '\n';
  inputs.category += category_name(meet, competitor.category_id);
  return inputs;
}

std::shared_ptr<const KeptSnapshotEntry> made_entry(const core::Competitor& competitor, const MeetCopy& meet,
                                                    const std::vector<std::string>& group_ids, bool hide,
                                                    SnapshotLifterInputs inputs) {
  auto fresh = std::make_shared<KeptSnapshotEntry>();
  fill_entry(competitor, core::competitor_dict_for_view(competitor, meet.context, std::nullopt, hide), group_ids,
             category_name(meet, competitor.category_id), fresh->entry);
  // The names the rank reads stay where they are from here on.
  fresh->entry.rank.first_name = fresh->entry.first_name;
  fresh->entry.rank.last_name = fresh->entry.last_name;
  fresh->reusable = core::media_services::award_candidates(competitor, meet.context.media_context_id).empty();
  fresh->inputs = std::move(inputs);
  return fresh;
}

}  // namespace

// ---- one snapshot -----------------------------------------------------------------------

struct ResultsSnapshot::Built {
  std::uint64_t generation = 0;
  core::CompetitorViewInputs shared_inputs;
  Json public_display;  // null: not part of the record
  std::string generated_at;
  Json publication;
  Json competition;
  Json summary;
  Json active_lifter;
  std::vector<std::shared_ptr<const KeptSnapshotEntry>> entries;  // flat_results order
  std::vector<std::optional<std::int64_t>> places;
  struct Bucket {
    std::string key;
    rules::BucketSortKey order;
    std::vector<std::size_t> members;  // indexes into the entries, in place order
    std::int64_t official = 0;
    std::int64_t finished = 0;
  };
  std::vector<Bucket> buckets;  // in bucket order
  std::vector<std::pair<const char*, std::vector<std::size_t>>> best;
  std::unordered_map<std::string, std::size_t> by_id;

  std::once_flag record_once;
  Json record;
  std::once_flag text_once;
  core::AnswerText text;

  const SnapshotEntry& entry(std::size_t index) const { return entries[index]->entry; }
  Json entry_record(std::size_t index) const {
    Json record = entry(index).record;
    if (places[index]) record["place"] = *places[index];
    return record;
  }
  void write_entry(std::string& out, std::size_t index) const {
    const SnapshotEntry& made = entry(index);
    if (made.head.empty()) {
      util::append_compact(out, entry_record(index));
      return;
    }
    out += made.head;
    if (places[index]) {
      util::append_json_int(out, *places[index]);
    } else {
      out += "null";
    }
    out += '}';
  }
  void write_list(std::string& out, const std::vector<std::size_t>& members) const {
    out += '[';
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) out += ',';
      write_entry(out, members[i]);
    }
    out += ']';
  }
  std::vector<std::size_t> podium(const Bucket& bucket) const {
    std::vector<std::size_t> top;
    for (std::size_t index : bucket.members) {
      if (places[index] && *places[index] <= 3) top.push_back(index);
    }
    return top;
  }

  template <class WriteEntry>
  void write_bucket(std::string& out, const Bucket& bucket, const WriteEntry& write_entry) const;
  Json bucket_record(const Bucket& bucket) const;
  Json best_lifters_record() const;
  Json make_record() const;
  // Appends the record's text; stamps and cuts at their places in `out`.
  void write(core::AnswerText& out, bool opening_brace) const;
  bool same_content(const Built& other) const;
};

namespace {

constexpr const char* kBucketHeader[] = {"category_id",           "category_label", "category_full_name", "competition_mode",
                                         "competition_mode_label", "discipline",     "result_value_label"};

}  // namespace

template <class WriteEntry>
void ResultsSnapshot::Built::write_bucket(std::string& out, const Bucket& bucket, const WriteEntry& write_entry) const {
  const auto write_members = [&](const std::vector<std::size_t>& members) {
    out += '[';
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) out += ',';
      write_entry(out, members[i]);
    }
    out += ']';
  };
  const Json& first = entry(bucket.members.front()).record;
  out += "{\"key\":";
  util::append_json_string(out, bucket.key);
  for (const char* key : kBucketHeader) {
    out += ",\"";
    out += key;
    out += "\":";
    util::append_compact(out, first[key]);
  }
  out += ",\"official_count\":";
  util::append_json_int(out, bucket.official);
  out += ",\"finished_count\":";
  util::append_json_int(out, bucket.finished);
  out += ",\"podium\":";
  write_members(podium(bucket));
  out += ",\"entries\":";
  write_members(bucket.members);
  out += '}';
}

Json ResultsSnapshot::Built::bucket_record(const Bucket& bucket) const {
  const Json& first = entry(bucket.members.front()).record;
  Json record = Json::object();
  record["key"] = bucket.key;
  for (const char* key : kBucketHeader) record[key] = first[key];
  record["official_count"] = bucket.official;
  record["finished_count"] = bucket.finished;
  Json podium_list = Json::array();
  for (std::size_t index : podium(bucket)) podium_list.push_back(entry_record(index));
  Json members = Json::array();
  for (std::size_t index : bucket.members) members.push_back(entry_record(index));
  record["podium"] = std::move(podium_list);
  record["entries"] = std::move(members);
  return record;
}

Json ResultsSnapshot::Built::best_lifters_record() const {
  Json best_lifters = Json::object();
  for (const auto& [name, list] : best) {
    Json lifters = Json::array();
    for (std::size_t index : list) lifters.push_back(entry_record(index));
    best_lifters[name] = std::move(lifters);
  }
  return best_lifters;
}

Json ResultsSnapshot::Built::make_record() const {
  Json category_results = Json::array();
  for (const auto& bucket : buckets) category_results.push_back(bucket_record(bucket));
  Json best_lifters = best_lifters_record();
  Json snapshot = Json::object();
  if (!public_display.is_null()) snapshot["public_display"] = public_display;
  snapshot["generated_at"] = generated_at;
  snapshot["publication"] = publication;
  snapshot["competition"] = competition;
  snapshot["summary"] = summary;
  snapshot["active_lifter"] = active_lifter;
  Json flat = Json::array();
  for (std::size_t i = 0; i < entries.size(); ++i) flat.push_back(entry_record(i));
  snapshot["flat_results"] = std::move(flat);
  snapshot["category_results"] = std::move(category_results);
  snapshot["best_lifters"] = std::move(best_lifters);
  return snapshot;
}

// What dump_compact writes of make_record(), written from the entries' own texts.
void ResultsSnapshot::Built::write(core::AnswerText& out, bool opening_brace) const {
  std::string& text = out.text;
  std::size_t size = 4096;
  for (const auto& kept : entries) size += 2 * (kept->entry.head.size() + 8);
  text.reserve(text.size() + size + size / 8);
  if (opening_brace) text += '{';
  if (!public_display.is_null()) {
    text += "\"public_display\":";
    util::append_compact(text, public_display);
    text += ',';
  }
  text += "\"generated_at\":";
  const std::size_t stamp = text.size();
  util::append_json_string(text, generated_at);
  out.stamps.emplace_back(stamp, text.size() - stamp);
  text += ",\"publication\":";
  util::append_compact(text, publication);
  text += ",\"competition\":";
  util::append_compact(text, competition);
  text += ",\"summary\":";
  util::append_compact(text, summary);
  text += ",\"active_lifter\":";
  util::append_compact(text, active_lifter);
  text += ",\"flat_results\":[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i % kEntriesPerPart == 0) out.cut();
    if (i > 0) text += ',';
    write_entry(text, i);
  }
  text += "],\"category_results\":[";
  for (std::size_t b = 0; b < buckets.size(); ++b) {
    out.cut();
    if (b > 0) text += ',';
    write_bucket(text, buckets[b], [this](std::string& into, std::size_t index) { write_entry(into, index); });
  }
  out.cut();
  text += "],\"best_lifters\":{";
  for (std::size_t i = 0; i < best.size(); ++i) {
    if (i > 0) text += ',';
    text += '"';
    text += best[i].first;
    text += "\":";
    write_list(text, best[i].second);
  }
  text += "}}";
}

bool ResultsSnapshot::Built::same_content(const Built& other) const {
  if (entries.size() != other.entries.size() || places != other.places || best != other.best) return false;
  if (buckets.size() != other.buckets.size()) return false;
  for (std::size_t b = 0; b < buckets.size(); ++b) {
    const Bucket& x = buckets[b];
    const Bucket& y = other.buckets[b];
    if (x.key != y.key || x.members != y.members || x.official != y.official || x.finished != y.finished) return false;
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const SnapshotEntry& x = entries[i]->entry;
    const SnapshotEntry& y = other.entries[i]->entry;
    if (entries[i] != other.entries[i] && (x.head != y.head || x.head.empty())) return false;
  }
  return public_display == other.public_display && publication == other.publication &&
         competition == other.competition && summary == other.summary && active_lifter == other.active_lifter;
}

ResultsSnapshot::ResultsSnapshot(std::unique_ptr<Built> built) : built_(std::move(built)) {}
ResultsSnapshot::~ResultsSnapshot() = default;

std::uint64_t ResultsSnapshot::generation() const { return built_->generation; }
const Json& ResultsSnapshot::publication() const { return built_->publication; }
const Json& ResultsSnapshot::competition() const { return built_->competition; }
const Json& ResultsSnapshot::summary() const { return built_->summary; }
const Json& ResultsSnapshot::public_display() const { return built_->public_display; }

const Json& ResultsSnapshot::record() const {
  std::call_once(built_->record_once, [this] { built_->record = built_->make_record(); });
  return built_->record;
}

const core::AnswerText& ResultsSnapshot::text() const {
  std::call_once(built_->text_once, [this] { built_->write(built_->text, true); });
  return built_->text;
}

void ResultsSnapshot::write_members(core::AnswerText& out) const { built_->write(out, false); }

bool ResultsSnapshot::same_content(const ResultsSnapshot& other) const { return built_->same_content(*other.built_); }

std::size_t ResultsSnapshot::entry_count() const { return built_->entries.size(); }
const Json& ResultsSnapshot::entry_record(std::size_t index) const { return built_->entry(index).record; }
const std::string& ResultsSnapshot::entry_head(std::size_t index) const { return built_->entry(index).head; }
const Json& ResultsSnapshot::entry_view(std::size_t index) const { return built_->entry(index).view; }
std::optional<std::int64_t> ResultsSnapshot::entry_place(std::size_t index) const { return built_->places[index]; }
std::shared_ptr<const void> ResultsSnapshot::entry_handle(std::size_t index) const { return built_->entries[index]; }
std::size_t ResultsSnapshot::bucket_count() const { return built_->buckets.size(); }
ResultsSnapshot::Bucket ResultsSnapshot::bucket(std::size_t index) const {
  const Built::Bucket& bucket = built_->buckets[index];
  return Bucket{bucket.key, bucket.members, bucket.official, bucket.finished};
}
std::vector<std::size_t> ResultsSnapshot::podium(std::size_t bucket_index) const {
  return built_->podium(built_->buckets[bucket_index]);
}
void ResultsSnapshot::write_bucket(std::string& out, std::size_t index,
                                   const std::function<void(std::string&, std::size_t)>& write_entry) const {
  built_->write_bucket(out, built_->buckets[index], write_entry);
}
Json ResultsSnapshot::bucket_record(std::size_t index) const { return built_->bucket_record(built_->buckets[index]); }
Json ResultsSnapshot::best_lifters_record() const { return built_->best_lifters_record(); }

const Json* ResultsSnapshot::view_of(const std::string& competitor_id) const {
  auto found = built_->by_id.find(competitor_id);
  return found != built_->by_id.end() ? &built_->entry(found->second).view : nullptr;
}

namespace {

// The snapshot from the copy; no lock is taken.
std::unique_ptr<ResultsSnapshot::Built> build_from_copy(const MeetCopy& meet, const SnapshotOptions& options) {
  const bool hide = options.hide_upcoming_sensitive_data;
  const std::string scope = scope_of(options.status_filter, meet.configured_scope);
  std::unordered_set<std::string> requested;
  for (const auto& id : options.group_ids) {
    std::string trimmed = core::trim_text(id);
    if (!trimmed.empty()) requested.insert(std::move(trimmed));
  }
  auto built = std::make_unique<ResultsSnapshot::Built>();
  built->generation = meet.generation;
  built->shared_inputs = core::competitor_view_inputs(meet.context);

  std::shared_ptr<const EntryCache> cache;
  {
    std::lock_guard lock(g_entry_caches_lock);
    cache = g_entry_caches[hide ? 1 : 0];
  }
  auto next = std::make_shared<EntryCache>();
  next->shared_inputs = built->shared_inputs;
  const bool same_shared = cache && cache->shared_inputs == built->shared_inputs;

  auto& entries = built->entries;
  auto& buckets = built->buckets;
  std::unordered_map<std::string, std::size_t> bucket_of;
  entries.reserve(meet.competitors.size());
  for (const core::Competitor& competitor : meet.competitors) {
    const auto& group_ids = groups_of(meet.context, competitor.id);
    const bool wanted =
        (requested.empty() ||
         std::any_of(group_ids.begin(), group_ids.end(), [&](const std::string& g) { return requested.contains(g); })) &&
        in_scope(competitor, scope);
    if (!wanted) continue;
    SnapshotLifterInputs inputs = inputs_of(competitor, meet, group_ids, hide);
    std::shared_ptr<const KeptSnapshotEntry> made;
    if (same_shared) {
      auto kept = cache->lifters.find(competitor.id);
      if (kept != cache->lifters.end() && kept->second->reusable && kept->second->inputs == inputs) made = kept->second;
    }
    if (!made) made = made_entry(competitor, meet, group_ids, hide, std::move(inputs));
    next->lifters.emplace(competitor.id, made);
    const SnapshotEntry& entry = made->entry;
    auto [at, added] = bucket_of.try_emplace(entry.bucket_key, buckets.size());
    if (added) {
      ResultsSnapshot::Built::Bucket bucket;
      bucket.key = entry.bucket_key;
      bucket.order = rules::results_bucket_sort_key(competitor.category_id,
                                                    rules::results_competition_mode(competitor.competition_mode));
      buckets.push_back(std::move(bucket));
    }
    buckets[at->second].members.push_back(entries.size());
    built->by_id.emplace(competitor.id, entries.size());
    entries.push_back(std::move(made));
  }
  // Lifters outside this scope keep their entries for the next build of another scope.
  if (same_shared) {
    for (const auto& [id, kept] : cache->lifters) next->lifters.emplace(id, kept);
  }
  {
    std::lock_guard lock(g_entry_caches_lock);
    g_entry_caches[hide ? 1 : 0] = std::move(next);
  }

  built->places.assign(entries.size(), std::nullopt);
  const auto rank = [&](std::size_t index) -> const rules::RankedLifter& { return entries[index]->entry.rank; };
  for (auto& bucket : buckets) {
    std::stable_sort(bucket.members.begin(), bucket.members.end(),
                     [&](std::size_t a, std::size_t b) { return rules::bucket_places_before(rank(a), rank(b)); });
    std::int64_t place = 0;
    for (std::size_t index : bucket.members) {
      const SnapshotEntry& entry = entries[index]->entry;
      bucket.official += entry.is_official ? 1 : 0;
      bucket.finished += entry.finished ? 1 : 0;
      if (entry.finished) built->places[index] = ++place;
    }
  }
  std::stable_sort(buckets.begin(), buckets.end(), [](const auto& a, const auto& b) { return a.order < b.order; });

  // Best lifters: official entries with a placing result, whatever the scope.
  std::vector<std::size_t> ranked;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i]->entry.is_official && entries[i]->entry.finished) ranked.push_back(i);
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [&](std::size_t a, std::size_t b) { return rules::gl_ranks_before(rank(a), rank(b)); });
  auto best_of = [&](std::size_t limit, auto&& wanted) {
    std::vector<std::size_t> list;
    for (std::size_t index : ranked) {
      if (list.size() >= limit) break;
      if (wanted(entries[index]->entry)) list.push_back(index);
    }
    return list;
  };
  built->best = {
      {"overall", best_of(kOverallBest, [](const SnapshotEntry&) { return true; })},
      {"women", best_of(kListBest, [](const SnapshotEntry& e) { return e.female; })},
      {"men", best_of(kListBest, [](const SnapshotEntry& e) { return !e.female; })},
      {"powerlifting", best_of(kListBest, [](const SnapshotEntry& e) { return e.discipline == "powerlifting"; })},
      {"bench_only", best_of(kListBest, [](const SnapshotEntry& e) { return e.discipline == "bench_only"; })},
  };

  std::int64_t official = 0;
  std::int64_t finished = 0;
  for (const auto& kept : entries) {
    official += kept->entry.is_official ? 1 : 0;
    finished += kept->entry.finished ? 1 : 0;
  }
  Json summary = Json::object();
  summary["total_competitors"] = entries.size();
  summary["official_competitors"] = official;
  summary["unofficial_competitors"] = static_cast<std::int64_t>(entries.size()) - official;
  summary["finished_competitors"] = finished;
  summary["category_count"] = buckets.size();
  summary["group_count"] = meet.group_count;

  if (options.with_public_display) built->public_display = meet.public_display;
  built->generated_at = util::current_iso_timestamp();
  built->publication = meet.publication;
  built->competition = meet.competition;
  built->summary = std::move(summary);
  built->active_lifter = active_lifter_summary(meet);
  return built;
}

std::shared_ptr<const ResultsSnapshot> made_from(const MeetCopy& meet, const SnapshotOptions& options) {
  return std::make_shared<const ResultsSnapshot>(build_from_copy(meet, options));
}

// ---- one snapshot per state, shared by every reader -------------------------------------
// Keyed by the kind of snapshot; a kept one serves while the read models'
// generation (raised by every save, load and invalidation) is the one it was
// copied at. What the projections read from outside the state file (the club
// register, the reference database, joined phones) is looked at again once
// it is older than kOutsideRecheckSeconds; an unchanged one is kept.

// How long a reader waits for a build to copy the meet before it looks
// whether it holds STATE_IO_LOCK itself.
constexpr std::chrono::milliseconds kCopyWait{20};

struct Slot {
  std::uint64_t generation = 0;
  core::CompetitorViewInputs shared_inputs;
  Json public_display;  // the resolution the value holds, when it holds one
  std::chrono::steady_clock::time_point checked{};
  std::shared_ptr<const ResultsSnapshot> value;
  bool building = false;
  bool copied = false;  // the running build no longer needs STATE_IO_LOCK
};

std::mutex g_slots_lock;
std::condition_variable g_slots_changed;
std::unordered_map<std::string, Slot> g_slots;  // guarded by g_slots_lock

// Snapshots of other kinds (a group's, an export's) than the screens' are
// kept in slots of their own only while there are fewer than this many.
constexpr std::size_t kMaxSlots = 32;

std::string slot_key(const SnapshotOptions& options) {
  // The scope as the build reads it: any other filter is the official results.
  std::string key = options.status_filter ? scope_of(options.status_filter, "") : "\x1f";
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

// Keeps a snapshot in its slot unless the slot holds a newer one. Holding g_slots_lock.
void keep_in_slot(Slot& slot, const std::shared_ptr<const ResultsSnapshot>& value,
                  const core::CompetitorViewInputs& shared_inputs, const Json& public_display) {
  if (slot.value && value->generation() < slot.generation) return;
  slot.generation = value->generation();
  slot.shared_inputs = shared_inputs;
  slot.public_display = public_display;
  slot.value = value;
  slot.checked = util::clock().monotonic();
}

// Takes STATE_IO_LOCK again behind a change.
void relock(std::unique_lock<std::recursive_mutex>& lock) {
  core::lock_state_for_request();
  lock = std::unique_lock<std::recursive_mutex>(core::STATE_IO_LOCK, std::adopt_lock);
}

struct SlotBuild {
  std::uint64_t generation = 0;
  core::CompetitorViewInputs shared_inputs;
  Json public_display;
  std::shared_ptr<const ResultsSnapshot> value;
};

// Copies under the lock and builds from the copy; `kept` (of the same key)
// is answered again when the state is the one it was built on and nothing
// outside changed. `copied` runs once the lock is given up; `also` in the
// hold of the lock the answer's state was read in.
SlotBuild build_shared(const SnapshotOptions& options, const Slot* kept, const std::function<void()>& copied,
                   const std::function<void()>& also) {
  std::shared_ptr<const MeetCopy> meet;
  {
    std::unique_lock<std::recursive_mutex> lock;
    relock(lock);  // behind a change: other reads run meanwhile
    core::CompetitorViewContext context = core::capture_competitor_view_context();
    const std::uint64_t generation = core::read_model_cache().generation();
    // The public display follows the clock too: a kept snapshot that holds
    // it is answered again only while it resolves the same.
    const bool display_holds = !options.with_public_display || (kept && kept->public_display == public_display_locked());
    if (kept && kept->value && kept->generation == generation && display_holds) {
      // The state is the one the kept snapshot was copied from: only what
      // the projections read from outside may have changed.
      lock.unlock();
      core::CompetitorViewInputs inputs = core::competitor_view_inputs(context);
      if (inputs == kept->shared_inputs && !also) {
        copied();
        return SlotBuild{generation, std::move(inputs), kept->public_display, kept->value};
      }
      relock(lock);
      if (inputs == kept->shared_inputs && core::read_model_cache().generation() == generation) {
        also();
        lock.unlock();
        copied();
        return SlotBuild{generation, std::move(inputs), kept->public_display, kept->value};
      }
      context = core::capture_competitor_view_context();
    }
    meet = copy_meet(options.with_public_display, std::move(context));
    if (also) also();
  }
  copied();
  SlotBuild built;
  built.value = made_from(*meet, options);
  built.generation = built.value->generation();
  built.shared_inputs = core::competitor_view_inputs(meet->context);
  built.public_display = meet->public_display;
  return built;
}

// A build of its own. A caller that holds STATE_IO_LOCK keeps holding it
// through the whole build.
std::shared_ptr<const ResultsSnapshot> build_unshared(const SnapshotOptions& options,
                                                      const std::function<void()>& also = {}) {
  std::shared_ptr<const MeetCopy> meet;
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    meet = copy_meet(options.with_public_display, core::capture_competitor_view_context());
    if (also) also();
  }
  return made_from(*meet, options);
}

}  // namespace

std::shared_ptr<const ResultsSnapshot> shared_snapshot(const SnapshotOptions& options, const std::function<void()>& also) {
  // Inside a change memory may hold what is not saved (nor ever will be):
  // such a build is never shared.
  if (core::thread_changes_state()) return build_unshared(options, also);
  const std::string key = slot_key(options);
  std::unique_lock lock(g_slots_lock);
  Slot* slot = &g_slots[key];
  for (;;) {
    const std::uint64_t current = core::read_model_cache().generation();
    if (slot->value && slot->generation == current &&
        util::clock().monotonic() - slot->checked < std::chrono::duration<double>(kOutsideRecheckSeconds)) {
      if (!also) return slot->value;
      // What the caller shows beside it is copied from the same state.
      const std::shared_ptr<const ResultsSnapshot> value = slot->value;
      lock.unlock();
      {
        std::unique_lock<std::recursive_mutex> state_lock;
        relock(state_lock);
        if (core::read_model_cache().generation() == value->generation()) {
          also();
          return value;
        }
      }
      lock.lock();
      slot = &g_slots[key];
      continue;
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
        return build_unshared(options, also);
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
    std::lock_guard relock_slots(g_slots_lock);
    g_slots[key].copied = true;
    g_slots_changed.notify_all();
  };
  SlotBuild built;
  try {
    built = build_shared(options, &kept, mark_copied, also);
  } catch (...) {
    lock.lock();
    g_slots[key].building = false;
    g_slots_changed.notify_all();
    throw;
  }
  lock.lock();
  slot = &g_slots[key];
  slot->building = false;
  keep_in_slot(*slot, built.value, built.shared_inputs, built.public_display);
  g_slots_changed.notify_all();
  return built.value;
}

std::shared_ptr<const ResultsSnapshot> snapshot_from(const SharedMeetCopy& meet,
                                                     const SnapshotOptions& options) {
  // Inside a change memory may hold what is not saved (nor ever will be), and
  // what it holds is not yet a generation of its own: built alone, shared
  // with nobody.
  if (core::thread_changes_state()) return made_from(*meet, options);
  const std::string key = slot_key(options);
  const core::CompetitorViewInputs inputs = core::competitor_view_inputs(meet->context);
  {
    std::lock_guard lock(g_slots_lock);
    const auto found = g_slots.find(key);
    if (found != g_slots.end()) {
      const Slot& slot = found->second;
      if (slot.value && slot.generation == meet->generation && slot.shared_inputs == inputs &&
          (!options.with_public_display || slot.public_display == meet->public_display)) {
        return slot.value;
      }
    }
  }
  std::shared_ptr<const ResultsSnapshot> value = made_from(*meet, options);
  std::lock_guard lock(g_slots_lock);
  if (!g_slots.contains(key) && g_slots.size() >= kMaxSlots) return value;
  keep_in_slot(g_slots[key], value, inputs, options.with_public_display ? meet->public_display : Json());
  return value;
}

std::shared_ptr<const Json> shared_results_snapshot(const SnapshotOptions& options, std::uint64_t* generation) {
  const std::shared_ptr<const ResultsSnapshot> snapshot = shared_snapshot(options);
  if (generation) *generation = snapshot->generation();
  return std::shared_ptr<const Json>(snapshot, &snapshot->record());
}

Json build_results_snapshot(const SnapshotOptions& options) {
  std::shared_ptr<const MeetCopy> meet;
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    meet = copy_meet(options.with_public_display, core::capture_competitor_view_context());
  }
  return build_from_copy(*meet, options)->make_record();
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

}  // namespace results
