// The federation panel: the current competition contexts, the review package
// of one of them and the preview of an uploaded result table. The routes
// only read: they store nothing and never switch the live meet, and they
// export only the competition the chosen context names.
//
// Lock contract: the paths are exempt from the pipeline's state lock; the
// capture takes STATE_IO_LOCK once to copy the meet and builds the files
// after releasing it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>

#include "core/access/accounts.hpp"
#include "core/engine/competition_contexts.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/strength_bench_documents.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/model/values.hpp"
#include "core/store/state_file.hpp"
#include "flow/flow_services.hpp"
#include "results/federation_exchange.hpp"
#include "results/online_results.hpp"
#include "results/results.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"
#include "util/settings.hpp"
#include "util/text.hpp"
#include "web/app.hpp"
#include "web/body_spool.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"
#include "web/http_internal.hpp"
#include "web/session.hpp"

namespace results::federation {
namespace {

// Used both by session_refusal and by the core login guard in guarded(). The guard label
// "login:admin,executive,secretary" spells the same three roles by hand, so a change here has to
// be made there too.
const std::vector<std::string> ROLES{"admin", "secretary", "executive"};
// The purpose label of the panel nonce.
constexpr std::string_view NONCE_PURPOSE = "rakto-federation-panel:";
constexpr const char* NONCE_HEADER = "X-RAKTO-Federation-Nonce";
// 2 * 1024 * 1024 bytes, the "2 MiB" named in preview()'s refusal text.
constexpr std::size_t kFileLimit = 2'097'152;
// 2,162,688 bytes: the file limit plus 64 KiB for the boundaries, part headers and the two text
// fields. The preview route and preview() itself both apply it.
constexpr std::size_t kRequestLimit = kFileLimit + 65'536;
constexpr const char* kRequestTooLarge = "Upload exceeds the request limit.";
constexpr std::size_t kFieldBytes = 131'072;
// One more than the three parts a valid form has: format, sport and file.
constexpr std::size_t kMaxParts = 4;

constexpr const char* kForeignOrigin = "Open this panel from the server's own origin.";
constexpr const char* kNonceRefused = "Reload the panel and retry with its session nonce.";
constexpr const char* kNoContexts = "Competition context service is unavailable.";
constexpr const char* kCompetitionChanged = "Competition changed; reload contexts.";
constexpr const char* kRosterChanged = "Result roster changed; reload contexts.";

// Throws, so code after a failed check may rely on it, for example by dereferencing the optional
// just tested. The answered() wrapper turns the exception into a JSON error with this status.
[[noreturn]] void refuse(const std::string& text, int status = 400) { throw FederationRouteError(text, status); }

web::Response answer(const Json& body, int status = 200) { return web::Response::json(body, status); }

// Every answer of the panel, its refusals before a body too: never cached,
// never sniffed, no referrer.
void add_panel_headers(web::Response& response) {
  // The contexts answer carries the session's panel nonce, so it must not stay in a cache.
  response.headers.set("Cache-Control", "no-store");
  response.headers.set("Referrer-Policy", "no-referrer");
  response.headers.set("X-Content-Type-Options", "nosniff");
}

// Demands the exact length and lower-case digits; "AB" fails where "ab" passes. The panel uses it
// with length 64, for context ids and for the nonce.
bool lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A configured origin: http or https, a host, an optional port 1-65535,
// nothing else; nullopt when it is not one.
std::optional<std::string> configured_origin(std::string value) {
  while (!value.empty() && value.back() == '/') value.pop_back();
  const std::size_t separator = value.find("://");
  if (separator == std::string::npos) return std::nullopt;
  const std::string scheme = value.substr(0, separator);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  const std::string authority = value.substr(separator + 3);
  // Refuses a path, query, fragment, user info, space or backslash, since an Origin header holds
  // only scheme, host and port.
  if (authority.empty() || authority.find_first_of("/?#@ \\") != std::string::npos) return std::nullopt;
  std::string host = authority;
  std::string port;
  // A bracketed IPv6 host contains colons of its own, so the port may only be looked for after the
  // closing bracket. "[::1]:8443" gives host "[::1]" and port "8443"; a close index of 1 means
  // empty brackets.
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos || close == 1) return std::nullopt;
    host = authority.substr(0, close + 1);
    const std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else if (const std::size_t colon = authority.find(':'); colon != std::string::npos) {
    // The split is at the first colon, which also turns away IPv6 without brackets: "::1" leaves
    // an empty host, and "fe80::1" leaves the port ":1", which fails the digit check.
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  if (!port.empty()) {
    // The length and digit tests come before std::stoi, which would throw on other text or on a
    // number too large for int. Five digits give at most 99999, and the range check below cuts
    // that to 65535.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    const int number = std::stoi(port);
    if (number < 1 || number > 65535) return std::nullopt;
  }
  // Apart from the trailing slashes the text is returned as configured. Letter case and port are
  // not normalized, and the callers compare it exactly with the Origin header.
  return value;
}

// The origin the panel must come from: the configured public origin, else
// the scheme and Host header the request reached the server with.
std::string trusted_origin(const web::Request& request) {
  // The federation setting wins over the join setting, which is read only when the first is blank.
  std::string setting = util::env_trimmed("RAKTO_FEDERATION_PUBLIC_ORIGIN");
  if (setting.empty()) setting = util::env_trimmed("RAKTO_JOIN_PUBLIC_ORIGIN");
  if (!setting.empty()) {
    auto origin = configured_origin(setting);
    // An unusable setting is refused with 503 and does not fall back to the Host header, so a
    // typing error in the configuration cannot silently change which origin is accepted.
    if (!origin) refuse("Configured public origin is invalid.", 503);
    return *origin;
  }
  const auto host = request.headers.get("Host");
  if (host && !util::trim_text(*host).empty()) return request.scheme + "://" + util::trim_text(*host);
  return request.own_origin();
}

class FederationRoutes {
 public:
  explicit FederationRoutes(core::Engine& engine) : engine_(engine) {}

