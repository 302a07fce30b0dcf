// The engine over a loaded core, and the start-up refusals of the
// registrations.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/runtime.hpp"
#include "app/server_entry.hpp"
#include "core/engine/engine.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "support/app_test_support.hpp"
#include "util/settings.hpp"
#include "web/app.hpp"
#include "web/socketio.hpp"

namespace app_engine_test {

using core_test::InProcessServer;
using core_test::TempDir;

// Starts the server in process, or through app::run_server, to check two things: how the length of
// the director feed token decides whether start-up goes on, and that the engine hands out the
// core's own objects rather than copies. The small helpers build tokens on either side of the
// limit. The checks read process-wide state such as core::current_engine, so one server must be
// gone before the next starts. Declaring the TempDir before the server keeps the folder until the
// server has been destroyed.
std::string token_of(std::size_t length) { return std::string(length, 'k'); }
// Thirty-one letters make 62 bytes: past 32 if bytes were counted, short of it in characters.
std::string two_byte_letters(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "\xC3\xA4";  // "ä"
  return text;
}

TEST(EngineDirectorFeed, TokenLengthDecidesWhetherTheStartGoesOn) {
  struct Case {
    std::optional<std::string> token;
    bool starts;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true},
      {"", true},
      {"   ", true},
      {token_of(31), false},
      {token_of(32), true},
      // Counted in characters, not bytes: 31 two-byte letters are too few.
      {two_byte_letters(31), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token ? "token of " + std::to_string(c.token->size()) + " bytes" : "no token");
    TempDir dir;
    InProcessServer::Options options;
    options.env = {{"RAKTO_DIRECTOR_FEED_TOKEN", c.token}};
    if (c.starts) {
      InProcessServer server(dir.path(), options);
      EXPECT_NE(core::current_engine(), nullptr);
      // Only a token turns the feed on.
      const bool has_token = c.token && c.token->find_first_not_of(' ') != std::string::npos;
      // Three blanks let the start go on, yet find_first_not_of finds nothing in them, so the
      // service must be absent.
      EXPECT_EQ(core::current_engine()->has_service(core::SERVICE_DIRECTOR_FEED), has_token);
    } else {
      // The constructor itself must throw. An exception of another type escapes this handler and
      // GoogleTest reports it as a failure.
      try {
        InProcessServer server(dir.path(), options);
        ADD_FAILURE() << "the start went on";
      } catch (const util::StartupError& error) {
        EXPECT_STREQ(error.what(), "RAKTO_DIRECTOR_FEED_TOKEN must contain at least 32 characters");
      }
      // A refused start must leave neither global pointing at a half-built server.
      EXPECT_EQ(core::current_engine(), nullptr);
      EXPECT_EQ(app::current_runtime(), nullptr);
    }
  }
}

TEST(EngineDirectorFeed, ShortTokenEndsTheServerEntryWithStatusOne) {
  TempDir dir;
  std::vector<std::unique_ptr<util::ScopedEnv>> env;
  // These come first, so the two values set below still hold if the list names the same variables.
  for (const auto& name : core_test::frame_setting_names()) env.push_back(std::make_unique<util::ScopedEnv>(name, std::nullopt));
  env.push_back(std::make_unique<util::ScopedEnv>("RAKTO_DATA_DIR", (dir.path() / "data").string()));
  env.push_back(std::make_unique<util::ScopedEnv>("RAKTO_DIRECTOR_FEED_TOKEN", token_of(31)));
  testing::internal::CaptureStderr();
  int status = app::run_server();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.find("RAKTO_DIRECTOR_FEED_TOKEN must contain at least 32 characters"), std::string::npos) << err;
}

TEST(Engine, MembersAreTheLiveOnesOfTheCore) {
  TempDir dir;
  InProcessServer server(dir.path(), {});
  core::Engine* engine = core::current_engine();
  ASSERT_NE(engine, nullptr);
  // Addresses are compared, so an equal copy would fail.
  EXPECT_EQ(&engine->app(), &server.runtime().app());
  EXPECT_EQ(&engine->socketio(), &server.runtime().socketio());
  EXPECT_EQ(engine->DATA_DIR(), core::paths().DATA_DIR);

  // A live-position value replaced through the engine is what the core sees.
  {
    std::lock_guard lock(engine->STATE_IO_LOCK());
    core::state().ACTIVE_LIFTER_ID = "c1";
    // Set through the core, cleared through the engine: the earlier value proves that the reset
    // reached the core.
    engine->state().ACTIVE_LIFTER_ID.reset();
    EXPECT_FALSE(core::state().ACTIVE_LIFTER_ID.has_value());
    EXPECT_EQ(&engine->state().COMPETITORS, &core::state().COMPETITORS);
  }

  // Services are found under their key at the moment of lookup.
  constexpr std::string_view kKey = "engine_test_service";
  EXPECT_EQ(engine->service<int>(kKey), nullptr);
  engine->publish_service(kKey, std::make_shared<int>(7));
  ASSERT_NE(engine->service<int>(kKey), nullptr);
  EXPECT_EQ(*engine->service<int>(kKey), 7);
  EXPECT_TRUE(server.runtime().app().extensions().count(std::string(kKey)));
  EXPECT_TRUE(server.runtime().app().extensions().count("online_results"));

  // An emit wrapper installed after the engine exists sees the engine's emits.
  std::vector<std::string> seen;
  // Calling previous passes the event on. Recording comes after it, so an emit that throws leaves
  // the list empty.
  engine->socketio().wrap_emit([&seen](const std::string& event, const nlohmann::ordered_json& payload, const web::SocketIo::EmitFn& previous) {
    previous(event, payload);
    seen.push_back(event);
  });
  engine->emit("attempt_result", nlohmann::json::object());
  EXPECT_EQ(seen, std::vector<std::string>{"attempt_result"});

  std::int64_t epoch = engine->COMPETITION_OPERATION_EPOCH().load();
  // The bump returns the new value: from 4 it gives 5, and the core's own counter must then read 5
  // too.
  EXPECT_EQ(engine->bump_operation_epoch(), epoch + 1);
  EXPECT_EQ(core::COMPETITION_OPERATION_EPOCH.load(), epoch + 1);
}

}  // namespace app_engine_test
