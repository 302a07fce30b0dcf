/*
 * Serves the HTTP routes that prepare competitions in the background and choose which one is live.
 * Workspace edits run through edit_workspace: it loads a private copy of the document, checks it,
 * applies one operation and hands it to persist_workspace, which writes the JSON file and then the
 * database snapshot. The form import walks the same path written out in full, while activation and
 * state selection pass their document to switch_live_competition. Handlers that change data hold
 * STATE_IO_LOCK from load to store, and because copy_live locks it again on the same thread, the
 * lock must be re-entrant. Refusals raised with fail become JSON answers in guarded.
 */
#include "preparation/workspace_routes.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/media/profile_media.hpp"
#include "core/model/defaults.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/model/values.hpp"
#include "core/pipeline/push.hpp"
#include "core/store/snapshot_db.hpp"
#include "core/store/state_file.hpp"
#include "core/view/competitor_view.hpp"
#include "flow/day_plan.hpp"
#include "flow/flow_services.hpp"
#include "preparation/competition_import.hpp"
#include "preparation/parsers.hpp"
#include "preparation/registration_imports.hpp"
#include "preparation/workspace_document.hpp"
#include "preparation/workspace_store.hpp"
#include "reference/okpa_form.hpp"
#include "util/atomic_file.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"

namespace preparation {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kUnreadable = "Kilpailutyötilaa ei voitu lukea.";
constexpr const char* kBadPath = "Kilpailutyötilan polku on virheellinen.";
constexpr const char* kArchiveReadOnly = "Brovix-arkisto on vain luettavissa. Avaa se arkistoselaimessa.";
constexpr const char* kNotStateFile = "Tiedosto ei ole kilpailun tilatiedosto.";
// Upper bound on competition_event_history entries in a workspace; persist_workspace drops the
// oldest ones beyond it.
constexpr std::size_t kHistoryKept = 5000;

// Leaves the handler by exception, so code after a failed check can rely on the check having
// passed. The status and message reach the client when the caller runs inside guarded.
[[noreturn]] void fail(int status, const std::string& message) { throw CompetitionWorkspaceError(status, message); }

// What the routes need of the live competition, copied under the lock so
// that files are read without it.
struct LiveCopy {
  // The filename and the state are taken under one lock, so they describe the same competition
  // even if another request switches it right afterwards.
  std::string active_filename;
  Json state;
};

LiveCopy copy_live() {
  std::lock_guard lock(core::STATE_IO_LOCK);
  return {active_competition_filename(), core::_serialize_state()};
}

// Normalises the name before it is compared with the active filename or used as a path, so
// different spellings that normalise alike reach the same workspace. Side files are refused with
// 400.
std::string workspace_filename(const std::string& raw) {
  const std::string name = core::normalize_json_filename(raw);
  if (core::is_non_runtime_state_filename(name)) fail(400, "Sivutiedostoa ei voi käyttää kilpailutyötilana.");
  return name;
}

struct LoadedWorkspace {
  Json document;
  std::string filename;
  bool active = false;
  fs::path file;  // empty for the active competition
};

// Resolves a raw name to a document. The active competition comes from the live copy and not from
// disk, since the state in memory may be ahead of its file. For other names a stored document that
// cannot be read gives 400 and one that does not exist gives 404.
LoadedWorkspace load_workspace(const std::string& raw, const LiveCopy& live) {
  LoadedWorkspace loaded;
  loaded.filename = workspace_filename(raw);
  // This comparison comes before the file checks, so the active competition loads without a disk
  // read and leaves loaded.file empty.
  if (loaded.filename == live.active_filename) {
    loaded.document = live.state;
    loaded.active = true;
    return loaded;
  }
  if (is_other_component_file(loaded.filename)) fail(400, kUnreadable);
  const auto file = data_folder_file(loaded.filename);
  if (!file) fail(400, kBadPath);
  loaded.file = *file;
  StoredDocument stored = read_stored_document(*file, loaded.filename);
  if (stored.unreadable) fail(400, kUnreadable);
  if (!stored.document) fail(404, "Kilpailutyötilaa ei löydy: " + loaded.filename);
  loaded.document = std::move(*stored.document);
  return loaded;
}

std::string acting_user(web::Request& request) { return request.session.get_string("username"); }

// A parameter missing from the route pattern yields an empty string instead of an exception, so
// the names used here must match the placeholders in register_workspace_routes.
std::string route_param(const web::Request& request, const std::string& name) {
  const auto found = request.route_params.find(name);
  return found == request.route_params.end() ? std::string() : found->second;
}

// Stamps the document with its filename, draft status, editor and a history entry, then stores it.
// It changes the caller's document in place, so the payload built afterwards already shows the
// stamped values. The active competition is refused here with 409, which means an edit aimed at it
// passes through the load, revision check and operation first, but on a copy that is then thrown
// away.
void persist_workspace(Json& document, const std::string& filename, const std::string& active_filename,
                       const std::string& action, const Json& details, const std::string& username) {
  if (filename == active_filename) {
    fail(409, "Aktiivista kilpailua muokataan sen omista näkymistä, ei taustatyötilasta.");
  }
  if (is_other_component_file(filename)) fail(400, kUnreadable);
  // operator[] inserts null for a missing key, and the next line turns that or any other
  // non-object into an empty object. ordered_json keeps its members in a vector, so adding another
  // key to the document can move them: do not use info after history has been fetched below.
  Json& info = document["competition_info"];
  if (!info.is_object()) info = Json::object();
  info["state_filename"] = filename;
  info["workspace_status"] = "draft";
  touch_workspace(document, username);
  Json& history = document["competition_event_history"];
  if (!history.is_array()) history = Json::array();
  // The entry's details are forced to an object, so an operation that returns something else is
  // recorded with an empty one.
  history.push_back(Json{{"id", core::new_uuid4()},
                         {"timestamp", utc_timestamp()},
                         {"type", "workspace_updated"},
                         {"summary", action},
                         {"by", workspace_text(Json(username), 120)},
                         {"details", details.is_object() ? details : Json::object()},
                         {"visibility", "officials"}});
  // Trims from the front, where the oldest entries are. With 5003 entries and a limit of 5000, the
  // first 3 are erased and the new entry at the end stays.
  if (history.size() > kHistoryKept) {
    history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(history.size() - kHistoryKept));
  }
  const auto file = data_folder_file(filename);
  if (!file) fail(400, kBadPath);
  util::create_private_directories(core::paths().DATA_DIR);
  // The file is written before the snapshot row, so a failed file write throws before the database
  // has been touched. The atomic replacement keeps readers from seeing a half-written document.
  util::atomic_write_json(*file, document, util::FileAccess::owner_only);
  core::init_state_db();
  core::save_state_snapshot_to_db(filename, document);
}

