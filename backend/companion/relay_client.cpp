// The server's calls to the relay's control routes, and the dispatcher that
// carries device events to it without ever making a request wait.
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "companion/companion.hpp"
#include "companion/phone_cards.hpp"
#include "core/system/relay_stub.hpp"
#include "util/crypto.hpp"
#include "util/http_client.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/settings.hpp"
#include "web/http.hpp"

namespace companion {
namespace {

using Json = nlohmann::ordered_json;

// Makes one call and waits for it. Transport failures are thrown, but an HTTP status is only
// reported in the reply, so a caller that cares about a refusal must look at `status`.
RelayReply call_relay(const core::MobileRelayConfig& config, const std::string& method, const std::string& path,
                      const Json* body) {
  util::HttpRequest request;
  request.method = method;
  request.url = config.relay_base_url + path;
  request.allowed_schemes = {"http", "https"};
  // Seconds become whole milliseconds, with the rest cut off: 2.5 gives 2500. The same limit
  // serves as the total, so connecting and reading together get no more time than either alone.
  const auto timeout = std::chrono::milliseconds(static_cast<long long>(config.timeout_seconds * 1000));
  request.connect_timeout = timeout;
  request.read_timeout = timeout;
  request.total_timeout = timeout;
  request.max_response_bytes = 4 * 1024 * 1024;
  request.headers.emplace_back("X-Relay-Secret", config.shared_secret);
  if (body != nullptr) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = body->dump();
  }
  util::HttpResponse response;
  try {
    response = util::default_http_client().send(request);
  } catch (const util::HttpError& error) {
    // A refused connection has its own exception type, so callers can tell that nothing listens at
    // the address from other failures such as a time-out.
    if (error.connection_refused()) throw core::RelayNotListening(error.what());
    throw std::runtime_error(error.what());
  }
  RelayReply reply;
  reply.status = response.status;
  Json parsed;
  try {
    // The reply body ends up as an object whatever came back: text that is not JSON goes under
    // "raw", and JSON of another kind under "data", so [1,2] becomes {"data": [1,2]}.
    parsed = util::parse_json_text(response.body);
  } catch (const util::JsonParseError&) {
    reply.body = Json{{"raw", response.body}};
    return reply;
  }
  reply.body = parsed.is_object() ? parsed : Json{{"data", parsed}};
  return reply;
}

}  // namespace

// Blank device ids are left out and a payload that is not an object is sent as {}. The call is
// made even if no id remains.
RelayReply post_event_to_relay(const core::MobileRelayConfig& config, const std::string& event_type,
                               const Json& payload, const std::vector<std::string>& device_ids) {
  Json body = Json::object();
  body["type"] = util::trim_blanks(event_type);
  body["payload"] = payload.is_object() ? payload : Json::object();
  Json ids = Json::array();
  for (const std::string& id : device_ids) {
    std::string clean = util::trim_blanks(id);
    if (!clean.empty()) ids.push_back(clean);
  }
  body["deviceIds"] = std::move(ids);
  return call_relay(config, "POST", "/v1/event", &body);
}

// Works on a copy of the overlay. The callback address is set here over whatever the overlay held,
// while its "context" is replaced only by an object that is not empty.
RelayReply post_overlay_to_relay(const core::MobileRelayConfig& config, const Json& overlay, const Json& context) {
  Json body = overlay.is_object() ? overlay : Json::object();
  body["callbackUrl"] = config.public_base_url + "/api/mobile_declaration/callback";
  if (context.is_object() && !context.empty()) body["context"] = context;
  return call_relay(config, "POST", "/v1/overlay", &body);
}

RelayReply get_relay_devices(const core::MobileRelayConfig& config) { return call_relay(config, "GET", "/v1/devices", nullptr); }

RelayReply shutdown_relay(const core::MobileRelayConfig& config) { return call_relay(config, "POST", "/v1/shutdown", nullptr); }

