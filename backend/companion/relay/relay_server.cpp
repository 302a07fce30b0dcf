/*
 * Serves a control API over HTTP and a WebSocket for paired devices, and carries messages between
 * the two. Each connection's frames are queued and handled one at a time on the task pool, while a
 * watching thread closes connections that do not register in time. A registered device has an
 * entry in a table, through which control calls push overlays and events to it. An overlay leaves
 * a pending callback under its correlation id, and the device's answer is posted to that
 * callback's URL. Both tables are guarded by state_lock, which is released before frames are sent
 * or callbacks made.
 */
#include "companion/relay/relay_server.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "companion/relay/device_task_pool.hpp"
#include "companion/relay/relay_protocol.hpp"
#include "core/devices/tokens/tokens.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"
#include "util/settings.hpp"
#include "util/time.hpp"
#include "web/app.hpp"
#include "web/http.hpp"
#include "web/server.hpp"
#include "web/transport.hpp"

namespace companion::relay {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kSendLimit = 1s;        // one push to one device
constexpr std::size_t kMaxQueuedFrames = 64;                // frames waiting while one is handled
constexpr std::size_t kMaxEventTargets = 256;
constexpr std::size_t kMaxCorrelationIdChars = 180;
constexpr double kDefaultCallbackTimeoutSeconds = 5.0;
constexpr std::chrono::milliseconds kShutdownCloseWait = 3s;  // devices' closing handshakes
constexpr std::chrono::milliseconds kShutdownAnswerGrace = 250ms;

constexpr const char* kShutdownMessage = "RAKTO-palvelin sammutetaan hallitusti.";

std::string trim(std::string_view text) { return util::trim_blanks(std::string(text)); }

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// A string member, trimmed; "" when absent or not a string.
std::string text_member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? trim(it->get<std::string>()) : std::string();
}

// Null, false, zero and empty values count as missing, so either_member can pass over an empty
// first spelling: with "deviceId" empty and "device_id" filled, the second is used.
bool truthy(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (value.is_number()) return value.get<std::int64_t>() != 0;
  return true;
}

// `primary` when present and truthy, else `fallback`, else null.
const Json* either_member(const Json& object, const char* primary, const char* fallback) {
  auto it = object.find(primary);
  if (it != object.end() && truthy(*it)) return &*it;
  it = object.find(fallback);
  if (it != object.end() && !it->is_null()) return &*it;
  return nullptr;
}

// Text from devices, control calls and callback answers, read with the
// depth-limited reader; nothing when it is not one JSON value.
std::optional<Json> parse_outside_json(std::string_view text) {
  try {
    return util::parse_json_text(text);
  } catch (const util::JsonParseError&) {
    return std::nullopt;
  }
}

web::Response detail(int status, const std::string& text) { return web::Response::json(Json{{"detail", text}}, status); }

double callback_timeout_seconds() {
  const std::string text = util::env_trimmed("RAKTO_RELAY_CALLBACK_TIMEOUT_SECONDS", "");
  if (text.empty()) return kDefaultCallbackTimeoutSeconds;
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  // The whole text has to be a number: "5s" stops the reader before the end and gives the default,
  // as do zero, negative, infinite and NaN values.
  if (end != text.c_str() + text.size() || !std::isfinite(value) || value <= 0) return kDefaultCallbackTimeoutSeconds;
  return value;
}

// One arrived frame waiting its turn. Over-long and binary frames leave only their kind, so that
// they are refused in order, after the frames that came before them.
struct InboxItem {
  enum class Kind { text, too_large, binary };
  Kind kind = Kind::text;
  std::string text;
  // A "register" frame that arrived before its connection's registration
  // deadline: it was read as it arrived, and the deadline waits for it.
  std::optional<Json> early_register;
};

// One accepted device socket.
struct Connection {
  std::shared_ptr<web::WebSocketChannel> channel;
  // Every frame to the device goes through it, so a connection's frames
  // keep their order whoever sends them.
  std::timed_mutex send_lock;
  // Set once the web layer reports the socket's end. The shutdown thread waits for it, and
  // register_device checks it before it adds an entry.
  std::atomic<bool> closed{false};

  std::mutex inbox_mutex;  // guards the three below
  std::deque<InboxItem> inbox;
  // True from the posting of a drain task until that task finds nothing left, so at most one pool
  // thread handles the connection at a time.
  bool processing = false;
  bool ended = false;  // no further frames are handled

  // The socket peer's address, counted among its unregistered connections
  // until the first registration (or the end). Under the relay's
  // unregistered_mutex, with the registration deadline, the "register"
  // frames that arrived before it and are not handled yet, and whether the
  // deadline has passed while they waited.
  std::string peer_address;
  bool awaiting_registration = true;
  std::chrono::steady_clock::time_point registration_due;
  std::size_t early_registers = 0;
  bool deadline_passed = false;
  // awaiting_registration, read on the I/O side without the mutex.
  std::atomic<bool> may_register_early{true};

  // Touched only by the connection's frame task (one at a time).
  std::string device_id;
  std::string role;
  // Kept from the registration so that answer_overlay can verify it again before each answer is
  // passed on.
  std::string token;
};
using ConnectionPtr = std::shared_ptr<Connection>;

// One registered device. `role` is the one it registered with, while `roles` holds all that its
// token grants; overlays are matched against `roles`.
struct DeviceEntry {
  ConnectionPtr connection;
  std::string device_id;
  std::string role;
  std::vector<std::string> roles;
  std::string platform;
  std::string subject_id;
  double registered_at = 0;
  double last_seen = 0;
};

// What is needed to pass on the answer to one overlay. The context stays here and is not sent to
// the device; answer_overlay puts it back into the callback's body.
struct PendingCallback {
  std::string device_id;
  std::string overlay_kind;
  std::string callback_url;
  util::JsonBox context;
  double created_at = 0;
  std::uint64_t serial = 0;  // tells a replaced entry from the one a callback was made for
};

