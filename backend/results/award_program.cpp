// The award programme (the official results of the awarded groups, frozen
// when it is prepared), the positions of the ceremony, the preparation of a
// session and the award display payload the screens receive.
#include <algorithm>
#include <mutex>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/model/defaults.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/store/award_session.hpp"
#include "core/store/state_file.hpp"
#include "core/view/competitor_view.hpp"
#include "results/results.hpp"
#include "results/results_support.hpp"
#include "results/snapshot_build.hpp"
#include "util/time.hpp"
#include "web/errors.hpp"

namespace results {
namespace {

// Shared by the final overview and award_results_of: the reduced results must hold at least as
// many leading categories as the overview shows.
constexpr std::size_t kOverviewCategories = 8;

const Json& member_or_null(const Json& object, const char* key) {
  // Static, so that the reference returned for a missing key stays valid after the call. A found
  // value is a reference into the object, which must outlive its use.
  static const Json null_value;
  const Json* value = core::json_field(object, key);
  return value != nullptr ? *value : null_value;
}

// The programme's groups when it has any.
const Json* program_groups(const Json& program) {
  const Json* groups = core::json_field(program, "groups");
  // A missing, wrongly typed or empty list gives nullptr alike, so callers need one test for "no
  // programme". The pointer reads into the programme passed in.
  return groups != nullptr && groups->is_array() && !groups->empty() ? groups : nullptr;
}

std::size_t category_key_count(const Json& group) {
  const Json* keys = core::json_field(group, "category_keys");
  return keys != nullptr && keys->is_array() ? keys->size() : 0;
}

std::string source_state_filename() {
  std::string name = stored_text(core::state().COMPETITION_INFO, "state_filename");
  return name.empty() ? core::get_state_file().filename().string() : name;
}

// A snapshot entry as the award screens show it: the club's short name and
// brand, and the category place under the name the screens read.
Json award_row(const Json& entry) {
  Json row = entry;
  // The snapshot's club_name serves as the short name. It is kept under its own key because the
  // brand fields written below may replace club_name.
  const std::string short_name = stored_text(entry, "club_name");
  row["club_short_name"] = short_name;
  // A lifter without a club skips the brand lookup and gets empty brand texts instead.
  if (short_name.empty()) {
    for (const char* key : {"club_name", "club_full_name", "club_city", "club_logo_url"}) row[key] = "";
    row["club_logo_status"] = "missing";
  } else {
    const Json brand = core::view_services::club_brand(short_name);
    for (auto it = brand.begin(); it != brand.end(); ++it) row[it.key()] = it.value();
  }
  row["gl_points_category_place"] = member_or_null(entry, "place");
  return row;
}

Json award_rows(const Json& entries) {
  Json rows = Json::array();
  if (!entries.is_array()) return rows;
  for (const Json& entry : entries) rows.push_back(award_row(entry));
  return rows;
}

Json award_category(const Json& bucket) {
  Json category = bucket;
  for (const char* key : {"entries", "podium"}) {
    // The test matters because indexing a missing key would add it, and the category would then
    // gain an empty list it never had.
    if (category.contains(key)) category[key] = award_rows(category[key]);
  }
  return category;
}

Json award_best_lifters(const Json& best_lifters) {
  Json lists = Json::object();
  if (!best_lifters.is_object()) return lists;
  for (auto it = best_lifters.begin(); it != best_lifters.end(); ++it) lists[it.key()] = award_rows(it.value());
  return lists;
}

}  // namespace

// Keeps the caller's order and the first of any duplicates, and drops nulls, blanks and ids that
// are not groups of the meet: with groups A and B, ["B", " A ", "B", "X"] gives B, A. Anything but
// an array gives an empty order. build_award_program calls this while holding STATE_IO_LOCK, so
// that lock must allow its own thread to take it again.
std::vector<std::string> normalized_award_group_order(const Json& values) {
  std::vector<std::string> order;
  if (!values.is_array()) return order;
  std::lock_guard lock(core::STATE_IO_LOCK);
  const auto& groups = core::state().GROUPS;
  for (const Json& value : values) {
    if (value.is_null()) continue;
    std::string id = core::trim_text(core::value_text(value));
    if (id.empty() || !groups.contains(id)) continue;
    if (std::find(order.begin(), order.end(), id) == order.end()) order.push_back(std::move(id));
  }
  return order;
}

// Ranks the chosen groups once, by official results only, and copies the outcome into a
// self-contained programme, so later changes of the meet do not alter it. The lock is held
// throughout, so the order, the ranking and the group records describe the same state.
Json build_award_program(const Json& group_order) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  const std::vector<std::string> order = normalized_award_group_order(group_order);
  if (order.empty()) throw web::DomainError(400, "Valitse palkintojenjakoon vähintään yksi kilpailuryhmä.");
  SnapshotOptions options;
  options.status_filter = "official_only";
  options.group_ids = order;
  Json snapshot = build_results_snapshot(options);
  const core::State& s = core::state();

