/*
 * Serves a bench competition over HTTP from one shared store: a staff view, a public view, a
 * command endpoint and two downloads. Requests pass the error wrapper first, then, for staff
 * routes, the role and write-token checks, and last the handler. A command changes the store,
 * announces the new revision and answers with the view built from that same document. The routes
 * object is shared by the registered handlers and by the guards returned to the caller, which keep
 * it alive; the engine is held by reference and must outlive them.
 */
#include <algorithm>
#include <iostream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/engine/engine.hpp"
#include "core/store/state_file.hpp"
#include "reference/club_registry.hpp"
#include "strength_bench/bench_support.hpp"
#include "strength_bench/engine/engine.hpp"
#include "strength_bench/strength_bench.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"
#include "util/settings.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"

namespace strength_bench {

namespace {

// The purpose label of the panel's write token: 22 ASCII characters.
constexpr std::string_view CSRF_PURPOSE = "rakto-bench-write-v1.0";
// The label is part of the signed message, so changing it makes the tokens held by open panels
// invalid until they reload.
static_assert(CSRF_PURPOSE.size() == 22);
// Used both by the login guard and by staff_refusal, so the two accept the same roles.
const std::vector<std::string> ROLES{"secretary", "admin", "executive"};
constexpr const char* RULES_URL_SETTING = "RAKTO_TELK_RULES_URL";
constexpr const char* DEFAULT_RULES_URL = "https://www.telk.fi/saannot/";

web::Response json_answer(const Json& body, int status) { return web::Response::json(body, status); }

Json error_body(const std::string& message, const std::string& code) { return Json{{"error", message}, {"code", code}}; }

class BenchRoutes {
 public:
  BenchRoutes(core::Engine& engine, std::shared_ptr<StrengthBenchStore> store)
      : engine_(engine), store_(std::move(store)) {}

  // Every error as a JSON answer; every answer uncacheable; the refusals of
  // the checks made before the body too.
  static web::Guarded guarded(web::Guarded handler) { return web::answered_by(answered, std::move(handler)); }

  // Wraps a handler so that four kinds of exception become answers. The two headers are set after
  // the catch blocks and therefore also reach error answers; an exception of another kind leaves
  // the wrapper without them.
  static web::Handler answered(web::Handler handler) {
    return [handler = std::move(handler)](web::Request& request) {
      web::Response response;
      try {
        response = handler(request);
      } catch (const BenchError& error) {
        response = json_answer(error_body(error.message(), error.code()), error.status());
      } catch (const web::DomainError& error) {
        Json body{{"error", error.message()}};
        // The extra fields are written after "error", so an extra field of that name replaces the
        // message.
        for (const auto& item : error.extra().items()) body[item.key()] = item.value();
        response = json_answer(body, error.status());
      } catch (const web::HttpError& error) {
        response = web::Response::error_for_path(request.path, error.status(), error.detail());
      } catch (const std::system_error& error) {
        // The system's error text goes to the log only; the client gets the fixed storage message.
        std::cerr << "[rakto] Strength bench storage I/O failed: " << error.what() << std::endl;
        response = json_answer(error_body(STORAGE_ERROR_MESSAGE, "storage_error"), 503);
      }
      response.headers.set("Cache-Control", "no-store");
      response.headers.set("X-Content-Type-Options", "nosniff");
      return response;
    };
  }

  // Staff of the three roles; writes also need the session's write token
  // and, when the browser names one, the server's own origin. All of it is
  // decided before the body, and again before the handler.
  web::Guarded protect(web::Handler handler) { return staff_first(core::login_required(std::move(handler), ROLES)); }
  // For a handler that already carries its own guards, such as one handed in through
  // BenchGuards::protect.
  web::Guarded protect(web::Guarded handler) { return staff_first(core::login_required(std::move(handler), ROLES)); }

  // The staff's check and write token before `logged_in` (a route behind the login guard).
  web::Guarded staff_first(web::Guarded logged_in) {
    // Runs as a guard ahead of the body, so a refused POST is answered without its body being
    // needed. The staff check comes first and the login proof is made only when it passes.
    web::Guard write_token("write_token", [this](web::Request& request) -> web::CheckResult {
      if (auto refusal = staff_refusal(request)) return refusal;
      return core::login_proof(request);
    });
    web::Guarded inner = web::around(std::move(logged_in),
                                     [this](web::Request& request, const web::Handler& login_then_handler) {
                                       // The same check stands in front of login_then_handler,
                                       // which is not called at all after a refusal.
                                       if (auto refusal = staff_refusal(request)) return std::move(*refusal);
                                       return login_then_handler(request);
                                     });
    return web::guarded(std::move(write_token), std::move(inner));
  }

