// The controlled shutdown in two steps, the start-up context and the runtime
// information route.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/devices/companion_relay.hpp"
#include "core/store/state_file.hpp"
#include "support/accounts_test_support.hpp"

namespace core_system_shutdown_test {

using accounts_test::AccountServer;
using accounts_test::Json;
using accounts_test::login;
using accounts_test::put_account;
using web::testing::Client;

// True when another thread cannot take STATE_IO_LOCK at this moment.
bool state_lock_held_elsewhere() {
  // The try runs on a thread of its own, since trying a mutex the calling thread already owns
  // either succeeds or is undefined, depending on the mutex type. A lock held by the caller
  // therefore counts as held here. get() waits for that thread, so the answer is ready on return.
  return std::async(std::launch::async, [] {
           if (!core::STATE_IO_LOCK.try_lock()) return true;
           // Taking the lock was only a question; it is given back at once so that the probe
           // leaves the lock as it found it.
           core::STATE_IO_LOCK.unlock();
           return false;
         }).get();
}

// What the shutdown did in place of waiting, calling the relay and exiting.
struct ShutdownProbe {
  // Guards the members below: the hooks write them from the threads that carry out the shutdown
  // while a test reads them from its own.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<double> delays;
  std::vector<int> exits;
  bool lock_held_at_exit = false;
  bool lock_free_during_relay = false;

  // The returned hooks capture this probe by address, so they must be uninstalled before the probe
  // is destroyed; the fixture's destructor does that.
  core::ProcessShutdownHooks hooks() {
    core::ProcessShutdownHooks h;
    // Records the requested delay in seconds and returns at once, so a shutdown that asks for 1.4
    // seconds does not slow the test down.
    h.sleep = [this](std::chrono::duration<double> delay) {
      std::lock_guard lock(mutex);
      delays.push_back(delay.count());
    };
    // Unlike a real exit this one returns, so the server keeps answering and a test can run
    // several shutdowns in a row.
    h.exit = [this](int status) {
      // Asked before the probe's own mutex is taken, so the two locks are not nested here.
      bool held = state_lock_held_elsewhere();
      std::lock_guard lock(mutex);
      lock_held_at_exit = held;
      exits.push_back(status);
      cv.notify_all();
    };
    // Stands for a relay that accepts. The status 200 and the body {"ok":true} come back under
    // "relay" in the confirmation's answer, where a test compares them.
    h.shutdown_relay = [this] {
      bool free = !state_lock_held_elsewhere();
      std::lock_guard lock(mutex);
      lock_free_during_relay = free;
      return core::RelayAnswer{200, Json{{"ok", true}}};
    };
    return h;
  }
  // Waits until at least count exits have been recorded, or gives up with false after ten seconds.
  // The predicate is checked before sleeping, so an exit that came before the call is not missed.
  bool wait_exit(std::size_t count = 1) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return exits.size() >= count; });
  }
};

class Shutdown : public ::testing::Test {
 protected:
  // The setting is given with spaces and a capital letter on purpose: the tests that expect the
  // shutdown to be available also show that the value is read without regard to either.
  Shutdown() : allow("RAKTO_ALLOW_SYSTEM_SHUTDOWN", " Yes ") {
    put_account("admin", "admin", "admin-salasana-1");
    put_account("sihteeri", "secretary", "sihteeri-salasana");
    // Installed before the first request, so that no confirmed shutdown can end the test process
    // itself.
    core::set_process_shutdown_hooks(probe.hooks());
    // The probe asks whether anyone else holds the state lock; an automation
    // round (which holds it for the round) must not answer for the route.
    server.runtime().stop_competition_automation();
    login(admin, "admin", "admin-salasana-1");
  }
  // The destructor's body runs before the members are destroyed, so the hooks that point into the
  // probe are gone before the probe is.
  ~Shutdown() override { core::set_process_shutdown_hooks({}); }
  web::testing::ClientResponse confirm(Client& client, const std::string& token, const std::string& phrase) {
    return client.post_json("/api/system/shutdown/confirm",
                            {{"challenge_token", token}, {"confirmation_phrase", phrase}});
  }
  // Starts a challenge and returns its token. A new call replaces the challenge of the same
  // session, so a token fetched earlier no longer matches.
  std::string prepare(Client& client) {
    auto answer = client.post_json("/api/system/shutdown/prepare", nlohmann::json::object());
    EXPECT_EQ(answer.status, 200) << answer.body;
    return Json::parse(answer.body)["challenge_token"];
  }