  // The panel nonce of this login: HMAC-SHA256 with the session key over
  // the purpose label and the session's operations nonce.
  std::string panel_nonce(web::Request& request) const {
    // The operations nonce lives in the session, so every request of one login derives the same
    // panel nonce. A session without one gets it here, and it must be stored or the next request
    // would compute a different value.
    nlohmann::json operations = request.session.get("operations_nonce");
    if (operations.is_null()) {
      operations = util::token_hex(16);
      request.session.set("operations_nonce", operations);
    }
    const auto codec = engine_.app().session_codec();
    if (!operations.is_string() || !codec || codec->signing_key().empty()) refuse("Reload the operator session.", 403);
    // The label in front keeps this value distinct from other HMACs made with the same session
    // key. The result is 64 lower-case hex digits, the shape nonce_refusal checks for.
    return util::hmac_sha256_hex(codec->signing_key(), std::string(NONCE_PURPOSE) + operations.get<std::string>());
  }

  // The panel's own guards in their order: the session, the origin and, for
  // a POST, the nonce header. Each reads the request's headers and signed
  // session only, so they run before an upload's body is read too.
  std::optional<web::Response> panel_refusal(web::Request& request) const {
    // The first refusal wins, so a visitor who is not logged in gets the 401 whatever the origin
    // is. GET requests stop after the origin check and need no nonce.
    if (auto refusal = session_refusal(request)) return refusal;
    if (auto refusal = origin_refusal(request)) return refusal;
    if (request.method == "POST") return nonce_refusal(request);
    return std::nullopt;
  }

  static std::optional<web::Response> session_refusal(const web::Request& request) {
    // The comparison is with a JSON true, so an absent value or the string "true" does not count
    // as logged in. Not being logged in gives 401, while a login with another role gives 403.
    if (request.session.get("logged_in") != true) return answer(Json{{"error", "Login required."}}, 401);
    const std::string role = request.session.get_string("role");
    if (std::find(ROLES.begin(), ROLES.end(), role) == ROLES.end()) {
      return answer(Json{{"error", "Insufficient privileges."}}, 403);
    }
    return std::nullopt;
  }

  static std::optional<web::Response> origin_refusal(const web::Request& request) {
    const auto origin = request.headers.get("Origin");
    // Browsers usually leave Origin out of plain GET requests, so a missing Origin is accepted
    // here. Sec-Fetch-Site then still shows a request started from another site.
    const std::string fetch_site = util::ascii_lower(util::trim_text(request.headers.get("Sec-Fetch-Site").value_or("")));
    // trusted_origin() is only evaluated when an Origin header was sent. A GET without one
    // therefore does not meet the 503 for an invalid configured origin.
    if ((origin && *origin != trusted_origin(request)) || fetch_site == "cross-site") {
      return answer(Json{{"error", kForeignOrigin}}, 403);
    }
    return std::nullopt;
  }