bool verify_callback_secret(const web::Request& request, const core::MobileRelayConfig& config) {
  const std::string given = util::trim_blanks(request.headers.get("X-Relay-Secret").value_or(""));
  // A missing or blank header is refused before the comparison, so it can never match, whatever
  // the configured secret is. The comparison takes constant time so that its length does not show
  // how much of the secret was right.
  return !given.empty() && util::constant_time_equals(given, config.shared_secret);
}

// ---- dispatcher --------------------------------------------------------------------

struct RelayEventDispatcher::Impl {
  struct Item {
    // Such an item is only a place in the queue; its payload and devices wait in wake_payload and
    // wake_ids until the worker takes it.
    bool wake = false;
    core::RelayEvent event;
  };
  Sender sender;
  std::size_t capacity;
  std::chrono::milliseconds idle;
  mutable std::mutex mutex;
  std::condition_variable items_cv;
  std::condition_variable idle_cv;
  std::deque<Item> queue;
  // Items queued or being sent. It drops only after the sender returns, so zero means that nothing
  // is under way.
  std::size_t unfinished = 0;
  // True while a wake item stands in the queue, which keeps it to one at a time.
  bool wake_queued = false;
  std::string wake_payload = "{}";
  std::set<std::string> wake_ids;
  bool running = false;
  bool stopping = false;
  std::thread worker;

  // Under the lock.
  void ensure_worker() {
    if (running || stopping) return;
    // Assigning to a std::thread that is still joinable ends the program, so the old one is joined
    // first. That is brief, as it needs the mutex no more.
    if (worker.joinable()) worker.join();  // an ended worker, past its last lock
    running = true;
    worker = std::thread([this] { run(); });
  }

  void run() {
    // The kernel keeps 15 characters of a thread name.
    ::pthread_setname_np(::pthread_self(), "rakto-companion");
    std::unique_lock lock(mutex);
    for (;;) {
      // Leaves after `idle` without work, or when stopping with an empty queue. While items
      // remain, stopping does not end the loop, so what was accepted is still sent.
      if (!items_cv.wait_for(lock, idle, [this] { return stopping || !queue.empty(); }) ||
          (stopping && queue.empty())) {
        // The exit and the start are both decided under the lock, so an item
        // put meanwhile finds a running worker or starts one.
        running = false;
        idle_cv.notify_all();
        return;
      }
      Item item = std::move(queue.front());
      queue.pop_front();
      if (item.wake) {
        item.event.event_type = "state_changed";
        // Payload, ids and flag are taken in one go under the lock. A state_changed that arrives
        // during the send therefore queues a new wake item instead of joining one already taken.
        item.event.payload = std::exchange(wake_payload, "{}");
        item.event.device_ids.assign(wake_ids.begin(), wake_ids.end());
        wake_ids.clear();
        wake_queued = false;
      }
      // The sender may wait on the network, so it runs without the lock and enqueue does not have
      // to wait for it.
      lock.unlock();
      if (!item.event.device_ids.empty()) {
        try {
          // An exception that left the thread would end the program, so each is caught here and
          // the loop goes on to the next item.
          if (sender) sender(item.event);
        } catch (const std::exception& error) {
          std::cerr << "[rakto] Companion relay event failed: " << error.what() << std::endl;
        } catch (...) {
        }
      }
      lock.lock();
      if (--unfinished == 0) idle_cv.notify_all();
    }
  }
};

RelayEventDispatcher::RelayEventDispatcher(Sender sender, std::size_t max_pending, std::chrono::milliseconds idle)
    : impl_(std::make_unique<Impl>()) {
  impl_->sender = std::move(sender);
  // Room for at least 8 items, even if fewer are asked for.
  impl_->capacity = std::max<std::size_t>(8, max_pending);
  impl_->idle = idle;
}

// Waits until the worker has sent what is still queued. The lock is let go before the join,
// because the worker needs it to finish.
RelayEventDispatcher::~RelayEventDispatcher() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->items_cv.notify_all();
  if (impl_->worker.joinable()) impl_->worker.join();
}

