// The phones' home and the athlete's requests through the served routes over
// a whole meet: the home by role and its masking, the athlete's music and rack
// settings, and pass and withdrawal requests with the secretary's answer.
#include <memory>
#include <string>
#include <vector>

#include "companion_meet_fixture.hpp"
#include "core/model/values.hpp"
#include "core/store/event_journal.hpp"
#include "results/results.hpp"
#include "support/emit_recorder.hpp"
#include "util/settings.hpp"

namespace app_companion_home_test {

using companion_test::CompanionMeetTest;
using Json = nlohmann::ordered_json;

// The athlete's phone, bound to lifter c1, is the default caller; patch and ask use it unless
// another token is given, and resolve plays the secretary's part at the desk. Most tests change
// the meet through locked or a route, then compare the answer with the stored state and with the
// recorded Socket.IO events. Those events pile up from set-up onwards, so a test that counts them
// clears the recorder just before the step it measures.
class PhoneHome : public CompanionMeetTest {
 protected:
  void SetUp() override {
    CompanionMeetTest::SetUp();
    athlete_ = pair("declaration", "c1", "device-phone-athlete");
    recorder_ = std::make_unique<core_test::EmitRecorder>(server_->runtime().socketio());
  }
  void TearDown() override {
    // The recorder was built on the server's Socket.IO object, so it is released while the server
    // still exists.
    recorder_.reset();
    CompanionMeetTest::TearDown();
  }
  // The body is parsed whatever the status, so the same helper also reads the error text of a
  // refused home.
  Json home(const std::string& token, int want = 200) {
    auto answer = call("GET", "/api/companion/me", Json(), "", token);
    EXPECT_EQ(answer.status, want) << answer.body;
    return Json::parse(answer.body);
  }
  web::testing::ClientResponse patch(const Json& body, const std::string& token = "") {
    return call("PATCH", "/api/companion/me", body, "", token.empty() ? athlete_ : token);
  }
  web::testing::ClientResponse ask(const Json& body, const std::string& token = "") {
    return call("POST", "/api/companion/me/action-request", body, "", token.empty() ? athlete_ : token);
  }
  // Sent as the secretary's account without any phone token, since a request is settled at the
  // desk and not from the athlete's phone.
  web::testing::ClientResponse resolve(const std::string& id, const Json& body) {
    return call("PATCH", "/api/companion/action-requests/" + id, body, "secretary");
  }
  // Returns a copy taken at the time of the call. A test that wants to see a later change has to
  // call it again.
  core::Competitor lifter(const std::string& id) {
    return locked([&](core::State& s) { return s.COMPETITORS.at(id); });
  }
  std::vector<Json> emitted(const std::string& event) { return recorder_->payloads(event); }

  std::string athlete_;
  std::unique_ptr<core_test::EmitRecorder> recorder_;
};

// ---- the home ------------------------------------------------------------------------------

TEST_F(PhoneHome, HomeByRoleWithMaskedLightsAndNoStore) {
  // The two lights differ and the middle slot is empty, so the check below can tell masking of the
  // value from masking of the slot.
  locked([](core::State& s) {
    s.COMPETITORS.at("c1").decision_row(core::Lift::squat, 1) = core::DecisionRow{std::string("good"), std::nullopt,
                                                                                   std::string("red")};
    return 0;
  });
  // The call is made directly because home returns only the body, and the Cache-Control header is
  // needed as well.
  auto raw = call("GET", "/api/companion/me", Json(), "", athlete_);
  ASSERT_EQ(raw.status, 200) << raw.body;
  EXPECT_EQ(raw.headers.get("Cache-Control").value_or(""), "no-store");
  const Json me = Json::parse(raw.body);
  // Parsing into ordered_json keeps the order of the keys as sent, so this comparison fixes their
  // order and also fails on any extra key.
  std::vector<std::string> keys;
  for (auto it = me.begin(); it != me.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"device", "competition", "competition_flow", "capabilities", "messages",
                                            "event_history", "allowed_message_recipients", "athlete"}));
  EXPECT_FALSE(me["device"].contains("token_id"));
  const Json& card = me["athlete"];
  EXPECT_EQ(card["id"], "c1");
  // Good and red both read as "submitted", so the athlete learns that a light was given but not
  // which one; the undecided slot stays null. Attempt 1 is at index 0.
  EXPECT_EQ(card["decisions"]["squat"][0], Json::array({"submitted", nullptr, "submitted"}));
  // Presence is checked before the value, because indexing a const Json object with a missing key
  // is undefined. The key must be there even when no window is open.
  EXPECT_TRUE(card.contains("declaration_window"));
  EXPECT_TRUE(card["declaration_window"].is_null());
  EXPECT_TRUE(card.contains("third_attempt_tactics"));
  EXPECT_EQ(card["group"]["id"], "G");
  EXPECT_TRUE(card["replay_clips"].empty());

  // The role decides which section is added: the referee gets official, the athlete gets athlete,
  // and the speaker gets neither.
  const Json referee = home(pair("judge_main", "1", "device-phone-main"));
  EXPECT_FALSE(referee.contains("athlete"));
  EXPECT_TRUE(referee.contains("official"));
  const Json speaker = home(pair("speaker", "", "device-phone-speaker"));
  EXPECT_FALSE(speaker.contains("athlete"));
  EXPECT_FALSE(speaker.contains("official"));

  EXPECT_EQ(call("GET", "/api/companion/me", Json(), "", "not-a-token").status, 401);
  // The lifter is removed while the phone stays paired. The token is still accepted, so the answer
  // is 404 for the missing lifter and not 401.
  locked([](core::State& s) { return s.COMPETITORS.erase("c1"); });
  EXPECT_EQ(home(athlete_, 404)["error"], "Paritettua kilpailijaa ei löytynyt.");
}