web::Response error_answer(const CompetitionWorkspaceError& error) {
  return web::Response::json(Json{{"error", error.what()}}, error.status());
}

// Runs a workspace route: its refusals become their answers.
template <class F>
web::Response guarded(F&& body) {
  // Two exception types are translated: a workspace error keeps its own status and a validation
  // error becomes 400. Anything else passes through to the caller of the handler.
  try {
    return body();
  } catch (const CompetitionWorkspaceError& error) {
    return error_answer(error);
  } catch (const ValidationError& error) {
    return web::Response::json(Json{{"error", error.what()}}, 400);
  }
}

// An empty body reads as an empty record; a body that is there but is not a
// JSON object is refused (400) like on every route, so that a garbled request
// never goes through as an empty edit without its revision check.
Json body_record(web::Request& request) {
  return request.json_object(/*empty_as_object=*/true);
}

// True for a JSON boolean true alone. A missing competition_info, a missing flag, the text "true"
// or the number 1 all count as not archived.
bool archive_only(const Json& document) {
  const Json* info = core::json_field(document, "competition_info");
  const Json* flag = info ? core::json_field(*info, "archive_only") : nullptr;
  return flag != nullptr && flag->is_boolean() && flag->get<bool>();
}

// Load, refuse an archive, check the revision, apply to the private copy, store.
template <class Operation>
web::Response edit_workspace(web::Request& request, const std::string& raw, int status, const std::string& action,
                             Operation&& operation) {
  return guarded([&] {
    const Json body = body_record(request);
    // Held until the document is stored, so that two edits of the same workspace cannot both pass
    // the revision check and overwrite each other.
    std::lock_guard lock(core::STATE_IO_LOCK);
    const LiveCopy live = copy_live();
    LoadedWorkspace loaded = load_workspace(raw, live);
    if (archive_only(loaded.document)) fail(400, kArchiveReadOnly);
    // A body without expected_revision is passed on as null, leaving the verdict to
    // assert_revision. The contains test is needed because body is const, and the const operator[]
    // must not be used with a missing key.
    assert_revision(loaded.document, body.contains("expected_revision") ? body["expected_revision"] : Json(nullptr));
    // The operation works on the loaded copy. If it throws, the stored file and snapshot stay as
    // they were, because persist_workspace is not reached. Its return value becomes the details of
    // the history entry.
    const Json details = operation(loaded.document, body);
    persist_workspace(loaded.document, loaded.filename, live.active_filename, action, details, acting_user(request));
    return web::Response::json(workspace_payload(loaded.document, loaded.filename, false), status);
  });
}

// Modification time in whole seconds since the system clock's epoch, or 0 if it cannot be read.
// The file clock may have a different epoch, so the time is converted before list_states compares
// it with updated_at from the database.
std::int64_t file_mtime(const fs::path& file) {
  std::error_code ec;
  const auto time = fs::last_write_time(file, ec);
  if (ec) return 0;
  const auto system = std::chrono::time_point_cast<std::chrono::seconds>(
      std::chrono::file_clock::to_sys(time));
  return system.time_since_epoch().count();
}

