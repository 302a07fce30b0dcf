// The fallback browser pages: when the companion app or the relay is out, a
// referee gives lights and an athlete declares the next attempt from a plain
// browser page under "/fallback/". The pages use the server's own authorities
// and write paths. Every submit carries a short-lived signed action ticket
// that the server handed out with the state the user looked at, so nothing is
// submitted against a lifter, attempt or window that has changed since.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "companion/companion.hpp"
#include "companion/companion_routes.hpp"
#include "companion/phone_cards.hpp"
#include "companion/route_support.hpp"
#include "core/access/accounts.hpp"
#include "core/access/companion_roles.hpp"
#include "core/engine/engine.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/model/values.hpp"
#include "core/store/state_file.hpp"
#include "core/view/competitor_view.hpp"
#include "flow/attempt_clock.hpp"
#include "flow/declarations.hpp"
#include "flow/flow_services.hpp"
#include "refereeing/companion_officials.hpp"
#include "refereeing/refereeing.hpp"
#include "util/crypto.hpp"
#include "util/settings.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"
#include "web/session.hpp"

namespace companion {
namespace {

using Json = nlohmann::ordered_json;

// The purpose label of the fallback's action tickets: 24 characters that no
// other signer uses.
constexpr std::string_view kTicketPurpose = "rakto-fallback-action-v1";
static_assert(kTicketPurpose.size() == 24);
// In seconds, while tickets carry milliseconds. A page left open longer has to fetch its state
// again before it can submit.
constexpr double kTicketMaxAgeSeconds = 20.0;
// Scripts and styles load only from this server, and inline ones are blocked, so the templates
// must keep both in their asset files.
constexpr const char* kCsp =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
    "base-uri 'none'; frame-ancestors 'none'; form-action 'self'";
// The plain "judge" role may log in as well; which seat it stands for is resolved later, in
// identity_of.
const std::vector<std::string> kLoginJudgeRoles{"judge", "judge_left", "judge_main", "judge_right"};

// Both texts go out with status 409. This one means the ticket is missing, too old or doesn't
// verify; the next means the ticket holds but the situation has moved on.
const char* const kExpired = "Näkymä vanheni. Päivitä ja tarkista tiedot.";
const char* const kChanged = "Kilpailutilanne vaihtui. Päivitä näkymä ennen lähettämistä.";

std::string text(const Json& object, const char* key) { return util::trim_blanks(core::json_field_text(object, key)); }

bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// ---- pages ------------------------------------------------------------------------------------

std::string html_escape(std::string_view raw) {
  // Goes through the input once, character by character, so the "&" of an entity just written is
  // not escaped again. Both kinds of quote are covered, which lets the result stand inside an
  // attribute.
  std::string out;
  out.reserve(raw.size());
  for (char ch : raw) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += ch;
    }
  }
  return out;
}

std::filesystem::path template_folder() { return core::paths().BASE_DIR / "templates" / "fallback"; }

