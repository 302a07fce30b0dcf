#include "core/view/competitor_routes.hpp"

#include <array>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "core/pipeline/http_compression.hpp"
#include "core/view/competitor_view.hpp"
#include "web/app.hpp"
#include "web/etag.hpp"
#include "web/gzip.hpp"
#include "web/http.hpp"

namespace core {
namespace {

// What a built list is sent as: its ETag and, made at most once per build,
// its gzip bytes. Kept for the last few builds (one per viewer kind).
struct EncodedList {
  std::weak_ptr<const nlohmann::ordered_json> text;
  std::string etag;
  std::once_flag gzip_once;
  std::shared_ptr<const std::string> gzip;  // null: not smaller than the text
};

constexpr std::size_t kEncodedListsKept = 8;

std::mutex g_encoded_lock;
std::array<std::shared_ptr<EncodedList>, kEncodedListsKept> g_encoded;  // guarded by g_encoded_lock
std::size_t g_encoded_next = 0;

std::string etag_of(const std::string& text) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "\"c%zx-%zx\"", std::hash<std::string>{}(text), text.size());
  return buffer;
}

std::shared_ptr<EncodedList> encoded_for(const ReadModelCache::Value& value) {
  {
    std::lock_guard lock(g_encoded_lock);
    for (const auto& entry : g_encoded) {
      if (entry && entry->text.lock() == value) return entry;
    }
  }
  auto made = std::make_shared<EncodedList>();
  made->text = value;
  made->etag = etag_of(value->get_ref<const std::string&>());
  std::lock_guard lock(g_encoded_lock);
  for (const auto& entry : g_encoded) {
    if (entry && entry->text.lock() == value) return entry;
  }
  g_encoded[g_encoded_next] = made;
  g_encoded_next = (g_encoded_next + 1) % kEncodedListsKept;
  return made;
}

}  // namespace

web::Response get_competitors(web::Request& request) {
  const ReadModelCache::Value text = cached_competitors_text_for_request();
  // The answers share the cached text (and its gzip bytes): no copy per request.
  std::shared_ptr<const std::string> body(text, &text->get_ref<const std::string&>());
  const std::shared_ptr<EncodedList> encoded = encoded_for(text);
  web::Response response;
  response.headers.set("Content-Type", "application/json");
  response.headers.set("Cache-Control", "no-store");
  // The gzip bytes are made once per build, not per request; the answer
  // then passes the compression hook unchanged.
  const bool gzip = body->size() >= kApiJsonGzipMinimumSize && web::accepts_gzip(request);
  if (gzip) {
    std::call_once(encoded->gzip_once, [&] {
      std::string packed = web::gzip_compress(*body, 4);
      if (packed.size() < body->size()) encoded->gzip = std::make_shared<const std::string>(std::move(packed));
    });
  }
  const bool send_gzip = gzip && encoded->gzip;
  const std::string etag = send_gzip ? encoded->etag.substr(0, encoded->etag.size() - 1) + "-gz\"" : encoded->etag;
  response.headers.set("ETag", etag);
  if (web::if_none_match(request, etag)) {
    // The compression hook skips a 304, yet the 200 it stands for always
    // varies by Accept-Encoding (the hook marks every JSON answer so).
    response.status = 304;
    response.headers.add("Vary", "Accept-Encoding");
    return response;
  }
  if (send_gzip) {
    // The compression hook leaves an encoded answer alone, Vary included.
    response.headers.add("Vary", "Accept-Encoding");
    response.shared_body = encoded->gzip;
    response.headers.set("Content-Encoding", "gzip");
  } else {
    response.shared_body = std::move(body);
  }
  return response;
}

void register_competitor_routes(web::App& app) {
  app.route("GET", "/api/competitors", get_competitors, web::RouteOptions{"get_competitors"});
}

}  // namespace core