// Names of the JSON files directly in the data folder, side files and other
// components' files left out.
std::vector<std::string> folder_candidates() {
  std::vector<std::string> names;
  std::error_code ec;
  const fs::path folder = core::paths().DATA_DIR;
  util::create_private_directories(folder);
  // The error_code overloads keep directory errors from throwing. A folder that cannot be opened
  // gives an empty list, and a failed step ends the walk with the names found so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The length test must come first, because size() - 5 would wrap around for a shorter name.
    // The suffix is compared in lower case, so "A.JSON" is accepted.
    if (name.size() < 5 || core::ascii_lower(name.substr(name.size() - 5)) != ".json") continue;
    // is_regular_file follows links, so the symlink test matters for links that do not lead to a
    // regular file. Those still become candidates and are judged when they are read.
    if (!it->is_regular_file(ec) && !it->is_symlink(ec)) continue;
    if (core::is_non_runtime_state_filename(name) || is_other_component_file(name)) continue;
    names.push_back(name);
  }
  // Directory order is unspecified; sorting makes the result repeatable, and the stable sorts in
  // the list routes fall back on this order for ties.
  std::sort(names.begin(), names.end());
  return names;
}

// filename -> updated_at of the snapshot database's state files.
std::map<std::string, std::int64_t> database_rows(bool make_schema) {
  std::map<std::string, std::int64_t> rows;
  // With make_schema the database is prepared first. Without it a missing database file gives an
  // empty map, so the storage listing can run without calling init_state_db.
  if (make_schema) {
    core::init_state_db();
  } else {
    std::error_code ec;
    if (!fs::exists(core::paths().STATE_DB_FILE, ec)) return rows;
  }
  core::open_state_db([&](SQLite::Database& db) {
    // The database file can exist before this table does; without the test, preparing the query
    // would throw.
    if (!db.tableExists("state_files")) return;
    SQLite::Statement query(db, "SELECT filename, updated_at FROM state_files");
    while (query.executeStep()) {
      const std::string name = query.getColumn(0).getString();
      if (core::is_non_runtime_state_filename(name) || is_other_component_file(name)) continue;
      // A row without a time gets 0, which places it last when states are sorted newest first.
      rows[name] = query.getColumn(1).isNull() ? 0 : query.getColumn(1).getInt64();
    }
  });
  return rows;
}

// ---- workspace routes --------------------------------------------------------------------

web::Response list_competition_workspaces(web::Request&) {
  const LiveCopy live = copy_live();
  std::vector<std::string> names = folder_candidates();
  // Adds competitions that exist as a database row but have no candidate file. The update time is
  // not used here; the sort below takes the time of the file, or 0 if there is none.
  for (const auto& [name, updated] : database_rows(true)) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  struct Entry {
    Json summary;
    bool active;
    std::string date;
    std::int64_t mtime;
  };
  std::vector<Entry> entries;
  for (const std::string& name : names) {
    // A failure is confined to one name, so a single broken document does not empty the whole
    // list.
    try {
      LoadedWorkspace loaded = load_workspace(name, live);
      Json summary = workspace_summary(loaded.document, loaded.filename, loaded.active);
      const auto file = data_folder_file(loaded.filename);
      std::error_code ec;
      const std::int64_t mtime = file && fs::exists(*file, ec) ? file_mtime(*file) : 0;
      summary["mtime"] = mtime;
      std::string date = summary["date"].get<std::string>();
      // An undated workspace gets a sort key that compares greater than ordinary year-first dates,
      // so it ends up after the dated ones. The summary sent to the client keeps its empty date.
      entries.push_back({std::move(summary), loaded.active, date.empty() ? "9999-99-99" : date, mtime});
    } catch (const std::exception&) {
      // Not a loadable competition: not listed.
    }
  }
  // The active competition comes first, then earlier dates before later ones. For equal dates the
  // most recently modified file wins: with times 100 and 200, the one with 200 is listed first.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.active != b.active) return a.active;
    if (a.date != b.date) return a.date < b.date;
    return a.mtime > b.mtime;
  });
  Json list = Json::array();
  for (auto& entry : entries) list.push_back(std::move(entry.summary));
  return web::Response::json(Json{{"workspaces", std::move(list)}});
}

