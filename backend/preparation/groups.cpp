/*
 * Serves the HTTP routes that list, create, edit, fill and delete groups, working on the shared
 * tables in core::state(). Every handler takes STATE_IO_LOCK first, and those that change
 * something run their checks, then alter the tables, save the state and broadcast the new group
 * list. Failed checks leave through an exception thrown by refuse, which is why the order of
 * checking and changing matters. The largest handler builds groups out of registrations that share
 * a hint: it plans the placement on copies and writes it back once everybody has a place.
 */
#include "preparation/groups.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/model/defaults.hpp"
#include "core/model/globals.hpp"
#include "core/model/records.hpp"
#include "core/model/state.hpp"
#include "core/pipeline/push.hpp"
#include "core/store/state_file.hpp"
#include "core/view/competitor_view.hpp"
#include "preparation/parsers.hpp"
#include "preparation/registrations.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"
#include "web/socketio.hpp"

namespace preparation {

using Json = nlohmann::ordered_json;
using core::Competitor;
using core::Group;

namespace {

// Ends the request by throwing, so nothing after a failed check runs and the handler's lock_guard
// is released during unwinding. Because it does not return, callers may dereference an optional or
// iterator right after the check.
[[noreturn]] void refuse(int status, std::string message, Json extra = Json::object()) {
  throw web::DomainError(status, std::move(message), std::move(extra));
}

// Trims before folding, so outer spaces and letter case do not make two names different: " Sarja A
// " and "sarja a" give the same key.
std::string fold_name(std::string_view name) { return core::casefold_text(core::trim_text(name)); }

// The request body as an object; an empty body reads as an empty one, so
// that the field checks answer it. Any other body that is not a JSON object
// is refused (400) by the reader.
Json object_body(const web::Request& request) {
  return request.json_object(/*empty_as_object=*/true);
}

// The type is tested first, so a number, null or list is turned down without ever being read as
// text.
bool is_discipline(const Json& value) {
  return value.is_string() && (value == "powerlifting" || value == "bench_only");
}

// Compares ids exactly as stored, without trimming; callers that accept loose input trim it
// beforehand.
bool is_member(const Group& group, std::string_view competitor_id) {
  return std::find(group.competitors.begin(), group.competitors.end(), competitor_id) != group.competitors.end();
}

// Uses >= so that a group holding more members than its limit also counts as full.
bool is_full(const Group& group) { return static_cast<std::int64_t>(group.competitors.size()) >= group.max_size; }

// Erases every occurrence, and does nothing when the id is absent. The id is copied first, so the
// view may even point into the list being edited.
void remove_member(Group& group, std::string_view competitor_id) {
  std::erase(group.competitors, std::string(competitor_id));
}

// Scans all groups, whatever their discipline. A rename passes the group's own id as except_id;
// otherwise keeping the name, or changing only its letter case, would clash with itself.
bool name_taken(std::string_view name, std::string_view except_id = {}) {
  for (const auto& [id, group] : core::state().GROUPS) {
    if (id != except_id && group_names_clash(group.name, name)) return true;
  }
  return false;
}

// Both ends are allowed: 1 and 100 pass, 0 and 101 are refused.
void check_size_range(std::int64_t size) {
  if (size < 1 || size > 100) refuse(400, "Ryhmän maksimikoon pitää olla välillä 1–100.");
}

// Returns a reference to the live table entry, so writes through it change the state directly.
// Hold STATE_IO_LOCK for as long as it is used, and do not touch it after erasing the group.
Group& group_or_404(const web::Request& request, const char* message) {
  auto& groups = core::state().GROUPS;
  auto found = groups.find(request.route_params.at("gid"));
  if (found == groups.end()) refuse(404, message);
  return found.value();
}

// The returned reference belongs to the request's route parameters, not to the competitor table,
// so it stays valid when the tables change.
const std::string& competitor_id_or_404(const web::Request& request) {
  const std::string& cid = request.route_params.at("cid");
  if (!core::state().COMPETITORS.contains(cid)) refuse(404, "Kilpailijaa ei löytynyt.");
  return cid;
}

// Starts from an explicit array so that an empty list is sent as [] and not as null.
Json id_list(const std::vector<std::string>& ids) {
  Json list = Json::array();
  for (const auto& id : ids) list.push_back(id);
  return list;
}

}  // namespace

// ---- shared functions ----------------------------------------------------------

std::vector<std::string> competitor_group_memberships(std::string_view competitor_id) {
  const std::string id = core::trim_text(competitor_id);
  std::vector<std::string> ids;
  for (const auto& [gid, group] : core::state().GROUPS) {
    if (is_member(group, id)) ids.push_back(gid);
  }
  return ids;
}

// With members [" a ", "x"] and only "a" known, the list becomes ["a"] and the answer is ["x"].
// Only memory changes here; saving is left to the caller.
std::vector<std::string> purge_orphan_group_members(Group& group) {
  const auto& competitors = core::state().COMPETITORS;
  std::vector<std::string> removed;
  std::vector<std::string> kept;
  for (const auto& member : group.competitors) {
    std::string id = core::trim_text(member);
    if (competitors.contains(id)) {
      kept.push_back(std::move(id));
    } else {
      removed.push_back(std::move(id));
    }
  }
  if (!removed.empty()) group.competitors = std::move(kept);
  // An empty id is dropped with the orphans but is not reported as a competitor.
  std::erase(removed, std::string());
  return removed;
}

bool group_names_clash(std::string_view a, std::string_view b) { return fold_name(a) == fold_name(b); }

Json groups_payload() {
  Json list = Json::array();
  for (const auto& [id, group] : core::state().GROUPS) list.push_back(group.to_dict());
  return list;
}

// Takes the lock itself for building the payload and releases its own hold before emitting. The
// handlers here call it while already holding STATE_IO_LOCK, so that mutex has to stay recursive.
void emit_groups_update() {
  Json payload;
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    payload = Json{{"groups", groups_payload()}};
  }
  core::emit_socket_event("update_groups", payload);
}

