// The tactical third attempt: eligibility, the per-lifter change record, the
// checks of a change, the lock at the call, the order floor and the tactics
// an athlete and the officials see.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <iostream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/model/values.hpp"
#include "core/store/error_log.hpp"
#include "flow/attempt_changes.hpp"
#include "flow/declarations.hpp"
#include "flow/flow_services.hpp"
#include "flow/flow_support.hpp"
#include "flow/lift_sequence.hpp"
#include "flow/meet_facts.hpp"
#include "reference/reference_data.hpp"
#include "rules/attempt_changes.hpp"
#include "rules/lifting_order.hpp"
#include "util/time.hpp"

namespace flow {

using core::state;

namespace {

// Only apply_third_attempt_change enforces this cap, dropping entries from the front, so the
// oldest go first.
constexpr std::size_t kHistoryLimit = 10;

// Text for the refusal messages: 200 becomes "200.0". snprintf cuts an oversized value to the
// buffer instead of writing past it.
std::string one_decimal(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// Trimmed and lowercased, with classic_pl for a blank mode, so that lifters stored as " Classic_PL
// " and "" land in the same ranking in rank_tactics_peers_of.
std::string mode_of(const core::Competitor& competitor) {
  const std::string mode = core::ascii_lower(core::trim_text(competitor.competition_mode));
  return mode.empty() ? std::string("classic_pl") : mode;
}

// The length test has to come first: on a mode shorter than three characters size() - 3 wraps
// round and compare throws.
bool bench_only_mode(const core::Competitor& competitor) {
  const std::string mode = mode_of(competitor);
  return mode.size() >= 3 && mode.compare(mode.size() - 3, 3, "_bp") == 0;
}

// The trim also removes the joining space when one of the two names is empty.
std::string full_name(const core::Competitor& competitor) {
  return core::trim_text(competitor.first_name + " " + competitor.last_name);
}

// Zero, negative and NaN weights all become null, which in the records and payloads means that no
// weight is declared.
Json nullable_weight(double weight) { return weight > 0 ? Json(weight) : Json(nullptr); }

// One decimal, which takes off the binary noise of summed weights: 612.4999999 becomes 612.5.
double rounded(double value) { return std::round(value * 10.0) / 10.0; }

// Points into the live state, so the pointer is good only while that entry stays in COMPETITORS.
// Null for an unknown id.
const core::Competitor* competitor_by_id(std::string_view id) {
  const auto& competitors = state().COMPETITORS;
  auto found = competitors.find(std::string(id));
  return found == competitors.end() ? nullptr : &found->second;
}

bool has(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// "17:deadlift" for lifter 17. The reading and the creating path both build the key here and so
// meet at the same record.
std::string change_key(std::string_view competitor_id, std::string_view lift_type) {
  return std::string(competitor_id) + ":" + std::string(lift_type);
}

// Writes to the flow record: a missing or non-object map is replaced by an empty one. Code that
// must leave the state as it is reads through stored_change_record instead.
Json& change_registry() {
  Json& flow = flow_record_object();
  Json& map = flow["third_attempt_changes"];
  if (!map.is_object()) map = Json::object();
  return map;
}

// The stored record without making one (null when none).
const Json* stored_change_record(std::string_view competitor_id, std::string_view lift_type) {
  const Json* map = core::json_field(state().COMPETITION_FLOW, "third_attempt_changes");
  if (map == nullptr || !map->is_object()) return nullptr;
  const Json* record = core::json_field(*map, change_key(competitor_id, lift_type).c_str());
  // A value of another JSON type counts as no record, in line with
  // ensure_third_attempt_change_state, which replaces such a value with a new object.
  return record != nullptr && record->is_object() ? record : nullptr;
}

// A new record holds null in locked_at, so null, an empty string and a missing key all mean open.
// Any other value locks.
bool record_locked(const Json* record) {
  if (record == nullptr) return false;
  const Json* locked = core::json_field(*record, "locked_at");
  return locked != nullptr && !locked->is_null() && !(locked->is_string() && locked->get<std::string>().empty());
}

// A missing record, a missing key and a value that gives no integer all count as zero changes.
std::int64_t changes_used_of(const Json* record) {
  if (record == nullptr) return 0;
  const Json* used = core::json_field(*record, "changes_used");
  return used == nullptr ? 0 : json_to_int(*used).value_or(0);
}

std::optional<core::Lift> lift_of(std::string_view lift_type) { return core::lift_from_key(std::string(lift_type)); }

double third_weight(const core::Competitor& competitor, core::Lift lift) {
  return get_attempt_weight(competitor, lift, 3);
}

}  // namespace

std::string _mobile_sport_for_competitor(const core::Competitor& competitor) {
  return bench_only_mode(competitor) ? "bench_only" : "powerlifting";
}

// The text explains the answer in both cases: validate_third_attempt_change returns it as the
// refusal, and the tactics payload shows it either way. Bench is open only in a mode ending in
// "_bp" and deadlift only in the other modes; a squat falls through to the last refusal.
std::pair<bool, std::string> third_attempt_change_eligibility(const core::Competitor& competitor,
                                                              std::string_view lift_type) {
  const bool bench_only = bench_only_mode(competitor);
  if (lift_type == "deadlift" && !bench_only) return {true, "Voimanoston kolmas maastanosto"};
  if (lift_type == "bench" && bench_only) return {true, "Erillisen penkkikilpailun kolmas yritys"};
  if (lift_type == "bench") {
    return {false, "Voimanostokilpailun kolmatta penkkipunnerrusta ei voi muuttaa ilmoittamisen jälkeen."};
  }
  return {false, "Tähän nostoon ei kuulu kolmannen yrityksen taktisia painonmuutoksia."};
}

// Prefers the active group if it lists the lifter for this lift, then the earliest such group in
// the lift's order, then simply the first membership. No value comes back only when the lifter has
// no group listing. build_third_attempt_tactics calls this with STATE_IO_LOCK already held, so
// that lock has to be re-entrant.
std::optional<std::string> group_for_competitor_lift(std::string_view competitor_id, std::string_view lift_type) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  const auto facts = meet_facts();
  const std::string id = core::trim_text(competitor_id);
  const std::vector<std::string>* memberships = facts->groups_listing(id);
  if (memberships == nullptr) return std::nullopt;
  const std::string active = state().ACTIVE_GROUP_ID.value_or("");
  if (!active.empty() && has(*memberships, active) && has(facts->active_competitors(active, lift_type), id)) {
    return active;
  }
  // The first of the lift's groups that lists the lifter among its active ones.
  const std::string* first = nullptr;
  std::size_t first_position = 0;
  for (const auto& gid : *memberships) {
    const auto position = facts->position_in_lift(lift_type, gid);
    // Groups outside the lift's order are skipped. On equal positions the earlier membership
    // stays: with positions 4, 2, 2 the second group wins. The position is compared before the
    // list search, so a group that cannot win costs no search.
    if (!position || (first != nullptr && *position >= first_position)) continue;
    if (!has(facts->active_competitors(gid, lift_type), id)) continue;
    first = &gid;
    first_position = *position;
  }
  if (first != nullptr) return *first;
  // The lifter is not among the active ones of any of these groups for the lift; callers still get
  // a group to work with.
  return memberships->front();
}

// Finds or creates the record and completes its missing keys. The reference points into the flow
// record, where ordered_json keeps object members in a vector: creating another lifter's record
// can move this one, so don't hold the reference across such a call.
Json& ensure_third_attempt_change_state(const core::Competitor& competitor, std::string_view lift_type) {
  Json& registry = change_registry();
  Json& record = registry[change_key(competitor.id, lift_type)];
  if (!record.is_object()) record = Json::object();
  const auto lift = lift_of(lift_type);
  const double third = lift ? third_weight(competitor, *lift) : 0.0;
  // Only absent keys are set, and a key holding null counts as present. Repeated calls therefore
  // leave the used changes, the history and a lock untouched.
  const auto fill = [&](const char* key, Json value) {
    if (!record.contains(key)) record[key] = std::move(value);
  };
  fill("competitor_id", competitor.id);
  fill("lift_type", std::string(lift_type));
  fill("group_id", group_for_competitor_lift(competitor.id, lift_type).value_or(""));
  fill("initial_weight", nullable_weight(third));
  fill("current_weight", nullable_weight(third));
  fill("changes_used", 0);
  fill("history", Json::array());
  fill("locked_at", nullptr);
  fill("lock_reason", "");
  fill("called_weight", nullptr);
  return record;
}

// Starts the record's history at the first declaration. A later call only moves current_weight and
// counts no change: after 200 and then 205 the initial weight is still 200, the current one 205
// and changes_used 0. The caller gets a copy, not the stored record.
Json register_initial_third_attempt(const core::Competitor& competitor, std::string_view lift_type, double weight,
                                    std::string_view source) {
  // The weight is stored before it is registered, so a record made here
  // would already hold it as its initial weight: a new record counts as
  // empty, or the first declaration would never reach the history.
  const bool fresh = stored_change_record(competitor.id, lift_type) == nullptr;
  Json& record = ensure_third_attempt_change_state(competitor, lift_type);
  const auto initial = json_number(record["initial_weight"]);
  // A record made while no third weight was stored has null as its initial weight, and takes this
  // declaration as its first one too.
  if (fresh || !initial || *initial == 0.0) {
    record["initial_weight"] = weight;
    record["changes_used"] = 0;
    Json entry = Json::object();
    entry["kind"] = "initial_declaration";
    entry["weight"] = weight;
    entry["source"] = source.empty() ? std::string("unknown") : std::string(source);
    entry["at"] = util::current_iso_timestamp();
    record["history"] = Json::array({entry});
  }
  record["current_weight"] = weight;
  return record;
}

bool proposed_weight_is_record_attempt(const core::Competitor& competitor, std::string_view lift_type, double weight) {
  try {
    // Trimmed but left in its stored letter case, unlike the result of mode_of.
    std::string mode = core::trim_text(competitor.competition_mode);
    if (mode.empty()) mode = "classic_pl";
    // The preview is asked about this one lift and weight only, and a missing level in its answer
    // reads as no record attempt.
    const Json preview = reference::build_record_preview(competitor.category_id, competitor.gender, mode,
                                                         Json{{std::string(lift_type), weight}});
    const Json* lifts = core::json_field(preview, "lifts");
    const Json* lift = lifts != nullptr ? core::json_field(*lifts, std::string(lift_type).c_str()) : nullptr;
    const Json* flag = lift != nullptr ? core::json_field(*lift, "is_record_attempt") : nullptr;
    // Compares as JSON, so only a real boolean true counts; the number 1 or the text "true" does
    // not.
    return flag != nullptr && *flag == true;
  } catch (const std::exception&) {
    // The weight change goes on under the normal step rule.
    std::cerr << "[rakto] Record lookup failed: " << core::describe_exception(std::current_exception()) << std::endl;
    return false;
  }
}

// The proposed weight itself decides which step applies, so the same lifter can be held to the
// record step at one weight and to the normal step at another.
std::optional<std::string> validate_ipf_attempt_increment(const core::Competitor& competitor,
                                                          std::string_view lift_type, double weight) {
  return rules::attempt_increment_refusal(weight, proposed_weight_is_record_attempt(competitor, lift_type, weight));
}

// Finds the third attempt that loads last among those the group's other lifters have already been
// called to or finished; a changed weight must load after it. With peers called at 200 and 205 kg
// the floor is the 205 kg one. Null when nobody has been called or judged yet, or when the lift or
// group is unknown. With read_only false, the walk also creates change records for peers that have
// a third weight.
Json third_attempt_order_floor(const core::Competitor& competitor, std::string_view lift_type, bool read_only) {
  const auto lift = lift_of(lift_type);
  const auto group = group_for_competitor_lift(competitor.id, lift_type);
  if (!lift || !group) return nullptr;
  Json floor = nullptr;
  const auto facts = meet_facts();
  for (const auto& peer_id : facts->active_competitors(*group, lift_type)) {
    // Otherwise the lifter's own called or decided attempt could become the floor it is measured
    // against.
    if (peer_id == competitor.id) continue;
    const core::Competitor* peer = competitor_by_id(peer_id);
    if (peer == nullptr) continue;
    const double weight = third_weight(*peer, *lift);
    // A peer without a third weight sets no floor, even if the attempt is marked decided.
    if (!(weight > 0)) continue;
    const bool decided = attempt_is_decided(*peer, *lift, 3);
    // Both arms answer the same question, but only the first leaves the stored flow record
    // unchanged.
    const bool called = read_only ? record_locked(stored_change_record(peer_id, lift_type))
                                  : record_locked(&ensure_third_attempt_change_state(*peer, lift_type));
    if (!decided && !called) continue;
    const std::int64_t lot = rules::lot_order_value(peer->lot_no);
    // The first candidate is taken as it is; a later one replaces it only if it loads after the
    // floor found so far, so the order in which the peers are visited does not matter.
    if (!floor.is_null() &&
        !rules::loads_after_order_floor(weight, lot, floor["weight"].get<double>(), floor["lot_no"].get<std::int64_t>())) {
      continue;
    }
    floor = Json::object();
    floor["competitor_id"] = peer_id;
    floor["name"] = full_name(*peer);
    floor["weight"] = weight;
    floor["lot_no"] = lot;
    floor["decided"] = decided;
    floor["called"] = called;
  }
  return floor;
}

// Returns the first refusal met, or no value when the change may go ahead. The cheap checks on the
// lifter come before the record lookup and the walk over the group. Nothing is created or written
// here, so a caller may use it just to ask.
std::optional<std::string> validate_third_attempt_change(const core::Competitor& competitor,
                                                         std::string_view lift_type, double weight) {
  const auto [eligible, message] = third_attempt_change_eligibility(competitor, lift_type);
  const auto lift = lift_of(lift_type);
  if (!eligible || !lift) return message;
  // A first declaration is not a change; it goes through register_initial_third_attempt and uses
  // up none of the two changes.
  if (!(third_weight(competitor, *lift) > 0)) return "Kolmas yritys pitää ilmoittaa ennen taktisia painonmuutoksia.";
  if (attempt_is_decided(competitor, *lift, 3)) return "Kolmas yritys on jo suoritettu.";
  const Json* record = stored_change_record(competitor.id, lift_type);
  if (record_locked(record)) {
    return "Kuuluttaja on jo kutsunut nostajan lastatulle tangolle. Painoa ei voi enää muuttaa.";
  }
  if (changes_used_of(record) >= 2) return "Kaksi sallittua kolmannen yrityksen painonmuutosta on jo käytetty.";
  const double second = get_attempt_weight(competitor, *lift, 2);
  // The tolerance lets a weight equal to the second attempt pass even when floating point puts it
  // a hair below.
  if (weight < second - ATTEMPT_WEIGHT_TOLERANCE) {
    return "Kolmannen yrityksen paino ei voi alittaa toista yritystä (" + one_decimal(second) + " kg).";
  }
  if (auto refusal = validate_ipf_attempt_increment(competitor, lift_type, weight)) return refusal;
  // Read-only, so that merely asking about a weight leaves no change records behind for the other
  // lifters.
  const Json floor = third_attempt_order_floor(competitor, lift_type, /*read_only=*/true);
  if (floor.is_object() &&
      !rules::loads_after_order_floor(weight, rules::lot_order_value(competitor.lot_no), floor["weight"].get<double>(),
                                      floor["lot_no"].get<std::int64_t>())) {
    return "Painoa ei voi muuttaa " + one_decimal(weight) + " kiloon: " + floor["name"].get<std::string>() + " (LOT " +
           std::to_string(floor["lot_no"].get<std::int64_t>()) + ") on jo kutsuttu tai nostanut " +
           one_decimal(floor["weight"].get<double>()) +
           " kg. Kierroksen kuormaus- ja LOT-järjestystä ei saa siirtää taaksepäin.";
  }
  return std::nullopt;
}

// Checks first and throws AttemptChangeRefused before anything is written, so a refused change
// leaves lifter and record as they were. Raising 200 to 205 sets current_weight to 205, adds one
// to changes_used and appends a history entry from 200 to 205. The result is a copy of the record.
Json apply_third_attempt_change(core::Competitor& competitor, std::string_view lift_type, double weight,
                                std::string_view source) {
  if (auto refusal = validate_third_attempt_change(competitor, lift_type, weight)) throw AttemptChangeRefused(*refusal);
  const core::Lift lift = *lift_of(lift_type);
  // Must run before the new weight is stored: a record created here takes the lifter's present
  // third weight as its initial weight, and after the store that would already be the new one.
  Json& record = ensure_third_attempt_change_state(competitor, lift_type);
  const double previous = third_weight(competitor, lift);
  // Repeating the present weight costs no change and adds no history entry. It has still passed
  // the checks above, so after two used changes even the same weight is refused.
  if (std::fabs(previous - weight) <= ATTEMPT_WEIGHT_TOLERANCE) return record;
  competitor.set_attempt_weight(lift, 3, weight);
  record["current_weight"] = weight;
  record["changes_used"] = changes_used_of(&record) + 1;
  Json entry = Json::object();
  entry["kind"] = "weight_change";
  entry["from_weight"] = previous;
  entry["weight"] = weight;
  entry["source"] = source.empty() ? std::string("unknown") : std::string(source);
  entry["at"] = util::current_iso_timestamp();
  Json& history = record["history"];
  // push_back throws on a value that is neither null nor an array, so a stored history of another
  // type is started afresh.
  if (!history.is_array()) history = Json::array();
  history.push_back(entry);
  while (history.size() > kHistoryLimit) history.erase(history.begin());
  return record;
}

// Freezes the active lifter's third attempt at the moment of the call. From then on
// validate_third_attempt_change refuses new weights for it, and third_attempt_order_floor counts
// it as called for the others. Returns true only when this call made the lock, so false covers an
// ineligible lift, another round, no weight and an existing lock alike.
bool lock_active_third_attempt_change() {
  auto& s = state();
  if (!s.ACTIVE_LIFTER_ID || s.CURRENT_ATTEMPT != 3) return false;
  auto found = s.COMPETITORS.find(*s.ACTIVE_LIFTER_ID);
  if (found == s.COMPETITORS.end()) return false;
  const std::string lift_type = s.CURRENT_LIFT_TYPE.value_or("");
  const auto lift = lift_of(lift_type);
  const core::Competitor& competitor = found->second;
  if (!lift || !third_attempt_change_eligibility(competitor, lift_type).first) return false;
  const double weight = third_weight(competitor, *lift);
  // The existing lock is tested before the writes below, so a repeated call keeps the time and
  // weight of the first one.
  if (!(weight > 0) || record_locked(stored_change_record(competitor.id, lift_type))) return false;
  Json& record = ensure_third_attempt_change_state(competitor, lift_type);
  record["locked_at"] = util::current_iso_timestamp();
  record["lock_reason"] = "speaker_called_to_loaded_bar";
  record["called_weight"] = weight;
  record["current_weight"] = weight;
  return true;
}

// Builds and ranks the rows the tactics compare. The mode must come in the form mode_of gives,
// trimmed and lowercase, because it is compared with that; otherwise no peer matches.
std::vector<rules::TacticsPeer> rank_tactics_peers_of(const std::string& category_id, const std::string& mode) {
  const bool bench_only = mode.ends_with("_bp");
  const core::Lift lift = bench_only ? core::Lift::bench : core::Lift::deadlift;
  std::vector<rules::TacticsPeer> peers;
  for (const auto& [id, peer] : state().COMPETITORS) {
    if (!peer.is_official || peer.is_absent || peer.withdrawn) continue;
    if (peer.category_id != category_id || mode_of(peer) != mode) continue;
    rules::TacticsPeer row;
    row.competitor_id = peer.id;
    row.name = full_name(peer);
    row.lot_no = peer.lot_no;
    // With 0.0 as the first argument std::max turns a NaN into 0 as well as a negative value.
    row.body_weight = std::max(0.0, peer.body_weight.value());
    row.third_weight = std::max(0.0, third_weight(peer, lift));
    row.third_decided = attempt_is_decided(peer, lift, 3);
    if (bench_only) {
      row.current_result = peer.best_lift(core::Lift::bench);
      // A decided third attempt can add nothing more, so the projection is the result itself.
      // Until then the nominated weight is assumed to succeed, but never lowers what is already
      // achieved.
      row.projected_result = row.third_decided ? row.current_result : std::max(row.current_result, row.third_weight);
    } else {
      const double squat = peer.best_lift(core::Lift::squat);
      const double bench = peer.best_lift(core::Lift::bench);
      // Without both a squat and a bench result there is no subtotal to build on, so the lifter
      // gets no row and build_third_attempt_tactics finds no place for them.
      if (!(squat > 0) || !(bench > 0)) continue;
      row.subtotal = squat + bench;
      const double deadlift = peer.best_lift(core::Lift::deadlift);
      // With squat 200, bench 120, best deadlift 230 and an open third at 245, the subtotal is
      // 320, the current result 550 and the projection 565. Without a good deadlift the current
      // result is 0, not the subtotal.
      row.current_result = deadlift > 0 ? row.subtotal + deadlift : 0.0;
      const double nominated = row.third_weight > 0 ? row.subtotal + row.third_weight : 0.0;
      row.projected_result = row.third_decided ? row.current_result : std::max(row.current_result, nominated);
    }
    // Rounded before the ranking, so that floating-point noise does not separate equal results.
    row.current_result = rounded(row.current_result);
    row.subtotal = rounded(row.subtotal);
    row.projected_result = rounded(row.projected_result);
    peers.push_back(std::move(row));
  }
  // The rows are still in the order of COMPETITORS here and have no place yet; readers take the
  // first rows as the leaders and so depend on this call.
  rules::rank_tactics_peers(peers);
  return peers;
}

// Gathers everything under one hold of STATE_IO_LOCK, so that weights, floor, lock and ranking
// describe the same moment. It uses only the reading helpers and creates no change record, which
// lets a mere view of the tactics leave the flow record alone.
Json build_third_attempt_tactics(const core::Competitor& competitor) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  const bool bench_only = bench_only_mode(competitor);
  const std::string lift_type = bench_only ? "bench" : "deadlift";
  const core::Lift lift = bench_only ? core::Lift::bench : core::Lift::deadlift;
  const auto [eligible, message] = third_attempt_change_eligibility(competitor, lift_type);
  const double third = third_weight(competitor, lift);
  const Json* record = stored_change_record(competitor.id, lift_type);
  const auto group = group_for_competitor_lift(competitor.id, lift_type);
  Json floor = eligible ? third_attempt_order_floor(competitor, lift_type, /*read_only=*/true) : Json(nullptr);
  const bool decided = attempt_is_decided(competitor, lift, 3);