// A device whose send queue is full is not reading what it is sent: it is
// dropped (it connects and registers again), not left to hold the queue.
bool send_frame(Connection& connection, const Json& frame) {
  std::unique_lock lock(connection.send_lock, std::defer_lock);
  // Waits at most a second for another sender to finish. A false result means either this wait ran
  // out or the queue was full, and only the full queue closes the connection.
  if (!lock.try_lock_for(kSendLimit)) return false;
  if (connection.channel->send_text(std::make_shared<const std::string>(util::dump_compact(frame)))) return true;
  connection.channel->close_with_status(1008, "send queue full");
  return false;
}

}  // namespace

// Checked against all granted roles: any one of the three judge roles is enough for a judge
// overlay, a reminder needs just some role, and an unknown kind is refused.
bool roles_accept_overlay(std::string_view kind, const std::vector<std::string>& roles) {
  if (kind == "declaration") return contains(roles, "declaration");
  if (kind == "judge") return contains(roles, "judge_left") || contains(roles, "judge_main") || contains(roles, "judge_right");
  if (kind == "jury") return contains(roles, "jury");
  if (kind == "reminder") return !roles.empty();
  return false;
}

bool is_valid_device_id(std::string_view id) {
  if (id.size() < 12 || id.size() > 160) return false;
  // Compared by ASCII ranges, so the result does not depend on the locale.
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == ':' || c == '-';
  });
}

// ---------------------------------------------------------------- the relay

struct RelayServer::Impl : std::enable_shared_from_this<RelayServer::Impl> {
  // The "/relay" socket; everything else under the prefix is not found.
  class DeviceSocket : public web::TransportHandler {
   public:
    // Held weakly because this handler is mounted on the server that Impl itself owns; a strong
    // pointer could keep both alive for good.
    explicit DeviceSocket(std::weak_ptr<Impl> relay) : relay_(std::move(relay)) {}

    void handle_http(std::shared_ptr<web::Request>, std::function<void(web::Response)> reply) override {
      reply(detail(404, "Not Found"));
    }
    std::optional<web::Response> check_websocket(const web::Request& request) override {
      if (request.path != "/relay") return detail(404, "Not Found");
      return std::nullopt;
    }
    void websocket_opened(std::shared_ptr<web::Request> request,
                          std::shared_ptr<web::WebSocketChannel> channel) override {
      if (auto relay = relay_.lock()) relay->opened(request->peer_address, channel);
    }

   private:
    std::weak_ptr<Impl> relay_;
  };

  // The pool is built from settings.device_threads, which works because `settings` is declared
  // before `pool`: members are initialised in the order of their declaration, and `s` has been
  // moved from by then.
  Impl(RelaySettings s, CallbackPoster p)
      : settings(std::move(s)), poster(std::move(p)), pool(settings.device_threads) {}
  // The watching thread uses a plain `this`, so it has to be finished before the members go.
  ~Impl() { stop_registration_watch(); }

  RelaySettings settings;
  CallbackPoster poster;
  std::string control_secret;
  web::App app;
  std::unique_ptr<web::Server> server;
  TaskPool pool;

  // STATE_LOCK: the two tables. No network wait happens while it is held.
  std::mutex state_lock;
  // Keyed by device id, so a device has one entry at most and a new registration takes the place
  // of the old one.
  std::map<std::string, DeviceEntry> devices;
  // Keyed by correlation id. Expired entries are not removed on a timer but when the next overlay
  // is stored.
  std::unordered_map<std::string, PendingCallback> pending;
  std::uint64_t next_serial = 1;

  // Shutdown: the flag, the thread that stops the server after the answer,
  // and the connections it waits for.
  std::mutex shutdown_mutex;
  std::condition_variable shutdown_cv;
  bool shutdown_requested = false;
  std::vector<ConnectionPtr> closing;
  // Started under shutdown_mutex by schedule_stop_locked and joined through join_stopper.
  std::thread stopper;

  // Connections waiting to register: counted per peer address, and closed
  // by one watching thread at their deadline. Every deadline is its open
  // time plus the one time-out, so they come due in the order they opened.
  std::mutex unregistered_mutex;
  std::condition_variable unregistered_cv;
  std::unordered_map<std::string, std::size_t> unregistered_per_address;
  // Weak pointers, so a deadline still in the list does not keep an ended connection alive.
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::weak_ptr<Connection>>> registration_deadlines;
  bool watch_stopping = false;
  std::thread registration_watch;

  // ---- control API --------------------------------------------------------------

  bool authorized(const web::Request& request) const {
    auto given = request.headers.get("X-Relay-Secret");
    return given && util::constant_time_equals(trim(*given), control_secret);
  }

  // Broken JSON and JSON that is not an object give the same empty result; the callers answer both
  // with 422.
  static std::optional<Json> object_body(const web::Request& request) {
    std::optional<Json> body = parse_outside_json(request.body);
    if (!body || !body->is_object()) return std::nullopt;
    return body;
  }

  // To this machine itself the answer also names the data folder whose
  // secrets the relay holds: the launcher tells its own installation's relay
  // by it.
  web::Response health(web::Request& request) {
    std::size_t device_count = 0;
    std::size_t pending_count = 0;
    {
      // Both counts are taken under one lock, so they belong to the same moment; the answer is
      // built after it is released.
      std::lock_guard lock(state_lock);
      device_count = devices.size();
      pending_count = pending.size();
    }
    Json answer = Json::object();
    answer["ok"] = true;
    answer["instance_id"] = util::env_text("RAKTO_INSTANCE_ID", "");
    answer["service"] = "rakto-relay";
    answer["sport_profile"] = util::env_text("RAKTO_SPORT_PROFILE", "powerlifting");
    answer["device_count"] = device_count;
    answer["pending_callback_count"] = pending_count;
    if (web::from_this_machine(request)) {
      std::error_code ec;
      const std::filesystem::path folder = device_tokens::companion_data_dir();
      // This form reports failure through `ec` instead of throwing, and the folder is then named
      // as configured. The normalising works on the text alone: "/a/../b" becomes "/b" without a
      // look at the disk.
      const std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
      answer["data_dir"] = (ec ? folder : absolute).lexically_normal().string();
    }
    return web::Response::json(answer);
  }

