// The officials' phones through the served routes, over a whole meet (flow,
// refereeing and companion together): referee and developer lights on the
// live attempt, the official panel and its masking, the light
// history, the manager phones' device list and move, and relay events that
// follow the save they announce.
#include <cerrno>
#include <system_error>

#include "companion_meet_fixture.hpp"
#include "refereeing/companion_officials.hpp"
#include "util/atomic_file.hpp"

namespace app_companion_officials_test {

using companion_test::CompanionMeetTest;
using Json = nlohmann::ordered_json;

// Every test starts with a full set of referee phones, one for each place in the row of lights. A
// row is ordered left, main, right, so the main referee has slot 1 and the left one slot 0.
class OfficialPhones : public CompanionMeetTest {
 protected:
  // The base set-up comes first, because the pairings are made in the meet it prepares.
  void SetUp() override {
    CompanionMeetTest::SetUp();
    main_ = pair("judge_main", "1", "device-phone-main");
    left_ = pair("judge_left", "2", "device-phone-left");
    right_ = pair("judge_right", "3", "device-phone-right");
  }
  // Only the token says which referee is speaking; the body carries the light and, if wanted, the
  // attempt the phone believes is live.
  web::testing::ClientResponse light(const std::string& token, const Json& body) {
    return call("POST", "/api/companion/me/judge-decision", body, "", token);
  }
  // For answers that carry the "official" panel. Refusals are checked through their error text
  // instead.
  Json panel_of(const web::testing::ClientResponse& answer) { return Json::parse(answer.body)["official"]; }

