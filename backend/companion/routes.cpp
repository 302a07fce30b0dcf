// Pairing links, the claim that gives a phone its device token, the Android
// package, and the staff's administration of the paired phones. The
// registration installs the core's queue, targeting and relay-shutdown hooks.
#include <algorithm>
#include <any>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#ifdef RAKTO_HAVE_QRENCODE
#include <qrencode.h>
#endif

#include "companion/companion.hpp"
#include "companion/companion_routes.hpp"
#include "companion/phone_cards.hpp"
#include "companion/registry.hpp"
#include "core/access/accounts.hpp"
#include "core/access/companion_roles.hpp"
#include "core/engine/engine.hpp"
#include "core/model/defaults.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/model/values.hpp"
#include "core/devices/tokens/tokens.hpp"
#include "core/pipeline/push.hpp"
#include "core/store/event_journal.hpp"
#include "core/store/state_file.hpp"
#include "core/system/relay_stub.hpp"
#include "flow/stage_control.hpp"
#include "util/crypto.hpp"
#include "util/http_client.hpp"
#include "util/settings.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"

namespace companion {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Shared by the read, QR and claim routes. open_pairing returns nothing for an unknown, a used and
// an expired token alike, so the caller gets the same 404 text in all three cases.
constexpr const char* kLinkGone = "Parituskoodi on virheellinen, käytetty tai vanhentunut.";
// Roles whose subject is an entry of JUDGES. The jury counts as one of them, so the limited
// managers, who are held to these roles, may handle jury phones too.
const std::vector<std::string> kJudgeRoles{"jury", "judge_left", "judge_main", "judge_right"};

using core::json_field_text;

// The trimmed text of `key`, else of `other` when `key` is absent or null.
std::string body_text(const Json& body, const char* key, const char* other = nullptr) {
  // Only an absent or null `key` hands over to `other`; an empty string counts as given. So
  // {"device_id": "", "deviceId": "x"} gives "", not "x".
  const Json* value = core::json_field(body, key);
  if ((value == nullptr || value->is_null()) && other != nullptr) value = core::json_field(body, other);
  return value == nullptr ? "" : util::trim_blanks(core::value_text(*value));
}

bool is_judge_role(const std::string& role) { return std::find(kJudgeRoles.begin(), kJudgeRoles.end(), role) != kJudgeRoles.end(); }

std::string role_label(const std::string& role) {
  static const std::map<std::string, std::string> labels{
      {"declaration", "Kilpailijan korotuslaput"}, {"judge_left", "Vasen sivutuomari"}, {"judge_main", "Päätuomari"},
      {"judge_right", "Oikea sivutuomari"}, {"jury", "Jury"}, {"camera", "Kamera"}, {"speaker", "Kuuluttaja"},
      {"developer", "Kehittäjä"}};
  auto it = labels.find(role);
  // A role without a label of its own, the empty one included, is shown as "Companion" rather than
  // refused.
  return it == labels.end() ? "Companion" : it->second;
}

// Whole Unix seconds, the unit of created_at, expires_at and used_at in a pairing, so that these
// can be compared and added as integers.
std::int64_t now_seconds() { return static_cast<std::int64_t>(util::unix_time()); }

std::string session_role(const web::Request& request) { return request.session.get_string("role"); }
// These two staff roles pass the login check of the staff routes, but inside the handlers they are
// held to judge and jury devices. Admin and secretary are not limited this way.
bool limited_manager(const web::Request& request) {
  const std::string role = session_role(request);
  return role == "executive" || role == "judge_admin";
}

// At most `limit` code points, trimmed.
std::string cut(const std::string& text, std::size_t limit) { return util::trim_blanks(util::cut_chars(text, limit)); }

// Judge ids are numbers in JUDGES but travel as text in subject_id. Eighteen digits at most keeps
// the value under 10^18, inside the signed 64-bit range, so std::stoll cannot throw for overflow.
// A sign, a blank or an empty text gives nothing.
std::optional<std::int64_t> judge_id_of(const std::string& text) {
  if (text.empty() || text.size() > 18 || !std::all_of(text.begin(), text.end(), ::isdigit)) return std::nullopt;
  return std::stoll(text);
}

// The trim removes the joining blank when one half is missing: "" and "Virta" give "Virta", not "
// Virta".
std::string competitor_name(const core::Competitor& c) { return util::trim_blanks(c.first_name + " " + c.last_name); }

// Searches the groups one by one and takes the first that lists the competitor, "" when none does.
// It reads the shared state, so the caller holds the state lock; the lists call it once per
// competitor.
std::string group_name_of(const std::string& competitor_id) {
  for (const auto& [id, group] : core::state().GROUPS) {
    if (std::find(group.competitors.begin(), group.competitors.end(), competitor_id) != group.competitors.end()) return group.name;
  }
  return "";
}

// Under the state lock.
std::string subject_name(const std::string& role, const std::string& subject_id) {
  if (role == "declaration") {
    auto it = core::state().COMPETITORS.find(subject_id);
    return it == core::state().COMPETITORS.end() ? "" : competitor_name(it->second);
  }
  if (is_judge_role(role)) {
    // The stored subject is text while JUDGES is keyed by number. Text that is no valid id gives
    // "" just as an unknown judge does.
    auto id = judge_id_of(subject_id);
    if (!id) return "";
    auto it = core::state().JUDGES.find(*id);
    return it == core::state().JUDGES.end() ? "" : it->second.name;
  }
  // The remaining roles, such as camera and speaker, are not tied to a person, so they have no
  // name to show.
  return "";
}

// The people a phone of this role may be bound to; a non-empty `fixed` narrows the list to that
// one id. Callers also use it as a test: an empty array means that nobody can be chosen. The
// caller holds the state lock.
Json subject_options(const std::string& role, const std::string& fixed) {
  std::vector<Json> options;
  auto& s = core::state();
  if (role == "declaration") {
    for (const auto& [id, c] : s.COMPETITORS) {
      // An absent competitor is left out even when `fixed` names them, so a link cannot be made or
      // claimed for someone marked absent.
      if (c.is_absent || (!fixed.empty() && id != fixed)) continue;
      options.push_back(Json{{"id", id}, {"name", competitor_name(c)}, {"lot_no", c.lot_no ? Json(*c.lot_no) : Json()},
                             {"club_name", c.club_name}, {"category_id", c.category_id},
                             {"group_name", group_name_of(id)}, {"paired", !util::trim_blanks(c.mobile_device_id).empty()}});
    }
  } else if (is_judge_role(role)) {
    for (const auto& [id, judge] : s.JUDGES) {
      // `fixed` is compared as text with the printed id, so "7" finds judge 7 but "07" finds
      // nobody, although judge_id_of would read both as 7.
      if (!judge.active || (!fixed.empty() && std::to_string(id) != fixed)) continue;
      options.push_back(Json{{"id", std::to_string(id)}, {"name", judge.name}, {"club_name", judge.club},
                             {"level", judge.level}, {"paired", !util::trim_blanks(judge.device_id).empty()}});
    }
  }
  // The id breaks ties, so two people with the same name keep a steady order between calls. Ids
  // are compared as text here: "10" comes before "9".
  std::sort(options.begin(), options.end(), [](const Json& a, const Json& b) {
    return std::make_pair(a["name"].get<std::string>(), a["id"].get<std::string>()) <
           std::make_pair(b["name"].get<std::string>(), b["id"].get<std::string>());
  });
  // An empty vector becomes [], not null, so the payload always carries an array and empty() works
  // on the result.
  return Json(options);
}

// Drops pairings that can no longer be claimed. It changes the state in memory only:
// create_pairing saves right after, while a plain read leaves the removal to the next save. The
// caller holds the state lock.
void cleanup_pairings() {
  const std::int64_t now = now_seconds();
  auto& pairings = core::state().COMPANION_PAIRINGS;
  for (auto it = pairings.begin(); it != pairings.end();) {
    const Json& p = it->second;
    // An entry that is no object, or whose expiry is missing or not a number, counts as expiring
    // at 0 and is therefore removed in this pass.
    const std::int64_t expires = p.is_object() && p.value("expires_at", Json(0)).is_number() ? p["expires_at"].get<std::int64_t>() : 0;
    const bool used = p.is_object() && p.contains("used_at") && p["used_at"].is_number();
    // The expiry second itself is already too late: a pairing with expires_at 1000 is dead when
    // now is 1000. open_pairing uses the same limit.
    const bool dead = expires <= now || (used && p["used_at"].get<std::int64_t>() < now - 3600);
    // erase returns the entry after the removed one; advancing the erased iterator instead would
    // be undefined.
    it = dead ? pairings.erase(it) : std::next(it);
  }
}

// Under the state lock: the open session of a clear token.
std::optional<Json> open_pairing(const std::string& token) {
  // Cleaning first means that looking a link up may remove other, outdated pairings as well.
  cleanup_pairings();
  const std::string clear = util::trim_blanks(token);
  if (clear.empty()) return std::nullopt;
  auto& pairings = core::state().COMPANION_PAIRINGS;
  // Pairings are keyed by the hash of the token, and the stored session does not hold the clear
  // text. The token must therefore come from the request each time and be trimmed the same way
  // before it is hashed.
  auto it = pairings.find(device_tokens::pairing_token_hash(clear));
  if (it == pairings.end() || !it->second.is_object()) return std::nullopt;
  const Json& p = it->second;
  // used_at is null from creation until claim_pairing stamps it, so any other value means that the
  // link has been spent.
  if (p.contains("used_at") && !p["used_at"].is_null()) return std::nullopt;
  if (!p.value("expires_at", Json(0)).is_number() || p["expires_at"].get<std::int64_t>() <= now_seconds()) return std::nullopt;
  // The result is a copy: changing it does not touch the state. claim_pairing looks the entry up
  // again to mark it used.
  return p;
}

// Both halves are encoded, so a "&", "=" or "/" inside a token or an address cannot split the
// query it is put into.
std::string form_pair(const std::string& name, const std::string& value) {
  return util::url_encode_component(name) + "=" + util::url_encode_component(value);
}

// What a phone or the staff page needs to know about an open pairing. The clear token is passed in
// beside the session, which does not contain it. It reads the competition and the people from the
// shared state, so the caller holds the state lock.
Json public_payload(const web::Request& request, const std::string& token, const Json& pairing) {
  const ConnectionUrls urls = companion_connection_urls(request);
  const std::string cert = companion_certificate_sha256();
  const std::string role = json_field_text(pairing, "role");
  const Json& info = core::state().COMPETITION_INFO;
  Json payload = Json::object();
  payload["pairing_id"] = pairing.value("id", Json(""));
  payload["competition"] = Json{{"id", current_companion_competition_id()}, {"name", json_field_text(info, "name")},
                                {"date", json_field_text(info, "date")}, {"location", json_field_text(info, "location")}};
  payload["role"] = role;
  payload["role_label"] = role_label(role);
  payload["subject_id"] = json_field_text(pairing, "subject_id");
  payload["allow_subject_selection"] = pairing.value("allow_subject_selection", false);
  // With a preset subject this is a list of that one person; without one it holds everybody
  // selectable for the role, from which the phone can choose.
  payload["subjects"] = subject_options(role, util::trim_blanks(json_field_text(pairing, "subject_id")));
  payload["expires_at"] = pairing.value("expires_at", Json(0));
  payload["backend_url"] = urls.backend_url;
  payload["relay_url"] = urls.relay_url;
  payload["certificate_sha256"] = cert;
  // The address that pairing_qr draws. It opens the companion_pair page of the server with the
  // token in the query.
  payload["pairing_url"] = urls.backend_url + "/?" + form_pair("id", "companion_pair") + "&" + form_pair("token", token);
  // The same token for the app, together with both server addresses and the certificate's SHA-256,
  // so the app has them from the link itself before it makes any request.
  payload["deep_link"] = "rakto://pair?" + form_pair("token", token) + "&" + form_pair("backend", urls.backend_url) + "&" +
                         form_pair("relay", urls.relay_url) + "&" + form_pair("cert_sha256", cert);
  payload["android_apk_url"] = urls.backend_url + "/api/companion/android-apk";
  return payload;
}

// Percent-encodes each byte, even letters that would not need it: "Z-" becomes "%5A%2D". The bytes
// are read as unsigned so that c >> 4 stays within 0 to 15 for UTF-8 bytes above 127; a negative
// index would read outside the hex table.
std::string escape_all(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// The journal records the path with the token replaced by its hash.
void hide_token_in_journal(web::Request& request, const std::string& token, const std::string& tail) {
  // The hash is also the pairing's key in the state, so a journal record can still be matched to
  // its pairing without holding the token. `tail` is the rest of the path, slash included, for
  // instance "/claim".
  request.env[std::string(core::kAuditPathKey)] =
      std::string("/api/companion/pairings/") + device_tokens::pairing_token_hash(token) + tail;
}

// An answer from the headers alone (a foreign origin, a method the path does
// not take) is journaled too: its record hides the token the same way.
void hide_token_of_header_answer(web::Request& request, web::Response&) {
  constexpr std::string_view prefix = "/api/companion/pairings/";
  const std::string_view path = request.path;
  // The prefix ends in a slash, so the creation route, /api/companion/pairings, does not match and
  // keeps its path. A path that stops at the prefix has no token to hide.
  if (!path.starts_with(prefix) || path.size() == prefix.size()) return;
  const std::size_t end = path.find('/', prefix.size());
  // The prefix is 24 characters long. For ".../pairings/abc/claim" the next slash is at 27, so the
  // token is the 27 - 24 = 3 characters "abc" and the tail is "/claim". Without a further slash
  // the token runs to the end and the tail is empty.
  const std::string token(path.substr(prefix.size(), end == std::string_view::npos ? end : end - prefix.size()));
  hide_token_in_journal(request, token, end == std::string_view::npos ? std::string() : std::string(path.substr(end)));
}

Json json_body(const web::Request& request) {
  return request.json_object(/*empty_as_object=*/true);
}

}  // namespace

namespace registry {

// Under the state lock: the stream output forgets the device as a camera's
// source, and its revision moves on so that the screens read it again.
void release_stream_cameras(const std::string& id) {
  Json& output = core::state().STREAM_OUTPUT_STATE;
  // Without a stored stream output there is nothing to release, and no revision is started for it.
  if (!output.is_object()) return;
  // All three exist before any is held: adding a key may move the others.
  for (const char* key : {"camera_device_bindings", "camera_source_owners", "camera_sources"}) {
    if (!output[key].is_object()) output[key] = Json::object();
  }
  Json& bindings = output["camera_device_bindings"];
  Json& owners = output["camera_source_owners"];
  Json& sources = output["camera_sources"];
  // A released camera is stored as "", so an empty id would match each unbound camera; the loop is
  // skipped for it. Writing to the other two maps inside the loop does not disturb this iterator,
  // as they are separate objects.
  for (auto it = bindings.begin(); it != bindings.end() && !id.empty(); ++it) {
    if (!it.value().is_string() || util::trim_blanks(it.value().get<std::string>()) != id) continue;
    const std::string camera = it.key();
    it.value() = "";
    // The source is blanked only when this device is recorded as its owner. A source that somebody
    // else set for the camera stays in use.
    if (owners.contains(camera) && owners[camera].is_string() && util::trim_blanks(owners[camera].get<std::string>()) == id) {
      sources[camera] = "";
    }
    owners[camera] = "";
  }
  // A missing or non-integer revision counts as 0, so the first release gives 1, and 7 becomes 8.
  // It rises even when no camera was bound to the device. Reading the key may add it and so move
  // the three maps, which is why their references are not used from here on.
  const std::int64_t revision = output["revision"].is_number_integer() ? output["revision"].get<std::int64_t>() : 0;
  output["revision"] = revision + 1;
}

// After the stream output lost a device: its renderers read it again.
void announce_stream_output() {
  // The hook is optional: when nobody has set it, the call does nothing.
  if (const auto& hook = companion_neighbours().stream_output_changed) hook();
}

// After the state is saved: the venue's installation file follows the camera
// entries and the stream output. The change already stands, so a failed
// write is only logged; the next write or the next start puts it right.
void save_installation() {
  try {
    core::save_stream_installation_state();
  } catch (const std::exception& error) {
    std::cerr << "[rakto] Stream installation file could not be written: " << error.what() << std::endl;
  }
}

// Under the state lock: removes a device from the registry and from every
// binding and camera; the caller has already written any revocation and
// saves the state, then the installation.
std::optional<Json> unbind_device(const std::string& raw_id) {
  // Returns the removed registry entry, or nothing when the device was not registered. The
  // bindings are cleared in both cases, so leftovers of an unregistered device go as well.
  const std::string id = util::trim_blanks(raw_id);
  auto& s = core::state();
  std::optional<Json> removed;
  if (auto it = s.COMPANION_DEVICES.find(id); it != s.COMPANION_DEVICES.end()) {
    // Copied before the erase, which destroys the entry.
    removed = it->second;
    s.COMPANION_DEVICES.erase(it);
  }
  for (auto it = s.COMPETITORS.begin(); it != s.COMPETITORS.end(); ++it) {
    // All competitors are searched, and the judges below, instead of trusting the entry's
    // subject_id. A phone that ended up bound to two people is thus released from both.
    if (util::trim_blanks(it->second.mobile_device_id) == id) it.value().mobile_device_id.clear();
  }
  for (auto it = s.JUDGES.begin(); it != s.JUDGES.end(); ++it) {
    if (util::trim_blanks(it->second.device_id) == id) it.value().device_id.clear();
  }
  s.CAMERA_COMPANIONS.erase(id);
  release_stream_cameras(id);
  return removed;
}

// The revocation of a registry entry's current token, when it has one.
void add_revocation(std::vector<core::TokenRevocation>& out, const std::string& device_id) {
  // Must run before unbind_device: the token's id is read from the registry entry, and once that
  // is gone the token could no longer be named for revocation. An unknown device or one without a
  // token id adds nothing.
  auto& devices = core::state().COMPANION_DEVICES;
  auto it = devices.find(util::trim_blanks(device_id));
  if (it == devices.end() || !it->second.is_object()) return;
  const std::string jti = util::trim_blanks(json_field_text(it->second, "token_id"));
  if (jti.empty()) return;
  // The entry's expiry decides how long the revocation is kept; when it is missing, null is passed
  // on.
  out.push_back({jti, core::device_token_revocation_until(it->second.value("expires_at", Json()))});
}

// Written before the meet changes: a list that cannot be written refuses the
// request with nothing changed.
void write_revocations(const std::vector<core::TokenRevocation>& revocations) {
  // A device without an earlier token, such as one pairing for the first time, leaves the list
  // empty and the file is not touched.
  if (revocations.empty()) return;
  try {
    core::revoke_device_tokens(revocations);
  } catch (const std::exception& error) {
    std::cerr << "[rakto] Device token revocation could not be written: " << error.what() << std::endl;
    // The exception stops issue_and_unbind before its first unbind_device, so the registry and the
    // bindings remain as they were.
    throw web::DomainError(500, "Laitevaltuutuksen peruutusta ei voitu tallentaa.");
  }
}

// Under the state lock: a new token for the device, then the revocation of
// its old token and of the token of the device it displaces (a list that
// cannot be written refuses the request with nothing changed), then both
// leave the registry and every binding.
device_tokens::IssuedToken issue_and_unbind(const std::string& device_id, const std::string& role,
                                            const std::string& subject, const std::string& displaced) {
  // Both revocations are collected first, while both entries still exist. If phone B takes over
  // the person of phone A, the list gets A's token and, when B was paired before, B's old token.
  std::vector<core::TokenRevocation> revocations;
  if (!displaced.empty()) add_revocation(revocations, displaced);
  add_revocation(revocations, device_id);
  device_tokens::TokenRequest token_request;
  token_request.device_id = device_id;
  token_request.role = role;
  token_request.subject_id = subject;
  token_request.competition_id = current_companion_competition_id();
  // Issued before anything is revoked: if this throws, the old tokens still hold and both phones
  // keep working.
  device_tokens::IssuedToken issued = device_tokens::issue_device_token(token_request);
  write_revocations(revocations);
  if (!displaced.empty()) unbind_device(displaced);
  // The device itself is also unbound, so a phone moved from one person to another does not stay
  // with the first. Afterwards it is in no list at all: the caller must store its entry, call
  // bind_person and save.
  unbind_device(device_id);
  return issued;
}

// Writes the person's side of a pairing; the registry entry is the caller's job. Roles without a
// person or a camera list, such as speaker and developer, write nothing here.
void bind_person(const std::string& role, const std::string& subject, const std::string& device_id,
                 const std::string& display_name) {
  auto& s = core::state();
  if (role == "declaration") {
    // at() throws for an unknown competitor, so the callers check that the subject exists before
    // they come here.
    s.COMPETITORS.at(subject).mobile_device_id = device_id;
  } else if (is_judge_role(role)) {
    // judge_id_of is used without a test, so the subject must already have been checked as the id
    // of an existing judge.
    s.JUDGES.at(*judge_id_of(subject)).device_id = device_id;
  } else if (role == "camera") {
    // Replaces the whole camera record, so last_seen_at starts again from null after each pairing
    // or rebinding.
    s.CAMERA_COMPANIONS[device_id] = Json{{"device_id", device_id}, {"display_name", display_name},
                                          {"client_type", "android_camera_companion"},
                                          {"approved_at", util::current_iso_timestamp()}, {"last_seen_at", nullptr}};
  }
}

// The device now bound to a person, "" when none.
std::string bound_device(const std::string& role, const std::string& subject) {
  auto& s = core::state();
  if (role == "declaration") {
    auto it = s.COMPETITORS.find(subject);
    return it == s.COMPETITORS.end() ? "" : util::trim_blanks(it->second.mobile_device_id);
  }
  if (is_judge_role(role)) {
    auto id = judge_id_of(subject);
    if (!id) return "";
    auto it = s.JUDGES.find(*id);
    return it == s.JUDGES.end() ? "" : util::trim_blanks(it->second.device_id);
  }
  // Other roles hold no one-phone-per-person binding, so pairing a second camera or speaker
  // displaces nobody.
  return "";
}

}  // namespace registry

namespace {

using namespace registry;

// ---- pairing routes ------------------------------------------------------------------

web::Response create_pairing(web::Request& request) {
  // Checks the role and the limits from the request alone, then takes the lock to check the
  // person, store the session and save. The clear token leaves the server in this answer; the
  // state keeps only its hash.
  const Json body = json_body(request);
  std::string role = body_text(body, "role");
  if (role.empty()) role = "declaration";
  if (!device_tokens::is_allowed_device_role(role)) throw web::DomainError(400, "Companion-rooli ei ole sallittu.");
  // The limited managers are refused below for any role outside the judges; the developer role
  // needs the admin, so a secretary is refused here too.
  if (role == "developer" && session_role(request) != "admin") {
    throw web::DomainError(403, "Kehittäjälaitteen voi valtuuttaa vain järjestelmänvalvoja.");
  }
  if (limited_manager(request) && !is_judge_role(role)) {
    throw web::DomainError(403, "Tuomarivastaava voi parittaa vain tuomari- ja jurylaitteita.");
  }
  std::string subject = body_text(body, "subject_id");
  // Without a preset person the phone may choose by default, and with one it may not. An explicit
  // allow_subject_selection overrides both, except that a person role with neither is refused
  // further down.
  bool allow = subject.empty();
  if (body.contains("allow_subject_selection")) {
    const Json& v = body["allow_subject_selection"];
    allow = core::value_truthy(v);
  }
  std::int64_t ttl = 15;
  if (body.contains("ttl_minutes")) {
    const Json& v = body["ttl_minutes"];
    std::optional<double> n;
    if (v.is_number()) n = v.get<double>();
    else if (v.is_string()) {
      const std::string t = util::trim_blanks(v.get<std::string>());
      char* end = nullptr;
      // The whole text has to be a number: "10" is taken, while "10min" leaves the end pointer at
      // "m" and keeps the default of 15.
      double parsed = std::strtod(t.c_str(), &end);
      if (!t.empty() && end != nullptr && *end == '\0') n = parsed;
    }
    // Clamped as a double: converting an infinite or huge value to an
    // integer is undefined.
    if (n && *n == *n) {
      // Fractions are cut first: 0.9 becomes 0 and so 15, 1 is raised to 2, and 45.7 becomes 45
      // and then 30. A negative value such as -5 ends at 2 and infinity at 30. NaN does not get
      // here, as it is not equal to itself.
      const double whole = std::trunc(*n);
      ttl = whole == 0 ? 15 : static_cast<std::int64_t>(std::clamp(whole, 2.0, 30.0));
    }
  }
  // Held from the check of the person to the save, so the person cannot disappear between being
  // found and being written into the session.
  std::lock_guard lock(core::STATE_IO_LOCK);
  if (role == "declaration" || is_judge_role(role)) {
    // With a subject this holds at most that person, so an unknown id, an absent competitor and an
    // inactive judge all give 404.
    const Json options = subject_options(role, subject);
    if (!subject.empty() && options.empty()) throw web::DomainError(404, "Valittua henkilöä ei löytynyt tästä kilpailusta.");
    // Such a link could not be claimed: it names nobody, and the phone would not be allowed to
    // name anybody either.
    if (subject.empty() && !allow) throw web::DomainError(400, "Valitse henkilö tai salli valinta puhelimessa.");
  } else {
    // A subject sent along with a role that has no person is dropped, not refused.
    subject.clear();
  }
  // 32 random bytes make the token impractical to guess, which matters because the link routes ask
  // for no login. The base64url alphabet avoids "+" and "/", so the token can stand in a path.
  const std::string token = util::base64url_encode(util::random_bytes(32));
  const std::int64_t now = now_seconds();
  // expires_at is in seconds: with now at 1000 and 15 minutes it becomes 1000 + 900 = 1900.
  Json session = Json{{"id", "pair-" + core::new_uuid4()}, {"role", role}, {"subject_id", subject},
                      {"allow_subject_selection", allow}, {"created_at", now}, {"expires_at", now + ttl * 60},
                      {"created_by", request.session.get_string("username")}, {"used_at", nullptr}};
  cleanup_pairings();
  core::state().COMPANION_PAIRINGS[device_tokens::pairing_token_hash(token)] = session;
  core::save_state();
  Json payload = public_payload(request, token, session);
  // The QR address has the token inside the path, where it must stay one segment, so each of its
  // bytes is escaped.
  payload["qr_url"] = payload["backend_url"].get<std::string>() + "/api/companion/pairings/" + escape_all(token) + "/qr.svg";
  return web::Response::json(payload, 201);
}

// Looking does not use the link up: it can be read again until it is claimed or expires.
web::Response read_pairing(web::Request& request) {
  const std::string token = request.route_params["token"];
  std::lock_guard lock(core::STATE_IO_LOCK);
  auto pairing = open_pairing(token);
  if (!pairing) throw web::DomainError(404, kLinkGone);
  // open_pairing trimmed the token before hashing it, so the links in the answer are built from
  // the same trimmed text.
  web::Response response = web::Response::json(public_payload(request, util::trim_blanks(token), *pairing));
  // The body contains the token in its links, so no browser or proxy cache may keep a copy.
  response.headers.set("Cache-Control", "no-store");
  return response;
}

web::Response pairing_qr(web::Request& request) {
  const std::string token = request.route_params["token"];
  // The lock covers only the lookup and the making of the address; the drawing needs no shared
  // state and runs after it is released.
  std::string url;
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto pairing = open_pairing(token);
    if (!pairing) throw web::DomainError(404, kLinkGone);
    url = public_payload(request, util::trim_blanks(token), *pairing)["pairing_url"].get<std::string>();
  }
#ifdef RAKTO_HAVE_QRENCODE
  // Version 0 lets the library choose the smallest code that fits the address. Level M keeps it
  // readable with roughly 15 percent of it damaged.
  QRcode* code = QRcode_encodeString8bit(url.c_str(), 0, QR_ECLEVEL_M);
  if (code == nullptr) throw web::DomainError(503, "QR-koodikirjasto puuttuu palvelimelta.");
  const int width = code->width;
  // The QR standard asks for an empty border four modules wide; with less, some readers do not
  // find the code.
  const int margin = 4;
  std::string path;
  for (int y = 0; y < width; ++y) {
    for (int x = 0; x < width; ++x) {
      // The lowest bit of each byte tells whether the module is dark. Each dark one adds a 1 by 1
      // square, shifted by the margin: the module at 0, 0 becomes "M4 4h1v1h-1z".
      if (code->data[y * width + x] & 1) path += "M" + std::to_string(x + margin) + " " + std::to_string(y + margin) + "h1v1h-1z";
    }
  }
  // The library allocated the code, so it is freed here, after the last read of its data. The path
  // is a separate string by now, and the width was copied.
  QRcode_free(code);
  // The viewBox counts modules and the size is 8 pixels for each. A code 33 modules wide gives 33
  // + 8 = 41 units and an image of 328 pixels.
  const std::string size = std::to_string(width + 2 * margin);
  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " +
                    size + " " + size + "\" width=\"" + std::to_string((width + 2 * margin) * 8) + "\" height=\"" +
                    std::to_string((width + 2 * margin) * 8) + "\" shape-rendering=\"crispEdges\"><rect width=\"100%\" height=\"100%\" fill=\"#fff\"/><path fill=\"#000\" d=\"" +
                    path + "\"/></svg>\n";
  web::Response response = web::Response::text(svg, 200, "image/svg+xml; charset=utf-8");
  response.headers.set("Cache-Control", "no-store");
  // When the image is opened as a page of its own, it may load nothing and run no script.
  response.headers.set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
  return response;
#else
  (void)url;
  throw web::DomainError(503, "QR-koodikirjasto puuttuu palvelimelta.");
#endif
}

web::Response claim_pairing(web::Request& request) {
  // Trimmed once here, so the journal's hash, the lookup and the marking at the end all use the
  // same text.
  const std::string token = util::trim_blanks(request.route_params["token"]);
  hide_token_in_journal(request, token, "/claim");
  const Json body = json_body(request);  // a body that is not JSON is refused first
  // Held until the answer is built. Two phones that claim one link at the same moment are
  // therefore served in turn, and the second finds used_at set and gets 404.
  std::lock_guard lock(core::STATE_IO_LOCK);
  auto pairing = open_pairing(token);
  if (!pairing) throw web::DomainError(404, kLinkGone);
  const std::string device_id = body_text(body, "device_id", "deviceId");
  if (!valid_companion_device_id(device_id)) throw web::DomainError(400, "Laitetunnus puuttuu tai sen muoto on virheellinen.");
  const std::string role = json_field_text(*pairing, "role");
  std::string subject = util::trim_blanks(json_field_text(*pairing, "subject_id"));
  // A person fixed in the link wins over whatever the phone sends. The phone's choice is read only
  // when the link names nobody and allows the selection.
  if (subject.empty() && pairing->value("allow_subject_selection", false)) subject = body_text(body, "subject_id", "subjectId");
  if (!(role == "declaration" || is_judge_role(role))) subject.clear();
  auto& s = core::state();
  std::string displaced;
  if (role == "declaration" || is_judge_role(role)) {
    // An empty subject lists everybody, so it can pass this test; the two lookups that follow then
    // refuse it, because no person has an empty id. They also guarantee what bind_person needs.
    if (subject_options(role, subject).empty()) throw web::DomainError(400, "Valitse kilpailusta löytyvä henkilö.");
    if (role == "declaration" && !s.COMPETITORS.contains(subject)) throw web::DomainError(404, "Kilpailijaa ei löytynyt.");
    if (is_judge_role(role)) {
      auto id = judge_id_of(subject);
      if (!id || !s.JUDGES.contains(*id)) throw web::DomainError(404, "Tuomaria tai juryn jäsentä ei löytynyt.");
    }
    displaced = bound_device(role, subject);
    // When the phone claims the person it already has, nobody is displaced. Its own earlier token
    // is still revoked in issue_and_unbind.
    if (displaced == device_id) displaced.clear();
  }
  // The refusals about the link, the device and the person come before this, because from here on
  // tokens are revoked and bindings cleared.
  const device_tokens::IssuedToken issued = issue_and_unbind(device_id, role, subject, displaced);
  std::string device_name = body_text(body, "device_name", "deviceName");
  device_name = cut(device_name.empty() ? "Android-laite" : device_name, 120);
  std::string platform = body_text(body, "platform");
  platform = cut(platform.empty() ? "android" : platform, 32);
  const std::string created_by = util::trim_blanks(json_field_text(*pairing, "created_by"));
  // token_id keeps the token's jti, which add_revocation needs later to cancel it. The token
  // itself is not stored in the entry.
  Json entry = Json{{"device_id", device_id}, {"device_name", device_name}, {"display_name", device_name},
                    {"platform", platform}, {"role", role}, {"role_label", role_label(role)}, {"subject_id", subject},
                    {"token_id", issued.payload->value("jti", Json(""))}, {"paired_at", util::current_iso_timestamp()},
                    {"expires_at", issued.payload->value("exp", Json(0))},
                    {"paired_by", created_by.empty() ? "pairing_link" : created_by},
                    {"jury_paused", role == "jury" ? Json(false) : Json()}};
  s.COMPANION_DEVICES[device_id] = entry;
  bind_person(role, subject, device_id, device_name);
  // The session copy from open_pairing would not reach the state, so the stored entry is fetched
  // by its key. Setting used_at is what closes the link to a second claim.
  Json& stored = s.COMPANION_PAIRINGS[device_tokens::pairing_token_hash(token)];
  stored["used_at"] = now_seconds();
  stored["device_id"] = device_id;
  stored["claimed_subject_id"] = subject;
  // Saved before anybody is told: the installation file, the socket event and the stream renderers
  // then follow a change that already stands.
  core::save_state();
  save_installation();
  core::emit_socket_event("companion_devices_updated", Json{{"device_count", s.COMPANION_DEVICES.size()}});
  announce_stream_output();
  const ConnectionUrls urls = companion_connection_urls(request);
  const Json& info = s.COMPETITION_INFO;
  // The phone receives its device token in this answer; the link cannot be claimed again to fetch
  // it a second time.
  Json answer = Json{{"message", "Laite paritettu kilpailuun."}, {"device_token", issued.token}, {"device", entry},
                     {"connection", Json{{"backend_url", urls.backend_url}, {"relay_url", urls.relay_url}}},
                     {"competition", Json{{"name", json_field_text(info, "name") },
                                          {"date", json_field_text(info, "date")}}}};
  return web::Response::json(answer);
}

web::Response android_apk(web::Request&) {
  // Tried in order, the first existing file wins: the configured path, then the two names under
  // artifacts.
  std::vector<fs::path> candidates;
  std::string configured = util::env_trimmed("RAKTO_COMPANION_ANDROID_APK", "");
  if (!configured.empty()) {
    // No shell expands the variable's value, so a leading "~" is replaced here: "~/app.apk" with
    // HOME=/home/x becomes "/home/x/app.apk".
    if (configured.front() == '~') {
      const char* home = std::getenv("HOME");
      configured = std::string(home != nullptr ? home : "") + configured.substr(1);
    }
    candidates.emplace_back(configured);
  }
  const fs::path artifacts = core::paths().PROGRAM_ROOT / "artifacts";
  candidates.push_back(artifacts / "rakto-tolvari.apk");
  candidates.push_back(artifacts / "rakto-declaration-companion.apk");
  for (const fs::path& candidate : candidates) {
    std::error_code ec;
    // The error_code form does not throw, so a path that cannot be examined is skipped and the
    // next one is tried.
    if (!fs::is_regular_file(candidate, ec)) continue;
    web::Response response = web::Response::file(candidate.string(), "application/vnd.android.package-archive");
    // The phone saves the package under this one name, whichever candidate was found.
    response.headers.set("Content-Disposition", "attachment; filename=\"RAKTO-Tolvari.apk\"");
    return response;
  }
  throw web::DomainError(404, "Android-asennuspakettia ei ole vielä rakennettu palvelimelle.");
}

// ---- administration ------------------------------------------------------------------

Json listed_entry(const Json& entry) {
  // Works on a copy, so the stored entry keeps its token_id, which revocation depends on. The
  // person's name is looked up anew rather than stored, so a renamed person shows correctly; this
  // reads the shared state.
  Json item = entry;
  if (item.contains("token_id")) item.erase("token_id");
  item["subject_name"] = subject_name(json_field_text(entry, "role"), util::trim_blanks(json_field_text(entry, "subject_id")));
  return item;
}

web::Response list_devices(web::Request& request) {
  // The relay is asked first, without the state lock.
  Json online = Json::object();
  std::string relay_error;
  try {
    const RelayReply reply = get_relay_devices(core::mobile_relay_config());
    const Json& body = *reply.body;
    if (reply.status < 400) {
      if (body.contains("devices") && body["devices"].is_array()) {
        for (const Json& record : body["devices"]) {
          // Indexed by device id so that the list below can look each phone up. If the relay
          // reports an id twice, the later record stays.
          if (record.is_object() && record.contains("device_id")) online[core::value_text(record["device_id"])] = record;
        }
      }
    } else {
      // A relay that answers with an error does not stop the listing. Its own explanation is
      // preferred, and the bare status, such as "503", is the last resort.
      relay_error = body.contains("detail") ? json_field_text(body, "detail")
                    : body.contains("error") ? json_field_text(body, "error")
                                             : std::to_string(reply.status);
    }
  } catch (const std::exception& error) {
    // A failed relay call ends up in relay_error as well: the staff still get the list, with the
    // devices shown as offline.
    relay_error = error.what();
  }
  const bool admin = session_role(request) == "admin";
  const bool limited = limited_manager(request);
  std::vector<Json> items;
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    for (const auto& [id, entry] : core::state().COMPANION_DEVICES) {
      if (!entry.is_object()) continue;
      const std::string role = json_field_text(entry, "role");
      // Developer devices are left out for anyone but the admin, in line with the refusals in
      // update_device and delete_device.
      if (role == "developer" && !admin) continue;
      if (limited && !is_judge_role(role)) continue;
      Json item = listed_entry(entry);
      item["token_id"] = nullptr;  // the token id stays on the server
      item["online"] = online.contains(id);
      item["relay"] = online.contains(id) ? online[id] : Json();
      items.push_back(std::move(item));
    }
  }
  // `online` is negated because false sorts before true: the phones in contact come first, then
  // role and name decide. Ties keep the registry's order.
  std::stable_sort(items.begin(), items.end(), [](const Json& a, const Json& b) {
    return std::make_tuple(!a["online"].get<bool>(), json_field_text(a, "role"), a["subject_name"].get<std::string>()) <
           std::make_tuple(!b["online"].get<bool>(), json_field_text(b, "role"), b["subject_name"].get<std::string>());
  });
  return web::Response::json(Json{{"devices", Json(items)}, {"relay_error", relay_error},
                                  {"official_manager_limited", limited}, {"can_pair_developer", admin}});
}

