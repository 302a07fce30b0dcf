/*
 * Puts HTTP routes in front of one TelkJudgeAccess, which holds the logic of invitations and
 * devices. The staff routes pass the bench guards and then a role check; the phone's own routes
 * pass only g.guarded and a check of the token's form, and the claim has no token to check yet. A
 * handler reads the token or JSON body, calls the service and turns its answer into a response.
 * After a successful change it also hands the answer to notify_updated. A refusal is raised by
 * ensure on the way, so nothing after it runs.
 */
#include <string>
#include <utility>

#ifdef RAKTO_HAVE_QRENCODE
#include <qrencode.h>
#endif

#include "core/engine/engine.hpp"
#include "strength_bench/telk_judge.hpp"
#include "web/app.hpp"
#include "web/session.hpp"

namespace strength_bench {

namespace {

// The phone's token from "Authorization: TelkJudge <token>"; the scheme is
// the first word, the token the rest.
std::string device_token(const web::Request& request) {
  // A missing header becomes "", which fails the scheme test with 401. Without a blank the whole
  // header is taken as the scheme: "TelkJudge" alone passes here and gives an empty token, which
  // judge_phone then refuses. The comparison is exact, so "telkjudge" is refused, and a second
  // blank stays at the front of the token.
  const std::string header = request.headers.get("Authorization").value_or("");
  const auto blank = header.find(' ');
  ensure(header.substr(0, blank) == "TelkJudge", "Separate judge authorization required.", "unauthorized", 401);
  return blank == std::string::npos ? std::string() : header.substr(blank + 1);
}

// Name and role come from the session, not from the body, so a request cannot choose the actor it
// is recorded under.
Json staff_actor(const web::Request& request) {
  return Json{{"username", request.session.get_string("username")}, {"role", request.session.get("role")}};
}

// Judge access is managed by admin and secretary only: an executive may run
// the panel but not hand out grants. Decided before the body too.
void check_staff(const web::Request& request) {
  const std::string role = request.session.get_string("role");
  ensure(role == "admin" || role == "secretary", "Only admin/secretary may manage judge access.", "forbidden", 403);
}

// The role is checked twice: in the guard, which either throws or lets the request go on, and
// again directly before the handler, so the handler is not entered with another role.
web::Guarded staff(web::Handler handler) {
  return web::guarded(
      "login:admin,secretary",
      [](web::Request& request) -> std::optional<web::Response> {
        check_staff(request);
        return std::nullopt;
      },
      [handler = std::move(handler)](web::Request& request) {
        check_staff(request);
        return handler(request);
      });
}

// A judge phone's route: the token's scheme and form before the body; the
// store then finds the device it belongs to.
web::Guarded judge_phone(web::Handler handler) {
  // Only the form is judged here. That the token belongs to a valid device is found out in
  // service->me and service->command, so a handler behind this wrapper must still pass the token
  // on.
  return web::guarded(
      "device_token",
      [](web::Request& request) -> std::optional<web::Response> {
        ensure(is_hex64(Json(device_token(request))), "Judge authorization required.", "unauthorized", 401);
        return std::nullopt;
      },
      std::move(handler));
}

}  // namespace

// "" means that no picture could be made, either because the encoder failed or because the build
// has no qrencode. The QR route turns it into a 503 answer.
std::string qr_svg(const std::string& text) {
#ifdef RAKTO_HAVE_QRENCODE
  // Version 0 lets the library pick the smallest symbol that holds the text at this error
  // correction level.
  QRcode* code = QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M);
  if (code == nullptr) return "";
  const int width = code->width;
  // Four light modules on each side are the quiet zone that the QR standard asks for; scanners may
  // miss the code without it.
  constexpr int margin = 4;
  std::string path;
  // One path step per run of dark modules in a row.
  for (int y = 0; y < width; ++y) {
    for (int x = 0; x < width;) {
      // Only the lowest bit of a module's byte tells dark from light. The other bits carry the
      // library's own marks, so the byte must not be compared as a whole.
      if (!(code->data[y * width + x] & 1)) {
        ++x;
        continue;
      }
      int run = 1;
      while (x + run < width && (code->data[y * width + x + run] & 1)) ++run;
      // Each run becomes a closed rectangle one module high. A run of 3 at x = 5, y = 0 gives "M9
      // 4h3v1h-3z". Joining the run keeps the path shorter than one square for each module.
      path += "M" + std::to_string(x + margin) + " " + std::to_string(y + margin) + "h" + std::to_string(run) +
              "v1h-" + std::to_string(run) + "z";
      x += run;
    }
  }
  QRcode_free(code);
  const std::string size = std::to_string(width + 2 * margin);
  // The picture is 8 pixels to a module: a symbol 21 wide has size 29 with its margins and is
  // shown at 232 pixels. The viewBox counts in modules, so the path needs no scaling.
  const std::string pixels = std::to_string((width + 2 * margin) * 8);
  // The white square is drawn first, since later shapes cover earlier ones in SVG. It keeps the
  // code readable on a dark page.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + size +
         " " + size + "\" width=\"" + pixels + "\" height=\"" + pixels +
         "\" shape-rendering=\"crispEdges\"><path fill=\"#fff\" d=\"M0 0h" + size + "v" + size + "h-" + size +
         "z\"/><path fill=\"#000\" d=\"" + path + "\"/></svg>\n";
#else
  (void)text;
  return "";
#endif
}

