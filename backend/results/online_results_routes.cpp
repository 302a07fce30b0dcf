// The publishing settings under "/api/online_results": status, configuration,
// preview and the organiser's connection. Staff of the server's own origin
// only; keys are never answered. Also the registration: the publisher in the
// engine, the worker's starter and the core's mark-dirty hook.
#include <iostream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/engine/competition_contexts.hpp"
#include "core/engine/engine.hpp"
#include "core/model/values.hpp"
#include "core/store/state_file.hpp"
#include "results/online_results.hpp"
#include "results/online_results_support.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"
#include "web/app.hpp"
#include "web/http.hpp"

namespace results::online_results {

namespace {

constexpr const char* kForeignOrigin = "Avaa julkaisuasetukset palvelimen omasta osoitteesta ja paivita nakyma.";
constexpr const char* kBadConfigureBody = "Virheellinen tai liian suuri pyynto.";
constexpr const char* kBadConnectionBody = "Virheellinen julkaisuyhteyden pyynto.";
constexpr const char* kBadSettings = "Virheelliset julkaisun asetukset.";
constexpr const char* kNonceKey = "online_results_nonce";
constexpr std::uint64_t kConfigureLimit = 4096;
constexpr std::uint64_t kConnectionLimit = 512;

// Takes the response by value and hands it back, so a handler's temporary can be passed straight
// in.
web::Response no_store(web::Response response) {
  response.headers.set("Cache-Control", "no-store");
  return response;
}

// The server's own origin as the request reached it: its scheme and the
// Host header it sent.
std::string own_origin(const web::Request& request) {
  // An empty Host header counts as a missing one, and request.host then stands in. The port stays
  // in the result when the header carries it.
  const std::string host = request.headers.get("Host").value_or("");
  return request.scheme + "://" + (host.empty() ? request.host : host);
}

// Hands out the nonce that check_origin later demands from writes. A 64-character value already in
// the session is reused, so several open views share one nonce and loading one does not invalidate
// another; any other length is replaced.
std::string session_nonce(web::Request& request) {
  std::string nonce = request.session.get_string(kNonceKey);
  if (nonce.size() != 64) {
    nonce = util::token_hex(32);
    request.session.set(kNonceKey, nonce);
  }
  return nonce;
}

// Reads may come without an Origin header, but one that is present must equal the server's own.
// Writes need the header as well as the session's nonce repeated in X-RAKTO-Publish-Nonce. A
// mismatch throws the same Refusal in each case.
void check_origin(web::Request& request, bool write) {
  const std::optional<std::string> origin = request.headers.get("Origin");
  const std::string own = own_origin(request);
  if (origin && *origin != own) throw Refusal(kForeignOrigin);
  if (!write) return;
  const std::string stored = request.session.get_string(kNonceKey);
  const std::string given = request.headers.get("X-RAKTO-Publish-Nonce").value_or("");
  // The length test on the stored value matters: without it, a session with no nonce and a request
  // with no header would compare "" with "" and match.
  if (!origin || stored.size() != 64 || !util::constant_time_equals(given, stored)) throw Refusal(kForeignOrigin);
}

// A JSON object body within `limit` bytes with a declared length; nullopt
// when it is not one.
std::optional<Json> limited_object(const web::Request& request, std::uint64_t limit) {
  const auto declared = request.declared_length();
  // Both the declared length and the received size are held to the limit, before any parsing. A
  // body of exactly `limit` bytes is accepted.
  if (!declared || *declared > limit || request.body.size() > limit) return std::nullopt;
  try {
    Json body = Json::parse(request.body);
    if (body.is_object()) return body;
  } catch (const std::exception&) {
  }
  // Malformed text and JSON that is not an object end here as an optional holding null, while a
  // missing or excessive length gave nullopt. Callers therefore test is_object() too, and
  // configure answers the two cases with different messages.
  return Json();
}

using Work = std::function<Json(web::Request&)>;

// A refusal answers {"error"} with its status, and every answer is no-store.
web::Handler answered(web::Handler handler) {
  // Only DomainError is turned into an answer here; other exceptions pass through to the caller.
  // The message is cut to 200 characters before it goes out.
  return [handler = std::move(handler)](web::Request& request) -> web::Response {
    try {
      return no_store(handler(request));
    } catch (const web::DomainError& refusal) {
      return no_store(web::Response::json(Json{{"error", util::cut_chars(refusal.message(), 200)}}, refusal.status()));
    }
  };
}

// The guards and the answer of every route: staff login, then the origin
// (and a write's nonce), both before the body, then the work.
web::Guarded guarded(bool write, Work work) {
  // A failed check leaves by exception, so the returned nullopt means that the request may go on.
  auto origin_check = [write](web::Request& request) -> std::optional<web::Response> {
    check_origin(request, write);
    return std::nullopt;
  };
  web::Guarded inner = core::login_required(
      web::guarded(write ? "nonce" : "origin", origin_check,
                   [write, work = std::move(work)](web::Request& request) {
                     check_origin(request, write);
                     return web::Response::json(work(request));
                   }),
      {"secretary"});
  // The wrapper goes around the finished guard chain and not just the work, so that a Refusal
  // thrown by the origin check can also become a JSON error.
  return web::answered_by(answered, std::move(inner));
}

// The join service's contexts; when the selected strength-bench competition
// is part of an event, the event stands first in place of the
// strength-bench competitions.
Json publication_contexts(core::Engine& engine) {
  Json contexts = Json::array();
  const std::optional<Json> event = selected_event_context(engine);
  if (event) contexts.push_back(*event);
  if (auto service = engine.service<core::CompetitionContextsService>(core::SERVICE_COMPETITION_CONTEXTS)) {
    for (Json& context : service->public_contexts()) {
      // Contexts whose sport starts with "telk_" are dropped only when an event was found; without
      // one they stay in the list in the service's order. A missing service leaves just the event,
      // or an empty array.
      if (event && core::json_field_text(context, "sport").starts_with("telk_")) continue;
      contexts.push_back(std::move(context));
    }
  }
  return contexts;
}

}  // namespace

void register_online_results_routes(core::Engine& engine, const std::shared_ptr<OnlinePublisher>& publisher) {
  auto& app = engine.app();
  // The handlers keep plain pointers, so the publisher and the engine must outlive the routes. The
  // caller hands the shared publisher to the engine as a service before coming here.
  OnlinePublisher* self = publisher.get();
  core::Engine* owner = &engine;

  app.route("GET", "/api/online_results", guarded(false, [self, owner](web::Request& request) {
              Json answer = self->status();
              answer["contexts"] = publication_contexts(*owner);
              // This read is where a client gets its nonce, so it has to come before the first
              // POST in a session.
              answer["nonce"] = session_nonce(request);
              // Without an automatic connection the answer still carries "connected" and
              // "competitions", so a reader finds those two members in both cases.
              answer["automatic"] = self->automatic() != nullptr ? self->automatic()->status()
                                                                 : Json{{"connected", false}, {"competitions", Json::array()}};
              return answer;
            }), web::RouteOptions{"online_results_status"});

  app.route("POST", "/api/online_results/configure", guarded(true, [self](web::Request& request) {
              const std::optional<Json> body = limited_object(request, kConfigureLimit);
              if (!body) throw Refusal(kBadConfigureBody);
              if (!body->is_object()) throw Refusal(kBadSettings);
              return self->configure(*body);
            }), web::RouteOptions{.endpoint = "online_results_configure", .requires_length = true});

  app.route("GET", "/api/online_results/preview", guarded(false, [owner](web::Request& request) {
              // The id is trimmed before it is cut, so leading blanks do not use up the 200
              // characters. A missing argument becomes an empty id, which public_snapshot then has
              // to resolve.
              const std::string context_id = util::cut_chars(util::trim_text(request.arg("context_id").value_or("")), 200);
              return public_snapshot(*owner, context_id);
            }), web::RouteOptions{"online_results_preview"});

  app.route("POST", "/api/online_results/connection", guarded(true, [self](web::Request& request) {
              const std::optional<Json> body = limited_object(request, kConnectionLimit);
              // The body must have exactly one member, "key"; an additional member is refused and
              // not ignored. The type of the value is not examined here but left to connect().
              if (!body || !body->is_object() || body->size() != 1 || !body->contains("key")) {
                throw Refusal(kBadConnectionBody);
              }
              if (self->automatic() == nullptr) throw Refusal(kBadConnectionBody);
              return self->automatic()->connect(body->at("key"));
            }), web::RouteOptions{.endpoint = "online_results_connection", .requires_length = true});
}

void register_online_results(core::Engine& engine) {
  // A second call does nothing, which keeps the hook, the request callback and the routes from
  // being registered twice.
  if (engine.has_service(core::SERVICE_ONLINE_RESULTS)) return;
  PublisherOptions options;
  options.folder = engine.DATA_DIR() / "online-results";
  options.service = ServiceSettings::from_environment();
  core::Engine* owner = &engine;
  options.snapshot = [owner](std::string_view context_id, std::string_view video_url, bool finished) {
    return public_snapshot(*owner, context_id, video_url, finished);
  };
  options.live_flag = [owner](std::string_view context_id) { return context_live_flag(*owner, context_id); };
  auto publisher = std::make_shared<OnlinePublisher>(&engine, std::move(options));
  engine.publish_service(core::SERVICE_ONLINE_RESULTS, publisher);
  // The hook and the request callback hold weak pointers, so neither keeps the publisher alive.
  // Once it is gone, lock() yields null and both do nothing.
  std::weak_ptr<OnlinePublisher> weak = publisher;
  core::persistence_hooks().online_results_mark_dirty = [weak] {
    if (auto alive = weak.lock()) alive->mark_dirty();
  };
  // The worker is started from incoming requests and not during registration. ensure_started()
  // runs before every request that reaches this callback, so it must tolerate repeated calls.
  engine.app().before_request([weak](web::Request&) -> std::optional<web::Response> {
    if (auto alive = weak.lock()) {
      try {
        // A std::exception from the start is logged and swallowed, and the request continues. The
        // next request tries again, so a lasting failure repeats the message.
        alive->ensure_started();
      } catch (const std::exception&) {
        std::cerr << "[rakto] Public results worker could not start; local meet control remains available." << std::endl;
      }
    }
    return std::nullopt;
  });
  register_online_results_routes(engine, publisher);
}

}  // namespace results::online_results