  web::Response list_devices(web::Request& request) {
    if (!authorized(request)) return detail(401, "unauthorized");
    Json listed = Json::array();
    {
      std::lock_guard lock(state_lock);
      for (const auto& [id, entry] : devices) {
        listed.push_back(Json{{"device_id", entry.device_id},
                              {"role", entry.role},
                              {"roles", entry.roles},
                              {"platform", entry.platform},
                              {"subject_id", entry.subject_id},
                              {"registered_at", entry.registered_at},
                              {"last_seen", entry.last_seen}});
      }
    }
    // Counted before the array is moved into the answer, since the moved-from array can no longer
    // tell.
    const std::size_t count = listed.size();
    return web::Response::json(Json{{"devices", std::move(listed)}, {"device_count", count}});
  }

  // Validates the request, stores the pending callback and then sends the overlay to the one
  // device. An unregistered device gives 404 and a device without a fitting role 409, and neither
  // leaves a pending entry. The 202 means that the frame was queued for the device, not that it
  // was shown.
  web::Response push_overlay(web::Request& request) {
    if (!authorized(request)) return detail(401, "unauthorized");
    auto parsed = object_body(request);
    if (!parsed) return detail(422, "request body must be a JSON object");
    Json& body = *parsed;
    // Measured in compact form, so blanks between members do not count. The route's own body limit
    // is larger, at least four times this one, and leaves room for them.
    if (util::dump_compact(body).size() > settings.max_message_bytes) return detail(413, "overlay payload too large");

    const Json* id_value = either_member(body, "deviceId", "device_id");
    const std::string device_id = id_value && id_value->is_string() ? trim(id_value->get<std::string>()) : "";
    if (!is_valid_device_id(device_id)) return detail(400, "deviceId puuttuu tai on virheellinen.");

    const Json* kind_value = either_member(body, "overlayKind", "overlay_kind");
    if (kind_value && !kind_value->is_string()) return detail(400, "overlayKind ei ole sallittu.");
    std::string kind = kind_value ? trim(kind_value->get<std::string>()) : "";
    if (kind.empty()) kind = "declaration";
    auto known = std::find_if(overlay_kinds().begin(), overlay_kinds().end(),
                              [&](const OverlayKind& k) { return k.kind == kind; });
    if (known == overlay_kinds().end()) return detail(400, "overlayKind ei ole sallittu.");

    std::string correlation_id;
    auto correlation_it = body.find("correlationId");
    // A missing, null or empty id gets a generated one. A text of blanks alone is trimmed to
    // nothing and refused below, and so is a number, which leaves the id empty.
    if (correlation_it == body.end() || correlation_it->is_null() ||
        (correlation_it->is_string() && correlation_it->get<std::string>().empty())) {
      correlation_id = "relay-" + util::new_uuid4();
    } else if (correlation_it->is_string()) {
      correlation_id = trim(correlation_it->get<std::string>());
    }
    if (correlation_id.empty() || correlation_id.size() > kMaxCorrelationIdChars) {
      return detail(400, "correlationId on virheellinen.");
    }

    std::string callback_url;
    auto url_it = body.find("callbackUrl");
    if (url_it != body.end() && !url_it->is_null()) {
      if (!url_it->is_string()) return detail(400, "callbackUrl ei ole sallittu.");
      callback_url = trim(url_it->get<std::string>());
    }
    // An overlay without a callback is shown but its answers go nowhere.
    if (!callback_url.empty() && !is_allowed_callback_url(callback_url)) {
      return detail(400, "callbackUrl ei ole sallittu.");
    }
    auto context_it = body.find("context");
    Json context = context_it != body.end() && context_it->is_object() ? *context_it : Json::object();

    ConnectionPtr connection;
    {
      // The role check, the storing and the choice of connection share one lock, so all three
      // concern the same registration even if the device reconnects meanwhile.
      std::lock_guard lock(state_lock);
      auto entry = devices.find(device_id);
      if (entry == devices.end()) {
        return web::Response::json(Json{{"accepted", false}, {"error", "device offline"}, {"deviceId", device_id}},
                                   404);
      }
      if (!roles_accept_overlay(kind, entry->second.roles)) {
        return web::Response::json(Json{{"accepted", false},
                                        {"error", "device role does not accept this overlay"},
                                        {"deviceId", device_id},
                                        {"deviceRole", entry->second.role},
                                        {"deviceRoles", entry->second.roles},
                                        {"overlayKind", kind}},
                                   409);
      }
      // Stored before the frame is sent: a device may answer at once, and answer_overlay has to
      // find the entry by then.
      store_pending_locked(correlation_id, PendingCallback{device_id, kind, callback_url, std::move(context),
                                                           util::unix_time(), 0});
      connection = entry->second.connection;
    }

    // The device gets the request's other members; the callback's address and context stay on this
    // side, in the pending entry.
    Json payload = body;
    payload.erase("context");
    payload.erase("callbackUrl");
    payload.erase("callbackSecret");
    payload["overlayKind"] = kind;
    payload["correlationId"] = correlation_id;
    if (!send_frame(*connection, Json{{"type", std::string(known->message_type)}, {"payload", std::move(payload)}})) {
      return detail(500, "overlay could not be sent to the device");
    }
    return web::Response::json(
        Json{{"accepted", true}, {"deviceId", device_id}, {"overlayKind", kind}, {"correlationId", correlation_id}},
        202);
  }

  // The caller holds state_lock. Expired entries go first; if the table is still full, the oldest
  // make room for the new one. An entry already stored under the same correlation id is replaced.
  void store_pending_locked(const std::string& correlation_id, PendingCallback entry) {
    const double now = entry.created_at;
    for (auto it = pending.begin(); it != pending.end();) {
      it = now - it->second.created_at > settings.callback_ttl_seconds ? pending.erase(it) : std::next(it);
    }
    if (pending.size() >= settings.max_pending_callbacks) {
      // Leaves room for exactly one more: with a limit of 500 and 500 stored, 1 is dropped, and
      // the new entry brings the table back to 500.
      const std::size_t drop = std::max<std::size_t>(1, pending.size() - settings.max_pending_callbacks + 1);
      // Ordered by time and then by serial, so entries stored at the same clock reading still go
      // in the order they came.
      std::vector<std::pair<std::pair<double, std::uint64_t>, std::string>> by_age;
      by_age.reserve(pending.size());
      for (const auto& [id, item] : pending) by_age.push_back({{item.created_at, item.serial}, id});
      // Brings the `drop` oldest to the front without sorting the whole table.
      std::nth_element(by_age.begin(), by_age.begin() + static_cast<std::ptrdiff_t>(drop - 1), by_age.end());
      std::sort(by_age.begin(), by_age.begin() + static_cast<std::ptrdiff_t>(drop));
      for (std::size_t i = 0; i < drop; ++i) pending.erase(by_age[i].second);
    }
    // A fresh number for each storing, even under a reused correlation id; answer_overlay compares
    // it after its callback.
    entry.serial = next_serial++;
    pending[correlation_id] = std::move(entry);
  }

