// A JSON answer that a read model keeps as written text: every reader of one
// build shares the text, its ETag and its gzip bytes, made once per build, and
// a reader that already holds the build gets 304 instead of the bytes.
//
// The screens a venue polls (the public results, the meet summary, the
// results workspace, the award and big-screen displays) keep their answer in
// a KeptScreen: built outside STATE_IO_LOCK from a copy taken under it, once
// per change of the meet, one build at a time, and kept with its tag while
// what it shows stays the same.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/model/read_model_cache.hpp"

namespace web {
struct Request;
struct Response;
}  // namespace web

namespace core {

// The text web::Response::json writes for `value`.
std::string answer_text(const nlohmann::ordered_json& value);

// The answer of `text` (a read model's value holding its written text as a
// JSON string) for `request`: its
// ETag, 304 when If-None-Match names it, else the text, gzipped when the
// client takes gzip and it pays off (the bytes made at most once per value,
// so the compression hook passes the answer as it is). The gzip answer has
// a tag of its own, and both vary by Accept-Encoding. `cache_control` is the
// answer's Cache-Control ("no-cache": a browser keeps it and asks again with
// its tag; empty: none).
web::Response kept_json_answer(const web::Request& request, const ReadModelCache::Value& text,
                               std::string_view cache_control = "no-cache");

// An answer's text as its builder writes it, with what the writer knows of it:
// where it says when it was built (`stamps`: the place and length of each such
// value, which do not count as its content), and where it may be cut into
// parts that are compressed on their own (`cuts`: offsets, ascending), so that
// a part that comes again unchanged in the next answer is not compressed again.
struct AnswerText {
  std::string text;
  std::vector<std::pair<std::size_t, std::size_t>> stamps;
  std::vector<std::size_t> cuts;

  void append(std::string_view more) { text += more; }
  void cut() { cuts.push_back(text.size()); }
  // Writes `value` compactly; the string value of every "generated_at" member
  // of the objects down to `depth` levels is noted as a stamp.
  void append_json(const nlohmann::ordered_json& value, int depth = 0);
  // Appends another text with its stamps and cuts.
  void append(const AnswerText& other, std::size_t from = 0);
};

// A written answer with its tag and its gzip bytes, made together (by the
// builder of a read model, so that no reader waits for them).
struct KeptAnswer {
  std::shared_ptr<const std::string> text;
  std::string etag;
  std::shared_ptr<const std::string> gzip;  // null: too small to compress, or not smaller
  // The text's stamps and cuts, and each part's compressed bytes.
  std::vector<std::pair<std::size_t, std::size_t>> stamps;
  struct Part;
  std::vector<std::shared_ptr<const Part>> parts;
};
std::shared_ptr<const KeptAnswer> make_kept_answer(std::string text);
// The answer of a written text; the parts of `previous` (an answer of the same
// kind made before) that come again unchanged are not compressed again.
std::shared_ptr<const KeptAnswer> make_kept_answer(AnswerText text, const KeptAnswer* previous = nullptr);
// Whether a text holds the same content as a kept answer: equal bytes outside
// their stamps, and their stamps in the same places.
bool same_content(const AnswerText& text, const KeptAnswer& answer);
// kept_json_answer of an answer made already.
web::Response kept_answer_response(const web::Request& request, const KeptAnswer& answer,
                                   std::string_view cache_control = "no-cache");

// How many times gzip bytes were made for kept answers since the start (for
// tests and benchmarks: a repeat read must not compress).
std::uint64_t kept_answer_compressions();

// The Cache-Control of every kept screen: a browser keeps the answer and asks
// again with its tag each time it shows it, so an unchanged screen costs a 304.
inline constexpr std::string_view KEPT_SCREEN_CACHE_CONTROL = "no-cache";

// One screen's answer, kept written until the meet changes.
//
// Its builder copies what the screen shows under STATE_IO_LOCK (one hold, so
// the answer never mixes two states), notes the read models' generation of
// that state, and writes the answer from the copy without the lock. Builds
// run one at a time. A reader gets the kept answer when it holds the state of
// now; while a build is under way, when it holds every change answered or
// pushed before the reader came (the read models' published generation);
// otherwise it waits for the build that holds them, and starts the next
// build itself only when none is under way. An answer of the state of now is
// kept for `recheck_seconds` without a look, then built again once for what
// it reads from outside the meet (files, the clock, other stores): an answer
// whose content is the kept one's (its build times aside) keeps the kept
// answer, its tag and its gzip bytes. `stands`, when given, is asked of a kept
// answer at every read (without the screen's lock): for what must show at
// once though it lies outside the meet (a file's stamp); false builds again.
class KeptScreen {
 public:
  // What one build hands back.
  struct Build {
    std::uint64_t generation = 0;  // of the read models, at the copy
    // What it was made from, handed to the next build: a builder that finds
    // it the same may leave `text` empty to keep the answer as it is.
    std::shared_ptr<const void> basis;
    std::optional<AnswerText> text;
  };
  using Builder = std::function<Build(const std::shared_ptr<const void>& kept_basis)>;
  using Stands = std::function<bool(const std::shared_ptr<const void>& kept_basis)>;

  KeptScreen(Builder builder, double recheck_seconds, Stands stands = {});
  KeptScreen(const KeptScreen&) = delete;
  KeptScreen& operator=(const KeptScreen&) = delete;

  std::shared_ptr<const KeptAnswer> answer();
  web::Response respond(const web::Request& request, std::string_view cache_control = KEPT_SCREEN_CACHE_CONTROL);

  // Builds run so far, and those that wrote an answer of new content.
  std::uint64_t builds() const;
  std::uint64_t answers_made() const;
  // Readers waiting now for the build under way.
  std::size_t waiting() const;

 private:
  struct Kept {
    std::shared_ptr<const KeptAnswer> answer;
    std::uint64_t generation = 0;
    std::chrono::steady_clock::time_point checked{};
    std::shared_ptr<const void> basis;
  };

  std::shared_ptr<const KeptAnswer> build(const std::shared_ptr<const Kept>& kept);

  const Builder builder_;
  const double recheck_seconds_;
  const Stands stands_;
  mutable std::mutex mutex_;
  std::condition_variable built_;
  std::shared_ptr<const Kept> kept_;  // guarded by mutex_
  bool building_ = false;             // guarded by mutex_
  std::size_t waiting_ = 0;           // guarded by mutex_
  std::uint64_t builds_ = 0;          // guarded by mutex_
  std::uint64_t answers_made_ = 0;    // guarded by mutex_
};

// The generation of the read models and a copy taken at it under one hold of
// STATE_IO_LOCK (taken here behind a change, as a read takes it): `copy` runs
// holding the lock and the generation is read in the same hold.
std::uint64_t copy_under_state_lock(const std::function<void()>& copy);

}  // namespace core
