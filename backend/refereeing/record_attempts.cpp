// National-record attempts: referee panels and their eligibility, the
// record-attempt items and statuses of the lifters, the journal of outcomes
// and the registration of official records.
#include "refereeing/record_attempts.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <exception>
#include <mutex>
#include <set>
#include <unordered_map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/devices/companion_relay.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/model/values.hpp"
#include "core/store/event_journal.hpp"
#include "reference/reference_data.hpp"
#include "refereeing/refereeing_support.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace refereeing {

using Json = nlohmann::ordered_json;

// A copy of what the panel rules need, shared as a pointer to const. Once captured it can be used
// without the state lock, and many competitors can be worked through against the same moment.
struct RecordPanelInputs {
  core::JudgeTable judges;
  core::JsonList assignments;  // confirmed ones only
  // Holds an object even when the state has no overrides, so a lookup simply finds nothing.
  Json overrides = Json::object();
  std::vector<core::Group> groups;
  // The indices refer to positions in groups, so the two must be filled together and in the same
  // order.
  std::unordered_map<std::string, std::vector<std::size_t>> member_groups;  // competitor id -> group indices, in order
  std::optional<std::string> active_group;
  RefereeIds paired;
  // The text capture_inputs compares to decide whether this copy still matches the state.
  std::string version;
};

