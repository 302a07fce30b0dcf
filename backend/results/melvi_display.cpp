// The legacy Melvi display's snapshot of the meet and the loaders' preview of
// the next attempt at the platform. Both are public polls answered from the
// read-model cache; neither changes anything.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/engine/engine.hpp"
#include "core/model/globals.hpp"
#include "core/model/read_model_cache.hpp"
#include "core/pipeline/kept_answer.hpp"
#include "core/model/state.hpp"
#include "core/view/competitor_view.hpp"
#include "flow/flow_services.hpp"
#include "flow/staging.hpp"
#include "results/presentation.hpp"
#include "results/results.hpp"
#include "results/results_support.hpp"
#include "results/snapshot_build.hpp"
#include "util/json.hpp"
#include "web/app.hpp"
#include "web/http.hpp"

namespace results {
namespace {

// Keys of the rack settings that build_loading_preview copies from the competitor's view into the
// target; one the view lacks is sent as null, so the screen finds all six keys whenever there is a
// target.
constexpr const char* kRackKeys[] = {"squat_rack",   "squat_rack_mode", "bench_rack",
                                     "bench_safety", "bench_handoff",   "bench_blocks_cm"};
// Stands for "no place in the order" in both sort keys. lot_order keeps real lots below it, so
// lifters without a lot or a listed group sort after the others.
constexpr std::int64_t kLast = 99999;
constexpr const char* kNoGroup = "Ei ryhmää";

// A lot that is missing, stored as text, zero, negative or 99999 and above gives kLast. A fraction
// is cut, so 12.7 sorts as 12.
std::int64_t lot_order(const Json& row) {
  const Json* lot = core::json_field(row, "lot_no");
  if (lot == nullptr || !lot->is_number()) return kLast;
  const double value = lot->get<double>();
  // Written as a negated comparison so that NaN also ends up as kLast. The upper bound is tested
  // before the cast, which keeps the conversion to an integer within range.
  if (!(value > 0) || value >= static_cast<double>(kLast)) return kLast;
  return static_cast<std::int64_t>(value);
}

// One lifter's record with its sort keys taken out beforehand, so that the comparison in
// melvi_from does not search the JSON each time.
struct Row {
  Json record;
  std::int64_t group_position = kLast;
  std::int64_t lot = kLast;
  std::string name;
};

// What the display shows beside the results, copied under STATE_IO_LOCK in
// the hold the results were copied in.
struct MelviFacts {
  // Holds just the groups of the current order, while group_names holds them all. A lifter whose
  // group is outside the order therefore still shows its name but sorts last.
  std::unordered_map<std::string, std::int64_t> position;  // group id -> place in the current group order
  std::unordered_map<std::string, std::string> group_names;  // every group
  Json info;
  Json staging;
  Json active;
  Json flow;
  // Compares all the fields, which is how build_display_answer learns that a kept text still
  // holds. A field added here joins the comparison by itself.
  bool operator==(const MelviFacts&) const = default;
};

// Holding STATE_IO_LOCK.
MelviFacts copy_melvi_facts() {
  const core::State& s = core::state();
  MelviFacts facts;
  const std::vector<std::string> order = flow::current_group_order();
  // emplace leaves an existing entry alone, so an id listed twice keeps its first place.
  for (std::size_t i = 0; i < order.size(); ++i) facts.position.emplace(order[i], static_cast<std::int64_t>(i));
  for (const auto& [id, group] : s.GROUPS) facts.group_names.emplace(id, group.name);
  facts.info = Json::object();
  for (const char* key : {"name", "organizer", "date", "location"}) facts.info[key] = stored_text(s.COMPETITION_INFO, key);
  facts.staging = flow::build_staging_payload();
  facts.active = flow::_active_state_payload_single_source();
  facts.flow = Json::object();
  facts.flow["break_context"] = flow::normalized_break_context();
  facts.flow["competition_phase"] = flow::normalized_competition_phase();
  return facts;
}

// The competition mode is not passed on here; melvi_from filters by it afterwards. A public
// request also asks the snapshot to hide the upcoming data.
SnapshotOptions snapshot_options_of(const MelviOptions& options) {
  SnapshotOptions snapshot_options;
  snapshot_options.status_filter = options.status_filter;
  snapshot_options.hide_upcoming_sensitive_data = options.is_public;
  snapshot_options.group_ids = options.group_ids;
  return snapshot_options;
}

// The Melvi snapshot of the results and the facts copied with them; no lock is taken.
Json melvi_from(const ResultsSnapshot& results, MelviFacts facts, const MelviOptions& options) {
  const Json& snapshot = results.record();
  // A draft publication is not shown to the public.
  const bool withheld = options.is_public && core::json_field_text(snapshot["publication"], "status") == "draft";
  // No mode, a blank one and "all" each leave the rows unfiltered; any other text must equal the
  // row's competition_mode exactly.
  const std::string mode = options.mode ? core::trim_text(*options.mode) : std::string();

  std::vector<Row> rows;
  std::unordered_set<std::string> hidden_ids;
  for (const auto& found : snapshot["flat_results"]) {
    if (!mode.empty() && mode != "all" && core::json_field_text(found, "competition_mode") != mode) continue;
    const std::string id = core::json_field_text(found, "id");
    const Json* view = results.view_of(id);
    if (view == nullptr) continue;
    // A copy, because the snapshot is read-only here and the view's keys are about to be laid over
    // the record. A key the view lacks becomes null.
    Json entry = found;
    for (const char* key : kEntryViewKeys) entry[key] = view->value(key, Json());
    // Remembered for the staging list further down, which comes from the facts and so has not been
    // through the snapshot's hiding.
    if (view->value("upcoming_sensitive_data_hidden", false)) hidden_ids.insert(id);
    entry["mn"] = view->value("mn", Json());
    Row row;
    std::string group_name = kNoGroup;
    bool named = false;
    // The smallest place among the groups decides the order, but the first known id decides the
    // name. With A at 0 and B at 1, a lifter in [B, A] sorts at 0 and is shown under B's name.
    for (const auto& group_id : entry.value("group_ids", Json::array())) {
      const std::string gid = core::value_text(group_id);
      if (auto at = facts.position.find(gid); at != facts.position.end()) {
        row.group_position = std::min(row.group_position, at->second);
      }
      auto group = facts.group_names.find(gid);
      if (!named && group != facts.group_names.end()) {
        group_name = group->second;
        named = true;
      }
    }
    entry["group_name"] = group_name;
    row.lot = lot_order(entry);
    row.name = core::json_field_text(entry, "name");
    // Moved last, since the lot and the name are read from the entry just before.
    row.record = std::move(entry);
    rows.push_back(std::move(row));
  }
  // Orders by group place, then lot, then the name's bytes. Lifters equal in all three keep the
  // snapshot's order because the sort is stable. write_display sorts by the same keys and must be
  // changed together with this.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.group_position != b.group_position) return a.group_position < b.group_position;
    if (a.lot != b.lot) return a.lot < b.lot;
    return a.name < b.name;
  });