  std::optional<web::Response> nonce_refusal(web::Request& request) const {
    const std::string trusted = trusted_origin(request);  // a POST needs it, with or without an Origin
    const auto origin = request.headers.get("Origin");
    const std::string sent = request.headers.get(NONCE_HEADER).value_or("");
    // Stricter than origin_refusal: a POST without an Origin header is refused. The shape of the
    // nonce is tested before any HMAC is computed.
    if (!origin || *origin != trusted || !lower_hex(sent, 64)) {
      return answer(Json{{"error", kNonceRefused}}, 403);
    }
    // The comparison takes constant time so that its duration does not tell how many leading
    // characters were right. If the session had no operations nonce, panel_nonce creates one now,
    // the sent value cannot match it, and the panel has to load its contexts again.
    if (!util::constant_time_equals(sent, panel_nonce(request))) return answer(Json{{"error", kNonceRefused}}, 403);
    return std::nullopt;
  }

  // The panel's refusals and failures in its own form, with its headers.
  static web::Handler answered(web::Handler handler) {
    // The handler is moved into the returned closure, which may run many times. Exceptions of
    // types not listed below pass through to the caller.
    return [handler = std::move(handler)](web::Request& request) {
      web::Response response;
      try {
        response = handler(request);
      } catch (const FederationRouteError& error) {
        // Route errors and domain errors bring their own status; the export and compatibility
        // errors below are answered with 400.
        response = answer(Json{{"error", error.what()}}, error.status());
      } catch (const FederationExportError& error) {
        response = answer(Json{{"error", error.what()}}, 400);
      } catch (const CompatibilityError& error) {
        response = answer(Json{{"error", error.what()}}, 400);
      } catch (const web::DomainError& error) {
        // The login guard's, the join service's and the strength-bench store's refusals.
        response = answer(Json{{"error", error.message()}}, error.status());
      }
      // Reached after a normal answer and after a caught refusal alike, so both carry the headers.
      add_panel_headers(response);
      return response;
    };
  }

  // The panel's own guards in their order, before the body and again before
  // the handler, then the core's login guard.
  web::Guarded guarded(web::Handler handler, bool post) {
    // The session's check names the roles as the login guard does.
    web::Guard panel = web::Guard("login:admin,executive,secretary", [](web::Request& request) -> web::CheckResult {
                         // The panel's session check comes before login_proof, so an ordinary
                         // login or role failure is answered with the panel's own JSON text.
                         if (auto refusal = session_refusal(request)) return refusal;
                         return core::login_proof(request);
                       }).then(web::Guard("origin", origin_refusal));
    if (post) {
      // The guards capture a plain `this`. The handlers made in register_federation_routes own a
      // shared pointer to the same object, which keeps it alive as long as the routes hold them.
      panel = std::move(panel).then(
          web::Guard("nonce", [this](web::Request& request) -> web::CheckResult { return nonce_refusal(request); }));
    }
    // The second run of the checks sees the same headers and succeeds with the same nonce, because
    // checking a nonce does not use it up.
    web::Guarded inner = web::around(core::login_required(std::move(handler), ROLES),
                                     [this](web::Request& request, const web::Handler& login_then_handler) {
                                       if (auto refusal = panel_refusal(request)) return std::move(*refusal);
                                       return login_then_handler(request);
                                     });
    return web::answered_by(answered, web::guarded(std::move(panel), std::move(inner)));
  }

  web::Response contexts(web::Request& request) {
    auto service = engine_.service<core::CompetitionContextsService>(core::SERVICE_COMPETITION_CONTEXTS);
    // Both the service and its callback may be missing; either case is answered with 503 before
    // the callback is called.
    if (!service || !service->public_contexts) refuse(kNoContexts, 503);
    Json list = Json::array();
    for (Json& context : service->public_contexts()) list.push_back(std::move(context));
    // The nonce returned here is the one the page must send back in X-RAKTO-Federation-Nonce to
    // use the preview. The formats are those export_package accepts; an upload may only be html or
    // csv.
    return answer(Json{{"contexts", std::move(list)},
                       {"nonce", panel_nonce(request)},
                       {"formats", Json::array({"zip", "csv", "xlsx", "html", "json"})}});
  }