web::Response create_competition_workspace(web::Request& request) {
  return guarded([&] {
    const Json body = body_record(request);
    // The fields may be wrapped in competition_info or sit directly in the body; both forms are
    // accepted, and the wrapper wins when it is an object.
    const Json requested = body.contains("competition_info") && body["competition_info"].is_object()
                               ? body["competition_info"]
                               : body;
    // Taken before the filename is generated and held until the file is written, so another
    // creation cannot run between the two steps.
    std::lock_guard lock(core::STATE_IO_LOCK);
    const LiveCopy live = copy_live();
    std::string name = core::trim_text(core::json_field_text(requested, "name"));
    if (name.empty()) name = "tuleva_kilpailu";
    const std::string filename = core::generate_new_competition_filename("workspace_" + name);
    const Json day_plan = flow::normalize_day_plan(requested.contains("day_plan") ? requested["day_plan"] : Json(nullptr));
    // A new workspace starts with the live competition's categories. The default template is used
    // if these are empty or not an object.
    Json categories = live.state["categories"];
    if (!categories.is_object() || categories.empty()) categories = core::load_default_categories_template();
    const std::string username = acting_user(request);
    Json document = new_workspace_state(live.state, filename, requested, categories, day_plan,
                                        core::default_competition_flow_state(), core::default_stream_output_state(),
                                        username);
    const Json details{{"name", document["competition_info"]["name"]}};
    persist_workspace(document, filename, live.active_filename, "Kilpailutyötila luotiin.", details, username);
    return web::Response::json(workspace_payload(document, filename, false), 201);
  });
}

web::Response get_competition_workspace(web::Request& request) {
  return guarded([&] {
    // The lock is released as soon as the copy is made; nothing is written here, so the stored
    // file can be read without it.
    const LiveCopy live = copy_live();
    LoadedWorkspace loaded = load_workspace(route_param(request, "filename"), live);
    return web::Response::json(workspace_payload(loaded.document, loaded.filename, loaded.active));
  });
}

web::Response patch_competition_workspace_info(web::Request& request) {
  return edit_workspace(request, route_param(request, "filename"), 200, "Kilpailutyötilan perustiedot päivitettiin.",
                        [](Json& document, const Json& body) {
                          const Json updates = body.contains("competition_info") && body["competition_info"].is_object()
                                                   ? body["competition_info"]
                                                   : body;
                          // The presence of the key matters, not its value: a day_plan of null is
                          // still normalised and passed on. When the key is absent no plan pointer
                          // is given, which marks the request as one that does not touch the plan.
                          if (updates.contains("day_plan")) {
                            const Json plan = flow::normalize_day_plan(updates["day_plan"]);
                            update_workspace_info(document, updates, &plan);
                          } else {
                            update_workspace_info(document, updates);
                          }
                          return Json::object();
                        });
}

web::Response create_competition_workspace_group(web::Request& request) {
  return edit_workspace(request, route_param(request, "filename"), 201, "Kilpailutyötilaan lisättiin ryhmä.",
                        [](Json& document, const Json& body) {
                          const Json& group = upsert_workspace_group(document, body);
                          return Json{{"group_id", group["id"]}, {"group_name", group["name"]}};
                        });
}

web::Response patch_competition_workspace_group(web::Request& request) {
  const std::string group_id = route_param(request, "group_id");
  return edit_workspace(request, route_param(request, "filename"), 200, "Kilpailutyötilan ryhmää päivitettiin.",
                        [&](Json& document, const Json& body) {
                          // An unknown id is answered with 404 before the upsert, whose other
                          // callers use it to add new groups.
                          if (!workspace_has_group(document, group_id)) fail(404, "Ryhmää ei löytynyt.");
                          const Json& group = upsert_workspace_group(document, body, group_id);
                          return Json{{"group_id", group["id"]}, {"group_name", group["name"]}};
                        });
}

web::Response remove_competition_workspace_group(web::Request& request) {
  const std::string group_id = route_param(request, "group_id");
  return edit_workspace(request, route_param(request, "filename"), 200, "Kilpailutyötilasta poistettiin ryhmä.",
                        [&](Json& document, const Json&) {
                          // The group's id is all that goes into the history entry, taken from the
                          // route and not from the document, where the group may already be gone.
                          delete_workspace_group(document, group_id);
                          return Json{{"group_id", group_id}};
                        });
}

web::Response create_competition_workspace_competitor(web::Request& request) {
  return edit_workspace(request, route_param(request, "filename"), 201, "Kilpailutyötilaan lisättiin kilpailija.",
                        [](Json& document, const Json& body) {
                          const Json& competitor = upsert_workspace_competitor(document, body);
                          return Json{{"competitor_id", competitor["id"]}};
                        });
}

web::Response patch_competition_workspace_competitor(web::Request& request) {
  const std::string competitor_id = route_param(request, "competitor_id");
  return edit_workspace(request, route_param(request, "filename"), 200,
                        "Kilpailutyötilan kilpailijaa päivitettiin.", [&](Json& document, const Json& body) {
                          // Same guard as for groups: a PATCH must name an existing competitor, so
                          // it cannot end up adding one through the upsert.
                          if (!workspace_has_competitor(document, competitor_id)) fail(404, "Kilpailijaa ei löytynyt.");
                          const Json& competitor = upsert_workspace_competitor(document, body, competitor_id);
                          return Json{{"competitor_id", competitor["id"]}};
                        });
}

