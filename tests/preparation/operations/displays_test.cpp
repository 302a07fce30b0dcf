// Screen supervision: the registry's rules at given times, and the three
// routes over HTTP.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <regex>

#include <nlohmann/json.hpp>

#include "core/pipeline/request_pipeline.hpp"
#include "support/test_gate.hpp"
#include "preparation/operations/displays.hpp"
#include "preparation/operations/operations.hpp"
#include "preparation/operations/operations_test_support.hpp"
#include "web/errors.hpp"

namespace preparation_operations_displays_test {

namespace ops = preparation::operations;
using operations_test::Body;
using operations_test::body_of;
using operations_test::Desk;
using operations_test::error_of;
using operations_test::Json;

// Ten characters, a colon and twenty more, the shape of a real version. The tests here only
// compare it for equality.
const std::string kVersion = "0123456789:abcdefghijklmnopqrst";

// The refusal of a call: its message, and 403 or 400.
template <class F>
std::pair<int, std::string> refusal(F&& call) {
  try {
    call();
  } catch (const ops::InvalidOperation& e) {
    // InvalidOperation is given its status here because the registry is called directly, without a
    // route around it that would turn the exception into an answer.
    return {400, e.what()};
  } catch (const web::DomainError& e) {
    return {e.status(), e.message()};
  }
  // A call that goes through gives 200 and an empty message, so an unexpected success fails the
  // comparison with the expected text.
  return {200, ""};
}

// The registry is handed the time with each heartbeat, in seconds, so a test can pass a day
// without waiting.
Json beat(ops::DisplayRegistry& registry, Json body, double now) { return registry.heartbeat(body, now, kVersion); }

// One screen goes through refusal, registration, a lost key and a return with the right key, at
// times chosen so that each step shows in the list.
TEST(DisplayRegistry, HeartbeatsAreCheckedAndKeyed) {
  ops::DisplayRegistry registry;
  const std::string bad = "Virheellinen näyttötunniste tai näkymä.";
  // One character over the limit of 80.
  EXPECT_EQ(refusal([&] { beat(registry, {{"id", std::string(81, 'x')}, {"panel", "next"}}, 0); }).second, bad);
  // The id is fine here; the panel is what is refused, with the same message.
  EXPECT_EQ(refusal([&] { beat(registry, {{"id", "ä"}, {"panel", "admin"}}, 0); }).second, bad);
  EXPECT_EQ(refusal([&] { beat(registry, {{"panel", "next"}}, 0); }).second, bad);
  // A body that is not an object must end in the same refusal and not in a JSON type fault.
  EXPECT_EQ(refusal([&] { beat(registry, Json::array(), 0); }).second, bad);
  // A refused heartbeat leaves no entry behind, so bad calls cannot fill the registry.
  EXPECT_EQ(registry.size(), 0u);

  // 80 characters of any script are a valid id.
  std::string id;
  // The letter takes two bytes in UTF-8, so the id is 160 bytes long and passes only if characters
  // are counted.
  for (int i = 0; i < 80; ++i) id += "ä";
  const Json first = beat(registry, {{"id", id}, {"panel", "scoreboard"}, {"version", "v1"}}, 1000);
  EXPECT_EQ(first["token"].get<std::string>().size(), 43u);
  EXPECT_EQ(first["server_version"], kVersion);
  EXPECT_EQ(first["approved"], false);
  EXPECT_EQ(first["command"], nullptr);

  // Without its key a known screen is refused and not refreshed.
  EXPECT_EQ(refusal([&] { beat(registry, {{"id", id}, {"panel", "scoreboard"}}, 1010); }),
            (std::pair<int, std::string>{403, "Näytön yhteysavain ei täsmää."}));
  EXPECT_EQ(refusal([&] { beat(registry, {{"id", id}, {"panel", "scoreboard"}, {"token", "x"}}, 1010); }).first, 403);
  // Still the time of the first heartbeat, not 1010: a caller without the key cannot keep a screen
  // looking alive.
  EXPECT_EQ(registry.find(id)->seen, 1000);
  // 25 seconds after the accepted heartbeat the screen is offline. Had the refused ones at 1010
  // counted, only 15 seconds would have passed and it would still be online.
  const Json list = registry.list(1025, kVersion);
  EXPECT_EQ(list[0]["online"], false);
  // The key is what proves a screen's identity, so the list must not hand it out.
  EXPECT_FALSE(list[0].contains("token"));

  // With the right key the entry is updated in place and the key stays the same. The empty name
  // falls back to the panel, and the version left out is stored as empty, not kept from before.
  const Json again = beat(registry, {{"id", id}, {"panel", "next"}, {"token", first["token"]}, {"name", ""}}, 1030);
  EXPECT_EQ(again["token"], first["token"]);
  EXPECT_EQ(registry.find(id)->name, "next");
  EXPECT_EQ(registry.find(id)->version, "");
  // 19 seconds after the heartbeat at 1030 the screen counts as online, but its empty version does
  // not match the server's.
  const Json listed = registry.list(1049, kVersion)[0];
  EXPECT_EQ(listed["online"], true);
  EXPECT_EQ(listed["synchronized"], false);
  std::vector<std::string> keys;
  for (auto it = listed.begin(); it != listed.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "panel", "name", "seen", "version", "approved", "command", "online",
                                            "synchronized"}));
  beat(registry, {{"id", id}, {"panel", "next"}, {"token", first["token"]}, {"version", kVersion}}, 1050);
  EXPECT_EQ(registry.list(1050, kVersion)[0]["synchronized"], true);
}