  // Sends one event to a list of devices. Nothing is stored for those that are not connected: the
  // answer lists them as offline, and it is 202 even when no device was reached, so the caller has
  // to read the three lists.
  web::Response push_event(web::Request& request) {
    if (!authorized(request)) return detail(401, "unauthorized");
    auto parsed = object_body(request);
    if (!parsed) return detail(422, "request body must be a JSON object");
    const Json& body = *parsed;
    if (util::dump_compact(body).size() > settings.max_message_bytes) return detail(413, "event payload too large");

    const std::string event_type = text_member(body, "type");
    if (!contains(server_event_types(), event_type)) return detail(400, "event type is not allowed");
    Json payload = Json::object();
    auto payload_it = body.find("payload");
    if (payload_it != body.end() && !payload_it->is_null()) {
      if (!payload_it->is_object()) return detail(400, "event payload must be an object");
      payload = *payload_it;
    }
    Json ids = Json::array();
    if (auto it = body.find("deviceIds"); it != body.end() && !it->is_null()) {
      ids = *it;
    } else if (auto snake = body.find("device_ids"); snake != body.end() && !snake->is_null()) {
      ids = *snake;
    }
    if (!ids.is_array()) return detail(400, "deviceIds must be an array");
    std::vector<std::string> targets;
    std::size_t seen = 0;
    for (const Json& item : ids) {
      // Counts every item, valid or not, so the length of the list cannot stretch the work: of 300
      // items the last 44 are ignored without an error.
      if (seen++ >= kMaxEventTargets) break;
      if (!item.is_string()) continue;
      std::string id = trim(item.get<std::string>());
      // A repeated id is taken once, so a device does not get the same event twice.
      if (is_valid_device_id(id) && !contains(targets, id)) targets.push_back(std::move(id));
    }
    if (targets.empty()) return detail(400, "at least one valid deviceId is required");

    std::vector<std::pair<std::string, ConnectionPtr>> online;
    std::vector<std::string> offline;
    {
      // The connections are copied out as shared pointers. They stay valid while the frames are
      // sent without the lock, even if an entry is removed meanwhile.
      std::lock_guard lock(state_lock);
      for (const std::string& id : targets) {
        auto entry = devices.find(id);
        if (entry == devices.end()) {
          offline.push_back(id);
        } else {
          online.emplace_back(id, entry->second.connection);
        }
      }
    }
    std::sort(offline.begin(), offline.end());
    // Each send only queues the frame (bounded by the send lock's wait), so
    // one device after another finishes as soon as all of them at once.
    const Json frame{{"type", event_type}, {"payload", std::move(payload)}};
    Json delivered = Json::array();
    Json failed = Json::array();
    for (const auto& [id, connection] : online) {
      (send_frame(*connection, frame) ? delivered : failed).push_back(id);
    }
    return web::Response::json(Json{{"accepted", true},
                                    {"eventType", event_type},
                                    {"requested", targets.size()},
                                    {"delivered", std::move(delivered)},
                                    {"offline", offline},
                                    {"failed", std::move(failed)}},
                               202);
  }

  // The first call tells the registered devices, starts their closing handshakes and schedules the
  // stop. A repeated call sends nothing more; it makes sure that the stop is scheduled and says
  // so. The server is stopped from another thread, since this call still has to be answered.
  web::Response shutdown(web::Request& request) {
    if (!authorized(request)) return detail(401, "unauthorized");
    {
      std::lock_guard lock(shutdown_mutex);
      if (shutdown_requested) {
        schedule_stop_locked();
        return web::Response::json(Json{{"accepted", true}, {"already_requested", true}}, 202);
      }
      shutdown_requested = true;
    }
    std::vector<ConnectionPtr> snapshot;
    {
      std::lock_guard lock(state_lock);
      // Copied so that state_lock is free during the sends, each of which may wait up to a second.
      for (const auto& [id, entry] : devices) snapshot.push_back(entry.connection);
    }
    const Json notice{{"type", "service_shutdown"}, {"message", kShutdownMessage}};
    for (const ConnectionPtr& connection : snapshot) {
      send_frame(*connection, notice);  // failures are ignored: the process ends anyway
      connection->channel->close_with_status(1001, "RAKTO service shutdown");
    }
    {
      std::lock_guard lock(shutdown_mutex);
      // Filled before the stopping thread starts, and under the same mutex, because that thread
      // reads it to know whom to wait for.
      closing = snapshot;
      schedule_stop_locked();
    }
    return web::Response::json(Json{{"accepted", true}, {"connections_closed", snapshot.size()}}, 202);
  }

  // Stops the web server once the answer had time to leave and the devices
  // finished their closing handshakes. Under shutdown_mutex.
  void schedule_stop_locked() {
    // A stop is already under way; one thread is enough.
    if (stopper.joinable()) return;
    // The thread holds a shared pointer, so the relay's state outlives its wait.
    stopper = std::thread([self = shared_from_this()] {
      ::pthread_setname_np(::pthread_self(), "rakto-relay-stop");
      {
        std::unique_lock lock(self->shutdown_mutex);
        // ended() wakes this wait as each socket closes, so it finishes early when all have gone.
        // After three seconds the stop goes on without the devices that did not finish.
        self->shutdown_cv.wait_for(lock, kShutdownCloseWait, [&] {
          return std::all_of(self->closing.begin(), self->closing.end(),
                             [](const ConnectionPtr& c) { return c->closed.load(); });
        });
      }
      std::this_thread::sleep_for(kShutdownAnswerGrace);
      if (self->server) self->server->stop();
    });
  }

  // ---- device sockets ----------------------------------------------------------------

