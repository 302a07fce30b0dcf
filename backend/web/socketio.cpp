#include "web/socketio.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "web/engineio.hpp"
#include "web/socketio_packet.hpp"

namespace web {
namespace {

using nlohmann::json;
using engineio::Connection;
using engineio::ConnectionPtr;
using engineio::Engine;
using socketio::PacketType;

using Executor = std::function<void(std::function<void()>)>;

// Socket.IO state of one Engine.IO connection on the default namespace.
struct Socket {
  std::weak_ptr<Connection> connection;  // weak: the connection owns this socket
  const Connection* address = nullptr;   // the same, only as a prefetch hint

  std::mutex state_mutex;  // guards `connected` and `context`
  bool connected = false;
  std::shared_ptr<const SocketContext> context;  // new for every CONNECT

  // Handlers of one connection run one at a time and in arrival order, so
  // a signalling exchange (offer, then its candidates) keeps its order.
  std::mutex task_mutex;
  std::deque<std::pair<std::function<void()>, std::size_t>> tasks;  // with the bytes of the message
  std::size_t task_bytes = 0;
  bool draining = false;
};

void report_handler_failure(const char* what) {
  std::fprintf(stderr, "socketio: event handler failed: %s\n", what);
}

}  // namespace

struct SocketIo::Impl : engineio::EngineListener, std::enable_shared_from_this<Impl> {
  SocketIoOptions options;
  std::shared_ptr<Engine> engine;

  std::mutex config_mutex;  // guards the handlers, the emit chain and the executor
  std::unordered_map<std::string, std::shared_ptr<const EventHandler>> handlers;
  std::shared_ptr<const std::function<void(const SocketContext&)>> connect_handler;
  std::shared_ptr<const std::function<void(const std::string&)>> disconnect_handler;
  std::shared_ptr<const EmitFn> emit_chain;
  std::shared_ptr<const Executor> executor;

  std::mutex sockets_mutex;  // guards the two members below
  std::unordered_map<std::string, std::shared_ptr<Socket>> by_sid;
  // Connected sockets as an immutable list: a broadcast takes it with one
  // copy of a pointer and never holds the lock while it sends.
  std::shared_ptr<const std::vector<std::shared_ptr<Socket>>> everyone =
      std::make_shared<const std::vector<std::shared_ptr<Socket>>>();

  // --- Engine.IO events -------------------------------------------------

  std::shared_ptr<void> on_open(const ConnectionPtr& connection) override {
    auto socket = std::make_shared<Socket>();
    socket->connection = connection;
    socket->address = connection.get();
    return socket;
  }

  void on_message(const ConnectionPtr& connection, std::string_view text) override {
    auto socket = std::static_pointer_cast<Socket>(connection->attachment());
    json data;
    auto header = socketio::parse_client_packet(text, data);
    if (!header || !socket) {
      engine->close(connection);
      return;
    }
    if (header->nsp != "/") {
      if (header->type == PacketType::connect) {
        send_or_drop(connection, socketio::connect_error_frame(header->nsp, "Invalid namespace"));
      } else if (header->type == PacketType::event) {
        engine->close(connection);  // an event on a namespace it never joined
      }
      return;
    }
    switch (header->type) {
      case PacketType::connect: connect(connection, socket); break;
      case PacketType::disconnect: disconnect(socket); break;
      case PacketType::event:
        dispatch_event(connection, socket, std::move(data), header->ack_id, text.size());
        break;
      default: break;  // acks: this server never asks for one
    }
  }

  void on_close(const ConnectionPtr& connection) override {
    if (auto socket = std::static_pointer_cast<Socket>(connection->attachment())) disconnect(socket);
  }

  // --- Socket layer -----------------------------------------------------

  void connect(const ConnectionPtr& connection, const std::shared_ptr<Socket>& socket) {
    auto context = std::make_shared<SocketContext>();
    context->sid = engineio::random_id();
    context->session = connection->session();
    context->remote_addr = connection->remote_addr();
    bool second_connect;
    {
      std::lock_guard lock(socket->state_mutex);
      second_connect = socket->connected;
      if (!second_connect) {
        socket->connected = true;
        socket->context = context;
      }
    }
    if (second_connect) {
      engine->close(connection);  // a second CONNECT on a connected namespace
      return;
    }
    // The CONNECT answer goes out before the socket can see a broadcast. No
    // lock is held while sending: a failing send may end the connection.
    if (!engine->send(connection, std::make_shared<const TextFrame>(socketio::connect_frame(context->sid)))) {
      engine->close(connection);
      return;
    }
    {
      std::lock_guard lock(socket->state_mutex);
      if (!socket->connected || socket->context != context) return;  // closed meanwhile
      publish(socket, context->sid);
    }
    engine->pushing_to(connection);
    if (auto handler = config_copy(connect_handler)) enqueue(socket, [handler, context] { (*handler)(*context); });
  }

