// The administrators' routes of the reference database: its status, the
// national records sync and the OpenIPF import, which give up the state lock
// while they run and touch no competition state; and the competition
// reference pool (its status, rebuild and search), read and replaced whole
// under the state lock.
#include <algorithm>
#include <cctype>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/engine/engine.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/pipeline/request_pipeline.hpp"
#include "core/store/state_file.hpp"
#include "reference/age_scopes.hpp"
#include "reference/competition_pool.hpp"
#include "reference/openipf.hpp"
#include "reference/reference_data.hpp"
#include "refereeing/refereeing_support.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "util/text.hpp"
#include "web/http.hpp"

namespace refereeing {

namespace {

using Json = nlohmann::ordered_json;

web::Response reference_status(web::Request&) { return web::Response::json(reference::get_reference_status()); }

web::Response sync_se_records(web::Request& request) {
  // The sync takes no input, yet a body that is not a JSON object is refused
  // as on every other route.
  request.json_object(/*empty_as_object=*/true);
  Json result;
  try {
    // The guard lives only inside the try block, so it is destroyed before the catch or the answer
    // below runs; the result is declared outside the block to outlive it.
    auto io = core::release_request_state_lock_for_io();
    result = reference::sync_okpa_records();
  } catch (const std::exception& error) {
    // The sync's own answer for every failure: the run is logged as failed
    // and the stored records stay.
    throw web::DomainError(500, std::string("SE-tulosten paivitys epaonnistui: ") + error.what());
  }
  Json answer{{"message", "ok"}};
  // The run's own fields are laid over the answer, so a "message" key in the result would replace
  // the "ok" set above.
  for (auto it = result.begin(); it != result.end(); ++it) answer[it.key()] = it.value();
  return web::Response::json(answer);
}

// The body's path, when one is given, must name an existing ZIP file: the
// route never opens a folder, a device or any other file of the computer.
bool acceptable_zip_path(const std::string& text) {
  // No path given is acceptable here: the import is then called with an empty text.
  if (text.empty()) return true;
  std::string expanded = text;
  // Only a leading "~/" is expanded. With HOME set to /home/x, "~/a.zip" becomes "/home/x/a.zip",
  // since substr(1) keeps the slash; "~user/a.zip" stays as written, and so does any path when
  // HOME is unset or empty. The expansion serves this check alone: the caller passes the import
  // the text as it was given.
  if (expanded.rfind("~/", 0) == 0) {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') expanded = home + text.substr(1);
  }
  const std::filesystem::path path(expanded);
  std::error_code ec;
  // With the error code overload, a missing or unreadable path gives false instead of an
  // exception, so the caller can answer 404.
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  std::string extension = path.extension().string();
  // The comparison ignores case, so "data.ZIP" passes while "data.zip.txt" does not. The cast to
  // unsigned char is needed because std::tolower is undefined for negative char values, which
  // bytes outside ASCII can be.
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension == ".zip";
}

// Checks the path while the request is still as it arrived, and only then gives up the lock for
// the import itself. A file that cannot be found is answered 404 from either step, and every other
// import failure 500.
web::Response import_openipf(web::Request& request) {
  const Json body = request.json_object(/*empty_as_object=*/true);
  // A missing key and a value that is not text both count as not given, so a number sent as
  // zip_path leads to the same import as no path at all.
  auto text_of = [&](const char* key) {
    const auto it = body.find(key);
    return it != body.end() && it->is_string() ? util::trim_text(it->get<std::string>()) : std::string();
  };
  const std::string zip_path = text_of("zip_path");
  const std::string region = text_of("region");
  if (!acceptable_zip_path(zip_path)) throw web::DomainError(404, reference::kOpenIpfNotFoundMessage);
  Json result;
  try {
    auto io = core::release_request_state_lock_for_io();
    result = reference::import_openipf_zip(zip_path, region);
  } catch (const reference::OpenIpfImportError& error) {
    // This handler stands before the general one because the error's kind decides the status, and
    // the kind is known only to this type.
    if (error.kind() == reference::OpenIpfImportError::Kind::not_found) throw web::DomainError(404, error.what());
    throw web::DomainError(500, std::string("OpenIPF-import epaonnistui: ") + error.what());
  } catch (const std::exception& error) {
    throw web::DomainError(500, std::string("OpenIPF-import epaonnistui: ") + error.what());
  }
  Json answer{{"message", "ok"}};
  for (auto it = result.begin(); it != result.end(); ++it) answer[it.key()] = it.value();
  return web::Response::json(answer);
}

// ---- the competition reference pool --------------------------------------------------------

constexpr std::int64_t kDefaultSearchLimit = 25;
constexpr std::int64_t kMaxSearchLimit = 100;
// Upper bound on the candidates a rebuild shows in its answer; the stored pool is not cut.
constexpr std::size_t kSampleSize = 8;

// Falls back both when the key is absent and when its text is empty, unlike info_value, which
// falls back only when no member is found.
std::string info_text(const Json& info, const char* key, const char* fallback) {
  std::string value = text_of(info, key);
  return value.empty() ? std::string(fallback) : value;
}

Json info_value(const Json& info, const char* key, Json fallback) {
  const Json* value = member(info, key);
  return value != nullptr ? *value : std::move(fallback);
}

web::Response pool_status(web::Request&) {
  // Held for the whole read, so the count and the info fields describe the same rebuild and not
  // halves of two.
  std::lock_guard lock(core::STATE_IO_LOCK);
  const core::State& s = core::state();
  const Json& info = s.COMPETITION_INFO;
  Json answer = Json::object();
  // Counted from the pool itself, not read from the stored reference_pool_count.
  answer["count"] = s.COMPETITION_REFERENCE_POOL.size();
  answer["generated_at"] = info_value(info, "reference_pool_generated_at", nullptr);
  answer["source_rows"] = info_value(info, "reference_pool_source_rows", 0);
  answer["scope_counts"] = info_value(info, "reference_pool_scope_counts", Json::object());
  // With nothing stored the null fallback is normalised to ["all_age_classes"], so the answer
  // names at least one scope.
  answer["age_scopes"] = reference::normalize_reference_age_scopes(info_value(info, "reference_age_scopes", nullptr));
  answer["competition_type"] = info_text(info, "competition_type", "powerlifting");
  answer["equipment_mode"] = info_text(info, "equipment_mode", "classic");
  return web::Response::json(answer);
}

// The state lock is held (the request's hook) while the reference database
// is queried: the pool is replaced whole, never seen half built.
web::Response rebuild_pool(web::Request& request) {
  const Json body = request.json_object(/*empty_as_object=*/true);
  core::State& s = core::state();
  Json& info = s.COMPETITION_INFO;
  const Json* given_scopes = member(body, "age_scopes");
  // Scopes in the body win over the stored ones even when none of them is known: ["x"] becomes
  // ["all_age_classes"], not the stored list.
  const Json scopes = reference::normalize_reference_age_scopes(
      given_scopes != nullptr ? *given_scopes : info_value(info, "reference_age_scopes", nullptr));
  // A type or equipment given in the body steers this one build and is not written back to the
  // info, whereas the scopes are stored below.
  std::string type = body_text(body, "competition_type");
  if (type.empty()) type = info_text(info, "competition_type", "powerlifting");
  std::string equipment = body_text(body, "equipment_mode");
  if (equipment.empty()) equipment = info_text(info, "equipment_mode", "classic");

  // Building and enriching go into local values before any field of the state is assigned, so an
  // exception up to this point leaves the previous pool and its info in place.
  const Json built = reference::build_openipf_competition_candidates("Finland", type, equipment, &scopes);
  core::JsonList pool;
  if (const Json* candidates = member(built, "candidates"); candidates != nullptr && candidates->is_array()) {
    pool.reserve(candidates->size());
    for (const Json& candidate : *candidates) pool.push_back(reference::enrich_reference_candidate(s, candidate));
  }
  const Json* source_rows = member(built, "source_row_count");
  const Json* scope_counts = member(built, "scope_counts");
  info["reference_age_scopes"] = scopes;
  info["reference_pool_generated_at"] = built.value("generated_at", Json(nullptr));
  // The size must be taken here, before the pool is moved into the state below.
  info["reference_pool_count"] = pool.size();
  info["reference_pool_source_rows"] = source_rows != nullptr ? *source_rows : Json(0);
  info["reference_pool_scope_counts"] = scope_counts != nullptr && scope_counts->is_object() ? *scope_counts : Json::object();
  s.COMPETITION_REFERENCE_POOL = std::move(pool);
  // The saves come after the info fields and the pool have all been replaced, so neither can catch
  // a mix of the old build and the new one.
  core::save_reference_pool();
  core::save_state();

  Json sample = Json::array();
  for (std::size_t i = 0; i < s.COMPETITION_REFERENCE_POOL.size() && i < kSampleSize; ++i) {
    sample.push_back(s.COMPETITION_REFERENCE_POOL[i]);
  }
  Json answer{{"message", "ok"}};
  answer["generated_at"] = info["reference_pool_generated_at"];
  answer["count"] = s.COMPETITION_REFERENCE_POOL.size();
  answer["source_rows"] = info["reference_pool_source_rows"];
  answer["scope_counts"] = info["reference_pool_scope_counts"];
  answer["sample"] = std::move(sample);
  return web::Response::json(answer);
}

// A limit that is not a whole number of the signed 64-bit range (text,
// fractions, numbers too large) gives the default; others are held to 1-100.
std::int64_t search_limit(const web::Request& request) {
  const auto text = request.arg("limit");
  if (!text) return kDefaultSearchLimit;
  const auto limit = whole_number(Json(*text));
  if (!limit) return kDefaultSearchLimit;
  // A limit of 0 or -5 becomes 1, and 500 becomes 100.
  return std::clamp<std::int64_t>(*limit, 1, kMaxSearchLimit);
}

// Joins the searched fields with a space and lowers them the same way as the query, so one query
// can span neighbouring fields: name "Aino" and division "Open" give "aino open". An empty field
// after the name still adds its space, leaving two in a row.
std::string search_text(const Json& candidate) {
  std::string text;
  for (const char* key : {"name", "division", "weight_class_kg", "suggested_age_class", "suggested_category_id"}) {
    if (!text.empty()) text += ' ';
    text += text_of(candidate, key);
  }
  return util::unicode_lower(text);
}

web::Response search_pool(web::Request& request) {
  const std::string q = util::unicode_lower(util::trim_text(request.arg("q").value_or("")));
  const std::int64_t limit = search_limit(request);
  std::lock_guard lock(core::STATE_IO_LOCK);
  const core::State& s = core::state();
  std::int64_t count = 0;
  Json items = Json::array();
  // The scan goes on after the limit is reached, so count is the number of all matches: 40 matches
  // with a limit of 25 give a count of 40 and 25 items. An empty query matches every candidate.
  // Matching uses the stored candidate, and only those returned pay for enrichment.
  for (const Json& candidate : s.COMPETITION_REFERENCE_POOL) {
    if (!q.empty() && search_text(candidate).find(q) == std::string::npos) continue;
    ++count;
    if (static_cast<std::int64_t>(items.size()) < limit) items.push_back(reference::enrich_reference_candidate(s, candidate));
  }
  return web::Response::json(Json{{"count", count}, {"items", std::move(items)}});
}

}  // namespace

// Wraps each of the six handlers in login_required with the same two roles; a handler registered
// here without the wrapper would not get that check.
void register_reference_data_routes(core::Engine& engine) {
  using core::login_required;
  const std::vector<std::string> managers{"admin", "executive"};
  web::App& app = engine.app();
  app.route("GET", "/api/reference/status", login_required(reference_status, managers),
            web::RouteOptions{"reference_status"});
  app.route("POST", "/api/reference/sync_se_records", login_required(sync_se_records, managers),
            web::RouteOptions{"reference_sync_se_records"});
  app.route("POST", "/api/reference/import_openipf", login_required(import_openipf, managers),
            web::RouteOptions{"reference_import_openipf"});
  app.route("GET", "/api/reference/competition_pool_status", login_required(pool_status, managers),
            web::RouteOptions{"reference_competition_pool_status"});
  app.route("POST", "/api/reference/rebuild_competition_pool", login_required(rebuild_pool, managers),
            web::RouteOptions{"reference_rebuild_competition_pool"});
  app.route("GET", "/api/reference/competition_pool_search", login_required(search_pool, managers),
            web::RouteOptions{"reference_competition_pool_search"});
}

}  // namespace refereeing