  web::Response preview(web::Request& request) {
    // The declared length is checked before a byte of the body is read. A request that declares
    // none is refused with the same 413.
    const auto declared = request.declared_length();
    if (!declared || *declared > kRequestLimit) refuse(kRequestTooLarge, 413);
    const std::string type = util::ascii_lower(request.headers.get("Content-Type").value_or(""));
    if (!type.starts_with("multipart/form-data")) refuse("Use a multipart HTML or CSV file upload.", 415);
    web::detail::FormData form;
    try {
      web::read_streamed_body(request, kRequestLimit);
      // The boundary is taken from the original header, not from the lower-cased `type`, because
      // boundaries are case-sensitive. The dereference holds because the type check above only
      // passes when the header is present.
      const auto boundary = web::detail::header_param(*request.headers.get("Content-Type"), "boundary");
      if (!boundary || boundary->empty()) refuse("Malformed upload.");
      web::detail::MultipartLimits limits;
      limits.max_parts = kMaxParts;
      form = web::detail::parse_multipart(request.body, *boundary, limits);
    } catch (const web::HttpError& error) {
      // A size error keeps its 413; every other HTTP error from reading or parsing becomes 400
      // with one common text.
      refuse(error.status() == 413 ? "Upload exceeds the size limit." : "Malformed upload.", error.status() == 413 ? 413 : 400);
    }
    std::size_t field_bytes = 0;
    // Field names count along with their values: format=csv with sport=PL is 6 + 3 + 5 + 2 = 16
    // bytes. File content is not included.
    for (const auto& [name, value] : form.fields) field_bytes += name.size() + value.size();
    if (field_bytes > kFieldBytes) refuse("Upload exceeds the size limit.", 413);
    std::set<std::string> names;
    for (const auto& [name, value] : form.fields) names.insert(name);
    // The count and the set are both needed. Two fields named "format" pass the count of two, but
    // the set then holds a single name and the form is refused.
    if (form.fields.size() != 2 || names != std::set<std::string>{"format", "sport"} || form.files.size() != 1 ||
        form.files[0].field_name != "file") {
      refuse("Supply one file, one format and one sport.");
    }
    std::string format;
    std::string sport;
    // Only the two expected names are left after the check above, so whatever is not "format" must
    // be "sport".
    for (const auto& [name, value] : form.fields) (name == "format" ? format : sport) = value;
    static const std::set<std::string> sports{"PL", "BP", "MB", "RB"};
    // The match is exact: format in lower case, sport in upper case. The operator's choice
    // decides, and neither is derived from the file name or content type.
    if ((format != "html" && format != "csv") || !sports.contains(sport)) {
      refuse("Explicit HTML/CSV format and PL/BP/MB/RB sport are required.");
    }
    const std::string& bytes = form.files[0].data;
    // Needed besides the request limit, which is 65,536 bytes larger: a file slightly over 2 MiB
    // can still fit in an accepted request.
    if (bytes.size() > kFileLimit) refuse("File exceeds the 2 MiB limit.", 413);
    return answer(preview_archive(bytes, format, sport, "manual upload", form.files[0].content_type));
  }