  void opened(const std::string& peer_address, const std::shared_ptr<web::WebSocketChannel>& channel) {
    auto connection = std::make_shared<Connection>();
    connection->channel = channel;
    connection->peer_address = peer_address;
    // Counted before any handler is set, so a refused connection never has its frames read by the
    // relay.
    if (!await_registration(connection)) {
      channel->close_with_status(1013, "too many unregistered connections");
      return;
    }
    std::weak_ptr<Impl> weak = weak_from_this();
    // The handlers hold the relay weakly: a frame or an end reported after the relay is gone is
    // simply dropped.
    channel->set_handlers(
        [weak, connection](std::string&& text) {
          if (auto self = weak.lock()) self->received(connection, std::move(text));
        },
        [weak, connection] {
          if (auto self = weak.lock()) self->ended(connection);
        });
    // The web layer drops an over-long frame as it arrives and tells us in
    // its place, so the device hears why before the close, however long the
    // frame.
    web::WebSocketChannel::ReadRules rules;
    rules.max_message_bytes = settings.max_message_bytes;
    rules.on_too_large = [weak, connection] {
      if (auto self = weak.lock()) self->queue(connection, InboxItem{InboxItem::Kind::too_large, {}});
    };
    rules.on_binary = [weak, connection] {
      if (auto self = weak.lock()) self->queue(connection, InboxItem{InboxItem::Kind::binary, {}});
    };
    channel->set_read_rules(std::move(rules));
  }

  // On an I/O thread: queue the frame and make sure a task handles it.
  void received(const ConnectionPtr& connection, std::string&& text) {
    InboxItem item;
    if (text.size() > settings.max_message_bytes) {
      item.kind = InboxItem::Kind::too_large;  // only the fact is kept, in its place in the order
    } else {
      // Has to come before the move on the next line, which takes the text away.
      item.early_register = early_register(*connection, text);
      item.text = std::move(text);
    }
    queue(connection, std::move(item));
  }

  // Adds a frame to the connection's inbox and starts a drain task if none is running. Any thread
  // may call it; the order in which calls take the inbox lock is the order of handling.
  void queue(const ConnectionPtr& connection, InboxItem item) {
    bool start = false;
    bool overflow = false;
    {
      std::lock_guard lock(connection->inbox_mutex);
      if (connection->ended) return;
      // With 64 frames waiting, the next one ends the connection. The waiting frames are dropped
      // as well, and `ended` turns away those that arrive before the socket is closed.
      if (connection->inbox.size() >= kMaxQueuedFrames) {
        connection->ended = true;
        connection->inbox.clear();
        overflow = true;
      } else {
        connection->inbox.push_back(std::move(item));
        // Set under the same lock as the push, just as drain clears it under that lock when it
        // finds the inbox empty. A frame is therefore either seen by the running task or starts a
        // new one.
        if (!connection->processing) connection->processing = start = true;
      }
    }
    // Closed only after the inbox lock is released, since ended() takes that lock too.
    if (overflow) {
      connection->channel->close_with_status(1008, "too many messages");
      return;
    }
    if (start) pool.post([self = shared_from_this(), connection] { self->drain(connection); });
  }

  // Handles the connection's frames one after another until none is left or the connection has
  // ended. The inbox lock is held only to take a frame, so new ones can be queued while a callback
  // blocks this thread.
  void drain(const ConnectionPtr& connection) {
    for (;;) {
      InboxItem item;
      {
        std::lock_guard lock(connection->inbox_mutex);
        if (connection->ended || connection->inbox.empty()) {
          connection->inbox.clear();
          connection->processing = false;
          return;
        }
        item = std::move(connection->inbox.front());
        connection->inbox.pop_front();
      }
      // A failure ends this connection alone. If it escaped, `processing` would stay true and no
      // later task would be started for the connection.
      try {
        handle_frame(*connection, connection, item);
      } catch (const std::exception& error) {
        std::cerr << "[rakto-relay] device frame failed: " << error.what() << std::endl;
        end_connection(connection, 1011, "internal error");
      }
      // Reached after a failed handling too, so the count raised by early_register is lowered for
      // each frame that was taken.
      if (item.early_register) registration_handled(connection);
    }
  }

  // Counts a new connection among its address's unregistered ones and sets
  // its deadline; false when the address has its share waiting already.
  bool await_registration(const ConnectionPtr& connection) {
    {
      std::lock_guard lock(unregistered_mutex);
      // The watch is stopping, so no deadline would be kept for a new connection.
      if (watch_stopping) return false;
      auto& waiting = unregistered_per_address[connection->peer_address];
      // With a share of 2, the third connection from an address is refused until one of the first
      // two registers or ends.
      if (waiting >= settings.max_unregistered_per_address) {
        // It was not counted, so a later stop_awaiting must not lower the address's count on its
        // behalf.
        connection->awaiting_registration = false;
        // The lookup above created an entry even when the share is zero; it is removed so that
        // refused addresses do not pile up in the map.
        if (waiting == 0) unregistered_per_address.erase(connection->peer_address);
        return false;
      }
      ++waiting;
      connection->registration_due = std::chrono::steady_clock::now() + settings.registration_timeout;
      registration_deadlines.emplace_back(connection->registration_due, connection);
      // The watching thread is started with the first connection that has to wait, and serves all
      // later ones.
      if (!registration_watch.joinable()) {
        registration_watch = std::thread([this] {
          ::pthread_setname_np(::pthread_self(), "rakto-relay-reg");
          watch_registrations();
        });
      }
    }
    unregistered_cv.notify_one();
    return true;
  }

  // The connection registered or ended: no longer waiting to register.
  void stop_awaiting(Connection& connection) {
    std::lock_guard lock(unregistered_mutex);
    stop_awaiting_locked(connection);
  }

  // The same, holding unregistered_mutex; false when it was not waiting.
  bool stop_awaiting_locked(Connection& connection) {
    // Registration, deadline and socket end all lead here, and they may follow one another. The
    // flag lets only the first lower the address's count.
    if (!connection.awaiting_registration) return false;
    connection.awaiting_registration = false;
    connection.may_register_early = false;
    auto found = unregistered_per_address.find(connection.peer_address);
    if (found != unregistered_per_address.end() && --found->second == 0) unregistered_per_address.erase(found);
    return true;
  }

