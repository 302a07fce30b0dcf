// The join routes under "/api/companion/join": the join event and its QR
// code for anyone on the venue network, a phone's own request (with its
// proof), the join desk (secretary, administrator) behind an origin check
// and a per-login nonce, and the home view of a read-only device.
#include <cctype>
#include <mutex>

#include <nlohmann/json.hpp>
#ifdef RAKTO_HAVE_QRENCODE
#include <qrencode.h>
#endif

#include "companion/companion.hpp"
#include "companion/join.hpp"
#include "core/access/accounts.hpp"
#include "core/devices/tokens/tokens.hpp"
#include "core/engine/competition_contexts.hpp"
#include "core/engine/engine.hpp"
#include "core/model/globals.hpp"
#include "util/crypto.hpp"
#include "util/http_client.hpp"
#include "util/settings.hpp"
#include "web/app.hpp"
#include "web/http.hpp"
#include "web/session.hpp"

namespace companion {
namespace {

using Json = JoinJson;

// Mixed into the desk nonce, so an HMAC made with the same signing key for another purpose does
// not match. Changing the text makes open desks' nonces stale until they reload.
constexpr std::string_view kDeskPurpose = "rakto-companion-join-desk-v1";

std::string query(const util::HttpHeaderList& items) { return util::form_encode_query(items); }

// Hands out shared ownership, so the service stays alive for the caller even if the registered one
// is replaced meanwhile. With no service registered it throws, which answer() turns into a 503.
std::shared_ptr<CompanionJoin> service() {
  auto join = companion_join_service();
  if (!join) throw JoinError("Liittymispalvelu ei ole käytettävissä.", 503);
  return join;
}

// Join answers can carry a desk nonce or device data, so caches are told not to keep them, and the
// context id in a page's query is kept out of Referer headers.
web::Response secured(web::Response response) {
  response.headers.set("Cache-Control", "no-store");
  response.headers.set("Referrer-Policy", "no-referrer");
  return response;
}

web::Response failure(const std::string& message, int status) {
  web::Response response = secured(web::Response::json(Json{{"error", message}}, status));
  // Retry-After is in seconds: a phone over its rate limit is told to wait one minute.
  if (status == 429) response.headers.set("Retry-After", "60");
  return response;
}

// Runs the route's work under the state lock and answers its result.
web::Response answer(const std::function<Json()>& work, int status = 200) {
  try {
    // The lock covers both the work and the building of its JSON response. When the work throws,
    // unwinding releases the lock before a catch block builds the error answer. Exceptions other
    // than the two types below pass on to the caller.
    std::lock_guard lock(core::STATE_IO_LOCK);
    return secured(web::Response::json(work(), status));
  } catch (const JoinError& error) {
    return failure(error.what(), error.status);
  } catch (const device_tokens::CompanionTokenError& error) {
    return failure(error.what(), 401);
  }
}

// Makes the per-client part of the rate limit keys. The address is hashed, so the keys do not hold
// it in plain form. Requests with neither address set share the one "unknown" key.
std::string peer(const web::Request& request) {
  std::string address = request.peer_address.empty() ? request.remote_addr : request.peer_address;
  return util::sha256_hex(address.empty() ? "unknown" : address);
}

Json body(const web::Request& request) {
  const auto length = request.declared_length();
  // A body without a declared length is refused along with one over 4096 bytes; exactly 4096
  // passes. This is checked before parsing, so an oversized body costs no JSON work.
  if (!length || *length > 4096) throw JoinError("Liian suuri tai virheellinen pyyntö.", 413);
  try {
    return request.json(true);
  } catch (const std::exception&) {
    // Unparsable JSON becomes a null value instead of an exception, so callers must check the
    // shape before they index into it.
    return Json();
  }
}

// For routes that take no input: the body is checked against an empty field list.
void empty_body(const web::Request& request) { join_fields(body(request), {}); }

std::string proof(const web::Request& request) {
  // The prefix match is case-sensitive and includes the space, so "Join abc" gives "abc", while a
  // missing header or another scheme gives an empty string.
  const std::string header = request.headers.get("Authorization").value_or("");
  return header.rfind("Join ", 0) == 0 ? header.substr(5) : "";
}

// The trusted origin; nullopt when the setting is invalid.
std::optional<std::string> trusted_origin(const web::Request& request) {
  // Trailing slashes are stripped because a browser's Origin header has none and the guards
  // compare whole strings. For the same reason the setting must be written as browsers send it:
  // lower-case host and no default port.
  std::string setting = util::env_trimmed("RAKTO_JOIN_PUBLIC_ORIGIN", "");
  while (!setting.empty() && setting.back() == '/') setting.pop_back();
  // Without a setting, the origin the request itself was addressed to is the trusted one.
  if (setting.empty()) return request.own_origin();
  const auto scheme_end = setting.find("://");
  if (scheme_end == std::string::npos) return std::nullopt;
  const std::string scheme = setting.substr(0, scheme_end);
  const std::string rest = setting.substr(scheme_end + 3);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  // Only host and optional port may follow the scheme. A path, query, fragment, user info or space
  // makes the setting invalid, since no Origin header could equal it.
  if (rest.empty() || rest.find_first_of("/?#@ ") != std::string::npos) return std::nullopt;
  if (rest.front() == ':') return std::nullopt;
  return setting;
}

std::optional<std::string> origin_header(const web::Request& request) { return request.headers.get("Origin"); }

// Guards the desk's reads. Browsers usually leave Origin out of same-origin GET requests, so its
// absence is accepted here, unlike in write_guard; an Origin that is present must match exactly.
void read_guard(const web::Request& request) {
  const auto origin = origin_header(request);
  if (!origin) return;
  const auto trusted = trusted_origin(request);
  if (!trusted) throw JoinError("Liittymispalvelun julkinen osoite on virheellinen.", 503);
  if (*origin != *trusted) throw JoinError("Liittymispöytä avataan palvelimen omasta osoitteesta.", 403);
}

// Creates the session's random value on first use and returns the same one afterwards, so several
// desk tabs in one login share a nonce. The session is changed only when the value was missing.
std::string login_nonce(web::Request& request) {
  std::string nonce = request.session.get_string("operations_nonce");
  if (nonce.empty()) {
    nonce = util::token_hex(16);
    request.session.set("operations_nonce", nonce);
  }
  return nonce;
}

// Derives the nonce instead of storing it: an HMAC over the purpose text and the login's random
// value. The desk route hands it out and write_guard recomputes it, so both sides must use this
// function.
std::string desk_nonce(core::Engine& engine, web::Request& request) {
  const auto codec = engine.app().session_codec();
  const std::string key = codec ? codec->signing_key() : std::string();
  return util::hmac_sha256_hex(key, std::string(kDeskPurpose) + login_nonce(request));
}

void write_guard(core::Engine& engine, web::Request& request) {
  const auto trusted = trusted_origin(request);
  if (!trusted) throw JoinError("Liittymispalvelun julkinen osoite on virheellinen.", 503);
  const auto origin = origin_header(request);
  const std::string sent = request.headers.get("X-RAKTO-Join-Nonce").value_or("");
  const std::string stored = request.session.get_string("operations_nonce");
  // The order matters: the stored value is tested before desk_nonce runs, because desk_nonce would
  // otherwise create one in the session. A login that has no value yet must therefore load the
  // desk before its first write. The comparison takes constant time so that timing does not reveal
  // how much of the nonce matched.
  const bool ok = origin && *origin == *trusted && join_hex64(sent) && !stored.empty() &&
                  util::constant_time_equals(sent, desk_nonce(engine, request));
  if (!ok) throw JoinError("Päivitä liittymispöytä ja vahvista uudelleen.", 403);
}

// Before the body: the desk's origin and nonce (write_guard), answered as
// the route's work answers it.
web::Guarded desk_write(core::Engine& engine, web::Handler handler) {
  return web::guarded(
      "nonce",
      [&engine](web::Request& request) -> std::optional<web::Response> {
        // This check runs outside answer(), so a JoinError has to be turned into a response here.
        // Returning nullopt lets the request go on to the handler.
        try {
          write_guard(engine, request);
        } catch (const JoinError& error) {
          return failure(error.what(), error.status);
        }
        return std::nullopt;
      },
      std::move(handler));
}

// Before the body: a phone's own request needs the request's id and the
// proof it made ("Authorization: Join <proof>"); the store then checks the
// proof against the request.
web::Guarded proven_request(web::Handler handler) {
  return web::guarded(
      "join_proof",
      [](web::Request& request) -> std::optional<web::Response> {
        // These two checks look at form alone: a malformed id is answered like an unknown request
        // with 404, a malformed proof with 401.
        if (!join_hex32(request.route_params["request_id"])) return failure("Liittymispyyntöä ei löytynyt.", 404);
        if (!join_hex64(proof(request))) return failure("Liittymispyynnön valtuutus ei kelpaa.", 401);
        return std::nullopt;
      },
      std::move(handler));
}

std::string user(const web::Request& request) { return request.session.get_string("username"); }
std::string role(const web::Request& request) { return request.session.get_string("role"); }

JoinConnection connection(const web::Request& request) {
  const ConnectionUrls urls = companion_connection_urls(request);
  return JoinConnection{urls.backend_url, urls.relay_url, companion_certificate_sha256()};
}

// Builds the event description for both the event route and the QR image, so the two give the same
// links. A context_id in the query picks the event; without one the first listed context is used,
// and an empty list gives 409.
Json event(const web::Request& request) {
  auto join = service();
  const std::string wanted = request.arg("context_id").value_or("");
  Json ctx;
  if (!wanted.empty()) {
    ctx = join->context(wanted);
  } else {
    const auto current = join->contexts();
    if (current.empty()) throw JoinError("Valitse ensin kilpailu toimitsijan näkymässä.", 409);
    ctx = current.front();
  }
  const JoinConnection conn = connection(request);
  Json out = join_public_context(ctx);
  const std::string id = ctx["context_id"].get<std::string>();
  out["connection"] = conn.to_json();
  out["join_url"] = conn.backend_url + "/?" + query({{"id", "companion_join"}, {"context_id", id}});
  // The deep link also carries the relay address and certificate fingerprint, which the web link
  // leaves out. Values go through form encoding because they contain characters such as ":" and
  // "/".
  out["deep_link"] = "rakto://join?" + query({{"context_id", id},
                                              {"backend", conn.backend_url},
                                              {"relay", conn.relay_url},
                                              {"cert_sha256", conn.certificate_sha256}});
  out["qr_url"] = conn.backend_url + JOIN_PREFIX + "/qr.svg?" + query({{"context_id", id}});
  out["android_apk_url"] = conn.backend_url + "/api/companion/android-apk";
  return out;
}

// Draws the event's join_url as an SVG image. It is registered without answer(), so it turns
// JoinError into a JSON response itself.
web::Response qr_svg(web::Request& request) {
  std::string url;
  try {
    url = event(request)["join_url"].get<std::string>();
  } catch (const JoinError& error) {
    web::Response response = web::Response::json(Json{{"error", error.what()}}, error.status);
    response.headers.set("Cache-Control", "no-store");
    return response;
  }
#ifdef RAKTO_HAVE_QRENCODE
  // Version 0 lets the library choose the smallest symbol that fits the URL. The returned code
  // must be released with QRcode_free, which happens once the path is built.
  QRcode* code = QRcode_encodeString8bit(url.c_str(), 0, QR_ECLEVEL_M);
  if (code == nullptr) {
    web::Response response = web::Response::json(Json{{"error", "QR-koodikirjasto puuttuu palvelimelta."}}, 503);
    response.headers.set("Cache-Control", "no-store");
    return response;
  }
  const int width = code->width;
  // The QR standard asks for a blank border four modules wide; scanners may fail to find the code
  // without it.
  const int margin = 4;
  std::string path;
  for (int y = 0; y < width; ++y) {
    for (int x = 0; x < width; ++x) {
      // The lowest bit of a module's byte says whether it is dark; the other bits are the
      // library's own markings and must be masked off.
      if (code->data[y * width + x] & 1) {
        // Each dark module becomes a closed one-unit square, shifted by the margin. The module at
        // 0,0 adds "M4 4h1v1h-1z".
        path += "M" + std::to_string(x + margin) + " " + std::to_string(y + margin) + "h1v1h-1z";
      }
    }
  }
  QRcode_free(code);
  const std::string size = std::to_string(width + 2 * margin);
  // Eight pixels per module: a code 21 modules wide gets a view box of 29 and an image of 232
  // pixels.
  const std::string pixels = std::to_string((width + 2 * margin) * 8);
  const std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " +
                          size + " " + size + "\" width=\"" + pixels + "\" height=\"" + pixels +
                          "\" shape-rendering=\"crispEdges\"><rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>"
                          "<path fill=\"#000\" d=\"" + path + "\"/></svg>\n";
  web::Response response = web::Response::text(svg, 200, "image/svg+xml");
  response.headers.set("Cache-Control", "no-store");
  response.headers.set("Content-Security-Policy", "default-src 'none'");
  return response;
#else
  (void)url;
  web::Response response = web::Response::json(Json{{"error", "QR-koodikirjasto puuttuu palvelimelta."}}, 503);
  response.headers.set("Cache-Control", "no-store");
  return response;
#endif
}

// Checks run from token to binding to role to competition, and nothing is returned unless they
// pass. A missing or refused token ends as 401 through answer(), while a binding of the wrong kind
// gives 409.
Json read_only_home(web::Request& request) {
  const std::string header = request.headers.get("Authorization").value_or("");
  if (header.rfind("Bearer ", 0) != 0) throw device_tokens::CompanionTokenError("Laitevaltuutus puuttuu.");
  const Json payload = device_tokens::verify_device_token(header.substr(7));
  auto join = service();
  const Json entry = join->valid_binding(payload, true);
  // A binding without the read_only field counts as not read-only and is refused.
  if (!entry.value("read_only", false)) throw JoinError("Käytä urheilijan kilpailunäkymää.", 409);
  std::vector<std::string> roles;
  for (const Json& r : entry.value("roles", Json::array())) roles.push_back(r.get<std::string>());
  // The order of roles counts: "declaration" alone or followed by "developer" passes, but
  // "developer" first is refused, as is an empty list.
  const bool roles_ok = !roles.empty() && roles.front() == "declaration" &&
                        (roles.size() == 1 || (roles.size() == 2 && roles[1] == "developer"));
  if (!roles_ok) throw JoinError("Katselulaitevaltuutuksen rooli ei kelpaa.", 409);
  Json view = join_bench_public_view();
  // The is_object test must come first, because value() throws on JSON that is not an object. With
  // no competition open this stays null and the next check answers 409.
  const Json competition = view.is_object() && view.contains("competition") ? view["competition"] : Json();
  const std::string binding_competition = entry.value("competition", Json::object()).value("id", "");
  // The device is bound to one competition. A competition without an id compares as null, which
  // does not equal the binding's string, so it is refused too.
  if (!competition.is_object() || competition.value("id", Json()) != Json(binding_competition)) {
    throw JoinError("Kilpailu on vaihtunut.", 409);
  }
  const Json subjects = entry.value("role_subjects", Json::object());
  const std::string athlete_id = subjects.is_object() ? subjects.value("declaration", "") : "";
  // Stays null when no result row has the bound athlete's id, so the phone receives "athlete":
  // null and not an error. If several rows match, the last one is used.
  Json athlete;
  for (const Json& row : competition.value("results", Json::array())) {
    if (row.contains("athlete_id") && row["athlete_id"] == Json(athlete_id)) athlete = row;
  }
  Json out = Json::object();
  out["device"] = entry;
  Json shown = Json::object();
  // The five named fields are copied and the rest of the competition is left out. One that is
  // absent is sent as null, so the keys are the same in each answer.
  for (const char* key : {"id", "name", "date", "discipline", "phase"}) {
    shown[key] = competition.contains(key) ? competition[key] : Json();
  }
  out["competition"] = std::move(shown);
  out["sport"] = entry.value("sport", "");
  out["read_only"] = true;
  out["athlete"] = athlete;
  out["capabilities"] = Json{{"declarations", false}, {"official", false}, {"relay", false}};
  return out;
}

}  // namespace

// Answers yes or no for a token payload. valid_binding reports refusal by throwing, so a normal
// return means the binding holds and any standard exception means false.
bool companion_join_token_current(const Json& token_payload) {
  const auto join = companion_join_service();
  if (!join || join->live_engine() == nullptr) return false;
  try {
    join->valid_binding(token_payload);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void register_companion_join(core::Engine& engine) {
  auto join = std::make_shared<CompanionJoin>(&engine);
  set_companion_join_service(join);
  engine.publish_service(core::SERVICE_COMPANION_JOIN, join);
  // The callback looks the service up at each call instead of capturing it, so it follows a later
  // replacement. Without a service or live engine it yields an empty object.
  core::install_join_device_entries([] {
    auto current = companion_join_service();
    return current && current->live_engine() != nullptr ? current->device_entries() : Json::object();
  });
  // The handlers keep this raw pointer, so the engine must outlive the routes registered on its
  // app.
  core::Engine* e = &engine;
  web::App& app = engine.app();
  const std::string p = JOIN_PREFIX;
  const std::vector<std::string> desk_roles{"admin", "secretary"};
  const web::RouteOptions limited{"", 65536};
  auto opts = [&](const char* name) { return web::RouteOptions{name, 65536}; };

  // A phone that has no credential yet: it reads the event, asks to join and
  // waits for the desk (its request's proof checked by the store).
  constexpr const char* kNewPhone = "a phone that has no credential yet, rate-limited per address";
  app.route("GET", p + "/event",
            web::unguarded(kNewPhone, [](web::Request& r) { return answer([&] { return event(r); }); }),
            opts("companion_join_event"));
  app.route("GET", p + "/qr.svg", web::unguarded("the join QR code shown at the venue", qr_svg),
            opts("companion_join_qr"));
  app.route("POST", p + "/requests", web::unguarded(kNewPhone, [](web::Request& r) {
    return answer([&] {
      // The limit is counted before the body is read, so malformed requests use it up too. The
      // prefix gives each action its own count: a phone's frequent polling does not eat into its
      // 12 creations.
      service()->rate("create:" + peer(r), 12);
      return service()->create(body(r));
    }, 201);
  }), opts("companion_join_create"));
  app.route("GET", p + "/requests/<request_id>", web::unguarded(kNewPhone, [](web::Request& r) {
    return answer([&] {
      service()->rate("poll:" + peer(r), 600);
      return service()->status(r.route_params["request_id"], proof(r));
    });
  }), opts("companion_join_status"));
  app.route("POST", p + "/requests/<request_id>/confirm", proven_request([](web::Request& r) {
    return answer([&] {
      service()->rate("confirm:" + peer(r), 30);
      return service()->confirm(r.route_params["request_id"], proof(r), body(r), connection(r));
    });
  }), opts("companion_join_confirm"));
  app.route("POST", p + "/requests/<request_id>/cancel", proven_request([](web::Request& r) {
    return answer([&] {
      service()->rate("cancel:" + peer(r), 30);
      empty_body(r);
      // The phone closes its request with its proof, under the name "device". The desk's reject
      // route calls the same method with no proof, the user's name and a true last argument.
      return service()->close_request(r.route_params["request_id"], proof(r), "device", false);
    });
  }), opts("companion_join_cancel"));
  app.route("GET", p + "/desk", core::login_required([e](web::Request& r) {
    return answer([&] {
      read_guard(r);
      Json desk = service()->desk();
      // The desk page must send this value back in X-RAKTO-Join-Nonce with each write. Computing
      // it may also store the login's random value in the session.
      desk["nonce"] = desk_nonce(*e, r);
      return desk;
    });
  }, desk_roles), opts("companion_join_desk"));
  // The desk's write routes are layered: login and role outermost, then desk_write, then the
  // handler, which repeats write_guard under the state lock before it changes anything.
  app.route("POST", p + "/lookup", core::login_required(desk_write(*e, [e](web::Request& r) {
    return answer([&] {
      write_guard(*e, r);
      service()->rate("lookup:" + peer(r), 30);
      const Json data = body(r);
      // The field check must precede the lookup of "code": data is const, and indexing a const
      // JSON object with a missing key is undefined behaviour.
      join_fields(data, {"code"});
      return service()->lookup(data["code"], role(r));
    });
  }), desk_roles), opts("companion_join_lookup"));
  app.route("POST", p + "/requests/<request_id>/approve", core::login_required(desk_write(*e, [e](web::Request& r) {
    return answer([&] {
      write_guard(*e, r);
      return service()->approve(r.route_params["request_id"], body(r), user(r), role(r));
    });
  }), desk_roles), opts("companion_join_approve"));
  app.route("POST", p + "/requests/<request_id>/reject", core::login_required(desk_write(*e, [e](web::Request& r) {
    return answer([&] {
      write_guard(*e, r);
      empty_body(r);
      return service()->close_request(r.route_params["request_id"], "", user(r), true);
    });
  }), desk_roles), opts("companion_join_reject"));
  app.route("GET", p + "/identities", core::login_required([](web::Request& r) {
    return answer([&] {
      read_guard(r);
      // The flag tells the service whether an administrator is asking; a secretary gets the same
      // route with false.
      return service()->identities(role(r) == "admin");
    });
  }, desk_roles), opts("companion_join_identities"));
  // Unlike the other desk routes, this one is open to administrators only.
  app.route("POST", p + "/identities/resolve-legacy", core::login_required(desk_write(*e, [e](web::Request& r) {
    return answer([&] {
      write_guard(*e, r);
      return service()->resolve_legacy(body(r), user(r));
    });
  }), {"admin"}), opts("companion_join_resolve_legacy"));
  app.route("POST", p + "/bindings/<device_id>/revoke", core::login_required(desk_write(*e, [e](web::Request& r) {
    return answer([&] {
      write_guard(*e, r);
      empty_body(r);
      return service()->revoke(r.route_params["device_id"], user(r));
    });
  }), desk_roles), opts("companion_join_revoke"));
  app.route("PATCH", p + "/bindings/<device_id>/display-name", core::login_required(desk_write(*e, [e](web::Request& r) {
    return answer([&] {
      write_guard(*e, r);
      const Json data = body(r);
      // As in the lookup route, the fields are checked before the const object is indexed.
      join_fields(data, {"display_name"});
      Json device = service()->rename(r.route_params["device_id"], data["display_name"], user(r));
      return Json{{"message", "Laitteen näkyvä nimi päivitettiin."}, {"device", device}};
    });
  }), desk_roles), opts("companion_join_rename"));
  app.route("GET", p + "/me",
            web::unguarded("a joined phone's read-only home, whose token the handler checks",
                           [](web::Request& r) { return answer([&] { return read_only_home(r); }); }),
            opts("companion_join_me"));
  (void)limited;
}

}  // namespace companion
