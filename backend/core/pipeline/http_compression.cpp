#include "core/pipeline/http_compression.hpp"

#include "web/app.hpp"
#include "web/gzip.hpp"
#include "web/http.hpp"

namespace core {

void compress_api_json(web::Request& request, web::Response& response) {
  web::compress_json_response(request, response, kApiJsonGzipMinimumSize);
}

void register_compression_hook(web::App& app) {
  app.after_request(compress_api_json);
  // An answer from the headers varies as the route's answers do; its small
  // body is not compressed.
  app.header_answer_hook(compress_api_json);
}

}  // namespace core