  web::Response export_package(web::Request& request) {
    std::set<std::string> seen;
    std::string context_id;
    std::string format = "zip";
    for (const auto& [name, value] : request.query_items()) {
      // Each parameter may appear once. The insert fails on a repeated name, so
      // "format=csv&format=zip" is refused instead of the last value winning.
      if ((name != "context_id" && name != "format") || !seen.insert(name).second) {
        refuse("Unsupported or duplicate export parameter.");
      }
      (name == "context_id" ? context_id : format) = value;
    }
    static const std::set<std::string> formats{"zip", "csv", "xlsx", "html", "json"};
    if (!formats.contains(format)) refuse("Choose zip, csv, xlsx, html or json.");
    // The format has been validated by now, so a bad one never costs a capture or the state lock.
    // A missing context_id arrives here empty and is refused by the capture's first check.
    const Json snapshot = capture_federation_snapshot(context_id);

    std::string name;
    std::string type;
    std::string bytes;
    // JSON delivers the normalized snapshot itself, without building a review package.
    if (format == "json") {
      name = "federation-preview.json";
      type = "application/json";
      bytes = util::dump_spaced_ascii(normalize_submission_snapshot(snapshot));
    } else {
      // The zip bundles three files, while a single format has only its own file built.
      const std::vector<std::string> parts = format == "zip" ? std::vector<std::string>{"csv", "xlsx", "html"}
                                                             : std::vector<std::string>{format};
      const ReviewPackage package = build_submission_package(snapshot, parts);
      if (format == "zip") {
        name = "federation-review.zip";
        bytes = package_zip(package);
      } else {
        name = "results." + format;
        // The name must be the one build_submission_package gives the file: format "csv" looks up
        // "results.csv".
        bytes = *package.file(name);
      }
      type = mime_type(format);
    }
    web::Response response = web::Response::text(std::move(bytes), 200, type);
    response.headers.set("Content-Disposition", web::attachment_header(name));
    return response;
  }

  // The detached result data of the context: the meet copied in one piece
  // under the lock and converted after it, a strength-bench competition read
  // through its store.
  Json capture_federation_snapshot(const std::string& context_id) {
    if (!lower_hex(context_id, 64)) refuse("Select a current competition context.");
    auto service = engine_.service<core::CompetitionContextsService>(core::SERVICE_COMPETITION_CONTEXTS);
    if (!service || !service->public_context) refuse(kNoContexts, 503);
    // This first lookup runs before the state lock is taken and serves to choose the path by
    // sport. MB and RB leave through the strength-bench store and do not take STATE_IO_LOCK in
    // this method.
    const std::optional<Json> listed = online_results::listed_context(engine_, context_id);
    if (!listed) refuse(std::string(core::COMPETITION_CONTEXT_CHANGED), 409);
    const std::string listed_sport = listed->value("sport", std::string());
    const auto listed_code = sport_code(listed_sport);
    if (!listed_code) refuse(kCompetitionChanged, 409);
    if (*listed_code == "MB" || *listed_code == "RB") return capture_strength_bench(*listed, *listed_code);

    // Declared outside the locked block so that the copies outlive the lock and the conversion can
    // run without it.
    Json results_snapshot;
    std::map<std::string, LifterDetail> details;
    Json block;
    std::string sport_code_text;
    {
    std::lock_guard lock(core::STATE_IO_LOCK);
    // The context is looked up again because the meet may have been changed or switched between
    // the first lookup and the lock. From here to the end of the block the check and the copy see
    // the same state.
    const auto context = service->public_context(context_id);
    if (!context) refuse(std::string(core::COMPETITION_CONTEXT_CHANGED), 409);
    const std::string context_sport = context->value("sport", std::string());
    const auto sport = sport_code(context_sport);
    if (!sport || (*sport != "PL" && *sport != "BP")) refuse(kCompetitionChanged, 409);

    const Json info = core::state().COMPETITION_INFO;
    // Blank settings are compared by their fallback: a meet without a name matches a context named
    // "RAKTO", and one without a type counts as "powerlifting".
    const auto info_text = [&](const char* key, const std::string& fallback) {
      std::string value = util::trim_text(core::json_field_text(info, key));
      return value.empty() ? fallback : value;
    };
    const Json& competition = (*context)["competition"];
    const std::string state_name = core::json_field_text(info, "state_filename");
    // State file, name, date and type must all agree with the chosen context. One difference gives
    // 409, so results of another meet cannot be exported under this context.
    if (competition.value("id", std::string()) !=
            core::normalize_json_filename(state_name.empty() ? "state.json" : state_name, "state.json") ||
        competition.value("name", std::string()) != info_text("name", "RAKTO") ||
        competition.value("date", std::string()) != info_text("date", "") ||
        context_sport != info_text("competition_type", "powerlifting")) {
      refuse(kCompetitionChanged, 409);
    }
    SnapshotOptions options;
    options.status_filter = "official_only";
    results_snapshot = build_results_snapshot(options);
    const auto& competitors = core::state().COMPETITORS;
    // Each result row needs its live competitor. One missing entry refuses the whole export with
    // 409 instead of leaving a lifter out, and the lock is released as the exception leaves the
    // block.
    for (const Json& row : results_snapshot["flat_results"]) {
      const std::string id = row.value("id", std::string());
      auto found = competitors.find(id);
      if (found == competitors.end()) refuse(kRosterChanged, 409);
      // Has to happen under the lock, because lifter_detail_of reads the category table of the
      // live state.
      details.emplace(id, lifter_detail_of(found->second));
    }
    // These texts are taken as stored, without the trimming and fallbacks of info_text, which
    // serve only the comparison above.
    block = Json{{"name", core::json_field_text(info, "name")},
                     {"date", core::json_field_text(info, "date")},
                     {"location", core::json_field_text(info, "location")},
                     {"organizer", core::json_field_text(info, "organizer")},
                     {"sport", *sport},
                     {"phase", flow::normalized_competition_phase()},
                     {"generated_at", results_snapshot["generated_at"]}};
    sport_code_text = *sport;
    }
    // The lock is released: the adapter works on the copies.
    return snapshot_from_powerlifting(results_snapshot, details, sport_code_text, block);
  }

