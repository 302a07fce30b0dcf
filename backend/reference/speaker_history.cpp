/*
 * Serves a competitor's personal bests through two login-protected routes: a GET that reads the
 * history and a POST that fetches a fresh profile. With an identity resolver the history comes
 * from verified database rows, otherwise from a cache file that the refresh writes. Both routes
 * copy the competitor under STATE_IO_LOCK before the work and again after it, so that someone
 * changed, removed or hidden meanwhile is not answered with the earlier result. The GET hands out
 * a token tied to the login and the competitor, and the POST must send it back.
 */
#include "reference/speaker_history.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/engine/engine.hpp"
#include "core/pipeline/request_pipeline.hpp"
#include "core/view/competitor_view.hpp"
#include "reference/kirvanesto_history.hpp"
#include "reference/reference_data.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"
#include "web/session.hpp"

namespace reference::speaker_history {

namespace fs = std::filesystem;
namespace kh = kirvanesto_history;

namespace {

constexpr std::size_t kRefreshMaxBody = 1024;
const char* const kCsrfText = "Avaa nostajan esittely uudelleen tai kirjaudu uudelleen.";
const char* const kNotFound = "Competitor not found";
const char* const kFailedNotice = "Haku epäonnistui. Aiemmat tiedot säilytettiin.";

// What the routes copy of a competitor under STATE_IO_LOCK.
struct Snapshot {
  Json athlete;
  bool hidden = false;
  // Compared before and after a fetch: a changed epoch stops the cache write even when the
  // athlete's own fields are the same.
  std::int64_t epoch = 0;
};

// Tells the page whether it may offer a refresh and which token to send with it. A default Offer
// withholds both, which the error answers use.
struct Offer {
  bool can_refresh = false;
  Json nonce = nullptr;
};

// One object serves both routes and is kept alive by the handlers that capture it; the engine is
// held by reference and must outlive them. Requests may overlap, so attempts_, the only member
// that changes, is touched under refresh_lock_ alone.
class Registration {
 public:
  Registration(core::Engine& engine, IdentityResolver resolver, std::optional<fs::path> db_path)
      : engine_(engine), resolver_(std::move(resolver)), db_path_(std::move(db_path)) {}

  web::Response read(web::Request& request);
  web::Response refresh(web::Request& request);
  // The refresh's first step, which the headers decide: this login's token
  // for this competitor and the exact own origin (403).
  std::optional<web::Response> refresh_refusal(const web::Request& request) const;

  // Every error as JSON with the offer fields; every answer uncacheable; the
  // refusals of the checks made before the body too.
  static web::Guarded guarded(web::Guarded handler) { return web::answered_by(answered, std::move(handler)); }

  // Turns the two web error types into JSON answers; other exceptions pass through. The extra
  // fields of a DomainError are copied first and answer() sets the offer fields after them, so an
  // error cannot overwrite can_refresh or refresh_nonce.
  static web::Handler answered(web::Handler handler) {
    return [handler = std::move(handler)](web::Request& request) {
      web::Response response;
      try {
        response = handler(request);
      } catch (const web::DomainError& error) {
        Json body{{"error", error.message()}};
        for (const auto& item : error.extra().items()) body[item.key()] = item.value();
        response = answer(body, error.status(), Offer{});
      } catch (const web::HttpError& error) {
        response = answer(Json{{"error", error.detail().empty() ? std::string(web::status_reason(error.status()))
                                                                : error.detail()}},
                          error.status(), Offer{});
      }
      // Set here as well because the wrapped handler includes the login check, whose answers do
      // not come from answer().
      response.headers.set("Cache-Control", "no-store");
      return response;
    };
  }

  static web::Response answer(Json body, int status, const Offer& offer) {
    body["can_refresh"] = offer.can_refresh;
    body["refresh_nonce"] = offer.nonce;
    web::Response response = web::Response::json(body, status);
    response.headers.set("Cache-Control", "no-store");
    return response;
  }

 private:
  // Copies plain values, so nothing points into the state once the lock is released. refresh()
  // calls this while it already holds STATE_IO_LOCK, so that lock must allow the same thread to
  // take it again.
  std::optional<Snapshot> snapshot(const std::string& competitor_id) {
    std::lock_guard lock(engine_.STATE_IO_LOCK());
    auto& competitors = engine_.state().COMPETITORS;
    const auto found = competitors.find(competitor_id);
    if (found == competitors.end()) return std::nullopt;
    const core::Competitor& c = found->second;
    Snapshot out;
    out.athlete = Json{{"id", c.id},
                       {"first_name", c.first_name},
                       {"last_name", c.last_name},
                       {"birth_year", c.birth_year ? Json(*c.birth_year) : Json(nullptr)},
                       {"gender", c.gender}};
    const Json& flow = engine_.state().COMPETITION_FLOW;
    bool hide = false;
    if (flow.is_object()) {
      const auto flag = flow.find("hide_upcoming_sensitive_data");
      // Only a boolean true hides; a missing flag or a value of another type counts as off.
      hide = flag != flow.end() && flag->is_boolean() && flag->get<bool>();
    }
    out.hidden = hide && core::competitor_is_only_in_upcoming_groups(competitor_id);
    out.epoch = engine_.COMPETITION_OPERATION_EPOCH().load();
    return out;
  }

