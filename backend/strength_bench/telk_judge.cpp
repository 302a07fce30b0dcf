/*
 * Pairs judges' phones with the running repetition call and lets them drive its upper-pause clock.
 * Staff create an invitation, whose link carries a token; the phone claims it with a proof of its
 * own and receives a device token, which me and command then check. The tokens are derived from
 * the server secret, and the records keep only their digests. Each operation takes the store's
 * section once and works on a document from read_checked. Changes made here pass through stamp
 * before the write, while clock commands get their new document from transition.
 */
#include "strength_bench/telk_judge.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "strength_bench/engine/engine.hpp"
#include "util/crypto.hpp"
#include "util/http_client.hpp"

namespace strength_bench {

namespace {

const Json kJudgeRole = "telk_judge";

// Returns a reference into the value and throws if it is not a string, so callers check the type
// first or rely on check_judge_records.
const std::string& text(const Json& value) { return value.get_ref<const std::string&>(); }

bool whole(const Json& value) { return value.is_number_integer() || value.is_number_unsigned(); }

std::int64_t ms(const Json& value) { return value.get<std::int64_t>(); }

bool staff_role(const Json& actor) {
  // An actor that is no object or has no role yields null, which matches neither role and is
  // refused.
  const Json role = actor.is_object() ? actor.value("role", Json()) : Json();
  return role == Json("admin") || role == Json("secretary");
}

// 32 random lower-case hex digits: a random UUID without its hyphens.
std::string new_record_id() {
  std::string id = util::new_uuid4();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return id;
}

// An HTTPS address with a host and nothing else: no user, no path but "/",
// no query, no fragment.
bool https_origin(const std::string& url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() <= scheme.size()) return false;
  std::string head = url.substr(0, scheme.size());
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  if (head != scheme) return false;
  const std::string rest = url.substr(scheme.size());
  // Refusing @ rules out a user part, and ? and # rule out query and fragment, so what remains is
  // the authority and perhaps a path.
  if (rest.find_first_of("?#@ \t\r\n\\") != std::string::npos) return false;
  const auto slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  if (slash != std::string::npos && rest.substr(slash) != "/") return false;
  std::string host = authority;
  // An IPv6 address has colons of its own, so its brackets mark where the host ends: "[::1]:8443"
  // gives host "::1" and leaves ":8443".
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string::npos) return false;
    const std::string after = host.substr(close + 1);
    if (!after.empty() && after.front() != ':') return false;
    host = host.substr(1, close - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  const auto colon = authority.rfind(':');
  // A closing bracket at the very end means the last colon belongs to an IPv6 address, not to a
  // port.
  if (colon != std::string::npos && authority.back() != ']') {
    const std::string port = authority.substr(colon + 1);
    if (!port.empty() && !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
      return false;
    }
  }
  return !host.empty();
}

// The record of `key` when the table holds one.
Json* find_record(Json& table, const std::string& key) {
  const auto found = table.find(key);
  return found == table.end() ? nullptr : &*found;
}

// Usable for a first claim: not revoked, not used and not expired. The expiry is exclusive, so at
// exactly expires_at_ms the invitation is already closed.
bool open_invitation(const Json& invitation, std::int64_t now) {
  return !invitation.at("revoked").get<bool>() && invitation.at("used_at_ms").is_null() &&
         now < ms(invitation.at("expires_at_ms"));
}

// The same exclusive expiry as for invitations. Devices have no used mark, because their token
// serves again and again.
bool valid_device(const Json& device, std::int64_t now) {
  return !device.at("revoked").get<bool>() && now < ms(device.at("expires_at_ms"));
}

[[noreturn]] void storage_invalid() { throw BenchError(STORAGE_INVALID_MESSAGE, "storage_invalid", 503); }

}  // namespace