  // Declared first because admin takes the server's port in its initialiser. Members are destroyed
  // in reverse order, so the client goes before the server it talks to.
  AccountServer server;
  util::ScopedEnv allow;
  ShutdownProbe probe;
  Client admin{"127.0.0.1", server.port()};
};

TEST_F(Shutdown, RefusedWithoutTheSetting) {
  // Overrides the fixture's value while the server is already running: the refusal below shows
  // that the setting is looked up at the request and not just at start-up.
  util::ScopedEnv off("RAKTO_ALLOW_SYSTEM_SHUTDOWN", "0");
  for (const char* path : {"/api/system/shutdown/prepare", "/api/system/shutdown/confirm"}) {
    auto answer = admin.post_json(path, nlohmann::json::object());
    EXPECT_EQ(answer.status, 409) << path;
    EXPECT_EQ(accounts_test::compact(answer), R"({"error":"Palvelimen sammutus ei ole käytettävissä tässä ajoympäristössä."})");
  }
  Client secretary("127.0.0.1", server.port());
  login(secretary, "sihteeri", "sihteeri-salasana");
  // The setting is still off, yet the secretary gets 403 and not 409: the role is checked before
  // the availability.
  EXPECT_EQ(secretary.post_json("/api/system/shutdown/prepare", nlohmann::json::object()).status, 403);
}

// Runs one administrator session through the refusals in order. The messages tell whether the
// challenge survived: a "mismatch" or "expired" answer needs a stored challenge, while "restart"
// means that there is none.
TEST_F(Shutdown, ConfirmationRefusalsKeepOrDropTheChallengeAsTheyShould) {
  auto error_of = [](const web::testing::ClientResponse& answer) {
    EXPECT_EQ(answer.status, 400);
    return Json::parse(answer.body)["error"].get<std::string>();
  };
  const std::string restart = "Sammutuksen vahvistus on aloitettava uudelleen.";
  const std::string mismatch = "Sammutuksen kertakäyttöinen vahvistus ei täsmää.";
  // Nothing has been prepared yet, so even the right phrase gets the "restart" answer.
  EXPECT_EQ(error_of(confirm(admin, "mitä", "SAMMUTA PALVELIN")), restart);

  const std::string first = prepare(admin);
  EXPECT_EQ(Json::parse(admin.post_json("/api/system/shutdown/prepare", nlohmann::json::object()).body)
                .value("confirmation_phrase", ""),
            "SAMMUTA PALVELIN");
  // The second prepare replaced the first challenge.
  EXPECT_EQ(error_of(confirm(admin, first, "SAMMUTA PALVELIN")), mismatch);
  const std::string token = prepare(admin);
  // A wrong token leaves the challenge in place: the next line gets as far as the phrase check
  // with the right token. A wrong phrase leaves it too, since the later expiry answer still finds
  // it.
  EXPECT_EQ(error_of(confirm(admin, token + "x", "SAMMUTA PALVELIN")), mismatch);
  EXPECT_EQ(error_of(confirm(admin, token, "SAMMUTA")), "Kirjoitettu vahvistuslause ei täsmää.");
  // Another administrator's browser holds no challenge.
  Client other("127.0.0.1", server.port());
  // The same account in a second session. The right token and phrase do not help there, so the
  // challenge belongs to the session and not to the account.
  login(other, "admin", "admin-salasana-1");
  EXPECT_EQ(error_of(confirm(other, token, "SAMMUTA PALVELIN")), restart);

  // Moves the server's clock instead of waiting. At 121 seconds the challenge is too old, while
  // another test confirms one at 119 seconds, so the limit lies between the two.
  server.clock().advance(std::chrono::seconds(121));
  EXPECT_EQ(error_of(confirm(admin, token, "SAMMUTA PALVELIN")), "Sammutuksen vahvistus vanheni. Aloita uudelleen.");
  // The expired challenge was dropped when it was refused: the same request now gets "restart"
  // instead of "expired".
  EXPECT_EQ(error_of(confirm(admin, token, "SAMMUTA PALVELIN")), restart);

  // None of the refusals above may have led to an exit.
  std::lock_guard lock(probe.mutex);
  EXPECT_TRUE(probe.exits.empty());
}