  std::optional<std::string> token_for(const web::Request& request, const std::string& competitor_id) const {
    const auto codec = engine_.app().session_codec();
    if (!codec) return std::nullopt;
    // An absent session value stays null instead of becoming empty text, which keeps the two cases
    // apart in the signed message.
    const auto session_text = [&](const char* key) {
      const auto value = request.session.get(key);
      return value.is_null() ? Json() : Json(request.session.get_string(key));
    };
    return refresh_token(codec->signing_key(), competitor_id, request.session.get_string("operations_nonce"),
                         session_text("username"), session_text("role"));
  }

  // Withholds the offer wherever refresh() would refuse anyway: a hidden competitor, a resolver in
  // use, no data folder, an identity too incomplete for a profile, or no token for this login.
  Offer offer_for(const web::Request& request, const Snapshot& snap) const {
    if (snap.hidden || resolver_ || engine_.DATA_DIR().empty()) return Offer{};
    try {
      (void)kh::profile_identity(snap.athlete);
    } catch (const kh::HistoryError&) {
      return Offer{};
    }
    const auto token = token_for(request, snap.athlete.at("id").get<std::string>());
    if (!token) return Offer{};
    return Offer{true, *token};
  }

  // Any failure on the way becomes an unavailable history, so the GET still answers normally. When
  // a resolver is set, the cache is not consulted, even if the resolver finds no binding.
  Json history_of(const Snapshot& snap) {
    const std::string id = snap.athlete.at("id").get<std::string>();
    try {
      if (resolver_) {
        const auto binding = resolver_(Json(snap.athlete));
        if (!binding) return unavailable(id);
        return build_speaker_history(snap.athlete, *binding, binding_db_path(), util::clock().now());
      }
      const auto cached = kh::read_cache(engine_.DATA_DIR(), kh::profile_identity(snap.athlete), util::clock().now());
      return cached ? *cached : unavailable(id);
    } catch (const std::exception&) {
      return unavailable(id);
    }
  }

  // Without a fixed path the shared reference database is used, and ensure_reference_db may create
  // or migrate it first.
  fs::path binding_db_path() const {
    if (db_path_) return *db_path_;
    return ensure_reference_db();
  }

  // The seconds still to wait, or nothing (the attempt is then recorded).
  std::optional<int> cooldown(const std::string& key) {
    // The caller must hold refresh_lock_. The monotonic clock keeps the wait independent of
    // changes to the system time, and expired entries are removed first so that the map does not
    // keep every profile ever refreshed.
    const auto now = util::clock().monotonic();
    const auto window = std::chrono::seconds(REFRESH_COOLDOWN_SECONDS);
    for (auto it = attempts_.begin(); it != attempts_.end();) {
      it = now - it->second > window ? attempts_.erase(it) : std::next(it);
    }
    const auto found = attempts_.find(key);
    if (found != attempts_.end()) {
      const double since = std::chrono::duration<double>(now - found->second).count();
      // Rounded up, so 12.3 seconds left are reported as 13. An entry exactly as old as the window
      // is not yet removed and would give 0, hence the minimum of 1.
      return std::max(1, static_cast<int>(std::ceil(REFRESH_COOLDOWN_SECONDS - since)));
    }
    attempts_[key] = now;
    return std::nullopt;
  }