  Json staging = std::move(facts.staging);
  if (options.is_public && staging.contains("lifters") && staging["lifters"].is_array()) {
    // The keys stay and their values become null, so a hidden lifter still stands in the queue in
    // the same form as the others.
    for (auto& lifter : staging["lifters"]) {
      if (!hidden_ids.contains(core::json_field_text(lifter, "id"))) continue;
      lifter["next_weight"] = nullptr;
      lifter["body_weight"] = nullptr;
    }
  }
  Json list = Json::array();
  // A withheld publication empties the rows alone; info, staging, active and flow are still
  // answered.
  if (!withheld) {
    for (auto& row : rows) list.push_back(std::move(row.record));
  }
  Json answer = Json::object();
  answer["info"] = std::move(facts.info);
  answer["rows"] = std::move(list);
  answer["staging"] = std::move(staging);
  answer["active"] = std::move(facts.active);
  answer["flow"] = std::move(facts.flow);
  return answer;
}

// ---- the public display written from its rows' kept texts ------------------------------
// Each row's text, but for its group's name, is kept with the snapshot entry
// it was made from; a build orders the rows and writes them. The text is
// always the one melvi_snapshot's record is written as.

struct DisplayRowParts {
  std::string head;  // up to and with "place":
  std::string tail;  // the projection's keys and mn after the place
  std::int64_t lot = kLast;
  std::string name;
  // Kept as ids, not as a name or a place, because groups can be renamed or reordered while the
  // entry stays the same; write_display looks them up at each build.
  std::vector<std::string> group_ids;
  std::string id;
  bool hidden = false;
};

