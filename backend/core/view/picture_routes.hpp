// The picture and logo routes: competitors' and officials' pictures (upload
// and removal by staff), the public picture, award picture and logo
// addresses, and the event logo upload. Registrations' pictures belong to the
// preparation desk.
#pragma once

namespace web {
class App;
struct Request;
struct Response;
}  // namespace web

namespace core {

struct PreparedPicture;

// The upload's profile picture decoded and re-encoded with the request's
// hold of the state lock given up, so the meet does not wait for it; the
// upload routes then take the lock only to write and record it, so each
// change stays one with every other. A refused picture throws
// web::DomainError (refuse_profile_upload). Call it holding no lock of the
// handler's own.
PreparedPicture prepare_uploaded_picture(const web::Request& request);

web::Response upload_competitor_profile_image(web::Request& request);
web::Response delete_competitor_profile_image(web::Request& request);
web::Response upload_official_profile_image(web::Request& request);
web::Response delete_official_profile_image(web::Request& request);
web::Response public_profile_image(web::Request& request);
web::Response public_award_image(web::Request& request);
web::Response upload_competition_event_logo(web::Request& request);
web::Response public_competition_event_logo(web::Request& request);

// Declares the picture and logo routes.
void register_picture_routes(web::App& app);

}  // namespace core