// A command waits in the registry until the screen that got it sends its id back, so a lost answer
// does not lose the command.
TEST(DisplayRegistry, CommandsNeedApprovalAndRideOnHeartbeatsUntilAcknowledged) {
  ops::DisplayRegistry registry;
  const std::string token = beat(registry, {{"id", "s1"}, {"panel", "display"}}, 0)["token"];
  EXPECT_EQ(refusal([&] { registry.command("s9", {{"action", "approve"}}); }).second, "Näyttöä ei löytynyt.");
  EXPECT_EQ(refusal([&] { registry.command("s1", {{"action", "view"}, {"panel", "next"}}); }).second,
            "Hyväksy näyttö ennen ohjausta.");
  registry.command("s1", {{"action", "approve"}});
  // Approving twice is allowed and changes nothing for the checks that follow.
  registry.command("s1", {{"action", "approve"}});
  EXPECT_EQ(refusal([&] { registry.command("s1", {{"action", "view"}, {"panel", "admin"}}); }).second,
            "Etäohjaukseen sallitaan vain kilpailunäytöt.");
  // An unknown action gets the approval message even though this screen is approved.
  EXPECT_EQ(refusal([&] { registry.command("s1", {{"action", "shutdown"}}); }).second, "Hyväksy näyttö ennen ohjausta.");

  registry.command("s1", {{"action", "view"}, {"panel", "next"}});
  const Json command = beat(registry, {{"id", "s1"}, {"panel", "display"}, {"token", token}}, 1)["command"];
  EXPECT_EQ(command["action"], "view");
  EXPECT_EQ(command["panel"], "next");
  EXPECT_TRUE(std::regex_match(command["id"].get<std::string>(), std::regex("^[0-9a-f]{32}$")));
  // An acknowledgement with some other id clears nothing. The whole command is compared, so it
  // also has to keep its id from one heartbeat to the next.
  EXPECT_EQ(beat(registry, {{"id", "s1"}, {"panel", "display"}, {"token", token}, {"ack", "other"}}, 2)["command"],
            command);
  // The matching id clears the command at once: the answer to this very heartbeat no longer
  // carries it.
  EXPECT_EQ(beat(registry, {{"id", "s1"}, {"panel", "next"}, {"token", token}, {"ack", command["id"]}}, 3)["command"],
            nullptr);

  registry.command("s1", {{"action", "reload"}});
  const Json reload = beat(registry, {{"id", "s1"}, {"panel", "next"}, {"token", token}}, 4)["command"];
  EXPECT_EQ(reload["action"], "reload");
  // A reload has no target, so the panel is null and not the one of the earlier view command.
  EXPECT_EQ(reload["panel"], nullptr);
}