TEST_F(Shutdown, ConfirmedShutdownSavesTellsEveryPageAndExitsWithStatusZero) {
  web::testing::WebSocketClient page;
  // The page has to be connected before the shutdown to be told of it. 101 is the switch to
  // WebSocket, "0" is the Engine.IO opening packet, and "40" is the Socket.IO connect packet, sent
  // by the page and answered by the server.
  ASSERT_EQ(page.connect("127.0.0.1", server.port(), "/socket.io/?EIO=4&transport=websocket"), 101);
  ASSERT_EQ(page.receive().value_or("").substr(0, 1), "0");
  page.send_text("40");
  ASSERT_EQ(page.receive().value_or("").substr(0, 2), "40");

  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().COMPETITION_INFO["name"] = "SM-kilpailut";
  }
  const std::string token = prepare(admin);
  server.clock().advance(std::chrono::seconds(119));
  // One second before the limit used in the refusal test the token still works. The phrase comes
  // in small letters with spaces around it and is accepted as "SAMMUTA PALVELIN".
  auto answer = confirm(admin, token, " sammuta palvelin ");
  ASSERT_EQ(answer.status, 202) << answer.body;
  EXPECT_EQ(accounts_test::compact(answer), R"({"message":"Palvelut sammutetaan. Kilpailutila on tallennettu.","state_saved":true,)"
                         R"("relay":{"requested":true,"status_code":200,"response":{"ok":true}}})");

  std::optional<std::string> event;
  // Other frames may come before the event, so up to five are read and the first that begins with
  // "42", a Socket.IO event, is kept.
  for (int i = 0; i < 5 && !event; ++i) {
    auto frame = page.receive();
    if (frame && frame->rfind("42", 0) == 0) event = frame;
  }
  ASSERT_TRUE(event);
  // Dropping the two characters of "42" leaves a JSON array: the event's name, then its data.
  auto packet = Json::parse(event->substr(2));
  EXPECT_EQ(packet[0], "system_shutdown");
  EXPECT_EQ(packet[1]["message"], "RAKTO-palvelin sammutetaan hallitusti.");
  EXPECT_EQ(packet[1]["at"].get<std::string>().size(), 20u);

  // The answer was sent before the exit, so the probe is read only after the exit has been
  // recorded.
  ASSERT_TRUE(probe.wait_exit());
  {
    std::lock_guard lock(probe.mutex);
    EXPECT_EQ(probe.exits, std::vector<int>{0});
    // Comparing whole vectors also shows that there was one wait and one exit, not several.
    EXPECT_EQ(probe.delays, std::vector<double>{1.4});
    // At the exit the state lock is held, which keeps other threads that respect it from being
    // halfway through a state change. During the relay call it is free, so a slow relay does not
    // hold up those threads.
    EXPECT_TRUE(probe.lock_held_at_exit);
    EXPECT_TRUE(probe.lock_free_during_relay);
  }
  // Read from disk and not from memory, as the answer claims that the state was saved.
  auto saved = Json::parse(core_test::read_file(core::get_state_file()));
  // The checks in the loop would pass unnoticed on a history without the entry; the flag makes its
  // absence a failure.
  bool journaled = false;
  for (const auto& entry : saved["competition_event_history"]) {
    if (entry["event_type"] == "system_shutdown") {
      journaled = true;
      EXPECT_EQ(entry["summary"], "Pääkäyttäjä käynnisti RAKTO-palvelujen hallitun sammutuksen.");
      EXPECT_EQ(entry["details"]["competition_phase"], "setup");
      EXPECT_EQ(entry["details"]["state_filename"], core::get_state_file().filename().string());
    }
  }
  EXPECT_TRUE(journaled);
  // The challenge was used up.
  EXPECT_EQ(confirm(admin, token, "SAMMUTA PALVELIN").status, 400);
}