  // Every lifter of the class and mode, ranked once per state for all of them.
  static const std::vector<rules::TacticsPeer> kNoPeers;
  // peers may refer into facts, so facts has to live for as long as peers, own and the rows are
  // read.
  const auto facts = meet_facts();
  const std::vector<rules::TacticsPeer>& peers =
      group ? facts->tactics_peers(competitor.category_id, mode_of(competitor)) : kNoPeers;
  // A lifter left out of the ranking, for example one who is absent or has no squat result, is not
  // found. The payload then has leaders but no threats, no suggestions and a null projected place.
  const auto own = std::find_if(peers.begin(), peers.end(),
                                [&](const rules::TacticsPeer& p) { return p.competitor_id == competitor.id; });
  const auto row_json = [](const rules::TacticsPeer& p) {
    Json row = Json::object();
    row["competitor_id"] = p.competitor_id;
    row["name"] = p.name;
    row["lot_no"] = p.lot_no ? Json(*p.lot_no) : Json(nullptr);
    row["body_weight"] = p.body_weight;
    row["current_result"] = p.current_result;
    row["subtotal"] = p.subtotal;
    row["projected_result"] = p.projected_result;
    row["third_weight"] = nullable_weight(p.third_weight);
    row["third_decided"] = p.third_decided;
    row["projected_place"] = p.projected_place;
    return row;
  };
  Json leaders = Json::array();
  for (std::size_t i = 0; i < peers.size() && i < 5; ++i) leaders.push_back(row_json(peers[i]));
  Json threats = Json::array();
  Json suggestions = Json::array();
  if (own != peers.end()) {
    for (const auto& threat : rules::tactics_threats(peers, *own)) threats.push_back(row_json(threat));
    double minimum = get_attempt_weight(competitor, lift, 2);
    const auto& row = competitor.decisions[core::lift_index(lift)][1];
    // Index 1 is the second attempt, and two or more "good" decisions make it a good lift. After a
    // good 200 the suggestions start at 202.5, after a failed one at 200.
    if (std::count(row.begin(), row.end(), std::optional<std::string>("good")) >= 2) minimum += 2.5;
    // Left empty when there is no floor, so the suggestions are then not limited by the loading
    // order.
    std::optional<rules::TacticsFloor> tactics_floor;
    if (floor.is_object()) {
      tactics_floor = rules::TacticsFloor{floor["weight"].get<double>(), floor["lot_no"].get<std::int64_t>()};
    }
    for (const auto& s : rules::tactics_suggestions(peers, *own, bench_only, minimum, tactics_floor)) {
      Json suggestion = Json::object();
      suggestion["target_competitor_id"] = s.target_competitor_id;
      suggestion["target_name"] = s.target_name;
      suggestion["target_place"] = s.target_place;
      suggestion["weight"] = s.weight;
      suggestion["projected_result"] = s.projected_result;
      suggestion["tie_is_enough"] = s.tie_is_enough;
      suggestions.push_back(std::move(suggestion));
    }
  }