namespace {

constexpr std::string_view kEligibleReason = "Tuomaristo täyttää SE-tuloksen vaatimukset.";

// An unknown lift gives an empty string and not null, so callers can build a std::string from the
// result directly.
const char* lift_label_lower(std::string_view lift) {
  if (lift == "squat") return "kyykky";
  if (lift == "bench") return "penkkipunnerrus";
  if (lift == "deadlift") return "maastanosto";
  if (lift == "total") return "yhteistulos";
  return "";
}

std::string capitalised(std::string_view lift) {
  std::string label = lift_label_lower(lift);
  // Plain ASCII arithmetic is enough because the labels above begin with k, p, m or y: "kyykky"
  // becomes "Kyykky".
  if (!label.empty()) label[0] = static_cast<char>(label[0] - 'a' + 'A');
  return label;
}

// A competitor without a mode counts as classic_pl, and so falls under the three-lift rules for
// totals.
std::string mode_of(const core::Competitor& c) {
  std::string mode = util::trim_text(c.competition_mode);
  return mode.empty() ? std::string("classic_pl") : mode;
}

bool three_lift_mode(const std::string& mode) { return mode == "classic_pl" || mode == "equipped_pl"; }

std::string full_name(const core::Competitor& c) { return util::trim_text(c.first_name + " " + c.last_name); }

// A key that is missing or holds something other than a boolean reads as false. That lets callers
// test items to which enrich has added no eligibility fields.
bool flag(const Json& item, const char* key) {
  const Json* value = member(item, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

Json id_json(const std::optional<std::int64_t>& id) { return id ? Json(*id) : Json(nullptr); }

// The result points into the competitor and lives as long as it does. Attempt numbers start at 1,
// so attempt 3 is index 2; an unknown lift or a number outside 1 to 3 gives null.
const core::DecisionRow* decision_row(const core::Competitor& c, std::string_view lift_type, int attempt) {
  const auto lift = core::lift_from_key(lift_type);
  if (!lift || attempt < 1 || attempt > 3) return nullptr;
  return &c.decisions[core::lift_index(*lift)][attempt - 1];
}

// An attempt is final once every light in its row has a non-empty value. Two good lights and one
// still open are not final, even though the majority is settled.
bool row_final(const core::DecisionRow* row) {
  if (row == nullptr) return false;
  for (const auto& light : *row) {
    if (!light || light->empty()) return false;
  }
  return true;
}

// ---- reading the inputs -------------------------------------------------------------------------

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(util::clock().now().time_since_epoch()).count();
}

// Whole seconds of an `expires_at` (a number or digits); nothing when unset.
std::optional<double> expiry_seconds(const Json& device) {
  const Json* value = member(device, "expires_at");
  // No value means no time limit, which is different from 0.0 further down: the caller treats that
  // as a moment long past.
  if (value == nullptr) return std::nullopt;
  // 0 is what a device entry holds when its token named no expiry.
  if (value->is_number()) return value->get<double>() > 0 ? std::optional<double>(value->get<double>()) : std::nullopt;
  if (value->is_string()) {
    const std::string text = util::trim_text(value->get<std::string>());
    if (text.empty()) return std::nullopt;
    if (const auto whole = whole_number(Json(text))) return static_cast<double>(*whole);
    return 0.0;  // unreadable: treated as expired
  }
  // Other JSON types cannot name a time, so they too count as expired.
  return 0.0;
}

// The one active judge of each record-referee role with a current paired
// phone, read from the phones' entries without copying them.
RefereeIds current_paired_ids(const core::JudgeTable& judges) {
  // A set for each role: two phones of the same judge count once, while two different judges in
  // one role can still be told apart.
  std::array<std::set<std::int64_t>, RECORD_REFEREE_ROLES.size()> found;
  const std::int64_t now = now_seconds();
  core::visit_companion_current_devices([&](const std::string& key, const Json& device) {
    if (!device.is_object()) return;
    const std::string role = text_of(device, "role");
    const auto slot = std::find(RECORD_REFEREE_ROLES.begin(), RECORD_REFEREE_ROLES.end(), role);
    if (slot == RECORD_REFEREE_ROLES.end()) return;
    // The limit is cut to whole seconds and the boundary counts as over: 1000.9 is expired when
    // the clock shows 1000. An entry without a limit passes.
    if (const auto expiry = expiry_seconds(device); expiry && std::floor(*expiry) <= static_cast<double>(now)) return;
    const Json* subject = member(device, "subject_id");
    const auto judge_id = subject != nullptr ? whole_number(*subject) : std::nullopt;
    if (!judge_id) return;
    const auto judge = judges.find(*judge_id);
    // A phone may still be paired after its judge was removed or made inactive, so the judge table
    // has the last word.
    if (judge == judges.end() || !judge->second.active) return;
    // An entry that does not carry its own device id is known by the key it is stored under.
    const std::string device_id = text_of(device, "device_id").empty() ? key : text_of(device, "device_id");
    const std::string bound = util::trim_text(judge->second.device_id);
    // A judge bound to one phone is not counted through another. A judge with no bound phone is
    // accepted with whichever phone names them.
    if (!bound.empty() && bound != device_id) return;
    found[static_cast<std::size_t>(slot - RECORD_REFEREE_ROLES.begin())].insert(*judge_id);
  });
  RefereeIds out;
  for (std::size_t i = 0; i < found.size(); ++i) {
    // Two judges paired for the same role, say 4 and 7, leave it unset: nothing here tells which
    // of them sat in the chair.
    if (found[i].size() == 1) out[i] = *found[i].begin();
  }
  return out;
}

// Both the version text and the copied list are filtered by this test. If the two differed, an
// assignment could change without the kept inputs being renewed.
bool confirmed_assignment(const Json& assignment) {
  return assignment.is_object() && text_of(assignment, "status") == "confirmed";
}

// Null covers both a missing entry and one of the wrong type. The pointer leads into the state, so
// it may be used just while the state lock is held.
const Json* record_attempt_overrides(const core::State& s) {
  const Json* overrides = member(s.COMPETITION_FLOW, "record_attempt_officials");
  return overrides != nullptr && overrides->is_object() ? overrides : nullptr;
}

// The separator closes each part, so that neighbours cannot run together: "12" and "3" stay
// different from "1" and "23".
void append_version(std::string& out, std::string_view part) {
  out += part;
  out += '\x1f';
}

// Everything the inputs are made of, read straight from the state, and the
// reference database's file signature.
std::string inputs_version(const core::State& s, const RefereeIds& paired) {
  // The rule for this text is that whatever the panel code reads from the kept inputs must appear
  // in it. A field left out could change in the state while the old copy is still handed out.
  std::string v;
  try {
    const auto signature = reference::reference_db_signature(reference::get_reference_db_path());
    append_version(v, signature.path);
    // The write-ahead log is counted along with the database file, since SQLite may put a change
    // there first. A dash stands for a value that is absent.
    for (const auto& part : {signature.db_mtime_ns, signature.db_size, signature.wal_mtime_ns, signature.wal_size}) {
      append_version(v, part ? std::to_string(*part) : std::string("-"));
    }
  } catch (const std::exception&) {
    // A fixed word keeps the version steady while the reference database is unavailable, and makes
    // it change once the database can be read again.
    append_version(v, "no-reference-db");
  }
  // These are the judge details the panel code uses. The bound phone is not among them, because it
  // takes effect through the paired ids, which are added at the end.
  for (const auto& [id, judge] : s.JUDGES) {
    append_version(v, std::to_string(id) + "|" + judge.name + "|" + judge.club + "|" + judge.level + "|" +
                          (judge.active ? "1" : "0"));
  }
  for (const Json& assignment : s.JUDGE_ASSIGNMENTS) {
    // The whole assignment is written out, so a change to any of its fields, its time stamp
    // included, renews the inputs.
    if (confirmed_assignment(assignment)) append_version(v, assignment.dump());
  }
  const Json* overrides = record_attempt_overrides(s);
  append_version(v, overrides != nullptr ? overrides->dump() : std::string("{}"));
  // The members are listed in their stored order. Moving a competitor to another group therefore
  // changes the text, and so does reordering a group.
  for (const auto& [id, group] : s.GROUPS) {
    v += group.id;
    v += '|';
    v += group.name;
    v += '|';
    v += group.discipline;
    for (const auto& member_id : group.competitors) {
      v += '|';
      v += member_id;
    }
    v += '\x1f';
  }
  append_version(v, s.ACTIVE_GROUP_ID.value_or("-"));
  for (const auto& id : paired) append_version(v, id ? std::to_string(*id) : std::string("-"));
  return v;
}

// Taken while the state lock is held. Code that needs both locks must keep that order, or two
// threads could wait for each other.
std::mutex g_kept_inputs_lock;
std::shared_ptr<const RecordPanelInputs> g_kept_inputs;  // guarded by g_kept_inputs_lock

// The inputs of this moment. Most changes of a meet touch none of them: the
// last inputs made are handed out again while their version, read from the
// state, stays the same, and copied afresh only when it changes.
std::shared_ptr<const RecordPanelInputs> capture_inputs() {
  std::lock_guard lock(core::STATE_IO_LOCK);
  const core::State& s = core::state();
  // Worked out on every call, because a phone's pairing can run out with time alone, without any
  // change to the state.
  RefereeIds paired = current_paired_ids(s.JUDGES);
  std::string version = inputs_version(s, paired);
  std::lock_guard kept_lock(g_kept_inputs_lock);
  // Callers share one object, so an unchanged state costs the making of the version text but no
  // copying.
  if (g_kept_inputs && g_kept_inputs->version == version) return g_kept_inputs;

  // Filled through a non-const pointer and handed out as const, so nobody changes it once it is
  // shared.
  auto inputs = std::make_shared<RecordPanelInputs>();
  inputs->judges = s.JUDGES;
  for (const Json& assignment : s.JUDGE_ASSIGNMENTS) {
    if (confirmed_assignment(assignment)) inputs->assignments.push_back(assignment);
  }
  if (const Json* overrides = record_attempt_overrides(s)) inputs->overrides = *overrides;
  inputs->groups.reserve(s.GROUPS.size());
  for (const auto& [id, group] : s.GROUPS) {
    for (const auto& member_id : group.competitors) {
      auto& indices = inputs->member_groups[member_id];
      // groups.size() is the index this group gets when it is pushed below. Comparing with the
      // last index keeps a competitor listed twice in one group from being entered twice.
      if (indices.empty() || indices.back() != inputs->groups.size()) indices.push_back(inputs->groups.size());
    }
    inputs->groups.push_back(group);
  }
  inputs->active_group = s.ACTIVE_GROUP_ID;
  inputs->paired = paired;
  inputs->version = std::move(version);
  // Replacing the pointer does not disturb callers that still hold the previous inputs: those live
  // on until the last holder lets go.
  g_kept_inputs = inputs;
  return inputs;
}

// ---- panels ------------------------------------------------------------------------------------

const core::Group* group_for(const RecordPanelInputs& inputs, std::string_view competitor_id,
                             std::string_view lift_type) {
  // Chooses the group whose panel judges this lift. The result points into the inputs and must not
  // outlive them; null means the competitor is in no group that fits.
  const std::string id = util::trim_text(competitor_id);
  std::vector<const core::Group*> fitting;
  const auto memberships = inputs.member_groups.find(id);
  if (memberships == inputs.member_groups.end()) return nullptr;
  for (const std::size_t index : memberships->second) {
    const core::Group& group = inputs.groups[index];
    // A bench press may be judged in a group of any discipline. For the other lifts a bench_only
    // group is passed over, and a group without a discipline counts as powerlifting.
    if (lift_type != "bench") {
      std::string discipline = util::trim_text(group.discipline);
      if (discipline.empty()) discipline = "powerlifting";
      if (discipline == "bench_only") continue;
    }
    fitting.push_back(&group);
  }
  if (fitting.empty()) return nullptr;
  // The group now on the platform wins if it fits. With a competitor in A and B, an active B gives
  // B, while an active C gives A, the first in the state's order.
  if (inputs.active_group) {
    for (const core::Group* group : fitting) {
      if (group->id == *inputs.active_group) return group;
    }
  }
  return fitting.front();
}

// The caller must pass the name already case-folded; here just the group's side is folded. An
// assignment may name a group by its id or by its name.
bool names_group(const std::string& folded, const core::Group& group) {
  return folded == util::casefold_text(util::trim_text(group.id)) ||
         folded == util::casefold_text(util::trim_text(group.name));
}

bool assignment_fits(const Json& assignment, const core::Group* group, std::string_view lift_type) {
  // The inputs hold confirmed assignments already, but assignment_matches_record_stage passes in
  // whatever its caller has, so the status is tested here as well.
  if (text_of(assignment, "status") != "confirmed") return false;
  const std::string group_name = util::casefold_text(text_of(assignment, "group_name"));
  // An assignment that names a group must match the one given. One that names no group fits all,
  // also a competitor without a group.
  if (!group_name.empty() && (group == nullptr || !names_group(group_name, *group))) return false;
  const std::string discipline = util::casefold_text(text_of(assignment, "discipline"));
  if (discipline.empty()) return true;
  // General words cover each lift, and the lift itself may be named by its code or its Finnish
  // label: for a squat both "squat" and "kyykky" fit.
  std::vector<std::string> accepted{"all", "kaikki", "powerlifting", "voimanosto", std::string(lift_type),
                                    lift_label_lower(lift_type)};
  if (lift_type == "bench") accepted.emplace_back("bench_only");
  return std::find(accepted.begin(), accepted.end(), discipline) != accepted.end();
}

// Picks one assignment for each role. An assignment that names the group beats a general one
// whatever their times, and between equals the later one wins.
RefereeIds assigned_ids(const RecordPanelInputs& inputs, std::string_view competitor_id, std::string_view lift_type) {
  const core::Group* group = group_for(inputs, competitor_id, lift_type);
  RefereeIds out;
  for (std::size_t i = 0; i < RECORD_REFEREE_ROLES.size(); ++i) {
    const Json* best = nullptr;
    bool best_named = false;
    std::string best_time;
    for (const Json& assignment : inputs.assignments) {
      if (text_of(assignment, "task_role") != RECORD_REFEREE_ROLES[i]) continue;
      if (!assignment_fits(assignment, group, lift_type)) continue;
      const std::string name = util::casefold_text(text_of(assignment, "group_name"));
      const bool named = group != nullptr && !name.empty() && names_group(name, *group);
      std::string time = text_of(assignment, "updated_at");
      // An assignment that was never updated is ranked by the time it was created.
      if (time.empty()) time = text_of(assignment, "created_at");
      // Times are compared as text, which follows the clock as long as they share one ISO form. A
      // general assignment from 12.00 loses to one naming the group from 9.00. On an exact tie the
      // one found first stays.
      if (best == nullptr || (named && !best_named) || (named == best_named && time > best_time)) {
        best = &assignment;
        best_named = named;
        best_time = std::move(time);
      }
    }
    if (best != nullptr) {
      const Json* id = member(*best, "judge_id");
      // If the chosen assignment has no readable judge id the role stays empty. The next best
      // assignment is not tried; referee_ids may still fill the gap from a paired phone.
      out[i] = id != nullptr ? whole_number(*id) : std::nullopt;
    }
  }
  return out;
}

// Looks the entry up by the same key the routes store it under. An entry that is not an object
// counts as no override.
std::optional<Json> override_of(const RecordPanelInputs& inputs, std::string_view competitor_id,
                                std::string_view lift_type, int attempt) {
  const auto it = inputs.overrides.find(record_attempt_key(competitor_id, lift_type, attempt));
  if (it == inputs.overrides.end() || !it->is_object()) return std::nullopt;
  return *it;
}

RefereeIds ids_of_override(const Json& record) {
  RefereeIds out;
  const Json* slots = member(record, "slots");
  // A non-empty slots object decides the panel alone. A role it lacks stays empty and is not
  // looked for in judge_ids.
  if (slots != nullptr && slots->is_object() && !slots->empty()) {
    for (std::size_t i = 0; i < RECORD_REFEREE_ROLES.size(); ++i) {
      const Json* id = member(*slots, std::string(RECORD_REFEREE_ROLES[i]).c_str());
      out[i] = id != nullptr ? whole_number(*id) : std::nullopt;
    }
    return out;
  }
  const Json* list = member(record, "judge_ids");
  if (list != nullptr && list->is_array()) {
    // The list is read in role order, and a short one leaves the remaining roles unset.
    for (std::size_t i = 0; i < RECORD_REFEREE_ROLES.size() && i < list->size(); ++i) {
      out[i] = (*list)[i].is_null() ? std::nullopt : whole_number((*list)[i]);
    }
  }
  return out;
}

// An override replaces the whole panel and is used as it stands, with gaps. Without one, the
// group's assignments come first and paired phones fill the roles they leave empty.
RecordRefereeSelection referee_ids(const RecordPanelInputs& inputs, std::string_view competitor_id,
                                   std::string_view lift_type, int attempt) {
  RecordRefereeSelection selection;
  if (auto record = override_of(inputs, competitor_id, lift_type, attempt)) {
    // The ids are read out before the record is moved into the selection two lines below.
    selection.ids = ids_of_override(*record);
    selection.source = "attempt_override";
    selection.override_record = std::move(*record);
    return selection;
  }
  selection.ids = assigned_ids(inputs, competitor_id, lift_type);
  bool filled = false;
  for (std::size_t i = 0; i < 3; ++i) {
    // A phone never displaces an assigned judge. Filling may put one person in two roles, which
    // eligibility_of catches by counting distinct ids.
    if (!selection.ids[i] && inputs.paired[i]) {
      selection.ids[i] = inputs.paired[i];
      filled = true;
    }
  }
  // If 4 is assigned to the first role and the phones give 5, 6 and 7, the panel is 4, 6, 7 and
  // the source "group_and_paired". With nothing assigned it is 5, 6, 7 and "paired_devices". If no
  // phone was needed, the source is "group_assignment", even for an empty panel.
  selection.source = !filled ? "group_assignment" : selection.ids == inputs.paired ? "paired_devices" : "group_and_paired";
  return selection;
}

const char* source_label(const std::string& source) {
  if (source == "attempt_override") return "Nostokohtainen tuomaristo";
  if (source == "group_assignment") return "Ryhmän vahvistettu tuomaristo";
  if (source == "group_and_paired") return "Ryhmän tuomaristo ja paritetut lavatuomarit";
  return "Paritetut lavatuomarit";
}

// Null covers both an empty role and an id no longer in the judge table. Callers that need to tell
// these apart look at the id itself.
const core::JudgeInfo* judge_of(const RecordPanelInputs& inputs, const std::optional<std::int64_t>& id) {
  if (!id) return nullptr;
  const auto it = inputs.judges.find(*id);
  return it == inputs.judges.end() ? nullptr : &it->second;
}

// Collects every reason against the panel and the series, and calls the attempt official when none
// was found. The caller gets the full list in one text, so several faults can be put right at
// once.
Json eligibility_of(const RecordPanelInputs& inputs, const core::Competitor& competitor, std::string_view lift_type,
                    int attempt) {
  const RecordRefereeSelection selection = referee_ids(inputs, competitor.id, lift_type, attempt);
  const auto context = reference::record_context_from_category(competitor.category_id, competitor.gender,
                                                               mode_of(competitor));
  Json referees = Json::array();
  std::set<std::int64_t> distinct;
  bool missing = false;
  std::vector<std::string> weak;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& id = selection.ids[i];
    const core::JudgeInfo* judge = judge_of(inputs, id);
    const bool eligible = judge_can_validate_finnish_record(judge);
    Json entry = Json::object();
    entry["role"] = std::string(RECORD_REFEREE_ROLES[i]);
    entry["role_label"] = std::string(RECORD_REFEREE_ROLE_LABELS[i]);
    entry["judge_id"] = id_json(id);
    entry["name"] = judge != nullptr ? judge->name : std::string();
    entry["level"] = judge != nullptr ? normalize_judge_level_code(judge->level) : std::string();
    entry["active"] = judge != nullptr && judge->active;
    entry["eligible"] = eligible;
    referees.push_back(std::move(entry));
    // An empty role is reported as missing and skipped here, so that it does not also turn up
    // among the judges of too low a level.
    if (!id) {
      missing = true;
      continue;
    }
    distinct.insert(*id);
    if (!eligible) {
      const std::string name = judge != nullptr ? util::trim_text(judge->name) : std::string();
      const std::string level = judge != nullptr ? normalize_judge_level_code(judge->level) : std::string();
      // A judge who is not in the table is shown as "Nimeämätön (luokka puuttuu)", so the text
      // never has an empty gap.
      weak.push_back((name.empty() ? std::string("Nimeämätön") : name) + " (" +
                     (level.empty() ? std::string("luokka puuttuu") : level) + ")");
    }
  }
  std::vector<std::string> reasons;
  if (!context) reasons.emplace_back("Kilpailusarjan SE-viitetietoja ei voitu ratkaista.");
  // The youngest age classes are refused whatever the panel, because no Finnish records are
  // accepted in them.
  if (context && (context->age_class_code == "M14" || context->age_class_code == "N14")) {
    reasons.emplace_back("12–14-vuotiaiden sarjoissa ei hyväksytä Suomen ennätyksiä.");
  }
  if (missing) reasons.emplace_back("Nostolta puuttuu kolmen lavatuomarin vahvistettu kokoonpano.");
  // Counts different people and not filled roles: 4, 7 and 4 give two. A panel with an empty role
  // also falls short here, so it gets both this reason and the one above.
  if (distinct.size() < 3) reasons.emplace_back("SE-tuloksen vahvistamiseen tarvitaan kolme eri lavatuomaria.");
  if (!weak.empty()) {
    std::string text = "Tuomariluokka ei riitä Suomen ennätyksen vahvistamiseen: ";
    for (std::size_t i = 0; i < weak.size(); ++i) text += (i > 0 ? ", " : "") + weak[i];
    reasons.push_back(text + ".");
  }
  std::string reason;
  for (const auto& r : reasons) reason += (reason.empty() ? "" : " ") + r;
  const bool eligible = reasons.empty();
  Json out = Json::object();
  // enrich and total_item read the verdict back through this key.
  out["officially_eligible"] = eligible;
  out["status"] = eligible ? "official" : "unofficial";
  out["reason"] = eligible ? std::string(kEligibleReason) : reason;
  out["required_level"] = std::string(RECORD_REQUIRED_LEVEL_LABEL);
  out["source"] = selection.source;
  out["source_label"] = source_label(selection.source);
  out["referees"] = std::move(referees);
  out["override"] = *selection.override_record;
  return out;
}

// ---- items ----------------------------------------------------------------------------------------

Json total_item(const RecordPanelInputs& inputs, const core::Competitor& competitor, std::string_view lift_type,
                int attempt, const Json& raw) {
  // The total is looked at on the deadlift alone, the lift that completes it. For the other lifts,
  // and for modes without three lifts, the item is null.
  if (lift_type != "deadlift" || !raw.is_object()) return nullptr;
  const std::string mode = mode_of(competitor);
  if (!three_lift_mode(mode)) return nullptr;
  const auto context = reference::record_context_from_category(competitor.category_id, competitor.gender, mode);
  if (!context) return nullptr;
  const Json* declared = member(raw, "weight_kg");
  // The total is worked out from the declared weight, so without a number there is nothing to
  // compare.
  if (declared == nullptr || !declared->is_number()) return nullptr;
  const auto record = reference::get_current_record_entry(*context, "total");
  const std::optional<double> record_kg = record ? record->result_kg : std::nullopt;
  const double squat = competitor.best_lift(core::Lift::squat);
  const double bench = competitor.best_lift(core::Lift::bench);
  // The declared weight is counted as if it succeeds, but never below a deadlift already made.
  // With 200 and 130 kg, a best deadlift of 240 and 250 declared, the proposed total is 580 kg.
  const double deadlift = std::max(competitor.best_lift(core::Lift::deadlift), declared->get<double>());
  const double proposed = squat + bench + deadlift;
  // The total must be above the record, so equalling it is no attempt. A missing record, squat or
  // bench result also rules it out.
  const bool is_attempt = record_kg && squat > 0 && bench > 0 && proposed > *record_kg;
  const core::DecisionRow* row = decision_row(competitor, lift_type, attempt);
  const bool is_final = row_final(row);
  // Two good lights out of three make a good lift.
  const bool good = row != nullptr && good_count(*row) >= 2;
  Json eligibility = eligibility_of(inputs, competitor, lift_type, attempt);
  const bool eligible = flag(eligibility, "officially_eligible");
  const bool performance = is_attempt && is_final && good;
  Json item = Json::object();
  item["record_kind"] = "total";
  item["lift_code"] = "total";
  item["lift_label"] = "Yhteistulos";
  item["attempt"] = attempt;
  // The weight on the bar is kept under its own key, because weight_kg holds the total here.
  // register_item reads weight_kg, and so stores the total for this kind of record.
  item["attempt_weight_kg"] = *declared;
  item["weight_kg"] = proposed;
  item["record_result_kg"] = record_kg ? Json(*record_kg) : Json(nullptr);
  item["record_holder_name"] = record ? Json(record->lifter_name) : Json(nullptr);
  item["record_date"] = record ? Json(record->event_date_iso) : Json(nullptr);
  item["is_record_attempt"] = is_attempt;
  item["is_record_performance"] = performance;
  // A good lift that beats the record sets exactly one of these two flags, depending on the
  // eligibility of the panel and the series.
  item["is_new_record"] = performance && eligible;
  item["is_unofficial_record_performance"] = performance && !eligible;
  item["is_final"] = is_final;
  item["officially_eligible"] = eligible;
  item["eligibility"] = std::move(eligibility);
  std::string label;
  if (performance && eligible) {
    label = "Uusi yhteistuloksen SE";
  } else if (performance) {
    label = "Epävirallinen yhteistuloksen SE-tulos";
  } else if (is_attempt) {
    label = eligible ? "Yhteistuloksen SE-yritys" : "Epävirallinen yhteistuloksen SE-yritys";
  }
  // Stays empty when the lift does not threaten the total record.
  item["label"] = label;
  return item;
}

// A lift record in a three-lift competition counts once the competitor has a result in all three
// lifts. In other modes nothing is required, so the requirement is met from the start.
Json total_requirement_of(const core::Competitor& competitor) {
  const bool required = three_lift_mode(mode_of(competitor));
  Json lifts = Json::object();
  bool all = true;
  double total = 0.0;
  for (core::Lift lift : core::LIFTS) {
    const double best = competitor.best_lift(lift);
    lifts[std::string(core::lift_key(lift))] = best;
    all = all && best > 0;
    total += best;
  }
  const bool achieved = !required || all;
  Json out = Json::object();
  out["required"] = required;
  out["achieved"] = achieved;
  // A partial sum is not shown as a total: 180 in the squat and 110 in the bench with no deadlift
  // give 0.0.
  out["total_kg"] = achieved ? total : 0.0;
  out["lift_results"] = std::move(lifts);
  out["reason"] = !required ? "Erillisessä penkkipunnerruskilpailussa ei vaadita kolmen lajin yhteistulosta."
                  : achieved ? "Yhteistulosvaatimus täyttyy."
                             : "Voimanoston osalajin SE vahvistetaan vasta hyväksytyn kolmen lajin yhteistuloksen "
                               "jälkeen.";
  return out;
}

std::optional<Json> enrich(const RecordPanelInputs& inputs, const core::Competitor& competitor,
                           std::string_view lift_type, int attempt, const Json& raw) {
  if (!raw.is_object()) return std::nullopt;
  // The raw item is copied and added to, so the fields from the reference data remain unless a
  // line below sets the same key.
  Json item = raw;
  item["record_kind"] = "discipline";
  item["lift_code"] = std::string(lift_type);
  item["lift_label"] = capitalised(lift_type);
  // Set before the early return, because a deadlift can break the total record without being a
  // record attempt in its own lift. competition_attempt looks for that case.
  item["total_record"] = total_item(inputs, competitor, lift_type, attempt, raw);
  const bool is_attempt = flag(raw, "is_record_attempt");
  const bool raw_new = flag(raw, "is_new_record");
  // An ordinary lift leaves here without eligibility fields. Readers must allow for their absence,
  // as flag and member do.
  if (!is_attempt && !raw_new) return item;
  Json eligibility = eligibility_of(inputs, competitor, lift_type, attempt);
  const Json requirement = total_requirement_of(competitor);
  const bool eligible = flag(eligibility, "officially_eligible");
  const bool achieved = flag(requirement, "achieved");
  const bool performance = raw_new;
  item["is_record_performance"] = performance;
  // For a record performance exactly one of these three flags is true: new when panel and total
  // are in order, pending when just the total is lacking, unofficial when the eligibility fails.
  item["is_new_record"] = performance && eligible && achieved;
  item["is_pending_total_record"] = performance && eligible && !achieved;
  item["is_unofficial_record_performance"] = performance && !eligible;
  item["officially_eligible"] = eligible;
  // The requirement is placed inside the eligibility, so a reader can see why a record with a
  // proper panel is still waiting.
  eligibility["total_requirement"] = requirement;
  eligibility["recordable_now"] = eligible && achieved;
  item["eligibility"] = std::move(eligibility);
  const std::string lift = lift_label_lower(lift_type);
  std::string label;
  if (performance && eligible && achieved) {
    label = "Uusi lajin SE · " + lift;
  } else if (performance && eligible) {
    label = "Lajin SE-tulos odottaa yhteistulosta · " + lift;
  } else if (performance) {
    label = "Epävirallinen lajin SE-tulos · " + lift;
  } else if (eligible) {
    label = "Lajin SE-yritys · " + lift;
  } else {
    label = "Epävirallinen lajin SE-yritys · " + lift;
  }
  item["label"] = label;
  return item;
}

// Attempt 1 is the first element. A number below 1 or past the end of the list gives null, and the
// pointer lives as long as raw_status.
const Json* raw_item(const Json& raw_status, std::string_view lift_type, int attempt) {
  const Json* attempts = member(raw_status, "attempts");
  const Json* list = attempts != nullptr ? member(*attempts, std::string(lift_type).c_str()) : nullptr;
  if (list == nullptr || !list->is_array() || attempt < 1 || static_cast<std::size_t>(attempt) > list->size()) {
    return nullptr;
  }
  return &(*list)[static_cast<std::size_t>(attempt - 1)];
}

// Enriches each attempt of the reference status and sums the flags up over the three lifts. Totals
// get flags of their own, so a total record does not pass for a record in the deadlift.
Json status_of(const RecordPanelInputs& inputs, const core::Competitor& competitor) {
  Json raw = reference::build_competitor_record_status(competitor);
  Json attempts = Json::object();
  bool has_new = false, unofficial_perf = false, pending_total = false, pending_attempt = false;
  bool unofficial_attempt = false, new_total = false, pending_total_attempt = false, unofficial_total_perf = false;
  for (core::Lift lift : core::LIFTS) {
    const std::string code(core::lift_key(lift));
    Json list = Json::array();
    // raw is not const, so a missing "attempts" key reads as null here and leads to empty lists.
    const Json* raw_list = member(raw["attempts"], code.c_str());
    if (raw_list != nullptr && raw_list->is_array()) {
      for (std::size_t i = 0; i < raw_list->size(); ++i) {
        const Json& raw_attempt = (*raw_list)[i];
        const Json* number = member(raw_attempt, "attempt");
        // An attempt that does not carry its number is numbered by its place: the first element is
        // 1.
        const int attempt = number != nullptr && number->is_number_integer() ? number->get<int>() : static_cast<int>(i) + 1;
        std::optional<Json> item = enrich(inputs, competitor, code, attempt, raw_attempt);
        // An element that is not an object cannot be enriched. It is shown as it came, so that the
        // list keeps its length and order.
        Json shown = item ? std::move(*item) : raw_attempt;
        const bool is_attempt = flag(shown, "is_record_attempt");
        const bool is_final = flag(shown, "is_final");
        has_new = has_new || flag(shown, "is_new_record");
        unofficial_perf = unofficial_perf || flag(shown, "is_unofficial_record_performance");
        pending_total = pending_total || flag(shown, "is_pending_total_record");
        pending_attempt = pending_attempt || (is_attempt && !is_final);
        // The key must be there and be false. An item without a verdict is not counted as
        // unofficial.
        unofficial_attempt =
            unofficial_attempt || (is_attempt && !is_final && member(shown, "officially_eligible") != nullptr &&
                                   !flag(shown, "officially_eligible"));
        if (const Json* total = member(shown, "total_record"); total != nullptr && total->is_object()) {
          new_total = new_total || flag(*total, "is_new_record");
          pending_total_attempt = pending_total_attempt || (flag(*total, "is_record_attempt") && !flag(*total, "is_final"));
          unofficial_total_perf = unofficial_total_perf || flag(*total, "is_unofficial_record_performance");
        }
        // Moved last, because the flags and the total above are read from it.
        list.push_back(std::move(shown));
      }
    }
    attempts[code] = std::move(list);
  }
  Json status = Json::object();
  status["supported"] = raw.value("supported", false);
  status["context"] = raw.value("context", Json(nullptr));
  status["attempts"] = std::move(attempts);
  status["has_new_record"] = has_new;
  status["has_unofficial_record_performance"] = unofficial_perf;
  status["has_pending_total_record"] = pending_total;
  status["has_pending_record_attempt"] = pending_attempt;
  status["has_unofficial_record_attempt"] = unofficial_attempt;
  status["has_new_total_record"] = new_total;
  status["has_pending_total_record_attempt"] = pending_total_attempt;
  status["has_unofficial_total_record_performance"] = unofficial_total_perf;
  return status;
}

// Gives the item when either the lift itself or the total it completes is a record attempt, and
// nothing for other lifts.
std::optional<Json> competition_attempt(const RecordPanelInputs& inputs, const core::Competitor& competitor,
                                        std::string_view lift_type, int attempt) {
  const Json raw = reference::build_competitor_record_status(competitor);
  const Json* item = raw_item(raw, lift_type, attempt);
  if (item == nullptr) return std::nullopt;
  auto enriched = enrich(inputs, competitor, lift_type, attempt, *item);
  if (!enriched) return std::nullopt;
  const Json* total = member(*enriched, "total_record");
  const bool total_attempt = total != nullptr && flag(*total, "is_record_attempt");
  if (flag(*enriched, "is_record_attempt") || total_attempt) return enriched;
  return std::nullopt;
}

// enrich and total_item set at most one of these flags, so the order of the tests does not alter
// the result. An item with none set is a failed attempt; the callers pass in attempts that have
// been judged.
std::string outcome_of(const Json& item) {
  if (flag(item, "is_new_record")) return "official_record";
  if (flag(item, "is_pending_total_record")) return "pending_total_record";
  if (flag(item, "is_unofficial_record_performance")) return "unofficial_record_performance";
  return "failed_record_attempt";
}

void journal_outcome(const core::Competitor& competitor, std::string_view lift_type, int attempt, const Json& item,
                     std::string_view result) {
  const std::string kind = text_of(item, "record_kind") == "total" ? "total" : "discipline";
  const std::string lift = kind == "total" ? std::string("total") : std::string(lift_type);
  const std::string outcome = outcome_of(item);
  Json event = Json::object();
  // The id is made from the attempt and its outcome, for example
  // "record-attempt-17-discipline-squat-2-official_record". Journaling the same outcome again
  // gives the same id, while a pending record that becomes official gets a new one.
  event["id"] = "record-attempt-" + competitor.id + "-" + kind + "-" + lift + "-" + std::to_string(attempt) + "-" +
                outcome;
  event["event_type"] = "finnish_record_attempt";
  event["visibility"] = "officials";
  event["created_at"] = util::current_iso_timestamp();
  event["competitor_id"] = competitor.id;
  event["competitor_name"] = full_name(competitor);
  event["record_kind"] = kind;
  event["lift_type"] = lift;
  event["attempt"] = attempt;
  // For a total this is the proposed total and not the weight on the bar.
  event["weight"] = item.value("weight_kg", Json(nullptr));
  event["result"] = std::string(result);
  event["record_outcome"] = outcome;
  event["label"] = item.value("label", std::string());
  event["previous_record_kg"] = item.value("record_result_kg", Json(nullptr));
  event["eligibility"] = item.value("eligibility", Json(nullptr));
  event["summary"] = item.value("label", std::string()) + ": " + full_name(competitor);
  event["actor"] = core::_request_audit_actor().to_json();
  core::persist_competition_event_once(event);
}

bool register_item(const core::Competitor& competitor, const reference::RecordContext& context,
                   std::string_view lift_type, int attempt, const Json& item) {
  // Pending and unofficial performances stop here, because their is_new_record is false.
  if (!flag(item, "is_new_record")) return false;
  const Json* weight = member(item, "weight_kg");
  if (weight == nullptr || !weight->is_number()) return false;
  reference::CompetitionRecordEvent event;
  event.competitor_id = competitor.id;
  event.competitor_name = full_name(competitor);
  event.club_name = competitor.club_name;
  event.category_id = competitor.category_id;
  // Mode, sex, age and weight class come from the resolved context, so the record is filed under
  // the same series as the one it was compared with.
  event.competition_mode = context.competition_mode;
  event.sex_code = context.sex_code;
  event.age_class_code = context.age_class_code;
  event.weight_class_key = context.weight_class_key;
  event.lift_code = text_of(item, "record_kind") == "total" ? std::string("total") : std::string(lift_type);
  event.attempt_number = attempt;
  event.weight_kg = weight->get<double>();
  // With no earlier record the field keeps its default and no number is made up.
  if (const Json* previous = member(item, "record_result_kg"); previous != nullptr && previous->is_number()) {
    event.previous_record_kg = previous->get<double>();
  }
  event.record_holder_name = text_of(item, "record_holder_name");
  return reference::register_competition_record_event(event);
}

}  // namespace

