// The relay client's settings, read once at loading and kept for the run,
// and the companion secret they derive from.
#pragma once

#include <filesystem>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace core {

inline constexpr const char* COMPANION_SECRET_FILE_NAME = "companion_secret.key";
inline constexpr std::size_t COMPANION_SECRET_MIN_CHARS = 32;

struct MobileRelayConfig {
  std::string relay_base_url;   // no trailing slash
  std::string public_base_url;  // no trailing slash
  std::string shared_secret;    // the relay control secret
  double timeout_seconds = 3.0;
};

// The companion secret of `file`: read when it exists (a content under 32
// characters after trimming stops the start), else created exclusively and
// owner-only with 48 random bytes as URL-safe Base64.
std::string load_or_create_companion_secret(const std::filesystem::path& file);

// Reads the relay settings from the environment; the control secret is
// RAKTO_RELAY_SHARED_SECRET or one derived from the companion secret in the
// data folder. Throws util::StartupError on a bad companion secret file.
MobileRelayConfig load_mobile_relay_config();

// The settings read at loading (defaults until then).
const MobileRelayConfig& mobile_relay_config();
void set_mobile_relay_config(MobileRelayConfig config);

// "companion_revocations.json" in the data folder, or
// RAKTO_COMPANION_REVOCATION_FILE.
std::filesystem::path companion_revocation_file();

// Adds the token id with the second until which it stays revoked (whole Unix
// seconds of `expires_at`, or now + 180 days when it cannot be read) to the
// revocation file, rewritten atomically. An empty id does nothing. Write
// errors, and a revocation file that cannot be read, reach the caller: an
// earlier revocation is never dropped by rewriting over it.
void revoke_device_token(const std::string& token_id, const nlohmann::ordered_json& expires_at);

// A relay event on its way to the devices.
struct RelayEvent {
  std::string event_type;
  std::string payload;  // JSON object text
  std::vector<std::string> device_ids;
};

// Bounded queue of relay events with one worker thread
// "rakto-companion-relay", started when an event is queued and ending after
// `idle` without events. Queuing never blocks: a full queue drops the event
// with a warning.
class RelayDispatcher {
 public:
  using Sender = std::function<void(const RelayEvent&)>;
  RelayDispatcher(std::size_t capacity, Sender sender, std::chrono::milliseconds idle = std::chrono::seconds(1));
  ~RelayDispatcher();
  RelayDispatcher(const RelayDispatcher&) = delete;
  RelayDispatcher& operator=(const RelayDispatcher&) = delete;

  // False when the event was dropped.
  bool queue(RelayEvent event);
  std::size_t dropped() const;
  bool worker_running() const;

 private:
  void run();
  const std::size_t capacity_;
  Sender sender_;
  const std::chrono::milliseconds idle_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<RelayEvent> queue_;
  std::size_t dropped_ = 0;
  bool running_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

inline constexpr std::size_t RELAY_QUEUE_CAPACITY = 1000;

// The process's dispatcher, made at loading. Until the relay client exists
// a send is a no-op.
void create_companion_relay_dispatcher();
void queue_companion_event(const std::string& event_type, const nlohmann::ordered_json& payload,
                           const std::vector<std::string>& device_ids);

}  // namespace core
