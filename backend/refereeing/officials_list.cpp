// The meet's officials list (director, secretary, referees, crew, ...) as
// the secretary keeps it in the competition information. Ids and times are
// the server's; the picture of an official is set only by the picture upload,
// so a body can never point a record at another person's file.
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/engine/engine.hpp"
#include "core/media/profile_media.hpp"
#include "core/model/defaults.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "core/store/synchronous_save.hpp"
#include "core/view/officials.hpp"
#include "refereeing/refereeing.hpp"
#include "refereeing/refereeing_support.hpp"
#include "util/time.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"

namespace refereeing {
namespace {

using core::state;

constexpr const char* kNameAndRoleRequired = "Toimitsijan nimi ja vähintään yksi tehtävä vaaditaan.";
constexpr const char* kOfficialNotFound = "Toimitsijaa ei löytynyt.";

std::string official_id_of(const web::Request& request) {
  const auto it = request.route_params.find("official_id");
  return it == request.route_params.end() ? std::string() : it->second;
}

// The body as an object (an empty body is an empty one); a body that does not
// read as one is refused as every route here refuses it, before any change.
Json candidate_body(const web::Request& request) { return request.json_object(/*empty_as_object=*/true); }

Json stored_officials() {
  const Json* stored = core::json_field(state().COMPETITION_INFO, "officials");
  return core::normalize_competition_officials(stored == nullptr ? Json::array() : *stored);
}

std::size_t index_of(const Json& officials, const std::string& id) {
  for (std::size_t i = 0; i < officials.size(); ++i) {
    if (core::json_field_text(officials[i], "id") == id) return i;
  }
  throw web::DomainError(404, kOfficialNotFound);
}

// The candidate in its normal form, or 400 when it has no name.
Json normalized_official(const Json& candidate) {
  const Json normalized = core::normalize_competition_officials(Json::array({candidate}));
  if (normalized.empty()) throw web::DomainError(400, kNameAndRoleRequired);
  return normalized.front();
}

web::Response answer(const char* message, int status = 200) {
  Json out{{"message", message}};
  Json payload = core::competition_officials_payload();
  for (auto it = payload.begin(); it != payload.end(); ++it) out[it.key()] = std::move(it.value());
  return web::Response::json(out, status);
}

web::Response list_officials(web::Request&) { return web::Response::json(core::competition_officials_payload()); }

web::Response add_official(web::Request& request) {
  Json candidate = candidate_body(request);
  const std::string now = util::current_iso_timestamp();
  candidate["id"] = "official-" + core::new_uuid4();
  candidate["created_at"] = now;
  candidate["updated_at"] = now;
  candidate["profile_image_filename"] = "";
  const Json official = normalized_official(candidate);
  Json officials = stored_officials();
  // The normal form keeps this many; one more would be dropped unseen.
  if (officials.size() >= core::MAX_COMPETITION_OFFICIALS) {
    throw web::DomainError(400, "Toimitsijoita voi olla enintään " +
                                    std::to_string(core::MAX_COMPETITION_OFFICIALS) + ".");
  }
  officials.push_back(official);
  state().COMPETITION_INFO["officials"] = std::move(officials);
  core::save_state();
  return answer("created", 201);
}

web::Response update_official(web::Request& request) {
  const Json body = candidate_body(request);
  const std::string id = official_id_of(request);
  Json officials = stored_officials();
  const std::size_t index = index_of(officials, id);
  const Json& stored = officials[index];
  Json candidate = stored;
  for (auto it = body.begin(); it != body.end(); ++it) candidate[it.key()] = it.value();
  candidate["id"] = id;
  candidate["created_at"] = stored["created_at"];
  candidate["updated_at"] = util::current_iso_timestamp();
  candidate["profile_image_filename"] = stored["profile_image_filename"];
  officials[index] = normalized_official(candidate);
  state().COMPETITION_INFO["officials"] = std::move(officials);
  core::save_state();
  return answer("updated");
}

// Whether any other record of the meet still names the picture file.
bool picture_still_used(const std::string& filename, const Json& officials) {
  for (const Json& official : officials) {
    if (core::json_field_text(official, "profile_image_filename") == filename) return true;
  }
  for (const auto& [id, competitor] : state().COMPETITORS) {
    if (competitor.profile_image_filename == filename) return true;
  }
  for (const auto& [id, registration] : state().REGISTRATIONS) {
    if (registration.profile_image_filename == filename) return true;
  }
  return false;
}

web::Response delete_official(web::Request& request) {
  const std::string id = official_id_of(request);
  Json officials = stored_officials();
  const std::size_t index = index_of(officials, id);
  const std::string picture = core::_safe_media_filename(core::json_field_text(officials[index], "profile_image_filename"));
  officials.erase(officials.begin() + static_cast<std::ptrdiff_t>(index));
  const bool shared = !picture.empty() && picture_still_used(picture, officials);
  state().COMPETITION_INFO["officials"] = std::move(officials);
  {
    // The picture goes only once the list without the official is on disk.
    core::SynchronousSaveScope write_now;
    core::save_state();
  }
  if (!picture.empty() && !shared) core::_delete_profile_media(picture);
  return answer("deleted");
}

}  // namespace

void register_officials_list_routes(core::Engine& engine) {
  using core::login_required;
  web::App& app = engine.app();
  const std::vector<std::string> staff{"secretary", "executive"};
  app.route("GET", "/api/officials", login_required(list_officials, staff), web::RouteOptions{"list_officials"});
  app.route("POST", "/api/officials", login_required(add_official, staff), web::RouteOptions{"create_official"});
  app.route("PATCH", "/api/officials/<official_id>", login_required(update_official, staff),
            web::RouteOptions{"update_official"});
  app.route("DELETE", "/api/officials/<official_id>", login_required(delete_official, staff),
            web::RouteOptions{"delete_official"});
}

}  // namespace refereeing
