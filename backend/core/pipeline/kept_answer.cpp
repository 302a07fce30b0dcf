#include "core/pipeline/kept_answer.hpp"

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/pipeline/http_compression.hpp"
#include "util/json.hpp"
#include "web/etag.hpp"
#include "web/gzip.hpp"
#include "web/http.hpp"

namespace core {
namespace {

// What one kept text is sent as. Held beside the value, not in it, and only
// as long as the value lives.
struct Encoded {
  std::weak_ptr<const nlohmann::ordered_json> value;
  std::string etag;
  std::once_flag gzip_once;
  std::shared_ptr<const std::string> gzip;  // null: not smaller than the text
};

std::atomic<std::uint64_t> g_compressions{0};
std::mutex g_encoded_lock;
// By the value's address; an entry whose value is gone is dropped by the next
// insertion (an address reused by a new value is told apart by the weak pointer).
std::unordered_map<const void*, std::shared_ptr<Encoded>> g_encoded;  // guarded by g_encoded_lock

std::string etag_of(const std::string& text) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "\"k%zx-%zx\"", std::hash<std::string>{}(text), text.size());
  return buffer;
}

std::shared_ptr<Encoded> encoded_for(const ReadModelCache::Value& value) {
  {
    std::lock_guard lock(g_encoded_lock);
    auto found = g_encoded.find(value.get());
    if (found != g_encoded.end() && found->second->value.lock() == value) return found->second;
  }
  // The tag reads the whole text: made outside the lock, once per value
  // (two first readers at once may both make it; one is kept).
  auto made = std::make_shared<Encoded>();
  made->value = value;
  made->etag = etag_of(value->get_ref<const std::string&>());
  std::lock_guard lock(g_encoded_lock);
  auto found = g_encoded.find(value.get());
  if (found != g_encoded.end() && found->second->value.lock() == value) return found->second;
  std::erase_if(g_encoded, [](const auto& entry) { return entry.second->value.expired(); });
  g_encoded[value.get()] = made;
  return made;
}

}  // namespace

std::string answer_text(const nlohmann::ordered_json& value) {
  // Invalid UTF-8 that came in from outside is replaced, as every JSON answer does.
  return util::dump_compact(value) + '\n';
}

ReadModelCache::Value cached_answer_text(const std::string& key,
                                         const std::function<nlohmann::ordered_json()>& builder,
                                         double max_age_seconds) {
  return read_model_cache().get_or_build(
      key, [&builder] { return nlohmann::ordered_json(answer_text(builder())); }, max_age_seconds);
}

namespace {

std::shared_ptr<const std::string> compress(const std::string& body) {
  g_compressions.fetch_add(1);
  std::string packed = web::gzip_compress(body, 4);
  if (packed.size() >= body.size()) return nullptr;
  return std::make_shared<const std::string>(std::move(packed));
}

// The answer of `body` with tag `etag`; `gzip` gives the gzip bytes (null:
// none smaller), asked only when the client takes gzip.
web::Response respond(const web::Request& request, std::shared_ptr<const std::string> body, const std::string& etag,
                      const std::function<std::shared_ptr<const std::string>()>& gzip_bytes,
                      std::string_view cache_control) {
  web::Response response;
  response.headers.set("Content-Type", "application/json");
  if (!cache_control.empty()) response.headers.set("Cache-Control", std::string(cache_control));
  const bool gzip = body->size() >= kApiJsonGzipMinimumSize && web::accepts_gzip(request);
  const std::shared_ptr<const std::string> packed = gzip ? gzip_bytes() : nullptr;
  const std::string tag = packed ? etag.substr(0, etag.size() - 1) + "-gz\"" : etag;
  response.headers.set("ETag", tag);
  // The compression hook passes a 304 and an encoded answer without a look;
  // the 200 they stand for varies by Accept-Encoding all the same.
  if (web::if_none_match(request, tag)) {
    response.status = 304;
    response.headers.add("Vary", "Accept-Encoding");
    return response;
  }
  if (packed) {
    response.headers.add("Vary", "Accept-Encoding");
    response.headers.set("Content-Encoding", "gzip");
    response.shared_body = packed;
  } else {
    response.shared_body = std::move(body);
  }
  return response;
}

}  // namespace

web::Response kept_json_answer(const web::Request& request, const ReadModelCache::Value& text,
                               std::string_view cache_control) {
  std::shared_ptr<const std::string> body(text, &text->get_ref<const std::string&>());
  const std::shared_ptr<Encoded> encoded = encoded_for(text);
  const auto gzip_bytes = [&encoded, &text]() -> std::shared_ptr<const std::string> {
    std::call_once(encoded->gzip_once, [&] { encoded->gzip = compress(text->get_ref<const std::string&>()); });
    return encoded->gzip;
  };
  return respond(request, std::move(body), encoded->etag, gzip_bytes, cache_control);
}

std::shared_ptr<const KeptAnswer> make_kept_answer(std::string text) {
  auto made = std::make_shared<KeptAnswer>();
  made->etag = etag_of(text);
  if (text.size() >= kApiJsonGzipMinimumSize) made->gzip = compress(text);
  made->text = std::make_shared<const std::string>(std::move(text));
  return made;
}

web::Response kept_answer_response(const web::Request& request, const KeptAnswer& answer,
                                   std::string_view cache_control) {
  return respond(request, answer.text, answer.etag, [&answer] { return answer.gzip; }, cache_control);
}

std::uint64_t kept_answer_compressions() { return g_compressions.load(); }

}  // namespace core
