#include "core/view/competitor_view.hpp"
#include "core/view/club_brand_source.hpp"
#include "core/view/record_status_source.hpp"

#include <array>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/devices/companion_relay.hpp"
#include "core/media/profile_media.hpp"
#include "core/media/replay_media.hpp"
#include "core/model/automation_config.hpp"
#include "core/model/defaults.hpp"
#include "core/model/globals.hpp"
#include "core/model/skip_flags.hpp"
#include "core/model/state.hpp"
#include "core/pipeline/push.hpp"
#include "core/pipeline/request_pipeline.hpp"
#include "core/store/state_file.hpp"
#include "rules/ipf_gl.hpp"
#include "util/memory.hpp"
#include "web/app.hpp"
#include "web/http.hpp"
#include "web/socketio.hpp"

namespace core {

using json = nlohmann::ordered_json;

namespace {

std::string text_of(const json& value) { return value.is_null() ? std::string() : value_text(value); }

std::string text_field(const json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it == object.end() ? std::string() : text_of(*it);
}

bool has_any_light(const Competitor& competitor) {
  for (const auto& lift : competitor.decisions) {
    for (const auto& row : lift) {
      for (const auto& light : row) {
        if (light) return true;
      }
    }
  }
  return false;
}

// What decides whether a group has started, read once under the lock.
struct GroupStartFacts {
  bool live = false;
  std::string active_group;
  std::unordered_set<std::string> completed;

  static GroupStartFacts read(const State& s) {
    GroupStartFacts facts;
    facts.live = view_services::normalized_competition_phase(s.COMPETITION_FLOW) == "competition_live";
    if (s.ACTIVE_GROUP_ID) facts.active_group = trim_text(*s.ACTIVE_GROUP_ID);
    const json& flow = s.COMPETITION_FLOW;
    if (flow.is_object()) {
      auto phases = flow.find("completed_group_phases");
      if (phases != flow.end() && phases->is_array()) {
        for (const auto& entry : *phases) {
          if (entry.is_object()) facts.completed.insert(trim_text(text_field(entry, "group_id")));
        }
      }
    }
    return facts;
  }