// The answer keeps its status and fields; its message says when the relay did
// not stop, which one, why and how to stop it; or that none was running.
TEST_F(Shutdown, TheAnswerNamesTheRelayThatDidNotStop) {
  const std::string address = core::mobile_relay_config().relay_base_url;
  const std::string port = address.substr(address.rfind(':') + 1);
  const std::string relay = "Tolvari -relettä (" + address + ")";
  const std::string server_stops = "Palvelin sammutetaan. Kilpailutila on tallennettu. ";
  const std::string how = ". Sammuta rele erikseen: lopeta portissa " + port +
                          " toimiva prosessi, esim. komennolla fuser -k " + port + "/tcp.";
  struct Case {
    const char* what;
    // Takes the place of the relay call. Returning means that the relay answered, with whatever
    // status; throwing means that no answer came.
    std::function<core::RelayAnswer()> answer;
    std::string message;
  };
  // A 401 is explained by the shared secret and quotes "detail"; a 500 without "detail" gives just
  // its status; a plain exception puts its text in brackets. RelayNotListening is told apart from
  // these and gets no advice on stopping the relay, as there is none to stop.
  const std::vector<Case> cases{
      {"stopped", [] { return core::RelayAnswer{202, Json{{"accepted", true}}}; },
       "Palvelut sammutetaan. Kilpailutila on tallennettu."},
      {"another secret", [] { return core::RelayAnswer{401, Json{{"detail", "unauthorized"}}}; },
       server_stops + relay +
           " ei voitu sammuttaa: se ei hyväksynyt tämän palvelimen jaettua salaisuutta (HTTP 401: unauthorized)" + how},
      {"failed", [] { return core::RelayAnswer{500, Json{{"raw", "oops"}}}; },
       server_stops + relay + " ei voitu sammuttaa: se vastasi HTTP 500" + how},
      {"unreachable", []() -> core::RelayAnswer { throw std::runtime_error("timed out"); },
       server_stops + relay + " ei voitu sammuttaa: siihen ei saatu yhteyttä (timed out)" + how},
      {"none listening", []() -> core::RelayAnswer { throw core::RelayNotListening("connection refused"); },
       server_stops + "Tolvari -rele ei ollut käynnissä: " + address + " ei ottanut yhteyttä vastaan."},
  };
  for (const Case& c : cases) {
    core::ProcessShutdownHooks hooks = probe.hooks();
    // Only the relay call is exchanged; the wait and the exit stay with the probe, so the process
    // survives all the rounds.
    hooks.shutdown_relay = c.answer;
    core::set_process_shutdown_hooks(hooks);
    // Each round prepares anew, because a confirmed challenge cannot be used twice.
    auto answer = confirm(admin, prepare(admin), "SAMMUTA PALVELIN");
    ASSERT_EQ(answer.status, 202) << c.what;
    const Json body = Json::parse(answer.body);
    EXPECT_EQ(body["message"], c.message) << c.what;
    EXPECT_EQ(body["state_saved"], true) << c.what;
    // Getting an answer is not enough: with 401 and 500 the relay replied, yet "requested" is
    // false.
    EXPECT_EQ(body["relay"]["requested"], std::string(c.what) == "stopped") << c.what;
  }
  // One exit per case. Waiting for the last one also keeps a late shutdown from reaching the probe
  // after the test has ended.
  ASSERT_TRUE(probe.wait_exit(cases.size()));
}

TEST_F(Shutdown, AnUnreachableRelayDoesNotStopTheShutdown) {
  core::set_process_shutdown_hooks({});  // the real relay call, to a closed port
  // The failed call must not throw out of this function; the failure is reported in the
  // "requested" and "error" fields.
  Json relay = core::request_mobile_relay_shutdown();
  EXPECT_EQ(relay["requested"], false);
  EXPECT_FALSE(relay["error"].get<std::string>().empty());
  // The probe has to be back before the shutdown is scheduled, or the real exit would end the test
  // run.
  core::set_process_shutdown_hooks(probe.hooks());
  core::schedule_process_shutdown(0.01);
  ASSERT_TRUE(probe.wait_exit());
  std::lock_guard lock(probe.mutex);
  // The 0.01 seconds asked for became 0.2, so a shorter delay is raised to that value.
  EXPECT_EQ(probe.delays, std::vector<double>{0.2});
}

// The real relay call to an address where nothing listens (every test
// server's relay address is a closed port of its own): the shutdown goes on
// and says that no relay was running.
TEST_F(Shutdown, NoRelayListeningIsSaidAndTheShutdownGoesOn) {
  const std::string address = core::mobile_relay_config().relay_base_url;
  // Makes sure that the real call in this test stays on this machine.
  ASSERT_NE(address.find("127.0.0.1:"), std::string::npos) << address;
  core::ProcessShutdownHooks hooks = probe.hooks();
  // An empty hook falls back to the real function, while the probe's wait and exit remain in
  // force.
  hooks.shutdown_relay = nullptr;  // the companion client's real call
  core::set_process_shutdown_hooks(hooks);
  auto answer = confirm(admin, prepare(admin), "SAMMUTA PALVELIN");
  ASSERT_EQ(answer.status, 202) << answer.body;
  const Json body = Json::parse(answer.body);
  EXPECT_EQ(body["message"], "Palvelin sammutetaan. Kilpailutila on tallennettu. Tolvari -rele ei ollut käynnissä: " +
                                 address + " ei ottanut yhteyttä vastaan.");
  EXPECT_EQ(body["state_saved"], true);
  EXPECT_EQ(body["relay"]["requested"], false);
  // The technical error is kept in the "relay" field; the message for the reader names just the
  // address.
  EXPECT_FALSE(body["relay"]["error"].get<std::string>().empty());
  ASSERT_TRUE(probe.wait_exit());
  std::lock_guard lock(probe.mutex);
  EXPECT_EQ(probe.delays, std::vector<double>{core::SYSTEM_SHUTDOWN_EXIT_DELAY_SECONDS});
}

