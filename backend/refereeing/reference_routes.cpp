// The administrators' routes of the reference database: its status, the
// national records sync and the OpenIPF import. The sync and the import give
// up the state lock while they run; they touch no competition state.
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/engine/engine.hpp"
#include "core/pipeline/request_pipeline.hpp"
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
    auto io = core::release_request_state_lock_for_io();
    result = reference::sync_okpa_records();
  } catch (const std::exception& error) {
    // The sync's own answer for every failure: the run is logged as failed
    // and the stored records stay.
    throw web::DomainError(500, std::string("SE-tulosten paivitys epaonnistui: ") + error.what());
  }
  Json answer{{"message", "ok"}};
  for (auto it = result.begin(); it != result.end(); ++it) answer[it.key()] = it.value();
  return web::Response::json(answer);
}

// The body's path, when one is given, must name an existing ZIP file: the
// route never opens a folder, a device or any other file of the computer.
bool acceptable_zip_path(const std::string& text) {
  if (text.empty()) return true;
  std::string expanded = text;
  if (expanded.rfind("~/", 0) == 0) {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') expanded = home + text.substr(1);
  }
  const std::filesystem::path path(expanded);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  std::string extension = path.extension().string();
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension == ".zip";
}

web::Response import_openipf(web::Request& request) {
  const Json body = request.json_object(/*empty_as_object=*/true);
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
    if (error.kind() == reference::OpenIpfImportError::Kind::not_found) throw web::DomainError(404, error.what());
    throw web::DomainError(500, std::string("OpenIPF-import epaonnistui: ") + error.what());
  } catch (const std::exception& error) {
    throw web::DomainError(500, std::string("OpenIPF-import epaonnistui: ") + error.what());
  }
  Json answer{{"message", "ok"}};
  for (auto it = result.begin(); it != result.end(); ++it) answer[it.key()] = it.value();
  return web::Response::json(answer);
}

}  // namespace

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
}

}  // namespace refereeing