  // Caller holds STATE_IO_LOCK. `group` is null for an id that names no group.
  bool started(const State& s, std::string_view group_id, const Group* group) const {
    const std::string id = trim_text(group_id);
    if (id.empty()) return false;
    if (live && !active_group.empty() && id == active_group) return true;
    if (completed.contains(id)) return true;
    if (!group) return false;
    for (const auto& member : group->competitors) {
      auto it = s.COMPETITORS.find(member);
      if (it != s.COMPETITORS.end() && has_any_light(it->second)) return true;
    }
    return false;
  }
};

const Group* find_group(const State& s, std::string_view group_id) {
  auto it = s.GROUPS.find(std::string(group_id));
  return it == s.GROUPS.end() ? nullptr : &it->second;
}

// Adds a key that the map does not have yet, without searching the map (the
// projection adds a dozen keys to a map of fifty, for every lifter).
void append_new_key(json& object, std::string_view key, json value) {
  static_cast<json::object_t::Container&>(object.get_ref<json::object_t&>())
      .emplace_back(std::string(key), std::move(value));
}

std::string dump_view(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The value of a key the map is known to have.
json& existing(json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() ? *it : object[std::string(key)];
}

// Masks one stored row in place (see decision_row_for_view).
void mask_row(json& row, std::optional<int> own_slot) {
  if (!row.is_array() || row.size() != 3) {
    row = decision_row_for_view(row, own_slot);
    return;
  }
  if (!row[0].is_null() && !row[1].is_null() && !row[2].is_null()) return;
  for (int i = 0; i < 3; ++i) {
    if (!row[i].is_null() && !(own_slot && *own_slot == i)) row[i] = "submitted";
  }
}

bool mode_is_bench_only(std::string_view mode) { return ascii_lower(trim_text(mode)).ends_with("_bp"); }

constexpr std::array<std::string_view, 7> kPersonalFields{
    "suomisport_user_id",          "suomisport_licence_status",  "suomisport_licence_name",
    "suomisport_antidoping_status", "suomisport_antidoping_value", "signature",
    "mobile_device_id"};

}  // namespace

// ---- context --------------------------------------------------------------------

CompetitorViewContext capture_competitor_view_context() {
  std::lock_guard lock(STATE_IO_LOCK);
  const State& s = state();
  CompetitorViewContext context;
  context.competition_type = text_field(s.COMPETITION_INFO, "competition_type");
  for (const auto& [category_id, category] : s.CATEGORIES) {
    if (!category.is_object()) continue;
    auto discipline = category.find("discipline");
    if (discipline != category.end() && !discipline->is_null()) {
      context.category_disciplines.emplace(category_id, text_of(*discipline));
    }
  }
  if (s.COMPETITION_FLOW.is_object()) {
    auto flag = s.COMPETITION_FLOW.find("hide_upcoming_sensitive_data");
    context.hide_upcoming_enabled = flag != s.COMPETITION_FLOW.end() && value_truthy(*flag);
  }
  const GroupStartFacts facts = GroupStartFacts::read(s);
  for (const auto& [group_id, group] : s.GROUPS) {
    for (const auto& member : group.competitors) {
      auto& groups = context.competitor_groups[member];
      if (groups.empty() || groups.back() != group_id) groups.push_back(group_id);
    }
    if (facts.started(s, group_id, &group)) context.started_groups.insert(group_id);
  }
  context.media_context_id = media_context(s.COMPETITION_INFO, get_state_file().filename().string());
  context.record_status = view_services::capture_record_status_reader();
  return context;
}

// ---- projection ---------------------------------------------------------------------

json competitor_dict_with_gl(const Competitor& competitor, const CompetitorViewContext& context) {
  json view = competitor.to_dict();

  json clips = json::array();
  const json& stored_clips = *competitor.replay_clips;
  if (stored_clips.is_array()) {
    for (const auto& clip : stored_clips) {
      if (!view_services::current_clip(clip, competitor, context.media_context_id)) continue;
      json shown = clip;
      shown.erase("score_snapshot");
      clips.push_back(std::move(shown));
    }
  }
  existing(view, "replay_clips") = std::move(clips);

  const double best_bench = competitor.best_lift(Lift::bench);
  const double total = competitor.best_lift(Lift::squat) + best_bench + competitor.best_lift(Lift::deadlift);
  const std::string equipment = competitor.equipment.empty() ? "classic" : competitor.equipment;
  existing(view, "equipment") = equipment;

  double gl_points = 0.0;
  const double body_weight = competitor.body_weight.value();
  if (body_weight > 0.0) {
    auto discipline = context.category_disciplines.find(competitor.category_id);
    // A bench-only lifter is scored on the bench whatever the category says.
    const std::string competition_type =
        mode_is_bench_only(competitor.competition_mode) ? std::string("bench_only") : context.competition_type;
    try {
      gl_points = rules::calc_gl_from_context(
          body_weight, total, best_bench, competitor.gender, competition_type,
          discipline == context.category_disciplines.end() ? std::string_view() : std::string_view(discipline->second),
          equipment);
    } catch (const rules::GlError&) {
      // An unreadable gender must not fail the whole list: no points.
      gl_points = 0.0;
    }
  }
  append_new_key(view, "total", total);
  append_new_key(view, "gl_points", gl_points);
  append_new_key(view, "record_status", view_services::record_status_of(context.record_status.get(), competitor));
  append_new_key(view, "profile_image_url",
                 view_services::profile_media_url("competitor", competitor.id, competitor.profile_image_filename));
  append_new_key(view, "award_image_url",
                 view_services::competitor_award_image_url(competitor, context.media_context_id));

  json brand = view_services::club_brand(competitor.club_name);
  auto brand_value = [&brand](const char* key) {
    auto it = brand.find(key);
    return it != brand.end() ? std::move(*it) : json("");
  };
  existing(view, "club_name") = brand_value("club_name");
  for (const char* key : {"club_full_name", "club_city", "club_logo_url", "club_logo_status"}) {
    append_new_key(view, key, brand_value(key));
  }
  return view;
}

json competitor_dict_with_gl(const Competitor& competitor) {
  return competitor_dict_with_gl(competitor, capture_competitor_view_context());
}

json decision_row_for_view(const json& row, std::optional<int> own_slot) {
  json shown = json::array();
  for (std::size_t i = 0; i < 3; ++i) shown.push_back(row.is_array() && i < row.size() ? row[i] : json());
  const bool complete = !shown[0].is_null() && !shown[1].is_null() && !shown[2].is_null();
  if (complete) return shown;
  for (int i = 0; i < 3; ++i) {
    if (!shown[i].is_null() && !(own_slot && *own_slot == i)) shown[i] = "submitted";
  }
  return shown;
}

bool group_has_started(std::string_view group_id) {
  std::lock_guard lock(STATE_IO_LOCK);
  const State& s = state();
  return GroupStartFacts::read(s).started(s, group_id, find_group(s, group_id));
}

bool competitor_is_only_in_upcoming_groups(std::string_view competitor_id) {
  std::lock_guard lock(STATE_IO_LOCK);
  const State& s = state();
  const GroupStartFacts facts = GroupStartFacts::read(s);
  bool in_any = false;
  for (const auto& [group_id, group] : s.GROUPS) {
    bool member = false;
    for (const auto& id : group.competitors) member = member || id == competitor_id;
    if (!member) continue;
    in_any = true;
    if (facts.started(s, group_id, &group)) return false;
  }
  return in_any;
}

namespace {

bool only_in_upcoming_groups(const CompetitorViewContext& context, const std::string& competitor_id) {
  auto groups = context.competitor_groups.find(competitor_id);
  if (groups == context.competitor_groups.end() || groups->second.empty()) return false;
  for (const auto& group_id : groups->second) {
    if (context.started_groups.contains(group_id)) return false;
  }
  return true;
}

}  // namespace

json competitor_dict_for_view(const Competitor& competitor, const CompetitorViewContext& context,
                              std::optional<int> own_slot, bool hide_upcoming) {
  json view = competitor_dict_with_gl(competitor, context);

  // Skip flags are cleaned against the real lights, before the lights are masked.
  json& decisions = existing(view, "decisions");
  json& skipped = existing(view, "skipped_attempts");
  skipped = _normalized_legacy_skip_flags(decisions, skipped);
  if (decisions.is_object()) {
    for (auto& [lift, rows] : decisions.items()) {
      if (!rows.is_array()) continue;
      for (auto& row : rows) mask_row(row, own_slot);
    }
  }

  const bool hidden = hide_upcoming && context.hide_upcoming_enabled && only_in_upcoming_groups(context, competitor.id);
  if (hidden) {
    for (const char* key : {"body_weight", "squat_start", "bench_start", "deadlift_start", "gl_points"}) {
      existing(view, key) = nullptr;
    }
    json& attempts = existing(view, "attempts");
    if (!attempts.is_object()) attempts = json::object();
    for (auto lift : LIFT_KEYS) {
      const std::string key(lift);
      const std::size_t count = attempts.contains(key) && attempts[key].is_array() ? attempts[key].size() : 3;
      attempts[key] = json::array();
      for (std::size_t i = 0; i < count; ++i) attempts[key].push_back(nullptr);
    }
  }
  append_new_key(view, "upcoming_sensitive_data_hidden", hidden);
  return view;
}

json competitor_dict_for_view(const Competitor& competitor, std::optional<int> own_slot, bool hide_upcoming) {
  return competitor_dict_for_view(competitor, capture_competitor_view_context(), own_slot, hide_upcoming);
}

CompetitorViewInputs competitor_view_inputs(const CompetitorViewContext& context) {
  return CompetitorViewInputs{context.competition_type, context.media_context_id,
                              view_services::club_register_version(),
                              context.record_status ? context.record_status->version : std::string()};
}

bool competitor_projection_reusable(const Competitor& competitor, const CompetitorViewContext& context) {
  return replay_media::award_candidates(competitor, context.media_context_id).empty();
}

void redact_personal_competitor_fields(json& view) {
  if (!view.is_object()) return;
  for (auto key : kPersonalFields) {
    auto it = view.find(key);
    if (it != view.end()) *it = "";
  }
}

// ---- views of a request -----------------------------------------------------------

std::optional<int> request_judge_slot() {
  const web::Request* request = web::current_request();
  if (!request) return std::nullopt;
  const std::string role = trim_text(request->session.get_string("role"));
  if (role != "judge" && role != "judge_left" && role != "judge_main" && role != "judge_right") return std::nullopt;
  return view_services::resolve_judge_slot(request->session.get_string("username"), role);
}

CompetitorViewOptions competitor_request_view_options() {
  CompetitorViewOptions options;
  const web::Request* request = web::current_request();
  if (!request) return options;  // server-side use: the full view
  const std::string public_arg = ascii_lower(trim_text(request->arg("public").value_or("")));
  const bool public_view = public_arg == "1" || public_arg == "yes" || public_arg == "true";
  const bool logged_in = request->session.get_bool("logged_in");
  const std::string role = trim_text(request->session.get_string("role"));
  // Audience accounts drive public screens: they see what the public sees of persons.
  const bool staff = logged_in && !role.empty() && role != "audience";
  options.hide_upcoming_sensitive_data = public_view || !logged_in;
  options.own_judge_slot = request_judge_slot();
  options.redact_personal_data = public_view || !staff;
  return options;
}

json competitor_dict_for_request(const Competitor& competitor) {
  const CompetitorViewOptions options = competitor_request_view_options();
  json view = competitor_dict_for_view(competitor, options.own_judge_slot, options.hide_upcoming_sensitive_data);
  if (options.redact_personal_data) redact_personal_competitor_fields(view);
  return view;
}

json build_competitor_view_snapshot(const CompetitorViewOptions& options) {
  // One consistent copy under the lock; the projections are built without it.
  std::vector<Competitor> roster;
  CompetitorViewContext context;
  {
    std::lock_guard lock(STATE_IO_LOCK);
    context = capture_competitor_view_context();
    roster.reserve(state().COMPETITORS.size());
    for (const auto& [id, competitor] : state().COMPETITORS) roster.push_back(competitor);
  }
  json list = json::array();
  for (const auto& competitor : roster) {
    json view = competitor_dict_for_view(competitor, context, options.own_judge_slot,
                                         options.hide_upcoming_sensitive_data);
    if (options.redact_personal_data) redact_personal_competitor_fields(view);
    list.push_back(std::move(view));
  }
  return list;
}

namespace {

std::string competitor_list_key(const CompetitorViewOptions& options) {
  return read_model_key("api_competitors",
                        {options.own_judge_slot ? std::to_string(*options.own_judge_slot) : std::string("-"),
                         options.hide_upcoming_sensitive_data ? "hide" : "show",
                         options.redact_personal_data ? "redact" : "full"});
}

// A request that holds the state lock must not wait for a build that needs it.
bool request_holds_state_lock() {
  const web::Request* request = web::current_request();
  return request && request->has_flag(kStateLockAcquiredFlag);
}

ReadModelCache::Value cached_competitor_list(const CompetitorViewOptions& options) {
  return read_model_cache().get_or_build(
      competitor_list_key(options), [options] { return build_competitor_view_snapshot(options); },
      COMPETITOR_LIST_MAX_AGE_SECONDS, !request_holds_state_lock());
}

}  // namespace

ReadModelCache::Value cached_competitors_for_request() {
  return cached_competitor_list(competitor_request_view_options());
}

namespace {

// ---- the list text, put together lifter by lifter -------------------------------
// Every save empties the read models, and projecting a thousand lifters takes
// longer than the gap between back-to-back saves. So each kind of list keeps
// the text of every lifter's projection with all it was made from (the record
// as stored, its category's discipline, whether it is hidden, and the inputs
// shared by the whole list); a rebuild projects again only the lifters whose
// inputs changed. A lifter whose award address depends on files in the award
// folder is projected every time.

struct LifterText {
  std::string record;  // the stored text of the record it was made from
  std::optional<std::string> discipline;
  bool hidden = false;
  bool reusable = true;
  std::string text;  // the projection's JSON text
};

struct ListTexts {
  CompetitorViewInputs inputs;
  std::unordered_map<std::string, std::shared_ptr<const LifterText>> lifters;  // by competitor id
};

// Never held while STATE_IO_LOCK is taken, so a builder that already holds
// STATE_IO_LOCK cannot deadlock on it.
std::mutex g_list_texts_lock;
std::unordered_map<std::string, std::shared_ptr<const ListTexts>> g_list_texts;  // by list key

// The list text, and what it was made from in `made`.
std::string build_list_text(const CompetitorViewOptions& options, std::shared_ptr<const ListTexts>* made) {
  const std::string key = competitor_list_key(options);
  std::shared_ptr<const ListTexts> previous;
  {
    std::lock_guard lock(g_list_texts_lock);
    auto it = g_list_texts.find(key);
    if (it != g_list_texts.end()) previous = it->second;
  }

  struct Pending {
    std::size_t position;
    Competitor competitor;
    LifterText made;
  };
  auto next = std::make_shared<ListTexts>();
  std::vector<std::shared_ptr<const LifterText>> order;  // table order; null: to project
  std::vector<std::string> ids;
  std::vector<Pending> pending;
  CompetitorViewContext context;
  {
    // Compares what each projection reads with what its kept text was made
    // from; copies only the records to project again.
    lock_state_for_request();  // behind a change: other reads run meanwhile
    std::unique_lock lock(STATE_IO_LOCK, std::adopt_lock);
    context = capture_competitor_view_context();
    next->inputs = competitor_view_inputs(context);
    const bool same_inputs = previous && previous->inputs == next->inputs;
    const auto& competitors = state().COMPETITORS;
    ids.reserve(competitors.size());
    order.reserve(competitors.size());
    std::string record;
    for (const auto& [id, competitor] : competitors) {
      record.clear();
      competitor.append_json(record);
      std::optional<std::string> discipline;
      if (auto found = context.category_disciplines.find(competitor.category_id);
          found != context.category_disciplines.end()) {
        discipline = found->second;
      }
      const bool hidden = options.hide_upcoming_sensitive_data && context.hide_upcoming_enabled &&
                          only_in_upcoming_groups(context, competitor.id);
      ids.push_back(id);
      if (same_inputs) {
        auto kept = previous->lifters.find(id);
        if (kept != previous->lifters.end() && kept->second->reusable && kept->second->hidden == hidden &&
            kept->second->discipline == discipline && kept->second->record == record) {
          order.push_back(kept->second);
          continue;
        }
      }
      order.emplace_back();
      Pending p{order.size() - 1, competitor, LifterText{}};
      p.made.record = record;
      p.made.discipline = std::move(discipline);
      p.made.hidden = hidden;
      pending.push_back(std::move(p));
    }
  }

  for (auto& p : pending) {
    json view = competitor_dict_for_view(p.competitor, context, options.own_judge_slot,
                                         options.hide_upcoming_sensitive_data);
    if (options.redact_personal_data) redact_personal_competitor_fields(view);
    p.made.text = dump_view(view);
    p.made.reusable = competitor_projection_reusable(p.competitor, context);
    order[p.position] = std::make_shared<const LifterText>(std::move(p.made));
  }

  std::size_t size = 3;
  for (const auto& entry : order) size += entry->text.size() + 1;
  std::string text;
  text.reserve(size);
  text += '[';
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i > 0) text += ',';
    text += order[i]->text;
    next->lifters.emplace(std::move(ids[i]), std::move(order[i]));
  }
  text += "]\n";
  if (made != nullptr) *made = next;
  {
    std::lock_guard lock(g_list_texts_lock);
    g_list_texts[key] = std::move(next);
  }
  return text;
}

// ---- a kept list while nothing it was made from changed --------------------------
// Every change of the competition starts a new generation of the read models
// and so drops the list. What a list reads from outside the competition (the
// club register, the record statuses, joined phones, award pictures) is
// looked at again once the list is older than COMPETITOR_LIST_RECHECK_SECONDS:
// an unchanged list is kept, with its tag and gzip bytes, whatever other
// reads ran meanwhile.

struct ListBasis {
  std::weak_ptr<const json> value;
  std::shared_ptr<const ListTexts> made;
};

std::atomic<std::uint64_t> g_list_text_builds{0};
std::mutex g_list_basis_lock;
std::unordered_map<std::string, ListBasis> g_list_basis;  // by cache key; guarded by g_list_basis_lock

bool list_unchanged(const std::string& cache_key, const ReadModelCache::Value& value) {
  std::shared_ptr<const ListTexts> made;
  {
    std::lock_guard lock(g_list_basis_lock);
    auto basis = g_list_basis.find(cache_key);
    if (basis == g_list_basis.end() || basis->second.value.lock() != value) return false;
    made = basis->second.made;
  }
  // A lifter whose award picture comes from the award folder is made afresh.
  for (const auto& [id, lifter] : made->lifters) {
    if (!lifter->reusable) return false;
  }
  return competitor_view_inputs(capture_competitor_view_context()) == made->inputs;
}

}  // namespace