// Reads from disk on each call, so an edited template shows without a restart. The name goes
// straight into the path: callers must pass fixed or already checked names.
std::optional<std::string> read_template(const std::string& name) {
  std::ifstream in(template_folder() / name, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void replace_all(std::string& text, std::string_view from, const std::string& to) {
  // Continues after the inserted text, so a value that itself contains the placeholder can't make
  // the loop run on. The search text must not be empty, since an empty one is found everywhere.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string machine_host_name() {
  // Zero-filled, and gethostname is given one byte less, so the name ends in a null byte even if
  // it was cut short.
  std::array<char, 256> name{};
  if (gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') return "localhost";
  return name.data();
}

bool loopback_host(const std::string& host) {
  // Compares the whole host after lowering case and removing brackets; a host with a port attached
  // would not match.
  std::string bare = util::ascii_lower(host);
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  return bare == "::1" || bare == "127.0.0.1" || bare == "localhost";
}

int request_port(const web::Request& request) {
  if (request.port > 0) return request.port;
  return request.scheme == "https" ? 443 : 80;
}

// Every value reaches the page HTML-escaped: a crafted Host header never puts
// markup into it.
web::Response render_page(const web::Request& request, const std::string& mode) {
  auto page = read_template("page.html");
  if (!page) return web::Response::error_for_path(request.path, 404);
  // Uses the machine's own name instead of the Host header, so a page opened through localhost can
  // still show an address for other devices.
  const std::string lan_url =
      request.scheme + "://" + machine_host_name() + ":" + std::to_string(request_port(request)) + "/fallback/";
  replace_all(*page, "{{mode}}", html_escape(mode));
  replace_all(*page, "{{local}}", loopback_host(request.host) ? "true" : "false");
  replace_all(*page, "{{lan_url}}", html_escape(lan_url));
  return web::Response::html(std::move(*page));
}

web::Response index_page(web::Request& request) { return render_page(request, "index"); }

web::Response mode_page(web::Request& request) {
  const std::string mode = request.route_params["mode"];
  // The three names share one template and the mode only fills a placeholder. Access is not
  // decided here but when the page asks for its state.
  if (mode != "index" && mode != "judge" && mode != "athlete") {
    return web::Response::error_for_path(request.path, 404);
  }
  return render_page(request, mode);
}

web::Response asset(web::Request& request) {
  const std::string name = request.route_params["name"];
  // Only these two names get as far as read_template, so the route value can't lead to another
  // file.
  if (name != "app.js" && name != "style.css") return web::Response::error_for_path(request.path, 404);
  auto content = read_template(name);
  if (!content) return web::Response::error_for_path(request.path, 404);
  return web::Response::text(std::move(*content), 200,
                             name == "app.js" ? "application/javascript; charset=utf-8" : "text/css; charset=utf-8");
}

// ---- scope, identity and tickets -----------------------------------------------------------------

Json fallback_scope() {
  // Identifies the running competition by file and epoch. It goes into each ticket and into the
  // session at login, so a change in either part makes both stop matching.
  return Json::array({current_companion_competition_id(), core::COMPETITION_OPERATION_EPOCH.load()});
}

// Who acts on a page. The key ties tickets to one token or one login session. The subject is a
// seat number on the judge page and a competitor id on the athlete page, and situation reads it by
// that type. The device is set only for a phone, the username only for a login.
struct Identity {
  Json key;
  Json subject;
  std::optional<AuthenticatedDevice> device;
  std::string username;
  std::string role;
};

// A page without a phone's token acts only as a logged-in judge on the judge page.
void check_judge_login(const web::Request& request, const std::string& mode) {
  // Status 401 means that logging in can help; 403 below means that this login has the wrong role.
  // An athlete page without a token always ends here.
  if (mode != "judge" || !request.session.get_bool("logged_in")) {
    throw web::DomainError(401, "Kirjaudu tai avaa toimitsijan antama parituslinkki.");
  }
  const std::string role = request.session.get_string("role");
  if (std::find(kLoginJudgeRoles.begin(), kLoginJudgeRoles.end(), role) == kLoginJudgeRoles.end()) {
    throw web::DomainError(403, "Kirjautuneella käyttäjällä ei ole tuomarin roolia.");
  }
}

// The mere presence of an Authorization header selects the phone branch, which either returns or
// throws. A refused token therefore never falls back to a judge's session in the same browser.
Identity identity_of(web::Request& request, const std::string& mode) {
  Identity identity;
  if (request.headers.get("Authorization").has_value()) {
    AuthenticatedDevice device = support::device_or_refuse(request);
    const Json& payload = *device.payload;
    // The stored entry's id is preferred; the token's own is used when the entry has none.
    const std::string device_id =
        text(*device.entry, "device_id").empty() ? text(payload, "device_id") : text(*device.entry, "device_id");
    // With the token id in the key, a ticket handed out for one token is no use with a later token
    // of the same device.
    identity.key = Json::array({"device", device_id, text(payload, "jti")});
    if (mode == "athlete" && text(payload, "role") == "declaration") {
      identity.subject = text(payload, "subject_id");
    } else {
      const Json effective = core::companion_effective_official_token(payload);
      const std::string role = text(effective, "role");
      const auto slot = refereeing::judge_slot_of_role(role);
      const bool referee = role == "judge_left" || role == "judge_main" || role == "judge_right";
      // On the athlete page, every token whose role is not "declaration" ends here. On the judge
      // page, the effective role must be one of the three referee seats and resolve to a slot.
      if (mode != "judge" || !referee || !slot) throw web::DomainError(403, "Valtuutus ei salli tätä varanäkymää.");
      identity.subject = *slot;
      identity.role = role;
    }
    identity.device = std::move(device);
    return identity;
  }
  check_judge_login(request, mode);
  const std::string username = request.session.get_string("username");
  const std::string role = request.session.get_string("role");
  const auto slot = core::view_services::resolve_judge_slot(username, role);
  // The slot becomes the subject, which situation and submit read as a number, so a login without
  // one can't go on.
  if (!slot) throw web::DomainError(403, "Toimitsijan pitää nimetä tuomaripaikka ensin.");
  // fallback_login stored the scope when the judge signed in. Once the competition or its epoch
  // differs, that login is refused and the judge has to sign in again.
  if (request.session.get("fallback_scope") != nlohmann::json(fallback_scope())) {
    throw web::DomainError(401, "Kilpailu vaihtui. Kirjaudu varanäkymään uudelleen.");
  }
  identity.key = Json::array({"user", username, request.session.get_string("operations_nonce")});
  identity.subject = *slot;
  identity.username = username;
  identity.role = role;
  return identity;
}

// Tickets are signed with the session key. A missing or empty key throws, so no ticket is ever
// issued or checked with an empty one.
std::string signing_key(core::Engine& engine) {
  const auto codec = engine.app().session_codec();
  if (!codec || codec->signing_key().empty()) throw std::runtime_error("the session signing key is not set");
  return codec->signing_key();
}

std::string ticket_signature(const std::string& key, const std::string& signed_part) {
  // The purpose label is part of the signed bytes, so another signature made with the session key
  // doesn't pass as a ticket. Changing the label or the layout invalidates the tickets still in
  // use.
  return util::base64url_encode(util::hmac_sha256(key, std::string(kTicketPurpose) + "\n" + signed_part));
}

// "<content>.<issued, ms>.<signature>", each part URL-safe.
std::string issue_ticket(core::Engine& engine, const Json& content) {
  // Whole milliseconds, rounded down: 1700000000.1234 seconds becomes 1700000000123.
  const auto issued = static_cast<std::int64_t>(std::floor(util::unix_time() * 1000.0));
  const std::string signed_part = util::base64url_encode(content.dump()) + "." + std::to_string(issued);
  return signed_part + "." + ticket_signature(signing_key(engine), signed_part);
}

// The content of a ticket whose signature holds and that is at most 20 s old.
std::optional<Json> verified_ticket(core::Engine& engine, const std::string& ticket) {
  // Splits from the right. In "abc.1700000000123.sig" the second dot is at 17 and the first at 3.
  // A dot at position 0 is refused, because the next search starts one place before it and would
  // wrap round.
  const std::size_t second_dot = ticket.rfind('.');
  if (second_dot == std::string::npos || second_dot == 0) return std::nullopt;
  const std::size_t first_dot = ticket.rfind('.', second_dot - 1);
  if (first_dot == std::string::npos) return std::nullopt;
  const std::string signed_part = ticket.substr(0, second_dot);
  // Checked before the time or the content is read, so nothing below works on unsigned data. The
  // comparison takes constant time so that its duration doesn't tell how much of a guess was
  // right.
  if (!util::constant_time_equals(ticket_signature(signing_key(engine), signed_part), ticket.substr(second_dot + 1))) {
    return std::nullopt;
  }
  const auto issued = support::whole_number_text(ticket.substr(first_dot + 1, second_dot - first_dot - 1));
  if (!issued) return std::nullopt;
  // An age of exactly 20 seconds still passes and 20.5 doesn't. The allowance of one second below
  // zero absorbs a small backward step of the clock: -0.5 passes, -1.5 doesn't.
  const double age = util::unix_time() - static_cast<double>(*issued) / 1000.0;
  if (age > kTicketMaxAgeSeconds || age < -1.0) return std::nullopt;
  const auto decoded = util::base64url_decode(ticket.substr(0, first_dot));
  if (!decoded) return std::nullopt;
  // Parsing without exceptions turns malformed content into a discarded value, which is refused
  // like every other bad ticket.
  Json content = Json::parse(*decoded, nullptr, /*allow_exceptions=*/false);
  if (content.is_discarded() || !content.is_object()) return std::nullopt;
  return content;
}

// ---- state ------------------------------------------------------------------------------------

const core::Competitor* competitor_of(const std::string& id) {
  // Returns a pointer into the shared state, so the caller must hold the state lock for as long as
  // it uses it.
  const auto& competitors = core::state().COMPETITORS;
  const auto found = competitors.find(id);
  return found == competitors.end() ? nullptr : &found->second;
}

std::string name_of(const core::Competitor& c) { return util::trim_blanks(c.first_name + " " + c.last_name); }

Json weight_json(const std::optional<core::Number>& weight) {
  // A weight not yet given is sent as null, which keeps it apart from a real number.
  return weight ? Json(weight->value()) : Json(nullptr);
}

// The live attempt: the lifter exists, the lift is known and the attempt 1..3.
struct LiveAttempt {
  const core::Competitor* competitor = nullptr;
  std::string lift_type;
  int attempt = 0;
};

// The lifter's id is taken from the first source that has one: the payload's id field, its nested
// lifter object, then the stored state. Lift and attempt come from the stored state alone. The
// result points into that state, so it is valid only under the lock.
std::optional<LiveAttempt> live_attempt() {
  const Json active = flow::_active_state_payload_single_source();
  const Json* lifter = core::json_field(active, "active_lifter");
  std::string lifter_id = text(active, "active_lifter_id");
  if (lifter_id.empty() && lifter != nullptr && lifter->is_object()) lifter_id = text(*lifter, "id");
  if (lifter_id.empty()) lifter_id = core::state().ACTIVE_LIFTER_ID.value_or("");
  const core::Competitor* c = competitor_of(lifter_id);
  std::string lift_type = core::state().CURRENT_LIFT_TYPE.value_or("");
  const int attempt = core::state().CURRENT_ATTEMPT;
  // situation relies on this check: it dereferences the lift without testing it and uses attempt -
  // 1 as an index, which stays within 0 to 2.
  if (c == nullptr || !core::lift_from_key(lift_type) || attempt < 1 || attempt > 3) return std::nullopt;
  return LiveAttempt{c, lift_type, attempt};
}

Json open_window_of(const std::string& competitor_id) {
  // The first open window of this competitor wins; null means there is none.
  for (const Json& window : flow::active_declaration_countdowns_payload()) {
    if (window.is_object() && text(window, "competitor_id") == competitor_id) return window;
  }
  return nullptr;
}

// The state is what the page shows. The context is the smaller part that a ticket is bound to, so
// only what must not change between looking and submitting belongs in it.
struct Situation {
  Json state;
  Json context;  // null: nothing to act on
  bool may_act = false;
};

bool phase_allows(const std::string& mode, const std::string& phase) {
  // A judge can act only while the competition is live; an athlete can also declare during a
  // break.
  return mode == "judge" ? phase == "competition_live" : phase == "competition_live" || phase == "break";
}

// read_state and submit both call this, and their contexts must be equal when nothing has changed.
// Values that move by themselves, such as server_time, therefore belong in the state and never in
// the context. The caller must hold the lock.
Situation situation(const std::string& mode, const Identity& identity) {
  auto& s = core::state();
  Situation out;
  Json& st = out.state;
  const std::string phase = flow::normalized_competition_phase();
  const bool paused = flow::normalized_technical_pause().value("active", false);
  st["competition"] = core::json_field_text(s.COMPETITION_INFO, "name");
  st["server_time"] = util::unix_time();
  st["phase"] = phase;
  st["break"] = flow::normalized_break_context();
  st["paused"] = paused;
  st["mode"] = mode;
  // Stays null unless read_state finds that the user may act.
  st["action_token"] = nullptr;
  bool expiry_pending = false;
  if (mode == "judge") {
    const int slot = identity.subject.get<int>();
    Json active = nullptr;
    if (const auto live = live_attempt()) {
      const auto lift = *core::lift_from_key(live->lift_type);
      // Attempts count from 1 and the arrays from 0, so attempt 2 reads index 1.
      const Json weight = weight_json(live->competitor->attempts[core::lift_index(lift)][live->attempt - 1]);
      const Json dict_row = live->competitor->to_dict()["decisions"][live->lift_type][live->attempt - 1];
      active = Json{{"competitor_id", live->competitor->id}, {"name", name_of(*live->competitor)},
                    {"lift_type", live->lift_type},          {"attempt", live->attempt},
                    {"weight", weight},                      {"decisions", core::decision_row_for_view(dict_row, slot)}};
      // The weight is included, so a change of weight after the judge looked makes the ticket fail
      // just as a change of lifter does.
      out.context = Json{{"competitor_id", live->competitor->id},
                         {"lift_type", live->lift_type},
                         {"attempt", live->attempt},
                         {"weight", weight}};
    }
    st["active"] = std::move(active);
    st["judge_slot"] = slot;
    const Json expiry = flow::public_attempt_time_expiry();
    // An attempt time expiry that is present stops the judge page from acting. The athlete page
    // doesn't look at it.
    expiry_pending = !expiry.is_null();
    st["attempt_time_expiry"] = expiry;
  } else {
    const std::string athlete_id = identity.subject.get<std::string>();
    const core::Competitor* c = competitor_of(athlete_id);
    // The id comes from the phone's token, so the competitor may have left the list since.
    if (c == nullptr) throw web::DomainError(403, "Paritettua kilpailijaa ei löytynyt.");
    const Json window = open_window_of(athlete_id);
    const Json dict = c->to_dict();
    Json decisions = Json::object();
    const Json stored = dict.value("decisions", Json::object());
    for (auto it = stored.begin(); it != stored.end(); ++it) {
      Json rows = Json::array();
      for (const Json& row : it.value()) rows.push_back(core::decision_row_for_view(row));
      decisions[it.key()] = std::move(rows);
    }
    st["name"] = name_of(*c);
    st["window"] = window;
    st["attempts"] = dict.value("attempts", Json::object());
    st["decisions"] = std::move(decisions);
    if (window.is_object()) {
      // The end time is part of the context, so a window reopened for the same lift and attempt
      // with another end needs a new ticket. With no open window the context stays null and
      // nothing can be submitted.
      out.context = Json{{"competitor_id", athlete_id},
                         {"lift_type", window.value("lift_type", Json(""))},
                         {"attempt", window.value("attempt", Json(0))},
                         {"end_ts", window.value("end_ts", Json(0))}};
    }
  }
  // All four conditions are needed: something to act on, a phase that allows it, no technical
  // pause and no pending expiry.
  out.may_act = !out.context.is_null() && phase_allows(mode, phase) && !paused && !expiry_pending;
  return out;
}

Json ticket_content(const std::string& mode, const Identity& identity, const Json& context) {
  // Used both to issue a ticket and to rebuild the expected one. An ordered_json object compares
  // its keys in order too, so both sides have to come from this one function.
  return Json{{"key", identity.key}, {"scope", fallback_scope()}, {"mode", mode},
              {"subject", identity.subject}, {"context", context}};
}

void require_mode(const std::string& mode) {
  // The route accepts any word as mode, so others, "index" among them, are turned away here.
  if (mode != "judge" && mode != "athlete") throw web::DomainError(404, "Not Found");
}

web::Response read_state(core::Engine& engine, web::Request& request) {
  const std::string mode = request.route_params["mode"];
  require_mode(mode);
  // Held until the answer is built, so identity, state and ticket all describe the same moment.
  std::lock_guard lock(core::STATE_IO_LOCK);
  const Identity identity = identity_of(request, mode);
  Situation now = situation(mode, identity);
  // A user who can't act now still gets the state to look at, only without a ticket.
  if (now.may_act) now.state["action_token"] = issue_ticket(engine, ticket_content(mode, identity, now.context));
  return web::Response::json(now.state);
}

// What the headers decide of a page's action, before its body: the page,
// who acts (a phone's token as far as it proves itself, else a judge's
// login) and a ticket that holds. The handler checks the rest under the lock.
web::CheckResult submit_refusal(core::Engine& engine, web::Request& request) {
  const std::string mode = request.route_params["mode"];
  require_mode(mode);
  web::Proof proof;
  if (request.headers.get("Authorization").has_value()) {
    proof = support::check_device_token(request);
  } else {
    check_judge_login(request, mode);
    proof = core::login_proof(request);
  }
  const auto header = request.headers.get("X-RAKTO-Action");
  // Tests only the signature and the age. Whether the ticket fits this user and the current
  // situation is left to submit.
  if (!header || !verified_ticket(engine, util::trim_blanks(*header))) throw web::DomainError(409, kExpired);
  return proof;
}

web::Response submit(core::Engine& engine, web::Request& request) {
  const Json body = request.json_object(/*empty_as_object=*/true);  // an unreadable body is refused first
  const std::string mode = request.route_params["mode"];
  require_mode(mode);
  std::lock_guard lock(core::STATE_IO_LOCK);
  const Identity identity = identity_of(request, mode);
  const auto header = request.headers.get("X-RAKTO-Action");
  // Verified again, because the ticket may have run out while the body was read or the lock was
  // awaited.
  const auto content = header ? verified_ticket(engine, util::trim_blanks(*header)) : std::nullopt;
  if (!content) throw web::DomainError(409, kExpired);
  const Situation now = situation(mode, identity);
  // The situation is worked out afresh and the whole content compared. If the ticket was issued
  // for attempt 2 and the state now says attempt 3, the contexts differ and the submit is refused.
  if (!now.may_act || *content != ticket_content(mode, identity, now.context)) throw web::DomainError(409, kChanged);
  // The athlete's page answers as the phone's in-app card does.
  if (mode == "athlete") {
    // identity_of lets no one onto the athlete page without a token, so this only guards the
    // dereference on the next line.
    if (!identity.device) throw web::DomainError(403, "Valtuutus ei salli tätä varanäkymää.");
    return declare_in_app(*identity.device, body);
  }

  Json actor;
  // Says who gave the light: the phone's audit record, or the login's name and role.
  if (identity.device) {
    actor = companion_actor_from_device(*identity.device->payload, *identity.device->entry).audit_json();
  } else {
    actor = Json{{"kind", "web"}, {"role", identity.role}, {"username", identity.username}, {"name", identity.username}};
  }
  const Json* decision = core::json_field(body, "decision");
  // A missing decision, or one that isn't a string, is passed on as an empty text.
  const std::string light = decision != nullptr && decision->is_string() ? decision->get<std::string>() : "";
  // Lifter, lift, attempt and seat come from the checked context and identity. The body supplies
  // only the light, so it can't direct it to another lifter or seat.
  const auto outcome = refereeing::_apply_mobile_judge_decision(
      text(now.context, "competitor_id"), text(now.context, "lift_type"), now.context.value("attempt", 0),
      identity.subject.get<int>(), light, &actor);
  return web::Response::json(outcome.to_json(), outcome.ok ? 200 : 409);
}

// ---- the desk's athlete list and the login --------------------------------------------------------

web::Response athletes(web::Request&) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  std::vector<const core::Competitor*> list;
  for (const auto& [id, c] : core::state().COMPETITORS) list.push_back(&c);
  const auto lot_of = [](const core::Competitor* c) {
    return c->lot_no && *c->lot_no != 0 ? *c->lot_no : std::int64_t{1000000000};
  };
  std::stable_sort(list.begin(), list.end(), [&](const core::Competitor* a, const core::Competitor* b) {
    return std::make_pair(lot_of(a), a->id) < std::make_pair(lot_of(b), b->id);
  });
  Json rows = Json::array();
  for (const core::Competitor* c : list) {
    rows.push_back(Json{{"id", c->id}, {"name", c->first_name + " " + c->last_name},
                        {"lot", c->lot_no ? Json(*c->lot_no) : Json(nullptr)}});
  }
  return web::Response::json(Json{{"athletes", std::move(rows)}});
}

web::Response fallback_login(web::Request& request) {
  web::Response answer = core::login(request);
  // Stored only after a successful login. identity_of compares it on each later request, so a
  // judge's session needs it to open the judge page.
  if (answer.status == 200) request.session.set("fallback_scope", nlohmann::json(fallback_scope()));
  return answer;
}

// ---- hooks ------------------------------------------------------------------------------------------

bool fallback_path(const std::string& path) {
  // The slash in the prefix keeps out paths that merely begin alike, such as "/fallbacks".
  return starts_with(path, "/fallback/") || path == "/fallback" || starts_with(path, "/api/fallback/");
}

std::string own_origin(const web::Request& request) {
  std::string host = util::ascii_lower(request.host);
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return util::ascii_lower(request.scheme) + "://" + host + ":" + std::to_string(request_port(request));
}

std::string without_trailing_slash(std::string value) {
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

// The origin as scheme://host:port, the port filled in from the scheme.
std::string origin_with_port(const std::string& origin) {
  const std::string lowered = util::ascii_lower(without_trailing_slash(util::trim_blanks(origin)));
  const std::size_t scheme_end = lowered.find("://");
  // An Origin without a scheme, such as the "null" browsers send for opaque origins, stays as it
  // is and can't equal own_origin, which always contains "://".
  if (scheme_end == std::string::npos) return lowered;
  const std::string scheme = lowered.substr(0, scheme_end);
  const std::string rest = lowered.substr(scheme_end + 3);
  const std::size_t bracket = rest.rfind(']');
  const std::size_t colon = rest.rfind(':');
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) return lowered;
  return lowered + ":" + (scheme == "https" ? "443" : "80");
}

std::optional<web::Response> same_origin_only(web::Request& request) {
  // The check is registered for the whole app, so other paths have to be let through here.
  if (!starts_with(request.path, "/api/fallback/")) return std::nullopt;
  const auto origin = request.headers.get("Origin");
  // Browsers leave Origin out of ordinary same-origin GET requests, so its absence can't be a
  // reason to refuse.
  if (!origin) return std::nullopt;
  if (origin_with_port(*origin) != own_origin(request)) {
    return web::Response::json(Json{{"error", "Avaa varanäkymä kilpailupalvelimen omasta osoitteesta."}}, 403);
  }
  return std::nullopt;
}

void fallback_headers(web::Request& request, web::Response& response) {
  if (!fallback_path(request.path)) return;
  // State answers carry action tickets and must not be kept in a cache.
  response.headers.set("Cache-Control", "no-store");
  response.headers.set("Referrer-Policy", "no-referrer");
  response.headers.set("X-Content-Type-Options", "nosniff");
  response.headers.set("Content-Security-Policy", kCsp);
}

}  // namespace

// The state and submit handlers keep a reference to the engine, so it has to outlive the routes
// registered here.
void register_fallback_views(core::Engine& engine) {
  web::App& app = engine.app();
  app.header_check(same_origin_only);
  app.after_request(fallback_headers);
  // Registered a second time so that answers given at the header stage, such as a refused origin,
  // carry the same headers.
  app.header_answer_hook(fallback_headers);
  constexpr const char* kPage = "the fallback pages, loaded before their login";
  app.route("GET", "/fallback/", web::unguarded(kPage, index_page), web::RouteOptions{"fallback_index"});
  app.route("GET", "/fallback/<mode>.html", web::unguarded(kPage, mode_page), web::RouteOptions{"fallback_page"});
  app.route("GET", "/fallback/assets/<name>", web::unguarded(kPage, asset), web::RouteOptions{"fallback_asset"});
  app.route("POST", "/api/fallback/login", web::unguarded("the fallback pages' login", fallback_login),
            web::RouteOptions{"fallback_login"});
  // Refers to the login route by the name in its RouteOptions, so the two must be renamed
  // together.
  core::register_login_attempt_check(app, "fallback_login");
  app.route("GET", "/api/fallback/athletes",
            core::login_required(athletes, {"admin", "secretary", "executive"}),
            web::RouteOptions{"fallback_athletes"});
  app.route("GET", "/api/fallback/<mode>/state",
            web::unguarded("a fallback page's state: signed out it shows the login, the handler checks who asks",
                           [&engine](web::Request& request) { return read_state(engine, request); }),
            web::RouteOptions{"fallback_state"});
  // Runs in two stages: submit_refusal judges the headers before the body is read, then submit
  // repeats the ticket check and does the rest under the state lock.
  app.route("POST", "/api/fallback/<mode>/submit",
            web::guarded("fallback_login", [&engine](web::Request& request) { return submit_refusal(engine, request); },
                         [&engine](web::Request& request) { return submit(engine, request); }),
            web::RouteOptions{"fallback_submit"});
}

}  // namespace companion