  // Category keys already given to a group. A category with lifters in several groups is awarded
  // once, with the first of them in the ceremony order: if A and B share one and A comes first,
  // only A lists it, and B may end up with no keys.
  std::unordered_set<std::string> taken;
  Json groups = Json::array();
  for (const std::string& id : order) {
    // The lookup cannot miss: the order holds only ids found in GROUPS, and the lock has been held
    // since.
    const core::Group& group = s.GROUPS.at(id);
    const std::unordered_set<std::string> members(group.competitors.begin(), group.competitors.end());
    auto is_member = [&](const Json& entry) { return members.contains(stored_text(entry, "id")); };
    std::int64_t competitors = 0;
    std::int64_t finished = 0;
    // Counts the group's members that appear in the official results, so a member without an entry
    // there is left out of competitor_count too.
    for (const Json& entry : snapshot["flat_results"]) {
      if (!is_member(entry)) continue;
      ++competitors;
      // A lifter without a total (a bomb-out) has no placing result and is not finished.
      if (entry.value("finished", false)) ++finished;
    }
    Json keys = Json::array();
    for (const Json& bucket : snapshot["category_results"]) {
      const std::string key = stored_text(bucket, "key");
      if (taken.contains(key)) continue;
      const Json& entries = bucket["entries"];
      if (std::any_of(entries.begin(), entries.end(), is_member)) {
        taken.insert(key);
        keys.push_back(key);
      }
    }
    Json record = Json::object();
    record["group_id"] = group.id;
    record["group_name"] = group.name;
    record["discipline"] = group.discipline;
    record["competitor_count"] = competitors;
    record["finished_count"] = finished;
    record["category_keys"] = std::move(keys);
    groups.push_back(std::move(record));
  }

  Json program = Json::object();
  program["generated_at"] = util::current_iso_timestamp();
  program["source_state_filename"] = source_state_filename();
  // From here on the parts are moved out of the snapshot, so this must stay after the loop that
  // reads its flat and category results.
  Json competition = std::move(snapshot["competition"]);
  competition["organizer"] = stored_text(s.COMPETITION_INFO, "organizer");
  program["competition"] = std::move(competition);
  program["summary"] = std::move(snapshot["summary"]);
  program["category_results"] = std::move(snapshot["category_results"]);
  program["best_lifters"] = std::move(snapshot["best_lifters"]);
  program["groups"] = std::move(groups);
  return program;
}

// Lists the ceremony's stops in order, group by group. A group without categories still gets one
// stop, so it can be shown: groups with 2, 0 and 1 keys give (0,0), (0,1), (1,0), (2,0).
std::vector<AwardPosition> award_program_positions(const Json& program) {
  std::vector<AwardPosition> positions;
  const Json* groups = program_groups(program);
  if (groups == nullptr) return positions;
  for (std::size_t g = 0; g < groups->size(); ++g) {
    const std::size_t keys = category_key_count((*groups)[g]);
    for (std::size_t c = 0; c < std::max<std::size_t>(keys, 1); ++c) {
      positions.push_back({static_cast<std::int64_t>(g), static_cast<std::int64_t>(c)});
    }
  }
  return positions;
}

