#include "core/pipeline/kept_answer.hpp"

#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/pipeline/http_compression.hpp"
#include "core/pipeline/request_pipeline.hpp"
#include "util/json.hpp"
#include "util/memory.hpp"
#include "util/time.hpp"
#include "web/etag.hpp"
#include "web/gzip.hpp"
#include "web/http.hpp"
#include "web/server.hpp"

namespace core {

// One part of a kept answer's text, compressed on its own: a run of deflate
// blocks that ends on a byte boundary without closing the stream, so that
// parts follow one another in one gzip member.
struct KeptAnswer::Part {
  std::size_t offset = 0;
  std::size_t length = 0;
  std::size_t hash = 0;
  uLong crc = 0;
  std::string deflated;
};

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

std::string etag_of(std::size_t hash, std::size_t size) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "\"k%zx-%zx\"", hash, size);
  return buffer;
}

std::string etag_of(const std::string& text) { return etag_of(std::hash<std::string>{}(text), text.size()); }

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

// ---- the written text ---------------------------------------------------------------

namespace {

void append_noting_stamps(AnswerText& out, const nlohmann::ordered_json& value, int depth) {
  if (depth <= 0 || !value.is_object()) {
    util::append_compact(out.text, value);
    return;
  }
  out.text += '{';
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!first) out.text += ',';
    first = false;
    util::append_json_string(out.text, it.key());
    out.text += ':';
    if (it.key() == "generated_at" && it.value().is_string()) {
      const std::size_t at = out.text.size();
      util::append_compact(out.text, it.value());
      out.stamps.emplace_back(at, out.text.size() - at);
    } else {
      append_noting_stamps(out, it.value(), depth - 1);
    }
  }
  out.text += '}';
}

}  // namespace

void AnswerText::append_json(const nlohmann::ordered_json& value, int depth) { append_noting_stamps(*this, value, depth); }

void AnswerText::append(const AnswerText& other, std::size_t from) {
  const std::size_t shift = text.size();
  text.append(other.text, from, std::string::npos);
  for (const auto& [at, length] : other.stamps) {
    if (at >= from) stamps.emplace_back(at - from + shift, length);
  }
  for (std::size_t at : other.cuts) {
    if (at > from) cuts.push_back(at - from + shift);
  }
}

bool same_content(const AnswerText& a, const KeptAnswer& b) {
  const std::string& other = *b.text;
  if (a.text.size() != other.size() || a.stamps != b.stamps) return false;
  std::size_t from = 0;
  for (const auto& [at, length] : a.stamps) {
    if (at < from || at + length > a.text.size()) return false;
    if (std::memcmp(a.text.data() + from, other.data() + from, at - from) != 0) return false;
    from = at + length;
  }
  return std::memcmp(a.text.data() + from, other.data() + from, a.text.size() - from) == 0;
}

// ---- compression -------------------------------------------------------------------------