// True means accepted, not delivered; an event without devices is accepted with nothing to do.
// False means that the dispatcher is stopping or the queue is full.
bool RelayEventDispatcher::enqueue(const core::RelayEvent& event) {
  std::vector<std::string> ids;
  for (const std::string& id : event.device_ids) {
    std::string clean = util::trim_blanks(id);
    if (!clean.empty()) ids.push_back(std::move(clean));
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.empty()) return true;
  const std::string type = util::trim_blanks(event.event_type);
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return false;
    if (type == "state_changed") {
      // The latest reason wins; the devices gather until the worker takes it.
      impl_->wake_payload = event.payload;
      impl_->wake_ids.insert(ids.begin(), ids.end());
      // Comes before the capacity test, so a wake already queued takes in more devices even when
      // the queue is full. Wakes for A and B, then for B and C, go out as one event to A, B and C.
      if (impl_->wake_queued) return true;
      if (impl_->queue.size() >= impl_->capacity) return false;
      impl_->queue.push_back(Impl::Item{true, {}});
      impl_->wake_queued = true;
    } else {
      if (impl_->queue.size() >= impl_->capacity) return false;
      impl_->queue.push_back(Impl::Item{false, core::RelayEvent{type, event.payload, std::move(ids)}});
    }
    // Counted under the same lock as the push, so the worker cannot count the item as done first.
    ++impl_->unfinished;
    impl_->ensure_worker();
  }
  impl_->items_cv.notify_one();
  return true;
}

// Covers the item being sent, not just the queue. A negative time-out counts as 0 and only tests
// the present state.
bool RelayEventDispatcher::wait_until_idle(double timeout_seconds) {
  std::unique_lock lock(impl_->mutex);
  const auto wait = std::chrono::duration<double>(std::max(0.0, timeout_seconds));
  return impl_->idle_cv.wait_for(lock, wait, [this] { return impl_->unfinished == 0; });
}

bool RelayEventDispatcher::wait_until_stopped(double timeout_seconds) {
  std::unique_lock lock(impl_->mutex);
  const auto wait = std::chrono::duration<double>(std::max(0.0, timeout_seconds));
  // Holds at once if no worker was ever started.
  return impl_->idle_cv.wait_for(lock, wait, [this] { return !impl_->running; });
}

bool RelayEventDispatcher::worker_running() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->running;
}

// Needs no lock: the value is set in the constructor and not changed afterwards.
std::size_t RelayEventDispatcher::capacity() const { return impl_->capacity; }

namespace {
std::mutex g_sender_mutex;
RelayEventDispatcher::Sender g_test_sender;

// The sender of the server's dispatcher; runs on the worker, never under the
// state lock. A refusal or a failure of the relay drops the event.
void post_companion_relay_event(const core::RelayEvent& event) {
  RelayEventDispatcher::Sender test_sender;
  {
    std::lock_guard lock(g_sender_mutex);
    // Copied so that the call below runs without the mutex and a sender may itself be replaced
    // meanwhile.
    test_sender = g_test_sender;
  }
  if (test_sender) {
    test_sender(event);
    return;
  }
  if (event.device_ids.empty()) return;
  // This type does not go to the relay as an event; it has its own delivery.
  if (event.event_type == "_official_reminder") {
    deliver_official_reminder_event(event);
    return;
  }
  Json payload;
  try {
    payload = Json::parse(event.payload);
  } catch (const std::exception&) {
    // Payload text that cannot be parsed does not stop the event: the devices still get its type,
    // with an empty payload.
    payload = Json::object();
  }
  try {
    post_event_to_relay(core::mobile_relay_config(), event.event_type, payload, event.device_ids);
  } catch (const std::exception&) {
    // The relay is down or slow: the event is lost, the server carries on.
  }
}
}  // namespace

RelayEventDispatcher& companion_relay_dispatcher() {
  // Made on the first call and shared from then on; its thread starts only with the first accepted
  // event.
  static RelayEventDispatcher dispatcher(post_companion_relay_event, RELAY_MAX_PENDING);
  return dispatcher;
}

void set_companion_relay_sender_for_tests(RelayEventDispatcher::Sender sender) {
  std::lock_guard lock(g_sender_mutex);
  // An empty function brings back the normal path to the relay. The change holds from the next
  // event, as one being sent uses its own copy.
  g_test_sender = std::move(sender);
}

}  // namespace companion