// ---- routes ----------------------------------------------------------------------

namespace {

web::Response get_groups(web::Request&) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  return web::Response::json(groups_payload());
}

// Validates name, discipline, size and name clash in that order and touches the table only
// afterwards, so a refused request leaves nothing behind. Success answers 201 with the new id.
web::Response create_group(web::Request& request) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  const Json body = object_body(request);
  Group group;
  group.name = core::trim_text(core::json_field_text(body, "name"));
  if (group.name.empty()) refuse(400, "Ryhmän nimi ei voi olla tyhjä.");
  group.discipline = core::trim_text(core::json_field_text(body, "discipline"));
  if (group.discipline != "bench_only" && group.discipline != "powerlifting") {
    refuse(400, "Ryhmän laji on virheellinen.");
  }
  const auto size = whole_number_from_json(body.value("max_size", Json()));
  if (!size) refuse(400, "Ryhmän maksimikoko ei ole kelvollinen kokonaisluku.");
  check_size_range(*size);
  group.max_size = *size;
  if (name_taken(group.name)) refuse(409, "Samanniminen kilpailuryhmä on jo olemassa.");

  group.id = core::new_uuid4();
  // Inserts a copy, since the response below still reads group.id.
  core::state().GROUPS.insert_or_assign(group.id, group);
  core::save_state();
  emit_groups_update();
  return web::Response::json(Json{{"message", "ok"}, {"id", group.id}}, 201);
}

// Only an empty group can be deleted. Orphaned ids are purged before the test, so a group whose
// members no longer exist as competitors does not block its own removal.
web::Response delete_group(web::Request& request) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  Group& group = group_or_404(request, "Ryhmää ei löytynyt.");
  const auto purged = purge_orphan_group_members(group);
  if (!group.competitors.empty()) {
    // The purge has already changed the live group and the refusal does not undo it, so it is
    // saved before the exception leaves.
    if (!purged.empty()) core::save_state();
    refuse(400, "Ryhmässä on vielä kilpailijoita. Poista tai siirrä heidät ennen ryhmän poistoa.",
           Json{{"competitor_count", group.competitors.size()}, {"orphaned_removed", id_list(purged)}});
  }
  // The id is copied because it lives inside the entry being erased. From here on `group` dangles,
  // and the response uses only the separate `purged` list.
  core::state().GROUPS.erase(std::string(group.id));
  core::save_state();
  emit_groups_update();
  return web::Response::json(Json{{"message", "ok"}, {"orphaned_removed", id_list(purged)}});
}

