// The phones' cards over a served meet and a loopback relay: the declaration
// card of a window and its delivery, the relay's answer callback and the one
// declaration path, the athlete phone's own routes, the secretary's cards and
// the officials' reminders.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "app/companion_meet_fixture.hpp"
#include "companion/phone_cards.hpp"
#include "core/devices/companion_relay.hpp"
#include "flow/declarations.hpp"
#include "flow/flow_services.hpp"
#include "support/emit_recorder.hpp"
#include "util/time.hpp"
#include "web/app.hpp"
#include "web/server.hpp"

namespace companion_phone_cards_test {

using companion_test::CompanionMeetTest;
using Json = nlohmann::ordered_json;

// Both sides must agree on this value: SetUp puts it in the relay configuration, and callback()
// sends it as X-Relay-Secret unless a test passes another one.
constexpr const char* kSecret = "relay-control-secret-for-tests";

// Keys of extra overwrite those in base where they already stand, and new keys go to the end. The
// order matters because ordered_json objects compare equal only with their keys in the same order.
// Updating {"device_id": "a-phone"} with an outcome that also has device_id therefore keeps
// device_id first. base is taken by value, so the caller's object stays as it was.
Json with(Json base, const Json& extra) {
  base.update(extra);
  return base;
}

// Answers "/v1/overlay" as the relay does: accepted for a connected device,
// 404 "device offline" for one that is not; every body is kept.
class FakeRelay {
 public:
  // The route is registered before the server starts. The handler runs on the server's worker
  // threads while the test thread reads the results, so it takes mutex_ before touching posts_ or
  // offline_.
  FakeRelay() {
    app_.route("POST", "/v1/overlay", web::unguarded("a test's route", [this](web::Request& request) {
      const Json body = Json::parse(request.body);
      const std::string device = body.value("deviceId", "");
      std::lock_guard lock(mutex_);
      // The body is kept before the offline check, so a post to an offline device counts in
      // posts() too.
      posts_.push_back(body);
      if (offline_.count(device) != 0) {
        return web::Response::json(Json{{"accepted", false}, {"error", "device offline"}, {"deviceId", device}}, 404);
      }
      // When a body brings no correlationId, one is made from the number of posts so far, this one
      // included: the first post gives "relay-1".
      const std::string correlation = body.value("correlationId", "relay-" + std::to_string(posts_.size()));
      return web::Response::json(
          Json{{"accepted", true}, {"deviceId", device}, {"overlayKind", body.value("overlayKind", "declaration")},
               {"correlationId", correlation}},
          202);
    }));
    web::ServerOptions options;
    options.host = "127.0.0.1";
    // Port 0 lets the system choose a free port, so url() is meaningful only once start() has
    // bound the socket.
    options.port = 0;
    options.worker_threads = 2;
    server_ = std::make_unique<web::Server>(app_, options);
    server_->start();
  }
  // Stopping comes first because members are destroyed in reverse order: posts_, offline_ and the
  // mutex would go before server_, while a handler could still be using them.
  ~FakeRelay() { server_->stop(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  // From here on the device's posts are answered with 404. There is no way back to online, so a
  // test does its successful sends first.
  void set_offline(const std::string& device) {
    std::lock_guard lock(mutex_);
    offline_.insert(device);
  }
  // Returns a copy made under the lock, so callers can index it without racing the worker threads.
  // A later post does not show in a copy already taken.
  std::vector<Json> posts() {
    std::lock_guard lock(mutex_);
    return posts_;
  }

 private:
  // Declared before server_, which is built from it, so it is also destroyed after the server.
  web::App app_;
  std::unique_ptr<web::Server> server_;
  std::mutex mutex_;
  std::vector<Json> posts_;
  std::set<std::string> offline_;
};

// Joins the served meet to a FakeRelay. Cards go out to relay_ over real HTTP, and the phones'
// answers come back through callback() to the meet's own server. Declaration cards wait in
// card_tasks_ until a test runs them, and recorder_ collects what the server emits meanwhile.
class PhoneCards : public CompanionMeetTest {
 protected:
  // The base runs first because the relay configuration needs the port of its server. The relay
  // must be listening before its address can be configured.
  void SetUp() override {
    CompanionMeetTest::SetUp();
    relay_ = std::make_unique<FakeRelay>();
    saved_config_ = core::mobile_relay_config();
    core::set_mobile_relay_config({relay_->url(), "http://127.0.0.1:" + std::to_string(server_->port()), kSecret, 3.0});
    // Card tasks are queued instead of run, so a test can close the window or change the
    // competition between the opening and the sending.
    companion::set_declaration_card_runner_for_tests([this](std::function<void()> task) {
      std::lock_guard lock(mutex_);
      card_tasks_.push_back(std::move(task));
    });
    // pair() returns the credential that call() takes as its last argument. The recorder is
    // attached after the pairing, so it holds nothing from that step.
    athlete_ = pair("declaration", "c1", "phone-declare-c1");
    recorder_ = std::make_unique<core_test::EmitRecorder>(server_->runtime().socketio());
  }
  // The clock and the card runner are process-wide, and the runner captures this fixture, so both
  // are reset before the fixture goes away. The recorder is released while the server it was
  // attached to still exists. The relay goes last, after the old configuration is back, so the
  // configuration never points to a relay already destroyed.
  void TearDown() override {
    util::set_clock(nullptr);
    companion::set_declaration_card_runner_for_tests(nullptr);
    recorder_.reset();
    CompanionMeetTest::TearDown();
    core::set_mobile_relay_config(saved_config_);
    relay_.reset();
  }

  // c1's squat 1 decided (good unless said) and its window open; the window id.
  std::string open_window(bool good = true, std::int64_t seconds = 60) {
    // Everything happens in one locked() call, so the decision, the countdown and the autoload are
    // in place together before anyone else sees the state, and the id returned belongs to this
    // very window.
    return locked([&](core::State& s) {
      auto& c = s.COMPETITORS.at("c1");
      const std::string light = good ? "good" : "red";
      // The third light is good in both cases. With good set to false the row is red, red, good,
      // which is a failed lift by two to one.
      c.decision_row(core::Lift::squat, 1) = core::DecisionRow{light, light, std::string("good")};
      // The countdown's end is handed on to the autoload, so both run out at the same moment.
      const std::int64_t end = flow::_start_declaration_countdown("c1", "squat", 1, seconds);
      flow::schedule_autoload("c1", "squat", 1, flow::default_next_weight(c, core::Lift::squat, 1), end);
      core::save_state();
      return s.CURRENT_DECLARATION_COUNTDOWN.value("window_id", "");
    });
  }
  // Takes the tasks out of the queue, so each one is handed out once and a second call returns
  // just those queued since. The caller runs them after the lock is released; a task that opened
  // another window would otherwise meet a mutex already held.
  std::vector<std::function<void()>> take_card_tasks() {
    std::lock_guard lock(mutex_);
    return std::exchange(card_tasks_, {});
  }
  // Posts to the meet's server as the relay would. An empty secret leaves the header out
  // altogether, which is a different case from sending a wrong one.
  web::testing::ClientResponse callback(const Json& body, const std::string& secret = kSecret) {
    web::testing::HeaderList headers{{"Content-Type", "application/json"}};
    if (!secret.empty()) headers.push_back({"X-Relay-Secret", secret});
    web::testing::Client client("127.0.0.1", server_->port());
    return client.request("POST", "/api/mobile_declaration/callback", body.dump(), headers);
  }
  // The weight is a Json value so that tests can send what a phone might: text with a decimal
  // comma, a plain number, or a word that is no number.
  Json submit(const Json& context, const Json& weight, const std::string& device = "phone-declare-c1") {
    return Json{{"eventType", "submit_attempt"}, {"deviceId", device}, {"overlayKind", "declaration"},
                {"correlationId", "relay-1"},     {"context", context},  {"weightKg", weight},
                {"submittedAt", "2026-01-01T10:00:00Z"}};
  }
  // The attempt is the completed one, not the one being declared: attempt 1 here leads to a weight
  // stored for attempt 2. An empty window id leaves the key out instead of sending an empty
  // string.
  static Json context(const std::string& window_id, int attempt = 1) {
    Json c{{"competitorId", "c1"}, {"liftType", "squat"}, {"attempt", attempt}, {"source", "auto"}};
    if (!window_id.empty()) c["windowId"] = window_id;
    return c;
  }
  // True while either the autoload or the countdown remains, so expecting false demands that both
  // have been cleared.
  bool window_open() {
    return locked([](core::State& s) { return !s.AUTOLOAD.empty() || s.CURRENT_DECLARATION_COUNTDOWN.value("competitor_id", Json()).is_string(); });
  }
  // An empty result means that no weight is stored for the attempt, which is how the tests show
  // that a refused declaration left no trace.
  std::optional<core::Number> squat(int attempt, const std::string& id = "c1") {
    return locked([&](core::State& s) { return s.COMPETITORS.at(id).attempt_weight(core::Lift::squat, attempt); });
  }
  // Reading does not empty the recorder. Tests that need a fresh start call recorder_->take()
  // first.
  std::vector<Json> statuses() { return recorder_->payloads("mobile_declaration_status"); }
  static std::string error_of(const web::testing::ClientResponse& answer) {
    return Json::parse(answer.body).value("error", "");
  }

  std::unique_ptr<FakeRelay> relay_;
  core::MobileRelayConfig saved_config_;
  std::unique_ptr<core_test::EmitRecorder> recorder_;
  // Filled by the runner set in SetUp and emptied by take_card_tasks(), both under mutex_.
  std::vector<std::function<void()>> card_tasks_;
  std::string athlete_;
};

// ---- the card of a new window ------------------------------------------------------------------

TEST_F(PhoneCards, TheCardOfANewWindowGoesOutOnlyWhileTheWindowIsTheSame) {
  const std::string window_id = open_window();
  auto tasks = take_card_tasks();
  ASSERT_EQ(tasks.size(), 1u);
  // The task runs on the test's own thread, so the post and the status are complete when it
  // returns and no waiting is needed.
  tasks[0]();
  ASSERT_EQ(relay_->posts().size(), 1u);
  const Json card = relay_->posts()[0];
  EXPECT_EQ(card["deviceId"], "phone-declare-c1");
  // A declaration card leaves its kind out. The fake relay fills in "declaration" as the default
  // when it answers.
  EXPECT_FALSE(card.contains("overlayKind"));
  EXPECT_EQ(card["attemptNumber"], 1);  // the completed attempt
  EXPECT_EQ(card["liftLabel"], "Kyykky");
  EXPECT_EQ(card["previousWeightKg"], 100.0);
  EXPECT_EQ(card["wasSuccessful"], true);
  EXPECT_EQ(card["windowId"], window_id);
  // The deadline is given in milliseconds but falls on a whole second.
  EXPECT_EQ(card["deadlineUnixMs"].get<std::int64_t>() % 1000, 0);
  EXPECT_EQ(card["context"], Json({{"competitorId", "c1"}, {"liftType", "squat"}, {"attempt", 1}, {"source", "auto"},
                                   {"windowId", window_id}, {"deadlineUnixMs", card["deadlineUnixMs"]}}));
  EXPECT_NE(card["callbackUrl"].get<std::string>().find("/api/mobile_declaration/callback"), std::string::npos);
  ASSERT_EQ(statuses().size(), 1u);
  EXPECT_EQ(statuses()[0]["status"], "sent");

  // A window closed before its task ran, and a competition replaced: nothing sent, nothing said.
  recorder_->take();
  open_window();
  locked([](core::State&) {
    flow::_clear_declaration_countdown_for_attempt("c1", "squat", 1);
    return 0;
  });
  for (auto& task : take_card_tasks()) task();  // "declaration_closed"
  open_window();
  // Here the window itself stays open. The changed epoch alone must make the queued card stale.
  ++core::COMPETITION_OPERATION_EPOCH;
  for (auto& task : take_card_tasks()) task();  // "competition_restored"
  EXPECT_EQ(relay_->posts().size(), 1u);
  EXPECT_TRUE(statuses().empty());
}

// These functions work on plain values, so no meet or relay is served here.
TEST(DeclarationDelivery, StoredPhoneFirstAndTheFirstSuccessWins) {
  EXPECT_EQ(companion::stored_phone_first({"a-phone", "b-phone", "c-phone"}, "c-phone"),
            (std::vector<std::string>{"c-phone", "a-phone", "b-phone"}));
  // A stored phone that is no longer in the list is not added to it, and the remaining order is
  // kept.
  EXPECT_EQ(companion::stored_phone_first({"a-phone", "b-phone"}, "gone-phone"),
            (std::vector<std::string>{"a-phone", "b-phone"}));
  const Json offline{{"ok", false}, {"error", "device offline"}, {"status_code", 404}};
  const Json sent{{"ok", true}, {"device_id", "a-phone"}, {"correlation_id", "relay-1"}};
  // Devices and outcomes are matched by position. The first phone failed and the second succeeded,
  // so the combined result takes the second one's fields, while "deliveries" still lists both in
  // the order tried.
  const Json both = companion::combined_delivery_outcome({"c-phone", "a-phone"}, {offline, sent});
  EXPECT_EQ(both["device_id"], "a-phone");
  EXPECT_EQ(both["deliveries"],
            Json::array({with(Json{{"device_id", "c-phone"}}, offline), with(Json{{"device_id", "a-phone"}}, sent)}));
  const Json neither = companion::combined_delivery_outcome({"c-phone", "a-phone"}, {offline, offline});
  EXPECT_EQ(neither["error"], "device offline");
  EXPECT_EQ(neither["deliveries"].size(), 2u);
  // With a single phone there is nothing to combine, so the list of deliveries is left out.
  EXPECT_FALSE(companion::combined_delivery_outcome({"a-phone"}, {sent}).contains("deliveries"));
}

TEST_F(PhoneCards, AnOfflinePhoneIsReported) {
  relay_->set_offline("phone-declare-c1");
  // The card is filled by hand with no window open, so this checks the sending itself, apart from
  // the window checks made by the queued task.
  companion::DeclarationCard card;
  card.competitor_id = "c1";
  card.lift_type = "squat";
  card.attempt = 1;
  const Json outcome = companion::send_mobile_declaration_overlay(card);
  EXPECT_EQ(outcome, Json({{"ok", false}, {"error", "device offline"}, {"status_code", 404}}));
  ASSERT_EQ(statuses().size(), 1u);
  EXPECT_EQ(statuses()[0]["status"], "device_offline");
  EXPECT_EQ(statuses()[0]["relay_status"], 404);
  EXPECT_EQ(statuses()[0]["device_id"], "phone-declare-c1");
}

// ---- the callback and the declaration path ------------------------------------------------------

TEST_F(PhoneCards, CallbackStoresADeclarationInItsWindow) {
  const std::string window_id = open_window();
  // A missing secret and a wrong one are both refused with 401. The body is otherwise valid, so
  // the secret is the sole reason, and attempt 2 must still be empty afterwards.
  EXPECT_EQ(callback(submit(context(window_id), "102,5"), "").status, 401);
  auto wrong = callback(submit(context(window_id), "102,5"), "not-the-secret");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(Json::parse(wrong.body), Json({{"error", "unauthorized"}}));
  EXPECT_EQ(squat(2), std::nullopt);
  // Clears the messages gathered while the window was opened, so that the declaration_closed count
  // below belongs to the declaration alone.
  forget_sent();

  // The comma is read as a decimal point, so "102,5" becomes 102.5. The card's completed attempt 1
  // makes attempt 2 the one that receives the weight.
  auto stored = callback(submit(context(window_id), "102,5"));
  ASSERT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(Json::parse(stored.body), Json({{"ok", true}, {"next_attempt", 2}, {"weight", 102.5}}));
  EXPECT_EQ(squat(2), std::optional<core::Number>(core::Number(102.5)));
  EXPECT_FALSE(window_open());
  const std::vector<Json> seen = statuses();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back()["status"], "submitted");
  EXPECT_EQ(seen.back()["message"], "Puhelimesta vastaanotettu 102.5 kg.");
  EXPECT_EQ(seen.back()["device_id"], "phone-declare-c1");
  // Storing the weight closes the card on the athlete's phone. The payload names the athlete and
  // the attempt twice, in both key styles, and carries the window id so the card can be matched.
  const auto closed = sent_of("declaration_closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].event.device_ids, std::vector<std::string>{"phone-declare-c1"});
  EXPECT_EQ(Json::parse(closed[0].event.payload),
            Json({{"competitor_id", "c1"}, {"lift_type", "squat"}, {"attempt", 1}, {"windowId", window_id},
                  {"athleteId", "c1"}, {"attemptNumber", 1}, {"liftLabel", "Kyykky"}}));

  // The relay forgets the card; a second answer finds the window closed.
  auto again = callback(submit(context(window_id), "105"));
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(error_of(again), "Korotusaikaa ei ole aktiivisena.");
  EXPECT_EQ(statuses().back()["status"], "rejected");
}

TEST_F(PhoneCards, RefusedDeclarationsChangeNothing) {
  // The body is a function because the cases are listed before the window is opened and its id is
  // known. The last field says whether a "rejected" status is emitted: refusals by weight rule or
  // window do emit it, while unreadable input and missing rights get just the error answer. An
  // empty error leaves the text unchecked.
  struct Case {
    std::string name;
    std::function<Json(const std::string& window_id)> body;
    int status;
    std::string error;
    bool rejected;
  };
  const std::vector<Case> cases{
      {"below the completed weight", [&](const std::string& w) { return submit(context(w), "99,5"); }, 400,
       "Puhelimesta tullut paino on pienempi kuin edellinen yritys.", true},
      {"off the step", [&](const std::string& w) { return submit(context(w), 101); }, 400, "", true},
      {"a replaced window", [&](const std::string&) { return submit(context("window-gone"), 105); }, 400,
       "Korotuslappu ei kuulu voimassa olevaan korotusaikaan.", true},
      {"no weight", [&](const std::string& w) { return submit(context(w), "sata"); }, 400, "Virheellinen paino.", false},
      {"completed attempt 3", [&](const std::string& w) { return submit(context(w, 3), 105); }, 400,
       "Virheellinen declaration-attempt.", false},
      {"an unknown event", [&](const std::string& w) { return with(submit(context(w), 105), Json{{"eventType", "foo"}}); },
       400, "Unsupported event type.", false},
      // Who it is about comes from the card, never from the phone's own fields.
      {"no athlete in the card",
       [&](const std::string& w) {
         // The card's context lacks the athlete, and the same phone names c1 in the body under two
         // other keys. Neither may stand in for the missing one.
         Json body = submit(Json{{"liftType", "squat"}, {"attempt", 1}, {"windowId", w}}, 105);
         body["competitor_id"] = "c1";
         body["athleteId"] = "c1";
         return body;
       },
       403, "Liittymisen laitevaltuutus ei ole voimassa tälle kilpailijalle.", false},
      {"another athlete's phone", [&](const std::string& w) { return submit(context(w), 105, "phone-declare-c2"); }, 403,
       "Liittymisen laitevaltuutus ei ole voimassa tälle kilpailijalle.", false},
      {"a joined device", [&](const std::string& w) { return submit(context(w), 105, "join-phone-c1-000"); }, 403,
       "Liittymisen laitevaltuutus ei ole voimassa tälle tehtävälle.", false},
      {"a light without its task", [&](const std::string&) {
         // The device is paired for declarations only. The judge's role and id stand outside the
         // context, so they give it no right to set a light.
         return Json{{"eventType", "judge_overlay_decision"}, {"deviceId", "phone-declare-c1"}, {"decision", "good"},
                     {"context", {{"competitorId", "c1"}, {"liftType", "squat"}, {"attempt", 1}}},
                     {"taskRole", "judge_main"}, {"judgeId", "2"}};
       },
       403, "Liittymisen laitevaltuutus ei ole voimassa tälle tehtävälle.", false},
  };
  // The second phone has a valid pairing of its own, so its case fails because it belongs to
  // another athlete and not because it is unknown.
  pair("declaration", "c2", "phone-declare-c2");
  const std::string window_id = open_window();
  for (const Case& c : cases) {
    recorder_->take();
    // The whole saved state is compared as text, which also catches changes in fields that the
    // other checks do not look at.
    const std::string before = state_file_text();
    auto answer = callback(c.body(window_id));
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(answer), c.error) << c.name;
    }
    EXPECT_EQ(squat(2), std::nullopt) << c.name;
    EXPECT_TRUE(window_open()) << c.name;
    EXPECT_EQ(state_file_text(), before) << c.name;
    const std::vector<Json> seen = statuses();
    // Compares two truth values, so a case fails both when an expected "rejected" is missing and
    // when one appears that should not.
    EXPECT_EQ(!seen.empty() && seen.back()["status"] == "rejected", c.rejected) << c.name;
  }
  // The same weight as the completed attempt passes.
  auto same = callback(submit(context(window_id), "100"));
  EXPECT_EQ(same.status, 200) << same.body;
}

TEST_F(PhoneCards, ClosedCardsAndOfficialAnswersAreAcknowledged) {
  open_window();
  // The context has no window id, and closing the card is still acknowledged. The reason given by
  // the phone ends up in the message.
  auto closed = callback(Json{{"eventType", "overlay_closed"}, {"deviceId", "phone-declare-c1"},
                              {"context", context("")}, {"reason", "timeout"}});
  EXPECT_EQ(closed.status, 200);
  EXPECT_EQ(statuses().back()["message"], "Puhelimen overlay sulkeutui (timeout).");
  for (const char* event : {"companion_reminder_ack", "overlay_closed"}) {
    auto answer = callback(Json{{"eventType", event}, {"overlayKind", "reminder"}, {"deviceId", "phone-jury-0001"},
                                {"context", {{"taskRole", "jury"}, {"judgeId", 4}}}});
    EXPECT_EQ(answer.status, 200) << event;
    EXPECT_EQ(Json::parse(answer.body), Json({{"ok", true}})) << event;
  }
  // Two events come from the two reminder answers. The closed declaration card was reported as a
  // status instead; if it had also come this way, there would be three.
  EXPECT_EQ(recorder_->payloads("mobile_companion_event").size(), 2u);
}

TEST_F(PhoneCards, ARefereeCardLightsOnlyForItsJudgeAndSlot) {
  // The credential is not needed, because callbacks are authorised by the relay's secret and the
  // device id in the body.
  const std::string referee = pair("judge_main", "2", "phone-referee-main");
  (void)referee;
  const Json card_context{{"competitorId", "c1"}, {"liftType", "squat"}, {"attempt", 1},
                          {"taskRole", "judge_main"}, {"judgeId", 2}};
  auto decision = [&](const Json& context, const std::string& device) {
    return callback(Json{{"eventType", "judge_overlay_decision"}, {"deviceId", device}, {"decision", "good"},
                         {"context", context}});
  };
  // Each of the three attempts has one thing wrong: a slot other than the main referee's, a judge
  // other than the paired number 2, and a phone paired for declarations. The light must be empty
  // after all of them.
  EXPECT_EQ(decision(with(card_context, Json{{"judgeSlot", 0}}), "phone-referee-main").status, 403);
  EXPECT_EQ(decision(with(card_context, Json{{"judgeId", 3}}), "phone-referee-main").status, 403);
  EXPECT_EQ(decision(card_context, "phone-declare-c1").status, 403);
  EXPECT_EQ(locked([](core::State& s) { return s.COMPETITORS.at("c1").decision_row(core::Lift::squat, 1)[1]; }),
            std::nullopt);
  // The same context without any change is accepted, and the light lands at index 1 of the row,
  // the main referee's place.
  auto lit = decision(card_context, "phone-referee-main");
  ASSERT_EQ(lit.status, 200) << lit.body;
  EXPECT_EQ(locked([](core::State& s) { return s.COMPETITORS.at("c1").decision_row(core::Lift::squat, 1)[1]; }),
            std::optional<std::string>("good"));
  EXPECT_EQ(recorder_->payloads("mobile_companion_event").back()["ok"], true);
}

// ---- the athlete's phone -------------------------------------------------------------------------

TEST_F(PhoneCards, InAppCardAndItsAnswer) {
  // Without a window the route answers 409, a conflict with the present state, and not an error in
  // the request.
  auto none = call("GET", "/api/companion/me/declaration", Json(), "", athlete_);
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(error_of(none), "Aktiivista korotuslappuaikaa ei ole.");
  open_window();
  auto got = call("GET", "/api/companion/me/declaration", Json(), "", athlete_);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.headers.get("Cache-Control").value_or(""), "no-store");
  const Json answer = Json::parse(got.body);
  const Json& card = answer["overlay"];
  const std::int64_t end = answer["declaration_window"]["end_ts"];
  EXPECT_EQ(card["overlayKind"], "declaration");
  // This card counts differently from the relayed one: after attempt 1 it shows 2, where the
  // relayed card shows 1.
  EXPECT_EQ(card["attemptNumber"], 2);  // the attempt being declared
  EXPECT_EQ(card["correlationId"], "in-app:c1:squat:1:" + std::to_string(end));
  // The default after a completed 100 is one step of 2.5 more.
  EXPECT_EQ(card["suggestedWeightKg"], 102.5);

