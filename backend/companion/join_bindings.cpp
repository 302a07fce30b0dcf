// Join bindings: the phone's confirmation that turns an approved request
// into a device with a 7-day token, and every later check of that device.
// A binding counts only while it is current: not revoked, its competition
// still current, its athlete and officials the same persons, a developer
// role still backed by an approved identity, a camera still in its slot.
// Nothing is cached: every check reads the store and the meet anew.
#include <algorithm>
#include <iostream>
#include <mutex>
#include <set>

#include <SQLiteCpp/SQLiteCpp.h>

#include "companion/companion.hpp"
#include "companion/join.hpp"
#include "core/devices/tokens/tokens.hpp"
#include "core/engine/engine.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/model/values.hpp"
#include "core/pipeline/push.hpp"
#include "core/store/state_file.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"
#include "util/settings.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace companion {
namespace {

using Json = JoinJson;

// A missing key, a non-object and a non-string value all give "", so a null camera_slot and an
// absent one compare equal in the checks below. Callers that must tell them apart have to look at
// the JSON themselves.
std::string str(const Json& value, const char* key) {
  if (!value.is_object() || !value.contains(key) || !value.at(key).is_string()) return "";
  return value.at(key).get<std::string>();
}

bool holds(const std::vector<std::string>& roles, const std::string& role) {
  return std::find(roles.begin(), roles.end(), role) != roles.end();
}

// Returns a pointer into `list`, so the list must outlive the result. An empty id finds nobody,
// even though an entry without an id would itself read as "".
const Json* find_subject(const Json& list, const std::string& id) {
  if (id.empty() || !list.is_array()) return nullptr;
  for (const Json& s : list) {
    if (str(s, "id") == id) return &s;
  }
  return nullptr;
}

const Json* find_official(const std::vector<Json>& officials, const std::string& id) {
  for (const Json& o : officials) {
    if (!id.empty() && str(o, "id") == id) return &o;
  }
  return nullptr;
}

// Lenient: non-text items are dropped without an error. Where a bad list has to be refused,
// is_text_list_without_repeats runs first, as in validate_approved_assignment.
std::vector<std::string> text_list(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const Json& item : value) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// Strict counterpart of text_list: ["developer", "developer"] and ["developer", 1] both fail,
// while an empty array passes.
bool is_text_list_without_repeats(const Json& value) {
  if (!value.is_array()) return false;
  std::set<std::string> seen;
  for (const Json& item : value) {
    if (!item.is_string() || !seen.insert(item.get<std::string>()).second) return false;
  }
  return true;
}

// The roles of a binding or token: its `role` and `roles` as device roles;
// none when they do not validate.
std::vector<std::string> roles_of(const Json& record) {
  try {
    // An absent `roles` is handed on as a null pointer, which keeps it distinct from a list that
    // is present but empty.
    const Json* roles = record.contains("roles") ? &record.at("roles") : nullptr;
    return device_tokens::normalized_device_roles(str(record, "role"), roles);
  } catch (const std::exception&) {
    // An empty list stands for "not valid" here. binding_is_current refuses a binding without
    // roles, so a damaged record ends as a refused device and not as an exception in the middle of
    // a listing.
    return {};
  }
}

// role -> subject id, from `role_subjects` or (older records) the primary
// role bound to `subject_id`.
std::map<std::string, std::string> subjects_of(const Json& record, const std::vector<std::string>& roles) {
  std::map<std::string, std::string> out;
  const Json* rs = record.contains("role_subjects") ? &record.at("role_subjects") : nullptr;
  if (rs != nullptr && rs->is_object()) {
    // Each role of the list gets a key, with "" when the map has no text for it. Callers rely on
    // this when they use .at(role) after checking that the role is held. Entries for roles outside
    // the list are dropped.
    for (const std::string& role : roles) out[role] = str(*rs, role.c_str());
    return out;
  }
  // Without a map the single subject belongs to the primary role. A record with subject_id "a7",
  // no `role` and the roles declaration and camera gives declaration -> "a7" and camera -> "".
  std::string primary = str(record, "role");
  if (primary.empty()) primary = "declaration";
  for (const std::string& role : roles) out[role] = role == primary ? str(record, "subject_id") : "";
  return out;
}

const std::vector<std::string>& kRegistryHidden() {
  // Keys that registry_entry leaves out of what other code and clients see. The token leaves the
  // store through confirm alone, which adds it to the claim by hand.
  static const std::vector<std::string> hidden{"device_token", "phone_identity_version", "role_subject_identities"};
  return hidden;
}

}  // namespace

// ---- rows -----------------------------------------------------------------------------------

std::optional<Json> CompanionJoin::read_binding(SQLite::Database& db, const std::string& device_id) {
  // Finds the row whatever its state: revoked and expired bindings come back too, so each caller
  // has to make those checks itself.
  SQLite::Statement q(db, "SELECT data FROM bindings WHERE id = ?");
  q.bind(1, device_id);
  if (!q.executeStep()) return std::nullopt;
  return util::parse_json_text(q.getColumn(0).getString());
}

void CompanionJoin::save_binding(SQLite::Database& db, const Json& binding) {
  // Set before the row is written, so a current_bindings call that has just found the store empty
  // fails its exchange from -1 to 0 and cannot hide the new binding. If the transaction rolls
  // back, the flag stays 1, which costs no more than a needless read of the store.
  bindings_known_.store(1);
  SQLite::Statement q(db, "INSERT OR REPLACE INTO bindings (id, expires, data) VALUES (?,?,?)");
  q.bind(1, str(binding, "device_id"));
  // The `expires` column repeats expires_at from the JSON so that queries can filter on it. A
  // binding without expires_at is stored with 0 and is therefore treated as expired by those
  // queries.
  q.bind(2, static_cast<std::int64_t>(binding.value("expires_at", std::int64_t{0})));
  q.bind(3, util::dump_compact(binding));
  q.exec();
}

Json CompanionJoin::registry_entry(const Json& binding) {
  // Copies by exclusion: a field newly added to a binding shows up in registry entries unless it
  // is also put in the hidden list.
  Json entry = Json::object();
  for (auto it = binding.begin(); it != binding.end(); ++it) {
    if (holds(kRegistryHidden(), it.key())) continue;
    entry[it.key()] = it.value();
  }
  return entry;
}

