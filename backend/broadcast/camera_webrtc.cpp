// WebRTC signalling between a camera and its viewers over Socket.IO: a
// camera registers as the publisher of its device id, a viewer opens a
// watch, and the session descriptions and ICE candidates of each watch are
// relayed between its two ends. The media never passes through the server.
//
// Both maps live in memory only (neither saved nor journaled) and are read
// and changed under STATE_IO_LOCK; every message goes to one connection,
// after the lock is given up.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "broadcast/broadcast_support.hpp"
#include "broadcast/camera_companions.hpp"
#include "broadcast/stream_output.hpp"
#include "core/engine/engine.hpp"
#include "core/model/globals.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"
#include "web/socketio.hpp"

namespace broadcast {
namespace {

using util::trim_text;

// A description or candidate is relayed only up to these sizes, counted in
// characters of its compact JSON text.
constexpr std::size_t kMaxDescriptionChars = 131072;
// A candidate above this size is dropped without a reply, while a description above its own limit
// is answered with an error.
constexpr std::size_t kMaxCandidateChars = 16384;
// Each watch makes the camera build an offer: open watches are bounded per
// viewer connection and per device.
constexpr std::size_t kMaxWatchesPerViewer = 4;
constexpr std::size_t kMaxWatchesPerDevice = 32;

constexpr const char* kStatus = "camera_webrtc_status";
// For a camera whose connection dropped. The text below it is for a camera that unregistered, so
// the viewer can tell the two endings apart.
constexpr const char* kCameraLost = "Kameran WebRTC-yhteys katkesi.";
constexpr const char* kCameraStopped = "Kameran videolähetys päättyi.";

// Ties one viewer connection to the camera connection that was registered when the watch was
// opened. The relays compare the sender with these two ids to decide who may send and where the
// message goes.
struct Watch {
  std::string device_id;
  // A copy taken when the watch is opened, not looked up later. When another connection takes over
  // the device, on_register finds the outdated watches by this difference.
  std::string publisher_sid;
  std::string watcher_sid;
};

// Under STATE_IO_LOCK.
std::map<std::string, std::string> CAMERA_WEBRTC_PUBLISHERS;  // device id -> connection id
// Keyed by watch id alone, so finding the watches of a device or a connection means going through
// the whole map.
std::map<std::string, Watch> CAMERA_WEBRTC_WATCHES;           // watch id -> watch

// Not owned. It is null until register_camera_webrtc has run, and after that the engine's server
// must outlive every message sent through it.
web::SocketIo* socket_server = nullptr;

// One message to one connection; a connection gone meanwhile loses it.
struct Outgoing {
  std::string sid;
  std::string event;
  Json payload;
};
using Outbox = std::vector<Outgoing>;

// Call it with STATE_IO_LOCK released. The handlers copy ids and texts into the outbox under the
// lock, so nothing here touches the maps. Messages leave in the order they were added, and all are
// dropped while there is no server.
void send(const Outbox& outbox) {
  if (socket_server == nullptr) return;
  for (const auto& message : outbox) socket_server->emit_to(message.sid, message.event, message.payload);
}

Outgoing status_to(const std::string& sid, Json payload) { return Outgoing{sid, kStatus, std::move(payload)}; }

void send_error(const std::string& sid, const char* code, const char* message) {
  send({status_to(sid, Json{{"status", "error"}, {"code", code}, {"message", message}})});
}

// The event's payload; anything but an object reads as {}.
Json payload_of(const nlohmann::json& args) {
  // Arguments in a list give their first element, and the rest are ignored.
  if (args.is_array() && !args.empty() && args[0].is_object()) return Json(args[0]);
  if (args.is_object()) return Json(args);
  return Json::object();
}

// A missing or null field reads as "". Another type is turned into its JSON text, so the number 42
// gives "42" and can still serve as an id.
std::string text_field(const Json& payload, const char* key) {
  auto found = payload.find(key);
  if (found == payload.end() || found->is_null()) return "";
  return trim_text(found->is_string() ? found->get<std::string>() : found->dump());
}

// Characters (not bytes) of the compact JSON text, non-ASCII unescaped.
std::size_t json_chars(const Json& value) {
  // The replace handler stands in for invalid UTF-8, on which dump would otherwise throw. Leaving
  // non-ASCII unescaped makes "ä" count as one character and not as the six of its escape.
  const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::size_t count = 0;
  for (unsigned char c : text) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped. "ä" is C3 A4: C3 masks to
    // C0 and is counted, A4 masks to 80 and is not.
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

// Returns a copy so that the caller can check and send without the lock. The watch may end in the
// meantime, and a message already on its way then refers to a watch that is gone.
std::optional<Watch> copy_watch(const std::string& watch_id) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  auto found = CAMERA_WEBRTC_WATCHES.find(watch_id);
  if (found == CAMERA_WEBRTC_WATCHES.end()) return std::nullopt;
  return found->second;
}

// The same rule as camera_publisher_authorized, applied to the session of the socket connection
// instead of an HTTP request.
bool publisher_authorized(const web::SocketContext& ctx, const std::string& device_id, const std::string& token) {
  if (signed_in_publisher_session(ctx.session)) return true;
  const auto claim = verify_camera_publisher_token(device_id, token);
  return claim && camera_token_still_current(device_id, *claim);
}

// The id's form, the approval and the right to publish are checked in that order, each with its
// own error code, before anything changes. The latest authorised connection then takes the device
// over, whether or not the former one is still there.
void on_register(const web::SocketContext& ctx, const Json& payload) {
  const std::string device_id = text_field(payload, "device_id");
  if (!valid_camera_companion_device_id(device_id)) {
    return send_error(ctx.sid, "INVALID_DEVICE_ID", "Kameralaitteen tunnus on virheellinen.");
  }
  if (!camera_device_approved(device_id)) {
    return send_error(ctx.sid, "CAMERA_DEVICE_NOT_APPROVED", "Kameralaitetta ei ole hyväksytty streamaajan hallinnassa.");
  }
  if (!publisher_authorized(ctx, device_id, text_field(payload, "publisher_token"))) {
    return send_error(ctx.sid, "CAMERA_AUTH_REQUIRED", "Kameralaitteen julkaisuvaltuutus puuttuu tai ei ole enää voimassa.");
  }
  std::string former;
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto found = CAMERA_WEBRTC_PUBLISHERS.find(device_id);
    // The former connection has to be read before the next line overwrites it, since it is told of
    // the change after the lock is released.
    if (found != CAMERA_WEBRTC_PUBLISHERS.end()) former = found->second;
    CAMERA_WEBRTC_PUBLISHERS[device_id] = ctx.sid;
    // The former publisher's watches end; their viewers ask again.
    std::erase_if(CAMERA_WEBRTC_WATCHES, [&](const auto& entry) {
      // A camera that registers again on the same connection keeps its watches, because their
      // publisher id still matches.
      return entry.second.device_id == device_id && entry.second.publisher_sid != ctx.sid;
    });
  }
  // A registered camera is proven: its connection keeps its place, and its
  // descriptions have room of their own, beside anonymous ones.
  if (socket_server != nullptr) socket_server->prove(ctx.sid);
  Outbox outbox;
  // Registering again on the same connection is no replacement, so only the confirmation is sent.
  if (!former.empty() && former != ctx.sid) {
    outbox.push_back(status_to(former, Json{{"status", "replaced"},
                                            {"device_id", device_id},
                                            {"message", "Toinen selain otti tämän kameratunnuksen käyttöön."}}));
  }
  outbox.push_back(status_to(ctx.sid, Json{{"status", "registered"},
                                           {"device_id", device_id},
                                           {"message", "WebRTC-kamera on valmis vastaanottamaan katselijan."}}));
  send(outbox);
}

// Needs no token, because it only removes what this very connection holds. A request from another
// connection changes nothing and gets no reply.
void on_unregister(const web::SocketContext& ctx, const Json& payload) {
  const std::string device_id = text_field(payload, "device_id");
  Outbox outbox;
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto found = CAMERA_WEBRTC_PUBLISHERS.find(device_id);
    // The connection is compared because a replaced camera may unregister late, and that must not
    // remove its successor.
    if (found != CAMERA_WEBRTC_PUBLISHERS.end() && found->second == ctx.sid) CAMERA_WEBRTC_PUBLISHERS.erase(found);
    for (auto it = CAMERA_WEBRTC_WATCHES.begin(); it != CAMERA_WEBRTC_WATCHES.end();) {
      if (it->second.device_id == device_id && it->second.publisher_sid == ctx.sid) {
        // The status is built before the erase below, as it copies the viewer and the watch id out
        // of the entry.
        outbox.push_back(status_to(it->second.watcher_sid, Json{{"status", "offline"},
                                                                 {"device_id", device_id},
                                                                 {"watch_id", it->first},
                                                                 {"message", kCameraStopped}}));
        it = CAMERA_WEBRTC_WATCHES.erase(it);
      } else {
        ++it;
      }
    }
  }
  send(outbox);
}

