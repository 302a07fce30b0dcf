/*
 * Web handlers for three outside sources, the club register, the federation's event calendar and
 * the sports licences, plus two normalisers that reduce untrusted JSON values to a known link form
 * and known keys. Each handler calls the reference library and turns its exceptions into refusals
 * with a fitting HTTP status. The three sync handlers give up the request's state lock while they
 * fetch and hold it again before they answer. The licence sync is the one that writes into the
 * competition state, so it checks afterwards that the competition is still the same. The routes
 * and the roles they need are bound at the end.
 */
#include "preparation/reference_routes.hpp"

#include <ctime>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/media/profile_media.hpp"
#include "core/model/globals.hpp"
#include "core/model/records.hpp"
#include "core/model/state.hpp"
#include "core/pipeline/request_pipeline.hpp"
#include "core/store/state_file.hpp"
#include "reference/club_registry.hpp"
#include "reference/event_calendar.hpp"
#include "reference/sources.hpp"
#include "reference/suomisport.hpp"
#include "util/html/html.hpp"
#include "util/http_client.hpp"
#include "util/time.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"

namespace preparation {

using Json = nlohmann::ordered_json;

// ---- normalisers ----------------------------------------------------------------------

std::string normalize_okpa_event_url(const Json& value) {
  // Cutting comes before every check, so the checks see exactly the text that is returned. A
  // longer link is shortened, not refused.
  const std::string link = core::cut_chars(core::trim_text(core::value_text(value)), 1000);
  // No blanks, control characters or backslashes: readers of a link disagree
  // on what such a link points to.
  for (unsigned char c : link) {
    // The byte is read as unsigned: in a signed char the bytes of non-ASCII letters would be
    // negative and fail the <= 0x20 test.
    if (c <= 0x20 || c == 0x7F || c == '\\') return "";
  }
  const auto separator = link.find("://");
  if (separator == std::string::npos || core::ascii_lower(link.substr(0, separator)) != "https") return "";
  const std::size_t authority_start = separator + 3;
  const std::size_t authority_end = link.find_first_of("/?#", authority_start);
  std::string authority = link.substr(authority_start, authority_end == std::string::npos ? std::string::npos
                                                                                          : authority_end - authority_start);
  // A user name in the link only disguises its host.
  if (authority.find('@') != std::string::npos) return "";
  // The port may only hold digits and is cut off for the host comparison below; the returned link
  // still carries it.
  if (const auto colon = authority.rfind(':'); colon != std::string::npos) {
    const std::string port = authority.substr(colon + 1);
    for (char c : port) {
      if (c < '0' || c > '9') return "";
    }
    authority.resize(colon);
  }
  // The whole host must match, so neither a subdomain nor a longer name that merely contains the
  // host passes.
  if (core::ascii_lower(authority) != reference::okpa_web_host()) return "";
  if (authority_end == std::string::npos) return "";
  const std::size_t path_end = link.find_first_of("?#", authority_end);
  const std::string path = link.substr(authority_end, path_end == std::string::npos ? std::string::npos
                                                                                   : path_end - authority_end);
  if (path.rfind("/tapahtuma/", 0) != 0) return "";
  return link;
}

Json normalize_okpa_event_details(const Json& value) {
  Json details = Json::object();
  if (!value.is_object()) return details;
  // Walking the fixed key list, not the input, drops unknown keys and gives the result the list's
  // order whatever order the input had.
  for (const char* key : OKPA_EVENT_DETAIL_KEYS) {
    const Json* raw = core::json_field(value, key);
    if (raw == nullptr) continue;
    std::string text = core::collapse_whitespace(core::value_text(*raw));
    if (text.empty()) continue;
    // The cut comes after the white space is collapsed, so runs of blanks don't use up the 2000
    // characters.
    details[key] = core::cut_chars(text, 2000);
  }
  return details;
}

namespace {

// Ends the request by throwing. Called inside a catch block it leaves the whole try statement,
// since the sibling catch clauses don't see an exception thrown from a handler.
[[noreturn]] void refuse(int status, const std::string& message, Json extra = Json::object()) {
  throw web::DomainError(status, message, std::move(extra));
}

std::string club_param(const web::Request& request) {
  auto it = request.route_params.find("club_name");
  return it == request.route_params.end() ? std::string() : it->second;
}

// ---- clubs -----------------------------------------------------------------------------

web::Response clubs_reference(web::Request&) { return web::Response::json(reference::list_clubs()); }

// Fetches the register without the state lock. The `io` object lives only in the try block, so the
// lock is back before a catch clause or the code after it runs. Faults of the outside source
// answer 502, rejected values and file system errors 400.
web::Response sync_clubs_reference(web::Request&) {
  Json result;
  try {
    auto io = core::release_request_state_lock_for_io();
    result = reference::sync_club_reference_online();
  } catch (const util::HttpError& error) {
    if (error.kind() == util::HttpFailure::timeout) {
      refuse(502, "OKPA:n jäsenseuraluettelon haku ei valmistunut aikarajassa. Rekisteri säilyi ennallaan.",
             Json{{"details", error.what()}});
    }
    refuse(502, "OKPA:n jäsenseuraluettelon verkkopäivitys epäonnistui.", Json{{"details", error.what()}});
  } catch (const util::HtmlTooComplex& error) {
    refuse(502, "OKPA:n jäsenseuraluettelon verkkopäivitys epäonnistui.", Json{{"details", error.what()}});
  } catch (const reference::ClubValueError& error) {
    refuse(400, error.what());
  } catch (const std::filesystem::filesystem_error& error) {
    refuse(400, error.what());
  }
  // The sync result's own fields are copied in first and "clubs" is set last, so the list in the
  // answer is the one read after the sync.
  Json answer{{"message", "ok"}};
  for (auto it = result.begin(); it != result.end(); ++it) answer[it.key()] = it.value();
  answer["clubs"] = reference::list_clubs();
  return web::Response::json(answer);
}

web::Response upload_club_logo(web::Request& request) {
  const std::vector<web::UploadedFile> files = request.files();
  // The pointer refers into `files`, which therefore has to live until the logo is stored.
  const web::UploadedFile* upload = core::find_upload(files, "file");
  if (upload == nullptr) refuse(400, "Logotiedosto puuttuu.");
  try {
    Json club = reference::store_club_logo(Json(club_param(request)), upload->data, upload->filename);
    return web::Response::json(Json{{"message", "ok"}, {"club", club}});
  } catch (const reference::ClubNotFoundError& error) {
    refuse(404, error.what());
  } catch (const reference::ClubValueError& error) {
    refuse(400, error.what());
  }
}

web::Response delete_club_logo(web::Request& request) {
  try {
    Json club = reference::reset_club_logo(Json(club_param(request)));
    return web::Response::json(Json{{"message", "ok"}, {"club", club}});
  } catch (const reference::ClubNotFoundError& error) {
    refuse(404, error.what());
  }
}

web::Response public_club_logo(web::Request& request) {
  auto logo = reference::logo_for_club(Json(club_param(request)));
  if (!logo) refuse(404, "Seuraa tai seuratunnusta ei löytynyt.");
  web::Response response = web::Response::file(logo->path.string(), logo->mime_type);
  // 86400 seconds are one day: a browser may go on showing a replaced logo from its cache for that
  // long.
  response.headers.set("Cache-Control", "public, max-age=86400");
  response.headers.set("X-Content-Type-Options", "nosniff");
  // A logo opened as a document of its own, such as an SVG, can run no script and load nothing
  // from outside under this policy; inline styles and data: images still work.
  response.headers.set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; img-src data:");
  response.headers.set("X-RAKTO-Club-Logo-Status", logo->status.empty() ? std::string("fallback") : logo->status);
  return response;
}

// ---- calendar -----------------------------------------------------------------------------

bool query_flag(const web::Request& request, const char* name) {
  // A missing parameter counts as "1", so a flag is on unless it is "0", "no" or "false" in any
  // letter case.
  const std::string value = core::ascii_lower(request.arg(name).value_or("1"));
  return value != "0" && value != "no" && value != "false";
}

web::Response okpa_calendar_reference(web::Request& request) {
  const Json calendar = reference::load_okpa_calendar(core::paths().DATA_DIR);
  return web::Response::json(reference::calendar_view(calendar, query_flag(request, "competitions_only"),
                                                      query_flag(request, "upcoming"), request.arg("q").value_or("")));
}

int local_year() {
  const std::time_t now = std::chrono::system_clock::to_time_t(util::clock().now());
  std::tm local{};
  ::localtime_r(&now, &local);
  // tm_year counts from 1900, so 126 means 2026. The year is that of the server's time zone, which
  // matters around New Year.
  return local.tm_year + 1900;
}

// Without dates in the body the range runs from 1 January of this year to the end of the next: in
// 2026 that is 2026-01-01 to 2027-12-31. A sync already running answers 409 with a code of its
// own, a failed one 502 together with the stored calendar, so the caller still has something to
// show.
web::Response sync_okpa_calendar_reference(web::Request& request) {
  Json body = request.json_object(/*empty_as_object=*/true);
  const int year = local_year();
  // Only a missing or null date takes the fallback; an empty text is passed on as it is.
  auto given = [&](const char* key, const std::string& fallback) {
    const Json* v = core::json_field(body, key);
    return v == nullptr || v->is_null() ? fallback : core::trim_text(core::value_text(*v));
  };
  const std::string start = given("start_date", std::to_string(year) + "-01-01");
  const std::string end = given("end_date", std::to_string(year + 1) + "-12-31");
  const std::filesystem::path data_dir = core::paths().DATA_DIR;
  Json calendar;
  try {
    auto io = core::release_request_state_lock_for_io();
    calendar = reference::sync_okpa_calendar(data_dir, start, end);
  } catch (const reference::OkpaCalendarBusy& error) {
    refuse(409, error.what(), Json{{"code", "sync_running"}});
  } catch (const reference::OkpaCalendarError& error) {
    refuse(502, error.what(),
           Json{{"cached_calendar", reference::calendar_view(reference::load_okpa_calendar(data_dir), true, true)}});
  }
  return web::Response::json(reference::calendar_view(calendar, true, true));
}

// ---- sports licences ----------------------------------------------------------------------------

web::Response suomisport_status(web::Request&) {
  // Held until the answer is built, because the pointers below refer into the live competition
  // info.
  std::lock_guard lock(core::STATE_IO_LOCK);
  const Json& info = core::state().COMPETITION_INFO;
  Json answer = reference::config_status(reference::load_suomisport_config(info));
  const Json* last_at = core::json_field(info, "suomisport_last_sync_at");
  const Json* summary = core::json_field(info, "suomisport_last_sync_summary");
  // Before the first sync neither key exists; the answer then has null for the time and an empty
  // map for the summary.
  answer["last_sync_at"] = last_at != nullptr ? *last_at : Json(nullptr);
  answer["last_sync_summary"] = summary != nullptr && !summary->is_null() ? *summary : Json::object();
  return web::Response::json(answer);
}

// Runs in three steps: note the competition and settings under the lock, fetch without it, then
// compare and apply under it again. Anything needed for the comparison must be copied before the
// lock is given up.
web::Response suomisport_sync_current_competition(web::Request&) {
  // The request holds the state lock from the pipeline here.
  const std::int64_t epoch = core::COMPETITION_OPERATION_EPOCH.load();
  const std::string state_file = core::get_state_file().string();
  const reference::SuomisportConfig config = reference::load_suomisport_config(core::state().COMPETITION_INFO);
  // Incomplete settings are refused before any network call, with the status that shows what is
  // configured.
  if (!reference::ready_for_sync(config)) {
    refuse(400, "Suomisport-synkkaa varten puuttuu asetuksia tai ymparistomuuttujia.",
           Json{{"status", reference::config_status(config)}});
  }

  std::vector<Json> rows;
  try {
    reference::SuomisportClient client(config);
    auto io = core::release_request_state_lock_for_io();
    rows = client.fetch_user_licences_for_sport();
  } catch (const std::exception& error) {
    refuse(502, std::string("Suomisport-haku epaonnistui: ") + error.what());
  }

  // The lock is held again: apply only to the competition the rows were
  // fetched for, with the same settings.
  auto& state = core::state();
  // While the lock was free another request may have opened a different competition or changed the
  // settings. A difference in the epoch, the state file or the settings discards the fetched rows
  // before anything is written.
  if (core::COMPETITION_OPERATION_EPOCH.load() != epoch || core::get_state_file().string() != state_file ||
      !(reference::load_suomisport_config(state.COMPETITION_INFO) == config)) {
    refuse(409, "Kilpailu vaihtui Suomisport-haun aikana. Synkronointia ei sovellettu.",
           Json{{"code", "competition_changed"}});
  }
  Json registrations = reference::sync_entities_with_user_licences(state.REGISTRATIONS, rows,
                                                                   config.antidoping_param_keyword);
  Json competitors = reference::sync_entities_with_user_licences(state.COMPETITORS, rows,
                                                                 config.antidoping_param_keyword);
  Json summary{{"user_licence_rows", rows.size()}, {"registrations", registrations}, {"competitors", competitors}};
  const std::string synced_at = util::current_iso_timestamp();
  // Time and summary are set before the save, so they are stored together with the updated
  // entries.
  state.COMPETITION_INFO["suomisport_last_sync_at"] = synced_at;
  state.COMPETITION_INFO["suomisport_last_sync_summary"] = summary;
  core::save_state();
  return web::Response::json(Json{{"message", "ok"}, {"synced_at", synced_at}, {"summary", summary}});
}

}  // namespace

void register_reference_routes(web::App& app) {
  using core::login_required;
  // The licence routes take `managers`, which leaves out the secretary; the club and calendar
  // changes take `staff`.
  const std::vector<std::string> staff{"admin", "secretary", "executive"};
  const std::vector<std::string> managers{"admin", "executive"};
  app.route("GET", "/api/clubs", login_required(clubs_reference), {"clubs_reference"});
  app.route("POST", "/api/clubs/sync", login_required(sync_clubs_reference, staff), {"sync_clubs_reference"});
  // The body limit covers the whole upload request, so it allows 1048576 bytes (1 MiB) beyond the
  // largest logo for the form data around the file.
  app.route("POST", "/api/clubs/<path:club_name>/logo", login_required(upload_club_logo, staff),
            {.endpoint = "upload_club_logo", .body_limit = reference::MAX_CLUB_LOGO_BYTES + 1048576,
             .too_large_text = std::string(reference::CLUB_LOGO_TOO_LARGE_MESSAGE)});
  app.route("DELETE", "/api/clubs/<path:club_name>/logo", login_required(delete_club_logo, staff),
            {"delete_club_logo"});
  app.route("GET", "/api/public/clubs/<path:club_name>/logo",
            web::unguarded("a club's logo, shown on the displays", public_club_logo), {"public_club_logo"});
  app.route("GET", "/api/okpa/calendar", login_required(okpa_calendar_reference), {"okpa_calendar_reference"});
  app.route("POST", "/api/okpa/calendar/sync", login_required(sync_okpa_calendar_reference, staff),
            {"sync_okpa_calendar_reference"});
  app.route("GET", "/api/suomisport/status", login_required(suomisport_status, managers), {"suomisport_status"});
  app.route("POST", "/api/suomisport/sync_current_competition",
            login_required(suomisport_sync_current_competition, managers), {"suomisport_sync_current_competition"});
}

}  // namespace preparation