// ---- camera slots ---------------------------------------------------------------------------

void CompanionJoin::project_camera_binding(const Json& binding) {
  // Carries a camera binding from the store into the shared stream state, where the slot's owner
  // is kept. A binding without a slot or a device is left alone, so callers may pass a binding of
  // any role.
  const std::string slot = str(binding, "camera_slot");
  const std::string device = str(binding, "device_id");
  if (slot.empty() || device.empty()) return;
  std::lock_guard lock(core::STATE_IO_LOCK);
  Json& output = core::state().STREAM_OUTPUT_STATE;
  if (!output.is_object()) output = Json::object();
  Json& owners = output["camera_device_bindings"];
  if (!owners.is_object()) owners = Json::object();
  const std::string owner = util::trim_blanks(str(owners, slot.c_str()));
  // Refused before the owner, the revision or the companion entry is touched. A device that
  // already owns the slot passes, which makes the call repeatable.
  if (!owner.empty() && owner != device) throw JoinError("Kameraslotti on jo toisen laitteen käytössä.", 409);
  const bool changed = owner != device;
  owners[slot] = device;
  // The revision rises only when the slot changes hands: 4 becomes 5, and a missing or non-integer
  // revision counts as 0 and becomes 1. A repeat for the same owner, such as after a rename,
  // refreshes the companion entry without a new revision or a save.
  if (changed) {
    const Json* rev = core::json_field(output, "revision");
    output["revision"] = (rev != nullptr && rev->is_number_integer() ? rev->get<std::int64_t>() : 0) + 1;
  }
  auto& companions = core::state().CAMERA_COMPANIONS;
  // The entry is built anew each time, so the first approval time and the last sighting are
  // carried over from the old one. Otherwise a rename would reset both.
  Json previous = companions.contains(device) ? companions.at(device) : Json::object();
  Json entry = Json::object();
  entry["device_id"] = device;
  // The name falls back from display_name to device_name and then to the device id, so the entry
  // has a name to show even for a sparse binding.
  std::string name = str(binding, "display_name");
  if (name.empty()) name = str(binding, "device_name");
  entry["display_name"] = name.empty() ? device : name;
  entry["client_type"] = "android_camera_companion";
  entry["approved_at"] = previous.is_object() && previous.contains("approved_at") && !previous["approved_at"].is_null()
                             ? previous["approved_at"]
                             : Json(util::current_iso_timestamp());
  const std::string by = str(binding, "paired_by");
  entry["approved_by"] = by.empty() ? "companion_join" : by;
  entry["last_seen_at"] = previous.is_object() && previous.contains("last_seen_at") ? previous["last_seen_at"] : Json();
  companions[device] = std::move(entry);
  if (changed) {
    // In confirm the binding is already committed when this runs, so a failed save must not turn
    // into a failed confirmation. The slot stays claimed in memory and the failure is logged.
    try {
      core::save_stream_installation_state();
    } catch (const std::exception&) {
      std::cerr << "[rakto] Camera join binding is committed; stream projection save will retry." << std::endl;
    }
  }
}

void CompanionJoin::release_camera_binding(const Json& binding) {
  const std::string slot = str(binding, "camera_slot");
  const std::string device = str(binding, "device_id");
  if (slot.empty() || device.empty()) return;
  std::lock_guard lock(core::STATE_IO_LOCK);
  Json& output = core::state().STREAM_OUTPUT_STATE;
  if (!output.is_object()) return;
  Json* owners = output.contains("camera_device_bindings") ? &output["camera_device_bindings"] : nullptr;
  // Released only while this device still owns the slot. A late release for an old device thus
  // cannot take the slot from the phone that has claimed it since.
  if (owners == nullptr || !owners->is_object() || util::trim_blanks(str(*owners, slot.c_str())) != device) return;
  (*owners)[slot] = "";
  // The slot's source is cleared only when this device is recorded as its owner. A source set by
  // someone else for the same slot stays in place.
  if (output.contains("camera_source_owners") && output["camera_source_owners"].is_object() &&
      str(output["camera_source_owners"], slot.c_str()) == device) {
    output["camera_source_owners"][slot] = "";
    if (output.contains("camera_sources") && output["camera_sources"].is_object()) output["camera_sources"][slot] = "";
  }
  const Json* rev = core::json_field(output, "revision");
  output["revision"] = (rev != nullptr && rev->is_number_integer() ? rev->get<std::int64_t>() : 0) + 1;
  core::state().CAMERA_COMPANIONS.erase(device);
  core::state().CAMERA_HEARTBEAT_LAST_PERSISTED.erase(device);
  // As with the projection, the revocation already stands in the store, so a failed save is logged
  // and not passed on to the caller.
  try {
    core::save_stream_installation_state();
  } catch (const std::exception&) {
    std::cerr << "[rakto] Camera join revocation is committed; stream projection save will retry." << std::endl;
  }
}

// ---- confirmation ---------------------------------------------------------------------------