  // Returns nullopt when the request may go on. Login is tested before role, and role before the
  // write token, so the answer names the first condition that fails. Only POST needs a token,
  // which lets GET routes work without the header. csrf_token may throw a BenchError here instead
  // of returning a refusal.
  std::optional<web::Response> staff_refusal(const web::Request& request) const {
    if (!request.session.get_bool("logged_in")) return json_answer(Json{{"error", "Login required"}}, 401);
    const std::string role = request.session.get_string("role");
    if (std::find(ROLES.begin(), ROLES.end(), role) == ROLES.end()) {
      return json_answer(Json{{"error", "Insufficient privileges"}}, 403);
    }
    if (request.method == "POST") {
      const std::string expected = csrf_token(request);
      const std::string sent = request.headers.get("X-Strength-Bench-CSRF").value_or("");
      // The comparison takes no less time for an early mismatch, so timing does not reveal how
      // much of a token was right. A missing header counts as empty text, which cannot equal a hex
      // digest.
      if (!util::constant_time_equals(sent, expected)) {
        return json_answer(error_body("Reload the control panel before writing.", "csrf"), 403);
      }
      const auto origin = request.headers.get("Origin");
      // A request without an Origin header passes this test, since not every client sends one; it
      // has still had to present the token.
      if (origin && *origin != request.own_origin()) {
        return json_answer(Json{{"error", "Kirjaaminen toiselta verkkosivustolta ei ole sallittu."}}, 403);
      }
    }
    return std::nullopt;
  }

  // The token is computed from the session on demand and stored nowhere. It stays the same while
  // the nonce, username, role and signing key do, and a change in one of them makes the old token
  // invalid.
  std::string csrf_token(const web::Request& request) const {
    const std::string nonce = request.session.get_string("operations_nonce");
    ensure(!nonce.empty(), "Kirjaudu ulos ja uudelleen. Istunnon toimintotunniste puuttuu.", "csrf_session", 403);
    const auto codec = engine_.app().session_codec();
    ensure(codec && !codec->signing_key().empty(), "Session signing key is required.", "auth_config", 503);
    const auto session_text = [&](const char* key) {
      // A missing value is signed as JSON null, which keeps it distinct from an empty text.
      const auto value = request.session.get(key);
      return value.is_null() ? Json() : Json(request.session.get_string(key));
    };
    // The array's quoting keeps the fields apart: "ab", "c" and "a", "bc" would be the same bytes
    // if simply joined.
    const Json message = Json::array({CSRF_PURPOSE, nonce, session_text("username"), session_text("role")});
    // Compact output with non-ASCII characters escaped. These exact bytes are signed, so another
    // dump format would give other tokens.
    return util::hmac_sha256_hex(codec->signing_key(), message.dump(-1, ' ', true));
  }

  void notify_updated(const Json& value) {
    auto& hooks = core::persistence_hooks();
    if (engine_.has_service(core::SERVICE_ONLINE_RESULTS) && hooks.online_results_mark_dirty) {
      hooks.online_results_mark_dirty();
    }
    // Two shapes arrive here: a whole document, recognised by "competitions", and a smaller value
    // naming its own competition. The ids are read with at(), so a value lacking its key throws.
    const bool document = value.contains("competitions");
    engine_.emit("strength_bench_updated",
                 Json{{"revision", value.at("revision")},
                      {"competition_id", document ? value.at("active_id") : value.at("competition_id")}});
  }

  web::Response response_view(const web::Request& request, const Json& document, bool is_private) {
    // The clock is read once, so the view and server_time_ms describe the same moment.
    const std::int64_t now = now_unix_ms();
    Json view = is_private ? control_view(document, now, util::env_trimmed(RULES_URL_SETTING, DEFAULT_RULES_URL))
                           : public_view(document, now);
    if (is_private) {
      const std::string role = request.session.get_string("role");
      view["csrf_token"] = csrf_token(request);
      // An executive passes the staff check and may send commands, but gets false here.
      view["can_manage_judges"] = role == "admin" || role == "secretary";
      view["organizer_clubs"] = organizer_clubs();
    }
    view["server_time_ms"] = now;
    return json_answer(view, 200);
  }

  web::Response control(web::Request& request) { return response_view(request, store_->read(), true); }
  web::Response public_answer(web::Request& request) { return response_view(request, store_->read(), false); }

  // The store is changed before anything is announced. If reading the body or the mutation throws,
  // no update is broadcast.
  web::Response command(web::Request& request) {
    const Json envelope = read_json_body(request);
    // The actor is taken from the session and not from the body, so a client cannot act under
    // another name or role.
    const Json actor{{"username", request.session.get_string("username")}, {"role", request.session.get("role")}};
    const Json document = store_->mutate(envelope, actor);
    notify_updated(document);
    return response_view(request, document, true);
  }

  web::Response export_results(web::Request&) {
    web::Response response = web::Response::text(export_csv(store_->read()), 200, "text/csv; charset=utf-8");
    response.headers.set("Content-Disposition", "attachment; filename=\"pelvostra-tulokset.csv\"");
    return response;
  }

