// Online result pages: the public snapshot that leaves the venue (of the
// live meet, a strength-bench competition or a two-part strength-bench
// event), the publisher that uploads it to the publishing service, and the
// automatic pages made with one organiser key.
//
// Lock contract: `public_snapshot` holds STATE_IO_LOCK only while it copies
// the meet, and reads the strength-bench document through that store's own
// section; everything else here runs without STATE_IO_LOCK. The settings
// files are changed only inside their store's exclusive section, and no
// network request is made while STATE_IO_LOCK or a store section is held.
// `OnlinePublisher::mark_dirty` takes only its own small lock, so a save may
// call it under STATE_IO_LOCK.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/locked_store.hpp"
#include "web/errors.hpp"

namespace core {
class Engine;
struct CompetitionContextsService;
}  // namespace core
namespace util {
class Clock;
class HttpClient;
}  // namespace util

namespace results::online_results {

using Json = nlohmann::ordered_json;

// ---- public snapshot -------------------------------------------------------------------

inline constexpr std::size_t MAX_PUBLIC_ROWS = 1000;
inline constexpr std::size_t MAX_PUBLIC_BYTES = 900000;

// A refusal to build or publish: a Finnish text and its status (400, or 409
// for a context that is no longer current).
class Refusal : public web::DomainError {
 public:
  explicit Refusal(std::string message, int status = 400) : web::DomainError(status, std::move(message)) {}
};

// Sorted keys, "," and ":" without blanks, every non-ASCII character as a
// \u escape; a NaN or infinite number throws std::invalid_argument.
std::string canonical(const Json& value);
// 20 lower-case hex digits: BLAKE2s with a 10-byte digest of
// "<context>:<kind>:<source id>".
std::string public_identifier(std::string_view context_id, std::string_view kind, std::string_view source_id);
// A value as public text: absent, null and non-finite give ""; whole numbers
// in decimal; floating values in their shortest form with a fraction
// ("140.0"); trimmed and cut to `limit` characters.
std::string public_text(const Json& value, std::size_t limit = 200);
// "1990" -> "90", "7" -> "07", anything else "".
std::string public_sv(const Json& birth_year);
// "Anna Virta / 90", or the name alone without a year.
std::string public_name(const std::string& name, const std::string& sv);
// The trimmed link, or "" for none; anything but a public https address
// throws Refusal.
std::string validated_video_url(std::string_view text);

// A publication context: a context id of the join service (the live meet or
// the selected strength-bench competition), or this prefix and the id of a
// two-part strength-bench event.
inline constexpr std::string_view EVENT_CONTEXT_PREFIX = "sb-event:";

// The join service's context of `context_id`, nullopt when it lists none.
// The join service leaves out a strength-bench competition whose store it
// cannot read, so before "none" the store is read once: a store that cannot
// be read throws its failure (503), which asks for a retry rather than
// telling that the competition changed.
std::optional<Json> listed_context(core::Engine& engine, std::string_view context_id);

// The record of a publication context: schema 3 for the live meet or a
// strength-bench competition, schema 4 for a two-part event. Throws Refusal
// (409 COMPETITION_CONTEXT_CHANGED for an id the join service no longer
// lists) or the strength-bench store's failure (web::DomainError, 503).
Json public_snapshot(core::Engine& engine, std::string_view context_id, std::string_view video_url = "",
                     bool finished = false);

// The two halves of public_snapshot, apart for the benchmark: the copy made
// under STATE_IO_LOCK, and the record made from it without the lock (its row
// limit checked, not yet its size in canonical JSON).
struct LiveMeetCopy;
std::shared_ptr<LiveMeetCopy> copy_live_meet(const core::CompetitionContextsService* contexts,
                                             std::string_view context_id, bool finished);
Json assemble_public_snapshot(const LiveMeetCopy& copy, std::string_view context_id, std::string_view video_url);

// ---- settings store ------------------------------------------------------------------

inline constexpr const char* SETTINGS_INVALID = "Julkaisun asetustiedosto on virheellinen.";
inline constexpr const char* SETTINGS_UNREADABLE = "Julkaisun asetustiedosto on virheellinen. Kilpailutietoja ei muutettu.";

// A busy store (503): a worker pass treats it as a passing failure.
class StoreBusy : public web::DomainError {
 public:
  StoreBusy() : web::DomainError(503, util::STORE_BUSY_MESSAGE) {}
};

// The publisher's settings file "<folder>/publisher.json" with its lock file
// "publisher.lock", in the locked document store's section and atomic write.
class PublisherStore : public util::LockedDocumentStore {
 public:
  explicit PublisherStore(const std::filesystem::path& folder);
  // The settings (defaults for a missing file); only inside the section.
  // A bad file throws Refusal(400) and is left as it is.
  Json _read();
  // Compact ASCII JSON, atomically; only inside the section.
  void _write(const Json& settings);
  // `_read` in a section of its own.
  Json read();