  // Bearer tokens of the three phones, new for each test.
  std::string main_, left_, right_;
};

// Goes from accepted lights to refused ones. The accepted lights come first so that the refusals
// have a saved state that they must leave as it was.
TEST_F(OfficialPhones, RefereeLightsTheLiveAttemptAndRefusalsChangeNothing) {
  // Without attempt details, the light goes to whichever attempt is live.
  auto first = light(main_, {{"decision", "good"}});
  ASSERT_EQ(first.status, 200) << first.body;
  Json answer = Json::parse(first.body);
  EXPECT_EQ(answer["message"], "Tuomio tallennettu.");
  EXPECT_EQ(answer["ok"], true);
  // False for a first light; it turns true only when the referee replaces a light already given,
  // as the next request does.
  EXPECT_EQ(answer["changed"], false);
  EXPECT_EQ(answer["official"]["judge_slot"], 1);
  // These fields guard against a stale screen: they name the live attempt and so change nothing,
  // while the cases below show each of them refused when it differs.
  auto changed = light(main_, {{"decision", "red"}, {"competitor_id", "c1"}, {"lift_type", "squat"}, {"attempt", 1}});
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(Json::parse(changed.body)["message"], "Tuomio muutettu.");
  EXPECT_EQ(Json::parse(changed.body)["changed"], true);
  // The audit names the phone's referee.
  const Json audit = locked([](core::State& s) {
    Json last;
    for (const Json& event : s.COMPETITION_EVENT_HISTORY) {
      // Each match overwrites the last one, so the loop ends with the newest decision, the red
      // one. The default value covers events without a type.
      if (event.value("event_type", "") == "judge_decision") last = event;
    }
    return last;
  });
  EXPECT_EQ(audit["decision"], "red");
  EXPECT_EQ(audit["actor"]["kind"], "device");
  EXPECT_EQ(audit["actor"]["name"], "Aino Aalto");
  EXPECT_EQ(audit["actor"]["device_id"], "device-phone-main");

  const std::string speaker = pair("speaker", "", "device-phone-speaker");
  struct Case {
    std::string name;
    std::string token;
    Json body;
    int status;
    std::string error;
  };
  // The attempt must match exactly, without conversion. 1.5 cut to a whole number would be 1, and
  // 18446744073709551617 is 2^64 + 1, which wraps to 1 in 64 bits; either would then pass for the
  // live first attempt.
  const std::vector<Case> cases{
      {"older attempt", main_, {{"decision", "good"}, {"attempt", 2}}, 409,
       "Aktiivinen yritys vaihtui. Paivita nakyma ennen tuomiota."},
      {"fraction", main_, {{"decision", "good"}, {"attempt", 1.5}}, 409,
       "Aktiivinen yritys vaihtui. Paivita nakyma ennen tuomiota."},
      {"beyond 64 bits", main_, {{"decision", "good"}, {"attempt", "18446744073709551617"}}, 409,
       "Aktiivinen yritys vaihtui. Paivita nakyma ennen tuomiota."},
      {"other lifter", main_, {{"decision", "good"}, {"competitor_id", "c2"}}, 409,
       "Aktiivinen nostaja vaihtui. Paivita nakyma ennen tuomiota."},
      {"other lift", main_, {{"decision", "good"}, {"lift_type", "bench"}}, 409,
       "Aktiivinen laji vaihtui. Paivita nakyma ennen tuomiota."},
      {"no light", main_, {{"decision", "maybe"}}, 400, "Virheellinen tuomaripaatos."},
      {"speaker phone", speaker, {{"decision", "good"}}, 403, "Tama laite ei ole tuomarilaitteena."},
      {"not a bearer", "Token abc", {{"decision", "good"}}, 401, "Laitevaltuutus puuttuu."},
  };
  // Comparing the whole file text catches any change a refusal might save, including an added
  // history event.
  const std::string before = state_file_text();
  for (const Case& c : cases) {
    auto refused = light(c.token, c.body);
    EXPECT_EQ(refused.status, c.status) << c.name << ": " << refused.body;
    EXPECT_EQ(Json::parse(refused.body)["error"], c.error) << c.name;
  }
  EXPECT_EQ(state_file_text(), before);

  // Clears the active lifter directly in memory; the comma gives the lambda a value to return.
  locked([](core::State& s) { return s.ACTIVE_LIFTER_ID.reset(), 0; });
  auto nobody = light(left_, {{"decision", "good"}});
  EXPECT_EQ(nobody.status, 409);
  EXPECT_EQ(Json::parse(nobody.body)["error"], "Aktiivista nostajaa ei ole valittu.");
}

// The lights go in one at a time, and after each the panel is read from the answer to the phone
// that gave it. That shows the same row through different eyes.
TEST_F(OfficialPhones, PanelMasksOthersLightsUntilTheRowIsComplete) {
  const std::string jury = pair("jury", "4", "device-phone-jury");
  auto first = light(main_, {{"decision", "good"}});
  ASSERT_EQ(first.status, 200);
  Json panel = panel_of(first);
  EXPECT_EQ(panel["role"], "judge_main");
  EXPECT_EQ(panel["role_label"], "Päätuomari");
  EXPECT_EQ(panel["subject"], (Json{{"id", "1"}, {"name", "Aino Aalto"}, {"level", "III"}, {"club", "Seura"}}));
  // The main referee's own light stands in the middle and is readable; null marks a referee who
  // has not answered.
  EXPECT_EQ(panel["active_lift"]["decisions"], (Json{nullptr, "good", nullptr}));
  auto second = light(left_, {{"decision", "red"}});
  panel = panel_of(second);
  // This is the left phone's panel: its own red is readable, the main referee's good is shown only
  // as "submitted", and the right one is still missing. A masked light tells that it was given,
  // not what it was.
  EXPECT_EQ(panel["active_lift"]["decisions"], (Json{"red", "submitted", nullptr}));
  EXPECT_EQ(panel["active_lift"]["decisions_revealed"], false);
  EXPECT_EQ(panel["active_lift"]["submitted_count"], 2);
  EXPECT_EQ(panel["jury_status"], nullptr);
  EXPECT_EQ(panel["jury_review"], nullptr);
  EXPECT_EQ(panel["coordination"], Json::array());
  EXPECT_EQ(panel["capabilities"]["confirm_attempt_time_expiry"], true);
  EXPECT_EQ(panel["capabilities"]["mark_attempt_started_in_time"], false);
  EXPECT_EQ(panel["capabilities"]["unrestricted_access"], false);
  // The jury has no own slot: every given light is masked. The developer sees them as stored.
  const Json jury_panel = refereeing::companion_official_payload(Json{{"role", "jury"}, {"subject_id", "4"}});
  EXPECT_EQ(jury_panel["judge_slot"], nullptr);
  EXPECT_EQ(jury_panel["active_lift"]["decisions"], (Json{"submitted", "submitted", nullptr}));
  EXPECT_EQ(jury_panel["capabilities"]["confirm_attempt_time_expiry"], false);
  const Json developer_panel = refereeing::companion_official_payload(Json{{"role", "developer"}});
  EXPECT_EQ(developer_panel["active_lift"]["decisions"], (Json{"red", "good", nullptr}));
  EXPECT_EQ(developer_panel["assignments"], Json::array());

  // The third light completes the row, and the same answer reveals all lights, finalizes the
  // result and reports the row as locked.
  auto third = light(right_, {{"decision", "good"}});
  panel = panel_of(third);
  EXPECT_EQ(panel["active_lift"]["decisions"], (Json{"red", "good", "good"}));
  EXPECT_EQ(panel["active_lift"]["decisions_revealed"], true);
  EXPECT_EQ(Json::parse(third.body)["finalize_result"]["completed"], true);
  EXPECT_EQ(Json::parse(third.body)["locked"], true);

  // A jury phone has no slot of its own and no light rights.
  auto jury_light = light(jury, {{"decision", "good"}});
  EXPECT_EQ(jury_light.status, 403);
  const std::string developer = pair("developer", "", "device-phone-dev");
  // A developer has no slot of its own, so the request must name one. Slot 1 is the main
  // referee's.
  auto corrected = call("POST", "/api/companion/me/developer-judge-decision",
                        {{"decision", "red"}, {"judge_slot", 1}}, "", developer);
  ASSERT_EQ(corrected.status, 200) << corrected.body;
  panel = panel_of(corrected);
  EXPECT_EQ(panel["role"], "developer");
  EXPECT_EQ(panel["judge_slot"], nullptr);
  // Names no flags, so a capability added later must also be true for the developer.
  for (auto& [flag, value] : panel["capabilities"].items()) EXPECT_EQ(value, true) << flag;
  // Three referee lights and one correction. The correction adds an entry and does not replace
  // one, and the jury's refused light is not counted.
  EXPECT_EQ(panel["judge_history_count"], 4);
}

TEST_F(OfficialPhones, DeveloperCorrectsALockedRowAndOnlyTheDeveloperMayReadTheHistory) {
  // Three good lights complete and lock the row that the rest of the test works on.
  for (const std::string* token : {&main_, &left_, &right_}) ASSERT_EQ(light(*token, {{"decision", "good"}}).status, 200);
  // The decided lifter is put back on the platform.
  ASSERT_EQ(call("POST", "/api/secretary/set_active_lifter", {{"competitor_id", "c1"}}, "secretary").status, 200);
  // Sets the lifter in memory as well, so that the next light surely meets c1's finished row.
  locked([](core::State& s) { return s.ACTIVE_LIFTER_ID = "c1", 0; });
  auto locked_light = light(left_, {{"decision", "red"}});
  EXPECT_EQ(locked_light.status, 409);
  EXPECT_EQ(Json::parse(locked_light.body)["error"], "Kaikki tuomiot on annettu ja tulos on lukittu.");
  // A stale attempt is also answered with 409, so this flag is what sets a locked row apart.
  EXPECT_EQ(Json::parse(locked_light.body)["locked"], true);

  // Slot 1 is this phone's own light, and even so the developer route refuses a referee.
  auto from_referee = call("POST", "/api/companion/me/developer-judge-decision", {{"decision", "red"}, {"judge_slot", 1}},
                           "", main_);
  EXPECT_EQ(from_referee.status, 403);
  EXPECT_EQ(Json::parse(from_referee.body)["error"], "Tämä toiminto vaatii kehittäjälaitteen valtuutuksen.");

  const std::string developer = pair("developer", "", "device-phone-dev");
  // 9223372036854775808.0 is 2^63, one more than a signed 64-bit integer can hold. Converting such
  // a value is undefined in C++, so the range has to be checked first; the expected answer is an
  // ordinary 400.
  auto bad_slot = call("POST", "/api/companion/me/developer-judge-decision",
                       {{"decision", "red"}, {"judge_slot", 9223372036854775808.0}}, "", developer);
  EXPECT_EQ(bad_slot.status, 400);
  EXPECT_EQ(Json::parse(bad_slot.body)["error"], "Virheellinen tuomarislotti.");
  auto corrected = call("POST", "/api/companion/me/developer-judge-decision", {{"decision", "red"}, {"judge_slot", 1}},
                        "", developer);
  ASSERT_EQ(corrected.status, 200) << corrected.body;
  const Json answer = Json::parse(corrected.body);
  EXPECT_EQ(answer["message"], "Lukittu tuomio korjattiin ja kirjattiin audit-lokiin.");
  EXPECT_EQ(answer["override"], true);
  EXPECT_EQ(answer["finalize_result"]["corrected"], true);

  auto refused = call("GET", "/api/companion/me/judge-history", nullptr, "", main_);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(Json::parse(refused.body)["error"], "Tuomiohistorian tarkastelu vaatii kehittäjälaitteen valtuutuksen.");
  // Four entries exist, three lights and the correction. The limit keeps the newest two with the
  // latest last, so the correction is at the back, while total_count still tells the full number.
  auto history = call("GET", "/api/companion/me/judge-history?limit=2", nullptr, "", developer);
  ASSERT_EQ(history.status, 200);
  EXPECT_EQ(history.headers.get("Cache-Control").value_or(""), "no-store");
  const Json rows = Json::parse(history.body);
  EXPECT_EQ(rows["total_count"], 4);
  EXPECT_EQ(rows["returned_count"], 2);
  EXPECT_EQ(rows["events"].back()["override"], true);
  // Zero, text, an overflowing number and a fraction are not errors here. They fall back to a
  // default that is large enough for all four entries.
  for (const char* limit : {"0", "abc", "99999999999999999999", "1.5"}) {
    const Json all = Json::parse(call("GET", std::string("/api/companion/me/judge-history?limit=") + limit, nullptr, "",
                                      developer).body);
    EXPECT_EQ(all["returned_count"], 4) << limit;
  }
}

// First the rights and the list, then refused moves, then one real move followed through tokens
// and relay events.
TEST_F(OfficialPhones, ManagerPhonesListAndMoveJudgeAndJuryPhones) {
  // Points the relay at a local port where nothing is expected to answer, so the list has to work
  // without it.
  core::set_mobile_relay_config(core::MobileRelayConfig{"http://127.0.0.1:1", "http://127.0.0.1:5000", "s", 0.5});
  const std::string speaker = pair("speaker", "", "device-phone-speaker");
  // A second left phone, bound to judge 5. The move further down gives that judge to another phone
  // and so takes this one's binding.
  const std::string spare = pair("judge_left", "5", "device-phone-spare");
  auto refused = call("GET", "/api/companion/me/official-devices", nullptr, "", left_);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(Json::parse(refused.body)["error"], "Laitteella ei ole tuomarilaitteiden hallintaoikeutta.");

  // The head referee's judge has a judge_admin account: a manager phone.
  auto listed = call("GET", "/api/companion/me/official-devices", nullptr, "", main_);
  ASSERT_EQ(listed.status, 200) << listed.body;
  const Json list = Json::parse(listed.body);
  // An unreachable relay does not fail the request. The error is reported beside the list, and
  // each device counts as offline.
  EXPECT_FALSE(list["relay_error"].get<std::string>().empty());
  // The three referee phones and the spare one.
  ASSERT_EQ(list["devices"].size(), 4u);  // the speaker phone is not listed
  for (const Json& device : list["devices"]) EXPECT_EQ(device["online"], false);
  EXPECT_EQ(list["judges"].size(), 5u);  // active judges only

  struct Case {
    std::string device;
    Json body;
    int status;
    std::string error;
  };
  // A speaker phone and an unknown one get the same 404. An id starting with "join-" gets 409
  // although no such phone was paired here, so its form decides before any search. "short-id"
  // fails the check of the id's form, which "no-such-phone" passes. The subject "1.0" is not read
  // as judge 1.
  const std::vector<Case> cases{
      {"device-phone-speaker", {{"subject_id", "5"}}, 404, "Tuomari- tai jurylaitetta ei löytynyt."},
      {"no-such-phone", {{"subject_id", "5"}}, 404, "Tuomari- tai jurylaitetta ei löytynyt."},
      {"join-abcdefgh12", {{"subject_id", "5"}}, 409,
       "Liittymispöydällä myönnetty sidonta muutetaan peruuttamalla valtuutus ja liittämällä laite uudelleen."},
      {"device-phone-left", {{"subject_id", "6"}}, 400, "Valitse aktiivinen tuomari tai juryjäsen."},
      {"device-phone-left", {{"subject_id", "1.0"}}, 400, "Valitse aktiivinen tuomari tai juryjäsen."},
      {"short-id", {{"subject_id", "5"}}, 400, "Laitetunnus on virheellinen."},
  };
  // As with refused lights, none of the refused moves may change the saved state.
  const std::string before = state_file_text();
  for (const Case& c : cases) {
    auto answer = call("PATCH", "/api/companion/me/official-devices/" + c.device, c.body, "", main_);
    EXPECT_EQ(answer.status, c.status) << c.device << ": " << answer.body;
    EXPECT_EQ(Json::parse(answer.body)["error"], c.error) << c.device;
  }
  EXPECT_EQ(state_file_text(), before);

  // The left phone moves to judge 5, whose spare phone loses its binding.
  forget_sent();
  // The optional device_name renames the phone in the same request.
  auto moved = call("PATCH", "/api/companion/me/official-devices/device-phone-left",
                    {{"subject_id", "5"}, {"device_name", "Vasen puhelin"}}, "", main_);
  ASSERT_EQ(moved.status, 200) << moved.body;
  const Json answer = Json::parse(moved.body);
  EXPECT_EQ(answer["message"], "Laitteen käyttäjä päivitettiin.");
  // The role stays judge_left, as only the person behind the phone changes. The subject name comes
  // from judge 5's record.
  EXPECT_EQ(answer["device"], (Json{{"device_id", "device-phone-left"}, {"device_name", "Vasen puhelin"},
                                    {"role", "judge_left"}, {"role_label", "Vasen sivutuomari"},
                                    {"subject_id", "5"}, {"subject_name", "Kalle Koski"}}));
  // The manager must not receive the new token, since whoever holds it acts as that phone. It
  // travels only in the relay event read below.
  EXPECT_FALSE(answer.contains("device_token"));
  EXPECT_EQ(call("GET", "/api/companion/messages", nullptr, "", spare).status, 401);
  EXPECT_EQ(call("GET", "/api/companion/messages", nullptr, "", left_).status, 401);  // its old token is revoked
  const auto updated = sent_of("pairing_updated");
  ASSERT_EQ(updated.size(), 1u);
  // The event carries the new token, so the list must hold the moved phone and no other.
  EXPECT_EQ(updated[0].event.device_ids, std::vector<std::string>{"device-phone-left"});
  const std::string new_token = Json::parse(updated[0].event.payload)["deviceToken"];
  // Shows that the token from the event is valid and already stands for judge 5.
  auto with_new = light(new_token, {{"decision", "good"}});
  EXPECT_EQ(with_new.status, 200) << with_new.body;
  EXPECT_EQ(Json::parse(with_new.body)["official"]["subject"]["name"], "Kalle Koski");
  // at(0) throws if no such event was sent, where plain indexing would be undefined. The notice
  // goes only to the phone that lost its binding.
  EXPECT_EQ(sent_of("pairing_revoked").at(0).event.device_ids, std::vector<std::string>{"device-phone-spare"});
  (void)speaker;
}

// A relay event reaches the dispatcher only once the change it announces is
// in the state file; a change whose save fails sends none.
TEST_F(OfficialPhones, RelayEventsFollowTheirSaveAndAFailedSaveSendsNone) {
  // Makes deadlift the live lift; the observer below reads the lights of c1's first deadlift from
  // the file.
  locked([](core::State& s) { return s.CURRENT_LIFT_TYPE = "deadlift", 0; });
  // Runs for a relay event as it reaches the dispatcher, and what it returns is kept as that
  // event's note. It reads the file, not the state in memory, so an event sent before its save
  // would note the old row.
  observe([this](const core::RelayEvent&) {
    const Json file = Json::parse(state_file_text());
    for (const Json& c : file["competitors"]) {
      if (c.is_object() && c.value("id", "") == "c1") return c["decisions"]["deadlift"][0];
    }
    // A null note, if c1 is not in the file; it would fail the comparison below.
    return Json();
  });
  ASSERT_EQ(light(main_, {{"decision", "good"}}).status, 200);
  ASSERT_EQ(light(left_, {{"decision", "good"}}).status, 200);
  // Drops the events of the first two lights, so anything found after the failed save belongs to
  // the third.
  forget_sent();
  {
    util::AtomicWriteSeams seams;
    // Throws "no space left" just before file content is written, which imitates a full disk in
    // the middle of a save.
    seams.before_step = [](util::AtomicWriteStep step, const std::filesystem::path& target) {
      if (step == util::AtomicWriteStep::write_chunk) {
        throw std::system_error(ENOSPC, std::generic_category(), "write " + target.string());
      }
    };
    util::set_atomic_write_seams(seams);
    // An EXPECT, so that a wrong status does not end the test before the seams are put back.
    EXPECT_EQ(light(right_, {{"decision", "red"}}).status, 500);
    // Needed before the next light, whose save would otherwise fail in the same way.
    util::set_atomic_write_seams({});
  }
  EXPECT_TRUE(sent().empty());

  // The same light again. A complete row refuses further lights with 409, so success here also
  // requires that the failed try did not leave the row decided in memory.
  ASSERT_EQ(light(right_, {{"decision", "red"}}).status, 200);
  const auto all = sent();
  ASSERT_FALSE(all.empty());
  // Every event must find all three lights already in the file, whatever its type.
  for (const auto& s : all) EXPECT_EQ(s.note, (Json{"good", "good", "red"})) << s.event.event_type;
  // The completed row gives exactly one result card. Two good lights against one red make the
  // result good, and the card shows the whole row.
  const auto cards = sent_of("attempt_result_revealed");
  ASSERT_EQ(cards.size(), 1u);
  const Json card = Json::parse(cards[0].event.payload);
  EXPECT_EQ(card["liftLabel"], "Maastanosto");
  EXPECT_EQ(card["result"], "good");
  EXPECT_EQ(card["decisions"], (Json{"good", "good", "red"}));
}

}  // namespace app_companion_officials_test