// Makes the parts of one row that depend on its own entry and view. The place and the group name
// are left out, and write_display puts them in at each build.
std::shared_ptr<const DisplayRowParts> make_display_row(const ResultsSnapshot& results, std::size_t index) {
  auto parts = std::make_shared<DisplayRowParts>();
  const Json& record = results.entry_record(index);
  const Json& view = results.entry_view(index);
  parts->head = results.entry_head(index);
  if (parts->head.empty()) {  // never: the place is the record's last key
    // Cuts the closing "null}" (five characters) off the dumped record. A record ending in
    // "place":null} then ends in "place": and is ready for the number.
    std::string text = util::dump_compact(record);
    parts->head = text.substr(0, text.size() - std::string_view("null}").size());
  }
  // Follows the order in which melvi_from adds the keys: the projection's, then mn, then
  // group_name, which write_display appends. Changing one side alone would make the two texts
  // differ.
  for (const char* key : kEntryViewKeys) {
    parts->tail += ",\"";
    parts->tail += key;
    parts->tail += "\":";
    util::append_compact(parts->tail, view.value(key, Json()));
  }
  parts->tail += ",\"mn\":";
  util::append_compact(parts->tail, view.value("mn", Json()));
  parts->lot = lot_order(record);
  parts->name = core::json_field_text(record, "name");
  for (const auto& group_id : record.value("group_ids", Json::array())) parts->group_ids.push_back(core::value_text(group_id));
  parts->id = core::json_field_text(record, "id");
  parts->hidden = view.value("upcoming_sensitive_data_hidden", false);
  return parts;
}

KeptEntryParts<DisplayRowParts> g_display_rows;

// Takes the facts by value because it blanks weights in the staging list. build_display_answer
// keeps its own unblanked copy as the basis; were that one altered, it would no longer equal
// freshly copied facts and the text would be written again at each look.
core::AnswerText write_display(const ResultsSnapshot& results, MelviFacts facts) {
  const std::size_t count = results.entry_count();
  const std::vector<std::shared_ptr<const DisplayRowParts>> rows = g_display_rows.of(results, make_display_row);
  // Sorting moves these small records with an index into the kept rows, so the rows themselves
  // stay shared and untouched.
  struct Placed {
    std::size_t index;
    std::int64_t group_position = kLast;
    std::string group_name;
  };
  std::vector<Placed> placed;
  placed.reserve(count);
  std::unordered_set<std::string> hidden_ids;
  for (std::size_t i = 0; i < count; ++i) {
    const DisplayRowParts& row = *rows[i];
    if (row.hidden) hidden_ids.insert(row.id);
    Placed at{i, kLast, kNoGroup};
    bool named = false;
    // The same choice of place and name as in melvi_from: smallest place, first known name. Both
    // loops have to stay alike.
    for (const auto& gid : row.group_ids) {
      if (auto position = facts.position.find(gid); position != facts.position.end()) {
        at.group_position = std::min(at.group_position, position->second);
      }
      auto group = facts.group_names.find(gid);
      if (!named && group != facts.group_names.end()) {
        at.group_name = group->second;
        named = true;
      }
    }
    placed.push_back(std::move(at));
  }
  std::stable_sort(placed.begin(), placed.end(), [&](const Placed& a, const Placed& b) {
    if (a.group_position != b.group_position) return a.group_position < b.group_position;
    const DisplayRowParts& x = *rows[a.index];
    const DisplayRowParts& y = *rows[b.index];
    if (x.lot != y.lot) return x.lot < y.lot;
    return x.name < y.name;
  });
  Json& staging = facts.staging;
  if (staging.contains("lifters") && staging["lifters"].is_array()) {
    for (auto& lifter : staging["lifters"]) {
      if (!hidden_ids.contains(core::json_field_text(lifter, "id"))) continue;
      lifter["next_weight"] = nullptr;
      lifter["body_weight"] = nullptr;
    }
  }
  // A draft publication is not shown to the public.
  const bool withheld = core::json_field_text(results.publication(), "status") == "draft";

  core::AnswerText out;
  std::string& text = out.text;
  // An estimate to avoid regrowing the string: 64 KiB for the parts around the rows and 64 bytes
  // per row for place, group name and punctuation. A longer text still fits, as the string grows.
  std::size_t size = 64 * 1024;
  for (const auto& row : rows) size += row->head.size() + row->tail.size() + 64;
  text.reserve(size);
  text += "{\"info\":";
  util::append_compact(text, facts.info);
  text += ",\"rows\":[";
  if (!withheld) {
    for (std::size_t i = 0; i < placed.size(); ++i) {
      // Cuts before rows 0, 64, 128 and so on, counted in display order. It comes ahead of the
      // comma, so at row 64 the text so far ends with the closing brace of row 63.
      if (i % 64 == 0) out.cut();
      if (i > 0) text += ',';
      const DisplayRowParts& row = *rows[placed[i].index];
      text += row.head;
      // Read from this snapshot at each build and not from the kept parts; a lifter without a
      // place gets null.
      const auto place = results.entry_place(placed[i].index);
      if (place) {
        util::append_json_int(text, *place);
      } else {
        text += "null";
      }
      text += row.tail;
      text += ",\"group_name\":";
      util::append_json_string(text, placed[i].group_name);
      text += '}';
    }
  }
  out.cut();
  text += "],\"staging\":";
  util::append_compact(text, staging);
  text += ",\"active\":";
  util::append_compact(text, facts.active);
  text += ",\"flow\":";
  util::append_compact(text, facts.flow);
  text += "}\n";
  return out;
}