// 64 lower-case hex digits are the written form of a 256-bit digest, which is what opaque and
// digest produce. Upper-case digits are refused.
bool is_hex64(const Json& value) {
  if (!value.is_string() || text(value).size() != 64) return false;
  return std::all_of(text(value).begin(), text(value).end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Checks the judge tables, which the store's own validation does not look at by name. The rest of
// the code reads these fields with at() and typed getters and no further tests, so a field it
// comes to rely on needs a check here. A document without the tables is valid: no judge has been
// invited yet.
void check_judge_records(const Json& document) {
  const auto found = document.find("telk_judge_access");
  if (found == document.end()) return;
  const Json& access = *found;
  if (!access.is_object() || !access.contains("invitations") || !access.contains("devices") ||
      !access.at("invitations").is_object() || !access.at("devices").is_object()) {
    storage_invalid();
  }
  const auto texts = [](const Json& record, std::initializer_list<const char*> keys) {
    return std::all_of(keys.begin(), keys.end(), [&](const char* key) {
      return record.contains(key) && record.at(key).is_string();
    });
  };
  const auto times = [](const Json& record) {
    return record.contains("created_at_ms") && whole(record.at("created_at_ms")) && record.contains("expires_at_ms") &&
           whole(record.at("expires_at_ms")) && record.contains("revoked") && record.at("revoked").is_boolean();
  };
  for (const auto& item : access.at("invitations").items()) {
    const Json& invitation = item.value();
    // The order of the conditions matters: each && guards the next, so text() and at() run only on
    // fields already known to exist with the right type.
    const bool ok = invitation.is_object() && texts(invitation, {"id", "competition_id", "call_id", "invite_hash"}) &&
                    text(invitation.at("id")) == item.key() && times(invitation) &&
                    invitation.contains("used_at_ms") &&
                    (invitation.at("used_at_ms").is_null() || whole(invitation.at("used_at_ms"))) &&
                    invitation.contains("connection") && invitation.at("connection").is_object() &&
                    texts(invitation.at("connection"), {"backend_url"}) &&
                    (!invitation.at("connection").contains("certificate_sha256") ||
                     invitation.at("connection").at("certificate_sha256").is_string()) &&
                    (!invitation.contains("proof_hash") || invitation.at("proof_hash").is_string()) &&
                    (!invitation.contains("device_id") || invitation.at("device_id").is_string()) &&
                    (invitation.at("used_at_ms").is_null() ||
                     texts(invitation, {"proof_hash", "device_id"}));
    if (!ok) storage_invalid();
  }
  for (const auto& item : access.at("devices").items()) {
    const Json& device = item.value();
    // As with invitations, the key in the table must equal the id inside the record, since lookups
    // use the key and answers show the id.
    const bool ok = device.is_object() && texts(device, {"device_id", "competition_id", "token_hash"}) &&
                    text(device.at("device_id")) == item.key() && times(device);
    if (!ok) storage_invalid();
  }
}

TelkJudgeAccess::TelkJudgeAccess(std::shared_ptr<StrengthBenchStore> store, std::string secret, Clock clock)
    : store_(std::move(store)), secret_(std::move(secret)), clock_(std::move(clock)) {}

// ---- pieces -------------------------------------------------------------------------------------

std::string TelkJudgeAccess::opaque(std::string_view purpose, const std::vector<std::string>& parts) const {
  // An empty secret would give tokens that can be computed without knowing it, so nothing is
  // derived then.
  ensure(!secret_.empty(), "Server signing key is not configured.", "auth_config", 503);
  // The parts go into a JSON array so that their borders count: "ab","c" and "a","bc" give
  // different messages. The purpose keeps an invite token from equalling a device token made from
  // the same parts. Equal input gives an equal token, which is why a token can be recomputed and
  // need not be stored; with another secret, links for existing invitations would no longer match
  // their stored digests.
  Json message = Json::array({JUDGE_GRANT_LABEL, purpose});
  for (const std::string& part : parts) message.push_back(part);
  return util::hmac_sha256_hex(secret_, message.dump(-1, ' ', true));
}

std::string TelkJudgeAccess::digest(std::string_view text) { return util::sha256_hex(text); }

// Creates the empty tables on first use. Code that only looks something up tests for the member
// itself, so that reading adds nothing to the document.
Json& TelkJudgeAccess::access(Json& document) {
  if (!document.contains("telk_judge_access")) {
    document["telk_judge_access"] = Json{{"invitations", Json::object()}, {"devices", Json::object()}};
  }
  return document.at("telk_judge_access");
}

// Returns the selected competition if it is the one asked for, a repetition event and live. With
// active set, a call must also be running. The refusal is a 409, since the request may have been
// right when the caller last loaded the state.
const Json& TelkJudgeAccess::context(const Json& document, const Json& competition_id, bool active) {
  const Json* competition = selected(document);
  ensure(competition && competition->at("id") == competition_id && competition->at("discipline") == Json("reps") &&
             competition->at("phase") == Json("live"),
         "TELK repetition context changed.", "context_changed", 409);
  ensure(!active || competition->at("active").is_object(), "No active repetition call.", "context_changed", 409);
  return *competition;
}

// Lets a staff request through only if it was made against the current state. If two requests
// carry revision 7, the first is saved as 8 and the second gets stale_revision.
void TelkJudgeAccess::expected(const Json& document, const Json& body) {
  const std::int64_t revision = integer(body.at("revision"), "Revision", 0, MAX_SAFE_INTEGER);
  ensure(revision == ms(document.at("revision")) && body.at("competition_id") == document.at("active_id"),
         "Workspace changed. Reload before acting.", "stale_revision", 409);
}

// Raises the revision by one and adds one audit entry, which keeps their counts equal as the store
// demands on every read. Call it exactly once per write: at revision 12 it sets 13 and appends the
// thirteenth entry. Without it a change would keep its old revision and expected could not notice
// it.
void TelkJudgeAccess::stamp(Json& document, std::string_view action, const Json& actor, const Json& payload) const {
  Json* competition = selected(document);
  ensure(competition != nullptr, "TELK repetition context changed.", "context_changed", 409);
  const std::int64_t revision = ms(document.at("revision")) + 1;
  document["revision"] = revision;
  (*competition)["revision"] = ms(competition->at("revision")) + 1;
  // The competition's revision was raised just before, so the entry records the new number.
  document.at("audit").push_back(Json{{"revision", revision},
                                      {"competition_id", competition->at("id")},
                                      {"competition_revision", competition->at("revision")},
                                      {"at_ms", clock_()},
                                      {"actor", actor},
                                      {"command", action},
                                      {"payload", payload},
                                      {"previous_selection", document.at("active_id")},
                                      {"generated_id", nullptr}});
}

// Uses _read, not read, because the callers already hold the section and it must not be entered
// twice.
Json TelkJudgeAccess::read_checked() {
  Json document = store_->_read();
  check_judge_records(document);
  return document;
}

std::string TelkJudgeAccess::link(const Json& invitation) const {
  const Json& connection = invitation.at("connection");
  // The token is derived afresh from the invitation's id, so the link can be shown again although
  // only the digest was saved.
  const std::string token = opaque("invite", {text(invitation.at("id"))});
  return "rakto://telk-judge?backend=" + util::form_encode_component(text(connection.at("backend_url"))) + "&invite=" + token +
         "&cert_sha256=" + util::form_encode_component(connection.value("certificate_sha256", ""));
}

// ---- staff ----------------------------------------------------------------------------------------

Json TelkJudgeAccess::create(const Json& body, const Json& actor, const TelkJudgeConnection& connection) {
  // Everything that depends only on the request is checked before the lock is taken, so a bad
  // request does not hold up others.
  fields(body, {"revision", "competition_id"});
  ensure(staff_role(actor), "Only admin/secretary may pair judges.", "forbidden", 403);
  ensure(https_origin(connection.backend_url), "Judge pairing requires the server's HTTPS origin.",
         "connection_config", 503);
  ensure(connection.certificate_sha256.empty() || is_hex64(Json(connection.certificate_sha256)),
         "Invalid server TLS fingerprint.", "connection_config", 503);
  Json stored_connection{{"backend_url", connection.backend_url}};
  // The relay address is left out when empty, while the certificate digest is kept even when
  // empty.
  if (!connection.relay_url.empty()) stored_connection["relay_url"] = connection.relay_url;
  stored_connection["certificate_sha256"] = connection.certificate_sha256;

  Json answer;
  store_->_locked([&] {
    Json document = read_checked();
    expected(document, body);
    // A running call is required because the invitation is bound to its call_id; once another call
    // starts, the invitation can no longer be claimed.
    const Json& competition = context(document, body.at("competition_id"), true);
    const Json call_id = competition.at("active").at("call_id");
    const std::int64_t now = clock_();
    // Counts open invitations across all competitions in the document. Used, revoked and expired
    // ones take no place, so the limit frees itself as they lapse.
    std::size_t open = 0;
    if (document.contains("telk_judge_access")) {
      for (const Json& invitation : document.at("telk_judge_access").at("invitations")) {
        if (open_invitation(invitation, now)) ++open;
      }
    }
    ensure(open < MAX_OPEN_INVITATIONS, "Too many open judge invitations.", "limit", 409);

    const std::string id = new_record_id();
    const std::string token = opaque("invite", {id});
    Json invitation{{"id", id},
                    {"competition_id", body.at("competition_id")},
                    {"call_id", call_id},
                    {"created_at_ms", now},
                    {"expires_at_ms", now + INVITE_TTL_MS},
                    {"used_at_ms", nullptr},
                    {"revoked", false},
                    {"invite_hash", digest(token)},
                    {"connection", stored_connection}};
    access(document).at("invitations")[id] = invitation;
    // Stamped before the write so that the record, its revision and its audit entry are saved
    // together, and the answer below carries the revision that the next request must name. The
    // audit payload holds ids, not the token.
    stamp(document, "judge_invite", actor, Json{{"invitation_id", id}, {"call_id", call_id}});
    store_->_write(document);
    answer = Json{{"revision", document.at("revision")},
                  {"competition_id", body.at("competition_id")},
                  {"invitation_id", id},
                  {"expires_at_ms", invitation.at("expires_at_ms")},
                  {"connection", stored_connection},
                  {"deep_link", link(invitation)},
                  {"qr_url", std::string(JUDGE_PREFIX) + "/invitations/" + id + "/qr.svg"}};
  });
  return answer;
}

// Rebuilds the link of an open invitation without changing the document. A claimed, revoked or
// expired invitation answers 404, the same as an unknown one; a different call answers 409.
std::string TelkJudgeAccess::qr_link(const std::string& invitation_id) {
  std::string deep_link;
  store_->_locked([&] {
    Json document = read_checked();
    const Json* invitation = nullptr;
    if (document.contains("telk_judge_access")) {
      invitation = find_record(document.at("telk_judge_access").at("invitations"), invitation_id);
    }
    ensure(invitation && open_invitation(*invitation, clock_()), "Invitation is no longer available.", "not_found",
           404);
    const Json& competition = context(document, invitation->at("competition_id"), true);
    ensure(competition.at("active").at("call_id") == invitation->at("call_id"), "Call changed.", "context_changed",
           409);
    deep_link = link(*invitation);
  });
  return deep_link;
}

// Lists the records of the selected competition. The keys are copied by name so that the digests
// and the connection stay out of the answer; a new record field is not shown until it is added
// here.
Json TelkJudgeAccess::registry(const Json& document) const {
  const Json& active_id = document.at("active_id");
  Json invitations = Json::array();
  Json devices = Json::array();
  if (const auto found = document.find("telk_judge_access"); found != document.end()) {
    for (const Json& invitation : found->at("invitations")) {
      // With nothing selected, both lists stay empty.
      if (active_id.is_null() || invitation.at("competition_id") != active_id) continue;
      Json row = Json::object();
      for (const char* key : {"id", "competition_id", "call_id", "created_at_ms", "expires_at_ms", "used_at_ms", "revoked"}) {
        row[key] = invitation.at(key);
      }
      invitations.push_back(std::move(row));
    }
    for (const Json& device : found->at("devices")) {
      if (active_id.is_null() || device.at("competition_id") != active_id) continue;
      Json row = Json::object();
      for (const char* key : {"device_id", "competition_id", "created_at_ms", "expires_at_ms", "revoked"}) {
        row[key] = device.at(key);
      }
      devices.push_back(std::move(row));
    }
  }
  return Json{{"revision", document.at("revision")},
              {"competition_id", active_id},
              {"server_time_ms", clock_()},
              {"invitations", std::move(invitations)},
              {"devices", std::move(devices)}};
}

Json TelkJudgeAccess::revoke(const Json& body, const Json& actor) {
  fields(body, {"revision", "competition_id"}, {"device_id", "invitation_id"});
  ensure(staff_role(actor), "Only admin/secretary may revoke judges.", "forbidden", 403);
  // Comparing the two flags with != demands exactly one: both present or both absent is refused.
  ensure(body.contains("device_id") != body.contains("invitation_id"), "Choose one device or invitation.");
  const bool device_given = body.contains("device_id");
  const Json& id = device_given ? body.at("device_id") : body.at("invitation_id");
  ensure(id.is_string(), "Invalid registry ID.");

  Json answer;
  store_->_locked([&] {
    Json document = read_checked();
    expected(document, body);
    Json* entry = nullptr;
    if (document.contains("telk_judge_access")) {
      Json& table = document.at("telk_judge_access").at(device_given ? "devices" : "invitations");
      entry = find_record(table, text(id));
    }
    // An entry of another competition is answered like a missing one.
    ensure(entry && entry->at("competition_id") == body.at("competition_id"), "Registry entry not found.",
           "not_found", 404);
    (*entry)["revoked"] = true;
    // Revoking a claimed invitation also revokes the device it produced, since that device's token
    // would otherwise go on working. In the other direction the device's mark is enough: a
    // repeated claim checks it.
    if (!device_given && entry->contains("device_id")) {
      if (Json* device = find_record(document.at("telk_judge_access").at("devices"), text(entry->at("device_id")))) {
        (*device)["revoked"] = true;
      }
    }
    // Revoking an entry that is already revoked still raises the revision and is recorded.
    stamp(document, "judge_revoke", actor, Json{{device_given ? "device_id" : "invitation_id", id}});
    store_->_write(document);
    answer = registry(document);
  });
  return answer;
}

// ---- the phone ---------------------------------------------------------------------------------

Json TelkJudgeAccess::claim(const Json& body) {
  // The phone needs no earlier login: the invitation token is its permission and the proof is a
  // value it must present again if it repeats the claim. Both are hashed before the section and
  // compared or stored only in that form.
  fields(body, {"invitation", "proof"});
  ensure(is_hex64(body.at("invitation")) && is_hex64(body.at("proof")), "Invalid judge invitation/proof.",
         "unauthorized", 401);
  const std::string given_hash = digest(text(body.at("invitation")));
  const std::string proof_hash = digest(text(body.at("proof")));

  Json answer;
  store_->_locked([&] {
    Json document = read_checked();
    const std::int64_t now = clock_();
    Json* invitation = nullptr;
    if (document.contains("telk_judge_access")) {
      // Every stored digest is compared, so the time says nothing of which matched.
      for (Json& candidate : document.at("telk_judge_access").at("invitations")) {
        if (util::constant_time_equals(text(candidate.at("invite_hash")), given_hash)) invitation = &candidate;
      }
    }
    // The used mark is deliberately not tested here, unlike in open_invitation, so that a repeated
    // claim can reach its own branch below.
    ensure(invitation && !invitation->at("revoked").get<bool>() && now < ms(invitation->at("expires_at_ms")),
           "Judge invitation is invalid or expired.", "unauthorized", 401);
    const Json& competition = context(document, invitation->at("competition_id"), true);
    ensure(competition.at("active").at("call_id") == invitation->at("call_id"),
           "Call changed; ask staff for a fresh invitation.", "context_changed", 409);
    // Derived from invitation and proof, so the same pair gives the same token each time. That
    // lets a repeated claim return the token even though only its digest is stored.
    const std::string token = opaque("device", {text(invitation->at("id")), text(body.at("proof"))});

    Json device;
    // A phone that lost the first answer may claim again with the same proof. It gets the same
    // device and token, nothing is written and the expiry is not extended. Another proof is
    // refused, so one invitation yields one device.
    if (!invitation->at("used_at_ms").is_null()) {
      ensure(util::constant_time_equals(text(invitation->at("proof_hash")), proof_hash),
             "Invitation was already claimed by another device.", "unauthorized", 401);
      const Json* earlier = find_record(document.at("telk_judge_access").at("devices"), text(invitation->at("device_id")));
      ensure(earlier && valid_device(*earlier, now), "Judge device was revoked.", "unauthorized", 401);
      device = *earlier;
    } else {
      // First claim: the invitation is marked used with its proof digest and device id, and the
      // device is stored, all in one write. If that write fails, the invitation on disk is still
      // unused.
      const std::string device_id = new_record_id();
      device = Json{{"device_id", device_id},
                    {"competition_id", invitation->at("competition_id")},
                    {"created_at_ms", now},
                    {"expires_at_ms", now + DEVICE_TTL_MS},
                    {"revoked", false},
                    {"token_hash", digest(token)}};
      (*invitation)["used_at_ms"] = now;
      (*invitation)["proof_hash"] = proof_hash;
      (*invitation)["device_id"] = device_id;
      const Json invitation_id = invitation->at("id");
      access(document).at("devices")[device_id] = device;
      stamp(document, "judge_claim", Json{{"role", kJudgeRole}, {"device_id", device_id}},
            Json{{"invitation_id", invitation_id}, {"device_id", device_id}});
      store_->_write(document);
    }
    // The view is built after the stamp, so the phone starts with the current revision.
    answer = view(document, device);
    answer["token"] = token;
    answer["expires_at_ms"] = device.at("expires_at_ms");
  });
  return answer;
}

// Finds the device by its token's digest and checks it against the same document the caller goes
// on to use. As in claim, the loop compares every digest and does not stop at a match. The
// returned reference points into the document, which must outlive it.
const Json& TelkJudgeAccess::authorize(const Json& document, const std::string& token) const {
  ensure(is_hex64(Json(token)), "Judge authorization required.", "unauthorized", 401);
  const std::string token_hash = digest(token);
  const Json* device = nullptr;
  if (document.contains("telk_judge_access")) {
    for (const Json& candidate : document.at("telk_judge_access").at("devices")) {
      if (util::constant_time_equals(text(candidate.at("token_hash")), token_hash)) device = &candidate;
    }
  }
  ensure(device && valid_device(*device, clock_()), "Judge authorization expired or revoked.", "unauthorized", 401);
  // No running call is needed here, so a phone stays authorized between calls. It loses access
  // when the competition is no longer selected or live.
  context(document, device->at("competition_id"));
  return *device;
}

// Builds what the phone displays from the document given, so after a command it shows the changed
// state. One clock reading serves both server_time_ms and the pause, which keeps the two
// consistent.
Json TelkJudgeAccess::view(const Json& document, const Json& device) const {
  const std::int64_t now = clock_();
  const Json* selected_competition = selected(document);
  Json competition;
  if (selected_competition) {
    const Json& source = *selected_competition;
    competition = Json{{"id", source.at("id")},
                       {"name", source.at("name")},
                       {"date", source.at("date")},
                       {"discipline", source.at("discipline")},
                       {"phase", source.at("phase")},
                       {"active", nullptr}};
    // Between calls active stays null; that is a normal state, not an error.
    if (const Json& call = source.at("active"); call.is_object()) {
      // A call may have no pause clock yet; top_pause_view is then given a null pointer.
      const auto clock = call.find("top_pause");
      competition["active"] = Json{{"call_id", call.at("call_id")},
                                   {"athlete_id", call.at("athlete_id")},
                                   {"name", call.at("name")},
                                   {"attempt", call.at("attempt")},
                                   {"load", call.at("load")},
                                   {"top_pause", top_pause_view(clock == call.end() ? nullptr : &*clock, now)}};
    }
  }
  Json commands = Json::array();
  for (std::string_view command : TOP_PAUSE_COMMANDS) commands.push_back(command);
  return Json{{"revision", document.at("revision")},
              {"competition_id", document.at("active_id")},
              {"server_time_ms", now},
              {"device_id", device.at("device_id")},
              {"capabilities", Json::array({JUDGE_CAPABILITY})},
              {"clock_commands", std::move(commands)},
              {"competition", std::move(competition)}};
}

// Reads only: no stamp and no write, so polling does not raise the revision.
Json TelkJudgeAccess::me(const std::string& token) {
  Json answer;
  store_->_locked([&] {
    const Json document = read_checked();
    answer = view(document, authorize(document, token));
  });
  return answer;
}

Json TelkJudgeAccess::command(const std::string& token, const Json& body) {
  fields(body, {"command", "revision", "competition_id", "payload"});
  const Json& command = body.at("command");
  // Checked before anything else is done with the command, because transition also carries out
  // staff commands such as athlete_add. This test is what confines a device token to the clock.
  ensure(command.is_string() && is_top_pause_command(text(command)), "Only upper-pause clock commands are granted.",
         "forbidden", 403);
  Json answer;
  store_->_locked([&] {
    const Json document = read_checked();
    const Json device = authorize(document, token);
    // The device was granted for one competition, so a body naming another is refused before
    // transition runs.
    ensure(body.at("competition_id") == device.at("competition_id"), "Wrong competition.", "context_changed", 409);
    // The actor names the device, not a user, so a change can be traced to the phone that made it.
    const Json actor{{"role", kJudgeRole}, {"device_id", device.at("device_id")}};
    const Json changed = transition(document, text(command), body.at("payload"), body.at("revision"),
                                    body.at("competition_id"), util::new_uuid4(), Json(clock_()), actor);
    // A command that leaves the revision as it was has changed nothing to save, so the file is not
    // rewritten; the phone still gets a fresh view.
    if (changed.at("revision") != document.at("revision")) store_->_write(changed);
    answer = view(changed, device);
  });
  return answer;
}

}  // namespace strength_bench