  void disconnect(const std::shared_ptr<Socket>& socket) {
    std::shared_ptr<const SocketContext> context;
    {
      std::lock_guard lock(socket->state_mutex);
      if (!socket->connected) return;
      socket->connected = false;
      context = socket->context;
      // Never published (the CONNECT answer failed): nobody heard of it.
      if (!unpublish(context->sid)) return;
    }
    if (auto handler = config_copy(disconnect_handler)) {
      enqueue(socket, [handler, context] { (*handler)(context->sid); });
    }
  }

  void dispatch_event(const ConnectionPtr& connection, const std::shared_ptr<Socket>& socket, json data,
                      std::optional<std::uint64_t> ack_id, std::size_t bytes) {
    std::shared_ptr<const SocketContext> context;
    {
      std::lock_guard lock(socket->state_mutex);
      if (socket->connected) context = socket->context;
    }
    if (!context) {
      engine->close(connection);  // an event before CONNECT
      return;
    }
    std::shared_ptr<const EventHandler> handler;
    {
      std::lock_guard lock(config_mutex);
      auto it = handlers.find(data[0].get_ref<const std::string&>());
      if (it != handlers.end()) handler = it->second;
    }
    if (!handler) return;
    data.erase(data.begin());

    std::shared_ptr<std::function<void(const json&)>> ack;
    if (ack_id) {
      auto sent = std::make_shared<std::atomic<bool>>(false);
      std::weak_ptr<Impl> weak_self = weak_from_this();
      std::weak_ptr<Socket> weak_socket = socket;
      ack = std::make_shared<std::function<void(const json&)>>(
          [weak_self, weak_socket, sid = context->sid, id = *ack_id, sent](const json& args) {
            if (sent->exchange(true)) return;
            auto self = weak_self.lock();
            auto target = weak_socket.lock();
            if (!self || !target) return;
            {
              std::lock_guard lock(target->state_mutex);
              if (!target->connected || target->context->sid != sid) return;
            }
            if (auto connection = target->connection.lock()) {
              self->send_or_drop(connection, socketio::ack_frame(id, args));
            }
          });
    }
    if (!enqueue(
            socket, [handler, context, args = std::move(data), ack] { (*handler)(*context, args, ack.get()); },
            bytes)) {
      engine->close(connection);  // it sends faster than its handlers run
    }
  }

  // Queues a handler call on the socket's serial lane, with the bytes of
  // the message it takes; false when the lane is full (an empty lane takes
  // any one).
  bool enqueue(const std::shared_ptr<Socket>& socket, std::function<void()> task, std::size_t bytes = 0) {
    {
      std::lock_guard lock(socket->task_mutex);
      if (socket->tasks.size() >= options.max_queued_packets) return false;
      const std::size_t limit = options.max_handler_queue_bytes;
      if (!socket->tasks.empty() && (bytes > limit || socket->task_bytes > limit - bytes)) return false;
      socket->tasks.emplace_back(std::move(task), bytes);
      socket->task_bytes += bytes;
      if (socket->draining) return true;
      socket->draining = true;
    }
    auto run = config_copy(executor);
    auto drain = [socket] {
      while (true) {
        std::function<void()> task;
        {
          std::lock_guard lock(socket->task_mutex);
          if (socket->tasks.empty()) {
            socket->draining = false;
            return;
          }
          task = std::move(socket->tasks.front().first);
          socket->task_bytes -= socket->tasks.front().second;
          socket->tasks.pop_front();
        }
        try {
          task();
        } catch (const std::exception& e) {
          report_handler_failure(e.what());
        } catch (...) {
          report_handler_failure("unknown exception");
        }
      }
    };
    if (run) {
      (*run)(std::move(drain));
    } else {
      std::thread(std::move(drain)).detach();
    }
    return true;
  }