// Walks both sides of the two limits: the number of screens, and the day of silence after which
// one is forgotten.
TEST(DisplayRegistry, HoldsTwoHundredScreensAndForgetsSilentOnes) {
  ops::DisplayRegistry registry;
  beat(registry, {{"id", "old"}, {"panel", "next"}}, 0);
  // These 199 and the one above make 200, which fills the registry.
  for (int i = 1; i < 200; ++i) beat(registry, {{"id", "s" + std::to_string(i)}, {"panel", "next"}}, 10);
  // The oldest screen has been silent for exactly 86400 seconds, which is not yet too long, so no
  // place is free.
  EXPECT_EQ(refusal([&] { beat(registry, {{"id", "new"}, {"panel", "next"}}, 86400); }).second,
            "Näyttörekisteri on täynnä.");
  // A known screen still reports.
  beat(registry, {{"id", "s1"}, {"panel", "next"}, {"token", registry.find("s1")->token}}, 86400);
  // More than a day of silence: the next heartbeat of any screen drops it.
  beat(registry, {{"id", "new"}, {"panel", "next"}}, 86400.5);
  // At 86400.5 its silence is over a day, while the others were last seen at 10 or later and stay.
  // 199 are left, and the new screen makes 200 again.
  EXPECT_EQ(registry.find("old"), nullptr);
  EXPECT_EQ(registry.size(), 200u);

  // Back after that, it is a new screen with a new key, whatever it sends.
  ops::DisplayRegistry small;
  const std::string key = beat(small, {{"id", "a"}, {"panel", "next"}}, 0)["token"];
  // Approved so that the loss of the approval shows below.
  small.command("a", {{"action", "approve"}});
  // The first screen has been silent for 90000 seconds by now, so this heartbeat of another one
  // removes it.
  beat(small, {{"id", "b"}, {"panel", "next"}}, 90000);
  // The old key is not refused with a 403, because there is no entry left to compare it with.
  const Json back = beat(small, {{"id", "a"}, {"panel", "next"}, {"token", key}}, 90001);
  EXPECT_NE(back["token"], key);
  EXPECT_EQ(back["approved"], false);
}