web::Response list_subjects(web::Request& request) {
  const bool limited = limited_manager(request);
  std::vector<Json> competitors;
  std::vector<Json> judges;
  std::lock_guard lock(core::STATE_IO_LOCK);
  auto& s = core::state();
  // For a limited manager the competitors stay an empty array instead of being refused, so the
  // answer has the same shape for everybody.
  if (!limited) {
    for (const auto& [id, c] : s.COMPETITORS) {
      // Unlike in subject_options, absent competitors are included here, and update_device accepts
      // them too.
      competitors.push_back(Json{{"id", id}, {"name", competitor_name(c)}, {"lot_no", c.lot_no ? Json(*c.lot_no) : Json()},
                                 {"group_name", group_name_of(id)}});
    }
    std::stable_sort(competitors.begin(), competitors.end(), [](const Json& a, const Json& b) {
      // A missing lot number or 0 counts as 99999 and goes last: the lots 3, none and 1 are listed
      // as 1, 3, none.
      auto lot = [](const Json& j) { return j["lot_no"].is_number() && j["lot_no"].get<std::int64_t>() != 0 ? j["lot_no"].get<std::int64_t>() : 99999; };
      return std::make_pair(lot(a), a["name"].get<std::string>()) < std::make_pair(lot(b), b["name"].get<std::string>());
    });
  }
  for (const auto& [id, judge] : s.JUDGES) {
    // Inactive judges are left out because update_device would refuse them.
    if (judge.active) judges.push_back(Json{{"id", std::to_string(id)}, {"name", judge.name}, {"club_name", judge.club}, {"level", judge.level}});
  }
  std::stable_sort(judges.begin(), judges.end(), [](const Json& a, const Json& b) { return a["name"].get<std::string>() < b["name"].get<std::string>(); });
  return web::Response::json(Json{{"competitors", Json(competitors)}, {"judges", Json(judges)}});
}