// A partial update: fields absent from the body keep their values. Edits go to a copy that
// replaces the live group after the last check, so a valid name followed by a bad size changes
// nothing.
web::Response update_group(web::Request& request) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  Group& group = group_or_404(request, "group not found");
  const Json body = object_body(request);
  Group updated = group;
  if (body.contains("name")) {
    updated.name = core::trim_text(core::value_text(body["name"]));
    if (updated.name.empty()) refuse(400, "Ryhmän nimi ei voi olla tyhjä.");
    if (name_taken(updated.name, group.id)) refuse(409, "Samanniminen kilpailuryhmä on jo olemassa.");
  }
  if (body.contains("max_size")) {
    const auto size = whole_number_from_json(body["max_size"]);
    if (!size) refuse(400, "Ryhmän maksimikoko ei ole kelvollinen.");
    check_size_range(*size);
    // The limit may equal the current member count but not go below it: with 9 members, 9 is
    // accepted and 8 is refused. Orphaned ids still in the list count too, as no purge runs here.
    if (*size < static_cast<std::int64_t>(group.competitors.size())) {
      refuse(400, "Maksimikoko ei voi olla nykyistä kilpailijamäärää pienempi.");
    }
    updated.max_size = *size;
  }
  if (body.contains("discipline")) {
    if (!is_discipline(body["discipline"])) refuse(400, "Ryhmän laji on virheellinen.");
    updated.discipline = body["discipline"].get<std::string>();
  }
  group = std::move(updated);
  core::save_state();
  emit_groups_update();
  return web::Response::json(Json{{"message", "ok"}, {"group", group.to_dict()}});
}

// Writes one mode to every member found in the competitor table and derives the other fields from
// its text. "equipped_bp" gives equipment "equipped" and discipline "bench_only"; "classic_pl"
// gives "classic" and "powerlifting". The mode is stored on the competitor, so it also shows
// wherever else that lifter is a member.
web::Response group_set_competition_mode(web::Request& request) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  Group& group = group_or_404(request, "group not found");
  const Json body = object_body(request);
  const Json mode_raw = body.value("competition_mode", Json());
  // A missing or non-string mode turns into empty text, which matches none of the four accepted
  // values and is refused below.
  const std::string mode = mode_raw.is_string() ? mode_raw.get<std::string>() : std::string();
  if (mode != "classic_pl" && mode != "equipped_pl" && mode != "classic_bp" && mode != "equipped_bp") {
    refuse(400, "Virheellinen competition_mode.");
  }
  auto& competitors = core::state().COMPETITORS;
  int updated = 0;
  for (const auto& member : group.competitors) {
    auto found = competitors.find(member);
    // Orphaned ids are skipped and left out of the `updated` count; the group's list itself is not
    // cleaned.
    if (found == competitors.end()) continue;
    found.value().competition_mode = mode;
    found.value().equipment = mode.starts_with("equipped_") ? "equipped" : "classic";
    ++updated;
  }
  group.discipline = mode.ends_with("_bp") ? "bench_only" : "powerlifting";
  core::save_state();
  core::emit_competitors_update();
  emit_groups_update();
  return web::Response::json(Json{{"message", "ok"}, {"updated", updated}});
}

// Repeating the request is harmless: an existing member is not added twice, and the capacity test
// applies only to newcomers, so a full group still answers "ok" for someone already in it.
web::Response add_competitor_to_group(web::Request& request) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  Group& group = group_or_404(request, "not found");
  const std::string cid = core::json_field_text(object_body(request), "competitor_id");
  if (!core::state().COMPETITORS.contains(cid)) refuse(404, "no competitor");
  if (!is_member(group, cid)) {
    if (is_full(group)) refuse(400, "full");
    group.competitors.push_back(cid);
  }
  core::save_state();
  emit_groups_update();
  return web::Response::json(Json{{"message", "ok"}});
}

// The id is not checked against the competitor table, which lets orphaned ids be removed as well.
// An id that is not a member still answers "ok", after a save and a broadcast.
web::Response remove_competitor_from_group(web::Request& request) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  Group& group = group_or_404(request, "not found");
  remove_member(group, core::json_field_text(object_body(request), "competitor_id"));
  core::save_state();
  emit_groups_update();
  return web::Response::json(Json{{"message", "ok"}});
}

web::Response get_competitor_group_memberships(web::Request& request) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  const std::string& cid = competitor_id_or_404(request);
  return web::Response::json(Json{{"competitor_id", cid}, {"group_ids", id_list(competitor_group_memberships(cid))}});
}