// Finds the first group listing exactly this key. A programme from build_award_program lists a key
// under one group at most, so the position is unambiguous there.
std::optional<AwardPosition> award_program_position_for_category(const Json& program, std::string_view category_key) {
  const Json* groups = program_groups(program);
  if (groups == nullptr) return std::nullopt;
  for (std::size_t g = 0; g < groups->size(); ++g) {
    const Json* keys = core::json_field((*groups)[g], "category_keys");
    if (keys == nullptr || !keys->is_array()) continue;
    for (std::size_t c = 0; c < keys->size(); ++c) {
      if (core::value_text((*keys)[c]) == category_key) {
        return AwardPosition{static_cast<std::int64_t>(g), static_cast<std::int64_t>(c)};
      }
    }
  }
  return std::nullopt;
}

Json prepare_award_session(const Json& group_order, std::string_view status, const std::string& by_user) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  Json program = build_award_program(group_order);  // refuses before anything changes
  // Starts from the current session, so fields not written below carry over from it.
  Json session = core::normalized_award_session_payload();
  const std::string now = util::current_iso_timestamp();
  session["session_id"] = core::new_uuid4();
  session["status"] = core::normalized_award_session_status(Json(std::string(status)));
  session["mode"] = "category_podium";
  session["group_order"] = normalized_award_group_order(group_order);
  session["program"] = std::move(program);
  session["created_at"] = now;
  session["updated_at"] = now;
  session["updated_by"] = by_user;
  // Must follow the assignment of the programme, because the position is resolved against that
  // programme's groups.
  core::set_award_program_position(session, 0, 0);
  // Only the state in memory is replaced here; this function does not call save_state.
  core::state().AWARD_SESSION = session;
  return core::normalized_award_session(session);
}

// Exact opposite of the test by which award_display_payload_from picks the programme as its
// source. The two must change together: callers pass null results when this is false, and a
// mismatch would leave the display without categories.
bool award_display_needs_results(const Json& session) {
  const Json* program = core::json_field(session, "program");
  if (program == nullptr) return true;
  const Json* program_buckets = core::json_field(*program, "category_results");
  return program_groups(*program) == nullptr || program_buckets == nullptr || !program_buckets->is_array();
}

