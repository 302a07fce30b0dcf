#include "web/gzip.hpp"

#include <zlib.h>

#include <cstdlib>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "web/http.hpp"
#include "web/http_internal.hpp"

namespace web {

namespace {

// Quality of one Accept-Encoding item ("gzip;q=0.5" -> 0.5); malformed -> 1.
double item_quality(std::string_view item, std::string_view& coding) {
  auto semi = item.find(';');
  coding = detail::trim(item.substr(0, semi));
  double q = 1.0;
  while (semi != std::string_view::npos) {
    item.remove_prefix(semi + 1);
    semi = item.find(';');
    auto param = detail::trim(item.substr(0, semi));
    if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q')) {
      auto value = detail::trim(param.substr(1));
      if (!value.empty() && value[0] == '=') {
        std::string text(detail::trim(value.substr(1)));
        char* end = nullptr;
        double parsed = std::strtod(text.c_str(), &end);
        q = (end && *end == '\0' && !text.empty()) ? parsed : 0.0;
      }
    }
  }
  return q;
}

}  // namespace

// An explicit gzip entry decides; otherwise "*" does.
bool accepts_gzip(const Request& request) {
  std::optional<double> gzip_q;
  std::optional<double> any_q;
  for (const auto& value : request.headers.get_all("Accept-Encoding")) {
    for (auto item : detail::split_list(value, ',')) {
      std::string_view coding;
      double q = item_quality(item, coding);
      if (detail::iequals(coding, "gzip") || detail::iequals(coding, "x-gzip")) {
        gzip_q = std::max(gzip_q.value_or(0.0), q);
      } else if (coding == "*") {
        any_q = std::max(any_q.value_or(0.0), q);
      }
    }
  }
  if (gzip_q) return *gzip_q > 0.0;
  return any_q && *any_q > 0.0;
}

namespace {

// Answers compressed once and kept by their text: gzip of equal text is equal
// bytes, and most reads repeat an answer already sent (a phone polling its
// unchanged home, many readers of one unchanged view). Texts up to 256 KB are
// kept, the answer's own text rather than a copy of it; once they pass 16 MB
// in all, every kept answer goes.
class KeptAnswers {
 public:
  std::shared_ptr<const std::string> gzip(const std::shared_ptr<const std::string>& body) {
    if (body->size() > kMaxKeptText) return std::make_shared<const std::string>(gzip_compress(*body, 4));
    const std::size_t key = std::hash<std::string_view>{}(*body);
    {
      std::lock_guard lock(lock_);
      auto found = kept_.find(key);
      if (found != kept_.end() && *found->second.text == *body) return found->second.gzip;
    }
    auto compressed = std::make_shared<const std::string>(gzip_compress(*body, 4));
    std::lock_guard lock(lock_);
    if (kept_text_ + body->capacity() > kMaxKeptTexts) {
      kept_.clear();
      kept_text_ = 0;
    }
    Kept& kept = kept_[key];
    // Counted by what the texts hold, an answer's text being kept as it was
    // written (with the room its writer reserved).
    kept_text_ = kept_text_ - (kept.text ? kept.text->capacity() : 0) + body->capacity();
    kept.text = body;
    kept.gzip = compressed;
    return compressed;
  }

 private:
  static constexpr std::size_t kMaxKeptText = 256 * 1024;
  static constexpr std::size_t kMaxKeptTexts = 16 * 1024 * 1024;
  struct Kept {
    std::shared_ptr<const std::string> text;
    std::shared_ptr<const std::string> gzip;
  };
  std::mutex lock_;
  std::unordered_map<std::size_t, Kept> kept_;  // by the text's hash; guarded by lock_
  std::size_t kept_text_ = 0;                   // guarded by lock_
};

std::shared_ptr<const std::string> kept_gzip(const std::shared_ptr<const std::string>& body) {
  static KeptAnswers answers;
  return answers.gzip(body);
}

}  // namespace

void compress_json_response(const Request& request, Response& response, std::size_t minimum_size) {
  const int status = response.status;
  if (request.method == "HEAD" || status == 204 || status == 205 || status == 206 || status == 304) return;
  if (status < 200 || !response.file_path.empty() || response.streamed) return;
  if (request.path.starts_with("/socket.io")) return;
  if (response.headers.contains("Content-Encoding")) return;
  for (const auto& value : response.headers.get_all("Cache-Control")) {
    if (detail::to_lower(value).find("no-transform") != std::string::npos) return;
  }
  std::string media = response.content_type();
  if (media != "application/json" && !media.ends_with("+json")) return;

  detail::add_header_token(response.headers, "Vary", "Accept-Encoding");

  if (!accepts_gzip(request)) return;
  if (response.body_view().size() < std::max<std::size_t>(256, minimum_size)) return;
  // The text is shared, not copied, with the kept answers; the answer sends
  // the kept compressed bytes as they are.
  if (!response.shared_body) {
    response.shared_body = std::make_shared<const std::string>(std::move(response.body));
    response.body.clear();
  }
  const std::shared_ptr<const std::string> compressed = kept_gzip(response.shared_body);
  if (compressed->size() >= response.shared_body->size()) return;
  response.shared_body = compressed;
  response.headers.set("Content-Encoding", "gzip");
  response.headers.erase("Content-Length");
  response.headers.erase("ETag");
}

namespace {

// A deflate stream set up once per thread and level and reset for each body:
// setting one up takes and clears a quarter of a megabyte, which costs several
// times more than compressing a small answer.
class ThreadDeflater {
 public:
  ~ThreadDeflater() {
    for (auto& [level, stream] : streams_) deflateEnd(&stream);
  }

  z_stream& ready(int level) {
    for (auto& [kept_level, stream] : streams_) {
      if (kept_level == level) {
        if (deflateReset(&stream) != Z_OK) throw std::runtime_error("deflateReset failed");
        return stream;
      }
    }
    auto& [kept_level, stream] = streams_.emplace_back(level, z_stream{});
    // windowBits 15 + 16: a gzip wrapper whose header zlib writes with mtime 0.
    if (deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      streams_.pop_back();
      throw std::runtime_error("deflateInit2 failed");
    }
    return stream;
  }

 private:
  std::list<std::pair<int, z_stream>> streams_;  // a list: a stream must not move
};

}  // namespace

std::string gzip_compress(std::string_view data, int level) {
  thread_local ThreadDeflater deflater;
  // Packed into a buffer the thread keeps, then copied out at its packed
  // size: a fresh buffer of the bound's size for every answer was cleared
  // and faulted in page by page, and kept at that size by whoever held it.
  thread_local std::string scratch;
  constexpr std::size_t kMaxKeptScratch = 256 * 1024;
  z_stream& zs = deflater.ready(level);
  const std::size_t bound = deflateBound(&zs, static_cast<uLong>(data.size())) + 32;
  std::string one_off;
  std::string& buffer = bound <= kMaxKeptScratch ? scratch : one_off;
  if (buffer.size() < bound) buffer.resize(bound);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(buffer.data());
  zs.avail_out = static_cast<uInt>(bound);
  const int rc = deflate(&zs, Z_FINISH);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip compression failed");
  return std::string(buffer.data(), zs.total_out);
}

std::string gzip_decompress(std::string_view data) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) throw std::runtime_error("inflateInit2 failed");
  std::string out;
  char buf[16384];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      throw std::runtime_error("invalid gzip data");
    }
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
      inflateEnd(&zs);
      throw std::runtime_error("truncated gzip data");
    }
  }
  inflateEnd(&zs);
  return out;
}

}  // namespace web