  void publish(const std::shared_ptr<Socket>& socket, const std::string& sid) {
    std::lock_guard lock(sockets_mutex);
    by_sid[sid] = socket;
    auto list = std::make_shared<std::vector<std::shared_ptr<Socket>>>(*everyone);
    list->push_back(socket);
    everyone = std::move(list);
  }

  bool unpublish(const std::string& sid) {
    std::lock_guard lock(sockets_mutex);
    auto it = by_sid.find(sid);
    if (it == by_sid.end()) return false;
    auto socket = it->second;
    by_sid.erase(it);
    auto list = std::make_shared<std::vector<std::shared_ptr<Socket>>>();
    list->reserve(everyone->size());
    for (const auto& s : *everyone) {
      if (s != socket) list->push_back(s);
    }
    everyone = std::move(list);
    return true;
  }

  // The Engine.IO connection of the socket `sid`; null when either is gone.
  ConnectionPtr connection_of(const std::string& sid) {
    std::shared_ptr<Socket> socket;
    {
      std::lock_guard lock(sockets_mutex);
      auto it = by_sid.find(sid);
      if (it == by_sid.end()) return nullptr;
      socket = it->second;
    }
    return socket->connection.lock();
  }

  void send_or_drop(const ConnectionPtr& connection, std::string frame) {
    if (!engine->send(connection, std::make_shared<const TextFrame>(frame))) engine->close(connection);
  }

  template <typename T>
  T config_copy(const T& member) {
    std::lock_guard lock(config_mutex);
    return member;
  }

  // The emit at the bottom of the chain: encoded and framed once; each
  // connection writes the same bytes (or queues them behind its backlog).
  // A large audience is split into slices that helpers on the executor take
  // along with the caller, which returns once every slice is done, so a
  // later emit still reaches each connection after this one.
  void broadcast(const std::string& event, const nlohmann::ordered_json& payload) {
    auto frame = std::make_shared<const TextFrame>(socketio::event_frame(event, payload));
    std::shared_ptr<const std::vector<std::shared_ptr<Socket>>> targets;
    {
      std::lock_guard lock(sockets_mutex);
      targets = everyone;
    }
    const std::size_t count = targets->size();
    auto run = count >= 2 * kSliceSize ? config_copy(executor) : nullptr;
    if (!run) {
      send_slice(frame, *targets, 0, count);
      return;
    }
    auto fan = std::make_shared<FanOut>();
    fan->frame = std::move(frame);
    fan->targets = std::move(targets);
    fan->slices = std::min(kMaxSlices, (count + kSliceSize - 1) / kSliceSize);
    std::weak_ptr<Impl> weak_self = weak_from_this();
    for (std::size_t i = 1; i < fan->slices; ++i) {
      (*run)([weak_self, fan] {
        if (auto self = weak_self.lock()) self->work_on(*fan);
      });
    }
    work_on(*fan);
    std::unique_lock lock(fan->mutex);
    fan->finished.wait(lock, [&] { return fan->done == fan->slices; });
  }

  static constexpr std::size_t kSliceSize = 128;
  static constexpr std::size_t kMaxSlices = 4;

  struct FanOut {
    std::shared_ptr<const TextFrame> frame;
    std::shared_ptr<const std::vector<std::shared_ptr<Socket>>> targets;
    std::size_t slices = 0;
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::condition_variable finished;
    std::size_t done = 0;  // under mutex
  };

  // Takes slices until none is left; a helper that comes late finds none.
  void work_on(FanOut& fan) {
    const std::size_t count = fan.targets->size();
    const std::size_t per_slice = (count + fan.slices - 1) / fan.slices;
    for (std::size_t slice; (slice = fan.next.fetch_add(1)) < fan.slices;) {
      std::size_t begin = std::min(count, slice * per_slice);
      send_slice(fan.frame, *fan.targets, begin, std::min(count, begin + per_slice));
      std::lock_guard lock(fan.mutex);
      if (++fan.done == fan.slices) fan.finished.notify_all();
    }
  }