// Replaces the lifter's whole set of memberships with the given list; an empty list takes the
// lifter out of every group. Group ids and capacity are checked for all requested groups before
// any membership is altered, so a refusal never leaves the lifter half moved.
web::Response set_competitor_group_memberships(web::Request& request) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  auto& s = core::state();
  const std::string cid = competitor_id_or_404(request);
  const Json body = object_body(request);
  const Json* raw = core::json_field(body, "group_ids");
  if (raw == nullptr || !raw->is_array()) refuse(400, "group_ids pitää lähettää listana.");
  std::vector<std::string> requested;
  for (const auto& entry : *raw) {
    std::string gid = core::trim_text(core::value_text(entry));
    if (gid.empty()) continue;
    if (!s.GROUPS.contains(gid)) refuse(404, "Ryhmää " + gid + " ei löytynyt.");
    // Duplicates collapse to their first appearance; otherwise the push_back loop below would
    // enter the lifter twice in one group.
    if (std::find(requested.begin(), requested.end(), gid) == requested.end()) requested.push_back(std::move(gid));
  }
  bool purged = false;
  for (const auto& gid : requested) {
    Group& group = s.GROUPS.find(gid).value();
    if (!purge_orphan_group_members(group).empty()) purged = true;
    // Someone already in the group keeps the seat they occupy, so the limit concerns only groups
    // being joined. Orphans are purged first and take up no room.
    if (!is_member(group, cid) && is_full(group)) {
      // The dropped orphans stay dropped; keep the file in step with memory.
      if (purged) core::save_state();
      refuse(400, "Ryhmä " + group.name + " on täynnä.");
    }
  }
  // Leaves every group and then joins the requested ones, so the lifter moves to the end even
  // where the membership continues: ["c1", "c2"] becomes ["c2", "c1"] when c1 keeps the group.
  for (auto it = s.GROUPS.begin(); it != s.GROUPS.end(); ++it) remove_member(it.value(), cid);
  for (const auto& gid : requested) s.GROUPS.find(gid).value().competitors.push_back(cid);
  core::save_state();
  emit_groups_update();
  return web::Response::json(Json{{"message", "ok"}, {"competitor_id", cid}, {"group_ids", id_list(requested)}});
}

// ---- groups from group hints --------------------------------------------------------

// A target group as planned: an existing group (by id) or a new one.
struct PlannedGroup {
  // A copy of the live entry, so members can be taken out and placed again without touching
  // GROUPS.
  Group group;
  // Decides the write-back: a new group is inserted whole, while an existing one receives only its
  // size limit and member list.
  bool is_new = false;
};

// Builds a competitor under a fresh id, linked to the registration through registration_id. Body
// weight and openers start at zero, and the competition mode comes from the declared category and
// equipment. Nothing is stored here; the caller inserts the result.
Competitor unweighed_competitor(const core::Registrant& r) {
  Competitor c;
  c.id = core::new_uuid4();
  c.registration_id = r.id;
  copy_registration_person(r, c);
  c.category_id = r.declared_category_id;
  c.lot_no = r.lot_no;
  c.equipment = r.equipment;
  c.body_weight = core::Number::whole(0);
  c.squat_start = core::Number::whole(0);
  c.bench_start = core::Number::whole(0);
  c.deadlift_start = core::Number::whole(0);
  c.competition_mode = competition_mode_from_context(r.declared_category_id, r.equipment);
  return c;
}