std::pair<std::vector<std::string>, Json> CompanionJoin::validate_approved_assignment(SQLite::Database& db,
                                                                                    const Json& request,
                                                                                    const Json& ctx) {
  // Checks the stored approval again at the moment of confirming: its role lists must agree with
  // each other, and its persons, identity, permanent roles and camera slot must match the meet and
  // the registry as they are now. It throws before confirm has written anything. The result is the
  // normalized roles and their subject map.
  const std::string invalid = "Toimitsijan roolivahvistus on virheellinen.";
  const Json assignment = request.value("assignment", Json::object());
  std::vector<std::string> roles;
  try {
    const Json* list = assignment.contains("roles") ? &assignment.at("roles") : nullptr;
    roles = device_tokens::normalized_device_roles(str(assignment, "role"), list);
  } catch (const device_tokens::CompanionTokenError& error) {
    throw JoinError(error.what(), 409);
  }
  const Json role_subjects = assignment.value("role_subjects", Json());
  // Equal size here plus the lookup of each role below means the map has exactly the roles as its
  // keys. With the roles jury and camera, a third key fails the size test and a swapped key fails
  // the lookup.
  if (!role_subjects.is_object() || role_subjects.size() != roles.size()) throw JoinError(invalid, 409);
  for (const std::string& role : roles) {
    if (!role_subjects.contains(role)) throw JoinError(invalid, 409);
  }
  // An assignment without requested_roles counts as having requested all its roles, and a missing
  // inherited or new list counts as empty.
  const Json requested_json = assignment.contains("requested_roles") ? assignment["requested_roles"] : Json(roles);
  const Json inherited_json = assignment.contains("inherited_roles") ? assignment["inherited_roles"] : Json::array();
  const Json new_json = request.contains("new_persistent_roles") ? request["new_persistent_roles"] : Json::array();
  if (!is_text_list_without_repeats(requested_json) || !is_text_list_without_repeats(inherited_json) ||
      !is_text_list_without_repeats(new_json)) {
    throw JoinError(invalid, 409);
  }
  const auto requested = text_list(requested_json);
  const auto inherited = text_list(inherited_json);
  const auto new_roles = text_list(new_json);
  // Requested and inherited roles together must give exactly the assigned ones. Roles
  // {declaration, developer} with requested {declaration} and inherited {developer} pass; adding
  // camera to the requested list makes the union larger than the roles and is refused.
  std::set<std::string> union_roles(requested.begin(), requested.end());
  union_roles.insert(inherited.begin(), inherited.end());
  if (union_roles != std::set<std::string>(roles.begin(), roles.end())) throw JoinError(invalid, 409);
  // Developer is the one role that may be inherited or newly made permanent, and a new one must
  // also be among the requested roles.
  for (const auto& r : inherited) {
    if (r != "developer") throw JoinError(invalid, 409);
  }
  for (const auto& r : new_roles) {
    if (r != "developer" || !holds(requested, r)) throw JoinError(invalid, 409);
  }
  // The developer role has two ways in: an admin approved it in this request, or the principal
  // already holds it and it is inherited. A request for it approved by any other operator role,
  // without inheritance, ends in 403.
  const bool admin_developer = holds(requested, "developer") && str(request, "approved_operator_role") == "admin";
  if (holds(roles, "developer") && !admin_developer && !holds(inherited, "developer")) {
    throw JoinError("Kehittäjäroolin hyväksyntä ei ole voimassa.", 403);
  }
  // A view-only competition takes athletes' declarations and developers; any other role is
  // refused.
  if (ctx.value("read_only", false)) {
    for (const auto& r : roles) {
      if (r != "declaration" && r != "developer") throw JoinError("Katselukilpailuun ei voi liittää toimitsijaroolia.", 409);
    }
  }
  // `official` below points into this vector and `athlete` into ctx, so both must stay alive and
  // unchanged until the last use of `persons`.
  const std::vector<Json> officials = official_subjects();
  const Json identities = request.value("role_subject_identities", Json::object());
  const Json names = assignment.value("role_subject_names", Json::object());
  const bool coach = str(request, "actor_kind") == "coach";
  std::vector<const Json*> persons;
  const Json* athlete = nullptr;
  const Json* official = nullptr;
  const std::string changed = "Kilpailun henkilövalinnat ovat muuttuneet. Aloita liittyminen uudelleen.";
  for (const std::string& role : roles) {
    const std::string subject = str(role_subjects, role.c_str());
    std::string current_name;
    if (role == "declaration") {
      athlete = find_subject(ctx["subjects"], subject);
      if (athlete == nullptr) throw JoinError("Kilpailu tai urheilijan tiedot ovat muuttuneet. Aloita liittyminen uudelleen.", 409);
      // The id alone is not enough: the identity recorded at approval must still match, so an id
      // that now stands for someone else is refused.
      if (str(*athlete, "identity") != str(identities, role.c_str())) throw JoinError(changed, 409);
      current_name = str(*athlete, "name");
    } else if (join_official_role(role)) {
      official = find_official(officials, subject);
      if (official == nullptr) throw JoinError("Toimitsija tai hänen tietonsa ovat muuttuneet. Aloita liittyminen uudelleen.", 409);
      if (str(*official, "identity") != str(identities, role.c_str())) throw JoinError(changed, 409);
      current_name = str(*official, "name");
    } else if (!subject.empty()) {
      throw JoinError("Rooliin liittyy odottamaton henkilösidos.", 409);
    }
    // For a role without a person current_name is still "", so a name recorded for such a role is
    // refused as well. For the others a changed name means starting over, as the phone would
    // otherwise confirm a name that no longer holds.
    if (str(names, role.c_str()) != current_name) throw JoinError(changed, 409);
  }
  if (official != nullptr) persons.push_back(official);
  // A coach's phone belongs to the coach and not to the athlete it declares for, so the athlete
  // must not lend that phone an identity or permanent roles. binding_is_current keeps the same
  // rule.
  if (!coach && athlete != nullptr) persons.push_back(athlete);
  if (persistent_sources(persons) != request.value("persistent_sources", Json::array())) {
    throw JoinError("Kilpailun pysyvä henkilösidos on muuttunut. Aloita liittyminen uudelleen.", 409);
  }
  const std::string role_changed = "Pysyvä Companion-rooli on muuttunut. Aloita liittyminen uudelleen.";
  std::string principal;
  try {
    // The principal is worked out again from today's persons and the staff's selection. A failure
    // here and a different result both mean that the approval rests on an outdated identity.
    principal = approved_principal(db, persons, str(request, "identity_selection"));
  } catch (const JoinError&) {
    throw JoinError(role_changed, 409);
  }
  if (principal != str(assignment, "principal_id")) throw JoinError(role_changed, 409);
  std::vector<std::string> now_roles = IdentityRegistry(db, clock_).roles(principal);
  // Sorted because the comparison is by position. It works in both directions: inherited
  // {developer} with nothing held now is refused as withdrawn, and nothing inherited with
  // developer held now is refused as added since the approval.
  std::vector<std::string> inherited_sorted = inherited;
  std::sort(inherited_sorted.begin(), inherited_sorted.end());
  if (now_roles != inherited_sorted) throw JoinError(role_changed, 409);
  if (!new_roles.empty() && !admin_developer) throw JoinError("Pysyvän kehittäjäroolin hyväksyntä ei ole voimassa.", 403);
  const std::string slot = str(assignment, "camera_slot");
  if (holds(roles, "camera")) {
    const Json snapshot = camera_snapshot();
    const bool venue = snapshot["bindings"].contains(slot);
    // `venue` must be tested first, since reading a missing key of a const JSON object is
    // undefined behaviour.
    const bool free = venue && snapshot["bindings"][slot].get<std::string>().empty();
    // The slot must still be empty, the fingerprint of the bindings must equal the one taken at
    // approval, and no other request may hold a reservation for the slot. The own request id is
    // passed so that this request's reservation does not count against it.
    if (!free || snapshot["fingerprint"] != request.value("camera_bindings_fingerprint", "") ||
        reserved_camera_request(db, slot, str(request, "request_id"))) {
      throw JoinError("Kameraslotin tila on muuttunut. Aloita liittyminen uudelleen.", 409);
    }
  } else if (!slot.empty()) {
    throw JoinError("Roolivahvistuksen kameraslotti on virheellinen.", 409);
  }
  return {roles, role_subjects};
}