void on_watch(const web::SocketContext& ctx, const Json& payload) {
  const std::string device_id = text_field(payload, "device_id");
  if (!valid_camera_companion_device_id(device_id)) {
    return send_error(ctx.sid, "INVALID_DEVICE_ID", "Kameralaitteen tunnus on virheellinen.");
  }
  // These three carry the outcome out of the locked block. An empty publisher means that no camera
  // is registered, over_limit means a refusal, and otherwise watch_id names the new watch.
  std::string publisher;
  std::string watch_id;
  bool over_limit = false;
  {
    // The lookup, the count and the insertion share one lock, so two requests arriving together
    // cannot both take the last free place.
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto found = CAMERA_WEBRTC_PUBLISHERS.find(device_id);
    if (found != CAMERA_WEBRTC_PUBLISHERS.end()) {
      publisher = found->second;
      std::size_t of_viewer = 0, of_device = 0;
      for (const auto& [id, watch] : CAMERA_WEBRTC_WATCHES) {
        if (watch.watcher_sid == ctx.sid) ++of_viewer;
        if (watch.device_id == device_id) ++of_device;
      }
      // The counts do not include the watch being asked for. A viewer with 3 open watches gets a
      // fourth, and with 4 open the next is refused. The device limit works the same way at 32.
      over_limit = of_viewer >= kMaxWatchesPerViewer || of_device >= kMaxWatchesPerDevice;
      if (!over_limit) {
        watch_id = util::token_hex(16);
        CAMERA_WEBRTC_WATCHES[watch_id] = Watch{device_id, publisher, ctx.sid};
      }
    }
  }
  // Nothing is stored for a waiting viewer, and on_register does not notify one, so the viewer has
  // to ask again once the camera is there.
  if (publisher.empty()) {
    return send({status_to(ctx.sid, Json{{"status", "waiting"},
                                         {"device_id", device_id},
                                         {"message", "Odotetaan kameran WebRTC-lähetystä."}})});
  }
  if (over_limit) return send_error(ctx.sid, "WATCH_LIMIT", "Liian monta avointa katselua.");
  // The camera is asked first and the viewer told second. Both get the same watch id, which they
  // must send with every later description and candidate.
  send({Outgoing{publisher, "camera_webrtc_watch_requested", Json{{"watch_id", watch_id}, {"device_id", device_id}}},
        status_to(ctx.sid, Json{{"status", "connecting"},
                                {"watch_id", watch_id},
                                {"device_id", device_id},
                                {"message", "Yhdistetään kameraan."}})});
}

