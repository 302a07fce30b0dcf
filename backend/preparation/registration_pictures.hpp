// The pictures of entry-list lines: upload and removal (admin only), each
// passed on to the linked competitor.
#pragma once

namespace web {
class App;
struct Request;
struct Response;
}  // namespace web

namespace preparation {

web::Response upload_registration_profile_image(web::Request& request);
web::Response delete_registration_profile_image(web::Request& request);

// POST and DELETE "/api/registration/<rid>/profile-image".
void register_registration_picture_routes(web::App& app);

}  // namespace preparation
