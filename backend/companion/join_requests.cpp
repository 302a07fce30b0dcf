// Join requests and the desk's approval: a phone creates a request and shows
// its 16-digit code, the desk looks the code up, sees the request beside the
// meet's athletes, officials, roles and camera slots, and approves it with
// roles and persons against a fingerprint of what it was shown.
#include <algorithm>
#include <ctime>
#include <set>

#include <SQLiteCpp/SQLiteCpp.h>

#include "companion/join.hpp"
#include "core/devices/tokens/tokens.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"
#include "util/settings.hpp"
#include "util/text.hpp"

namespace companion {
namespace {

using Json = JoinJson;

// Prefixed to the HMAC input in approval_context, so the result cannot match a MAC made with the
// same secret over other data. Changing the text makes fingerprints already handed to the desk
// stale.
constexpr std::string_view kApprovalPurpose = "rakto-companion-join-approval-v1";

// A non-object value, a missing key and a non-string value give "" instead of an exception.
// Callers can compare fields directly, but they cannot tell an absent field from an empty one.
std::string str(const Json& value, const char* key) {
  if (!value.is_object() || !value.contains(key) || !value.at(key).is_string()) return "";
  return value.at(key).get<std::string>();
}

// The calendar year is taken in UTC, so it does not depend on the server's time zone. tm_year
// counts from 1900, so 126 becomes 2026.
std::int64_t current_utc_year(std::int64_t now) {
  const std::time_t t = static_cast<std::time_t>(now);
  std::tm parts{};
  gmtime_r(&t, &parts);
  return parts.tm_year + 1900;
}

// The returned pointer points into list, so list must outlive it and stay unmodified. The empty-id
// check matters because str() gives "" for a subject without an id, which an empty search would
// otherwise match.
const Json* find_subject(const Json& list, const std::string& id) {
  if (id.empty() || !list.is_array()) return nullptr;
  for (const Json& s : list) {
    if (str(s, "id") == id) return &s;
  }
  return nullptr;
}

// Copies a subject for the desk without its three identity fields. Other keys pass through, so a
// new private field on subjects has to be added to this skip list. The last two assignments come
// after the loop and therefore override subject keys of the same name.
Json public_subject(const Json& subject, const std::vector<std::string>& roles, const std::string& principal) {
  Json out = Json::object();
  for (auto it = subject.begin(); it != subject.end(); ++it) {
    if (it.key() == "identity" || it.key() == "persistent_identity" || it.key() == "legacy_athlete_identity") continue;
    out[it.key()] = it.value();
  }
  out["persistent_roles"] = roles;
  out["principal_id"] = principal;
  return out;
}

// The contains() test must come before the index, because subject is const and a missing key
// cannot be created by reading it. Anything that is not an object becomes null.
Json source_or_null(const Json& subject, const char* key) {
  return subject.is_object() && subject.contains(key) && subject[key].is_object() ? subject[key] : Json();
}

}  // namespace

// Builds the view from a fixed list of keys, so proof_hash, code and the stored identity data stay
// out unless a caller adds them. Listed keys that are missing become null, which keeps the
// answer's shape constant.
Json CompanionJoin::public_request(const Json& request) {
  Json out = Json::object();
  for (const char* key : {"request_id", "state", "expires_at", "context_id", "device_name", "user_name", "actor_kind"}) {
    out[key] = request.contains(key) ? request.at(key) : Json();
  }
  const std::string state = str(request, "state");
  // A request rejected after approval still has its assignment in the stored JSON. This state test
  // is what keeps it out of the answer.
  if (state == "approved" || state == "complete") {
    out["approval_id"] = request.value("approval_id", "");
    out["assignment"] = request.value("assignment", Json::object());
  }
  return out;
}

// The JSON in data is the full record, while the id, code_hash, state and expires columns are
// copies that the SQL queries filter on. Change a request through this function so the copies stay
// in step. The row for an existing id is replaced.
void CompanionJoin::save_request(SQLite::Database& db, const Json& request) {
  SQLite::Statement q(db, "INSERT OR REPLACE INTO requests (id, code_hash, state, expires, data) VALUES (?,?,?,?,?)");
  q.bind(1, str(request, "request_id"));
  q.bind(2, util::sha256_hex(str(request, "code")));
  q.bind(3, str(request, "state"));
  q.bind(4, static_cast<std::int64_t>(request.value("expires_at", std::int64_t{0})));
  q.bind(5, util::dump_compact(request));
  q.exec();
}

// Checks run in a fixed order: id format, then proof for a non-staff caller, then existence, then
// expiry. A phone with an unknown id therefore gets the same 401 as one with a wrong proof, and
// only staff callers see 404 for a well-formed id.
Json CompanionJoin::read_request(SQLite::Database& db, const std::string& request_id, const std::string& proof, bool staff) {
  if (!join_hex32(request_id)) throw JoinError("Liittymispyyntöä ei löytynyt.", 404);
  std::optional<Json> found;
  SQLite::Statement q(db, "SELECT data FROM requests WHERE id = ?");
  q.bind(1, request_id);
  if (q.executeStep()) found = util::parse_json_text(q.getColumn(0).getString());
  if (!staff) {
    // The hash is taken over the proof's text as sent, and the request holds only that hash. The
    // test on found must stay ahead of the comparison, which dereferences it.
    const bool proven = join_hex64(proof) && found &&
                        util::constant_time_equals(util::sha256_hex(proof), str(*found, "proof_hash"));
    if (!proven) throw JoinError("Liittymispyynnön valtuutus ei kelpaa.", 401);
  }
  if (!found) throw JoinError("Liittymispyyntöä ei löytynyt.", 404);
  // The expiry second itself already counts as expired: with expires_at 1000, a read at 999 works
  // and a read at 1000 gives 410. A complete request stays readable for good, and a missing
  // expires_at reads as 0, so it is expired.
  if (str(*found, "state") != "complete" && found->value("expires_at", std::int64_t{0}) <= clock_()) {
    throw JoinError("Viivakoodi on vanhentunut. Muodosta uusi koodi.", 410);
  }
  return *found;
}

// The phone picks request_id, which makes creation repeatable: sending the same fields again
// returns the same code while the request is waiting, so a lost answer does not cost a second
// request. The same id with different fields gives 409.
Json CompanionJoin::create(const Json& data) {
  join_fields(data, {"context_id", "request_id", "proof_hash", "device_name", "user_name", "actor_kind"}, {"athlete_hint"});
  const Json& rid = data["request_id"];
  const Json& proof_hash = data["proof_hash"];
  const Json& kind = data["actor_kind"];
  if (!rid.is_string() || !join_hex32(rid.get<std::string>()) || !proof_hash.is_string() ||
      !join_hex64(proof_hash.get<std::string>()) || !kind.is_string() ||
      (kind.get<std::string>() != "athlete" && kind.get<std::string>() != "coach")) {
    throw JoinError("Virheellinen liittymispyyntö.");
  }
  const std::string context_id = join_checked_text(data["context_id"], 64);
  const Json ctx = context(context_id);
  const std::string device_name = join_checked_text(data["device_name"]);
  const std::string user_name = join_checked_text(data["user_name"]);
  const Json hint = join_checked_athlete_hint(data.contains("athlete_hint") ? data["athlete_hint"] : Json(),
                                              current_utc_year(clock_()));
  Json answer;
  db([&](SQLite::Database& database) {
    // One clock reading serves the repeat check, the queue limit and the new expiry time, so they
    // cannot disagree within a call.
    const std::int64_t now = clock_();
    SQLite::Statement existing(database, "SELECT data FROM requests WHERE id = ?");
    existing.bind(1, rid.get<std::string>());
    if (existing.executeStep()) {
      const Json stored = util::parse_json_text(existing.getColumn(0).getString());
      // The stored values were saved after the join_checked_ functions had processed them, so the
      // comparison uses the processed values too. An absent hint is compared as null on both
      // sides.
      const bool same = str(stored, "context_id") == context_id && str(stored, "proof_hash") == proof_hash &&
                        str(stored, "actor_kind") == kind && str(stored, "device_name") == device_name &&
                        str(stored, "user_name") == user_name &&
                        (stored.contains("athlete_hint") ? stored["athlete_hint"] : Json()) == hint;
      if (!same) throw JoinError("Pyyntötunnus on jo käytössä.", 409);
      if (str(stored, "state") != "waiting" || stored.value("expires_at", std::int64_t{0}) <= now) {
        throw JoinError("Muodosta uusi liittymispyyntö.", 410);
      }
      answer = public_request(stored);
      answer["code"] = stored["code"];
      return;
    }
    // The limit covers unexpired waiting and approved requests in all contexts together. With 199
    // open a new one is accepted, with 200 it gets 429. Expired rows drop out through the time
    // test without being deleted, and a repeated request has already returned above, so a full
    // queue does not block it.
    SQLite::Statement open(database, "SELECT COUNT(*) FROM requests WHERE expires > ? AND state IN ('waiting', 'approved')");
    open.bind(1, static_cast<std::int64_t>(now));
    open.executeStep();
    if (open.getColumn(0).getInt64() >= 200) throw JoinError("Liittymisjono on täynnä. Odota hetki.", 429);
    std::string code;
    // The draw repeats until the hash is absent from the whole table, including expired and closed
    // rows, because lookup searches by hash alone without looking at state. The code is kept as
    // text since leading zeros are part of it.
    for (;;) {
      code.clear();
      for (int i = 0; i < 16; ++i) code.push_back(static_cast<char>('0' + util::random_below(10)));
      SQLite::Statement taken(database, "SELECT 1 FROM requests WHERE code_hash = ?");
      taken.bind(1, util::sha256_hex(code));
      if (!taken.executeStep()) break;
    }
    Json request = Json::object();
    request["request_id"] = rid;
    request["proof_hash"] = proof_hash;
    request["context_id"] = context_id;
    request["actor_kind"] = kind;
    request["device_name"] = device_name;
    request["user_name"] = user_name;
    request["athlete_hint"] = hint;
    request["code"] = code;
    request["state"] = "waiting";
    // Approval leaves this time unchanged, so the waiting and approved stages share one JOIN_TTL
    // window.
    request["expires_at"] = now + JOIN_TTL;
    request["competition"] = ctx["competition"];
    request["sport"] = ctx["sport"];
    save_request(database, request);
    answer = public_request(request);
    // public_request leaves the code out, so it is added here and for a repeated create; status
    // does not return it.
    answer["code"] = code;
  });
  return answer;
}

Json CompanionJoin::status(const std::string& request_id, const std::string& proof) {
  Json request;
  db([&](SQLite::Database& database) { request = read_request(database, request_id, proof, false); });
  // The result is discarded, so this call matters only if it throws, in which case the phone gets
  // that error instead of its status.
  context(str(request, "context_id"));
  return public_request(request);
}

// Compares the phone's hint with the meet's athletes by birth year and name. No hint gives
// "missing", no hit "none", and a single exact hit "exact", the one case that preselects an
// athlete. A single hit on the folded name gives "similar". One exact and one folded hit make two
// suggestions, so the result is "ambiguous" and the desk has to choose.
Json CompanionJoin::athlete_match(const Json& hint, const Json& context) {
  Json match{{"status", "missing"}, {"suggestions", Json::array()}, {"preselected_subject_id", ""}};
  if (!hint.is_object()) return match;
  const std::string year = util::dump_compact(hint["birth_year"]);
  const std::string exact = join_match_name(str(hint, "name"));
  const std::string folded = join_match_name(str(hint, "name"), true);
  Json suggestions = Json::array();
  for (const Json& subject : context["subjects"]) {
    const Json& by = subject.contains("birth_year") ? subject["birth_year"] : Json();
    // Years are compared as JSON text, so the number 2008 and the string "2008" differ. A subject
    // without a birth year is skipped even if the name fits.
    if (by.is_null() || util::dump_compact(by) != year) continue;
    const std::string name = str(subject, "name");
    if (join_match_name(name) == exact) {
      suggestions.push_back(Json{{"subject_id", subject["id"]}, {"match", "exact"}});
    } else if (join_match_name(name, true) == folded) {
      suggestions.push_back(Json{{"subject_id", subject["id"]}, {"match", "diacritics"}});
    }
  }
  if (suggestions.empty()) {
    match["status"] = "none";
  } else if (suggestions.size() > 1) {
    match["status"] = "ambiguous";
  } else if (suggestions[0]["match"] == "exact") {
    match["status"] = "exact";
    match["preselected_subject_id"] = suggestions[0]["subject_id"];
  } else {
    match["status"] = "similar";
  }
  match["suggestions"] = std::move(suggestions);
  return match;
}

// Computes a keyed fingerprint of the state an approval depends on. lookup sends it to the desk
// and approve computes it again from current data; a change in between to an identity, a
// persistent role, a principal, a role option or a camera binding gives a different value. The
// operator role is included, so a fingerprint made for one role does not fit another.
std::string CompanionJoin::approval_context(SQLite::Database& db, const std::string& request_id, const Json& ctx,
                                            const std::string& operator_role) {
  IdentityRegistry registry(db, clock_);
  Json role_pairs = Json::array();
  // Only the id and the grantable flag go in, so a changed reason text alone does not make a
  // fingerprint stale.
  for (const Json& option : role_options(ctx, operator_role)) role_pairs.push_back(Json::array({option["id"], option["grantable"]}));
  Json athletes = Json::array();
  for (const Json& s : ctx["subjects"]) {
    const auto source = persistent_subject(s);
    // The identity is included although public_subject hides it from the desk, so a different
    // person behind an unchanged id is still noticed. Null holds the place of a missing source and
    // keeps the array positions fixed.
    athletes.push_back(Json::array({s["id"], s["identity"], source ? *source : Json(), source_or_null(s, "legacy_athlete_identity"),
                                    persistent_roles(db, s)}));
  }
  Json officials = Json::array();
  for (const Json& s : official_subjects()) {
    const auto source = persistent_subject(s);
    officials.push_back(Json::array({s["id"], s["identity"], source ? *source : Json(), persistent_roles(db, s)}));
  }
  Json snapshot = Json::object();
  snapshot["phone_identity_version"] = 1;
  snapshot["request_id"] = request_id;
  snapshot["context_id"] = ctx["context_id"];
  snapshot["operator_role"] = operator_role;
  snapshot["approved_principals"] = registry.public_principals();
  snapshot["role_options"] = std::move(role_pairs);
  snapshot["athletes"] = std::move(athletes);
  snapshot["officials"] = std::move(officials);
  // Covers slots bound to devices, not slots held by other approved requests. approve checks those
  // separately through reserved_camera_request.
  snapshot["camera_bindings"] = camera_snapshot()["bindings"];
  // approve compares the final hex text, so an unchanged snapshot must serialise to identical
  // bytes on both occasions. A changed companion secret makes earlier fingerprints stale.
  return util::hmac_sha256_hex(device_tokens::load_or_create_companion_secret(),
                               std::string(kApprovalPurpose) + util::dump_canonical(snapshot));
}

Json CompanionJoin::approval_payload(SQLite::Database& db, const Json& request, const Json& ctx,
                                     const std::string& operator_role) {
  IdentityRegistry registry(db, clock_);
  const auto principal_of = [&](const Json& subject) {
    // A subject whose sources conflict is shown with an empty principal_id, so one such person
    // does not make the whole lookup fail.
    try {
      return registry.resolve(authorization_sources({&subject}));
    } catch (const IdentityConflict&) {
      return std::string();
    }
  };
  Json payload = Json::object();
  payload["request"] = public_request(request);
  payload["athlete_hint"] = request.contains("athlete_hint") ? request["athlete_hint"] : Json();
  payload["athlete_match"] = athlete_match(payload["athlete_hint"], ctx);
  payload["competition"] = ctx["competition"];
  Json subjects = Json::array();
  for (const Json& s : ctx["subjects"]) subjects.push_back(public_subject(s, persistent_roles(db, s), principal_of(s)));
  payload["subjects"] = std::move(subjects);
  Json officials = Json::array();
  for (const Json& s : official_subjects()) officials.push_back(public_subject(s, persistent_roles(db, s), principal_of(s)));
  payload["official_subjects"] = std::move(officials);
  payload["role_options"] = role_options(ctx, operator_role);
  payload["approved_principals"] = principal_options(db, {ctx});
  payload["camera_slots"] = camera_slots();
  // Computed from the same ctx and in the same database callback as the lists above, so that it
  // describes what the desk is shown.
  payload["approval_context"] = approval_context(db, str(request, "request_id"), ctx, operator_role);
  return payload;
}

// Finds the request by the hash of its code and reads it as staff, so no proof is needed. Expiry
// is tested first, inside read_request, then the context, then the state: an expired request gives
// 410 even if it was already handled.
Json CompanionJoin::lookup(const Json& code, const std::string& operator_role) {
  const std::string trimmed = code.is_string() ? util::trim_text(code.get<std::string>()) : "";
  if (!join_code16(trimmed)) throw JoinError("Lue 16 numeron viivakoodi tai kirjoita se käsin.");
  const std::vector<Json> current = contexts();
  const std::string role = util::trim_text(operator_role);
  Json payload;
  db([&](SQLite::Database& database) {
    SQLite::Statement q(database, "SELECT id FROM requests WHERE code_hash = ?");
    q.bind(1, util::sha256_hex(trimmed));
    if (!q.executeStep()) throw JoinError("Viivakoodia ei löytynyt.", 404);
    const Json request = read_request(database, q.getColumn(0).getString(), "", true);
    const Json ctx = context_in(current, str(request, "context_id"), "Kilpailu on vaihtunut. Lue kilpailun QR-koodi uudelleen.");
    if (str(request, "state") != "waiting") throw JoinError("Liittymispyyntö on jo käsitelty.", 409);
    payload = approval_payload(database, request, ctx, role);
  });
  return payload;
}

// Finds another unexpired approved request that holds the slot. The slot is stored only inside the
// JSON, so the rows are parsed one by one. Pass a non-empty slot: approvals without a camera store
// "" and would match an empty one. The hold ends when the request expires or leaves the approved
// state.
std::optional<Json> CompanionJoin::reserved_camera_request(SQLite::Database& db, const std::string& slot,
                                                           const std::string& request_id) {
  SQLite::Statement q(db, "SELECT data FROM requests WHERE state = 'approved' AND expires > ? AND id <> ?");
  q.bind(1, static_cast<std::int64_t>(clock_()));
  q.bind(2, request_id);
  while (q.executeStep()) {
    Json other = util::parse_json_text(q.getColumn(0).getString());
    if (str(other.value("assignment", Json::object()), "camera_slot") == slot) return other;
  }
  return std::nullopt;
}

// Validates the desk's choices, merges in roles the person already has and stores the resulting
// assignment. Nothing is written before save_request near the end, so an exception from an earlier
// check leaves the request waiting and the desk can try again.
Json CompanionJoin::approve(const std::string& request_id, const Json& data, const std::string& actor,
                            const std::string& operator_role) {
  join_fields(data, {}, {"subject_id", "official_subject_id", "roles", "camera_slot", "approval_context",
                         "replace_device_id", "principal_id"});
  const std::vector<Json> current = contexts();
  Json answer;
  db([&](SQLite::Database& database) {
    Json request = read_request(database, request_id, "", true);
    if (str(request, "state") != "waiting") throw JoinError("Liittymispyyntö on jo käsitelty.", 409);
    const Json ctx = context_in(current, str(request, "context_id"), "Kilpailu on vaihtunut.");
    const Json options = role_options(ctx, operator_role);

    // Roles the desk ticked.
    const bool explicit_roles = data.contains("roles");
    // Leaving roles out means a plain athlete approval. That form needs no fingerprint unless a
    // principal is selected or roles are inherited.
    const Json roles_given = explicit_roles ? data["roles"] : Json::array({"declaration"});
    if (!roles_given.is_array() || roles_given.empty()) throw JoinError("Valitse laitteelle vähintään yksi rooli.");
    std::set<std::string> chosen;
    for (const Json& r : roles_given) {
      if (!r.is_string()) throw JoinError("Laitteen roolivalinta on virheellinen.");
      const std::string role = util::trim_text(r.get<std::string>());
      // Duplicates are detected after trimming, so "camera" and " camera" together are refused.
      if (!device_tokens::is_allowed_device_role(role) || chosen.count(role)) throw JoinError("Laitteen roolivalinta on virheellinen.");
      chosen.insert(role);
    }
    for (const Json& r : roles_given) {
      const std::string role = util::trim_text(r.get<std::string>());
      for (const Json& option : options) {
        if (option["id"] == role && !option["grantable"].get<bool>()) {
          const std::string reason = option["reason"].get<std::string>();
          throw JoinError(reason.empty() ? "Valittua Companion-roolia ei saa myöntää." : reason, 403);
        }
      }
    }
    // The code below keeps a single official and a single official_role, so two such roles could
    // not both be tied to a person.
    if (std::count_if(chosen.begin(), chosen.end(), join_official_role) > 1) {
      throw JoinError("Yhdelle laitteelle voi valita vain yhden tuomari- tai jurytehtävän.");
    }
    std::vector<std::string> requested;
    for (const std::string& role : join_role_order()) {
      if (chosen.count(role)) requested.push_back(role);
    }
    for (const std::string& role : chosen) {
      if (std::find(requested.begin(), requested.end(), role) == requested.end()) requested.push_back(role);
    }

    const std::string sent_context = join_checked_text(data.contains("approval_context") ? data["approval_context"] : Json(), 64, false);
    const std::string selection = join_checked_text(data.contains("principal_id") ? data["principal_id"] : Json(), 80, false);
    const std::string expected = approval_context(database, request_id, ctx, operator_role);
    const auto fingerprint_holds = [&] { return join_hex64(sent_context) && util::constant_time_equals(sent_context, expected); };
    const std::string stale = "Liittymisvalinnat ovat vanhentuneet. Lue koodi uudelleen.";
    // An explicit role list or principal choice is accepted only with a current fingerprint, even
    // if the list holds nothing but "declaration".
    if ((explicit_roles || !selection.empty()) && !fingerprint_holds()) throw JoinError(stale, 409);

    const bool coach = str(request, "actor_kind") == "coach";
    const std::string subject_id = join_checked_text(data.contains("subject_id") ? data["subject_id"] : Json(), 120, false);
    const Json* athlete = find_subject(ctx["subjects"], subject_id);
    const bool wants_declaration = chosen.count("declaration") > 0;
    if (wants_declaration && athlete == nullptr) throw JoinError("Valitse kilpailusta löytyvä urheilija.", 409);
    if (!subject_id.empty() && !wants_declaration) throw JoinError("Urheilijan voi liittää vain kilpailijarooliin.");

    const std::string official_id =
        join_checked_text(data.contains("official_subject_id") ? data["official_subject_id"] : Json(), 120, false);
    const std::vector<Json> officials = official_subjects();
    const Json* official = nullptr;
    for (const Json& o : officials) {
      if (!official_id.empty() && str(o, "id") == official_id) official = &o;
    }
    std::string official_role;
    for (const std::string& role : requested) {
      if (join_official_role(role)) official_role = role;
    }
    if (!official_role.empty() && official == nullptr) throw JoinError("Valitse aktiivinen tuomari tai juryn jäsen.", 409);
    if (!official_id.empty() && official_role.empty()) throw JoinError("Toimitsijan voi liittää vain tuomari- tai jurytehtävään.");
    if (official_role.empty()) official = nullptr;
    if (!wants_declaration) athlete = nullptr;

    // A coach's athlete is left out: the role is tied to that athlete, but the coach's phone must
    // not be identified as the athlete or inherit the athlete's roles. For a coach with only the
    // declaration role this list is empty.
    std::vector<const Json*> persons;
    if (official != nullptr) persons.push_back(official);
    if (!coach && athlete != nullptr) persons.push_back(athlete);
    const Json sources = persistent_sources(persons);
    const std::string principal = approved_principal(database, persons, selection);
    const std::vector<std::string> inherited = IdentityRegistry(database, clock_).roles(principal);
    // Inherited roles are granted like ticked ones: the desk must have seen
    // them (and the person they come with) in the fingerprint it sends back.
    if (!inherited.empty() && !fingerprint_holds()) throw JoinError(stale, 409);

    // Joins ticked and inherited roles without duplicates, in the order of join_role_order. A new
    // role has to be listed there to be granted.
    std::vector<std::string> roles;
    for (const std::string& role : join_role_order()) {
      const bool wanted = chosen.count(role) || std::find(inherited.begin(), inherited.end(), role) != inherited.end();
      if (wanted) roles.push_back(role);
    }
    // Tests chosen rather than roles, so an inherited developer role is not recorded as a new
    // grant. A developer tick by an operator role other than admin does not enter new_persistent
    // either.
    const bool admin_developer = chosen.count("developer") && operator_role == "admin";
    Json new_persistent = admin_developer ? Json::array({"developer"}) : Json::array();

    const std::string slot = join_checked_text(data.contains("camera_slot") ? data["camera_slot"] : Json(), 80, false);
    std::string slot_label;
    // Tests the merged list, so an inherited camera role needs a slot as well.
    const bool camera = std::find(roles.begin(), roles.end(), "camera") != roles.end();
    if (camera) {
      for (const auto& [id, label] : join_camera_slots()) {
        if (id == slot) slot_label = label;
      }
      if (slot_label.empty()) throw JoinError("Valitse kameralle palvelimen tarjoama kameraslotti.");
      // A slot can be taken in two ways: bound to a device, or promised to an approved request
      // that has not finished. Both must be checked, since the second does not show in the
      // bindings.
      if (!camera_snapshot()["bindings"][slot].get<std::string>().empty()) {
        throw JoinError("Kameraslotti on jo toisen laitteen käytössä.", 409);
      }
      if (reserved_camera_request(database, slot, request_id)) {
        throw JoinError("Kameraslotti on jo varattu toiselle liittymispyynnölle.", 409);
      }
    } else if (!slot.empty()) {
      throw JoinError("Kameraslotin voi valita vain kameraroolille.");
    }

    Json role_subjects = Json::object();
    Json role_subject_names = Json::object();
    Json role_labels = Json::array();
    Json identities = Json::object();
    // Each granted role gets an entry in the subject and name maps, empty for roles without a
    // person. identities has entries only for declaration and official roles.
    for (const std::string& role : roles) {
      role_subjects[role] = "";
      role_subject_names[role] = "";
      role_labels.push_back(join_role_label(role));
      if (role == "declaration") {
        role_subjects[role] = (*athlete)["id"];
        role_subject_names[role] = (*athlete)["name"];
        identities[role] = (*athlete)["identity"];
      } else if (join_official_role(role)) {
        role_subjects[role] = (*official)["id"];
        role_subject_names[role] = (*official)["name"];
        identities[role] = (*official)["identity"];
      }
    }
    // Declaration wins when ticked: with camera and declaration the primary role is declaration.
    // Otherwise it is the first granted role in role order, which may be an inherited one.
    const std::string primary = wants_declaration ? "declaration" : roles.front();

    const std::string replace = join_checked_text(data.contains("replace_device_id") ? data["replace_device_id"] : Json(), 160, false);
    Json replacement;
    if (!replace.empty()) {
      const auto old = read_binding(database, replace);
      // The old device must be bound, not revoked, joined to the same context and tied to the
      // athlete being approved. Without a chosen athlete no replacement is accepted.
      bool fits = old && !old->value("revoked", false) && str(*old, "join_scope") == str(ctx, "context_id") && athlete != nullptr;
      if (fits) {
        const Json& rs = old->value("role_subjects", Json());
        std::string old_subject;
        bool has_declaration = false;
        // Bindings come in two shapes: a role_subjects map, or a single role with subject_id. In
        // the second, an empty role counts as declaration.
        if (rs.is_object()) {
          has_declaration = rs.contains("declaration");
          old_subject = str(rs, "declaration");
        } else {
          has_declaration = str(*old, "role") == "declaration" || str(*old, "role").empty();
          old_subject = str(*old, "subject_id");
        }
        fits = has_declaration && old_subject == str(*athlete, "id");
      }
      if (!fits) throw JoinError("Korvattava laite ei kuulu tälle urheilijalle.", 409);
      // This only records which device is to be replaced; approve does not change the old binding.
      replacement = Json{{"device_id", replace}, {"device_name", str(*old, "device_name")}, {"user_name", str(*old, "user_name")}};
    }

    Json assignment = Json::object();
    assignment["role"] = primary;
    assignment["roles"] = roles;
    assignment["role_labels"] = role_labels;
    assignment["role_subjects"] = role_subjects;
    assignment["role_subject_names"] = role_subject_names;
    assignment["camera_slot"] = camera ? slot : "";
    assignment["camera_slot_label"] = slot_label;
    Json device = Json::object();
    for (const char* key : {"role", "roles", "role_labels", "role_subjects", "role_subject_names", "camera_slot", "camera_slot_label"}) {
      device[key] = assignment[key];
    }
    assignment["device"] = std::move(device);
    assignment["requested_roles"] = requested;
    assignment["inherited_roles"] = inherited;
    assignment["principal_id"] = principal;
    assignment["subject_id"] = role_subjects[primary];
    std::string subject_name = role_subject_names[primary].get<std::string>();
    // Roles without a person have an empty name, so the user name given by the phone is shown
    // instead.
    assignment["subject_name"] = subject_name.empty() ? str(request, "user_name") : subject_name;
    assignment["actor_kind"] = request["actor_kind"];
    assignment["competition"] = ctx["competition"];
    assignment["sport"] = ctx["sport"];
    assignment["read_only"] = ctx["read_only"];
    assignment["replacement"] = replacement;

    request["state"] = "approved";
    request["approval_id"] = util::token_hex(16);
    request["approved_by"] = actor;
    request["approved_operator_role"] = operator_role;
    // Stores the value computed here, since the desk may have sent none. This and the fields
    // around it, apart from approval_id and assignment, stay in the stored request and are not
    // part of the public answer.
    request["approval_context"] = expected;
    request["replace_device_id"] = replace;
    request["role_subject_identities"] = identities;
    request["persistent_sources"] = sources;
    request["identity_selection"] = selection;
    request["new_persistent_roles"] = new_persistent;
    request["camera_bindings_fingerprint"] = camera_snapshot()["fingerprint"];
    request["assignment"] = assignment;
    save_request(database, request);
    audit(database, "approve", actor, request_id, "",
          Json{{"context_id", ctx["context_id"]},
               {"roles", roles},
               {"requested_roles", requested},
               {"inherited_roles", inherited},
               {"persistent_role_grant", !new_persistent.empty()},
               {"role_subjects", role_subjects},
               {"camera_slot", assignment["camera_slot"]},
               {"operator_role", operator_role},
               {"principal_id", principal}});
    answer = public_request(request);
  });
  return answer;
}

// Serves both the phone's cancel, which needs the proof, and the desk's reject. Both end in
// "rejected", and the audit entry tells them apart. An expired request cannot be closed, because
// read_request throws first.
Json CompanionJoin::close_request(const std::string& request_id, const std::string& proof, const std::string& actor, bool staff) {
  Json answer;
  db([&](SQLite::Database& database) {
    Json request = read_request(database, request_id, proof, staff);
    if (str(request, "state") == "complete") {
      throw JoinError("Liitos on jo vahvistettu. Peru laitevaltuutus toimitsijan pöydältä.", 409);
    }
    // Leaving the approved state also frees a held camera slot and a place in the queue, as both
    // queries select by state.
    request["state"] = "rejected";
    save_request(database, request);
    audit(database, staff ? "reject" : "cancel", staff ? actor : "device", request_id);
    answer = public_request(request);
  });
  return answer;
}

}  // namespace companion