// Spreads all registrations carrying one group hint over as many groups as their number needs,
// reusing groups with a matching name and creating the rest. Registrations without a competitor
// get one. The exceptions for bad input or lack of room are thrown before the first write to the
// live tables.
web::Response create_group_from_group_hint(web::Request& request) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  auto& s = core::state();
  const Json body = object_body(request);
  const Json hint_raw = body.value("group_hint", Json());
  const Json name_raw = body.value("name", Json());
  std::string requested_name = core::value_text(name_raw);
  // A blank name falls back to the hint, so hint 3 gives "Ryhmä 3".
  if (core::trim_text(requested_name).empty()) requested_name = "Ryhmä " + core::value_text(hint_raw);
  const Json discipline_raw = body.value("discipline", Json());
  const Json discipline_value = core::value_truthy(discipline_raw) ? discipline_raw : Json("powerlifting");

  const auto hint = whole_number_from_json(hint_raw);
  if (!hint) refuse(400, "Virheellinen group_hint.");
  if (!is_discipline(discipline_value)) refuse(400, "Ryhmän laji on virheellinen.");
  const std::string discipline = discipline_value.get<std::string>();

  // These pointers refer into REGISTRATIONS and rely on that table staying unchanged, under the
  // lock, until the handler returns.
  std::vector<const core::Registrant*> registrations;
  for (const auto& [id, r] : s.REGISTRATIONS) {
    if (r.group_hint && *r.group_hint == *hint) registrations.push_back(&r);
  }
  if (registrations.empty()) refuse(400, "Yhtään ilmoittautumista ei löytynyt tälle group_hintille.");

  const std::int64_t rule_size =
      discipline == "bench_only" ? BENCH_ONLY_RULE_GROUP_SIZE : POWERLIFTING_RULE_GROUP_SIZE;
  std::int64_t size = rule_size;
  const Json size_raw = body.value("max_size", Json());
  if (!size_raw.is_null() && !(size_raw.is_string() && size_raw.get_ref<const std::string&>().empty())) {
    const auto given = whole_number_from_json(size_raw);
    if (!given) refuse(400, "Ryhmän maksimikoko ei ole kelvollinen kokonaisluku.");
    // An out-of-range size is clamped, not refused: for powerlifting 25 becomes 14 and 0 becomes
    // 1. Null or empty text keeps the rule size.
    size = std::clamp<std::int64_t>(*given, 1, rule_size);
  }

  // Everything below is planned on copies; the live tables change only once
  // the whole placement has fitted.
  const std::string base = core::trim_text(requested_name);
  const std::string key = core::casefold_text(base);
  std::vector<PlannedGroup> targets;
  for (const auto& [id, group] : s.GROUPS) {
    if (group.discipline != discipline) continue;
    const std::string folded = fold_name(group.name);
    // The added space keeps numbered names apart: "ryhmä 1" matches "ryhmä 1 2" but not "ryhmä
    // 10".
    if (folded == key || folded.starts_with(key + " ")) targets.push_back({group, false});
  }
  // Fixes the fill order and which group id is reported first. The comparison is textual, so a
  // name ending in "10" comes before one ending in "2".
  std::stable_sort(targets.begin(), targets.end(), [](const PlannedGroup& a, const PlannedGroup& b) {
    return fold_name(a.group.name) < fold_name(b.group.name);
  });

  // Division rounded up: 30 registrations at size 14 give (30 + 13) / 14 = 3 groups. Members
  // already in reused groups are not counted.
  const std::size_t needed =
      std::max<std::size_t>(1, (registrations.size() + static_cast<std::size_t>(size) - 1) / static_cast<std::size_t>(size));
  // Planned groups are not in the live table yet, so their names have to be compared separately.
  auto clashes = [&](const std::string& name) {
    if (name_taken(name)) return true;
    return std::any_of(targets.begin(), targets.end(),
                       [&](const PlannedGroup& t) { return t.is_new && group_names_clash(t.group.name, name); });
  };
  // The first group takes the plain name and later ones a number. With base "Ryhmä 5" and two
  // groups needed from scratch, the names are "Ryhmä 5" and "Ryhmä 5 2"; if the latter is taken,
  // for instance in the other discipline, the counter moves on to "Ryhmä 5 3".
  while (targets.size() < needed) {
    const std::size_t position = targets.size() + 1;
    std::string name = position == 1 ? base : base + " " + std::to_string(position);
    for (std::size_t n = position + 1; clashes(name); ++n) name = base + " " + std::to_string(n);
    Group group;
    group.id = core::new_uuid4();
    group.name = name;
    group.max_size = size;
    group.discipline = discipline;
    targets.push_back({std::move(group), true});
  }
  for (auto& target : targets) {
    // Reused groups take the chosen size too, but never less than the members they hold: at size
    // 14, a group of 16 gets 16 and a group of 10 gets 14.
    target.group.max_size = std::max<std::int64_t>(size, static_cast<std::int64_t>(target.group.competitors.size()));
  }

  // The lifter weighed in from a registration: the first in table order.
  std::unordered_map<std::string_view, std::string_view> weighed_in;
  for (const auto& [id, c] : s.COMPETITORS) {
    // emplace ignores later entries with the same key, which keeps the first one. The views point
    // into COMPETITORS, so the map must not be used once new competitors are inserted.
    if (c.registration_id) weighed_in.emplace(*c.registration_id, id);
  }
  std::vector<Competitor> created;
  for (const core::Registrant* r : registrations) {
    std::string cid;
    if (auto existing = weighed_in.find(r->id); existing != weighed_in.end()) {
      cid = std::string(existing->second);
    } else {
      created.push_back(unweighed_competitor(*r));
      cid = created.back().id;
    }
    // Taking the lifter out of every target first prevents a double entry when the request is
    // repeated and lets the lifter be rebalanced. Groups outside the targets keep the lifter.
    for (auto& target : targets) remove_member(target.group, cid);
    // Ties go to the earlier target, so five lifters over two empty groups end up as three and
    // two.
    auto least = std::min_element(targets.begin(), targets.end(), [](const PlannedGroup& a, const PlannedGroup& b) {
      return a.group.competitors.size() < b.group.competitors.size();
    });
    // If even the emptiest target has reached the size, none has room. This happens when reused
    // groups hold other people: one group with 14 others and 3 registrations needs one group by
    // the count, yet has no place left.
    if (static_cast<std::int64_t>(least->group.competitors.size()) >= size) {
      refuse(409, "Ryhmäjaon muodostaminen ylitti sallitun ryhmäkoon.");
    }
    least->group.competitors.push_back(cid);
  }

  // Competitors are stored before the groups that list their ids. The id is copied out first
  // because c is moved from.
  for (auto& c : created) {
    const std::string id = c.id;
    s.COMPETITORS.insert_or_assign(id, std::move(c));
  }
  Json group_ids = Json::array();
  for (auto& target : targets) {
    // The id is read before the group may be moved into the table.
    group_ids.push_back(target.group.id);
    const std::string id = target.group.id;
    if (target.is_new) {
      s.GROUPS.insert_or_assign(id, std::move(target.group));
    } else {
      Group& live = s.GROUPS.find(id).value();
      live.max_size = target.group.max_size;
      live.competitors = std::move(target.group.competitors);
    }
  }
  core::save_state();
  emit_groups_update();
  core::emit_competitors_update();
  return web::Response::json(Json{{"message", "ok"},
                                  {"group_id", group_ids.front()},
                                  {"group_ids", group_ids},
                                  {"groups_created_or_reused", targets.size()},
                                  {"registration_count", registrations.size()},
                                  {"competitors_added", registrations.size()},
                                  {"competitors_created", created.size()}});
}

}  // namespace