// The athlete's own events are found in the tail however it changes, saved or
// not: appended (also another lifter's and a padded id), or replaced whole;
// its result row is the lifter's row of the results, and the answer is
// written as any JSON answer is.
TEST_F(PhoneHome, TheHomeFollowsTheEventTailAndTheResults) {
  const auto ids_of = [](const Json& events) {
    std::vector<std::string> ids;
    for (const Json& event : events) ids.push_back(event["id"]);
    return ids;
  };
  // Works out the expected ids by scanning the whole history afresh, so the home's answer is
  // compared with the plain rule: the trimmed competitor id is c1. An empty type accepts every
  // event type.
  const auto tail_ids = [&](const std::string& event_type) {
    return locked([&](core::State& s) {
      std::vector<std::string> ids;
      for (const Json& event : s.COMPETITION_EVENT_HISTORY) {
        const bool own = util::trim_blanks(core::json_field_text(event, "competitor_id")) == "c1";
        if (own && (event_type.empty() || event["event_type"] == event_type)) ids.push_back(event["id"]);
      }
      return ids;
    });
  };
  const auto event_for = [](const std::string& id, const std::string& lifter) {
    return Json{{"id", id}, {"event_type", "athlete_action_request"}, {"competitor_id", lifter}, {"status", "pending"}};
  };
  // Compares the home with the current state after each step, so it is called again after every
  // kind of change. A failed ASSERT leaves only this lambda, which is why the step name goes into
  // the messages.
  const auto check = [&](const char* step) {
    auto raw = call("GET", "/api/companion/me", Json(), "", athlete_);
    ASSERT_EQ(raw.status, 200) << step << raw.body;
    const Json me = Json::parse(raw.body);
    // The body has to match byte for byte: compact JSON, invalid UTF-8 replaced, and one newline
    // at the end.
    EXPECT_EQ(raw.body, me.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n") << step;
    EXPECT_EQ(ids_of(me["athlete"]["action_requests"]), tail_ids("athlete_action_request")) << step;
    EXPECT_EQ(ids_of(me["event_history"]), tail_ids("")) << step;
    // The expected row is built inside locked, as the function's name asks, and must equal the row
    // the phone was given.
    EXPECT_EQ(me["athlete"]["result"], locked([](core::State&) { return results::results_row_locked("c1"); }))
        << step;
  };

  ASSERT_EQ(ask({{"action", "skip_attempt"}, {"lift_type", "squat"}, {"attempt", 2}}).status, 201);
  check("asked");
  // Makes sure there is one request to find; otherwise the comparisons could pass on two empty
  // lists.
  ASSERT_EQ(tail_ids("athlete_action_request").size(), 1u);
  locked([&](core::State&) {
    // Thirty fillers and one request by c2 now follow the athlete's own event. None of this may
    // change which requests the home lists as c1's.
    for (int i = 0; i < 30; ++i) core::append_competition_audit_event("filler", "täyte");
    core::persist_competition_event(event_for("other-lifter", "c2"));
    return 0;
  });
  check("others appended");
  // The stored id has blanks around it, " c1 ", and must still count as the athlete's own, which
  // takes the number of requests from one to two.
  locked([&](core::State&) { return core::persist_competition_event(event_for("padded", " c1 ")); });
  check("own appended unsaved");
  EXPECT_EQ(tail_ids("athlete_action_request").size(), 2u);
  locked([&](core::State& s) {
    // The history shrinks to two events with new ids. An answer that only looked for events added
    // since the last request would still list the old ones.
    s.COMPETITION_EVENT_HISTORY = core::JsonList{event_for("only", "c1"), event_for("theirs", "c2")};
    return 0;
  });
  check("tail replaced");
  EXPECT_EQ(tail_ids("athlete_action_request"), std::vector<std::string>{"only"});
  // A new body weight goes in through the admin's route without touching the requests, so this
  // step is about the result row following the lifter.
  ASSERT_EQ(call("PATCH", "/api/competitor/c1", {{"body_weight", 81.5}}, "admin").status, 200);
  check("lifter changed");
}

// ---- the athlete's settings ------------------------------------------------------------------

TEST_F(PhoneHome, SettingsAreCheckedWhollyBeforeAnyChange) {
  // These two values serve both halves of the test: the refused changes must leave them alone, and
  // the accepted one later keeps the music but clears the rack.
  locked([](core::State& s) {
    auto& c = s.COMPETITORS.at("c1");
    c.music_preferences.squat = "Eye of the Tiger";
    c.squat_rack = 9;
    return 0;
  });
  // Read after the direct change above, so any difference found later comes from the phone's
  // requests.
  const std::string before = state_file_text();
  struct Case {
    Json body;
    std::string error_part;
  };
  // The second row pairs a refused block height with an acceptable music wish. The wish must not
  // be kept either, which is what the check of the general music after the loop looks at.
  const std::vector<Case> refused{
      {{{"setup", {{"squat_rack", "0"}}}}, "Kyykkyteline"},
      {{{"setup", {{"bench_blocks_cm", 7}}}, {"music_preferences", {{"general", "x"}}}}, "Jalkakorokkeet"},
      {{{"setup", {{"squat_rack_mode", "sideways"}}}}, "Virheellinen kyykkytelineen tila."},
      {{{"music_preferences", "loud"}}, "music_preferences pitää olla objekti."},
      {{{"setup", Json::array()}}, "setup pitää olla objekti."},
  };
  for (const Case& c : refused) {
    auto answer = patch(c.body);
    EXPECT_EQ(answer.status, 400) << c.body.dump();
    EXPECT_NE(Json::parse(answer.body)["error"].get<std::string>().find(c.error_part), std::string::npos)
        << answer.body;
  }
  // Unchanged text shows that no refused request was saved; the next line checks the lifter in
  // memory, where a half-applied change could sit unsaved.
  EXPECT_EQ(state_file_text(), before);
  EXPECT_EQ(lifter("c1").music_preferences.general, "");

  // The setting itself is not at fault here; the speaker's role is refused with 403, unlike the
  // 400 of a bad value.
  auto speaker = patch({{"setup", {{"squat_rack", 5}}}}, pair("speaker", "", "device-phone-speaker"));
  EXPECT_EQ(speaker.status, 403);
  EXPECT_EQ(Json::parse(speaker.body)["error"], "Tämä laiterooli ei voi muokata kilpailijatietoja.");

  // An empty wish never clears a stored one; keys other than the four go.
  auto kept = patch({{"music_preferences", {{"squat", ""}, {"bench", "  Thunderstruck "}, {"extra", "x"}}},
                     {"setup", {{"squat_rack", ""}, {"squat_rack_mode", "left_in"}, {"bench_handoff", true}}}});
  ASSERT_EQ(kept.status, 200) << kept.body;
  const Json answer = Json::parse(kept.body);
  EXPECT_EQ(answer["message"], "Kilpailijan Companion-tiedot tallennettu.");
  // The empty squat wish keeps the stored song, the bench wish loses its outer blanks, and the key
  // "extra" is gone.
  EXPECT_EQ(answer["music_preferences"],
            Json({{"general", ""}, {"squat", "Eye of the Tiger"}, {"bench", "Thunderstruck"}, {"deadlift", ""}}));
  // Empty text means the opposite for the rack: it clears the stored 9, and the lifter checked
  // below has no rack height left.
  EXPECT_TRUE(answer["setup"]["squat_rack"].is_null());
  EXPECT_EQ(answer["setup"]["squat_rack_mode"], "left_in");
  EXPECT_EQ(answer["setup"]["bench_handoff"], true);
  EXPECT_FALSE(lifter("c1").squat_rack.has_value());

  // Cleared so that the events of the accepted change above are not counted with those of the
  // empty one.
  recorder_->clear();
  ASSERT_EQ(patch(Json::object()).status, 200);
  const auto updates = emitted("competitor_companion_updated");
  ASSERT_EQ(updates.size(), 1u);
  // A request with nothing in it still succeeds and sends one update with an empty list of
  // changes, but the general competitors_updated event stays out.
  EXPECT_EQ(updates[0]["changed_fields"], Json::array());
  EXPECT_TRUE(emitted("competitors_updated").empty());
}

// ---- requests ------------------------------------------------------------------------------------

TEST_F(PhoneHome, PassRequestOnceThenApprovedOnThePlatform) {
  auto first = ask({{"action", "skip_attempt"}, {"note", "  selkä \n kipeä "}});
  ASSERT_EQ(first.status, 201) << first.body;
  const Json created = Json::parse(first.body);
  EXPECT_EQ(created["message"], "Pyyntö lähetettiin kilpailusihteerin vahvistettavaksi.");
  const Json request = created["request"];
  // The request named no lift or attempt, so both were filled in from the meet: squat, attempt 1.
  // The line break and the extra blanks in the note became single spaces.
  EXPECT_EQ(request["lift_type"], "squat");
  EXPECT_EQ(request["attempt"], 1);
  EXPECT_EQ(request["note"], "selkä kipeä");
  EXPECT_EQ(request["status"], "pending");

  // The repeated request has no note and is still the same one: action, lift and attempt match
  // while the first is pending.
  auto again = ask({{"action", "skip_attempt"}});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(Json::parse(again.body)["error"], "Sama pyyntö odottaa jo kilpailusihteerin käsittelyä.");
  auto unknown = ask({{"action", "foo"}});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(Json::parse(unknown.body)["error"], "Tuntematon kilpailijapyyntö.");
  auto speaker = ask({{"action", "skip_attempt"}}, pair("speaker", "", "device-phone-speaker"));
  EXPECT_EQ(speaker.status, 403);
  EXPECT_EQ(Json::parse(speaker.body)["error"], "Tämä laiterooli ei voi lähettää kilpailijapyyntöjä.");

  // The officials read the request on the board.
  const Json board = locked([](core::State& s) { return Json(s.COMPANION_MESSAGES.back()); });
  EXPECT_EQ(board["body"], "Etu Suku-c1 pyytää jättämään väliin noston Kyykky, yritys 1. Lisätieto: selkä kipeä");
  EXPECT_EQ(board["recipient_scope"], "officials");

  const std::string id = request["id"];
  // An unknown resolution is refused and leaves the request pending, as the later approval of the
  // same id shows.
  auto bad = resolve(id, {{"resolution", "x"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Json::parse(bad.body)["error"], "Valitse hyväksyminen tai hylkääminen.");
  EXPECT_EQ(call("PATCH", "/api/companion/action-requests/" + id, {{"resolution", "approved"}}, "speaker").status, 403);

  recorder_->clear();
  auto approved = resolve(id, {{"resolution", "approved"}});
  ASSERT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(Json::parse(approved.body)["message"], "Kilpailijapyyntö hyväksyttiin.");
  core::Competitor c1 = lifter("c1");
  // An approved pass is stored as three red lights plus a skipped flag, and the flag is what sets
  // it apart from a failed lift.
  EXPECT_EQ(c1.decision_row(core::Lift::squat, 1),
            (core::DecisionRow{std::string("red"), std::string("red"), std::string("red")}));
  // Both indexes count from zero, so [0][0] is squat attempt 1, the attempt that decision_row
  // takes as number 1.
  EXPECT_TRUE(c1.skipped_attempts[0][0]);
  const auto results = emitted("attempt_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["skipped"], true);
  EXPECT_EQ(results[0]["athlete_request"], true);
  // The window of the next attempt: 60 s, the passed weight as its default.
  const Json window = home(athlete_)["athlete"]["declaration_window"];
  ASSERT_TRUE(window.is_object()) << window.dump();
  EXPECT_EQ(window["lift_type"], "squat");
  // The countdown runs on real time, so the check allows a range: at most the full 60 seconds, and
  // more than 50 so that a slow run still passes.
  EXPECT_LE(window["remaining_seconds"].get<int>(), 60);
  EXPECT_GT(window["remaining_seconds"].get<int>(), 50);
  EXPECT_EQ(window["suggested_weight"].get<double>(), 100.0);

  // The second answer is the opposite one, and the request that comes back with the 409 still says
  // "approved": the first decision stands.
  auto twice = resolve(id, {{"resolution", "declined"}});
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(Json::parse(twice.body)["error"], "Kilpailijapyyntö on jo käsitelty.");
  EXPECT_EQ(Json::parse(twice.body)["request"]["status"], "approved");
}

TEST_F(PhoneHome, DeclinedPassAnswersTheAthleteAndPendingOnesOutliveTheTail) {
  auto created = ask({{"action", "skip_attempt"}, {"lift_type", "squat"}, {"attempt", 2}});
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = Json::parse(created.body)["request"]["id"];
  // Many later events do not push the pending request out of the tail.
  locked([](core::State&) {
    // With 700 later events the request is far from the end of the history. The secretary must
    // still be able to settle it by its id.
    for (int i = 0; i < 700; ++i) core::append_competition_audit_event("filler", "täyte");
    return 0;
  });
  const std::string before = state_file_text();
  auto declined = resolve(id, {{"resolution", "declined"}, {"reason", "Ei  perusteita"}});
  ASSERT_EQ(declined.status, 200) << declined.body;
  // A default DecisionRow has three empty slots, so declining leaves attempt 2 as open as it was.
  EXPECT_EQ(lifter("c1").decision_row(core::Lift::squat, 2), core::DecisionRow{});
  const Json me = home(athlete_);
  // Asserted before the last message is taken, since back on an empty array is undefined.
  ASSERT_FALSE(me["messages"].empty()) << me.dump();
  const Json& last = me["messages"].back();
  EXPECT_EQ(last["body"], "Pyyntö (noston Kyykky, yritys 2, väliin jättäminen) hylättiin. Peruste: Ei perusteita");
  EXPECT_EQ(Json::parse(declined.body)["request"]["status"], "declined");
  EXPECT_EQ(Json::parse(declined.body)["request"]["resolution_reason"], "Ei perusteita");
  // The text was read just before the answer, after the fillers, so the difference shows that
  // settling the request was saved to the file.
  EXPECT_NE(state_file_text(), before);
}

TEST_F(PhoneHome, WithdrawalOnThePlatformEndsTheAttempt) {
  auto created = ask({{"action", "withdraw_competition"}});
  ASSERT_EQ(created.status, 201) << created.body;
  // A withdrawal concerns the whole competition and not one attempt, so the attempt is stored as
  // 0, below the first real number.
  EXPECT_EQ(Json::parse(created.body)["request"]["attempt"], 0);
  recorder_->clear();
  ASSERT_EQ(resolve(Json::parse(created.body)["request"]["id"], {{"resolution", "approved"}}).status, 200);
  core::Competitor c1 = lifter("c1");
  EXPECT_TRUE(c1.withdrawn);
  // The lifter was on the platform with squat attempt 1, so approving the withdrawal also closes
  // that attempt as skipped and sends its result.
  EXPECT_TRUE(c1.skipped_attempts[0][0]);
  const auto results = emitted("attempt_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["withdrawn"], true);

  // A pass of an attempt that already has a light is refused.
  const std::string other = pair("declaration", "c2", "device-phone-athlete2");
  // One light out of three is enough for the attempt to count as decided. Lifter c2 is used
  // because c1 has just withdrawn.
  locked([](core::State& s) {
    s.COMPETITORS.at("c2").decision_row(core::Lift::squat, 1)[0] = std::string("good");
    return 0;
  });
  auto decided = ask({{"action", "skip_attempt"}, {"lift_type", "squat"}, {"attempt", 1}}, other);
  EXPECT_EQ(decided.status, 409);
  EXPECT_EQ(Json::parse(decided.body)["error"], "Tämä yritys on jo ratkaistu.");
}

}  // namespace app_companion_home_test
