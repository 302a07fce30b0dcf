// A JSON answer that a read model keeps as written text: every reader of one
// build shares the text, its ETag and its gzip bytes, made once per build, and
// a reader that already holds the build gets 304 instead of the bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/model/read_model_cache.hpp"

namespace web {
struct Request;
struct Response;
}  // namespace web

namespace core {

// The text web::Response::json writes for `value`.
std::string answer_text(const nlohmann::ordered_json& value);

// The read model `key` kept as the written text of what `builder` builds,
// held as a JSON string (cached_read_model's rules otherwise), for
// kept_json_answer.
ReadModelCache::Value cached_answer_text(const std::string& key,
                                         const std::function<nlohmann::ordered_json()>& builder,
                                         double max_age_seconds = 2.0);

// The answer of `text` (a value of cached_answer_text) for `request`: its
// ETag, 304 when If-None-Match names it, else the text, gzipped when the
// client takes gzip and it pays off (the bytes made at most once per value,
// so the compression hook passes the answer as it is). The gzip answer has
// a tag of its own, and both vary by Accept-Encoding. `cache_control` is the
// answer's Cache-Control ("no-cache": a browser keeps it and asks again with
// its tag; empty: none).
web::Response kept_json_answer(const web::Request& request, const ReadModelCache::Value& text,
                               std::string_view cache_control = "no-cache");

// A written answer with its tag and its gzip bytes, made together (by the
// builder of a read model, so that no reader waits for them).
struct KeptAnswer {
  std::shared_ptr<const std::string> text;
  std::string etag;
  std::shared_ptr<const std::string> gzip;  // null: too small to compress, or not smaller
};
std::shared_ptr<const KeptAnswer> make_kept_answer(std::string text);
// kept_json_answer of an answer made already.
web::Response kept_answer_response(const web::Request& request, const KeptAnswer& answer,
                                   std::string_view cache_control = "no-cache");

// How many times gzip bytes were made for kept answers since the start (for
// tests and benchmarks: a repeat read must not compress).
std::uint64_t kept_answer_compressions();

}  // namespace core