  core::Engine& engine_;
  IdentityResolver resolver_;
  std::optional<fs::path> db_path_;
  std::mutex refresh_lock_;
  std::map<std::string, std::chrono::steady_clock::time_point> attempts_;  // under refresh_lock_
};

std::string path_id(const web::Request& request) {
  const auto found = request.route_params.find("competitor_id");
  return found == request.route_params.end() ? std::string() : found->second;
}

web::Response Registration::read(web::Request& request) {
  const std::string id = path_id(request);
  // The lock is released again when snapshot() returns, so the state may change while the history
  // is read.
  const auto first = snapshot(id);
  if (!first) return answer(Json{{"error", kNotFound}}, 404, Offer{});
  if (first->hidden) return answer(unavailable(id, "upcoming_hidden"), 200, Offer{});
  const Json result = history_of(*first);
  const auto second = snapshot(id);
  if (!second) return answer(Json{{"error", kNotFound}}, 404, Offer{});
  // The result belongs to the earlier identity and is dropped. The offer is made for the new one,
  // and offer_for withholds it if the competitor is now hidden.
  if (second->athlete != first->athlete) return answer(unavailable(id, "identity_changed"), 200, offer_for(request, *second));
  if (second->hidden) return answer(unavailable(id, "upcoming_hidden"), 200, Offer{});
  return answer(result, 200, offer_for(request, *second));
}

// Needs only the route, the headers and the session, so it can run before the body is read;
// refresh() runs it again as its own first step.
std::optional<web::Response> Registration::refresh_refusal(const web::Request& request) const {
  const std::string id = path_id(request);
  const auto expected = token_for(request, id);
  const std::string sent = request.headers.get(NONCE_HEADER).value_or("");
  const auto origin = request.headers.get("Origin");
  bool ascii = true;
  for (unsigned char c : sent) ascii = ascii && c < 0x80;
  // A SHA-256 HMAC in hex has 64 characters, so other lengths are refused before the constant-time
  // comparison. A missing Origin header is refused just like a foreign one.
  if (!expected || !ascii || sent.size() != 64 || !util::constant_time_equals(sent, *expected) || !origin ||
      *origin != request.own_origin()) {
    return answer(Json{{"error", kCsrfText}, {"code", "csrf"}}, 403, Offer{});
  }
  return std::nullopt;
}

web::Response Registration::refresh(web::Request& request) {
  const std::string id = path_id(request);
  // 1. The token of this login for this competitor, and the exact own origin.
  if (auto refusal = refresh_refusal(request)) return std::move(*refusal);
  // 2.-3. A tiny body that is exactly {}.
  if (const auto declared = request.headers.get("Content-Length")) {
    const std::string digits = util::trim_text(*declared);
    // At most 18 digits always fit in 64 bits, so std::stoull cannot overflow. A declared 1024
    // passes, while 1025 or "12a" gives 413.
    const bool number = !digits.empty() && digits.size() <= 18 &&
                        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!number || std::stoull(digits) > kRefreshMaxBody) {
      return answer(Json{{"error", "Request too large"}}, 413, Offer{});
    }
  }
  // The declared length may be absent, so the size received is checked too.
  if (request.body.size() > kRefreshMaxBody) return answer(Json{{"error", "Request too large"}}, 413, Offer{});
  bool empty_object = false;
  if (request.is_json()) {
    try {
      // "{}" passes, while "[]" and {"a":1} lead to the 400 answer, as do text that does not parse
      // and a request not marked as JSON.
      const Json body = util::parse_json_text(request.body);
      empty_object = body.is_object() && body.empty();
    } catch (const std::exception&) {
      empty_object = false;
    }
  }
  if (!empty_object) return answer(Json{{"error", "Refresh accepts only an empty JSON object."}}, 400, Offer{});
  // 4.-5. Only when configured as a route of its own locking.
  if (request.has_flag(core::kStateLockAcquiredFlag)) {
    // If the request already held the state lock, it would keep it through the whole outside fetch
    // and block other work on the state.
    return answer(Json{{"error", "Refresh route requires the parent state-lock exemption."},
                       {"code", "refresh_not_configured"}},
                  503, Offer{});
  }
  // A refresh needs a folder for its cache file, and it has no effect on the history when a
  // resolver supplies that.
  if (engine_.DATA_DIR().empty() || resolver_) {
    return answer(Json{{"error", "Profile refresh is not configured."}}, 503, Offer{});
  }
  // 6. One refresh at a time, refused at once.
  std::unique_lock refreshing(refresh_lock_, std::try_to_lock);
  // The lock is tried, not awaited, so requests do not queue behind a slow fetch. It is held until
  // this method returns and is taken before STATE_IO_LOCK; keep that order.
  if (!refreshing.owns_lock()) return answer(Json{{"error", "A profile refresh is already running."}}, 429, Offer{});
  // 7.-8.
  const auto first = snapshot(id);
  if (!first) return answer(Json{{"error", kNotFound}}, 404, Offer{});
  if (first->hidden) return answer(unavailable(id, "upcoming_hidden"), 403, Offer{});
  const Offer offer = offer_for(request, *first);
  kh::ProfileIdentity identity;
  try {
    identity = kh::profile_identity(first->athlete);
  } catch (const kh::HistoryError&) {
    return answer(unavailable(id, "identity_incomplete"), 422, offer);
  }
  // 9. Cooldown per cache file; a failed fetch counts as an attempt.
  const fs::path cache_file = kh::cache_path(engine_.DATA_DIR(), identity);
  // The key is the cache file, not the competitor id, so competitors who lead to the same file
  // share one wait.
  if (const auto wait = cooldown(cache_file.string())) {
    web::Response response =
        answer(Json{{"code", "refresh_cooldown"}, {"retry_after", *wait}}, 429, offer);
    response.headers.set("Retry-After", std::to_string(*wait));
    return response;
  }
  // 10. The fetch, without the state lock.
  std::optional<Json> fresh;
  // Holds the code of a failed fetch, or "cache_write_failed" when the fetch worked but its result
  // could not be stored. The failure answer at the end reads it.
  std::optional<std::string> error;
  try {
    fresh = kh::fetch_profile(identity);
  } catch (const kh::HistoryError& failure) {
    error = failure.code();
  }
  // 11.-14. Re-check, then write, under the state lock.
  std::lock_guard lock(engine_.STATE_IO_LOCK());
  // The state lock taken above stays held until the method returns, so the competitor cannot
  // change between this check and the write.
  const auto second = snapshot(id);
  if (!second || second->athlete != first->athlete || second->epoch != first->epoch) {
    return answer(unavailable(id, "identity_changed"), 409, offer);
  }
  if (second->hidden) return answer(unavailable(id, "upcoming_hidden"), 403, Offer{});
  // Read before any write, so that the earlier data is at hand if storing the fresh profile fails.
  const auto previous = kh::read_cache(engine_.DATA_DIR(), identity, util::clock().now());
  if (fresh) {
    try {
      // The profile is stored as fetched; the stale and refresh_error fields are added afterwards,
      // to the answer alone.
      kh::write_cache(engine_.DATA_DIR(), identity, *fresh, std::nullopt);
      Json body = *fresh;
      body["stale"] = false;
      body["refresh_error"] = nullptr;
      return answer(body, 200, offer);
    } catch (const std::exception&) {
      error = "cache_write_failed";
    }
  }
  Json body;
  if (previous) {
    // Earlier data is shown again but marked stale, and it is written back with the error so that
    // the file also records the failed attempt.
    body = *previous;
    body["stale"] = true;
    body["refresh_error"] = *error;
    try {
      kh::write_cache(engine_.DATA_DIR(), identity, body, error);
    } catch (const std::exception&) {
      // The earlier file stays as it was; the answer still says what failed.
    }
  } else {
    body = unavailable(id, *error);
  }
  // Added after the write, so the user's notice goes into the answer but not into the cache file.
  body["error"] = kFailedNotice;
  body["refresh_error"] = *error;
  return answer(body, 502, offer);
}

}  // namespace