  // The answer has to repeat the lift, the attempt and the end time of the card it was given. An
  // end time five seconds off is enough to make it stale, although the window is still open.
  auto moved = call("POST", "/api/companion/me/declaration",
                    Json{{"lift_type", "squat"}, {"attempt", 1}, {"end_ts", end + 5}, {"weightKg", 105}}, "", athlete_);
  EXPECT_EQ(moved.status, 409);
  EXPECT_EQ(error_of(moved), "Korotuslappu ei enää vastaa voimassa olevaa yritystä. Avaa lappu uudelleen.");
  auto declared = call("POST", "/api/companion/me/declaration",
                       Json{{"lift_type", "squat"}, {"attempt", 1}, {"end_ts", end}, {"weightKg", "105"}}, "", athlete_);
  ASSERT_EQ(declared.status, 200) << declared.body;
  EXPECT_EQ(squat(2), std::optional<core::Number>(core::Number(105.0)));
  EXPECT_FALSE(window_open());
}

TEST_F(PhoneCards, ReopenSendsTheCardToThePhone) {
  const std::string judge_phone = pair("judge_left", "1", "phone-judge-left-1");
  auto judge = call("POST", "/api/companion/me/declaration/reopen", Json::object(), "", judge_phone);
  EXPECT_EQ(judge.status, 403);
  EXPECT_EQ(error_of(judge), "Toiminto on käytettävissä vain kilpailijalaitteella.");
  EXPECT_EQ(call("POST", "/api/companion/me/declaration/reopen", Json::object(), "", athlete_).status, 409);
  open_window();
  // Throws away the card queued by the opening, so the single post counted below comes from the
  // reopening.
  take_card_tasks();
  auto reopened = call("POST", "/api/companion/me/declaration/reopen", Json::object(), "", athlete_);
  ASSERT_EQ(reopened.status, 200) << reopened.body;
  EXPECT_EQ(Json::parse(reopened.body)["delivery"]["ok"], true);
  ASSERT_EQ(relay_->posts().size(), 1u);
  EXPECT_EQ(relay_->posts()[0]["context"]["source"], "companion_reopen");
  EXPECT_FALSE(relay_->posts()[0].contains("windowId"));
  // The relay down: 503 with the transport's error.
  core::set_mobile_relay_config({"http://127.0.0.1:1", "http://127.0.0.1:1", kSecret, 0.5});
  auto down = call("POST", "/api/companion/me/declaration/reopen", Json::object(), "", athlete_);
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(statuses().back()["status"], "relay_error");
  // rfind with position 0 tests for a prefix, since the rest of the message is the transport's own
  // text.
  EXPECT_EQ(statuses().back()["message"].get<std::string>().rfind("Relay ei vastannut: ", 0), 0u);
}