  const std::int64_t used = changes_used_of(record);
  const bool locked = record_locked(record);
  Json payload = Json::object();
  payload.get_ref<Json::object_t&>().reserve(20);  // no copy of the large members as the payload grows
  payload["eligible"] = eligible;
  payload["eligibility_message"] = message;
  payload["lift_type"] = lift_type;
  payload["lift_label"] = _lift_label_fi(lift_type);
  payload["attempt"] = 3;
  payload["third_declared"] = third > 0;
  payload["current_weight"] = nullable_weight(third);
  // Follows the weight now declared. Another weight gets its own record lookup when
  // validate_third_attempt_change checks it, so the step that applies there can differ.
  payload["weight_step"] =
      third > 0 && proposed_weight_is_record_attempt(competitor, lift_type, third) ? rules::RECORD_ATTEMPT_STEP_KG
                                                                                   : rules::NORMAL_ATTEMPT_STEP_KG;
  // The lower limit of validate_third_attempt_change, without the 2.5 kg added for the suggestions
  // after a good second attempt.
  payload["minimum_weight"] = std::max(0.0, get_attempt_weight(competitor, lift, 2));
  payload["changes_used"] = used;
  // The 2 is the same limit as in validate_third_attempt_change and has to change with it. A
  // stored count above it shows as 0 left.
  payload["changes_remaining"] = std::max<std::int64_t>(0, 2 - used);
  payload["locked"] = locked || decided;
  // The stored reason wins over "attempt_decided" when the lifter was called and has since been
  // judged.
  payload["lock_reason"] = locked ? Json(core::json_field_text(*record, "lock_reason"))
                                  : Json(decided ? "attempt_decided" : "");
  // floor is emptied by the move, so the tactics floor above must be taken from it before this
  // line.
  payload["order_floor"] = std::move(floor);
  payload["projected_place"] = own != peers.end() ? Json(own->projected_place) : Json(nullptr);
  payload["leaders"] = std::move(leaders);
  payload["threats"] = std::move(threats);
  payload["suggestions"] = std::move(suggestions);
  payload["rule_note"] =
      "Enintään kaksi muutosta. Painoa saa nostaa tai laskea, mutta kuormaus- ja LOT-järjestystä ei saa siirtää jo "
      "kutsuttujen tai nostaneiden taakse. Oikeus päättyy kuuluttajan kutsuun.";
  return payload;
}

// ---- called attempts ----------------------------------------------------------------------

void record_called_attempt(std::string_view competitor_id, std::string_view lift_type, int attempt) {
  Json& flow = flow_record_object();
  Json& called = flow["called_attempts"];
  // The map is made on the first call, and a stored value of another type is replaced.
  if (!called.is_object()) called = Json::object();
  const core::Competitor* competitor = competitor_by_id(competitor_id);
  const auto lift = lift_of(lift_type);
  Json entry = Json::object();
  entry["at"] = whole_unix_now();
  // An unknown lifter or lift is still recorded as called, with weight 0.
  entry["weight"] = competitor != nullptr && lift ? get_attempt_weight(*competitor, *lift, attempt) : 0.0;
  // A key such as "17:deadlift:3", which attempt_was_called must build in the same way. Calling
  // the same attempt again replaces its time and weight.
  called[std::string(competitor_id) + ":" + std::string(lift_type) + ":" + std::to_string(attempt)] = entry;
}

// Only the presence of the key counts, not the stored time or weight, and a missing map means not
// called.
bool attempt_was_called(std::string_view competitor_id, std::string_view lift_type, int attempt) {
  const Json* called = core::json_field(state().COMPETITION_FLOW, "called_attempts");
  if (called == nullptr || !called->is_object()) return false;
  const std::string key = std::string(competitor_id) + ":" + std::string(lift_type) + ":" + std::to_string(attempt);
  return called->contains(key);
}

}  // namespace flow
