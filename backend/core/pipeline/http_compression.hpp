// Gzip of JSON answers as the core's after-request hook.
#pragma once

#include <cstddef>

namespace web {
class App;
struct Request;
struct Response;
}  // namespace web

namespace core {

inline constexpr std::size_t kApiJsonGzipMinimumSize = 1024;

// After-request hook: compresses a JSON answer of at least 1024 bytes when
// the client accepts gzip and it pays off (web::compress_json_response).
void compress_api_json(web::Request& request, web::Response& response);

void register_compression_hook(web::App& app);

}  // namespace core