// The offer goes from the camera to the viewer, the answer back.
void relay_description(const web::SocketContext& ctx, const Json& payload, const std::string& event, bool from_camera) {
  const std::string watch_id = text_field(payload, "watch_id");
  const auto watch = copy_watch(watch_id);
  auto sdp = payload.find("sdp");
  // A missing or malformed description gets the same error as an unknown watch.
  if (!watch || sdp == payload.end() || !sdp->is_object()) {
    return send_error(ctx.sid, "WATCH_NOT_FOUND", "WebRTC-istuntoa ei löytynyt.");
  }
  const std::string& expected = from_camera ? watch->publisher_sid : watch->watcher_sid;
  // The direction is fixed by the event: only the watch's camera may send the offer and only its
  // viewer the answer. Knowing a watch id is not enough.
  if (ctx.sid != expected) return send_error(ctx.sid, "WATCH_FORBIDDEN", "WebRTC-istunto ei kuulu tälle yhteydelle.");
  if (json_chars(*sdp) > kMaxDescriptionChars) return send_error(ctx.sid, "SDP_TOO_LARGE", "WebRTC-kuvaus on liian suuri.");
  const std::string& to = from_camera ? watch->watcher_sid : watch->publisher_sid;
  // The device id comes from the stored watch, not from the sender's payload, so the receiver sees
  // the device the watch was opened for.
  send({Outgoing{to, event, Json{{"watch_id", watch_id}, {"device_id", watch->device_id}, {"sdp", *sdp}}}});
}

// Both ends send candidates through this one event, so the receiver is found from which end the
// sender is.
void on_ice(const web::SocketContext& ctx, const Json& payload) {
  const std::string watch_id = text_field(payload, "watch_id");
  const auto watch = copy_watch(watch_id);
  auto candidate = payload.find("candidate");
  // Candidates can still arrive after a watch has ended. They are dropped without an error, unlike
  // a description for an unknown watch.
  if (!watch || candidate == payload.end() || !candidate->is_object()) return;
  std::string to;
  if (ctx.sid == watch->publisher_sid) {
    to = watch->watcher_sid;
  } else if (ctx.sid == watch->watcher_sid) {
    to = watch->publisher_sid;
  } else {
    return send_error(ctx.sid, "WATCH_FORBIDDEN", "WebRTC-istunto ei kuulu tälle yhteydelle.");
  }
  if (json_chars(*candidate) > kMaxCandidateChars) return;
  send({Outgoing{to, "camera_webrtc_ice", Json{{"watch_id", watch_id}, {"candidate", *candidate}}}});
}

