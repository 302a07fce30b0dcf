// The public competitor list route: GET "/api/competitors" answers the
// projections of every competitor for the caller's view (referee slot,
// hiding of upcoming lifters, personal data for staff only), from the
// read-model cache, never stored by caches in between.
#pragma once

namespace web {
class App;
struct Request;
struct Response;
}  // namespace web

namespace core {

// Endpoint "get_competitors"; no login required.
web::Response get_competitors(web::Request& request);

// Declares the routes of this file (called from the route table, app/routes.cpp).
void register_competitor_routes(web::App& app);

}  // namespace core