std::string build_competitor_list_text(const CompetitorViewOptions& options) { return build_list_text(options, nullptr); }

std::uint64_t competitor_list_text_builds() { return g_list_text_builds.load(); }

std::string build_competitor_list_text_in_full(const CompetitorViewOptions& options) {
  return dump_view(build_competitor_view_snapshot(options)) + '\n';
}

// Every save empties the cache, and the rebuild waits for the state lock,
// which back-to-back changes hold most of the time. While one caller waits
// for it the others get the list built last, as long as it holds every
// change already answered or pushed (the cache's published generation): a
// page that refreshes on "update_competitors" never gets a list older than
// the change it was told of.
ReadModelCache::Value cached_competitors_text_for_request() {
  const CompetitorViewOptions options = competitor_request_view_options();
  const std::string key = read_model_key(competitor_list_key(options), {"text"});
  std::shared_ptr<const ListTexts> made;
  const bool holds_lock = request_holds_state_lock();
  ReadModelCache::Value value = read_model_cache().get_or_build(
      key,
      // Invalid UTF-8 that came in from outside is replaced, never a failed list.
      [options, &made] {
        g_list_text_builds.fetch_add(1);
        return json(build_list_text(options, &made));
      },
      COMPETITOR_LIST_RECHECK_SECONDS,
      !holds_lock, /*serve_previous=*/true, [&key](const ReadModelCache::Value& kept) { return list_unchanged(key, kept); });
  const bool built = made != nullptr;
  if (built) {
    std::lock_guard lock(g_list_basis_lock);
    g_list_basis[key] = ListBasis{value, std::move(made)};
  }
  // Each build leaves megabytes of freed text (the previous list, its gzip,
  // the projections' scratch) in the allocator; under list load they add up
  // across worker threads.
  if (built && !holds_lock) util::trim_free_memory_now_and_then(1.0);
  return value;
}