  // Exports the selected competition, or all parts of its event in the order of part_ids.
  // Everything comes from a single read, so the parts and workspace_revision belong together. The
  // competition pointer refers into that document, which must stay in scope while it is used.
  web::Response checkpoint(web::Request&) {
    const Json document = store_->read();
    const Json* competition = selected(document);
    ensure(competition != nullptr, "Select a competition first.");
    // Stays null for a competition outside an event, so the output still has an "event" key.
    Json event;
    Json competitions = Json::array();
    const auto event_id = competition->find("event_id");
    if (event_id != competition->end() && event_id->is_string() && !event_id->get<std::string>().empty()) {
      event = document.at("events").at(event_id->get<std::string>());
      for (const Json& part : event.at("part_ids")) {
        competitions.push_back(document.at("competitions").at(part.get<std::string>()));
      }
    } else {
      competitions.push_back(*competition);
    }
    const Json body{{"format", "rakto-strength-bench-checkpoint"},
                    {"schema", 1},
                    {"workspace_revision", document.at("revision")},
                    {"event", event},
                    {"competitions", competitions}};
    web::Response response = web::Response::text(util::dump_spaced_ascii(body), 200, "application/json");
    response.headers.set("Content-Disposition", "attachment; filename=\"rakto-bench-checkpoint.json\"");
    return response;
  }

 private:
  core::Engine& engine_;
  std::shared_ptr<StrengthBenchStore> store_;

  static Json organizer_clubs() {
    Json clubs = Json::array();
    // A failure midway discards the clubs gathered so far: the panel gets the full list or an
    // empty one, and the view itself does not fail.
    try {
      for (const Json& club : reference::list_clubs()) {
        clubs.push_back(Json{{"name", club.value("full_name", "")}, {"short_name", club.value("short_name", "")}});
      }
    } catch (const std::exception&) {
      return Json::array();  // no club registry on this server
    }
    return clubs;
  }
};

}  // namespace

// The size is checked twice because a declared length may be absent or wrong; the bytes actually
// received decide in the end. A body of 16384 bytes is accepted and one of 16385 is refused.
Json read_json_body(const web::Request& request) {
  ensure(request.is_json(), "JSON content type required.", "invalid_json", 415);
  const auto declared = request.headers.get("Content-Length");
  if (declared) {
    std::uint64_t length = 0;
    try {
      length = std::stoull(*declared);
    } catch (const std::exception&) {
      // A length that cannot be read counts as 0 and leaves the decision to the check of the body
      // itself.
      length = 0;
    }
    ensure(length <= MAX_REQUEST_BYTES, "Request is too large.", "too_large", 413);
  }
  ensure(request.body.size() <= MAX_REQUEST_BYTES, "Request is too large.", "too_large", 413);
  return parse_strict_json(request.body);
}

BenchGuards register_bench_routes(core::Engine& engine, std::shared_ptr<StrengthBenchStore> store) {
  auto routes = std::make_shared<BenchRoutes>(engine, store);
  // Turns a member function into a plain handler. The lambda holds a copy of the shared pointer,
  // so the object lives as long as a route that uses it.
  const auto bind = [routes](web::Response (BenchRoutes::*member)(web::Request&)) {
    return [routes, member](web::Request& request) { return ((*routes).*member)(request); };
  };
  web::App& app = engine.app();
  app.route("GET", "/api/strength_bench", routes->guarded(routes->protect(bind(&BenchRoutes::control))),
            {"strength_bench_control"});
  app.route("GET", "/api/strength_bench/public",
            routes->guarded(web::unguarded("the strength bench's public view, shown on the displays",
                                           bind(&BenchRoutes::public_answer))),
            {"strength_bench_public"});
  app.route("POST", "/api/strength_bench", routes->guarded(routes->protect(bind(&BenchRoutes::command))),
            {"strength_bench_command", MAX_REQUEST_BYTES + 1});
  app.route("GET", "/api/strength_bench/export.csv", routes->guarded(routes->protect(bind(&BenchRoutes::export_results))),
            {"strength_bench_export"});
  app.route("GET", "/api/strength_bench/checkpoint.json",
            routes->guarded(routes->protect(bind(&BenchRoutes::checkpoint))), {"strength_bench_checkpoint"});
  // These functions share the routes object with the routes above, so a token made through them is
  // the one staff_refusal expects.
  BenchGuards guards;
  guards.guarded = [routes](web::Guarded handler) { return routes->guarded(std::move(handler)); };
  guards.protect = [routes](web::Guarded handler) { return routes->protect(std::move(handler)); };
  guards.csrf_token = [routes](const web::Request& request) { return routes->csrf_token(request); };
  guards.notify_updated = [routes](const Json& value) { routes->notify_updated(value); };
  return guards;
}

}  // namespace strength_bench