  // Sleeps until the oldest deadline and closes its connection if that is still unregistered.
  // After each wait the loop starts afresh, since the list or the stop flag may have changed while
  // the mutex was released.
  void watch_registrations() {
    std::unique_lock lock(unregistered_mutex);
    while (!watch_stopping) {
      if (registration_deadlines.empty()) {
        unregistered_cv.wait(lock);
        continue;
      }
      // Copies, not references: the front of the list may be gone after a wait.
      auto [due, weak] = registration_deadlines.front();
      if (std::chrono::steady_clock::now() < due) {
        unregistered_cv.wait_until(lock, due);
        continue;
      }
      registration_deadlines.pop_front();
      auto connection = weak.lock();
      // Registered, ended or already destroyed: its deadline no longer matters.
      if (!connection || !connection->awaiting_registration) continue;
      if (connection->early_registers > 0) {
        // Its "register" came in time and waits to be handled: the handling
        // decides (registration_handled).
        connection->deadline_passed = true;
        continue;
      }
      // Taken off the count while the mutex is still held. It is then released, because
      // end_connection takes other locks and closes the socket, and arriving connections should
      // not wait for that.
      stop_awaiting_locked(*connection);
      lock.unlock();
      end_connection(connection, 1008, "registration timeout");
      lock.lock();
    }
  }

  // On an I/O thread, as a frame arrives: a "register" before the
  // connection's deadline is counted, so that the deadline ends with its
  // arrival, not with its handling (which waits its turn among every
  // device's frames). Only frames of connections still waiting to register
  // are read here.
  std::optional<Json> early_register(Connection& connection, const std::string& text) {
    // The plain text search spares most frames a second parse. A frame passed over here is still
    // queued and handled in its turn; it just does not hold the deadline back.
    if (!connection.may_register_early || text.find("register") == std::string::npos) return std::nullopt;
    std::optional<Json> message = parse_outside_json(text);
    if (!message || !message->is_object() || text_member(*message, "type") != "register") return std::nullopt;
    std::lock_guard lock(unregistered_mutex);
    // Checked again under the mutex, since the deadline may have passed or the connection ended
    // while the text was parsed.
    if (!connection.awaiting_registration || std::chrono::steady_clock::now() >= connection.registration_due) {
      return std::nullopt;
    }
    ++connection.early_registers;
    // The parsed message travels with the queued frame, so handle_frame does not parse it again.
    return message;
  }

  // A "register" counted as it arrived has been handled: a connection still
  // unregistered after its deadline is closed once none is left.
  void registration_handled(const ConnectionPtr& connection) {
    {
      std::lock_guard lock(unregistered_mutex);
      if (connection->early_registers > 0) --connection->early_registers;
      // With a time-out of 10 seconds, a "register" that arrives at 9.9 and is handled at 11 finds
      // deadline_passed set. If it succeeded, the connection no longer waits and stays open; if it
      // failed and no other is queued, the connection is closed here.
      if (!connection->deadline_passed || connection->early_registers > 0 ||
          !stop_awaiting_locked(*connection)) {
        return;
      }
    }
    end_connection(connection, 1008, "registration timeout");
  }

  void stop_registration_watch() {
    {
      std::lock_guard lock(unregistered_mutex);
      // Set under the mutex, so the watching thread cannot check the flag just before the change
      // and then sleep through the wake-up.
      watch_stopping = true;
      registration_deadlines.clear();
    }
    unregistered_cv.notify_all();
    // A thread cannot join itself, so a call made on the watching thread takes the other branch.
    if (registration_watch.joinable() && registration_watch.get_id() != std::this_thread::get_id()) {
      registration_watch.join();
    } else if (registration_watch.joinable()) {
      registration_watch.detach();
    }
  }

  void ended(const ConnectionPtr& connection) {
    stop_awaiting(*connection);
    // Set before forget() takes state_lock. A registration running at the same time either sees it
    // under that lock and adds nothing, or has added its entry already and forget() removes it.
    connection->closed = true;
    {
      std::lock_guard lock(connection->inbox_mutex);
      connection->ended = true;
      connection->inbox.clear();
    }
    forget(connection);
    // Taking the mutex before the wake-up keeps the stopping thread from missing it between its
    // check of `closed` and its sleep.
    std::lock_guard lock(shutdown_mutex);
    shutdown_cv.notify_all();
  }

  // Removes the device entries that still point to this connection (a newer
  // connection of the same device is left alone).
  void forget(const ConnectionPtr& connection) {
    std::lock_guard lock(state_lock);
    for (auto it = devices.begin(); it != devices.end();) {
      it = it->second.connection == connection ? devices.erase(it) : std::next(it);
    }
  }

  // Ends a connection from the relay's side. The inbox is shut first, so drain takes no further
  // frame; then the device entry goes, so control calls no longer find it; the socket is closed
  // last, with all locks released.
  void end_connection(const ConnectionPtr& connection, std::uint16_t code, const std::string& reason) {
    {
      std::lock_guard lock(connection->inbox_mutex);
      connection->ended = true;
      connection->inbox.clear();
    }
    forget(connection);
    connection->channel->close_with_status(code, reason);
  }

  // False once a newer connection of the same device has taken over the entry, even though this
  // socket may still be open.
  bool registered_here(const ConnectionPtr& connection, const std::string& device_id) {
    std::lock_guard lock(state_lock);
    auto entry = devices.find(device_id);
    return entry != devices.end() && entry->second.connection == connection;
  }

  void send_error(Connection& connection, const char* message) {
    send_frame(connection, Json{{"type", "error"}, {"message", message}});
  }

  // The error frame goes out before the close, so the device can learn the reason.
  void refuse_device(const ConnectionPtr& connection, const std::string& reason) {
    send_frame(*connection, Json{{"type", "error"}, {"message", "device_unauthorized"}, {"detail", reason}});
    end_connection(connection, 1008, "device unauthorized");
  }

