/*
 * Connects core code to the companion devices: it loads the relay settings, lists the current
 * devices and passes events to an installed dispatcher. An event's device ids are cleaned and its
 * payload turned into JSON text before the enqueue hook gets them. The device list joins the
 * stored devices with those that the join service's callback reports. Settings, hooks and that
 * callback are globals with a mutex each; the callbacks are copied under their mutex and called
 * after its release.
 */
#include "core/devices/companion_relay.hpp"

#include <algorithm>
#include <iostream>
#include <memory>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "util/settings.hpp"
#include "util/time.hpp"

namespace core {
namespace {

std::mutex g_config_mutex;
std::mutex g_hooks_mutex;
CompanionHooks g_hooks;
MobileRelayConfig g_config{"http://127.0.0.1:8787", "https://127.0.0.1:5000", "", 3.0};

// Trailing slashes go so that a path beginning with "/" can be appended. The fallback is chosen
// before the slashes are cut, so a value of slashes alone ends up empty instead of taking the
// fallback.
std::string base_url_setting(const char* name, const std::string& fallback) {
  std::string value = util::env_trimmed(name, "");
  if (value.empty()) value = fallback;
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

}  // namespace

MobileRelayConfig load_mobile_relay_config() {
  MobileRelayConfig config;
  config.relay_base_url = base_url_setting("RAKTO_RELAY_BASE_URL", "http://127.0.0.1:8787");
  config.public_base_url = base_url_setting("RAKTO_PUBLIC_BASE_URL", "https://127.0.0.1:5000");
  // Must come before the secret is asked for: the secret file's default place is inside this
  // folder.
  device_tokens::set_companion_data_dir(paths().DATA_DIR);
  try {
    config.shared_secret = device_tokens::relay_control_secret();
  } catch (const device_tokens::CompanionTokenError& error) {
    throw util::StartupError(error.what());
  }
  std::string timeout_text = util::env_trimmed("RAKTO_RELAY_TIMEOUT_SECONDS", "");
  double timeout = 3.0;
  if (!timeout_text.empty()) {
    char* end = nullptr;
    double parsed = std::strtod(timeout_text.c_str(), &end);
    // The whole text must be a number, and `parsed == parsed` is false for NaN. "5" gives 5.0,
    // while "5s" leaves the default 3.0.
    if (end != timeout_text.c_str() && *end == '\0' && parsed == parsed) timeout = parsed;
  }
  // Zero and negative values are raised to half a second, so "-1" gives 0.5; there is no upper
  // limit.
  config.timeout_seconds = timeout < 0.5 ? 0.5 : timeout;
  return config;
}

std::filesystem::path companion_revocation_file() {
  std::string configured = util::env_trimmed("RAKTO_COMPANION_REVOCATION_FILE", "");
  // A relative path is resolved against the process's working directory, not the data folder.
  if (!configured.empty()) return std::filesystem::absolute(configured);
  return paths().DATA_DIR / device_tokens::COMPANION_REVOCATION_FILE_NAME;
}

void revoke_device_token(const std::string& token_id, const nlohmann::ordered_json& expires_at) {
  revoke_device_tokens({TokenRevocation{token_id, device_token_revocation_until(expires_at)}});
}

void revoke_device_tokens(const std::vector<TokenRevocation>& tokens) {
  std::vector<device_tokens::TokenRevocation> revocations;
  revocations.reserve(tokens.size());
  // Core's TokenRevocation and the token component's are separate types with the same two members,
  // hence the copy.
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

void install_companion_hooks(CompanionHooks hooks) {
  std::lock_guard lock(g_hooks_mutex);
  g_hooks = std::move(hooks);
}

void queue_companion_event(const std::string& event_type, const nlohmann::ordered_json& payload,
                           const std::vector<std::string>& device_ids) {
  std::vector<std::string> ids;
  ids.reserve(device_ids.size());
  for (const std::string& id : device_ids) {
    std::string trimmed = util::trim_blanks(id);
    if (!trimmed.empty()) ids.push_back(std::move(trimmed));
  }
  // std::unique drops only neighbouring repeats, so the sort has to come first: " b", "a", "b" is
  // trimmed and ends as "a", "b".
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.empty()) return;
  std::function<bool(const RelayEvent&)> enqueue;
  {
    // Only the copy is made under the lock. The hook runs without it, so a slow dispatcher does
    // not hold up install_companion_hooks.
    std::lock_guard lock(g_hooks_mutex);
    enqueue = g_hooks.enqueue;
  }
  if (!enqueue) return;
  const std::string type = util::trim_blanks(event_type);
  // A payload that is not an object is sent as "{}", because RelayEvent promises the text of a
  // JSON object.
  if (!enqueue(RelayEvent{type, payload.is_object() ? payload.dump() : "{}", std::move(ids)})) {
    std::cerr << "[rakto] Companion relay queue is full; event " << type << " was not queued" << std::endl;
  }
}

void queue_companion_event(const std::string& event_type, const nlohmann::ordered_json& payload) {
  // The device list is read at this moment, under STATE_IO_LOCK; a device added later does not get
  // the event.
  queue_companion_event(event_type, payload, companion_current_device_ids());
}

namespace {
std::mutex g_join_mutex;
std::function<nlohmann::ordered_json()> g_join_entries;
}  // namespace

void install_join_device_entries(std::function<nlohmann::ordered_json()> entries) {
  std::lock_guard lock(g_join_mutex);
  g_join_entries = std::move(entries);
}

namespace {

// Joined devices live in the join service's store, never in COMPANION_DEVICES.
bool stored_join_entry(const std::string& id, const nlohmann::ordered_json& entry) {
  // rfind with position 0 can match only at the start, so this is a prefix test.
  return id.rfind("join-", 0) == 0 || (entry.is_object() && entry.contains("join_scope"));
}

// A missing callback, one that throws and one that answers something other than an object all give
// an empty object, so the stored devices are still listed when the join service fails.
nlohmann::ordered_json joined_device_entries() {
  std::function<nlohmann::ordered_json()> join;
  {
    std::lock_guard join_lock(g_join_mutex);
    join = g_join_entries;
  }
  if (!join) return nlohmann::ordered_json::object();
  try {
    nlohmann::ordered_json joined = join();
    if (joined.is_object()) return joined;
  } catch (const std::exception& error) {
    std::cerr << "[rakto] Joined companion devices could not be read: " << error.what() << std::endl;
  }
  return nlohmann::ordered_json::object();
}

}  // namespace

nlohmann::ordered_json companion_current_device_entries() {
  nlohmann::ordered_json entries = nlohmann::ordered_json::object();
  // Held to the end, so the join service's callback also runs under this lock; it must not wait
  // for a thread that needs the lock.
  std::lock_guard lock(STATE_IO_LOCK);
  // Stored ids are unique: they are appended without looking each one up.
  auto& object = entries.get_ref<nlohmann::ordered_json::object_t&>();
  using Members = nlohmann::ordered_json::object_t::Container;
  object.reserve(state().COMPANION_DEVICES.size());
  for (const auto& [id, entry] : state().COMPANION_DEVICES) {
    // Calls the underlying vector's emplace_back, since ordered_map's own insertion compares the
    // key with each one already present, which grows with the square of the device count.
    if (!stored_join_entry(id, entry)) object.Members::emplace_back(id, entry);
  }
  const nlohmann::ordered_json joined = joined_device_entries();
  // Assignment by key, so a joined device replaces a stored one of the same id.
  for (auto it = joined.begin(); it != joined.end(); ++it) entries[it.key()] = it.value();
  return entries;
}

void visit_companion_current_devices(
    const std::function<void(const std::string& device_id, const nlohmann::ordered_json& entry)>& visit) {
  std::lock_guard lock(STATE_IO_LOCK);
  const nlohmann::ordered_json joined = joined_device_entries();
  std::unordered_set<std::string_view> joined_ids;
  // The views point into the keys of `joined`, which must therefore stay unchanged while the set
  // is in use.
  for (auto it = joined.begin(); it != joined.end(); ++it) joined_ids.insert(it.key());
  for (const auto& [id, entry] : state().COMPANION_DEVICES) {
    if (!stored_join_entry(id, entry) && !joined_ids.contains(id)) visit(id, entry);
  }
  // `visit` still runs under STATE_IO_LOCK, and its references are good only during the call
  // unless it copies them.
  for (auto it = joined.begin(); it != joined.end(); ++it) visit(it.key(), it.value());
}

std::vector<std::string> companion_target_device_ids(const std::string& scope, const std::string& subject_id,
                                                     const std::string& device_id) {
  std::function<std::vector<std::string>(const std::string&, const std::string&, const std::string&)> target;
  {
    std::lock_guard lock(g_hooks_mutex);
    target = g_hooks.target_device_ids;
  }
  if (!target) return {};
  return target(scope, subject_id, device_id);
}

std::vector<std::string> companion_current_device_ids() {
  std::vector<std::string> ids;
  const nlohmann::ordered_json entries = companion_current_device_entries();
  for (auto it = entries.begin(); it != entries.end(); ++it) ids.push_back(it.key());
  // Keys of one object do not repeat, so sorting is enough here.
  std::sort(ids.begin(), ids.end());
  return ids;
}

void queue_companion_state_changed(const std::string& reason) {
  queue_companion_state_changed(reason, companion_current_device_ids());
}

void queue_companion_state_changed(const std::string& reason, const std::vector<std::string>& device_ids) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["reason"] = reason.empty() ? std::string("state_changed") : reason;
  payload["at"] = util::current_iso_timestamp();
  queue_companion_event("state_changed", payload, device_ids);
}

void append_companion_message(const nlohmann::ordered_json& message) {
  constexpr std::size_t kBoardSize = 500;
  auto& board = state().COMPANION_MESSAGES;
  board.push_back(message);
  // Drops the oldest messages from the front: 501 lose one, and a board that already held 620
  // loses 120 at once. The size test keeps `end() - 500` inside the vector.
  if (board.size() > kBoardSize) board.erase(board.begin(), board.end() - static_cast<std::ptrdiff_t>(kBoardSize));
}

}  // namespace core