// ---- levels ------------------------------------------------------------------------------------

std::string normalize_judge_level_code(std::string_view value) {
  const std::string trimmed = util::trim_text(value);
  if (trimmed.empty()) return "";
  // Upper case of the Finnish letters and ASCII; only A-Z, Å, Ä, Ö and digits kept.
  std::string compact;
  // Two forms are built side by side: compact, without spaces and marks, is matched against the
  // aliases, while upper keeps them and is returned when nothing matches.
  std::string upper;
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(trimmed[i]);
    // In UTF-8 the letters å, ä and ö take two bytes beginning with 0xC3, so they are read as a
    // pair and the second byte is skipped.
    if (c == 0xC3 && i + 1 < trimmed.size()) {
      const unsigned char next = static_cast<unsigned char>(trimmed[i + 1]);
      const char* letter = nullptr;
      if (next == 0xA5 || next == 0x85) letter = "\xC3\x85";  // å Å
      if (next == 0xA4 || next == 0x84) letter = "\xC3\x84";  // ä Ä
      if (next == 0xB6 || next == 0x96) letter = "\xC3\x96";  // ö Ö
      if (letter != nullptr) {
        compact += letter;
        upper += letter;
        ++i;
        continue;
      }
      // Other characters with this first byte stay in upper but are left out of compact. Their
      // second byte goes through the next round of the loop.
      upper += trimmed[i];
      continue;
    }
    const char u = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
    upper += u;
    if ((u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')) compact += u;
  }
  static const std::vector<std::pair<std::vector<std::string>, std::string>> kAliases = {
      {{"K1", "KANSALLINEN1", "KANSALLINENILUOKKA", "1LUOKKA", "ILUOKKA"}, "K1"},
      {{"K2", "KANSALLINEN2", "KANSALLINENIILUOKKA", "2LUOKKA", "IILUOKKA"}, "K2"},
      {{"KV1", "KANSAINVALINEN1", "KANSAINV\xC3\x84LINEN1"}, "KV1"},
      {{"KV2", "KANSAINVALINEN2", "KANSAINV\xC3\x84LINEN2"}, "KV2"}};
  for (const auto& [names, level] : kAliases) {
    if (std::find(names.begin(), names.end(), compact) != names.end()) return level;
  }
  // An unknown level is returned in upper case and not as empty text, so people still see what was
  // entered: "p 3" gives "P 3".
  return util::trim_text(upper);
}

// K2 is a known level but not enough for a record. A null judge is refused, so callers can pass on
// a failed lookup as it is.
bool judge_can_validate_finnish_record(const core::JudgeInfo* judge) {
  if (judge == nullptr || !judge->active) return false;
  const std::string level = normalize_judge_level_code(judge->level);
  return level == "K1" || level == "KV1" || level == "KV2";
}

// The one place that forms the key, shared by the routes that store overrides and the lookup that
// reads them. Attempt 2 of competitor 17 in the bench gives "17:bench:2"; a number below 1 becomes
// 1.
std::string record_attempt_key(std::string_view competitor_id, std::string_view lift_type, int attempt) {
  return util::trim_text(competitor_id) + ":" + util::trim_text(lift_type) + ":" + std::to_string(attempt > 0 ? attempt : 1);
}

// ---- the inputs ----------------------------------------------------------------------------------

std::shared_ptr<const RecordPanelInputs> capture_record_panel_inputs() { return capture_inputs(); }

const std::string& record_panel_inputs_version(const RecordPanelInputs& inputs) { return inputs.version; }

std::optional<core::Group> competitor_group_for_record_attempt(std::string_view competitor_id,
                                                               std::string_view lift_type) {
  const auto inputs = capture_inputs();
  const core::Group* group = group_for(*inputs, competitor_id, lift_type);
  // The group is copied, because the pointer leads into inputs this function may be the last to
  // hold.
  return group != nullptr ? std::optional<core::Group>(*group) : std::nullopt;
}

bool assignment_matches_record_stage(const Json& assignment, const core::Group* group, std::string_view lift_type) {
  // The type is tested first, since the JSON comes from the caller and need not be an object.
  return assignment.is_object() && assignment_fits(assignment, group, lift_type);
}

RefereeIds assigned_record_referee_ids(std::string_view competitor_id, std::string_view lift_type) {
  // The captured inputs live until the end of this expression. The result is returned by value, so
  // nothing in it points back into them.
  return assigned_ids(*capture_inputs(), competitor_id, lift_type);
}

RefereeIds paired_record_referee_ids() { return capture_inputs()->paired; }

std::optional<Json> record_attempt_override(std::string_view competitor_id, std::string_view lift_type, int attempt) {
  return override_of(*capture_inputs(), competitor_id, lift_type, attempt);
}

RecordRefereeSelection record_attempt_referee_ids(std::string_view competitor_id, std::string_view lift_type,
                                                  int attempt) {
  return referee_ids(*capture_inputs(), competitor_id, lift_type, attempt);
}

Json record_attempt_eligibility(const core::Competitor& competitor, std::string_view lift_type, int attempt) {
  return eligibility_of(*capture_inputs(), competitor, lift_type, attempt);
}

Json record_total_requirement(const core::Competitor& competitor) { return total_requirement_of(competitor); }

Json eligible_record_judge_options() {
  std::vector<std::pair<std::string, const core::JudgeInfo*>> judges;
  // Held to the end, because the sorted list keeps pointers into the state's judge table.
  std::lock_guard lock(core::STATE_IO_LOCK);
  for (const auto& [id, judge] : core::state().JUDGES) {
    // The same test patch_officials applies, so a judge offered here is also accepted there as
    // long as their data has not changed.
    if (judge_can_validate_finnish_record(&judge)) judges.emplace_back(util::casefold_text(judge.name), &judge);
  }
  std::sort(judges.begin(), judges.end(), [](const auto& a, const auto& b) {
    // Judges with the same folded name are ordered by id, so the list does not change order from
    // one call to the next.
    return a.first != b.first ? a.first < b.first : a.second->id < b.second->id;
  });
  Json out = Json::array();
  for (const auto& [name, judge] : judges) {
    out.push_back(Json{{"id", judge->id},
                       {"name", judge->name},
                       {"club", judge->club},
                       {"level", normalize_judge_level_code(judge->level)},
                       {"active", judge->active}});
  }
  return out;
}

// ---- items ----------------------------------------------------------------------------------------

Json build_total_record_attempt(const core::Competitor& competitor, std::string_view lift_type, int attempt,
                                const Json& raw_attempt) {
  return total_item(*capture_inputs(), competitor, lift_type, attempt, raw_attempt);
}

std::optional<Json> enrich_record_attempt_for_competition(const core::Competitor& competitor,
                                                          std::string_view lift_type, int attempt,
                                                          const Json& raw_attempt) {
  return enrich(*capture_inputs(), competitor, lift_type, attempt, raw_attempt);
}

std::optional<Json> get_competition_record_attempt(const core::Competitor& competitor, std::string_view lift_type,
                                                   int attempt) {
  return competition_attempt(*capture_inputs(), competitor, lift_type, attempt);
}

std::optional<Json> get_competition_record_attempt(const RecordPanelInputs& inputs, const core::Competitor& competitor,
                                                   std::string_view lift_type, int attempt) {
  return competition_attempt(inputs, competitor, lift_type, attempt);
}

Json build_competition_record_status(const core::Competitor& competitor) {
  return status_of(*capture_inputs(), competitor);
}

Json build_competition_record_status(const RecordPanelInputs& inputs, const core::Competitor& competitor) {
  return status_of(inputs, competitor);
}

// ---- outcomes and registration -----------------------------------------------------------------------

void log_record_attempt_resolution(const core::Competitor& competitor, std::string_view lift_type, int attempt,
                                   const Json& record_attempt, std::string_view result) {
  if (!record_attempt.is_object()) return;
  // The lift and the total are journaled apart, so one deadlift can leave two events, each with
  // its own outcome.
  if (flag(record_attempt, "is_record_attempt")) journal_outcome(competitor, lift_type, attempt, record_attempt, result);
  const Json* total = member(record_attempt, "total_record");
  if (total != nullptr && total->is_object() && flag(*total, "is_record_attempt")) {
    journal_outcome(competitor, lift_type, attempt, *total, result);
  }
}

bool register_official_competition_record(const core::Competitor& competitor, std::string_view lift_type,
                                          int attempt, const Json& record_attempt) {
  const auto context = reference::record_context_from_category(competitor.category_id, competitor.gender,
                                                               mode_of(competitor));
  if (!context || !record_attempt.is_object()) return false;
  bool stored = register_item(competitor, *context, lift_type, attempt, record_attempt);
  const Json* total = member(record_attempt, "total_record");
  // register_item stands first in the "or" on purpose. The other way round, a stored lift record
  // would cut the expression short and the total would not be registered.
  if (total != nullptr && total->is_object()) stored = register_item(competitor, *context, lift_type, attempt, *total) || stored;
  return stored;
}

// Goes over all the competitor's attempts once the total requirement is met, to register records
// that had to wait for it. The result is the number of records stored, totals included.
int finalize_pending_competition_records(const core::Competitor& competitor) {
  // Until the requirement is met there is nothing to release, so the reference data is not even
  // read.
  if (!flag(total_requirement_of(competitor), "achieved")) return 0;
  const auto inputs = capture_inputs();
  const Json raw = reference::build_competitor_record_status(competitor);
  int stored = 0;
  for (core::Lift lift : core::LIFTS) {
    const std::string code(core::lift_key(lift));
    for (int attempt = 1; attempt <= 3; ++attempt) {
      const Json* raw_attempt = raw_item(raw, code, attempt);
      if (raw_attempt == nullptr) continue;
      const auto item = enrich(*inputs, competitor, code, attempt, *raw_attempt);
      // Attempts still waiting for a light are left for a later call.
      if (!item || !flag(*item, "is_final")) continue;
      const Json* total = member(*item, "total_record");
      const bool total_performance = total != nullptr && flag(*total, "is_record_performance");
      // Goes on when either the lift or its total is a record performance. The lift behind it was
      // then a good one, which is why "good" can be journaled below.
      if (!flag(*item, "is_record_performance") && !total_performance) continue;
      // Each call journals the attempts it finds again. The event ids do not depend on the time of
      // the call, so a repeat carries the same id as before.
      log_record_attempt_resolution(competitor, code, attempt, *item, "good");
      const auto context = reference::record_context_from_category(competitor.category_id, competitor.gender,
                                                                   mode_of(competitor));
      // Without a resolved series there is nowhere to file the record: the outcome stays in the
      // journal and the registration is skipped.
      if (!context) continue;
      if (register_item(competitor, *context, code, attempt, *item)) ++stored;
      if (total != nullptr && total->is_object() && register_item(competitor, *context, code, attempt, *total)) ++stored;
    }
  }
  return stored;
}

Json competition_record_attempt_rows() {
  // The loop walks the state's own competitor table, so the lock is held to the end.
  // capture_inputs takes it again on the same thread, so it must stay re-entrant.
  std::lock_guard lock(core::STATE_IO_LOCK);
  // Captured once, so every row is judged against the same panels.
  const auto inputs = capture_inputs();
  struct Row {
    std::string name_key;
    std::string lift;
    int attempt;
    Json row;
  };
  std::vector<Row> rows;
  for (const auto& [id, competitor] : core::state().COMPETITORS) {
    const Json status = status_of(*inputs, competitor);
    for (core::Lift lift : core::LIFTS) {
      const std::string code(core::lift_key(lift));
      const Json* list = member(status["attempts"], code.c_str());
      if (list == nullptr || !list->is_array()) continue;
      for (const Json& item : *list) {
        // The flag of the lift itself decides. A total attempt travels inside the row's
        // record_attempt and gets no row of its own.
        if (!flag(item, "is_record_attempt")) continue;
        const Json* number = member(item, "attempt");
        const int attempt = number != nullptr && number->is_number_integer() ? number->get<int>() : 1;
        Json row = Json::object();
        row["competitor_id"] = competitor.id;
        row["competitor_name"] = full_name(competitor);
        row["category_id"] = competitor.category_id;
        row["lift_type"] = code;
        row["lift_label"] = lift_label_lower(code);
        row["attempt"] = attempt;
        row["weight_kg"] = item.value("weight_kg", Json(nullptr));
        row["record_attempt"] = item;
        // The folded name is kept beside the row, so sorting neither folds it again nor shows it
        // to clients.
        rows.push_back(Row{util::casefold_text(full_name(competitor)), code, attempt, std::move(row)});
      }
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.name_key != b.name_key) return a.name_key < b.name_key;
    // Lifts are compared by their code as text, so one competitor's rows come as bench, deadlift,
    // squat and not in the order of the competition.
    if (a.lift != b.lift) return a.lift < b.lift;
    return a.attempt < b.attempt;
  });
  Json out = Json::array();
  for (auto& row : rows) out.push_back(std::move(row.row));
  return out;
}

}  // namespace refereeing