  // Runs on a pool thread, one frame of a connection at a time. Over-long and binary frames end
  // the connection; broken JSON, unknown types and wrong ids only get an error frame, and the
  // device may go on. `c` and `connection` are the same object.
  void handle_frame(Connection& c, const ConnectionPtr& connection, const InboxItem& item) {
    if (item.kind == InboxItem::Kind::too_large) {
      send_error(c, "message_too_large");
      end_connection(connection, 1009, "message too large");
      return;
    }
    if (item.kind == InboxItem::Kind::binary) {
      end_connection(connection, 1003, "text frames only");
      return;
    }
    std::optional<Json> parsed = item.early_register ? item.early_register : parse_outside_json(item.text);
    if (!parsed) return send_error(c, "invalid_json");
    const Json& message = *parsed;
    if (!message.is_object()) return send_error(c, "unsupported_message_type");
    const std::string type = text_member(message, "type");
    if (!contains(client_message_types(), type)) return send_error(c, "unsupported_message_type");
    std::string candidate = text_member(message, "deviceId");
    // After registration a device may leave out its id; the one it registered with is used.
    if (candidate.empty()) candidate = c.device_id;

    if (type == "register") return register_device(c, connection, message, candidate);
    // The last test catches frames that were still waiting when another connection of the device
    // took its place.
    if (c.device_id.empty() || candidate != c.device_id || !registered_here(connection, c.device_id)) {
      return send_error(c, "device_not_registered");
    }
    if (type == "heartbeat") {
      {
        std::lock_guard lock(state_lock);
        // Looked up again, since the entry may have gone after the check above released the lock.
        auto entry = devices.find(c.device_id);
        if (entry != devices.end()) entry->second.last_seen = util::unix_time();
      }
      send_frame(c, Json{{"type", "pong"}});
      return;
    }
    answer_overlay(c, connection, message, type);
  }

  // Verifies the device's token for this id and role, then enters the connection in the table. A
  // malformed id only gets an error and may be sent again, while a refused token ends the
  // connection. A connection may register more than once; the last success counts.
  void register_device(Connection& c, const ConnectionPtr& connection, const Json& message,
                       const std::string& candidate) {
    if (!is_valid_device_id(candidate)) return send_error(c, "missing_device_id");
    const std::string role = text_member(message, "role");
    auto token_it = message.find("deviceToken");
    const std::string token = token_it != message.end() && token_it->is_string() ? token_it->get<std::string>() : "";
    Json payload;
    try {
      payload = device_tokens::verify_device_token(token, candidate, role);
    } catch (const device_tokens::CompanionTokenError& refusal) {
      return refuse_device(connection, refusal.what());
    }
    std::vector<std::string> roles = payload["roles"].get<std::vector<std::string>>();
    std::string subject;
    // A subject given for this role in the token goes before the token's general one: role "jury"
    // with "7" under role_subjects gives "7", whatever subject_id says.
    if (auto subjects = payload.find("role_subjects"); subjects != payload.end() && subjects->is_object()) {
      auto own = subjects->find(role);
      if (own != subjects->end() && own->is_string()) subject = trim(own->get<std::string>());
    }
    if (subject.empty()) subject = text_member(payload, "subject_id");

    const double now = util::unix_time();
    DeviceEntry entry{connection, candidate, role, roles, text_member(message, "platform"), subject, now, now};
    ConnectionPtr replaced;
    {
      std::lock_guard lock(state_lock);
      if (c.closed) return;  // ended meanwhile: nothing to register
      // The same socket now registers another id. Its earlier entry is removed, unless a newer
      // connection already owns it.
      if (!c.device_id.empty() && c.device_id != candidate) {
        auto own = devices.find(c.device_id);
        if (own != devices.end() && own->second.connection == connection) devices.erase(own);
      }
      auto existing = devices.find(candidate);
      if (existing != devices.end()) replaced = existing->second.connection;
      devices[candidate] = std::move(entry);
    }
    stop_awaiting(c);
    // The device's older socket is closed once the table points to the new one and the lock is
    // free. The comparison keeps a connection that registers the same id again from closing
    // itself.
    if (replaced && replaced != connection) replaced->channel->close_with_status(1000, "replaced");
    c.device_id = candidate;
    c.role = role;
    c.token = token;
    send_frame(c, Json{{"type", "registered"}, {"deviceId", candidate}, {"role", role}, {"roles", roles},
                       {"subjectId", subject}});
  }

  // Passes a device's answer to the overlay's callback and reports the outcome in a receipt. After
  // a failure the pending entry stays, so the device can send its answer again under the same
  // correlation id; it is removed once the server has accepted the answer as final.
  void answer_overlay(Connection& c, const ConnectionPtr& connection, const Json& message, const std::string& type) {
    // A token revoked (or expired) since the registration answers no more.
    try {
      device_tokens::verify_device_token(c.token, c.device_id, c.role);
    } catch (const device_tokens::CompanionTokenError& refusal) {
      return refuse_device(connection, refusal.what());
    }
    const std::string correlation_id = text_member(message, "correlationId");
    const Json correlation = correlation_id.empty() ? Json(nullptr) : Json(correlation_id);
    auto receipt = [&](bool ok, const std::string& text) {
      send_frame(c, Json{{"type", "submission_received"}, {"ok", ok}, {"message", text}, {"correlationId", correlation}});
    };

    std::optional<PendingCallback> callback;
    if (!correlation_id.empty()) {
      std::lock_guard lock(state_lock);
      auto it = pending.find(correlation_id);
      // Copied, so the callback can be made without state_lock while other calls change the table.
      if (it != pending.end()) callback = it->second;
    }
    // An unknown id, an overlay without a callback and one that was sent to another device all get
    // the same answer.
    if (!callback || callback->callback_url.empty() || callback->device_id != c.device_id) {
      return receipt(false, "callback_missing");
    }

    Json body = message;
    // Written over whatever the device sent under these names: the id is the registered one, and
    // the context below is the stored one. Only overlayKind is left to the device when it gives
    // one.
    body["eventType"] = type;
    body["deviceId"] = c.device_id;
    auto kind_it = body.find("overlayKind");
    if (kind_it == body.end() || !truthy(*kind_it)) body["overlayKind"] = callback->overlay_kind;
    body["context"] = *callback->context;

    // Blocks this pool thread until the server answers or the time-out passes, 5 seconds unless
    // set otherwise.
    const CallbackResult result =
        poster(callback->callback_url, util::dump_compact(body), control_secret, callback_timeout_seconds());
    if (!result.error.empty()) return receipt(false, "callback_error:" + result.error);
    if (result.status < 200 || result.status > 299) {
      return receipt(false, "callback_http_" + std::to_string(result.status));
    }
    if (type == "jury_overlay_decision") {
      std::optional<Json> answer = parse_outside_json(result.body);
      // The server expects more answers for this overlay, so the pending entry is left in place.
      if (answer && answer->is_object() && answer->value("status", Json()) == Json("partial")) return receipt(true, "partial");
    }
    {
      std::lock_guard lock(state_lock);
      auto it = pending.find(correlation_id);
      // A new overlay may have reused the correlation id during the callback. If serial 4 was
      // answered and the table now holds 5, the newer entry stays.
      if (it != pending.end() && it->second.serial == callback->serial) pending.erase(it);
    }
    receipt(true, "");
  }
};