Json CompanionJoin::confirm(const std::string& request_id, const std::string& proof, const Json& data,
                            const JoinConnection& connection) {
  join_fields(data, {"approval_id", "confirm"});
  // Takes a JSON true and nothing else: the text "true" or the number 1 is answered with 400.
  if (!(data["confirm"].is_boolean() && data["confirm"].get<bool>())) {
    throw JoinError("Vahvista toimitsijan tekemät valinnat puhelimessa.");
  }
  const std::vector<Json> current = contexts();
  Json binding;
  std::optional<Json> replaced;
  bool repeated = false;
  {
    // Held over both the transaction and the camera projection after it, so another holder of the
    // lock cannot take the slot between the check that it is free and the claim. It also has to
    // come before the store transaction by the lock contract.
    std::lock_guard lock(core::STATE_IO_LOCK);
    db([&](SQLite::Database& database) {
      Json request = read_request(database, request_id, proof, false);
      const std::string state = str(request, "state");
      // The phone must name the very approval it was shown. If the approval has been replaced in
      // the meantime, the old id no longer matches and the phone gets 409. The type test stands
      // before get, which throws on a non-text value.
      if ((state != "approved" && state != "complete") || !data["approval_id"].is_string() ||
          !util::constant_time_equals(data["approval_id"].get<std::string>(), str(request, "approval_id"))) {
        throw JoinError("Toimitsijan vahvistus puuttuu tai on vaihtunut.", 409);
      }
      const Json ctx = context_in(current, str(request, "context_id"), "Kilpailu on vaihtunut.");
      // A repeated confirmation, for example after a lost answer, returns the binding made the
      // first time with the same token, and creates no second device. It is refused when that
      // binding has been revoked or has run out.
      if (state == "complete") {
        auto existing = read_binding(database, str(request, "device_id"));
        if (!existing || existing->value("revoked", false) || existing->value("expires_at", std::int64_t{0}) <= clock_()) {
          throw JoinError("Laitevaltuutus on peruttu tai vanhentunut.", 410);
        }
        if (!coach_phone_identity_approved(database, *existing)) {
          throw JoinError("Huoltajan henkilösidos vaatii toimitsijan uuden vahvistuksen.", 409);
        }
        binding = *existing;
        repeated = true;
        return;
      }
      // Must come before the grants, the token and the replacement below, as they all rely on the
      // checked roles and subjects.
      auto [roles, role_subjects] = validate_approved_assignment(database, request, ctx);
      Json assignment = request["assignment"];
      const bool coach = str(request, "actor_kind") == "coach";
      const std::string approver = str(request, "approved_by");
      std::string principal = str(assignment, "principal_id");
      const Json sources = request.value("persistent_sources", Json::array());
      const std::vector<std::string> new_roles = text_list(request.value("new_persistent_roles", Json::array()));
      // Ties the athlete's permanent sources to the principal with an empty role list. This is
      // done only when the athlete's authorization sources already resolve to that same principal.
      // A conflict counts as unresolved, and the confirmation goes on without the tie. Coaches are
      // left out because the athlete is another person.
      if (!principal.empty() && holds(roles, "declaration") && !coach) {
        const Json* athlete = find_subject(ctx["subjects"], str(role_subjects, "declaration"));
        if (athlete != nullptr) {
          IdentityRegistry registry(database, clock_);
          std::string resolved;
          try {
            resolved = registry.resolve(authorization_sources({athlete}));
          } catch (const IdentityConflict&) {
            resolved.clear();
          }
          if (resolved == principal) registry.grant(persistent_sources({athlete}), {}, approver, principal);
        }
      }
      if (!new_roles.empty()) {
        std::string label = coach ? str(request, "user_name") : str(assignment, "subject_name");
        if (label.empty()) label = "Approved identity";
        // The principal may still be empty here. The id returned by the grant is the one to keep,
        // and it goes into both the binding and the stored assignment further down.
        principal = IdentityRegistry(database, clock_).grant(sources, new_roles, approver, principal, label);
        const auto granted = grant_persistent_roles(database, sources, new_roles, approver, principal, label);
        if (!granted.empty()) {
          // The set removes repeats from the granted roles, so the audit row names each role once
          // and gives the number of sources separately.
          std::set<std::string> distinct(granted.begin(), granted.end());
          audit(database, "persistent_role_grant", approver, request_id, "",
                Json{{"roles", std::vector<std::string>(distinct.begin(), distinct.end())},
                     {"subject_count", sources.size()}});
        }
      }
      // Each new confirmation gets its own device id. A replacement therefore adds a row and
      // revokes the old one, and never overwrites it.
      const std::string device_id = "join-" + util::token_hex(16);
      const std::string primary = str(assignment, "role");
      const Json roles_json = roles;
      device_tokens::TokenRequest token_request;
      token_request.device_id = device_id;
      token_request.role = primary;
      token_request.subject_id = str(role_subjects, primary.c_str());
      token_request.competition_id = str(ctx["competition"], "id");
      // 604800 seconds are 7 x 24 x 3600, seven days.
      token_request.ttl_seconds = JOIN_TOKEN_LIFETIME;
      token_request.join_scope = str(ctx, "context_id");
      token_request.actor_kind = str(request, "actor_kind");
      // The request holds pointers to these two locals, so they must live until issue_device_token
      // has returned.
      token_request.roles = &roles_json;
      token_request.role_subjects = &role_subjects;
      token_request.camera_slot = str(assignment, "camera_slot");
      device_tokens::IssuedToken issued;
      try {
        // The token is made inside the transaction but before the binding is saved. If a later
        // step throws, the rollback leaves no row for it, and valid_binding then refuses the
        // token.
        issued = device_tokens::issue_device_token(token_request);
      } catch (const device_tokens::CompanionTokenError& error) {
        throw JoinError(error.what(), 409);
      }
      const Json& payload = *issued.payload;
      std::vector<std::string> persistent;
      // Going through the fixed role order gives inherited and new roles together, in that order
      // and without repeats.
      for (const std::string& role : join_role_order()) {
        if (holds(text_list(assignment.value("inherited_roles", Json::array())), role) || holds(new_roles, role)) {
          persistent.push_back(role);
        }
      }
      binding = Json::object();
      // Marks the binding as approved under the present identity rule, so
      // coach_phone_identity_approved accepts it without searching for its request.
      binding["phone_identity_version"] = 1;
      binding["principal_id"] = principal;
      binding["device_id"] = device_id;
      binding["device_name"] = request["device_name"];
      binding["user_name"] = request["user_name"];
      binding["display_name"] = request["device_name"];
      binding["role"] = primary;
      binding["roles"] = roles;
      binding["role_label"] = join_role_label(primary);
      binding["role_labels"] = assignment["role_labels"];
      binding["role_subjects"] = role_subjects;
      binding["role_subject_names"] = assignment["role_subject_names"];
      binding["role_subject_identities"] = request.value("role_subject_identities", Json::object());
      binding["actor_kind"] = request["actor_kind"];
      // Must be the same value as the token's subject_id above, because valid_binding compares the
      // two. The same holds for the scope, the roles, the actor kind and the camera slot.
      binding["subject_id"] = str(role_subjects, primary.c_str());
      binding["subject_name"] = assignment["subject_name"];
      binding["competition"] = ctx["competition"];
      binding["competition_name"] = ctx["competition"]["name"];
      binding["sport"] = ctx["sport"];
      binding["read_only"] = ctx["read_only"];
      binding["camera_slot"] = assignment["camera_slot"];
      binding["camera_slot_label"] = assignment["camera_slot_label"];
      // True only when declaration is the sole role; declaration with developer gives false.
      // valid_binding works this out again and refuses a binding whose flag disagrees with its
      // roles.
      binding["athlete_access_only"] = roles == std::vector<std::string>{"declaration"};
      binding["join_scope"] = ctx["context_id"];
      // The token's own id links the row to the token: valid_binding matches on it and
      // flush_revocations revokes by it. The expiry is likewise taken from the payload, so that
      // the row and the token end at the same second.
      binding["token_id"] = payload["jti"];
      binding["device_token"] = issued.token;
      binding["expires_at"] = payload["exp"];
      binding["paired_at"] = clock_();
      binding["paired_by"] = approver;
      binding["paired_by_role"] = request.value("approved_operator_role", "");
      binding["persistent_roles"] = persistent;
      // Null means that a pause does not apply, which differs from false, a jury device that is
      // not paused.
      binding["jury_paused"] = holds(roles, "jury") ? Json(false) : Json();
      const std::string replace = str(request, "replace_device_id");
      if (!replace.empty()) {
        const auto old = read_binding(database, replace);
        // The old binding must still be in force, belong to the same competition and be bound to
        // the same athlete. The approval may be minutes old, so all this is checked again here.
        bool fits = old && !old->value("revoked", false) && str(*old, "join_scope") == str(ctx, "context_id") &&
                    old->value("expires_at", std::int64_t{0}) > clock_();
        if (fits) {
          const auto old_roles = roles_of(*old);
          const auto old_subjects = subjects_of(*old, old_roles);
          fits = holds(old_roles, "declaration") && old_subjects.at("declaration") == str(role_subjects, "declaration");
        }
        if (!fits) throw JoinError("Korvattava liitos on muuttunut. Aloita liittyminen uudelleen.", 409);
        // Revoked in the same transaction that saves the new binding: either both take effect or
        // neither does, and the athlete is not left without a phone by a failure halfway.
        replaced = revoke_in_db(database, replace, approver);
      }
      save_binding(database, binding);
      // The completed request keeps the final principal and the device id. The repeat branch above
      // finds the binding through that id, and coach_phone_identity_approved uses it to find the
      // request behind a device.
      assignment["principal_id"] = principal;
      request["assignment"] = assignment;
      request["state"] = "complete";
      request["device_id"] = device_id;
      save_request(database, request);
      audit(database, "confirm", "device", request_id, device_id,
            Json{{"roles", roles}, {"role_subjects", role_subjects}, {"camera_slot", binding["camera_slot"]}});
    });
    // Runs after the commit and in this order: the old phone has to let go of its slot before the
    // new one claims it, or the claim would fail with 409. A repeated confirmation also passes
    // here and restores its claim if the slot has become empty.
    if (replaced) release_camera_binding(*replaced);
    project_camera_binding(binding);
  }
  // Outside the lock, because it makes revocation calls that need no meet state. A repeat has
  // replaced nothing, so it has nothing to flush.
  if (!repeated) flush_revocations();
  Json claim = Json::object();
  // Added separately since registry_entry strips the token from the device data.
  claim["device_token"] = binding["device_token"];
  claim["device"] = registry_entry(binding);
  claim["connection"] = connection.to_json();
  claim["competition"] = binding["competition"];
  claim["read_only"] = binding["read_only"];
  claim["me_url"] = binding.value("read_only", false) ? "/api/companion/join/me" : "/api/companion/me";
  return claim;
}