// The same rules over HTTP, with two clients: the screen without a login, and the staff desk that
// approves and commands it.
TEST(DisplayRoutes, ScreensReportWithoutLoginAndStaffCommandThem) {
  Desk desk;
  operations_test::put_roster();
  desk.save();
  EXPECT_FALSE(core::request_takes_state_lock("POST", "display_heartbeat", "/api/displays/heartbeat"));
  const auto routes = desk.server().runtime().app().routes();
  // The lock question above is asked with this endpoint name and path. It says something about the
  // real route only if that is registered under the same two.
  EXPECT_TRUE(std::any_of(routes.begin(), routes.end(), [](const web::RouteInfo& r) {
    return r.pattern == "/api/displays/heartbeat" && r.endpoint == "display_heartbeat";
  }));

  // A client of its own with no login; the desk's client would bring its session along.
  web::testing::Client screen("127.0.0.1", desk.server().port());
  auto first = screen.post_json("/api/displays/heartbeat", Body{{"id", "halli-1"}, {"panel", "scoreboard"}});
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string token = body_of(first)["token"];
  const std::string version = body_of(first)["server_version"];
  // A screen can compare versions with the staff view only if both answer the same one.
  EXPECT_EQ(version, body_of(desk.get("/api/operations/context"))["version"]);
  auto wrong = screen.post_json("/api/displays/heartbeat", Body{{"id", "halli-1"}, {"panel", "scoreboard"}, {"token", "x"}});
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(error_of(wrong), "Näytön yhteysavain ei täsmää.");
  EXPECT_EQ(error_of(screen.post_json("/api/displays/heartbeat", Body{{"id", std::string(81, 'x')}, {"panel", "next"}})),
            "Virheellinen näyttötunniste tai näkymä.");
  // Reporting is open to the screen, but reading the list is not.
  EXPECT_EQ(screen.get("/api/operations/displays").status, 401);

  auto command = [&](Body body) { return desk.post("/api/operations/displays/halli-1/command", body); };
  EXPECT_EQ(error_of(command(Body{{"action", "view"}, {"panel", "next"}})), "Hyväksy näyttö ennen ohjausta.");
  ASSERT_EQ(command(Body{{"action", "approve"}}).status, 200);
  EXPECT_EQ(error_of(command(Body{{"action", "view"}, {"panel", "admin"}})),
            "Etäohjaukseen sallitaan vain kilpailunäytöt.");
  auto sent = command(Body{{"action", "view"}, {"panel", "next"}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(body_of(sent), (Json{{"ok", true}}));
  EXPECT_EQ(error_of(desk.post("/api/operations/displays/muu/command", Body{{"action", "approve"}})),
            "Näyttöä ei löytynyt.");

  // One heartbeat does both jobs: it fetches the waiting command and reports the version, which
  // makes the screen synchronized in the list below.
  const Json carried = body_of(screen.post_json(
      "/api/displays/heartbeat", Body{{"id", "halli-1"}, {"panel", "scoreboard"}, {"token", token}, {"version", version}}));
  EXPECT_EQ(carried["approved"], true);
  EXPECT_EQ(carried["command"]["panel"], "next");
  const Json listed = body_of(desk.get("/api/operations/displays"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["synchronized"], true);
  EXPECT_EQ(listed[0]["online"], true);

  // After a save the screen is behind until it reports the new version.
  desk.with_state([](core::State& s) { s.COMPETITION_INFO["name"] = "Uusi nimi"; });
  desk.save();
  EXPECT_EQ(body_of(desk.get("/api/operations/displays"))[0]["synchronized"], false);
  // The desk's clock is moved by hand; 21 seconds without a heartbeat put the screen offline.
  desk.clock().advance(std::chrono::seconds(21));
  EXPECT_EQ(body_of(desk.get("/api/operations/displays"))[0]["online"], false);

  // The server is still running, so the shared state is read here under its lock.
  std::lock_guard lock(core::STATE_IO_LOCK);
  int controls = 0;
  for (const Json& event : core::state().COMPETITION_EVENT_HISTORY) {
    if (event.value("event_type", "") == "display_control") {
      ++controls;
      EXPECT_EQ(event["summary"], "Näyttöä ohjattiin.");
      EXPECT_EQ(event["details"]["id"], "halli-1");
    }
  }
  // Approve and view were accepted and recorded. The view before approval, the admin panel and the
  // unknown screen were refused and leave no event.
  EXPECT_EQ(controls, 2);
}

// A screen is answered, with the version, while a long change holds the
// state lock: neither the heartbeat nor the version header waits for it.
TEST(DisplayRoutes, AHeartbeatIsAnsweredWhileAChangeHoldsTheStateLock) {
  // Declared before the desk, so it is destroyed after it: the route below holds a reference to
  // the gate for as long as the server runs.
  core_test::Gate inside;
  Desk desk([&](web::App& app) {
    app.route("POST", "/api/test/long_change", web::unguarded("a test's route", [&](web::Request&) {
      inside.mark_reached();
      // The handler takes no lock itself. It just stays inside the request, and the lock held
      // around that request stays held with it.
      inside.wait();
      return web::Response::json(Json{{"ok", true}});
    }));
  });
  operations_test::put_roster();
  desk.save();
  // Fetched before the long change begins, so that this request cannot end up waiting for it.
  const std::string version = body_of(desk.get("/api/operations/context"))["version"];

  auto change = std::async(std::launch::async, [&] { return desk.post("/api/test/long_change", Body::object()).status; });
  // Without this the heartbeat could be answered before the lock is taken, and the test would pass
  // without showing anything.
  inside.wait_reached();
  web::testing::Client screen("127.0.0.1", desk.server().port());
  auto answer = std::async(std::launch::async, [&] {
    return screen.post_json("/api/displays/heartbeat", Body{{"id", "halli-1"}, {"panel", "scoreboard"}});
  });
  // Bounded only so that a heartbeat stuck behind the lock fails the test
  // instead of hanging it.
  const bool answered_while_held = answer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Opened before the result is checked. A future from std::async waits for its thread when
  // destroyed, so leaving the test with the gate shut would hang it.
  inside.open();
  EXPECT_TRUE(answered_while_held);
  const auto beat = core_test::wait_within(answer);
  ASSERT_EQ(beat.status, 200) << beat.body;
  EXPECT_EQ(body_of(beat)["server_version"], version);
  EXPECT_EQ(beat.header("X-RAKTO-State-Version"), version);
  EXPECT_EQ(core_test::wait_within(change), 200);
}

}  // namespace preparation_operations_displays_test