std::shared_ptr<TelkJudgeAccess> register_telk_judge_routes(core::Engine& engine,
                                                            std::shared_ptr<StrengthBenchStore> store,
                                                            const BenchGuards& guards, JudgeConnection connection) {
  // Without a session codec the service is made with an empty key.
  const auto codec = engine.app().session_codec();
  auto service = std::make_shared<TelkJudgeAccess>(store, codec ? codec->signing_key() : std::string(),
                                                   [] { return now_unix_ms(); });
  engine.publish_service(core::SERVICE_TELK_JUDGE, service);

  // The handlers live longer than this call, so they capture a copy of the guards and not the
  // caller's reference.
  const BenchGuards g = guards;
  // The staff check is the innermost layer: a request meets g.guarded first, then g.protect, then
  // the role.
  const auto managed = [g](web::Handler handler) { return g.guarded(g.protect(staff(std::move(handler)))); };
  const std::string prefix(JUDGE_PREFIX);
  web::App& app = engine.app();
  const web::RouteOptions registry_options{"telk_judge_registry"};
  const web::RouteOptions invite_options{"telk_judge_invite", MAX_REQUEST_BYTES + 1};
  const web::RouteOptions qr_options{"telk_judge_qr"};
  const web::RouteOptions revoke_options{"telk_judge_revoke", MAX_REQUEST_BYTES + 1};
  const web::RouteOptions claim_options{"telk_judge_claim", MAX_REQUEST_BYTES + 1};
  const web::RouteOptions me_options{"telk_judge_me"};
  const web::RouteOptions clock_options{"telk_judge_clock", MAX_REQUEST_BYTES + 1};

  app.route("GET", prefix + "/registry", managed([service, store, g](web::Request& request) {
              // This route reads the store itself, so it must check the judge records before the
              // service walks through them; the store's read leaves them unchecked.
              const Json document = store->read();
              check_judge_records(document);
              Json answer = service->registry(document);
              answer["csrf_token"] = g.csrf_token(request);
              return web::Response::json(answer);
            }),
            registry_options);

  app.route("POST", prefix + "/invitations", managed([service, g, connection](web::Request& request) {
              // Tested before the body is read and before create runs, so no invitation is stored
              // for which no link could be built.
              ensure(static_cast<bool>(connection), "Server connection configuration is unavailable.",
                     "connection_config", 503);
              const Json body = read_json_body(request);
              const Json answer = service->create(body, staff_actor(request), connection(request));
              g.notify_updated(answer);
              return web::Response::json(answer, 201);
            }),
            invite_options);

  app.route("GET", prefix + "/invitations/<identifier>/qr.svg", managed([service](web::Request& request) {
              const std::string deep_link = service->qr_link(request.route_params["identifier"]);
              // Drawn after the document's section is left.
              const std::string svg = qr_svg(deep_link);
              // The invitation itself is untouched by this failure; staff can still pass on its
              // link.
              ensure(!svg.empty(), "QR support is unavailable; use the invitation link.", "qr_unavailable", 503);
              web::Response response = web::Response::text(svg, 200, "image/svg+xml");
              // Opened on its own, an SVG is a document that could load or run things. This policy
              // allows it inline styles and nothing else.
              response.headers.set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
              response.headers.set("Referrer-Policy", "no-referrer");
              return response;
            }),
            qr_options);

  app.route("POST", prefix + "/revoke", managed([service, g](web::Request& request) {
              const Json body = read_json_body(request);
              Json answer = service->revoke(body, staff_actor(request));
              answer["csrf_token"] = g.csrf_token(request);
              g.notify_updated(answer);
              return web::Response::json(answer);
            }),
            revoke_options);

  // The phone has no device token before this call, so judge_phone cannot stand in front. The
  // invitation code in the body is what the service judges, and web::unguarded records the reason.
  app.route("POST", prefix + "/claim",
            g.guarded(web::unguarded("a judge's phone claiming its invitation, whose code is in the body",
                                     [service, g](web::Request& request) {
                                       const Json answer = service->claim(read_json_body(request));
                                       g.notify_updated(answer);
                                       return web::Response::json(answer);
                                     })),
            claim_options);

  app.route("GET", prefix + "/me", g.guarded(judge_phone([service](web::Request& request) {
              return web::Response::json(service->me(device_token(request)));
            })),
            me_options);

  app.route("POST", prefix + "/clock", g.guarded(judge_phone([service, g](web::Request& request) {
              // The form of the token was checked by judge_phone; here it is read again because
              // the service needs its text to find the device. notify_updated is called after a
              // replayed command too, although that wrote nothing.
              const std::string token = device_token(request);
              const Json answer = service->command(token, read_json_body(request));
              g.notify_updated(answer);
              return web::Response::json(answer);
            })),
            clock_options);

  return service;
}

}  // namespace strength_bench