web::Response remove_competition_workspace_competitor(web::Request& request) {
  const std::string competitor_id = route_param(request, "competitor_id");
  return edit_workspace(request, route_param(request, "filename"), 200,
                        "Kilpailutyötilasta poistettiin kilpailija.", [&](Json& document, const Json&) {
                          delete_workspace_competitor(document, competitor_id);
                          return Json{{"competitor_id", competitor_id}};
                        });
}

// Trimmed and lowercased form used for comparing names, so " Virtanen" and "VIRTANEN" are equal. A
// missing field becomes an empty string.
std::string lower_name(const Json& item, const char* key) {
  return core::unicode_lower(core::trim_text(core::json_field_text(item, key)));
}

// Integers pass through and fractions are cut towards zero, so 3.7 gives 3. Other values go
// through whole_number_from_json, and what it cannot turn into a number counts as 0, which the
// import treats as "not given".
std::int64_t whole_or_zero(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number()) return static_cast<std::int64_t>(value.get<double>());
  return whole_number_from_json(value).value_or(0);
}

// Imports an uploaded entry form into a workspace that is not active. The upload and equipment are
// checked before the lock is taken; the groups, competitors, information and day plan are then
// changed on the private copy and stored together by one persist_workspace call. A failure before
// that call leaves the stored workspace unchanged.
web::Response import_okpa_xls_to_competition_workspace(web::Request& request) {
  return guarded([&] {
    const std::vector<web::UploadedFile> files = request.files();
    const web::UploadedFile* upload = core::find_upload(files, "file");
    if (upload == nullptr) fail(400, "Kisalomake puuttuu.");
    if (upload->data.empty()) fail(400, "Kisalomake on tyhjä.");
    std::string equipment = core::ascii_lower(core::trim_text(request.form("equipment").value_or("")));
    if (equipment.empty()) equipment = "classic";
    if (equipment != "classic" && equipment != "equipped") fail(400, "Tuontierän varustemuoto on virheellinen.");

    std::lock_guard lock(core::STATE_IO_LOCK);
    const LiveCopy live = copy_live();
    LoadedWorkspace loaded = load_workspace(route_param(request, "filename"), live);
    Json& document = loaded.document;
    if (archive_only(document)) fail(400, kArchiveReadOnly);
    const auto expected = request.form("expected_revision");
    // The revision comes from a form field here, so assert_revision receives a JSON string where
    // the JSON routes pass on the body's value unchanged. A missing field becomes null.
    assert_revision(document, expected ? Json(*expected) : Json(nullptr));

    Json form;
    try {
      // The callback resolves category codes for the parser and returns an empty string for a code
      // it does not recognise, so one unknown category does not stop the import.
      form = reference::parse_okpa_kisalomakkeet_xls(
          upload->data, [](std::string_view code, std::string_view gender, std::string_view hint) {
            return parse_short_category_id(code, gender, hint).value_or("");
          });
    } catch (const std::exception& e) {
      fail(400, e.what());
    }
    const Json& items = form["items"];
    if (!items.is_array() || items.empty()) fail(400, "Kisalomakkeesta ei löytynyt tuotavia kilpailijoita.");
    const Json& form_info = form["competition_info"];
    std::string discipline = core::json_field_text(form_info, "competition_type");
    // This fallback is for the groups created below. The workspace's own competition_type is not
    // set from it; a blank type is dropped from info_updates further down.
    if (discipline.empty()) discipline = "powerlifting";

    // Groups of the hints, in order of first appearance.
    std::vector<std::int64_t> hints;
    for (const Json& item : items) {
      const Json* hint = core::json_field(item, "group_hint");
      if (hint == nullptr || !hint->is_number()) continue;
      const std::int64_t value = whole_or_zero(*hint);
      if (value > 0 && std::find(hints.begin(), hints.end(), value) == hints.end()) hints.push_back(value);
    }
    Json group_ids = Json::array();
    for (std::int64_t hint : hints) {
      // The id is derived from the hint, so hint 3 gives "import-group-3" in both this loop and
      // the competitor payload. Importing a form again addresses the same group instead of a new
      // random id.
      const std::string id = "import-group-" + std::to_string(hint);
      upsert_workspace_group(document, Json{{"id", id},
                                            {"name", "Ryhmä " + std::to_string(hint)},
                                            {"max_size", 14},
                                            {"discipline", discipline}});
      group_ids.push_back(id);
    }

    std::size_t imported = 0;
    const ClubNameBatch club_names;
    for (const Json& item : items) {
      const std::string first = lower_name(item, "first_name");
      const std::string last = lower_name(item, "last_name");
      const Json* year_field = core::json_field(item, "birth_year");
      const std::int64_t birth_year = year_field ? whole_or_zero(*year_field) : 0;
      std::string match;
      // Matches on first name, last name and birth year, with a missing year counted as 0, and
      // takes the first hit. The list is read anew for each row, so changes made by earlier rows
      // are taken into account. Without a hit, match stays empty and the upsert gets an empty id.
      for (const Json& competitor : document["competitors"]) {
        const Json* stored_year = core::json_field(competitor, "birth_year");
        if (lower_name(competitor, "first_name") == first && lower_name(competitor, "last_name") == last &&
            (stored_year ? whole_or_zero(*stored_year) : 0) == birth_year) {
          match = core::json_field_text(competitor, "id");
          break;
        }
      }
      // Missing or null weights and opening attempts become 0; other values are passed on
      // unchanged for the upsert to judge.
      auto value_or_zero = [&](const char* key) {
        const Json* value = core::json_field(item, key);
        return value == nullptr || value->is_null() ? Json(0) : *value;
      };
      const Json* hint = core::json_field(item, "group_hint");
      const std::int64_t hint_value = hint ? whole_or_zero(*hint) : 0;
      const Json* official = core::json_field(item, "is_official");
      Json payload{{"first_name", core::json_field_text(item, "first_name")},
                   {"last_name", core::json_field_text(item, "last_name")},
                   {"gender", core::json_field_text(item, "gender")},
                   {"birth_year", birth_year > 0 ? Json(birth_year) : Json(nullptr)},
                   {"club_name", normalize_club_name(Json(core::json_field_text(item, "club_name")))},
                   {"category_id", core::json_field_text(item, "declared_category_id")},
                   {"lot_no", core::json_field(item, "lot_no") ? item["lot_no"] : Json(nullptr)},
                   {"body_weight", value_or_zero("body_weight")},
                   {"squat_start", value_or_zero("squat_start")},
                   {"bench_start", value_or_zero("bench_start")},
                   {"deadlift_start", value_or_zero("deadlift_start")},
                   {"equipment", equipment},
                   {"is_official", official == nullptr || official->is_null() ? Json(true) : *official},
                   {"group_id", hint_value > 0 ? "import-group-" + std::to_string(hint_value) : std::string()}};
      upsert_workspace_competitor(document, payload, match);
      // Counts imported rows, not distinct people: two rows that match the same competitor add 2.
      ++imported;
    }

    const std::string stored_mode = core::json_field_text(document["competition_info"], "equipment_mode");
    // A workspace already marked "mixed" stays mixed. Otherwise the mode follows this batch, so
    // importing "equipped" into a "classic" workspace changes it to "equipped".
    Json info_updates{{"name", core::json_field_text(form_info, "name")},
                      {"date", core::json_field_text(form_info, "date")},
                      {"location", core::json_field_text(form_info, "location")},
                      {"organizer", core::json_field_text(form_info, "organizer")},
                      {"competition_type", core::json_field_text(form_info, "competition_type")},
                      {"equipment_mode", stored_mode == "mixed" ? std::string("mixed") : equipment}};
    // Removing the blank key keeps the update from carrying an empty type over the one already
    // stored.
    if (info_updates["competition_type"].get<std::string>().empty()) info_updates.erase("competition_type");
    update_workspace_info(document, info_updates);

    Json plan = flow::normalize_day_plan(core::json_field(document["competition_info"], "day_plan")
                                             ? document["competition_info"]["day_plan"]
                                             : Json(nullptr));
    const std::string weigh_in = core::json_field_text(form_info, "weigh_in_time");
    const Json* sessions = core::json_field(plan, "weigh_in_sessions");
    // The form's weigh-in time is used when the plan has no sessions yet, so a schedule made by
    // hand is not replaced. The new session covers the groups created from this form's hints.
    if ((sessions == nullptr || !sessions->is_array() || sessions->empty()) && !weigh_in.empty()) {
      plan["weigh_in_sessions"] = Json::array({Json{{"id", "weigh_in_1"},
                                                    {"label", "Punnitus 1"},
                                                    {"start_time", flow::normalize_day_plan_time(Json(weigh_in))},
                                                    {"duration_minutes", 90},
                                                    {"group_ids", group_ids}}});
      document["competition_info"]["day_plan"] = flow::normalize_day_plan(plan);
    }

    const Json details{{"imported", imported}, {"source_sheet", form["sheet_name"]}, {"equipment", equipment}};
    persist_workspace(document, loaded.filename, live.active_filename, "OKPA-kisalomake tuotiin kilpailutyötilaan.",
                      details, acting_user(request));
    Json preview = Json::array();
    const Json& skipped = form["skipped"];
    if (skipped.is_array()) {
      for (const Json& row : skipped) {
        // The answer carries at most 8 skipped rows as a sample; skipped_count gives the number
        // reported by the parser.
        if (preview.size() >= 8) break;
        preview.push_back(row);
      }
    }
    Json answer = workspace_payload(document, loaded.filename, false);
    answer["import_result"] = Json{{"imported", imported},
                                   {"skipped", form.contains("skipped_count") ? form["skipped_count"] : Json(0)},
                                   {"skipped_preview", std::move(preview)}};
    return web::Response::json(answer);
  });
}