web::Response update_device(web::Request& request) {
  Json body = request.json(/*empty_as_null=*/true);  // a body that is not JSON is refused first
  const std::string device_id = util::trim_blanks(request.route_params["device_id"]);
  if (!valid_companion_device_id(device_id)) throw web::DomainError(400, "Laitetunnus on virheellinen.");
  auto& s = core::state();
  auto found = s.COMPANION_DEVICES.find(device_id);
  if (found == s.COMPANION_DEVICES.end() || !found->second.is_object()) throw web::DomainError(404, "Laitetta ei loytynyt tasta kilpailusta.");
  // A copy, not a reference: issue_and_unbind erases the entry from the registry, and the new one
  // is built from these old values.
  const Json old = found->second;
  const std::string old_role = json_field_text(old, "role");
  const bool admin = session_role(request) == "admin";
  if (old_role == "developer" && !admin) throw web::DomainError(403, "Kehittäjälaitetta voi hallita vain järjestelmänvalvoja.");
  // The old role is checked here and the new one again further down. A limited manager can thus
  // neither take over another kind of device nor turn a judge's phone into one.
  if (limited_manager(request) && !is_judge_role(old_role)) throw web::DomainError(403, "Tuomarivastaava voi hallita vain tuomari- ja jurylaitteita.");
  // An empty body becomes {}, which does not count as a rename. It takes the rebinding path with
  // the stored role and subject, so its effect is a fresh token for the same person.
  if (body.is_null()) body = Json::object();
  if (!body.is_object()) throw web::DomainError(400, "Laitteen tiedot ovat virheelliset.");
  const std::string user = request.session.get_string("username");

  // A body of nothing but a name renames; anything else rebinds.
  bool rename = !body.empty();
  // One other key is enough to make it a rebinding: {"display_name": "A", "role": "jury"} issues a
  // new token and also sets the name.
  for (auto it = body.begin(); it != body.end(); ++it) rename = rename && (it.key() == "display_name" || it.key() == "device_name");
  if (rename) {
    const Json& value = body.contains("display_name") ? body["display_name"] : body["device_name"];
    const std::string name = util::trim_blanks(core::value_text(value));
    // Read as unsigned, so the bytes of "ä" and other UTF-8 letters, which are above 127, are not
    // taken for negative values below 32.
    const bool control = std::any_of(name.begin(), name.end(), [](unsigned char c) { return c < 32; });
    // cut_chars counts characters while size counts bytes. Comparing the sizes before and after
    // cutting shows whether anything was cut off, so 121 characters are refused instead of
    // shortened.
    if (name.empty() || util::cut_chars(name, 120).size() != name.size() || control) throw web::DomainError(400, "Laitteen näkyvä nimi on virheellinen.");
    // Renaming edits the entry in place: the token, the role and the person stay as they are, and
    // the phone need not be told.
    Json& entry = found.value();
    entry["display_name"] = name;
    entry["alias_updated_at"] = util::current_iso_timestamp();
    entry["alias_updated_by"] = user;
    // The camera list holds its own copy of the name, which has to change along with the
    // registry's.
    if (core::companion_device_has_role(entry, "camera")) {
      Json& camera = s.CAMERA_COMPANIONS[device_id];
      if (!camera.is_object()) camera = Json::object();
      camera["device_id"] = device_id;
      camera["display_name"] = name;
    }
    core::save_state();
    if (core::companion_device_has_role(entry, "camera")) save_installation();
    core::emit_socket_event("companion_devices_updated", Json{{"device_id", device_id}});
    return web::Response::json(Json{{"message", "Laitteen näkyvä nimi päivitettiin."}, {"device", listed_entry(entry)}});
  }

  std::string role = body_text(body, "role");
  if (role.empty()) role = util::trim_blanks(old_role);
  if (!device_tokens::is_allowed_device_role(role)) throw web::DomainError(400, "Companion-rooli ei ole sallittu.");
  if (role == "developer" && !admin) throw web::DomainError(403, "Kehittäjälaitteen voi valtuuttaa vain järjestelmänvalvoja.");
  if (limited_manager(request) && !is_judge_role(role)) throw web::DomainError(403, "Tuomarivastaava voi hallita vain tuomari- ja jurylaitteita.");
  // Leaving the key out keeps the stored person. Sending it empty does not: for a person role the
  // empty id is then refused below.
  std::string subject = body.contains("subject_id") ? body_text(body, "subject_id") : util::trim_blanks(json_field_text(old, "subject_id"));
  if (role == "declaration") {
    if (!s.COMPETITORS.contains(subject)) throw web::DomainError(400, "Valitse kilpailusta loytyva kilpailija.");
  } else if (is_judge_role(role)) {
    auto id = judge_id_of(subject);
    // Only an active judge is accepted, which also ensures that the id parses and exists before
    // bind_person uses it.
    if (!id || !s.JUDGES.contains(*id) || !s.JUDGES.at(*id).active) throw web::DomainError(400, "Valitse aktiivinen tuomari tai juryjasen.");
  } else {
    subject.clear();
  }
  std::string displaced = bound_device(role, subject);
  if (displaced == device_id) displaced.clear();
  // The last step that may refuse the change. It removes the device's entry, so `found` must not
  // be used after it.
  const device_tokens::IssuedToken issued = issue_and_unbind(device_id, role, subject, displaced);
  // Takes the first value that is not blank, with a fixed name as the last resort, so the stored
  // names cannot be empty.
  auto name_or = [](std::initializer_list<std::string> values) {
    for (const std::string& v : values) if (!util::trim_blanks(v).empty()) return util::trim_blanks(v);
    return std::string("Companion-laite");
  };
  // Starting from the old entry keeps what is not set below, such as paired_at, paired_by and
  // platform.
  Json entry = old;
  entry["device_id"] = device_id;
  entry["device_name"] = cut(name_or({json_field_text(old, "device_name")}), 120);
  // A name in the body comes first, then the stored display name, then the device name. The stored
  // device_name itself is not changed by the body.
  entry["display_name"] = cut(name_or({body_text(body, "display_name"), body_text(body, "device_name"),
                                       json_field_text(old, "display_name"), json_field_text(old, "device_name")}), 120);
  entry["role"] = role;
  entry["role_label"] = role_label(role);
  entry["subject_id"] = subject;
  entry["token_id"] = issued.payload->value("jti", Json(""));
  entry["expires_at"] = issued.payload->value("exp", Json(0));
  entry["updated_at"] = util::current_iso_timestamp();
  entry["updated_by"] = user;
  if (role == "jury") {
    // Without a value in the request a jury phone keeps its pause. Any other role resets it to
    // false, so a paused phone that leaves the jury and returns starts unpaused.
    const Json given = body.contains("jury_paused") ? body["jury_paused"] : old.value("jury_paused", Json(false));
    entry["jury_paused"] = core::value_truthy(given);
  } else {
    entry["jury_paused"] = false;
  }
  s.COMPANION_DEVICES[device_id] = entry;
  bind_person(role, subject, device_id, entry["display_name"].get<std::string>());
  core::save_state();
  save_installation();
  if (!displaced.empty()) {
    // The phone that lost its person is told separately, as its token was revoked and its entry
    // removed together with the binding.
    core::queue_companion_event("pairing_revoked", Json{{"deviceId", displaced}, {"message", "Laitteen henkiloliitos korvattiin toisella laitteella."}}, {displaced});
  }
  // Carries the new token to the phone, whose old one has just been revoked; without it the phone
  // would have to be paired again. It is sent after the save, so it describes a stored change.
  core::queue_companion_event("pairing_updated",
                              Json{{"deviceId", device_id}, {"deviceToken", issued.token}, {"role", role},
                                   {"roleLabel", role_label(role)}, {"subjectId", subject},
                                   {"subjectName", subject_name(role, subject)},
                                   {"message", "Sihteeri paivitti laitteen roolin tai kayttajan."}},
                              {device_id});
  core::emit_socket_event("companion_devices_updated", Json{{"device_count", s.COMPANION_DEVICES.size()}});
  announce_stream_output();
  core::queue_companion_state_changed("companion_device_updated");
  return web::Response::json(Json{{"message", "Laitteen rooli ja kayttaja paivitettiin."}, {"device", listed_entry(entry)},
                                  {"device_token", issued.token}});
}