// What a kept display was made from.
struct MelviBasis {
  // Weak, so that a kept screen does not hold an old snapshot in memory. Once it has expired,
  // lock() gives null, which differs from the current snapshot and leads to a new text.
  std::weak_ptr<const ResultsSnapshot> results;
  MelviFacts facts;
};

// The public display: every lifter, upcoming data hidden, every group and mode.
core::KeptScreen::Build build_display_answer(const std::shared_ptr<const void>& kept_basis) {
  const auto* kept = static_cast<const MelviBasis*>(kept_basis.get());
  const MelviOptions options;
  auto basis = std::make_shared<MelviBasis>();
  // The callback copies the facts while the results are being copied, so both describe the same
  // moment of the meet.
  const std::shared_ptr<const ResultsSnapshot> results =
      shared_snapshot(snapshot_options_of(options), [&basis] { basis->facts = copy_melvi_facts(); });
  basis->results = results;
  core::KeptScreen::Build build;
  build.generation = results->generation();
  // The text is left unset when the snapshot is the same object and the facts are equal. The
  // pointer is compared first, so the facts are compared in full only when the snapshot has not
  // changed.
  if (kept == nullptr || kept->results.lock() != results || !(kept->facts == basis->facts)) {
    build.text = write_display(*results, basis->facts);
  }
  build.basis = std::move(basis);
  return build;
}

core::KeptScreen::Build build_preview_answer(const std::shared_ptr<const void>&) {
  core::KeptScreen::Build build;
  Json preview;
  // The generation is returned by the same call that runs the build, which ties the number to the
  // state the preview was read from. The kept basis is not used, so this text is made anew each
  // time.
  build.generation = core::copy_under_state_lock([&preview] { preview = build_loading_preview(); });
  build.text = core::AnswerText{core::answer_text(preview), {}, {}};
  return build;
}

// Both are built again after every change of the meet, and looked at every
// two seconds for what the display reads outside it (the clock of the
// declaration windows, the club register).
constexpr double kDisplayRecheckSeconds = 2.0;

web::Response melvi_display(web::Request& request) {
  // Created at the first request and shared by all later ones, so the polling screens are answered
  // from one kept text.
  static core::KeptScreen screen(build_display_answer, kDisplayRecheckSeconds);
  return screen.respond(request);
}

web::Response loading_preview(web::Request& request) {
  static core::KeptScreen screen(build_preview_answer, kDisplayRecheckSeconds);
  return screen.respond(request);
}

}  // namespace