  // The selected strength-bench competition, when it is still the one the
  // context names, and its ranked results.
  Json capture_strength_bench(const Json& context, const std::string& sport) {
    auto documents = engine_.service<core::StrengthBenchDocumentsService>(core::SERVICE_STRENGTH_BENCH_DOCUMENTS);
    if (!documents) refuse("TELK snapshot service is unavailable.", 503);
    // The workspace is read once; the selection and the ranked view below both come from this copy
    // and so describe the same moment.
    const Json workspace = documents->read();
    const Json* competitions = core::json_field(workspace, "competitions");
    const std::string active = core::json_field_text(workspace, "active_id");
    // Stays null when there is no competition table, no active id or no entry under that id. All
    // three end in the 409 below.
    const Json* selected = competitions != nullptr && !active.empty() ? core::json_field(*competitions, active.c_str())
                                                                      : nullptr;
    const Json named = context.value("competition", Json::object());
    if (selected == nullptr) refuse(kCompetitionChanged, 409);
    for (const char* key : {"id", "name", "date"}) {
      if (core::json_field_text(*selected, key) != core::json_field_text(named, key)) refuse(kCompetitionChanged, 409);
    }
    // sport_code yields an optional, so a discipline it does not know also compares unequal and is
    // refused.
    if (sport_code(core::json_field_text(*selected, "discipline")) != sport) {
      refuse("Competition sport changed; reload contexts.", 409);
    }
    const Json view = documents->public_view(workspace);
    const Json* shown = core::json_field(view, "competition");
    // The results come from the public view, while the competition data passed on is the stored
    // entry. A view without results gives an empty list, not a refusal.
    const Json* results = shown != nullptr ? core::json_field(*shown, "results") : nullptr;
    return snapshot_from_strength_bench(*selected, results != nullptr ? *results : Json::array());
  }