web::Response delete_device(web::Request& request) {
  (void)request.json_object(/*empty_as_object=*/true);  // any other body is refused first
  const std::string device_id = util::trim_blanks(request.route_params["device_id"]);
  if (!valid_companion_device_id(device_id)) throw web::DomainError(400, "Laitetunnus on virheellinen.");
  auto& s = core::state();
  auto found = s.COMPANION_DEVICES.find(device_id);
  // An entry that is not an object counts as having no role, yet it can still be deleted, since
  // the 404 below asks only whether the key is present.
  const bool exists = found != s.COMPANION_DEVICES.end() && found->second.is_object();
  const std::string role = exists ? json_field_text(found->second, "role") : "";
  if (role == "developer" && session_role(request) != "admin") throw web::DomainError(403, "Kehittäjälaitteen voi poistaa vain järjestelmänvalvoja.");
  // Comes before the 404, so a limited manager gets 403 for an unknown id as well as for a device
  // of another kind.
  if (limited_manager(request) && (!exists || !is_judge_role(role))) throw web::DomainError(403, "Tuomarivastaava voi poistaa vain tuomari- ja jurylaitteita.");
  if (found == s.COMPANION_DEVICES.end()) throw web::DomainError(404, "Laitetta ei löytynyt tästä kilpailusta.");
  std::vector<core::TokenRevocation> revocations;
  // Revoke first, unbind second: the token id is read from the entry that unbind_device removes,
  // and a failed write then leaves the device fully paired.
  add_revocation(revocations, device_id);
  write_revocations(revocations);
  unbind_device(device_id);
  core::save_state();
  save_installation();
  core::queue_companion_event("pairing_revoked", Json{{"deviceId", device_id}, {"message", "Laitteen paritus on poistettu kilpailusta."}}, {device_id});
  core::emit_socket_event("companion_devices_updated", Json{{"device_count", s.COMPANION_DEVICES.size()}});
  announce_stream_output();
  return web::Response::json(Json{{"message", "Laite poistettu ja sen valtuutus peruttu."}, {"device_id", device_id}});
}

}  // namespace