TEST_F(PhoneCards, ThirdAttemptAndOpenerFromThePhone) {
  // The Finnish label is refused as a lift type, while "Deadlift" further down passes, so capitals
  // are ignored but translations are not accepted.
  auto lift = call("POST", "/api/companion/me/third-attempt", Json{{"lift_type", "Kyykky"}, {"weight", 160}}, "", athlete_);
  EXPECT_EQ(lift.status, 400);
  EXPECT_EQ(error_of(lift), "Virheellinen nostomuoto.");
  EXPECT_EQ(error_of(call("POST", "/api/companion/me/third-attempt", Json{{"lift_type", "deadlift"}, {"weight", "x"}}, "",
                          athlete_)),
            "Anna paino numerona.");
  // Gives c1 a second and a third deadlift weight, so the request below changes an existing third
  // attempt from 155 to 160.
  locked([](core::State& s) {
    auto& c = s.COMPETITORS.at("c1");
    c.attempt_weight(core::Lift::deadlift, 2) = core::Number(150.0);
    c.attempt_weight(core::Lift::deadlift, 3) = core::Number(155.0);
    return 0;
  });
  auto changed = call("POST", "/api/companion/me/third-attempt", Json{{"lift_type", "Deadlift"}, {"weight", "160"}}, "",
                      athlete_);
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(Json::parse(changed.body)["message"], "Kolmas yritys muutettu: 160.0 kg.");
  const auto events = recorder_->payloads("third_attempt_changed");
  ASSERT_EQ(events.size(), 1u);
  // The count is 1 although refused requests came first, so those did not use up a change. The
  // text "160" is reported as a number.
  EXPECT_EQ(events[0], Json({{"competitor_id", "c1"}, {"lift_type", "deadlift"}, {"weight", 160.0}, {"changes_used", 1}}));

  struct Case {
    Json body;
    std::string error;
  };
  // The bodies cover a weight under the 25 kg limit, a boolean in place of a number, an unexpected
  // extra key, a translated lift name and a body that is no object. An extra key is refused even
  // when the rest is valid.
  for (const Case& c : std::vector<Case>{
           {Json{{"lift_type", "bench"}, {"weight", "20"}}, "Anna vähintään 25 kg:n paino numerona."},
           {Json{{"lift_type", "bench"}, {"weight", true}}, "Anna vähintään 25 kg:n paino numerona."},
           {Json{{"lift_type", "bench"}, {"weight", 60}, {"extra", 1}}, "Virheellinen aloituspainon muutospyyntö."},
           {Json{{"lift_type", "Penkki"}, {"weight", 60}}, "Virheellinen aloituspainon muutospyyntö."},
           {Json::array(), "Virheellinen pyyntö."}}) {
    auto answer = call("POST", "/api/companion/me/opening-attempt", c.body, "", athlete_);
    EXPECT_EQ(answer.status, 400) << c.body.dump();
    EXPECT_EQ(error_of(answer), c.error) << c.body.dump();
  }
  auto judge = call("POST", "/api/companion/me/opening-attempt", Json{{"lift_type", "bench"}, {"weight", 60}}, "",
                    pair("jury", "4", "phone-jury-4-000"));
  EXPECT_EQ(judge.status, 403);
  EXPECT_EQ(error_of(judge), "Toiminto on sallittu vain kilpailijalaitteelle.");
}

