#include "core/devices/companion_relay.hpp"

#include <pthread.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "util/settings.hpp"
#include "util/time.hpp"

namespace core {
namespace {

std::mutex g_config_mutex;
// Declared before the dispatcher, so that they outlive its worker at exit.
std::mutex g_sender_mutex;
RelayDispatcher::Sender g_sender;
std::unique_ptr<RelayDispatcher> g_dispatcher;
std::mutex g_dispatcher_mutex;
MobileRelayConfig g_config{"http://127.0.0.1:8787", "https://127.0.0.1:5000", "", 3.0};

std::string trim(const std::string& text) {
  const char* blanks = " \t\r\n\f\v";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string base_url_setting(const char* name, const std::string& fallback) {
  std::string value = trim(util::env_text(name, ""));
  if (value.empty()) value = fallback;
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

}  // namespace

MobileRelayConfig load_mobile_relay_config() {
  MobileRelayConfig config;
  config.relay_base_url = base_url_setting("RAKTO_RELAY_BASE_URL", "http://127.0.0.1:8787");
  config.public_base_url = base_url_setting("RAKTO_PUBLIC_BASE_URL", "https://127.0.0.1:5000");
  device_tokens::set_companion_data_dir(paths().DATA_DIR);
  try {
    config.shared_secret = device_tokens::relay_control_secret();
  } catch (const device_tokens::CompanionTokenError& error) {
    throw util::StartupError(error.what());
  }
  std::string timeout_text = trim(util::env_text("RAKTO_RELAY_TIMEOUT_SECONDS", ""));
  double timeout = 3.0;
  if (!timeout_text.empty()) {
    char* end = nullptr;
    double parsed = std::strtod(timeout_text.c_str(), &end);
    if (end != timeout_text.c_str() && *end == '\0' && parsed == parsed) timeout = parsed;
  }
  config.timeout_seconds = timeout < 0.5 ? 0.5 : timeout;
  return config;
}

std::filesystem::path companion_revocation_file() {
  std::string configured = trim(util::env_text("RAKTO_COMPANION_REVOCATION_FILE", ""));
  if (!configured.empty()) return std::filesystem::absolute(configured);
  return paths().DATA_DIR / device_tokens::COMPANION_REVOCATION_FILE_NAME;
}

void revoke_device_token(const std::string& token_id, const nlohmann::ordered_json& expires_at) {
  revoke_device_tokens({TokenRevocation{token_id, device_token_revocation_until(expires_at)}});
}

void revoke_device_tokens(const std::vector<TokenRevocation>& tokens) {
  std::vector<device_tokens::TokenRevocation> revocations;
  revocations.reserve(tokens.size());
  for (const TokenRevocation& token : tokens) revocations.push_back({token.token_id, token.until});
  device_tokens::revoke_device_tokens(revocations, companion_revocation_file());
}

const MobileRelayConfig& mobile_relay_config() {
  std::lock_guard lock(g_config_mutex);
  return g_config;
}

void set_mobile_relay_config(MobileRelayConfig config) {
  std::lock_guard lock(g_config_mutex);
  g_config = std::move(config);
}

RelayDispatcher::RelayDispatcher(std::size_t capacity, Sender sender, std::chrono::milliseconds idle)
    : capacity_(capacity), sender_(std::move(sender)), idle_(idle) {}

RelayDispatcher::~RelayDispatcher() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

bool RelayDispatcher::queue(RelayEvent event) {
  std::unique_lock lock(mutex_);
  if (stopping_) return false;
  if (queue_.size() >= capacity_) {
    ++dropped_;
    lock.unlock();
    std::cerr << "[rakto] Companion relay queue full; event dropped: " << event.event_type << std::endl;
    return false;
  }
  queue_.push_back(std::move(event));
  if (!running_) {
    // An ended worker is joined before the next one starts.
    if (worker_.joinable()) worker_.join();
    running_ = true;
    worker_ = std::thread([this] { run(); });
  }
  lock.unlock();
  cv_.notify_one();
  return true;
}

std::size_t RelayDispatcher::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

bool RelayDispatcher::worker_running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void RelayDispatcher::run() {
  ::pthread_setname_np(::pthread_self(), "rakto-companion");
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!cv_.wait_for(lock, idle_, [this] { return stopping_ || !queue_.empty(); }) || (stopping_ && queue_.empty())) {
      running_ = false;
      return;
    }
    RelayEvent event = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      if (sender_) sender_(event);
    } catch (const std::exception& error) {
      std::cerr << "[rakto] Companion relay event failed: " << error.what() << std::endl;
    }
    lock.lock();
  }
}

void create_companion_relay_dispatcher() {
  std::lock_guard lock(g_dispatcher_mutex);
  if (!g_dispatcher) {
    g_dispatcher = std::make_unique<RelayDispatcher>(RELAY_QUEUE_CAPACITY, [](const RelayEvent& event) {
      RelayDispatcher::Sender sender;
      {
        std::lock_guard sender_lock(g_sender_mutex);
        sender = g_sender;
      }
      if (sender) sender(event);
    });
  }
}

void set_companion_relay_sender(RelayDispatcher::Sender sender) {
  std::lock_guard lock(g_sender_mutex);
  g_sender = std::move(sender);
}

void queue_companion_event(const std::string& event_type, const nlohmann::ordered_json& payload,
                           const std::vector<std::string>& device_ids) {
  std::vector<std::string> ids;
  ids.reserve(device_ids.size());
  for (const std::string& id : device_ids) {
    std::string trimmed = trim(id);
    if (!trimmed.empty()) ids.push_back(std::move(trimmed));
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.empty()) return;
  std::lock_guard lock(g_dispatcher_mutex);
  if (!g_dispatcher) return;
  g_dispatcher->queue(RelayEvent{event_type, payload.dump(), std::move(ids)});
}

void queue_companion_event(const std::string& event_type, const nlohmann::ordered_json& payload) {
  queue_companion_event(event_type, payload, companion_current_device_ids());
}

std::vector<std::string> companion_current_device_ids() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(STATE_IO_LOCK);
    for (const auto& [id, entry] : state().COMPANION_DEVICES) {
      // The join desk's own entries are not devices of the competition.
      if (id.rfind("join-", 0) == 0) continue;
      if (entry.is_object() && entry.contains("join_scope")) continue;
      ids.push_back(id);
    }
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

void queue_companion_state_changed(const std::string& reason) {
  queue_companion_state_changed(reason, companion_current_device_ids());
}

void queue_companion_state_changed(const std::string& reason, const std::vector<std::string>& device_ids) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["reason"] = reason;
  payload["at"] = util::current_iso_timestamp();
  queue_companion_event("state_changed", payload, device_ids);
}

}  // namespace core