// ---- revocation, renaming, jury pause ---------------------------------------------------------

Json CompanionJoin::revoke_in_db(SQLite::Database& db, const std::string& device_id, const std::string& actor) {
  // Runs in the caller's transaction, so the mark and its audit row stand or fall together with
  // the caller's other writes. The row is kept and marked; revocation_pending leaves the token's
  // own revocation to flush_revocations after the commit.
  auto binding = read_binding(db, device_id);
  if (!binding) throw JoinError("Laitetta ei löytynyt.", 404);
  (*binding)["revoked"] = true;
  (*binding)["revocation_pending"] = true;
  save_binding(db, *binding);
  const auto roles = roles_of(*binding);
  // If the stored roles no longer validate, the audit names the raw primary role, so even a
  // damaged binding leaves a trace of what was revoked.
  audit(db, "revoke", actor, "", device_id,
        Json{{"roles", roles.empty() ? Json::array({str(*binding, "role")}) : Json(roles)},
             {"camera_slot", str(*binding, "camera_slot")}});
  return *binding;
}

Json CompanionJoin::revoke(const std::string& device_id, const std::string& actor) {
  const std::string id = join_checked_text(Json(device_id), 160);
  {
    // The slot is released only after the commit, but under the same lock, so no other holder sees
    // a revoked device's slot half handled.
    std::lock_guard lock(core::STATE_IO_LOCK);
    Json binding;
    db([&](SQLite::Database& database) { binding = revoke_in_db(database, id, actor); });
    release_camera_binding(binding);
  }
  // The device is already refused through its `revoked` mark. If the token's revocation fails
  // here, the binding stays pending for a later flush.
  flush_revocations();
  return Json{{"revoked", true}, {"device_id", id}};
}