// The <gid> and <cid> names must match the keys that group_or_404 and competitor_id_or_404 read
// from the route parameters. Reading the group list needs no login; the other routes take the two
// staff roles.
void register_group_routes(web::App& app) {
  using core::login_required;
  const std::vector<std::string> staff{"admin", "secretary"};
  app.route("GET", "/api/groups", web::unguarded("the lifting groups every display shows", get_groups), {"get_groups"});
  app.route("POST", "/api/group", login_required(create_group, staff), {"create_group"});
  app.route("DELETE", "/api/group/<gid>", login_required(delete_group, staff), {"delete_group"});
  app.route("PUT,PATCH", "/api/group/<gid>", login_required(update_group, staff), {"update_group"});
  app.route("POST", "/api/group/<gid>/set_competition_mode", login_required(group_set_competition_mode, staff),
            {"group_set_competition_mode"});
  app.route("POST", "/api/groups/create_from_group_hint", login_required(create_group_from_group_hint, staff),
            {"create_group_from_group_hint"});
  app.route("POST", "/api/group/<gid>/add_competitor", login_required(add_competitor_to_group, staff),
            {"add_competitor_to_group"});
  app.route("POST", "/api/group/<gid>/remove_competitor", login_required(remove_competitor_from_group, staff),
            {"remove_competitor_from_group"});
  app.route("GET", "/api/competitor/<cid>/group_memberships", login_required(get_competitor_group_memberships, staff),
            {"get_competitor_group_memberships"});
  app.route("PATCH", "/api/competitor/<cid>/group_memberships",
            login_required(set_competitor_group_memberships, staff), {"set_competitor_group_memberships"});
}

}  // namespace preparation