void emit_competitors_update() {
  invalidate_read_models();
  std::int64_t revision = 0;
  std::size_t competitor_count = 0;
  {
    std::lock_guard lock(STATE_IO_LOCK);
    revision = ++state().COMPETITOR_UPDATE_REVISION;
    competitor_count = state().COMPETITORS.size();
  }
  emit_socket_event("update_competitors",
                    nlohmann::ordered_json{{"changed", true}, {"revision", revision}, {"competitor_count", competitor_count}});
  view_services::queue_companion_state_changed("competitors_updated");
}

// ---- neighbour services ---------------------------------------------------------------

namespace view_services {

namespace {

std::mutex g_club_brand_lock;
std::shared_ptr<const ClubBrandSource> g_club_brand_source;

std::shared_ptr<const ClubBrandSource> club_brand_source() {
  std::lock_guard lock(g_club_brand_lock);
  return g_club_brand_source;
}

}  // namespace

void install_club_brand_source(ClubBrandSource source) {
  std::lock_guard lock(g_club_brand_lock);
  if (source.brand) {
    g_club_brand_source = std::make_shared<const ClubBrandSource>(std::move(source));
  } else {
    g_club_brand_source.reset();
  }
}

std::string club_register_version() {
  auto source = club_brand_source();
  return source && source->version ? source->version() : std::string();
}

json club_brand(std::string_view club_name) {
  if (auto source = club_brand_source()) return source->brand(club_name);
  json brand = json::object();
  brand["club_name"] = std::string(club_name);
  brand["club_full_name"] = std::string(club_name);
  brand["club_city"] = "";
  brand["club_logo_url"] = "";
  brand["club_logo_status"] = "missing";
  return brand;
}

namespace {
std::mutex g_record_status_lock;
RecordStatusSource g_record_status_source;
}  // namespace

void install_record_status_source(RecordStatusSource source) {
  std::lock_guard lock(g_record_status_lock);
  g_record_status_source = std::move(source);
}

std::shared_ptr<const RecordStatusReader> capture_record_status_reader() {
  RecordStatusSource source;
  {
    std::lock_guard lock(g_record_status_lock);
    source = g_record_status_source;
  }
  if (!source) return nullptr;
  std::lock_guard state_lock(STATE_IO_LOCK);
  return source();
}

json neutral_record_status() {
  json status = json::object();
  status["attempts"] = json{{"squat", json::array()}, {"bench", json::array()}, {"deadlift", json::array()}};
  for (const char* flag : {"has_new_record", "has_unofficial_record_performance", "has_pending_total_record",
                           "has_pending_record_attempt", "has_unofficial_record_attempt", "has_new_total_record",
                           "has_pending_total_record_attempt", "has_unofficial_total_record_performance"}) {
    status[flag] = false;
  }
  return status;
}

json record_status_of(const RecordStatusReader* reader, const Competitor& competitor) {
  if (reader == nullptr || !reader->status) return neutral_record_status();
  return reader->status(competitor);
}

json record_attempt_of(const RecordStatusReader* reader, const Competitor& competitor, std::string_view lift_type,
                       int attempt) {
  if (reader == nullptr || !reader->attempt) return json(nullptr);
  return reader->attempt(competitor, lift_type, attempt);
}

void queue_companion_state_changed(std::string_view reason) {
  core::queue_companion_state_changed(std::string(reason));
}

std::optional<int> resolve_judge_slot(std::string_view username, std::string_view role) {
  static constexpr std::array<std::string_view, 3> kUsers{"judge1", "judge2", "judge3"};
  static constexpr std::array<std::string_view, 3> kRoles{"judge_left", "judge_main", "judge_right"};
  auto slot_of = [](const auto& names, std::string_view value) -> std::optional<int> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == value) return static_cast<int>(i);
    }
    return std::nullopt;
  };
  const std::string user = trim_text(username);
  if (auto slot = slot_of(kUsers, user)) return slot;
  if (auto slot = slot_of(kRoles, trim_text(role))) return slot;
  if (user.empty()) return std::nullopt;
  std::lock_guard lock(STATE_IO_LOCK);
  for (std::string_view status : {"confirmed", "asked", "planned"}) {
    for (const auto& assignment : state().JUDGE_ASSIGNMENTS) {
      if (!assignment.is_object() || trim_text(text_field(assignment, "username")) != user) continue;
      if (trim_text(text_field(assignment, "status")) != status) continue;
      if (auto slot = slot_of(kRoles, trim_text(text_field(assignment, "task_role")))) return slot;
    }
  }
  return std::nullopt;
}

std::string normalized_competition_phase(const json& flow) {
  // The given flow record (not necessarily the live one): a missing phase is "setup".
  const json* phase = json_field(flow, "competition_phase");
  return phase != nullptr && !phase->is_null() ? normalized_competition_phase_value(*phase) : std::string("setup");
}

bool current_clip(const json& clip, const Competitor& competitor, std::string_view media_context_id) {
  return replay_media::current_clip(clip, competitor, media_context_id);
}

std::string profile_media_url(std::string_view kind, std::string_view entity_id, std::string_view filename) {
  return _profile_media_url(kind, entity_id, filename);
}

std::string competitor_award_image_url(const Competitor& competitor, std::string_view media_context_id) {
  return _competitor_award_image_url(competitor, media_context_id);
}

}  // namespace view_services

}  // namespace core