// Tells clients about competitors, groups and flow after a switch. It reads the global state, so
// it must run after switch_live_competition, or it would send out the previous competition.
void emit_replaced_competition() {
  core::emit_competitors_update();
  Json groups = Json::array();
  for (const auto& [id, group] : core::state().GROUPS) groups.push_back(group.to_json());
  core::emit_socket_event("update_groups", Json{{"groups", std::move(groups)}});
  core::emit_socket_event("competition_flow_updated", flow::build_competition_flow_payload());
}

web::Response activate_competition_workspace(web::Request& request) {
  return guarded([&] {
    std::lock_guard lock(core::STATE_IO_LOCK);
    const LiveCopy live = copy_live();
    LoadedWorkspace loaded = load_workspace(route_param(request, "filename"), live);
    if (archive_only(loaded.document)) fail(400, kArchiveReadOnly);
    // Activating the live competition again is answered as a success without saving, switching or
    // sending events.
    if (loaded.active) {
      return web::Response::json(Json{{"message", "already_active"}, {"state_filename", loaded.filename}});
    }
    // The phase is that of the live competition, not of the workspace being activated. A blank
    // phase counts as "setup"; phases other than setup, awards and finished block the switch.
    std::string phase = core::json_field_text(core::state().COMPETITION_FLOW, "competition_phase");
    if (phase.empty()) phase = "setup";
    if (phase != "setup" && phase != "awards" && phase != "finished") {
      fail(400, "Työtilaa ei voi aktivoida kesken käynnissä olevan kilpailun tai punnituksen.");
    }
    std::error_code ec;
    // Checked before the switch, to tell a workspace loaded from its file from one that exists
    // only as a database snapshot.
    const bool file_exists = fs::exists(loaded.file, ec);
    // The live competition stays saved in its own file.
    core::save_state();
    // The document is moved out here, so from this point loaded may be used for its filename only;
    // the answer takes competition_info from the new live state.
    switch_live_competition(loaded.filename, std::move(loaded.document),
                            file_exists ? SwitchKind::existing_file : SwitchKind::restored_from_database);
    emit_replaced_competition();
    return web::Response::json(Json{{"message", "activated"},
                                    {"state_filename", loaded.filename},
                                    {"competition_info", core::state().COMPETITION_INFO}});
  });
}