// ---- the secretary's cards ----------------------------------------------------------------------

TEST_F(PhoneCards, SecretarysCardChecksThenSends) {
  struct Case {
    Json body;
    int status;
    std::string error;
  };
  // A request that would pass. Each case below spoils one field of it, so the expected error can
  // come from that field alone.
  const Json good{{"competitor_id", "c1"}, {"lift_type", "squat"}, {"attempt", 1}, {"result", "good"}, {"weight", "100"}};
  for (const Case& c : std::vector<Case>{
           {with(good, Json{{"attempt", "x"}}), 400, "Virheellinen attempt-numero."},
           {with(good, Json{{"competitor_id", "nobody"}}), 404, "Kilpailijaa ei loytynyt."},
           {with(good, Json{{"lift_type", "curl"}}), 400, "Virheellinen nostotyyppi."},
           {with(good, Json{{"attempt", 3}}), 400, "Mobiilikorotus on sallittu vain yrityksille 1-2."},
           {with(good, Json{{"result", "x"}}), 400, "Virheellinen tulos."},
           {with(good, Json{{"weight", nullptr}}), 400, "Virheellinen paino."},
           {with(good, Json{{"duration", "pitka"}}), 400, "Virheellinen kesto."},
           {with(good, Json{{"duration", 601}}), 400, "Virheellinen kesto."},
           {with(good, Json{{"duration", -1}}), 400, "Virheellinen kesto."}}) {
    auto answer = call("POST", "/api/mobile_declaration/send", c.body, "secretary");
    EXPECT_EQ(answer.status, c.status) << c.body.dump();
    EXPECT_EQ(error_of(answer), c.error) << c.body.dump();
  }
  // Checked after all the cases at once: no refused request may have reached the relay, whichever
  // check stopped it.
  EXPECT_TRUE(relay_->posts().empty());
  EXPECT_EQ(call("POST", "/api/mobile_declaration/send", good, "speaker").status, 403);

  // A duration of 0 is accepted and gives a countdown of 60 seconds, while -1 and 601 were refused
  // above. The weight comes from the request: the card says 97.5, though c1's stored attempt is
  // 100.
  auto sent = call("POST", "/api/mobile_declaration/send", with(good, Json{{"weight", "97,5"}, {"duration", 0}}),
                   "secretary");
  ASSERT_EQ(sent.status, 202) << sent.body;
  ASSERT_EQ(relay_->posts().size(), 1u);
  EXPECT_EQ(relay_->posts()[0]["countdownSeconds"], 60);
  EXPECT_EQ(relay_->posts()[0]["previousWeightKg"], 97.5);
  EXPECT_EQ(relay_->posts()[0]["context"]["source"], "manual");

  // c2 has no paired phone in this test. The request is valid, so the failure comes from the
  // sending step and is also emitted as a status for the secretary's screen.
  auto lonely = call("POST", "/api/mobile_declaration/send", with(good, Json{{"competitor_id", "c2"}}), "secretary");
  EXPECT_EQ(lonely.status, 400);
  EXPECT_EQ(Json::parse(lonely.body), Json({{"ok", false}, {"error", "missing device"}}));
  EXPECT_EQ(statuses().back()["status"], "missing_device");
  EXPECT_EQ(statuses().back()["message"], "Kilpailijalle ei ole paritettua mobiililaitetta.");
}

