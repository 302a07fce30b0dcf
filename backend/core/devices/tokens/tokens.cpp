/*
 * Issues signed device tokens and verifies them. A token is "v1.", the base64url payload, a dot
 * and the base64url HMAC of the text before that dot, keyed with the installation secret. Issuing
 * checks the request, builds a payload that meets the verifier's rules and signs it last.
 * Verifying runs the ordered checks once, keeps the result in a mutex-guarded map, and on later
 * calls repeats just the secret comparison, the expiry and the revocation lookup. Both sides share
 * the role rules, and a refusal is thrown as CompanionTokenError.
 */
#include "core/devices/tokens/tokens.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <string>
#include <mutex>

#include <nlohmann/json.hpp>

#include "util/crypto.hpp"
#include "util/json.hpp"
#include "util/settings.hpp"
#include "util/time.hpp"

namespace device_tokens {
namespace {

using Json = nlohmann::ordered_json;

// Which text a caller gets depends on the order of the checks: a token that is both expired and
// meant for another device is refused as expired.
constexpr const char* kTokenRefused = "Virheellinen laitevaltuutus.";
constexpr const char* kSignatureRefused = "Virheellinen laitevaltuutuksen allekirjoitus.";
constexpr const char* kContentRefused = "Virheellinen laitevaltuutuksen sisältö.";
constexpr const char* kVersionRefused = "Laitevaltuutuksen versio ei ole tuettu.";
constexpr const char* kExpiryMissing = "Laitevaltuutuksen voimassaolo puuttuu.";
constexpr const char* kExpired = "Laitevaltuutus on vanhentunut.";
constexpr const char* kRoleListRefused = "Laitteen rooliluettelo on virheellinen.";
constexpr const char* kPrimaryRoleMissing = "Laitteen ensisijainen rooli puuttuu rooliluettelosta.";
constexpr const char* kTokenSubjectsRefused = "Laitevaltuutuksen henkilösidokset ovat virheelliset.";
constexpr const char* kTokenPrimarySubjectRefused = "Laitevaltuutuksen ensisijainen henkilösidos on ristiriitainen.";
constexpr const char* kTokenCameraSlotRefused = "Laitevaltuutuksen kameraslotti on virheellinen.";
constexpr const char* kTokenFieldsMissing = "Laitevaltuutuksesta puuttuu pakollisia tietoja.";
constexpr const char* kOtherDevice = "Laitevaltuutus kuuluu toiselle laitteelle.";
constexpr const char* kRoleMismatch = "Laitevaltuutuksen rooli ei täsmää.";
constexpr const char* kRevoked = "Laitevaltuutus on peruttu.";
constexpr const char* kRevocationsUnreadable = "Peruttujen laitevaltuutusten luetteloa ei voitu lukea.";

std::string trim(std::string_view text) { return util::trim_blanks(std::string(text)); }

[[noreturn]] void refuse(const char* message) { throw CompanionTokenError(message); }

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// A payload field as text: strings as they are, absent or null as "", other
// scalars in their JSON form.
std::string field_text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  // false reads as absent. Arrays and objects fall through to "" at the end, so a required field
  // holding one is refused as missing.
  if (it->is_boolean()) return it->get<bool>() ? "True" : "";
  if (it->is_number()) return it->dump();
  return "";
}

// A subject given at issue: its text, "" for null.
std::string subject_text(const Json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return trim(value.get<std::string>());
  // Other JSON values are taken in their text form rather than refused: the number 7 becomes "7".
  return trim(value.dump());
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A random UUID (version 4) as 32 lower-case hex digits.
std::string new_token_id() {
  std::string id = util::new_uuid4();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return id;
}

// `exp` as a whole number the way a lenient integer reading takes it: falsy
// values (absent, null, false, 0, "", empty containers) are 0, fractions are
// cut toward zero, numeric texts are read; anything else has no value.
std::optional<std::int64_t> expiry_seconds(const Json& payload) {
  auto it = payload.find("exp");
  if (it == payload.end() || it->is_null()) return 0;
  const Json& exp = *it;
  if (exp.is_boolean()) return exp.get<bool>() ? 1 : 0;
  if (exp.is_number_integer()) {
    // Capped because a larger unsigned value would turn negative in the conversion and make a
    // far-off expiry look long past.
    if (exp.is_number_unsigned() && exp.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return INT64_MAX;
    return exp.get<std::int64_t>();
  }
  if (exp.is_number_float()) {
    double value = exp.get<double>();
    if (!std::isfinite(value)) return std::nullopt;
    // Converting a double outside the int64 range is undefined, so values near the limits (about
    // 9.22e18) are cut off before the cast.
    if (value >= 9.2e18) return INT64_MAX;
    if (value <= -9.2e18) return INT64_MIN;
    return static_cast<std::int64_t>(std::trunc(value));
  }
  if (exp.is_string()) {
    const std::string text = exp.get<std::string>();
    if (text.empty()) return 0;
    return util::parse_whole_number(text);
  }
  if ((exp.is_array() || exp.is_object()) && exp.empty()) return 0;
  return std::nullopt;
}

bool version_is_one(const Json& payload) {
  auto it = payload.find("v");
  // JSON booleans are not numbers to the library, so `true` is refused like the text "1"; 1 and
  // 1.0 both pass.
  if (it == payload.end() || !it->is_number()) return false;
  if (it->is_number_float()) return it->get<double>() == 1.0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() == 1;
  return it->get<std::int64_t>() == 1;
}

}  // namespace

// ---- roles ---------------------------------------------------------------------

const std::vector<std::string>& allowed_device_roles() {
  static const std::vector<std::string> roles = {"declaration", "judge_left", "judge_main", "judge_right",
                                                 "jury",        "speaker",    "camera",     "developer"};
  return roles;
}

bool is_allowed_device_role(std::string_view role) { return contains(allowed_device_roles(), role); }

// Returns the granted roles trimmed and in the order given, or throws. Without a list the primary
// role is the whole list. Issuing, verifying and device_token_has_role all use it, so a change
// here affects tokens already handed out.
std::vector<std::string> normalized_device_roles(std::string_view role, const Json* roles) {
  const std::string primary = trim(role);
  std::vector<std::string> raw;
  if (roles == nullptr || roles->is_null()) {
    raw.push_back(primary);
  } else {
    if (!roles->is_array()) refuse(kRoleListRefused);
    for (const Json& item : *roles) {
      if (!item.is_string()) refuse(kRoleListRefused);
      raw.push_back(item.get<std::string>());
    }
  }
  std::vector<std::string> result;
  for (const std::string& item : raw) {
    std::string trimmed = trim(item);
    // Repeats are looked for after trimming, so "camera" with " camera" is refused instead of
    // being merged.
    if (!is_allowed_device_role(trimmed) || contains(result, trimmed)) refuse(kRoleListRefused);
    result.push_back(std::move(trimmed));
  }
  // An empty array gets through the loop and is refused here.
  if (result.empty() || !contains(result, primary)) refuse(kPrimaryRoleMissing);
  return result;
}

// Looks at roles alone; signature, expiry and revocation are not checked, so the payload should
// come from verify_device_token. A malformed role list counts as holding no role instead of
// raising an error.
bool device_token_has_role(const Json& payload, std::string_view role) {
  if (!payload.is_object()) return false;
  const std::string wanted = trim(role);
  if (wanted.empty()) return false;
  auto roles_it = payload.find("roles");
  const Json* roles = roles_it == payload.end() ? nullptr : &*roles_it;
  try {
    return contains(normalized_device_roles(field_text(payload, "role"), roles), wanted);
  } catch (const CompanionTokenError&) {
    return false;
  }
}

// ---- issue ----------------------------------------------------------------------

std::string sign_device_token_payload(const Json& payload, std::string_view secret) {
  const std::string payload_part = util::base64url_encode(util::dump_canonical(payload));
  // The MAC covers the encoded text, not the JSON, so a verifier can check the received characters
  // without serialising the payload again.
  const std::string signature = util::hmac_sha256(secret, "v1." + payload_part);
  return "v1." + payload_part + "." + util::base64url_encode(signature);
}

IssuedToken issue_device_token(const TokenRequest& request) {
  const std::string device_id = trim(request.device_id);
  if (device_id.empty()) refuse("device_id puuttuu.");
  const std::string role = trim(request.role);
  const std::vector<std::string> roles = normalized_device_roles(role, request.roles);

  // Subjects as the caller gave them, by trimmed role name. They are kept apart from the final map
  // so that a role left out can be told from one given with an empty subject.
  std::map<std::string, std::string> given_subjects;
  bool primary_given = false;
  if (request.role_subjects != nullptr) {
    const Json& subjects = *request.role_subjects;
    if (!subjects.is_object()) refuse("Laitteen henkilösidokset ovat virheelliset.");
    for (const auto& [key, value] : subjects.items()) {
      const std::string granted = trim(key);
      // A subject for a role that is not granted is an error, not ignored; check 8 would refuse
      // such a token.
      if (!contains(roles, granted)) refuse("Laitteen henkilösidos ei vastaa myönnettyä roolia.");
      given_subjects[granted] = subject_text(value);
      if (granted == role) primary_given = true;
    }
  }
  const std::string subject_id = trim(request.subject_id);
  // The primary subject may come from the map, from subject_id or from both if they agree. A map
  // entry of "" with subject_id "12" is a conflict and is refused.
  if (primary_given && !subject_id.empty() && given_subjects[role] != subject_id) {
    refuse("Laitteen ensisijainen henkilösidos on ristiriitainen.");
  }
  const std::string primary_subject = primary_given ? given_subjects[role] : subject_id;

  Json role_subjects = Json::object();
  for (const std::string& granted : roles) {
    auto it = given_subjects.find(granted);
    // Each granted role gets an entry, "" when no subject was given, because check 8 wants exactly
    // one string per role. Roles camera and speaker with a subject "12" for camera alone give
    // {"camera": "12", "speaker": ""}.
    role_subjects[granted] = granted == role ? primary_subject : (it == given_subjects.end() ? "" : it->second);
  }

  const std::string camera_slot = trim(request.camera_slot);
  if (!camera_slot.empty() && !contains(roles, "camera")) refuse("Kameraslotti vaatii kameraroolin.");
  const std::string join_scope = trim(request.join_scope);
  const std::string actor_kind = trim(request.actor_kind);
  // The actor kind matters only together with a join scope; without one it is neither checked nor
  // written to the payload.
  if (!join_scope.empty() && actor_kind != "coach" && actor_kind != "athlete") refuse("Invalid Companion join scope.");

  const auto issued_at = static_cast<std::int64_t>(std::floor(util::unix_time()));
  // A lifetime outside the limits is moved to the nearer one, not refused, so the caller should
  // read the real expiry from the returned payload.
  const std::int64_t lifetime = std::clamp(request.ttl_seconds, MIN_TOKEN_TTL_SECONDS, MAX_TOKEN_TTL_SECONDS);

  Json payload = Json::object();
  payload["v"] = 1;
  payload["device_id"] = device_id;
  payload["role"] = role;
  payload["roles"] = roles;
  payload["role_subjects"] = std::move(role_subjects);
  // Same value as role_subjects[role], which check 9 compares.
  payload["subject_id"] = primary_subject;
  payload["competition_id"] = trim(request.competition_id);
  payload["jti"] = new_token_id();
  payload["iat"] = issued_at;
  payload["exp"] = issued_at + lifetime;
  // Optional fields are left out when empty; field_text reads an absent field as "".
  if (!camera_slot.empty()) payload["camera_slot"] = camera_slot;
  if (!join_scope.empty()) {
    payload["join_scope"] = join_scope;
    payload["actor_kind"] = actor_kind;
    // True only when declaration is the sole role; a second role of any kind makes it false.
    payload["athlete_access_only"] = roles.size() == 1 && roles.front() == "declaration";
  }

  IssuedToken issued;
  // Signed once the payload is complete: a field added after this would be in the returned payload
  // but not in the token.
  issued.token = sign_device_token_payload(payload, load_or_create_companion_secret());
  issued.payload = std::move(payload);
  return issued;
}

// ---- verification ------------------------------------------------------------------

namespace {

// Checks 1 to 13 of a token, in their order; the payload as
// verify_device_token answers it, with the secret it was checked with.
Json checked_payload(const std::string& text, const std::optional<std::string>& expected_device_id,
                     const std::optional<std::string>& expected_role, std::string& secret_out,
                     std::int64_t& expires_out) {
  // 1. Three parts, the first "v1".
  std::vector<std::string_view> parts;
  // The parts are views into `text`, which has to outlive them. Empty parts are kept: "v1..x"
  // gives three parts with an empty middle, and a text without dots gives one.
  std::string_view rest = text;
  for (;;) {
    auto dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (parts.size() != 3 || parts[0] != "v1") refuse(kTokenRefused);
  const std::string_view payload_part = parts[1];
  const std::string_view signature_part = parts[2];

  // 2. The signature covers the payload text as received.
  secret_out = load_or_create_companion_secret();
  // Computed before the payload is decoded, so no JSON is parsed from a token whose signature does
  // not match.
  const std::string expected = util::hmac_sha256(secret_out, "v1." + std::string(payload_part));
  if (!is_ascii(payload_part)) refuse(kSignatureRefused);
  const auto signature = util::base64url_decode(signature_part);
  // The comparison takes the same time wherever the bytes differ, so its duration does not tell
  // how much of a signature was right. A signature that is not valid base64url is refused with the
  // same text.
  if (!signature || !util::constant_time_equals(*signature, expected)) refuse(kSignatureRefused);

  // 3. Content.
  Json payload;
  {
    const auto decoded = util::base64url_decode(payload_part);
    if (!decoded) refuse(kContentRefused);
    try {
      payload = util::parse_json_text(*decoded);
    } catch (const util::JsonParseError&) {
      refuse(kContentRefused);
    }
  }

  // 4. Version.
  if (!payload.is_object() || !version_is_one(payload)) refuse(kVersionRefused);

  // 5. Expiry.
  const auto expires_at = expiry_seconds(payload);
  // Reached by an `exp` without a numeric reading, such as [5]. An absent one reads as 0 and is
  // refused below as expired.
  if (!expires_at) refuse(kExpiryMissing);
  // The expiry second itself is already too late: with exp 1000 a token passes at 999.5 and is
  // refused at 1000.0.
  if (static_cast<double>(*expires_at) <= util::unix_time()) refuse(kExpired);
  expires_out = *expires_at;

  // 6. Identity fields and the role list.
  const std::string device_id = trim(field_text(payload, "device_id"));
  const std::string role = trim(field_text(payload, "role"));
  const std::string jti = trim(field_text(payload, "jti"));
  auto roles_it = payload.find("roles");
  const std::vector<std::string> roles =
      normalized_device_roles(role, roles_it == payload.end() ? nullptr : &*roles_it);

  // 7. Legacy payloads name one role and its subject.
  auto subjects_it = payload.find("role_subjects");
  if (subjects_it == payload.end() || subjects_it->is_null()) {
    // Fills in one subject only, so a payload with two roles and no role_subjects fails check 8,
    // with one entry against two roles.
    payload["role_subjects"] = Json::object({{role, trim(field_text(payload, "subject_id"))}});
  }
  // Replaces the list with its trimmed form, and adds it when the payload had none, so that
  // callers can rely on an array.
  payload["roles"] = roles;

  // 8. One string subject per granted role, no more.
  const Json& subjects = payload["role_subjects"];
  if (!subjects.is_object() || subjects.size() != roles.size()) refuse(kTokenSubjectsRefused);
  std::map<std::string, std::string> subject_of;
  for (const auto& [key, value] : subjects.items()) {
    if (!value.is_string()) refuse(kTokenSubjectsRefused);
    subject_of[trim(key)] = value.get<std::string>();
  }
  // Counted again after trimming: "camera" and "camera " are two members of the object but one key
  // here, which would leave another role without a subject.
  if (subject_of.size() != roles.size() ||
      !std::all_of(roles.begin(), roles.end(), [&](const std::string& r) { return subject_of.count(r) == 1; })) {
    refuse(kTokenSubjectsRefused);
  }

  // 9. The primary subject agrees with the map.
  const std::string subject_id = trim(field_text(payload, "subject_id"));
  // Both sides are trimmed, and an absent subject_id agrees with an empty subject in the map.
  if (subject_id != trim(subject_of[role])) refuse(kTokenPrimarySubjectRefused);

  // 10. A camera slot needs the camera role.
  if (!trim(field_text(payload, "camera_slot")).empty() && !contains(roles, "camera")) refuse(kTokenCameraSlotRefused);

  // 11. Required identity.
  if (device_id.empty() || jti.empty()) refuse(kTokenFieldsMissing);

  // 12-13. The caller's expectations.
  if (expected_device_id && trim(*expected_device_id) != device_id) refuse(kOtherDevice);
  // Any granted role will do, not just the primary one.
  if (expected_role && !contains(roles, trim(*expected_role))) refuse(kRoleMismatch);

  // The checked values go back as trimmed strings, so a numeric jti of 42 leaves here as "42".
  // verify_device_token relies on this when it reads jti as a string.
  payload["device_id"] = device_id;
  payload["role"] = role;
  payload["jti"] = jti;
  payload["subject_id"] = subject_id;
  return payload;
}

// A phone sends its token with every read. A token that passed checks 1 to
// 13 with the same secret and expectations is not checked again: only its
// expiry and the revocation list, which change with time and files.
struct CheckedToken {
  // The secret the signature was checked with. Once the installation secret changes, the entry no
  // longer matches and the token goes through the full checks again.
  std::string secret;
  std::int64_t expires_at = 0;
  Json payload;
};

// When the map is full it is emptied whole. That costs each live token one more full check and
// changes no answer.
constexpr std::size_t kCheckedTokensMax = 4096;
std::mutex g_checked_tokens_lock;
std::unordered_map<std::string, CheckedToken> g_checked_tokens;  // guarded by g_checked_tokens_lock

// The expectations are part of the key because a token accepted for one device or role may be
// refused for another. Lengths come first so that an id containing ";" cannot be confused with the
// separators: device "ab" and no role give "2:ab;-;" followed by the token.
std::string checked_token_key(const std::string& text, const std::optional<std::string>& expected_device_id,
                              const std::optional<std::string>& expected_role) {
  std::string key;
  for (const auto* expected : {&expected_device_id, &expected_role}) {
    key += *expected ? std::to_string((*expected)->size()) + ":" + **expected : std::string("-");
    key += ';';
  }
  return key + text;
}

}  // namespace

Json verify_device_token(std::string_view token, const std::optional<std::string>& expected_device_id,
                         const std::optional<std::string>& expected_role) {
  const std::string text = trim(token);
  const std::string key = checked_token_key(text, expected_device_id, expected_role);
  std::optional<CheckedToken> kept;
  {
    std::lock_guard lock(g_checked_tokens_lock);
    // Copied out, since another thread may clear the map as soon as the lock is released.
    if (auto found = g_checked_tokens.find(key); found != g_checked_tokens.end()) kept = found->second;
  }
  Json payload;
  // The secret is fetched anew for this comparison, so a replaced secret ends the use of kept
  // results at once.
  if (kept && kept->secret == load_or_create_companion_secret()) {
    // 5. Expiry.
    if (static_cast<double>(kept->expires_at) <= util::unix_time()) refuse(kExpired);
    payload = std::move(kept->payload);
  } else {
    CheckedToken checked;
    // A refusal throws from here, before anything is stored, so the map holds only tokens that
    // passed. The lock is not held during the checks; two threads may check the same token at
    // once, and the later one simply overwrites the entry.
    checked.payload = checked_payload(text, expected_device_id, expected_role, checked.secret, checked.expires_at);
    payload = checked.payload;
    std::lock_guard lock(g_checked_tokens_lock);
    if (g_checked_tokens.size() >= kCheckedTokensMax) g_checked_tokens.clear();
    g_checked_tokens[key] = std::move(checked);
  }
  const std::string jti = payload["jti"].get<std::string>();

  // 14. Revocations. A list that exists but cannot be read refuses every
  //     token: treating it as empty would let revoked devices back in.
  std::map<std::string, std::int64_t> revoked;
  try {
    // Runs for kept tokens too, so a revocation works on a token that was accepted a moment ago.
    revoked = read_revocation_list();
  } catch (const std::exception& error) {
    std::cerr << "[rakto] " << kRevocationsUnreadable << " " << error.what() << std::endl;
    refuse(kRevocationsUnreadable);
  }
  // Being listed is enough: read_revocation_list has already dropped the entries whose time has
  // passed.
  if (revoked.count(jti) != 0) refuse(kRevoked);

  return payload;
}

}  // namespace device_tokens