namespace {

std::shared_ptr<const std::string> compress(const std::string& body) {
  g_compressions.fetch_add(1);
  std::string packed = web::gzip_compress(body, 4);
  if (packed.size() >= body.size()) return nullptr;
  return std::make_shared<const std::string>(std::move(packed));
}

// Parts shorter than this are joined to the next: deflate finds little to
// reuse in a few hundred bytes on their own.
constexpr std::size_t kMinPartBytes = 8 * 1024;

// A part deflated on its own, at the level of every JSON answer, ending with
// a sync flush (byte aligned, the stream left open).
std::shared_ptr<const KeptAnswer::Part> deflate_part(const std::string& text, std::size_t offset, std::size_t length,
                                                     std::size_t hash) {
  auto part = std::make_shared<KeptAnswer::Part>();
  part->offset = offset;
  part->length = length;
  part->hash = hash;
  const auto* in = reinterpret_cast<const Bytef*>(text.data() + offset);
  part->crc = crc32(crc32(0L, Z_NULL, 0), in, static_cast<uInt>(length));
  z_stream zs{};
  if (deflateInit2(&zs, 4, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2 failed");
  part->deflated.resize(deflateBound(&zs, static_cast<uLong>(length)) + 16);
  zs.next_in = const_cast<Bytef*>(in);
  zs.avail_in = static_cast<uInt>(length);
  zs.next_out = reinterpret_cast<Bytef*>(part->deflated.data());
  zs.avail_out = static_cast<uInt>(part->deflated.size());
  const int rc = deflate(&zs, Z_SYNC_FLUSH);
  const std::size_t written = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_OK || zs.avail_in != 0) throw std::runtime_error("deflate of an answer part failed");
  part->deflated.resize(written);
  return part;
}

// The gzip member of the parts in order: a header, the parts, an empty final
// block, and the trailer (the CRC of the whole and its length).
std::string join_parts(const std::vector<std::shared_ptr<const KeptAnswer::Part>>& parts, std::size_t size) {
  std::size_t packed = 20;
  for (const auto& part : parts) packed += part->deflated.size();
  std::string out;
  out.reserve(packed);
  static constexpr unsigned char kHeader[] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
  out.append(reinterpret_cast<const char*>(kHeader), sizeof kHeader);
  uLong crc = crc32(0L, Z_NULL, 0);
  for (const auto& part : parts) {
    out += part->deflated;
    crc = crc32_combine(crc, part->crc, static_cast<z_off_t>(part->length));
  }
  out += '\x03';  // a final fixed block holding nothing
  out += '\x00';
  for (int i = 0; i < 4; ++i) out += static_cast<char>((crc >> (8 * i)) & 0xff);
  for (int i = 0; i < 4; ++i) out += static_cast<char>((size >> (8 * i)) & 0xff);
  return out;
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

std::shared_ptr<const KeptAnswer> make_kept_answer(AnswerText written, const KeptAnswer* previous) {
  if (written.cuts.empty()) {
    std::vector<std::pair<std::size_t, std::size_t>> stamps = std::move(written.stamps);
    auto made = std::const_pointer_cast<KeptAnswer>(make_kept_answer(std::move(written.text)));
    made->stamps = std::move(stamps);
    return made;
  }
  const std::string& text = written.text;
  // The parts' bounds: the cuts inside the text, in order, each part long
  // enough to compress well on its own (a short one goes with the next).
  std::vector<std::size_t> bounds{0};
  for (std::size_t at : written.cuts) {
    if (at >= bounds.back() + kMinPartBytes && at < text.size()) bounds.push_back(at);
  }
  bounds.push_back(text.size());
  std::unordered_multimap<std::size_t, const std::shared_ptr<const KeptAnswer::Part>*> earlier;
  if (previous != nullptr) {
    for (const auto& part : previous->parts) earlier.emplace(part->hash, &part);
  }
  auto made = std::make_shared<KeptAnswer>();
  std::size_t tag_hash = text.size();
  bool compressed = false;
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
    const std::size_t offset = bounds[i];
    const std::size_t length = bounds[i + 1] - offset;
    const std::string_view bytes(text.data() + offset, length);
    const std::size_t hash = std::hash<std::string_view>{}(bytes);
    tag_hash = tag_hash * 1099511628211ULL ^ hash;
    std::shared_ptr<const KeptAnswer::Part> part;
    const auto [from, to] = earlier.equal_range(hash);
    for (auto it = from; it != to && !part; ++it) {
      const KeptAnswer::Part& old = **it->second;
      if (old.length == length && std::string_view(*previous->text).substr(old.offset, old.length) == bytes) {
        auto moved = std::make_shared<KeptAnswer::Part>(old);
        moved->offset = offset;
        part = std::move(moved);
      }
    }
    if (!part) {
      part = deflate_part(text, offset, length, hash);
      compressed = true;
    }
    made->parts.push_back(std::move(part));
  }
  // Counted as one compression when any part had to be made.
  if (compressed || previous == nullptr) g_compressions.fetch_add(1);
  made->etag = etag_of(tag_hash, text.size());
  if (text.size() >= kApiJsonGzipMinimumSize) {
    std::string packed = join_parts(made->parts, text.size());
    if (packed.size() < text.size()) made->gzip = std::make_shared<const std::string>(std::move(packed));
  }
  made->stamps = std::move(written.stamps);
  made->text = std::make_shared<const std::string>(std::move(written.text));
  return made;
}

web::Response kept_answer_response(const web::Request& request, const KeptAnswer& answer,
                                   std::string_view cache_control) {
  return respond(request, answer.text, answer.etag, [&answer] { return answer.gzip; }, cache_control);
}

std::uint64_t kept_answer_compressions() { return g_compressions.load(); }

// ---- a screen's kept answer ----------------------------------------------------------------

KeptScreen::KeptScreen(Builder builder, double recheck_seconds, Stands stands)
    : builder_(std::move(builder)), recheck_seconds_(recheck_seconds), stands_(std::move(stands)) {}

std::shared_ptr<const KeptAnswer> KeptScreen::answer() {
  ReadModelCache& cache = read_model_cache();
  // Every change answered or pushed before this reader came must show.
  const std::uint64_t seen = cache.published();
  const auto recheck = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(recheck_seconds_));
  std::shared_ptr<const Kept> kept;
  std::shared_ptr<const Kept> out_of_date;  // found so by stands_
  {
    std::unique_lock lock(mutex_);
    for (;;) {
      kept = kept_;
      const bool usable = kept && kept != out_of_date;
      const std::uint64_t now = cache.generation();
      if (usable && kept->generation >= now && util::clock().monotonic() - kept->checked < recheck) {
        if (!stands_) return kept->answer;
        lock.unlock();
        const bool holds = stands_(kept->basis);
        lock.lock();
        if (holds) return kept->answer;
        out_of_date = kept;
        continue;
      }
      if (!building_) break;
      if (usable && kept->generation >= seen) return kept->answer;
      ++waiting_;
      {
        // Other requests run on another worker meanwhile.
        lock.unlock();
        web::BlockingWait blocked;
        lock.lock();
        const std::shared_ptr<const Kept> before = kept_;
        built_.wait(lock, [&] { return !building_ || kept_ != before; });
      }
      --waiting_;
    }
    building_ = true;
    ++builds_;
  }
  struct Done {
    KeptScreen& screen;
    ~Done() {
      {
        std::lock_guard lock(screen.mutex_);
        screen.building_ = false;
      }
      screen.built_.notify_all();
    }
  } done{*this};
  return build(kept);
}

std::shared_ptr<const KeptAnswer> KeptScreen::build(const std::shared_ptr<const Kept>& kept) {
  Build made = builder_(kept ? kept->basis : nullptr);
  auto next = std::make_shared<Kept>();
  next->generation = made.generation;
  next->checked = util::clock().monotonic();
  next->basis = std::move(made.basis);
  bool new_content = true;
  if (!made.text) {
    if (!kept) throw std::logic_error("a kept screen's first build wrote nothing");
    next->answer = kept->answer;
    new_content = false;
  } else if (kept && same_content(*made.text, *kept->answer)) {
    // Only its build times differ: the answer, its tag and its bytes stand.
    next->answer = kept->answer;
    new_content = false;
  } else {
    next->answer = make_kept_answer(std::move(*made.text), kept ? kept->answer.get() : nullptr);
  }
  {
    std::lock_guard lock(mutex_);
    if (new_content) ++answers_made_;
    // Builds run one at a time, each on a state at least as new as the last.
    if (!kept_ || next->generation >= kept_->generation) kept_ = next;
  }
  if (new_content) util::trim_free_memory_now_and_then(1.0);  // the last answer's megabytes
  return next->answer;
}

web::Response KeptScreen::respond(const web::Request& request, std::string_view cache_control) {
  const std::shared_ptr<const KeptAnswer> current = answer();
  return kept_answer_response(request, *current, cache_control);
}

std::uint64_t KeptScreen::builds() const {
  std::lock_guard lock(mutex_);
  return builds_;
}

std::uint64_t KeptScreen::answers_made() const {
  std::lock_guard lock(mutex_);
  return answers_made_;
}

std::size_t KeptScreen::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

std::uint64_t copy_under_state_lock(const std::function<void()>& copy) {
  lock_state_for_request();  // behind a change: other reads run meanwhile
  std::unique_lock lock(STATE_IO_LOCK, std::adopt_lock);
  const std::uint64_t generation = read_model_cache().generation();
  copy();
  return generation;
}

}  // namespace core