TEST_F(PhoneCards, HandSentOverlayTakesDefaultsForWhatItCannotRead) {
  auto missing = call("POST", "/api/mobile_companion/send", Json{{"overlay_kind", "judge"}}, "secretary");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(error_of(missing), "device_id puuttuu.");
  pair("judge_main", "2", "phone-referee-main");
  // The unreadable countdown becomes 30 and the unreadable jury size becomes 3, so neither stops
  // the card. The lift type "Bench" still picks that lift's list of reasons.
  auto sent = call("POST", "/api/mobile_companion/send",
                   Json{{"deviceId", "phone-referee-main"}, {"overlay_kind", "judge"}, {"lift_type", "Bench"},
                        {"countdown_seconds", "pitka"}, {"jury_size", {{"x", 1}}}, {"title", "Tuomio"}},
                   "secretary");
  ASSERT_EQ(sent.status, 202) << sent.body;
  const Json card = relay_->posts().back();
  EXPECT_EQ(card["overlayKind"], "judge");
  EXPECT_EQ(card["countdownSeconds"], 30);
  EXPECT_EQ(card["jurySize"], 3);
  EXPECT_EQ(card["reasons"], Json::array({"Takamus", "Syvyys", "Merkit", "Tangon liike", "Kantapaat", "Jalat", "Asento",
                                          "Muu"}));
  EXPECT_EQ(card["context"], Json({{"source", "manual_companion"}, {"overlayKind", "judge"}, {"requestedBy", "secretary"}}));
  relay_->set_offline("phone-referee-main");
  // The device may be named device_id as well as deviceId, and the jury account may send too. The
  // relay's 404 is passed on inside the body, while the route itself answers 400.
  auto offline = call("POST", "/api/mobile_companion/send", Json{{"device_id", "phone-referee-main"}}, "jury");
  EXPECT_EQ(offline.status, 400);
  EXPECT_EQ(Json::parse(offline.body), Json({{"ok", false}, {"error", "device offline"}, {"status_code", 404}}));
}