Json award_display_payload_from(Json session, const Json& official_results, const Json& publication) {
  // The programme is taken out of the session so that the payload does not carry all its buckets.
  // It stays in this local, which the pointers and references below read until the end.
  Json program = std::move(session["program"]);
  session.erase("program");
  const Json* groups = program_groups(program);
  const Json* program_buckets = core::json_field(program, "category_results");

  // Read in place: the buckets of a whole meet are megabytes.
  const Json& source = groups != nullptr && program_buckets != nullptr && program_buckets->is_array() ? program
                                                                                                      : official_results;
  const Json& competition = member_or_null(source, "competition");
  const Json& summary = member_or_null(source, "summary");
  const Json& buckets = member_or_null(source, "category_results");
  const Json& best_lifters = member_or_null(source, "best_lifters");

  Json active_group;
  if (groups != nullptr) {
    // The position is set again on this copy, so the key shown is the one
    // there (the position reads only the programme's groups).
    session["program"] = Json{{"groups", *groups}};
    // Both indexes are read again after this call rather than before it, since the call may change
    // them. The lookup of the active group relies on it leaving a group index within the list.
    core::set_award_program_position(session, session["current_group_index"].get<std::int64_t>(),
                                     session["current_category_index"].get<std::int64_t>());
    // The groups pointer reads the local programme, not this temporary copy, so it remains valid.
    session.erase("program");
    active_group = (*groups)[static_cast<std::size_t>(session["current_group_index"].get<std::int64_t>())];
  }

  const Json* shown = nullptr;
  const std::string wanted = session["category_key"].get<std::string>();
  if (buckets.is_array()) {
    for (const Json& bucket : buckets) {
      if (stored_text(bucket, "key") == wanted) {
        shown = &bucket;
        break;
      }
    }
    // With no matching bucket the first one is shown. Only an empty key is then replaced in the
    // session by the key of the bucket shown; a key that matched nothing stays as it was.
    if (shown == nullptr && !buckets.empty()) shown = &buckets.front();
  }
  if (wanted.empty() && shown != nullptr) session["category_key"] = stored_text(*shown, "key");

  const std::string mode = session["mode"].get<std::string>();
  Json focus = Json::object();
  focus["mode"] = mode;
  if (mode == "best_lifters") {
    focus["best_lifters"] = award_best_lifters(best_lifters);
  } else if (mode == "final_overview") {
    Json categories = Json::array();
    if (buckets.is_array()) {
      for (std::size_t i = 0; i < buckets.size() && i < kOverviewCategories; ++i) {
        categories.push_back(award_category(buckets[i]));
      }
    }
    Json overview = Json::object();
    overview["best_lifters"] = award_best_lifters(best_lifters);
    overview["categories"] = std::move(categories);
    overview["summary"] = summary;
    focus["overview"] = std::move(overview);
  } else {
    // Each mode other than the two above shows a single category, or null when there are no
    // buckets at all.
    focus["category"] = shown != nullptr ? award_category(*shown) : Json();
  }

  // Flattens the two indexes into one running number from 0: with groups of 2 and 1 categories,
  // group 1, category 0 is position 2 of 3. Without a programme the list is empty, and both
  // position_index and position_count are 0.
  const std::vector<AwardPosition> positions = award_program_positions(program);
  const AwardPosition here{session["current_group_index"].get<std::int64_t>(),
                           session["current_category_index"].get<std::int64_t>()};
  const auto at = std::find(positions.begin(), positions.end(), here);
  Json summary_of_program = Json::object();
  summary_of_program["active_group"] = active_group;
  summary_of_program["group_index"] = here.group_index;
  summary_of_program["group_count"] = groups != nullptr ? groups->size() : 0;
  summary_of_program["category_index"] = here.category_index;
  // A group without categories reports 0 here although it takes up one position.
  summary_of_program["category_count"] = active_group.is_null() ? 0 : category_key_count(active_group);
  summary_of_program["position_index"] = at != positions.end() ? at - positions.begin() : 0;
  summary_of_program["position_count"] = positions.size();
  summary_of_program["prepared_at"] = member_or_null(program, "generated_at");

  Json payload = Json::object();
  payload["generated_at"] = util::current_iso_timestamp();
  // Preview and closed sessions are sent as not visible. This has to be read before the session is
  // moved into the payload below.
  payload["visible"] = session["status"] == "live";
  payload["publication"] = publication;
  payload["competition"] = competition;
  payload["session"] = std::move(session);
  payload["program"] = std::move(summary_of_program);
  payload["focus"] = std::move(focus);
  return payload;
}

// Writes out only the buckets the display can need: the leading ones for the overview and the
// wanted one wherever it ranks. With 12 buckets and the 11th wanted, nine are written. The
// original order is kept, so the front bucket is still the meet's first category when the display
// falls back to it.
Json award_results_of(const ResultsSnapshot& official, const Json& session) {
  const std::string wanted = stored_text(session, "category_key");
  Json buckets = Json::array();
  for (std::size_t b = 0; b < official.bucket_count(); ++b) {
    if (b < kOverviewCategories || official.bucket(b).key == wanted) buckets.push_back(official.bucket_record(b));
  }
  Json results = Json::object();
  results["competition"] = official.competition();
  results["summary"] = official.summary();
  results["category_results"] = std::move(buckets);
  results["best_lifters"] = official.best_lifters_record();
  return results;
}

Json build_award_display_payload() {
  // One hold covers the session, the ranking and the publication, so the payload never mixes two
  // states of the meet.
  std::lock_guard lock(core::STATE_IO_LOCK);
  Json session = core::normalized_award_session_payload();
  Json official = nullptr;
  // Copying and ranking the meet is skipped when the prepared programme already carries its own
  // results; the null passed on instead is then not read.
  if (award_display_needs_results(session)) {
    SnapshotOptions options;
    options.status_filter = "official_only";
    official = award_results_of(*snapshot_from(copy_meet_locked(), options), session);
  }
  return award_display_payload_from(std::move(session), official, current_results_publication_payload());
}

}  // namespace results