  void send_slice(const std::shared_ptr<const TextFrame>& frame, const std::vector<std::shared_ptr<Socket>>& targets,
                  std::size_t begin, std::size_t end) {
    // Each send is a system call that leaves little of the next
    // connection's objects in the cache; the loop asks for them ahead, one
    // level of pointers per step: list, socket, connection, channel, writer.
    constexpr std::size_t kListAhead = 16;
    constexpr std::size_t kSocketsAhead = 8;
    constexpr std::size_t kConnectionsAhead = 4;
    auto take = [&](std::size_t i) {
      ConnectionPtr connection = i < end ? targets[i]->connection.lock() : nullptr;
      if (connection) Engine::prefetch_channel(*connection);
      return connection;
    };
    std::vector<ConnectionPtr> dropped;
    ConnectionPtr next = take(begin);            // at the top of the loop: i
    ConnectionPtr after_next = take(begin + 1);  // and i + 1
    for (std::size_t i = begin; i < end; ++i) {
      if (i + kListAhead < end) __builtin_prefetch(&targets[i + kListAhead]);
      if (i + kSocketsAhead < end) __builtin_prefetch(targets[i + kSocketsAhead].get());
      if (i + kConnectionsAhead < end) Engine::prefetch(targets[i + kConnectionsAhead]->address);
      auto connection = std::move(next);
      next = std::move(after_next);
      after_next = take(i + 2);
      if (next) Engine::prefetch_writer(*next);
      if (connection && !engine->send(connection, frame)) dropped.push_back(std::move(connection));
    }
    for (const auto& connection : dropped) engine->close(connection);
  }
};

SocketIo::SocketIo(std::shared_ptr<const SessionCodec> codec, SocketIoOptions options)
    : impl_(std::make_shared<Impl>()) {
  impl_->options = options;
  impl_->engine = std::make_shared<Engine>(std::move(codec), std::move(options));
  impl_->engine->set_listener(impl_);
  Impl* impl = impl_.get();
  impl_->emit_chain = std::make_shared<const EmitFn>(
      [impl](const std::string& event, const nlohmann::ordered_json& payload) { impl->broadcast(event, payload); });
}

SocketIo::~SocketIo() { shutdown(); }

void SocketIo::emit(const std::string& event, const nlohmann::ordered_json& payload) {
  auto chain = impl_->config_copy(impl_->emit_chain);
  (*chain)(event, payload);
}

bool SocketIo::emit_to(const std::string& sid, const std::string& event, const nlohmann::ordered_json& payload) {
  auto connection = impl_->connection_of(sid);
  if (!connection) return false;
  auto frame = std::make_shared<const TextFrame>(socketio::event_frame(event, payload));
  if (impl_->engine->send(connection, frame)) return true;
  impl_->engine->close(connection);
  return false;
}

void SocketIo::wrap_emit(std::function<void(const std::string& event, const nlohmann::ordered_json& payload,
                                            const EmitFn& inner)> wrapper) {
  std::lock_guard lock(impl_->config_mutex);
  auto inner = impl_->emit_chain;
  impl_->emit_chain = std::make_shared<const EmitFn>(
      [wrapper = std::move(wrapper), inner](const std::string& event, const nlohmann::ordered_json& payload) {
        wrapper(event, payload, *inner);
      });
}

void SocketIo::on(const std::string& event, EventHandler handler) {
  std::lock_guard lock(impl_->config_mutex);
  impl_->handlers[event] = std::make_shared<const EventHandler>(std::move(handler));
}

void SocketIo::on_connect(std::function<void(const SocketContext&)> handler) {
  std::lock_guard lock(impl_->config_mutex);
  impl_->connect_handler = std::make_shared<const std::function<void(const SocketContext&)>>(std::move(handler));
}

void SocketIo::on_disconnect(std::function<void(const std::string& sid)> handler) {
  std::lock_guard lock(impl_->config_mutex);
  impl_->disconnect_handler = std::make_shared<const std::function<void(const std::string&)>>(std::move(handler));
}

void SocketIo::prove_sessions_by(std::function<bool(const Session&)> proves) {
  impl_->engine->prove_sessions_by(std::move(proves));
}

bool SocketIo::prove(const std::string& sid) {
  auto connection = impl_->connection_of(sid);
  if (!connection) return false;
  impl_->engine->prove(connection);
  return true;
}

std::size_t SocketIo::connection_count() const {
  std::lock_guard lock(impl_->sockets_mutex);
  return impl_->by_sid.size();
}

std::shared_ptr<TransportHandler> SocketIo::transport() { return impl_->engine; }

void SocketIo::set_executor(std::function<void(std::function<void()>)> executor) {
  std::lock_guard lock(impl_->config_mutex);
  impl_->executor = executor ? std::make_shared<const Executor>(std::move(executor)) : nullptr;
}

void SocketIo::shutdown() { impl_->engine->shutdown(); }

}  // namespace web