// Starts the pool's threads only; the sockets and the control API come with start().
RelayServer::RelayServer(RelaySettings settings, CallbackPoster poster)
    : impl_(std::make_shared<Impl>(std::move(settings), std::move(poster))) {}

RelayServer::~RelayServer() {
  stop();
  // After the server has stopped, so that device sockets bring no new work while the pool's
  // threads are joined.
  impl_->pool.stop();
}

// Reads the control secret, sets up the routes and opens the port. A secret that cannot be read is
// thrown as StartupError before anything listens.
void RelayServer::start() {
  Impl& relay = *impl_;
  try {
    relay.control_secret = device_tokens::relay_control_secret();
  } catch (const device_tokens::CompanionTokenError& error) {
    throw util::StartupError(error.what());
  }
  // Larger than the message limit, so that a handler can measure the compact form and answer 413
  // itself. A limit of 65536 bytes gives 262144, raised to the floor of 1048576.
  const std::size_t body_limit = std::max<std::size_t>(relay.settings.max_message_bytes * 4, 1 << 20);
  // The routes are kept in Impl's own app, so a shared pointer in them would keep Impl alive for
  // good.
  std::weak_ptr<Impl> weak = impl_;
  auto bind = [weak](web::Response (Impl::*method)(web::Request&)) {
    return [weak, method](web::Request& request) {
      auto self = weak.lock();
      if (!self) return web::Response::json(Json{{"detail", "unavailable"}}, 503);
      return ((*self).*method)(request);
    };
  };
  // The control API answers only the server that holds the control secret,
  // decided before a body is read; the handlers check it again.
  auto control = [weak, &bind](web::Response (Impl::*method)(web::Request&)) {
    return web::guarded(
        "secret",
        [weak](web::Request& request) -> std::optional<web::Response> {
          auto self = weak.lock();
          // With the relay gone the guard lets the request through, and the bound handler answers
          // 503.
          if (!self || self->authorized(request)) return std::nullopt;
          return detail(401, "unauthorized");
        },
        bind(method));
  };
  relay.app.route("GET", "/health", web::unguarded("the launcher's probe", bind(&Impl::health)), {"health"});
  relay.app.route("GET", "/v1/devices", control(&Impl::list_devices), {"devices"});
  relay.app.route("POST", "/v1/shutdown", control(&Impl::shutdown), {"shutdown", body_limit});
  relay.app.route("POST", "/v1/overlay", control(&Impl::push_overlay), {"overlay", body_limit});
  relay.app.route("POST", "/v1/event", control(&Impl::push_event), {"event", body_limit});
  relay.app.not_found_handler([](web::Request&) { return detail(404, "Not Found"); });
  // The cause is written to the log only; the caller gets a plain 500.
  relay.app.error_handler([](web::Request&, std::exception_ptr failure) -> std::optional<web::Response> {
    try {
      if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      std::cerr << "[rakto-relay] request failed: " << error.what() << std::endl;
    } catch (...) {
    }
    return detail(500, "Internal Server Error");
  });

  web::ServerOptions options;
  options.host = relay.settings.host;
  options.port = relay.settings.port;
  options.tls = relay.settings.tls;
  options.cert_file = relay.settings.cert_file;
  options.key_file = relay.settings.key_file;
  options.plain_http_for_loopback = true;
  options.io_threads = 2;
  options.worker_threads = 8;
  // Device frames are measured by the relay itself (read rules); this bounds
  // only what else might upgrade.
  options.websocket_max_message_bytes = body_limit;
  // The routes are in place before the server is built, and the socket is mounted before it
  // starts, so the first request already finds both.
  relay.server = std::make_unique<web::Server>(relay.app, options);
  relay.server->mount("/relay", std::make_shared<Impl::DeviceSocket>(impl_));
  relay.server->start();
}

// 0 until start() has built the server; afterwards the port it reports, which matters when the
// settings ask for port 0.
std::uint16_t RelayServer::port() const { return impl_->server ? impl_->server->port() : 0; }

web::Server::WebSocketBytes RelayServer::websocket_bytes() const {
  return impl_->server ? impl_->server->websocket_bytes() : web::Server::WebSocketBytes{};
}

namespace {

// Joins the thread that stops the server after a shutdown call, if any.
void join_stopper(std::mutex& mutex, std::thread& stopper) {
  std::unique_lock lock(mutex);
  if (!stopper.joinable() || stopper.get_id() == std::this_thread::get_id()) return;
  // Moved out under the lock, so just one caller joins it. The join itself runs unlocked, because
  // the stopping thread needs this mutex to finish.
  std::thread running = std::move(stopper);
  lock.unlock();
  running.join();
}

}  // namespace

// Returns once the server has stopped, and then waits for the thread that stopped it, if a
// shutdown call started one.
void RelayServer::wait() {
  if (impl_->server) impl_->server->wait();
  join_stopper(impl_->shutdown_mutex, impl_->stopper);
}

// A shutdown already under way is allowed to finish first, which can take a little over three
// seconds. The registration watch goes last, when the stopped server brings no more connections to
// watch. The destructor calls this too, so it has to bear being called twice.
void RelayServer::stop() {
  join_stopper(impl_->shutdown_mutex, impl_->stopper);
  if (impl_->server) impl_->server->stop();
  impl_->stop_registration_watch();
}

}  // namespace companion::relay