void on_watch_stop(const web::SocketContext& ctx, const Json& payload) {
  const std::string watch_id = text_field(payload, "watch_id");
  std::optional<Watch> dropped;
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto found = CAMERA_WEBRTC_WATCHES.find(watch_id);
    // Only the viewer can end a watch this way; a camera ends its watches by unregistering or
    // disconnecting. An unknown watch, or one held by another connection, is ignored without a
    // reply.
    if (found == CAMERA_WEBRTC_WATCHES.end() || found->second.watcher_sid != ctx.sid) return;
    // Copied before the erase, which invalidates the iterator, because the camera is told only
    // after the lock is released.
    dropped = found->second;
    CAMERA_WEBRTC_WATCHES.erase(found);
  }
  send({Outgoing{dropped->publisher_sid, "camera_webrtc_watch_stopped", Json{{"watch_id", watch_id}}}});
}

void on_disconnect(const std::string& sid) {
  Outbox outbox;
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    // One connection may have registered several device ids, so the whole map is searched and not
    // just one key.
    std::erase_if(CAMERA_WEBRTC_PUBLISHERS, [&](const auto& entry) { return entry.second == sid; });
    for (auto it = CAMERA_WEBRTC_WATCHES.begin(); it != CAMERA_WEBRTC_WATCHES.end();) {
      const Watch& watch = it->second;
      // The other end is told in each case: viewers learn that the camera is gone, and the camera
      // that a viewer has left. A connection that is both ends of a watch is handled as the
      // camera.
      if (watch.publisher_sid == sid) {
        outbox.push_back(status_to(watch.watcher_sid, Json{{"status", "offline"},
                                                          {"device_id", watch.device_id},
                                                          {"watch_id", it->first},
                                                          {"message", kCameraLost}}));
      } else if (watch.watcher_sid == sid) {
        outbox.push_back(Outgoing{watch.publisher_sid, "camera_webrtc_watch_stopped", Json{{"watch_id", it->first}}});
      } else {
        ++it;
        continue;
      }
      // The reference to the watch and its id is dead after this, so the messages above must be
      // built first. The erase also gives the next entry, which is why only untouched watches step
      // forward themselves.
      it = CAMERA_WEBRTC_WATCHES.erase(it);
    }
  }
  send(outbox);
}

}  // namespace

void register_camera_webrtc(core::Engine& engine) {
  web::SocketIo& io = engine.socketio();
  {
    // A new server starts with no publisher and no watch.
    std::lock_guard lock(core::STATE_IO_LOCK);
    // Set under the same lock that clears the maps, because connection ids kept from an earlier
    // server would mean nothing to this one.
    socket_server = &io;
    CAMERA_WEBRTC_PUBLISHERS.clear();
    CAMERA_WEBRTC_WATCHES.clear();
  }
  // Wraps a plain handler into the form the server calls and reduces the arguments to one object.
  // The reply callback is left unused, so every answer travels as an event of its own.
  auto handler = [](void (*handle)(const web::SocketContext&, const Json&)) {
    return [handle](const web::SocketContext& ctx, const nlohmann::json& args,
                    const std::function<void(const nlohmann::json&)>*) { handle(ctx, payload_of(args)); };
  };
  io.on("camera_webrtc_register", handler(on_register));
  io.on("camera_webrtc_unregister", handler(on_unregister));
  io.on("camera_webrtc_watch", handler(on_watch));
  // Offer and answer share one relay that also needs the event name and the direction, so they
  // cannot go through the wrapper above.
  io.on("camera_webrtc_offer", [](const web::SocketContext& ctx, const nlohmann::json& args,
                                  const std::function<void(const nlohmann::json&)>*) {
    relay_description(ctx, payload_of(args), "camera_webrtc_offer", /*from_camera=*/true);
  });
  io.on("camera_webrtc_answer", [](const web::SocketContext& ctx, const nlohmann::json& args,
                                   const std::function<void(const nlohmann::json&)>*) {
    relay_description(ctx, payload_of(args), "camera_webrtc_answer", /*from_camera=*/false);
  });
  io.on("camera_webrtc_ice", handler(on_ice));
  io.on("camera_webrtc_watch_stop", handler(on_watch_stop));
  // Clears up after a connection that ends without unregistering or stopping its watches. Without
  // it, dead watches would keep counting towards the limits.
  io.on_disconnect(on_disconnect);
}

}  // namespace broadcast