// ---- storage routes --------------------------------------------------------------------------

web::Response list_states(web::Request&) {
  struct Entry {
    std::int64_t size = 0;
    std::int64_t mtime = 0;
    std::string source;
  };
  std::map<std::string, Entry> entries;
  std::vector<std::string> order;
  for (const std::string& name : folder_candidates()) {
    const auto file = data_folder_file(name);
    if (!file) continue;
    StoredDocument stored = read_stored_document(*file, name);
    // Skipped names get no entry, so a row of the same name is not merged below; it meets the
    // check for an existing file instead.
    if (!stored.document) continue;
    std::error_code ec;
    const auto size = fs::file_size(*file, ec);
    entries[name] = {ec ? 0 : static_cast<std::int64_t>(size), file_mtime(*file), "json"};
    order.push_back(name);
  }
  for (const auto& [name, updated] : database_rows(false)) {
    auto found = entries.find(name);
    if (found != entries.end()) {
      found->second.source = "json+sqlite";
      // The later of the two times is shown: a file at 100 and a row at 120 give 120. The size
      // remains that of the file.
      found->second.mtime = std::max(found->second.mtime, updated);
      continue;
    }
    std::error_code ec;
    const auto file = data_folder_file(name);
    if (!file || fs::exists(*file, ec)) continue;  // a file that is no state document shadows its row
    const auto document = core::load_state_snapshot_from_db(name);
    if (!document || !is_state_document(*document)) continue;
    // There is no file to measure, so the size is reported as 0.
    entries[name] = {0, updated, "sqlite"};
    order.push_back(name);
  }
  // Names in order have an entry each, so operator[] does not insert here. Equal times keep their
  // order, with files ahead of states found only in the database.
  std::stable_sort(order.begin(), order.end(),
                   [&](const std::string& a, const std::string& b) { return entries[a].mtime > entries[b].mtime; });
  Json list = Json::array();
  for (const std::string& name : order) {
    const Entry& entry = entries[name];
    list.push_back(Json{{"filename", name}, {"size", entry.size}, {"mtime", entry.mtime}, {"source", entry.source}});
  }
  return web::Response::json(list);
}

web::Response storage_status(web::Request&) { return web::Response::json(core::get_storage_status()); }