// Has the same top-level keys as the answer of verified_history, so a reader can handle both in
// one way; the groups are an empty array, not null.
Json unavailable(const std::string& competitor_id, const std::string& reason) {
  return Json{{"competitor_id", competitor_id},
              {"available", false},
              {"reason", reason},
              {"match", {{"verified", false}}},
              {"groups", Json::array()}};
}

// Signs a JSON array instead of joined text, so the borders between fields count: "ab" with "c"
// differs from "a" with "bc". The token carries no time; the same login and competitor give the
// same token until the login nonce or the key changes. An empty key or nonce gives none.
std::optional<std::string> refresh_token(std::string_view signing_key, const std::string& competitor_id,
                                         const std::string& login_nonce, const Json& username, const Json& role) {
  if (signing_key.empty() || login_nonce.empty()) return std::nullopt;
  const Json message = Json::array({TOKEN_PURPOSE, competitor_id, login_nonce, username, role});
  return util::hmac_sha256_hex(signing_key, util::dump_spaced_ascii(message));
}

void register_speaker_history(core::Engine& engine, IdentityResolver identity_resolver,
                              std::optional<fs::path> db_path) {
  auto registration = std::make_shared<Registration>(engine, std::move(identity_resolver), std::move(db_path));
  const std::vector<std::string> roles{"speaker", "secretary", "admin", "executive"};
  web::App& app = engine.app();
  // The error wrapper is outermost, so that login refusals also become uncacheable JSON with the
  // offer fields.
  app.route("GET", "/api/speaker_history/<competitor_id>",
            registration->guarded(core::login_required(
                [registration](web::Request& request) { return registration->read(request); }, roles)),
            web::RouteOptions{"speaker_history"});
  // The steps nest in order: error wrapper, login and role, header check, then refresh itself. The
  // token check therefore runs only for a login with one of the roles.
  app.route("POST", "/api/speaker_history/<competitor_id>/refresh",
            registration->guarded(core::login_required(
                web::guarded("refresh_rate", [registration](web::Request& request) { return registration->refresh_refusal(request); },
                             [registration](web::Request& request) { return registration->refresh(request); }),
                roles)),
            web::RouteOptions{"refresh_speaker_history", 64 * 1024});
}

}  // namespace reference::speaker_history