TEST_F(Shutdown, StartupContextAndRuntimeInformation) {
  // Three levels of access: without a login 401, the runtime information for a secretary too, and
  // the start-up context for the administrator but not the secretary.
  EXPECT_EQ(server.client()->get("/api/system/runtime-info").status, 401);
  Client secretary("127.0.0.1", server.port());
  login(secretary, "sihteeri", "sihteeri-salasana");
  auto info = secretary.get("/api/system/runtime-info");
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.header("Cache-Control"), "no-store");
  EXPECT_EQ(secretary.get("/api/system/startup-context").status, 403);

  // With the prompt switched on, prompt_required is expected to follow has_recoverable_data
  // through the rest of the test.
  util::ScopedEnv prompt("RAKTO_STARTUP_RECOVERY_PROMPT", "1");
  // Takes a new context for this test, as one taken earlier in the process would carry its own
  // identifier.
  core::take_system_startup_context();
  auto empty = Json::parse(admin.get("/api/system/startup-context").body);
  EXPECT_EQ(empty["startup_id"].get<std::string>().size(), 24u);
  EXPECT_EQ(empty["has_recoverable_data"], false);
  EXPECT_EQ(empty["prompt_required"], false);
  EXPECT_EQ(empty["shutdown_available"], true);
  EXPECT_EQ(empty["competition"]["phase"], "setup");
  EXPECT_EQ(empty["competition"]["phase_label"], "Valmistelu");
  EXPECT_EQ(empty["competition"]["groups"], 0);
  auto again = Json::parse(admin.get("/api/system/startup-context").body);
  // Reading the context does not renew it: the identifier and the start time stay the same until
  // the next take.
  EXPECT_EQ(again["startup_id"], empty["startup_id"]);
  EXPECT_EQ(again["started_at"], empty["started_at"]);

  struct Case {
    const char* what;
    std::function<void(core::State&)> change;
    bool recoverable;
  };
  // Each case changes one thing in an empty state. Text is trimmed before it is judged: " SM "
  // counts as a name and two spaces do not, and " SETUP " is still the setup phase, which holds
  // nothing to recover.
  const std::vector<Case> cases = {
      {"name only", [](core::State& s) { s.COMPETITION_INFO["name"] = " SM "; }, true},
      {"blank name", [](core::State& s) { s.COMPETITION_INFO["name"] = "  "; }, false},
      {"date", [](core::State& s) { s.COMPETITION_INFO["date"] = "2026-03-01"; }, true},
      {"setup phase", [](core::State& s) { s.COMPETITION_FLOW["competition_phase"] = " SETUP "; }, false},
      {"weigh-in", [](core::State& s) { s.COMPETITION_FLOW["competition_phase"] = "weigh_in"; }, true},
      {"a group", [](core::State& s) { s.GROUPS["g1"] = core::Group{"g1", "Ryhmä 1", 10, "powerlifting", {}}; },
       true},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(core::STATE_IO_LOCK);
      // Without the reset the changes would add up, and a case expecting false would see the data
      // of the one before it.
      core::state().reset();
      c.change(core::state());
    }
    // The reset state needs its administrator again before the next request is made in that
    // session.
    put_account("admin", "admin", "admin-salasana-1");
    auto body = Json::parse(admin.get("/api/system/startup-context").body);
    EXPECT_EQ(body["has_recoverable_data"], c.recoverable) << c.what;
    EXPECT_EQ(body["prompt_required"], c.recoverable) << c.what;
  }
  // Uses the state left by the last case, the one that adds a group; a case added after it would
  // change this count.
  auto grouped = Json::parse(admin.get("/api/system/startup-context").body);
  EXPECT_EQ(grouped["competition"]["groups"], 1);

  core::take_system_startup_context();
  EXPECT_NE(Json::parse(admin.get("/api/system/startup-context").body)["startup_id"], empty["startup_id"]);
}

}  // namespace core_system_shutdown_test
