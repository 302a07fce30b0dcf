// HTTP server with Socket.IO for the wire-level tests and the benchmark.
// Listens on 127.0.0.1 at a free port and prints the port on its own line.
//
//   socketio_test_server [--ping-interval MS] [--ping-timeout MS]
//                        [--origins LIST|*] [--announce-disconnects] [--io-threads N]
//
// Test routes:
//   POST /test/emit     {"event", "payload"}          broadcast
//   POST /test/emit_to  {"sid", "event", "payload"}   one connection -> {"sent"}
//   POST /test/login    {key: value, ...}             sets session keys (cookie)
//   GET  /test/connections                            -> {"count"}
// Socket events: "echo" acks its arguments back; "whoami" acks the handshake
// session's record. With --announce-disconnects every disconnect is broadcast
// as "peer_disconnected" {"sid"}.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "web/app.hpp"
#include "web/http.hpp"
#include "web/server.hpp"
#include "web/session.hpp"
#include "web/socketio.hpp"

namespace {

using nlohmann::json;

std::vector<std::string> split_origins(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  web::SocketIoOptions options;
  options.ping_interval = std::chrono::milliseconds(2000);
  options.ping_timeout = std::chrono::milliseconds(2000);
  bool announce_disconnects = false;
  web::ServerOptions server_options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "missing value for " << arg << "\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--ping-interval") {
      options.ping_interval = std::chrono::milliseconds(std::stoll(value()));
    } else if (arg == "--ping-timeout") {
      options.ping_timeout = std::chrono::milliseconds(std::stoll(value()));
    } else if (arg == "--origins") {
      auto list = value();
      if (list == "*") options.any_origin = true;
      else options.allowed_origins = split_origins(list);
    } else if (arg == "--io-threads") {
      server_options.io_threads = std::stoi(value());
    } else if (arg == "--announce-disconnects") {
      announce_disconnects = true;
    } else {
      std::cerr << "unknown argument " << arg << "\n";
      return 2;
    }
  }

  auto codec = std::make_shared<web::SessionCodec>("e2e-test-signing-key", web::CookieSettings{});
  web::App app;
  app.set_session_codec(codec);
  web::SocketIo io(codec, options);

  // Payloads are read in their key order, which the pushes keep.
  app.route("POST", "/test/emit", web::unguarded("a test's route", [&io](web::Request& request) {
    auto body = nlohmann::ordered_json::parse(request.body);
    io.emit(body.at("event").get<std::string>(), body.value("payload", nlohmann::ordered_json()));
    return web::Response::json({{"ok", true}});
  }));
  app.route("POST", "/test/emit_to", web::unguarded("a test's route", [&io](web::Request& request) {
    auto body = nlohmann::ordered_json::parse(request.body);
    bool sent = io.emit_to(body.at("sid").get<std::string>(), body.at("event").get<std::string>(),
                           body.value("payload", nlohmann::ordered_json()));
    return web::Response::json({{"sent", sent}});
  }));
  app.route("POST", "/test/login", web::unguarded("a test's route", [](web::Request& request) {
    auto body = json::parse(request.body);
    for (const auto& [key, value] : body.items()) request.session.set(key, value);
    return web::Response::json({{"ok", true}});
  }));
  app.route("GET", "/test/connections", web::unguarded("a test's route", [&io](web::Request&) {
    return web::Response::json({{"count", io.connection_count()}});
  }));

  io.on("echo", [](const web::SocketContext&, const json& args, const std::function<void(const json&)>* ack) {
    if (ack) (*ack)(args);
  });
  io.on("whoami", [](const web::SocketContext& ctx, const json&, const std::function<void(const json&)>* ack) {
    if (ack) (*ack)(json::array({ctx.session.data()}));
  });
  if (announce_disconnects) {
    io.on_disconnect([&io](const std::string& sid) { io.emit("peer_disconnected", json{{"sid", sid}}); });
  }

  server_options.host = "127.0.0.1";
  server_options.port = 0;
  web::Server server(app, server_options);
  server.mount("/socket.io/", io.transport());
  io.set_executor([&server](std::function<void()> work) { server.post_work(std::move(work)); });
  server.start();
  std::printf("%u\n", static_cast<unsigned>(server.port()));
  std::fflush(stdout);
  server.wait();
  io.shutdown();
  return 0;
}