Json melvi_snapshot(const MelviOptions& options) {
  MelviFacts facts;
  // The meet and the facts are copied in one hold of the lock, so the rows and the staging agree.
  // The snapshot is worked out from the copy after the lock is released, and the facts are then
  // moved into the answer.
  SharedMeetCopy meet;
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    meet = copy_meet_locked();
    facts = copy_melvi_facts();
  }
  return melvi_from(*snapshot_from(meet, snapshot_options_of(options)), std::move(facts), options);
}

// Describes the first lifter of the staging queue. An empty queue, or an id that no longer has a
// competitor, gives a null target.
Json build_loading_preview() {
  std::lock_guard lock(core::STATE_IO_LOCK);
  const core::State& s = core::state();
  const Json staging = flow::build_staging_payload();
  const Json* lifters = core::json_field(staging, "lifters");
  if (lifters == nullptr || !lifters->is_array() || lifters->empty()) return Json{{"target", nullptr}};
  const Json& queued = lifters->front();
  auto found = s.COMPETITORS.find(core::json_field_text(queued, "id"));
  if (found == s.COMPETITORS.end()) return Json{{"target", nullptr}};
  const core::Competitor& competitor = found->second;
  const Json view = core::competitor_dict_for_view(competitor, std::nullopt, true);

  const std::string lift_type = core::json_field_text(queued, "next_lift_type");
  const Json* next = core::json_field(queued, "next_attempt");
  // Zero stands for an unknown attempt. It fails the range test below, so the weight then stays
  // null and ready stays false.
  const std::int64_t attempt = next != nullptr && next->is_number() ? next->get<std::int64_t>() : 0;
  Json weight = nullptr;
  const Json* attempts = core::json_field(view, "attempts");
  const Json* list = attempts != nullptr && attempts->is_object() ? core::json_field(*attempts, lift_type.c_str()) : nullptr;
  // Attempts count from 1 and the list from 0: attempt 2 reads index 1. With three attempts
  // stored, attempt 4 falls outside and the weight stays null.
  if (list != nullptr && list->is_array() && attempt >= 1 && static_cast<std::int64_t>(list->size()) >= attempt) {
    const Json& declared = (*list)[static_cast<std::size_t>(attempt - 1)];
    if (declared.is_number()) weight = declared;
  }
  // The same key has to be used in called_attempts. For id "a1", a squat and attempt 2 it is
  // "a1:squat:2".
  const std::string key = competitor.id + ":" + lift_type + ":" + std::to_string(attempt);
  bool ready = false;
  const Json* called = core::json_field(s.COMPETITION_FLOW, "called_attempts");
  const Json* entry = called != nullptr && called->is_object() ? core::json_field(*called, key.c_str()) : nullptr;
  // Ready means called at the weight that is declared now. An attempt called at 200 and then
  // raised to 205 turns ready back to false until the entry holds 205.
  if (entry != nullptr && entry->is_object() && weight.is_number()) {
    const Json* at_call = core::json_field(*entry, "weight");
    ready = at_call != nullptr && at_call->is_number() && at_call->get<double>() == weight.get<double>();
  }
  std::string plate_mode = stored_text(s.COMPETITION_INFO, "plate_mode");
  if (plate_mode.empty()) plate_mode = "25";

  Json target = Json::object();
  target["key"] = key;
  target["name"] = competitor.first_name + " " + competitor.last_name;
  target["lift_type"] = lift_type;
  target["attempt"] = attempt;
  // Moved only after ready has been worked out, because that comparison reads the weight.
  target["weight"] = std::move(weight);
  target["pending"] = queued.value("next_weight_is_pending", false);
  target["ready"] = ready;
  target["plate_mode"] = plate_mode;
  for (const char* rack : kRackKeys) target[rack] = view.value(rack, Json());
  return Json{{"target", std::move(target)}};
}

// Neither route asks for a login, so whatever the two builders write is public. The staff's
// version of the snapshot must not be served through them.
void register_legacy_display(core::Engine& engine) {
  web::App& app = engine.app();
  constexpr const char* kDisplay = "a display screen at the venue, which has no login";
  app.route("GET", "/api/melvi_display", web::unguarded(kDisplay, melvi_display), web::RouteOptions{"melvi_display"});
  app.route("GET", "/api/loading_preview", web::unguarded(kDisplay, loading_preview),
            web::RouteOptions{"loading_preview"});
}

}  // namespace results