// ---- the officials' reminders ------------------------------------------------------------------

TEST_F(PhoneCards, RemindersGoToTheStagesOfficials) {
  // Assignments for the bench of group G: the head referee and a jury member.
  pair("judge_main", "2", "phone-referee-main");
  pair("jury", "4", "phone-jury-4-000");
  // The break leads to the bench of group G. a1 matches with an empty group name, and a2 with a
  // longer group name and two lifts in one text. a3 repeats a2's judge and role with the status
  // "asked" and must add no reminder. a4 is for the deadlift and must not match.
  locked([](core::State& s) {
    s.JUDGE_ASSIGNMENTS.push_back(Json{{"id", "a1"}, {"judge_id", 2}, {"task_role", "judge_main"},
                                       {"group_name", ""}, {"discipline", "PENKKI"}, {"status", "confirmed"},
                                       {"session_label", "Aamu"}});
    s.JUDGE_ASSIGNMENTS.push_back(Json{{"id", "a2"}, {"judge_id", 4}, {"task_role", "jury"},
                                       {"group_name", "ryhmä g"}, {"discipline", "kyykky ja penkki"},
                                       {"status", "planned"}});
    s.JUDGE_ASSIGNMENTS.push_back(Json{{"id", "a3"}, {"judge_id", 4}, {"task_role", "jury"}, {"group_name", "G"},
                                       {"discipline", "penkkipunnerrus"}, {"status", "asked"}});
    s.JUDGE_ASSIGNMENTS.push_back(Json{{"id", "a4"}, {"judge_id", 2}, {"task_role", "judge_left"},
                                       {"discipline", "mave"}, {"status", "confirmed"}});
    return 0;
  });
  // Clears what the pairings sent, so the reminders counted below come from the break.
  forget_sent();
  auto started = call("POST", "/api/competition_flow/start_break",
                      Json{{"duration_minutes", 5}, {"reason", "Lajinvaihto"}, {"next_group_id", "G"},
                           {"next_lift_type", "bench"}, {"next_attempt", 1}},
                      "secretary");
  ASSERT_EQ(started.status, 200) << started.body;
  const auto reminders = sent_of("_official_reminder");
  ASSERT_EQ(reminders.size(), 2u);
  const Json main = Json::parse(reminders[0].event.payload);
  EXPECT_EQ(reminders[0].event.device_ids, std::vector<std::string>{"phone-referee-main"});
  EXPECT_EQ(main["overlay"]["title"], "Lajinvaihto");
  EXPECT_EQ(main["overlay"]["roleLabel"], "Paatuomari");
  EXPECT_EQ(main["overlay"]["sessionLabel"], "Aamu");
  EXPECT_EQ(main["overlay"]["liftLabel"], "Penkkipunnerrus");
  // Five minutes of break become 300 seconds on the card.
  EXPECT_EQ(main["overlay"]["countdownSeconds"], 300);
  EXPECT_EQ(main["overlay"]["reasons"], Json::array());
  EXPECT_EQ(main["context"]["source"], "competition_break_started");
  EXPECT_EQ(main["context"]["taskRole"], "judge_main");
  EXPECT_EQ(main["context"]["judgeId"], 2);
  EXPECT_EQ(Json::parse(reminders[1].event.payload)["context"]["taskRole"], "jury");
  EXPECT_EQ(reminders[1].event.device_ids, std::vector<std::string>{"phone-jury-4-000"});

  // Without assignments: every active judge by account role, "judge" thrice.
  locked([](core::State& s) {
    s.JUDGE_ASSIGNMENTS.clear();
    s.USERS["tuomari"] = Json{{"username", "tuomari"}, {"role", "judge"}, {"active", true}};
    s.JUDGES.at(2).username = "tuomari";
    s.JUDGES.at(4).username = "jury";
    s.COMPETITION_FLOW["competition_phase"] = "competition_live";
    s.ACTIVE_LIFTER_ID.reset();
    return 0;
  });
  forget_sent();
  auto clock = call("POST", "/api/start_countdown", Json{{"duration", 10}}, "secretary");
  ASSERT_EQ(clock.status, 200) << clock.body;
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& sent : sent_of("_official_reminder")) {
    const Json reminder = Json::parse(sent.event.payload);
    EXPECT_EQ(reminder["overlay"]["title"], "Kilpailu alkaa pian");
    // The clock was started with 10 seconds, but the reminder carries 15.
    EXPECT_EQ(reminder["overlay"]["countdownSeconds"], 15);
    seen.emplace_back(reminder["context"]["taskRole"], sent.event.device_ids.at(0));
  }
  // The order is checked as well as the content. All three referee reminders go to the same phone,
  // including the two for roles other than the one it was paired with.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"judge_left", "phone-referee-main"},
                                                                    {"judge_main", "phone-referee-main"},
                                                                    {"judge_right", "phone-referee-main"},
                                                                    {"jury", "phone-jury-4-000"}}));
}