// One shared set of hooks, created at the first call. It is returned by reference, so a hook that
// one part sets is seen by the others.
CompanionNeighbours& companion_neighbours() {
  static CompanionNeighbours neighbours;
  return neighbours;
}

// For callers outside the lock: it takes the lock that subject_name expects to be held. The trim
// matters because roles and ids are compared exactly.
std::string companion_subject_name(const std::string& role, const std::string& subject_id) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  return subject_name(util::trim_blanks(role), util::trim_blanks(subject_id));
}

std::string companion_role_label(const std::string& role) { return role_label(util::trim_blanks(role)); }

// Installs the hooks through which the core and the flow reach the phones, then adds the routes of
// this area and has the other companion modules add theirs.
void register_companion(core::Engine& engine) {
  companion_relay_dispatcher();
  publish_competition_contexts(engine);
  core::install_companion_hooks(core::CompanionHooks{
      [](const core::RelayEvent& event) {
        // A phone woken about a change must find it saved: inside a change
        // the event waits for its save (a failed write drops it).
        std::function<void()> push = [event] {
          // The lambda holds its own copy of the event, because it may run after the caller's
          // event is gone. By then the caller has been told that it was accepted, so a full queue
          // can only be logged.
          if (!companion_relay_dispatcher().enqueue(event)) {
            std::cerr << "[rakto] Companion relay queue is full; event " << event.event_type << " was not queued"
                      << std::endl;
          }
        };
        // True means that the event waits for the save and counts as accepted. Outside a change it
        // goes to the queue at once, and the caller learns directly whether it fitted.
        if (core::hold_push_until_change_saved(push)) return true;
        return companion_relay_dispatcher().enqueue(event);
      },
      [](const std::string& scope, const std::string& subject, const std::string& device) {
        return companion_target_device_ids(scope, subject, device);
      }});
  core::install_relay_shutdown_client([] {
    // The shutdown reads the settings anew.
    const RelayReply reply = shutdown_relay(core::load_mobile_relay_config());
    return core::RelayAnswer{reply.status, reply.body};
  });
  using core::login_required;
  // Admission to the staff routes only; the handlers narrow it further by role, with
  // limited_manager and the admin checks.
  const std::vector<std::string> staff{"admin", "secretary", "executive", "judge_admin"};
  web::App& app = engine.app();
  app.route("POST", "/api/companion/pairings", login_required(create_pairing, staff), web::RouteOptions{"create_companion_pairing"});
  // The pairing link's one-time token in the path is the phone's only credential yet.
  constexpr const char* kPairingLink = "a phone with a pairing link, whose token is in its path";
  app.route("GET", "/api/companion/pairings/<token>", web::unguarded(kPairingLink, read_pairing),
            web::RouteOptions{"get_companion_pairing"});
  app.route("GET", "/api/companion/pairings/<token>/qr.svg", web::unguarded(kPairingLink, pairing_qr),
            web::RouteOptions{"companion_pairing_qr"});
  app.route("POST", "/api/companion/pairings/<token>/claim", web::unguarded(kPairingLink, claim_pairing),
            web::RouteOptions{"claim_companion_pairing"});
  // claim_pairing hides the token in its own handler, but a request answered from its headers does
  // not reach that handler. This hook covers those answers.
  app.header_answer_hook(hide_token_of_header_answer);
  app.route("GET", "/api/companion/android-apk",
            web::unguarded("the companion app's installer, fetched before pairing", android_apk),
            web::RouteOptions{"companion_android_apk"});
  app.route("GET", "/api/companion/devices", login_required(list_devices, staff), web::RouteOptions{"list_companion_devices"});
  app.route("GET", "/api/companion/subjects", login_required(list_subjects, staff), web::RouteOptions{"list_companion_subjects"});
  app.route("PATCH", "/api/companion/devices/<device_id>", login_required(update_device, staff), web::RouteOptions{"update_companion_device"});
  app.route("DELETE", "/api/companion/devices/<device_id>", login_required(delete_device, staff), web::RouteOptions{"delete_companion_device"});
  register_message_routes(engine);
  register_official_device_routes(engine);
  register_jury_phone_routes(engine);
  register_device_home_routes(engine);
  register_athlete_request_routes(engine);
  register_coordination_phone_routes(engine);
  register_phone_card_routes(engine);
  // The flow's phones: the card of a new declaration window, the lifters'
  // declaration devices, the officials' wake-up and reminders.
  flow::FlowNeighbours& flow_hooks = flow::flow_neighbours();
  // The flow calls the phones through these function objects, which are filled in here so that
  // each leads to the companion function of the same task.
  flow_hooks.send_declaration_card = [](const Json& window) { schedule_declaration_card(window); };
  flow_hooks.declaration_device_ids = [](const std::string* competitor_id) {
    return companion_declaration_device_ids(competitor_id);
  };
  // The source arrives as a view and is copied into a string of its own before it is passed on.
  flow_hooks.refresh_official_devices = [](std::string_view source) {
    dispatch_active_official_overlays(std::string(source));
  };
  flow_hooks.dispatch_official_reminder = [](const std::string& group_id, const std::string& lift_type,
                                             const std::string& title, const std::string& message,
                                             std::int64_t seconds, const std::string& source) {
    dispatch_official_reminder(group_id, lift_type, title, message, seconds, source);
  };
}

}  // namespace companion