Json CompanionJoin::rename(const std::string& device_id, const Json& display_name, const std::string& actor) {
  const std::string id = join_checked_text(Json(device_id), 160);
  const std::string name = join_checked_text(display_name, 120);
  Json binding;
  std::lock_guard lock(core::STATE_IO_LOCK);
  db([&](SQLite::Database& database) {
    auto found = read_binding(database, id);
    if (!found) throw JoinError("Laitetta ei löytynyt.", 404);
    if (found->value("revoked", false)) throw JoinError("Laitteen valtuutus on peruttu.", 410);
    // The audit needs the name that was on show, which is device_name when no display name was
    // set.
    std::string previous = str(*found, "display_name");
    if (previous.empty()) previous = str(*found, "device_name");
    (*found)["display_name"] = name;
    (*found)["alias_updated_at"] = clock_();
    (*found)["alias_updated_by"] = util::cut_chars(actor, 120);
    save_binding(database, *found);
    audit(database, "rename", actor, "", id, Json{{"from", previous}, {"to", name}});
    binding = *found;
  });
  // Brings the new name into the camera companion entry; for a device without a camera slot it
  // does nothing.
  project_camera_binding(binding);
  core::emit_socket_event("companion_devices_updated", Json{{"device_id", id}});
  return registry_entry(binding);
}

Json CompanionJoin::set_jury_paused(const std::string& device_id, bool paused) {
  Json binding;
  // Changes the store and not the meet's state, so STATE_IO_LOCK is not needed. The pause belongs
  // to the device and survives a restart, as it is part of the saved binding.
  db([&](SQLite::Database& database) {
    auto found = read_binding(database, device_id);
    if (!found) throw JoinError("Jurylaitetta ei löytynyt.", 404);
    if (found->value("revoked", false) || !holds(roles_of(*found), "jury")) {
      throw JoinError("Laitetta ei ole valtuutettu juryjäsenelle.", 403);
    }
    (*found)["jury_paused"] = paused;
    save_binding(database, *found);
    audit(database, paused ? "jury_pause" : "jury_resume", "device", "", device_id, Json{{"paused", paused}});
    binding = *found;
  });
  return registry_entry(binding);
}

void CompanionJoin::flush_revocations() {
  std::vector<Json> pending;
  // Works in three steps: collect the pending rows in one transaction, revoke each token with no
  // transaction open, then clear each flag in a transaction of its own. A slow revocation call
  // thus does not block the store. The LIKE pattern fits because save_binding writes compact JSON,
  // without a blank after the colon.
  db([&](SQLite::Database& database) {
    // Only rows that may be pending are parsed; the flag decides.
    SQLite::Statement q(database, "SELECT data FROM bindings WHERE data LIKE '%\"revocation_pending\":true%'");
    while (q.executeStep()) {
      Json binding = util::parse_json_text(q.getColumn(0).getString());
      if (binding.value("revocation_pending", false)) pending.push_back(std::move(binding));
    }
  });
  for (const Json& binding : pending) {
    try {
      device_tokens::revoke_device_token(str(binding, "token_id"), binding.value("expires_at", Json()));
    } catch (const std::exception&) {
      std::cerr << "[rakto] Companion relay revocation will be retried; binding is disabled." << std::endl;
      // The flag stays set, so the next flush tries this token again, and the remaining ones are
      // still handled now.
      continue;
    }
    db([&](SQLite::Database& database) {
      // Read anew because the row may have changed during the call; saving the earlier copy would
      // undo, say, a rename. With another token id in the row, the flag concerns another token and
      // is left alone.
      auto found = read_binding(database, str(binding, "device_id"));
      if (!found || str(*found, "token_id") != str(binding, "token_id")) return;
      (*found)["revocation_pending"] = false;
      save_binding(database, *found);
    });
  }
}

// ---- currency ------------------------------------------------------------------------------

std::vector<Json> CompanionJoin::all_bindings() {
  std::vector<Json> out;
  db([&](SQLite::Database& database) {
    // Takes unexpired rows, revoked ones included. The comparison is strict: a binding that
    // expires at 1000 is gone when the clock reads 1000.
    SQLite::Statement q(database, "SELECT data FROM bindings WHERE expires > ? ORDER BY id");
    q.bind(1, static_cast<std::int64_t>(clock_()));
    while (q.executeStep()) out.push_back(util::parse_json_text(q.getColumn(0).getString()));
  });
  return out;
}