 private:
  // Held by reference: the engine must outlive the registered routes.
  core::Engine& engine_;
};

// A skipped attempt is "pass" whatever its lights say. Otherwise exactly three known lights are
// needed, and an unknown light value or a smaller number leaves the attempt "pending".
std::string attempt_status(const LifterDetail& detail, std::size_t lift, std::size_t attempt) {
  if (detail.skipped[lift][attempt]) return "pass";
  const auto& lights = detail.lights[lift][attempt];
  if (lights.size() != 3) return "pending";
  int good = 0;
  for (const Json& light : lights) {
    if (light == "good") {
      ++good;
    } else if (light != "red" && light != "red+blue" && light != "red+yellow") {
      return "pending";
    }
  }
  // The majority decides: good, good, red counts 2 and is "good"; good, red, red+blue counts 1 and
  // is "bad".
  return good >= 2 ? "good" : "bad";
}

// A weight or result of the meet as the review package carries it: a
// computed sum such as 300.00000000000006 would fail the package's number
// rule (at most six decimals) and refuse the whole export, so fractional
// values are written with at most six decimals, trailing zeros dropped.
Json decimal_value(const Json& value) {
  // Integers, strings and null pass unchanged, and so do non-finite numbers. Only finite
  // floating-point values are rewritten, and they come back as JSON strings.
  if (!value.is_number_float()) return value;
  const double number = value.get<double>();
  if (!std::isfinite(number)) return value;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.6f", number);
  std::string text = buffer;
  while (text.size() > 2 && text.back() == '0' && text[text.size() - 2] != '.') text.pop_back();
  // The trimming keeps one digit after the point: 300.00000000000006 becomes "300.000000" and then
  // "300.0", and 82.5 ends as "82.5".
  return text;
}

// Returns the first of the two fields that holds a non-empty string, or null when neither does,
// which lets each caller choose its own substitute.
Json text_or(const Json& row, const char* first, const char* second) {
  for (const char* key : {first, second}) {
    const Json* value = core::json_field(row, key);
    if (value != nullptr && value->is_string() && !value->get_ref<const std::string&>().empty()) return *value;
  }
  return Json();
}

}  // namespace

// Reads the live category table, so the caller must hold STATE_IO_LOCK. The returned detail holds
// what the conversion needs after the lock is gone. A competitor whose category is unknown keeps
// the default age and weight class.
LifterDetail lifter_detail_of(const core::Competitor& competitor) {
  LifterDetail detail;
  detail.birth_year = competitor.birth_year ? Json(*competitor.birth_year) : Json();
  detail.withdrawn = competitor.withdrawn;
  detail.is_absent = competitor.is_absent;
  const auto& categories = core::state().CATEGORIES;
  auto category = categories.find(competitor.category_id);
  if (category != categories.end()) {
    detail.age_class = core::json_field_text(category->second, "age_class");
    // Categories made by hand carry only `weight_limit`.
    for (const char* key : {"weight_class", "weight_class_kg", "weight_limit"}) {
      const Json* value = core::json_field(category->second, key);
      if (value != nullptr && !value->is_null()) {
        // The first key with a non-null value wins, so weight_limit only counts when neither of
        // the other two is set.
        detail.weight_class = *value;
        break;
      }
    }
  }
  for (core::Lift lift : core::LIFTS) {
    const std::size_t l = core::lift_index(lift);
    for (std::size_t a = 0; a < 3; ++a) {
      const auto& weight = competitor.attempts[l][a];
      detail.loads[l][a] = weight ? core::number_to_json(*weight) : Json();
      for (const auto& light : competitor.decisions[l][a]) {
        // Lights not yet given are dropped and the list becomes shorter than three, which
        // attempt_status reads as "pending". The position of a light is lost, but only the count
        // of good ones matters there.
        if (light) detail.lights[l][a].emplace_back(*light);
      }
      detail.skipped[l][a] = competitor.skipped_attempts[l][a];
    }
  }
  return detail;
}


// Works only on its arguments and needs no lock. `details` must hold every lifter whose row is
// kept; a missing one refuses the whole conversion with 409.
Json snapshot_from_powerlifting(const Json& results_snapshot, const std::map<std::string, LifterDetail>& details,
                                std::string_view sport, const Json& competition) {
  Json rows = Json::array();
  const Json* flat = core::json_field(results_snapshot, "flat_results");
  if (flat == nullptr || !flat->is_array()) return Json{{"competition", competition}, {"results", rows}};
  for (const Json& entry : *flat) {
    const std::string mode = entry.value("competition_mode", std::string());
    // The sport is read from the end of the mode name. A mode with neither suffix gives an empty
    // sport and its row is skipped, as are rows of the other sport; a row without an is_official
    // flag counts as official.
    const std::string row_sport = mode.ends_with("_bp") ? "BP" : mode.ends_with("_pl") ? "PL" : "";
    if (row_sport != sport || entry.value("is_official", true) == false) continue;
    auto found = details.find(entry.value("id", std::string()));
    if (found == details.end()) refuse(kRosterChanged, 409);
    const LifterDetail& detail = found->second;

    Json attempts = Json::array();
    bool complete = true;
    bool every_lift_good = true;
    // The bench press has index 1, so a BP row lists three attempts and a PL row nine.
    const std::vector<std::size_t> lifts = sport == "BP" ? std::vector<std::size_t>{1} : std::vector<std::size_t>{0, 1, 2};
    for (std::size_t lift : lifts) {
      bool lift_good = false;
      for (std::size_t a = 0; a < 3; ++a) {
        const std::string status = attempt_status(detail, lift, a);
        // A skipped attempt counts as finished; only "pending" keeps the row incomplete.
        complete = complete && status != "pending";
        lift_good = lift_good || status == "good";
        attempts.push_back(Json{{"lift", core::LIFT_KEYS[lift]},
                                {"number", a + 1},
                                {"load", decimal_value(detail.loads[lift][a])},
                                {"status", status}});
      }
      every_lift_good = every_lift_good && lift_good;
    }
    // A row is "result" when all attempts are settled and each lift has a good one, and
    // "provisional" when each lift has a good one but attempts are still open. With good squats
    // and benches but three failed deadlifts it starts as "pending" and the next line makes it
    // "no_result".
    std::string status = complete && every_lift_good ? "result" : every_lift_good ? "provisional" : "pending";
    if (complete && !every_lift_good) status = "no_result";
    if (detail.withdrawn) status = "withdrawn";
    // The order sets the priority: absence overrides withdrawal, and both override what the
    // attempts say.
    if (detail.is_absent) status = "dns";
    const Json* result_value = core::json_field(entry, "result_value");
    const bool result_nonzero = result_value != nullptr && result_value->is_number() && result_value->get<double>() != 0.0;
    // The attempts say no result, yet the result table holds a nonzero value. The row is marked
    // for a person to look at, and neither side is corrected.
    if (status == "no_result" && result_nonzero) status = "requires_review";

    Json category = text_or(entry, "category_full_name", "category_label");
    // The category id is the last resort when the row has neither a full name nor a label.
    if (category.is_null()) category = entry.value("category_id", std::string());
    const Json* body_weight = core::json_field(entry, "body_weight");
    // A missing, zero or negative body weight is exported as null, so it cannot be taken for a
    // measured weight.
    const bool weighed = body_weight != nullptr && body_weight->is_number() && body_weight->get<double>() > 0.0;
    Json row;
    row["name"] = entry.value("name", std::string());
    row["birth_year"] = detail.birth_year;
    row["gender"] = entry.value("gender", std::string());
    row["category"] = category;
    row["age_class"] = detail.age_class;
    row["weight_class"] = detail.weight_class;
    row["hometown"] = detail.hometown;
    Json club = text_or(entry, "club_full_name", "club_name");
    row["club"] = club.is_null() ? Json("") : club;
    row["bodyweight"] = weighed ? decimal_value(*body_weight) : Json();
    row["rank"] = entry.contains("place") ? entry["place"] : Json();
    row["result"] = result_value != nullptr ? decimal_value(*result_value) : Json();
    row["status"] = status;
    row["attempts"] = std::move(attempts);
    rows.push_back(std::move(row));
  }
  return Json{{"competition", competition}, {"results", std::move(rows)}};
}

void register_federation_routes(core::Engine& engine) {
  web::App& app = engine.app();
  // A second registration on the same app throws std::logic_error before any route is added.
  if (app.has_endpoint("federation_contexts")) throw std::logic_error("Federation routes are already registered.");
  // Each handler below copies this pointer, so the object lives on after this function returns.
  auto routes = std::make_shared<FederationRoutes>(engine);
  web::RouteGroup& group = app.group("federation", "/api/federation");
  // answered() sets the same headers itself; this hook is for answers of the group that do not
  // come through it.
  group.after_request([](web::Request&, web::Response& response) { add_panel_headers(response); });
  // No nonce is asked for here, because this answer is where the page first gets it.
  group.route("GET", "/contexts",
              routes->guarded([routes](web::Request& request) { return routes->contexts(request); }, false),
              {.endpoint = "federation_contexts"});
  // The body is left unread until preview() fetches it, which lets the guards refuse an upload
  // first. The limit and its text are the ones preview() uses, so both places answer alike.
  group.route("POST", "/preview",
              routes->guarded([routes](web::Request& request) { return routes->preview(request); }, true),
              {.endpoint = "federation_preview", .body_limit = kRequestLimit, .streamed_body = true,
               .requires_length = true, .too_large_text = kRequestTooLarge});
  group.route("GET", "/export",
              routes->guarded([routes](web::Request& request) { return routes->export_package(request); }, false),
              {.endpoint = "federation_export"});
}

}  // namespace results::federation

namespace results {

// The inner call must stay qualified; without `federation::` it would find this function and call
// itself.
void register_federation_routes(core::Engine& engine) { federation::register_federation_routes(engine); }

}  // namespace results
