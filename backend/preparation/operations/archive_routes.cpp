// Read-only archives of past competitions: Brovix XML files uploaded by the
// secretary and the federation's published result pages, each imported in
// two steps (a preview, then a confirmation that writes a new archive file),
// and the archive list and read for the archive browser.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/engine/engine.hpp"
#include "core/media/profile_media.hpp"
#include "core/model/defaults.hpp"
#include "core/model/globals.hpp"
#include "core/model/values.hpp"
#include "core/store/error_log.hpp"
#include "core/store/event_journal.hpp"
#include "core/store/snapshot_db.hpp"
#include "preparation/operations/brovix_archive.hpp"
#include "preparation/operations/operations.hpp"
#include "preparation/operations/routes.hpp"
#include "reference/okpa_archive.hpp"
#include "util/atomic_file.hpp"
#include "util/settings.hpp"
#include "util/time.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"

namespace preparation::operations {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace okpa = reference::okpa_archive;

namespace {

// Archives are found by these prefixes alone. Changing one drops the files already written from
// the list and the duplicate search, and archive_read then refuses their names.
constexpr std::string_view kBrovixPrefix = "brovix-archive-";
constexpr std::string_view kOkpaPrefix = "okpa-archive-";
constexpr std::string_view kJsonSuffix = ".json";

// Gives a shared null for a missing key, so lookups can be nested without a test between them, as
// in find_okpa_duplicate. The result is a reference, so `object` has to outlive it.
const Json& field(const Json& object, const char* key) {
  static const Json null_value;
  const Json* found = core::json_field(object, key);
  return found ? *found : null_value;
}

// "<prefix><32 hex>.json" from a random UUID.
std::string archive_filename(std::string_view prefix) {
  // The prefix, the hex digits and the single dot of the suffix make a name that passes the name
  // check in archive_read.
  std::string uuid = core::new_uuid4();
  uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
  return std::string(prefix) + uuid + std::string(kJsonSuffix);
}

// The archive files of one kind in the data folder, in folder order.
std::vector<fs::path> archive_files(const fs::path& data_dir, std::string_view prefix) {
  std::vector<fs::path> files;
  // The error_code forms keep a missing or unreadable folder from throwing; the result is then
  // empty or ends early. Only names are tested here, so callers still have to expect a file that
  // does not parse.
  std::error_code error;
  for (fs::directory_iterator it(data_dir, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(kJsonSuffix)) files.push_back(it->path());
  }
  return files;
}

// The file as JSON, or nothing when it cannot be read or parsed.
std::optional<Json> read_json_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (!in.good() && !in.eof()) return std::nullopt;
  try {
    // An empty file is a parse error too and ends as nothing.
    return Json::parse(text.str());
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// An address of the same publication: "//www." as "//" and no trailing "/".
std::string publication_key(std::string url) {
  if (const auto at = url.find("//www."); at != std::string::npos) url.replace(at, 6, "//");
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Looks for an archive of the same publication and gives its file name, which the callers send
// along with status 409. It opens the OKPA archives one after another until one matches, by
// address or by content hash; a file that does not parse is passed over and cannot match.
std::optional<std::string> find_okpa_duplicate(const fs::path& data_dir, const Json& source) {
  const Json& url = field(source, "url");
  const Json& sha = field(source, "sha256");
  for (const fs::path& path : archive_files(data_dir, kOkpaPrefix)) {
    const std::optional<Json> document = read_json_file(path);
    if (!document) continue;
    const Json& stored = field(field(*document, "competition_info"), "okpa_source");
    const Json& stored_url = field(stored, "url");
    const Json& stored_sha = field(stored, "sha256");
    // The type tests come first because get on a value that is not a string throws, and one odd
    // archive file would then stop every import.
    const bool same_url = url.is_string() && stored_url.is_string() &&
                          publication_key(url.get<std::string>()) == publication_key(stored_url.get<std::string>());
    // The emptiness test keeps two records without a hash from counting as the same content. An
    // equal hash matches even when the addresses differ.
    const bool same_content = sha.is_string() && stored_sha.is_string() && !sha.get_ref<const std::string&>().empty() &&
                              sha == stored_sha;
    if (same_url || same_content) return path.filename().string();
  }
  return std::nullopt;
}

// Writes a confirmed archive: the file (atomic), its `state_files` row, then
// the journal. Nothing is written before this step.
void store_archive(Operations& operations, const std::string& filename, const Json& document,
                   std::string_view event_type, std::string_view summary, Json details) {
  // The order matters: when a step throws, the later ones do not run, so the journal never names
  // an archive whose file failed to be written. The reverse can happen, a file without its row or
  // journal entry.
  util::atomic_write_json(operations.engine().DATA_DIR() / filename, document, util::FileAccess::owner_only);
  core::save_state_snapshot_to_db(filename, document);
  core::AuditEventOptions options;
  options.details = std::move(details);
  operations.engine().append_competition_audit_event(event_type, summary, options);
}

// ---- Brovix ---------------------------------------------------------------------------

web::Response archive_preview(Operations& operations, web::Request& request) {
  // `upload` and `content` point into `files`, so it has to live until the parse is done.
  const std::vector<web::UploadedFile> files = request.files();
  const web::UploadedFile* upload = core::find_upload(files, "file");
  if (upload == nullptr) throw InvalidOperation("Valitse Brovix XML -tiedosto.");
  // One byte past the limit is enough to refuse a larger file.
  const std::string_view content = std::string_view(upload->data).substr(0, MAX_XML_BYTES + 1);
  Json document = parse_brovix(content);
  // The kind "archive" must be the one archive_import asks for when it takes the preview.
  Json answer = operations.make_preview(request, "archive", document, "Brovix-arkiston tuonti");
  answer["archive"] = document;
  answer["warnings"] = document["warnings"];
  return web::Response::json(answer);
}

// Stores the document kept with the preview, not one sent back by the browser. Of the request body
// this function itself reads only the equipment choice, which replaces what the parser concluded
// for each competitor.
web::Response archive_import(Operations& operations, web::Request& request) {
  const Json body = lenient_body(request);
  const Json& equipment = field(body, "equipment");
  // Checked before the preview is taken, so a missing choice leaves it usable.
  if (!equipment.is_string() || (equipment != "classic" && equipment != "equipped")) {
    throw InvalidOperation("Vahvista arkiston varustemuoto.");
  }
  const std::string chosen = equipment.get<std::string>();
  const Preview preview = operations.take_preview(request, "archive");
  // A copy, so the edits below leave the preview's own state alone.
  Json document = *preview.state;
  // The warnings were shown with the preview and are not part of the stored file.
  document.erase("warnings");
  const std::string filename = archive_filename(kBrovixPrefix);
  Json& info = document["competition_info"];
  info["state_filename"] = filename;
  info["equipment_mode"] = chosen;
  // parse_brovix has set this key, so the lookup inserts nothing. An insertion into an ordered
  // object could move its other members and leave `info` dangling.
  Json& competitors = document["competitors"];
  for (Json& competitor : competitors) {
    // Only the discipline part of the old mode survives: "classic_bp" with the choice "equipped"
    // becomes "equipped_bp", and a mode without the "_bp" ending gets "_pl".
    const std::string mode = core::value_text(field(competitor, "competition_mode"));
    competitor["equipment"] = chosen;
    competitor["competition_mode"] = chosen + (mode.ends_with("_bp") ? "_bp" : "_pl");
  }
  store_archive(operations, filename, document, "brovix_archive_import",
                "Brovix-arkisto tallennettiin erilliseen tiedostoon.",
                Json{{"filename", filename}, {"competitors", competitors.size()}});
  return web::Response::json(Json{{"filename", filename}, {"ok", true}});
}

// ---- the archive list and read ------------------------------------------------------------

web::Response archives(Operations& operations, web::Request&) {
  // Every call opens and parses all the archive files, Brovix before OKPA and in folder order
  // within each kind, without sorting. A file that does not parse or has no information object is
  // left out instead of failing the whole list.
  Json list = Json::array();
  for (std::string_view prefix : {kBrovixPrefix, kOkpaPrefix}) {
    for (const fs::path& path : archive_files(operations.engine().DATA_DIR(), prefix)) {
      const std::optional<Json> document = read_json_file(path);
      if (!document) continue;
      const Json* info = core::json_field(*document, "competition_info");
      if (!info || !info->is_object()) continue;
      const Json& source = field(*info, "okpa_source");
      const Json& competitors = field(*document, "competitors");
      Json entry = Json::object();
      entry["filename"] = path.filename().string();
      // A missing name or date becomes empty text, while a stored value is passed on with whatever
      // type it has.
      entry["name"] = info->value("name", Json(""));
      entry["date"] = info->value("date", Json(""));
      entry["count"] = competitors.is_array() ? competitors.size() : 0;
      // The label follows the source record inside the document, not the prefix of the file name.
      entry["source"] = core::value_truthy(source) ? "OKPA" : "Brovix";
      entry["source_only"] = core::value_truthy(field(source, "source_only"));
      list.push_back(std::move(entry));
    }
  }
  return web::Response::json(list);
}

// The name comes from the address and is joined to the data folder, so it must look like an
// archive and hold no separator or "..". The prefix test also keeps this route from answering with
// other JSON files of the same folder.
web::Response archive_read(Operations& operations, web::Request& request) {
  const std::string& name = request.route_params.at("filename");
  const bool named = (name.starts_with(kBrovixPrefix) || name.starts_with(kOkpaPrefix)) && name.ends_with(kJsonSuffix);
  if (!named || name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      name.find("..") != std::string::npos) {
    throw InvalidOperation("Virheellinen arkistonimi.");
  }
  const fs::path path = operations.engine().DATA_DIR() / name;
  std::error_code error;
  // With the error_code form a failed lookup reads as not found instead of throwing a filesystem
  // error.
  if (!fs::is_regular_file(path, error)) throw InvalidOperation("Arkistoa ei löytynyt.");
  const std::optional<Json> document = read_json_file(path);
  if (!document) throw InvalidOperation("Arkistoa ei voitu lukea.");
  return web::Response::json(*document);
}

// ---- the federation's publications --------------------------------------------------------

// Holds one of the two fetch slots around an outside fetch, without the
// state lock; a third fetch is refused at once.
web::Handler remote_archive(const std::shared_ptr<Operations>& operations, web::Handler handler) {
  // The lambda holds its own shared pointer, so the operations object lives as long as the route.
  // `slot` is a local of the call and is given back on every way out, by return or by exception.
  return [operations, handler = std::move(handler)](web::Request& request) -> web::Response {
    std::optional<FetchSlots::Slot> slot = operations->fetch_slots().try_take();
    if (!slot) throw web::DomainError(429, "Kaksi arkistohakua on jo käynnissä. Odota niiden valmistumista.");
    try {
      // These routes are bound with app.route and not with add_guarded_route, so the refusals a
      // handler throws are turned into status 400 here.
      return handler(request);
    } catch (const okpa::ArchiveError& e) {
      throw web::DomainError(400, e.what());
    } catch (const InvalidOperation& e) {
      throw web::DomainError(400, e.what());
    } catch (const nlohmann::json::type_error&) {
      // A wrongly shaped JSON value ends here. The details go to the error log and the client gets
      // a fixed text, not the library's message.
      core::append_runtime_error_log(std::current_exception());
      throw web::DomainError(400, std::string(MALFORMED_REQUEST_MESSAGE));
    } catch (const nlohmann::json::out_of_range&) {
      core::append_runtime_error_log(std::current_exception());
      throw web::DomainError(400, std::string(MALFORMED_REQUEST_MESSAGE));
    }
  };
}

// A missing page means page 1. A given one must be one to six digits, so "12" passes while "-1",
// empty text and "1234567" are refused, and stoll can neither fail nor overflow.
web::Response okpa_catalog(Operations&, web::Request& request) {
  long long page = 1;
  if (const auto given = request.arg("page")) {
    const std::string text = *given;
    const bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || text.size() > 6) throw InvalidOperation("Hakuehto tai sivunumero ei kelpaa.");
    page = std::stoll(text);
  }
  return web::Response::json(okpa::search_catalog(request.arg("year").value_or(""), request.arg("q").value_or(""), page));
}

// Works in two stages: the slow fetch first, then under the lock the checks that depend on stored
// archives and open previews. A refusal in the second stage therefore comes after the publication
// has been fetched.
web::Response okpa_preview(Operations& operations, web::Request& request) {
  const Json body = lenient_body(request);
  // Checked before anything is fetched.
  if (request.session.get_string("operations_nonce").empty()) {
    throw InvalidOperation("Kirjaudu uudelleen ennen arkistotuontia.");
  }
  const Json& url = field(body, "url");
  if (!url.is_string()) throw okpa::ArchiveError("Anna OKPA:n tulossivun HTTPS-osoite.");
  // The fetch runs without the state lock.
  Json document = okpa::load_publication(url.get<std::string>());
  // Refers into `document`, which must not be moved from or given new members before the last use
  // of `source` below.
  const Json& source = document["competition_info"]["okpa_source"];

  // Two fetches may run at once. Counting the open previews and adding the new one under a single
  // lock keeps both from taking the last free place.
  std::lock_guard lock(core::STATE_IO_LOCK);
  if (const auto duplicate = find_okpa_duplicate(operations.engine().DATA_DIR(), source)) {
    throw web::DomainError(409, "Tämä OKPA-julkaisu on jo arkistossa.", Json{{"filename", *duplicate}});
  }
  if (operations.previews().count_open("okpa_archive", util::unix_time()) >= MAX_OPEN_OKPA_PREVIEWS) {
    throw InvalidOperation("Liian monta avointa OKPA-esikatselua. Vahvista tai odota vanhojen vanhenemista.");
  }
  Json answer = operations.make_preview(request, "okpa_archive", document, "OKPA-tulosjulkaisun arkistotuonti");
  answer["archive"] = document;
  answer["warnings"] = source.value("warnings", Json::array());
  const Json& rows = field(source, "results");
  answer["count"] = rows.is_array() ? rows.size() : 0;
  return web::Response::json(answer);
}

// Confirms a preview made by okpa_preview and writes its document without fetching the publication
// again.
web::Response okpa_import(Operations& operations, web::Request& request) {
  // From here on the preview is used up, also when a later step refuses.
  const Preview preview = operations.take_preview(request, "okpa_archive");
  Json document = *preview.state;
  Json& info = document["competition_info"];
  Json& source = info["okpa_source"];
  // A publication kept as a bare source table needs its own confirmation, and only the JSON value
  // true counts, not 1 or the text "true". Since the preview is already taken, a refusal here
  // means making a new one.
  if (core::value_truthy(field(source, "source_only"))) {
    const Json body = lenient_body(request);
    const Json& confirmed = field(body, "source_only_confirmed");
    if (!(confirmed.is_boolean() && confirmed.get<bool>())) {
      throw InvalidOperation("Vahvista erikseen pelkän lähdetaulukon tallentaminen.");
    }
  }
  // Searched again because the same publication may have been saved after this preview was made,
  // for instance from a second preview open at the same time.
  if (const auto duplicate = find_okpa_duplicate(operations.engine().DATA_DIR(), source)) {
    throw web::DomainError(409, "Tämä julkaisu tallennettiin jo arkistoon.", Json{{"filename", *duplicate}});
  }
  const std::string filename = archive_filename(kOkpaPrefix);
  source["imported_by"] = Operations::actor(request);
  // Last: a new key of the information may move the source record.
  info["state_filename"] = filename;
  // Looked up afresh, because `source` may dangle after the insertion above.
  const Json& stored_source = document["competition_info"]["okpa_source"];
  const Json& rows = field(stored_source, "results");
  store_archive(operations, filename, document, "okpa_archive_import",
                "OKPA-tulosjulkaisu tallennettiin erilliseen arkistoon.",
                Json{{"filename", filename},
                     {"source_url", field(stored_source, "url")},
                     {"sha256", field(stored_source, "sha256")},
                     {"results", rows.is_array() ? rows.size() : 0}});
  return web::Response::json(Json{{"ok", true}, {"filename", filename}});
}

}  // namespace

// The catalogue and the OKPA preview reach an outside server, so they go through `fetching`; the
// other routes, the OKPA import among them, work on local data and are guarded the usual way. In
// `fetching` the login check is outermost, so a caller it turns away never takes a fetch slot.
void register_archive_routes(web::App& app, const std::shared_ptr<Operations>& operations) {
  auto fetching = [&](const char* method, const char* path, const char* endpoint, OperationsHandler handler) {
    // The handler outlives this call, so it captures a copy of the shared pointer and not the
    // reference parameter.
    std::shared_ptr<Operations> ops = operations;
    web::Handler bound = [ops, handler](web::Request& request) { return handler(*ops, request); };
    app.route(method, path, core::login_required(remote_archive(operations, std::move(bound)), ROLES()),
              web::RouteOptions{endpoint});
  };
  // The archive's XML with its form's framing.
  add_guarded_route(app, operations, "POST", "/api/operations/brovix/preview", "archive_preview", archive_preview,
                    MAX_XML_BYTES + 1048576, kArchiveTooLarge);
  add_guarded_route(app, operations, "POST", "/api/operations/brovix/import", "archive_import", archive_import);
  add_guarded_route(app, operations, "GET", "/api/operations/archives", "archives", archives);
  add_guarded_route(app, operations, "GET", "/api/operations/archives/<filename>", "archive_read", archive_read);
  fetching("GET", "/api/operations/okpa/catalog", "okpa_catalog", okpa_catalog);
  fetching("POST", "/api/operations/okpa/preview", "okpa_preview", okpa_preview);
  add_guarded_route(app, operations, "POST", "/api/operations/okpa/import", "okpa_import", okpa_import);
}

}  // namespace preparation::operations