bool CompanionJoin::coach_phone_identity_approved(SQLite::Database& db, Json& binding) {
  // Concerns coach phones with the developer role whose binding lacks the version mark; all others
  // pass at once. For these the developer right must be shown to be the coach's own, and not
  // borrowed from the athlete.
  const auto roles = roles_of(binding);
  if (!(str(binding, "actor_kind") == "coach" && holds(roles, "developer") &&
        binding.value("phone_identity_version", Json()) != Json(1))) {
    return true;
  }
  const std::string principal = str(binding, "principal_id");
  if (principal.empty()) return false;
  // The device id is inside the JSON, so the completed requests are read through to find the one
  // that made this binding. Without it there is no proof and the answer is no.
  SQLite::Statement q(db, "SELECT data FROM requests WHERE state = 'complete'");
  std::optional<Json> origin;
  while (q.executeStep()) {
    Json request = util::parse_json_text(q.getColumn(0).getString());
    if (str(request, "device_id") == str(binding, "device_id")) origin = std::move(request);
  }
  if (!origin) return false;
  // Staff chose this principal explicitly, which is proof enough. Failing that, the officials
  // bound to the device must resolve to it; the athlete is never used as proof.
  bool approved = str(*origin, "identity_selection") == principal;
  if (!approved) {
    const auto subjects = subjects_of(binding, roles);
    const std::vector<Json> officials = official_subjects();
    std::vector<const Json*> persons;
    for (const auto& [role, subject] : subjects) {
      if (!join_official_role(role)) continue;
      if (const Json* o = find_official(officials, subject)) persons.push_back(o);
    }
    if (!persons.empty()) {
      try {
        approved = IdentityRegistry(db, clock_).resolve(authorization_sources(persons)) == principal;
      } catch (const IdentityConflict&) {
        approved = false;
      }
    }
  }
  // Last way: an admin newly granted developer in this very request. It does not count when the
  // phone also holds declaration, where the grant could concern the athlete's identity.
  if (!approved && !holds(roles, "declaration")) {
    const auto new_roles = text_list(origin->value("new_persistent_roles", Json::array()));
    approved = str(*origin, "approved_operator_role") == "admin" && holds(new_roles, "developer");
  }
  if (!approved) return false;
  // Saved so that the search is done once per binding. The caller's copy is updated too and must
  // be the full stored record, since it replaces the row.
  binding["phone_identity_version"] = 1;
  save_binding(db, binding);
  return true;
}

bool CompanionJoin::binding_is_current(Json& binding, const std::vector<Json>& contexts) {
  // Does not look at the expiry; callers pass bindings already selected by `expires`. It may
  // change its argument, filling in the principal or the version mark, and it may claim a camera
  // slot.
  if (binding.value("revoked", false)) return false;
  const auto roles = roles_of(binding);
  if (roles.empty()) return false;
  const Json* ctx = nullptr;
  for (const Json& c : contexts) {
    if (c["context_id"] == binding.value("join_scope", Json())) ctx = &c;
  }
  if (ctx == nullptr) return false;
  if (binding.value("read_only", false)) {
    if (!holds(roles, "declaration")) return false;
    for (const auto& r : roles) {
      if (r != "declaration" && r != "developer") return false;
    }
  }
  const auto subjects = subjects_of(binding, roles);
  const Json identities = binding.value("role_subject_identities", Json());
  // With a map of identities each role has its own. Without the map, the single subject_identity
  // is used for whichever role is asked about.
  const auto recorded = [&](const std::string& role) {
    if (identities.is_object()) return str(identities, role.c_str());
    return str(binding, "subject_identity");
  };
  // The meet's wider identity list comes first when the context has one; other contexts offer
  // their plain subjects.
  const Json& athletes = ctx->contains("identity_subjects") ? (*ctx)["identity_subjects"] : (*ctx)["subjects"];
  std::vector<Json> officials;
  bool officials_read = false;
  std::vector<const Json*> persons;
  const Json* athlete = nullptr;
  for (const std::string& role : roles) {
    const std::string subject = subjects.at(role);
    if (role == "declaration") {
      athlete = find_subject(athletes, subject);
      if (athlete == nullptr || str(*athlete, "identity") != recorded(role)) return false;
    } else if (join_official_role(role)) {
      // Read at most once and only if an official role is held. `persons` points into the vector,
      // so it must not be read again inside the loop.
      if (!officials_read) {
        officials = official_subjects();
        officials_read = true;
      }
      const Json* o = find_official(officials, subject);
      if (o == nullptr || str(*o, "identity") != recorded(role)) return false;
      persons.push_back(o);
    } else if (!subject.empty()) {
      return false;
    }
  }
  if (str(binding, "actor_kind") != "coach" && athlete != nullptr) persons.push_back(athlete);
  if (holds(roles, "developer")) {
    bool ok = false;
    // Runs for developers alone, so other devices need no store transaction here. An early return
    // leaves `ok` false, which makes the binding not current, while the transaction itself still
    // commits.
    db([&](SQLite::Database& database) {
      if (!coach_phone_identity_approved(database, binding)) return;
      std::string principal = str(binding, "principal_id");
      // A binding without a principal gets it from its present persons. The result goes into the
      // caller's copy and is not saved here.
      if (principal.empty()) {
        try {
          principal = approved_principal(database, persons);
        } catch (const std::exception&) {
          return;
        }
      }
      IdentityRegistry registry(database, clock_);
      const auto held = registry.roles(principal);
      ok = registry.exists(principal) && holds(held, "developer");
      if (ok) binding["principal_id"] = principal;
    });
    if (!ok) return false;
  }
  if (holds(roles, "camera")) {
    const std::string slot = str(binding, "camera_slot");
    const Json snapshot = camera_snapshot();
    if (!snapshot["bindings"].contains(slot)) return false;
    const std::string owner = snapshot["bindings"][slot].get<std::string>();
    if (!owner.empty() && owner != str(binding, "device_id")) return false;
    // An empty slot is taken back for this device, so a binding whose projection was lost recovers
    // at its next check. If another device takes the slot between the snapshot and the claim, the
    // claim throws and this binding is not current.
    if (owner.empty()) {
      try {
        project_camera_binding(binding);
      } catch (const JoinError&) {
        return false;
      }
    }
  }
  return true;
}