TEST_F(PhoneCards, AQueuedReminderShowsOnlyItsTimeLeft) {
  pair("jury", "4", "phone-jury-4-000");
  locked([](core::State& s) {
    s.JUDGES.at(4).username = "jury";
    return 0;
  });
  // The manual clock must be in place before the dispatch, so that the reminder's time and the
  // later delivery are measured on the same clock. TearDown puts the normal clock back.
  auto clock = std::make_shared<util::ManualClock>();
  util::set_clock(clock);
  forget_sent();
  // Returns how many reminders were queued. Nothing reaches the relay yet; the test delivers the
  // queued payload itself below.
  EXPECT_EQ(companion::dispatch_official_reminder("G", "Squat", "Tauko", "Palaa", 20, "test"), 1);
  const auto queued = sent_of("_official_reminder");
  ASSERT_EQ(queued.size(), 1u);
  const Json reminder = Json::parse(queued[0].event.payload);

  // Eight of the 20 seconds pass in the queue, so the phone must show the remaining 12.
  clock->advance(std::chrono::seconds(8));
  companion::deliver_official_reminder(reminder, "phone-jury-4-000");
  ASSERT_EQ(relay_->posts().size(), 1u);
  EXPECT_EQ(relay_->posts()[0]["countdownSeconds"], 12);
  EXPECT_EQ(relay_->posts()[0]["overlayKind"], "reminder");
  EXPECT_EQ(relay_->posts()[0]["context"]["taskRole"], "jury");
  const Json dispatched = recorder_->payloads("mobile_companion_event").back();
  EXPECT_EQ(dispatched["eventType"], "overlay_dispatched");
  EXPECT_EQ(dispatched["ok"], true);
  EXPECT_EQ(dispatched["group_id"], "G");

  // A failed delivery is still reported as an event, with ok false and the relay's error as its
  // message.
  relay_->set_offline("phone-jury-4-000");
  companion::deliver_official_reminder(reminder, "phone-jury-4-000");
  const Json offline = recorder_->payloads("mobile_companion_event").back();
  EXPECT_EQ(offline["ok"], false);
  EXPECT_EQ(offline["message"], "device offline");

  // Run out, another competition, a device gone: dropped unsent.
  const std::size_t posted = relay_->posts().size();
  // With the earlier 8 seconds this makes exactly 20, so no time is left and the reminder is
  // dropped.
  clock->advance(std::chrono::seconds(12));
  companion::deliver_official_reminder(reminder, "phone-jury-4-000");
  // Turning the clock back leaves 12 seconds again, so the next two drops cannot be due to time.
  clock->advance(std::chrono::seconds(-12));
  companion::deliver_official_reminder(reminder, "phone-no-such-device");
  // Comes last because it makes the reminder stale for the rest of the test. The phone is the
  // known one and time remains, so the epoch is the sole cause.
  ++core::COMPETITION_OPERATION_EPOCH;
  companion::deliver_official_reminder(reminder, "phone-jury-4-000");
  EXPECT_EQ(relay_->posts().size(), posted);
}

TEST_F(PhoneCards, ReasonsAndJurySizeOfAStage) {
  // Spaces and capitals around the lift name do not matter. An unknown lift still gets a usable
  // list, holding just "Muu".
  EXPECT_EQ(companion::official_companion_reason_options(" Bench ").size(), 8u);
  EXPECT_EQ(companion::official_companion_reason_options("curl"), std::vector<std::string>{"Muu"});
  pair("jury", "4", "phone-jury-4-000");
  pair("jury", "5", "phone-jury-5-000");
  locked([](core::State& s) {
    s.JUDGES.at(4).username = "jury";
    s.JUDGES.at(5).username = "jury";
    s.COMPETITION_INFO["jury_size"] = 5;
    return 0;
  });
  // Five are configured but only two jury members are active, so the size falls to 2.
  EXPECT_EQ(companion::judge_jury_size_for_stage("G", "squat"), 2);
  locked([](core::State& s) {
    s.COMPETITION_INFO["jury_size"] = 3;
    return 0;
  });
  // With 3 configured the result is 3 although there are still two active members, so the lowering
  // seen above does not apply here.
  EXPECT_EQ(companion::judge_jury_size_for_stage("G", "squat"), 3);
}

}  // namespace companion_phone_cards_test