// Makes a named state the live one, creating it if nothing is stored under that name. It runs
// outside guarded and returns its refusals directly as answers; the name checks come before the
// lock because they do not depend on the live state.
web::Response select_state_file(web::Request& request) {
  const Json body = request.json_object(/*empty_as_object=*/true);
  const std::string raw = core::trim_text(core::json_field_text(body, "filename"));
  if (raw.empty()) return web::Response::json(Json{{"error", "filename required"}}, 400);
  const std::string filename = core::normalize_json_filename(raw);
  if (core::is_non_runtime_state_filename(filename)) {
    return web::Response::json(
        Json{{"error", "Aftercomp- tai sivutiedostoa ei voi valita aktiiviseksi kilpailutilaksi."}}, 400);
  }
  if (is_other_component_file(filename)) return web::Response::json(Json{{"error", kNotStateFile}}, 400);
  const auto file = data_folder_file(filename);
  if (!file) return web::Response::json(Json{{"error", kNotStateFile}}, 400);

  std::lock_guard lock(core::STATE_IO_LOCK);
  StoredDocument stored = read_stored_document(*file, filename);
  // An unreadable file must be refused here: its document is empty too, so it would otherwise be
  // taken for a missing one and handled as a new competition.
  if (stored.unreadable) return web::Response::json(Json{{"error", kNotStateFile}}, 400);
  if (stored.document && archive_only(*stored.document)) {
    return web::Response::json(Json{{"error", "Brovix-arkisto avataan arkistoselaimessa, ei aktiiviseksi kilpailuksi."}},
                               409);
  }
  SwitchKind kind = SwitchKind::created_new;
  Json document;
  if (stored.document) {
    kind = stored.from_file ? SwitchKind::existing_file : SwitchKind::restored_from_database;
    document = std::move(*stored.document);
  } else {
    // With nothing stored under the name, the new state starts as a copy of the current live
    // competition, not as an empty one.
    document = core::_serialize_state();
  }
  switch_live_competition(filename, std::move(document), kind);
  core::emit_competitors_update();
  const char* status = kind == SwitchKind::existing_file            ? "loaded_existing"
                       : kind == SwitchKind::restored_from_database ? "restored_from_sqlite"
                                                                    : "created_new";
  return web::Response::json(Json{{"message", "ok"}, {"state_filename", filename}, {"status", status}});
}

}  // namespace

// Admins, executives and secretaries may use the workspace routes. The import route also passes
// its own request size limit, as it receives a file upload.
void register_workspace_routes(web::App& app) {
  using core::login_required;
  const std::vector<std::string> roles{"admin", "executive", "secretary"};
  const std::string base = "/api/competition_workspaces";
  // The placeholder names are the keys that the handlers pass to route_param, so renaming one here
  // without the handler would give the handler an empty string.
  const std::string one = base + "/<filename>";
  app.route("GET", base, login_required(list_competition_workspaces, roles), {"list_competition_workspaces"});
  app.route("POST", base, login_required(create_competition_workspace, roles), {"create_competition_workspace"});
  app.route("GET", one, login_required(get_competition_workspace, roles), {"get_competition_workspace"});
  app.route("PATCH", one + "/info", login_required(patch_competition_workspace_info, roles),
            {"patch_competition_workspace_info"});
  app.route("POST", one + "/groups", login_required(create_competition_workspace_group, roles),
            {"create_competition_workspace_group"});
  app.route("PATCH", one + "/groups/<group_id>", login_required(patch_competition_workspace_group, roles),
            {"patch_competition_workspace_group"});
  app.route("DELETE", one + "/groups/<group_id>", login_required(remove_competition_workspace_group, roles),
            {"remove_competition_workspace_group"});
  app.route("POST", one + "/competitors", login_required(create_competition_workspace_competitor, roles),
            {"create_competition_workspace_competitor"});
  app.route("PATCH", one + "/competitors/<competitor_id>",
            login_required(patch_competition_workspace_competitor, roles), {"patch_competition_workspace_competitor"});
  app.route("DELETE", one + "/competitors/<competitor_id>",
            login_required(remove_competition_workspace_competitor, roles),
            {"remove_competition_workspace_competitor"});
  app.route("POST", one + "/import_okpa_xls", login_required(import_okpa_xls_to_competition_workspace, roles),
            {"import_okpa_xls_to_competition_workspace", MAX_IMPORT_REQUEST_BYTES});
  app.route("POST", one + "/activate", login_required(activate_competition_workspace, roles),
            {"activate_competition_workspace"});
}

// These routes list and switch stored states directly, and unlike the workspace routes they are
// not open to the secretary role.
void register_storage_routes(web::App& app) {
  using core::login_required;
  const std::vector<std::string> roles{"admin", "executive"};
  app.route("GET", "/api/storage/list_states", login_required(list_states, roles), {"list_states"});
  app.route("GET", "/api/storage/status", login_required(storage_status, roles), {"storage_status"});
  app.route("POST", "/api/storage/select_state", login_required(select_state_file, roles), {"select_state_file"});
}

}  // namespace preparation