std::vector<Json> CompanionJoin::current_bindings() {
  std::vector<Json> out;
  if (bindings_known_.load() == 0) return out;  // nothing to flush or read
  flush_revocations();
  std::vector<Json> bindings = all_bindings();
  if (bindings.empty()) {
    // None yet: later calls skip the store until a binding is saved (a save
    // in between has set 1 and wins).
    int unread = -1;
    // The exchange succeeds from -1 alone. Once the flag is 1 it does not return to 0, so a store
    // whose bindings have all expired is still read on later calls.
    bindings_known_.compare_exchange_strong(unread, 0);
    return out;  // no meet to read for nobody
  }
  bindings_known_.store(1);
  const std::vector<Json> current = contexts();
  for (Json& binding : bindings) {
    if (binding_is_current(binding, current)) out.push_back(std::move(binding));
  }
  return out;
}

Json CompanionJoin::device_entries() {
  Json entries = Json::object();
  for (const Json& binding : current_bindings()) {
    // Bindings to view-only competitions stay out of the live device list, and so
    // callback_role_allowed answers no for them.
    if (binding.value("read_only", false)) continue;
    entries[str(binding, "device_id")] = registry_entry(binding);
  }
  return entries;
}

Json CompanionJoin::valid_binding(const Json& payload, bool allow_read_only) {
  std::vector<std::string> token_roles;
  const Json* roles_json = payload.contains("roles") ? &payload.at("roles") : nullptr;
  // Called directly and not through roles_of, so invalid token roles raise the token error here
  // and are not taken for an empty list.
  token_roles = device_tokens::normalized_device_roles(str(payload, "role"), roles_json);
  const auto token_subjects = subjects_of(payload, token_roles);
  // Only the binding of this device can match: its currency is checked alone.
  flush_revocations();
  std::optional<Json> found;
  db([&](SQLite::Database& database) {
    SQLite::Statement q(database, "SELECT data FROM bindings WHERE id = ? AND expires > ?");
    q.bind(1, str(payload, "device_id"));
    q.bind(2, static_cast<std::int64_t>(clock_()));
    if (q.executeStep()) found = util::parse_json_text(q.getColumn(0).getString());
  });
  const std::string refused = "Laitevaltuutus ei kuulu tähän kilpailuun tai se on peruttu.";
  if (!found) throw device_tokens::CompanionTokenError(refused);
  Json& binding = *found;
  const auto roles = roles_of(binding);
  // Each claim of the token must equal the stored binding, so a token cannot carry more roles or
  // another subject than were approved. An empty token_id is refused first; otherwise it would
  // match a token without a jti, which also reads as "".
  const bool same = !str(binding, "token_id").empty() &&
                    util::constant_time_equals(str(binding, "token_id"), str(payload, "jti")) &&
                    str(binding, "join_scope") == str(payload, "join_scope") &&
                    str(binding, "subject_id") == str(payload, "subject_id") && roles == token_roles &&
                    subjects_of(binding, roles) == token_subjects &&
                    str(binding, "actor_kind") == str(payload, "actor_kind") &&
                    str(payload, "competition_id") == str(binding.value("competition", Json::object()), "id") &&
                    binding.value("athlete_access_only", false) == (roles == std::vector<std::string>{"declaration"}) &&
                    str(binding, "camera_slot") == str(payload, "camera_slot") &&
                    (allow_read_only || !binding.value("read_only", false));
  // The meet is read only after the token has matched its row. An unknown, revoked or outdated
  // device gets the same message throughout, so the caller does not learn which it was.
  if (!same || !binding_is_current(binding, contexts())) throw device_tokens::CompanionTokenError(refused);
  return registry_entry(binding);
}

bool CompanionJoin::callback_role_allowed(const std::string& device_id, const std::string& role, const std::string& subject_id) {
  const Json entries = device_entries();
  if (!entries.contains(device_id)) return false;
  const Json& entry = entries.at(device_id);
  const auto roles = roles_of(entry);
  const auto subjects = subjects_of(entry, roles);
  if (holds(roles, "declaration")) {
    std::lock_guard lock(core::STATE_IO_LOCK);
    // The athlete can pass the binding check and still be missing from the competitors now loaded.
    // Declaration is then refused, while the device's other roles remain usable.
    if (!core::state().COMPETITORS.contains(subjects.at("declaration"))) {
      if (util::trim_text(role) == "declaration") return false;
    }
  }
  const std::string wanted = util::trim_text(role);
  if (!holds(roles, wanted)) return false;
  const std::string subject = util::trim_text(subject_id);
  // An empty subject_id asks about the role alone. Otherwise the subject bound to that role must
  // match, so an athlete's phone is allowed for its own athlete and not for another.
  return subject.empty() || subjects.at(wanted) == subject;
}

// ---- the desk ------------------------------------------------------------------------------

Json CompanionJoin::desk() {
  flush_revocations();
  const std::vector<Json> current = contexts();
  Json answer = Json::object();
  Json contexts_out = Json::array();
  for (const Json& c : current) contexts_out.push_back(join_public_context(c));
  answer["contexts"] = std::move(contexts_out);
  Json requests = Json::array();
  Json bindings = Json::array();
  db([&](SQLite::Database& database) {
    SQLite::Statement q(database,
                        "SELECT data FROM requests WHERE expires > ? AND state IN ('waiting', 'approved') ORDER BY expires, id");
    q.bind(1, static_cast<std::int64_t>(clock_()));
    while (q.executeStep()) requests.push_back(public_request(util::parse_json_text(q.getColumn(0).getString())));
  });
  // Called after the transaction above has closed: each db call opens its own connection with an
  // IMMEDIATE transaction, so a nested one would wait for the outer until the busy time-out and
  // fail. The rows are not tested for currency, so a device left over from another competition is
  // still listed.
  for (const Json& binding : all_bindings()) {
    if (binding.value("revoked", false)) continue;
    Json row = Json::object();
    // A fixed list of keys, unlike the exclusion in registry_entry: a new binding field is not
    // shown at the desk until it is added here. Missing values become null, so each row has the
    // same keys.
    for (const char* key : {"device_id", "device_name", "display_name", "subject_name", "user_name", "actor_kind",
                            "competition_name", "sport", "expires_at", "role", "roles", "role_labels",
                            "role_subject_names", "camera_slot", "camera_slot_label"}) {
      row[key] = binding.contains(key) ? binding[key] : Json();
    }
    bindings.push_back(std::move(row));
  }
  answer["requests"] = std::move(requests);
  answer["bindings"] = std::move(bindings);
  return answer;
}

}  // namespace companion
