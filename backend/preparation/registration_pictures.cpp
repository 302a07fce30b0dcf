/*
 * Replaces or removes the picture of an entry-list line and carries the change over to the
 * competitor linked to it. Both handlers change state in the same order while holding
 * STATE_IO_LOCK: set the filename on the registration, copy it to the competitor, save, drop the
 * old file, then notify the competitor screens. Keeping that order means the saved state does not
 * go on naming a file that was already dropped. An upload is prepared between two separate holds
 * of the lock, so it looks its registration up twice.
 */
#include "preparation/registration_pictures.hpp"

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/media/profile_media.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "core/view/competitor_view.hpp"
#include "core/view/picture_routes.hpp"
#include "preparation/registrations.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"

namespace preparation {
namespace {

using json = nlohmann::ordered_json;

std::string route_param(const web::Request& request, const char* name) {
  auto it = request.route_params.find(name);
  return it == request.route_params.end() ? std::string() : it->second;
}

// The reference points into the shared state, so use it only while holding STATE_IO_LOCK and
// before anything erases the registration.
core::Registrant& registration_or_404(const std::string& id) {
  auto it = core::state().REGISTRATIONS.find(id);
  if (it == core::state().REGISTRATIONS.end()) throw web::DomainError(404, "Ilmoittautumista ei löytynyt.");
  return it.value();
}

}  // namespace

web::Response upload_registration_profile_image(web::Request& request) {
  const std::string id = route_param(request, "rid");
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    // An unknown id is refused here, before any work goes into the picture. The returned reference
    // is dropped on purpose, as it would not be good after the lock is released.
    registration_or_404(id);
  }
  // Runs without the lock, so that receiving and preparing a picture does not hold up other
  // requests that need the state.
  const core::PreparedPicture picture = core::prepare_uploaded_picture(request);
  std::lock_guard lock(core::STATE_IO_LOCK);
  // The registration may have been deleted while the picture was prepared, hence the second
  // lookup, which then ends in 404.
  core::Registrant& registration = registration_or_404(id);
  const std::string filename = core::_store_profile_media(picture, "registration-" + id);
  // Has to be read before the next line overwrites the field, or the old file's name would be
  // lost.
  const std::string previous = core::_safe_media_filename(registration.profile_image_filename);
  registration.profile_image_filename = filename;
  sync_linked_competitor_from_registration(registration);
  core::save_state();
  // The old picture goes once the save is on disk.
  if (previous != filename) core::_delete_profile_media_once_saved(previous);
  core::emit_competitors_update();
  return web::Response::json(json{{"message", "Profiilikuva tallennettiin."},
                                  {"registration", registration_dict_with_media(registration_or_404(id))}});
}

web::Response delete_registration_profile_image(web::Request& request) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  const std::string id = route_param(request, "rid");
  core::Registrant& registration = registration_or_404(id);
  const std::string previous = core::_safe_media_filename(registration.profile_image_filename);
  registration.profile_image_filename.clear();
  sync_linked_competitor_from_registration(registration);
  core::save_state();
  core::_delete_profile_media_once_saved(previous);
  core::emit_competitors_update();
  return web::Response::json(json{{"message", "Profiilikuva poistettiin."}});
}

void register_registration_picture_routes(web::App& app) {
  const std::vector<std::string> admin_only = {"admin"};
  // Uploads keep the server's default body limit: the handlers compare the
  // declared length and the file size themselves (see core/view/picture_routes).
  auto with = [](std::string endpoint) {
    web::RouteOptions options;
    options.endpoint = std::move(endpoint);
    return options;
  };
  web::RouteOptions upload = with("upload_registration_profile_image");
  // A little above what the handler takes, so that a picture a little too
  // large is refused in its own words.
  upload.body_limit = core::MAX_PROFILE_UPLOAD_REQUEST_BYTES + 1048576;
  upload.too_large_text = std::string(core::PROFILE_MEDIA_TOO_LARGE_MESSAGE);
  app.route("POST", "/api/registration/<rid>/profile-image",
            core::login_required(upload_registration_profile_image, admin_only), upload);
  app.route("DELETE", "/api/registration/<rid>/profile-image",
            core::login_required(delete_registration_profile_image, admin_only),
            with("delete_registration_profile_image"));
}

}  // namespace preparation
