// In-process server tests over real sockets.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/server.hpp"
#include "web/test_client.hpp"

namespace {

using web::testing::Client;

struct ServerFixture : ::testing::Test {
  web::App app;
  std::unique_ptr<web::Server> server;

  void start(web::ServerOptions options = {}) {
    options.host = "127.0.0.1";
    options.port = 0;
    server = std::make_unique<web::Server>(app, options);
    server->start();
  }
  void TearDown() override {
    if (server) server->stop();
  }
  std::uint16_t port() const { return server->port(); }
};

TEST_F(ServerFixture, AnswersJsonOverKeepAlive) {
  app.route("GET", "/api/ping", [](web::Request& r) {
    return web::Response::json({{"pong", true}, {"peer", r.peer_address}});
  });
  start();
  Client client("127.0.0.1", port());
  for (int i = 0; i < 3; ++i) {
    auto res = client.get("/api/ping");
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(res.json()["pong"], true);
    EXPECT_EQ(res.json()["peer"], "127.0.0.1");
  }
  EXPECT_EQ(client.connections_opened(), 1);
}

}  // namespace