 protected:
  [[noreturn]] void raise_busy() const override;
};

// "<prefix>" + 32 hex + "." + 64 hex, matched as a whole.
bool is_key_of_form(std::string_view key, std::string_view prefix);
// "/YYYY/MM/DD/<name>/", matched as a whole.
bool is_public_path(std::string_view path);

// ---- the publishing service ---------------------------------------------------------

// Deployment settings (environment): the service's https address (also the
// public base of the pages), its CA file, and the two key prefixes.
struct ServiceSettings {
  std::string service_url;
  std::string ca_file;
  std::string live_key_prefix = "rlk_";
  std::string organiser_key_prefix = "rok_";
  static ServiceSettings from_environment();
};

// One exchange with the service: the answer, or nullopt when none came
// (connection, name, TLS, time-out).
struct ServiceAnswer {
  int status = 0;
  std::string results_path;  // X-RAKTO-Results-Path
  std::string body;
};
struct ServiceRequest {
  std::string path;           // "/api/live-publish.php" or "/api/live-provision.php"
  std::string bearer;         // the key for the Authorization header
  std::string body;           // JSON
};
using Transport = std::function<std::optional<ServiceAnswer>(const ServiceRequest&)>;
// POST over libcurl: certificates verified (the CA file when set), no
// redirects, no proxy, 4 s to connect, 8 s to read.
Transport curl_transport(const ServiceSettings& settings, util::HttpClient& client);

// ---- publisher -----------------------------------------------------------------------

class AutomaticLive;

struct PublisherOptions {
  std::filesystem::path folder;          // of publisher.json
  ServiceSettings service;
  Transport transport;                   // default: curl_transport
  const util::Clock* clock = nullptr;    // default: util::clock()
  bool automatic_pages = true;           // false for a per-page publisher
  // Snapshot builder (tests and per-page publishers share the default).
  std::function<Json(std::string_view context_id, std::string_view video_url, bool finished)> snapshot;
  // The live-results flag of a context: true, false or nullopt when unset.
  std::function<std::optional<bool>(std::string_view context_id)> live_flag;
  // Quarter-second coalescing pause after the first mark of a burst, on `clock`.
  std::chrono::milliseconds coalesce{250};
  // false: ensure_started starts no worker (tests drive tick() themselves).
  bool worker = true;
};

class OnlinePublisher {
 public:
  OnlinePublisher(core::Engine* engine, PublisherOptions options);
  ~OnlinePublisher();
  OnlinePublisher(const OnlinePublisher&) = delete;
  OnlinePublisher& operator=(const OnlinePublisher&) = delete;

  void mark_dirty();
  Json status();
  Json configure(const Json& body);
  bool tick();
  void ensure_started();
  // Stops the worker (tests and shutdown).
  void stop();

  PublisherStore& store() { return store_; }
  AutomaticLive* automatic() { return automatic_.get(); }
  const PublisherOptions& options() const { return options_; }
  double now() const;
  std::chrono::steady_clock::time_point monotonic() const;
  bool dirty() const;
  // Worker passes so far; a test waits for a number of them (false when the
  // limit ran out first).
  std::uint64_t passes() const { return passes_.load(); }
  bool wait_for_passes(std::uint64_t count, std::chrono::milliseconds limit);

 private:
  friend class AutomaticLive;
  Json status_of(const Json& settings);
  void run();
  bool wait_for_wake(double seconds);
  void clear_wake();
  bool stopping();

  core::Engine* engine_;
  PublisherOptions options_;
  PublisherStore store_;
  std::unique_ptr<AutomaticLive> automatic_;
  std::mutex start_lock_;
  std::thread worker_;
  std::atomic<double> next_start_{0};
  mutable std::mutex dirty_lock_;
  bool dirty_ = true;
  std::uint64_t marks_ = 0;
  std::mutex wake_lock_;
  std::condition_variable wake_;
  bool woken_ = false;
  std::chrono::steady_clock::time_point burst_started_;  // the first mark since the last wake
  bool stopping_ = false;
  std::atomic<std::uint64_t> passes_{0};
  std::atomic<std::uint64_t> failed_cycles_{0};
  std::mutex pass_lock_;
  std::condition_variable pass_done_;
};

// ---- automatic pages -------------------------------------------------------------------

class AutomaticLive {
 public:
  explicit AutomaticLive(OnlinePublisher& parent);
  ~AutomaticLive();
  // Stores the organiser key (empty removes it) and answers status().
  Json connect(const Json& key);
  Json status();
  void tick();
  std::optional<double> retry_at() const;

 private:
  void schedule(double at, double now);
  OnlinePublisher& parent_;
  std::map<std::string, std::unique_ptr<OnlinePublisher>> pages_;
  mutable std::mutex visible_lock_;
  Json visible_;
  std::optional<double> retry_at_;
};

// Registers the publisher under "online_results", its routes, the starter
// hook and core's mark-dirty hook.
void register_online_results(core::Engine& engine);

}  // namespace results::online_results
