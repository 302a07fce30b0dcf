// The weigh-in reset: its checks as pure rules, and the route with its
// identity card, rollback, journal event and the restore at the next weigh-in.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/engine/engine.hpp"
#include "core/store/event_journal.hpp"
#include "core/store/state_file.hpp"
#include "preparation/weighin.hpp"
#include "preparation/weighin_reset.hpp"
#include "preparation/weighin_test_support.hpp"
#include "util/atomic_file.hpp"

namespace preparation_weighin_reset_test {

using core::Lift;
using weighin_test::Body;
using weighin_test::body_of;
using weighin_test::Desk;
using weighin_test::Json;
using weighin_test::registration;

// The reset compares the weigh-in the client saw with the stored one, and removes flow entries of
// one lifter. These are the two rules it needs: equality that ignores number type and key order,
// and ownership by key or by value.
TEST(WeighinResetRules, ValuesCompareByValueAndFlowEntriesBelongByKeyOrValue) {
  EXPECT_TRUE(preparation::json_equal_by_value(Json::parse(R"({"a":100,"b":{"c":[1,null]}})"),
                                               Json::parse(R"({"b":{"c":[1.0,null]},"a":100.0})")));
  // The number 1 and true stay different, and a missing key is not the same as a key holding null.
  EXPECT_FALSE(preparation::json_equal_by_value(Json::parse(R"({"a":1})"), Json::parse(R"({"a":true})")));
  EXPECT_FALSE(preparation::json_equal_by_value(Json::parse(R"({"a":1})"), Json::parse(R"({"a":1,"b":null})")));

  EXPECT_TRUE(preparation::flow_entry_belongs_to("c1", Json(), "c1"));
  EXPECT_TRUE(preparation::flow_entry_belongs_to("c1:squat:2", Json(), "c1"));
  // The id must be the whole key or be followed by a colon. A plain prefix match would let c1
  // claim the entries of c10.
  EXPECT_FALSE(preparation::flow_entry_belongs_to("c10:squat", Json(), "c1"));
  // When the key says nothing about the lifter, the competitor_id inside the value decides.
  EXPECT_TRUE(preparation::flow_entry_belongs_to("w7", Json{{"competitor_id", "c1"}}, "c1"));
  EXPECT_FALSE(preparation::flow_entry_belongs_to("w7", Json{{"competitor_id", "c2"}}, "c1"));
}

// Runs the check on a bare state with one trace of competition activity per case. An expected
// message that is empty means the reset is allowed, and the allowed cases mark the limits: another
// lifter's extra attempt, a waiting one, and an active lifter while the phase is still the
// weigh-in.
TEST(WeighinResetRules, DecidedAndActiveAttemptsRefuseTheReset) {
  const std::string decided = "Urheilijalla on kirjattu tuomio tai ratkaistu yritys. Punnitusta ei voi nollata.";
  const std::string extra = "Urheilijalla on ratkaistu lisäyritys.";
  const std::string jury = "Urheilijalla on juryn käsittelyssä oleva yritys.";
  const std::string active = "Urheilijalla on kutsuttu tai aktiivinen yritys. Punnitusta ei voi nollata.";
  const std::string platform = "Lavalla olevan urheilijan punnitusta ei voi nollata.";
  using Setup = std::function<void(core::State&, core::Competitor&)>;
  struct Case {
    std::string name;
    Setup setup;
    std::string message;  // empty: allowed
  };
  // Makes a setup that stores the given list as the extra attempts and leaves the competitor
  // alone.
  auto extras = [](Json list) { return [list](core::State& s, core::Competitor&) { s.COMPETITION_FLOW["extra_attempts"] = list; }; };
  // A single light, a jury mark or a skip flag is enough to count as decided, even with no full
  // decision. For extra attempts the result, the status or the lights of the original attempt can
  // each decide it. An entry that is not an object, like the 5 in one list, is passed over.
  const std::vector<Case> cases = {
      {"nothing", [](core::State&, core::Competitor&) {}, ""},
      {"one red light", [](core::State&, core::Competitor& c) { c.decision_row(Lift::bench, 2)[1] = "red"; }, decided},
      {"jury mark", [](core::State&, core::Competitor& c) { c.jury_marks[2][0] = "no_lift"; }, decided},
      {"skip flag", [](core::State&, core::Competitor& c) { c.skipped_attempts[0][2] = true; }, decided},
      {"decided extra", extras(Json::parse(R"([{"competitor_id":"c1","result":"good"}])")), extra},
      {"completed extra", extras(Json::parse(R"([{"competitor_id":"c1","status":"completed"}])")), extra},
      {"extra of a decided attempt",
       extras(Json::parse(R"([{"competitor_id":"c1","original_attempt":{"decisions":[null,"red",null]}}])")), extra},
      {"another lifter's extra", extras(Json::parse(R"([{"competitor_id":"c2","status":"done"}, 5])")), ""},
      {"waiting extra", extras(Json::parse(R"([{"competitor_id":"c1","status":"waiting","result":""}])")), ""},
      {"jury review",
       [](core::State& s, core::Competitor&) { s.COMPANION_JURY_REVIEWS["j1"] = Json{{"competitor_id", "c1"}}; }, jury},
      {"called attempt",
       [](core::State& s, core::Competitor&) { s.COMPETITION_FLOW["called_attempts"] = Json{{"c1:squat:1", true}}; },
       active},
      {"active extra", extras(Json::parse(R"([{"competitor_id":"c1","status":"active"}])")), active},
      {"extra of the break",
       [](core::State& s, core::Competitor&) {
         // This extra has no status of its own. It counts as active because the break context
         // names its id, x1.
         s.COMPETITION_FLOW["extra_attempts"] = Json::parse(R"([{"competitor_id":"c1","id":"x1"}])");
         s.COMPETITION_FLOW["break_context"] = Json{{"extra_attempt_id", "x1"}};
       },
       active},
      {"running clock",
       [](core::State& s, core::Competitor&) {
         // Being the active lifter does not refuse the reset by itself; the clock does. The same
         // id with a paused remainder gives the same refusal, and with the weigh-in phase and no
         // clock it is allowed.
         s.ACTIVE_LIFTER_ID = "c1";
         s.CURRENT_COUNTDOWN_END_TS = 1'800'000'060;
       },
       active},
      {"paused clock",
       [](core::State& s, core::Competitor&) {
         s.ACTIVE_LIFTER_ID = "c1";
         s.COUNTDOWN_PAUSED_REMAINING = 20;
       },
       active},
      {"declaration clock",
       [](core::State& s, core::Competitor&) { s.CURRENT_DECLARATION_COUNTDOWN = Json{{"competitor_id", "c1"}}; }, active},
      {"attempt time expiry",
       [](core::State& s, core::Competitor&) { s.COMPETITION_FLOW["attempt_time_expiry"] = Json{{"competitor_id", "c1"}}; },
       active},
      {"on the platform live",
       [](core::State& s, core::Competitor&) {
         // No clock is set here. The live phase together with the active id is enough, and it has
         // its own message.
         s.ACTIVE_LIFTER_ID = "c1";
         s.COMPETITION_FLOW["competition_phase"] = "competition_live";
       },
       platform},
      {"active lifter at weigh-in",
       [](core::State& s, core::Competitor&) {
         s.ACTIVE_LIFTER_ID = "c1";
         s.COMPETITION_FLOW["competition_phase"] = "weigh_in";
       },
       ""},
  };
  // A new state and competitor for each case keep one setup from leaking into the next.
  for (const auto& c : cases) {
    core::State s;
    core::Competitor competitor;
    competitor.id = "c1";
    c.setup(s, competitor);
    try {
      preparation::check_competitor_can_be_reset(s, competitor);
      // Reached when the check did not throw. A case that expects a refusal has a message, so it
      // fails here instead of passing unnoticed.
      EXPECT_EQ(c.message, "") << c.name;
    } catch (const preparation::ResetError& e) {
      EXPECT_EQ(e.message(), c.message) << c.name;
      // The code is coarser than the message: the platform and active messages share
      // active_attempt, and the rest, the jury review included, give decided_attempt.
      EXPECT_EQ(e.code(), c.message == platform || c.message == active ? "active_attempt" : "decided_attempt") << c.name;
      EXPECT_EQ(e.status(), 409);
    }
  }
}

// The card must hold enough to bring the same competitor back, such as its id, registration, lot
// and paired device, but nothing from the weigh-in. Fields with a default go back to it instead of
// vanishing, so the rack mode is "normal" again.
TEST(WeighinResetRules, TheIdentityCardKeepsTheIdentityAndClearsTheWeighin) {
  core::Competitor c;
  c.id = "c1";
  c.registration_id = "r1";
  c.first_name = "Aatu";
  c.lot_no = 4;
  c.mobile_device_id = "phone-1";
  c.body_weight = 82.5;
  c.squat_start = 200.0;
  c.signature = "AA";
  c.squat_rack = 9;
  c.squat_rack_mode = "both_in";
  c.bench_blocks_cm = 10;
  c.bench_handoff = true;
  c.set_attempt_weight(Lift::squat, 1, 200.0);
  const Json card = preparation::identity_card(c);
  EXPECT_EQ(card["id"], "c1");
  EXPECT_EQ(card["registration_id"], "r1");
  EXPECT_EQ(card["lot_no"], 4);
  EXPECT_EQ(card["mobile_device_id"], "phone-1");
  // Compares the text, since 0 and 0.0 would be equal as numbers. The card keeps the decimal form.
  EXPECT_EQ(card["body_weight"].dump(), "0.0");
  EXPECT_EQ(card["squat_start"].dump(), "0.0");
  EXPECT_EQ(card["signature"], "");
  EXPECT_TRUE(card["squat_rack"].is_null());
  EXPECT_EQ(card["squat_rack_mode"], "normal");
  EXPECT_EQ(card["bench_blocks_cm"], 0);
  EXPECT_EQ(card["bench_handoff"], false);
  // The attempts key may remain, but the 200.0 set above must not be found in it.
  EXPECT_FALSE(preparation::json_value_is_set(card["attempts"]));
  EXPECT_FALSE(card.contains("best_squat"));
}

// Weighs in r1 through the real route and leaves r2 unweighed, then surrounds the lifter with
// groups, autoload entries and flow entries. Each of these also holds something of another lifter,
// so a test can see both what is removed and what must stay.
class WeighinResetRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    desk_.put(registration("r1", "Aatu", "Aaltonen", 3));
    desk_.put(registration("r2", "Bertta", "Berg", 4));
    auto answer = desk_.weigh_in("r1", {{"body_weight", 82.5}, {"squat_start", 100}, {"bench_start", 70},
                                        {"deadlift_start", "120,5"}, {"squat_rack", 9}});
    ASSERT_EQ(answer.status, 201) << answer.body;
    // The id is made by the weigh-in, so the tests read it from the answer.
    id_ = body_of(answer)["id"];
    desk_.with_state([&](core::State& s) {
      core::Group g;
      g.id = "g1";
      g.name = "A";
      g.max_size = 10;
      g.discipline = "powerlifting";
      // The lifter stands between two others, so a removal or a rollback that changes the order is
      // noticed. The group g2 never has this lifter and must not be reported as changed.
      g.competitors = {"other", id_, "other2"};
      s.GROUPS["g1"] = g;
      g.id = "g2";
      g.competitors = {"other"};
      s.GROUPS["g2"] = g;
      s.AUTOLOAD[core::AutoloadKey{id_, "squat", 1}] = core::AutoloadEntry{1'800'000'000.0, 105.0, "w1"};
      s.AUTOLOAD[core::AutoloadKey{"other", "squat", 1}] = core::AutoloadEntry{1'800'000'000.0, 90.0, "w2"};
      s.COMPETITION_FLOW["third_attempt_changes"] = Json{{id_ + ":squat", 1}, {"other:squat", 2}};
      s.COMPETITION_FLOW["extra_attempts"] = Json::array({Json{{"id", "x1"}, {"competitor_id", id_}, {"status", "waiting"}},
                                                          Json{{"id", "x2"}, {"competitor_id", "other"}}});
    });
  }
  // The confirmation the desk's list would send.
  Body confirmation() {
    // Built from the lifter's present state at each call, so it matches unless a test alters it or
    // keeps an older one.
    core::Competitor c = desk_.competitor(id_);
    return Body{{"confirm", true},
                {"expected_competitor_id", id_},
                {"expected_weigh_in", Body::parse(preparation::weighin_snapshot(c).dump())}};
  }
  web::testing::ClientResponse reset(const std::string& rid, const Body& body) {
    return desk_.post("/api/registration/" + rid + "/reset_weigh_in", body);
  }
  // Reads the whole journal as text. When the file does not exist the result is empty, so a search
  // for an event simply finds nothing.
  static std::string journal() {
    std::ifstream in(core::competition_audit_file(), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  Desk desk_;
  std::string id_;
};

// Each request must be refused with its own status and code. The state and the journal are
// examined once at the end, so a refusal that wrote something would be caught there.
TEST_F(WeighinResetRoute, RefusalsAnswerTheirCodeAndChangeNothing) {
  // Takes a matching confirmation and applies one change, so that change is the reason for the
  // refusal.
  auto with = [&](const std::function<void(Body&)>& change) {
    Body body = confirmation();
    change(body);
    return body;
  };
  struct Case {
    std::string rid;
    Body body;
    int status;
    std::string code;
  };
  // The body's shape is strict: an extra key, the text "true" in place of true, a missing id or an
  // array all count as unconfirmed. The r2 case sends a confirmation that belongs to r1 and still
  // gets already_unweighed, so that check comes before the comparison. Rack 10 against the stored
  // 9 is stale.
  const std::vector<Case> cases = {
      {"r1", with([](Body& b) { b["note"] = "x"; }), 400, "confirmation_required"},
      {"r1", with([](Body& b) { b["confirm"] = "true"; }), 400, "confirmation_required"},
      {"r1", with([](Body& b) { b.erase("expected_competitor_id"); }), 400, "confirmation_required"},
      {"r1", Body::array(), 400, "confirmation_required"},
      {"nobody", confirmation(), 404, "not_found"},
      {"r2", confirmation(), 409, "already_unweighed"},
      {"r1", with([](Body& b) { b["expected_weigh_in"]["setup"]["squat_rack"] = 10; }), 409, "stale_weighin"},
      {"r1", with([](Body& b) { b["expected_competitor_id"] = "someone"; }), 409, "stale_weighin"},
  };
  for (const auto& c : cases) {
    auto answer = reset(c.rid, c.body);
    EXPECT_EQ(answer.status, c.status) << c.body.dump();
    EXPECT_EQ(body_of(answer)["code"], c.code) << c.body.dump();
  }
  // One red light is put on the stored lifter and the confirmation is then made afresh, so the
  // refusal comes from the decision and not from stale data.
  desk_.with_state([&](core::State& s) { s.COMPETITORS.at(id_).decision_row(Lift::squat, 1)[0] = "red"; });
  auto lit = reset("r1", confirmation());
  EXPECT_EQ(lit.status, 409);
  EXPECT_EQ(body_of(lit)["code"], "decided_attempt");

  desk_.with_state([&](core::State& s) {
    EXPECT_TRUE(s.COMPETITORS.contains(id_));
    EXPECT_FALSE(s.COMPETITION_FLOW.contains(preparation::WEIGHIN_RESET_IDENTITIES_KEY));
  });
  EXPECT_EQ(journal().find("reset_weigh_in"), std::string::npos);
}

// Goes through the full round: reset, second reset, new weigh-in. The competitor leaves its table,
// its card waits under the registration's id, and the next weigh-in must give back the same
// competitor id.
TEST_F(WeighinResetRoute, ResetKeepsTheCardAndTheNextWeighinRestoresTheSameCompetitor) {
  Body body = confirmation();
  // Makes sure the snapshot really writes 100.0, or sending 100 in its place would prove nothing
  // about comparing by value.
  ASSERT_EQ(body["expected_weigh_in"]["openers"]["squat"].dump(), "100.0");
  body["expected_weigh_in"]["openers"]["squat"] = 100;  // numbers compare by value
  auto answer = reset("r1", body);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(body_of(answer).dump(), R"({"message":"ok","registration_id":"r1","is_weighed":false})");

  desk_.with_state([&](core::State& s) {
    EXPECT_FALSE(s.COMPETITORS.contains(id_));
    const Json& card = s.COMPETITION_FLOW[preparation::WEIGHIN_RESET_IDENTITIES_KEY]["r1"];
    EXPECT_EQ(card["id"], id_);
    EXPECT_EQ(card["body_weight"].dump(), "0.0");
    EXPECT_EQ(card["lot_no"], 3);
    // The two others keep their order after the lifter between them is taken out.
    EXPECT_EQ(s.GROUPS.at("g1").competitors, (std::vector<std::string>{"other", "other2"}));
    EXPECT_EQ(s.AUTOLOAD.size(), 1u);
    EXPECT_EQ(s.AUTOLOAD.begin()->first.competitor_id, "other");
    // Entries are removed one by one: the lifter's squat key goes and the other lifter's entry
    // stays with its value.
    EXPECT_EQ(s.COMPETITION_FLOW["third_attempt_changes"].dump(), R"({"other:squat":2})");
    EXPECT_EQ(s.COMPETITION_FLOW["extra_attempts"].size(), 1u);
    const Json& event = s.COMPETITION_EVENT_HISTORY.back();
    EXPECT_EQ(event["event_type"], "weighin_reset");
    EXPECT_EQ(event["summary"], "Punnitus palautettiin punnitsemattomaksi");
    // Lists just the groups that really lost the lifter, so g2 is absent.
    EXPECT_EQ(event["details"]["removed_group_ids"].dump(), R"(["g1"])");
    EXPECT_EQ(event["actor"]["username"], "desk");
    // the registration keeps what the weigh-in wrote
    EXPECT_EQ(s.REGISTRATIONS.at("r1").lot_no, 3);
  });
  // The committed file holds the card; the journal has the event and no request line.
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    std::ifstream in(core::get_state_file());
    const Json stored = Json::parse(in);
    EXPECT_TRUE(stored["competition_flow"][preparation::WEIGHIN_RESET_IDENTITIES_KEY].contains("r1"));
  }
  const std::string lines = journal();
  EXPECT_NE(lines.find("\"event_type\":\"weighin_reset\""), std::string::npos);
  EXPECT_EQ(lines.find("reset_weigh_in"), std::string::npos);
  const auto events = desk_.emitted_events();
  EXPECT_NE(std::find(events.begin(), events.end(), "update_groups"), events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), "update_competitors"), events.end());

  // The same body no longer reaches the comparison, because there is no weighed-in competitor left
  // for r1.
  auto again = reset("r1", body);
  EXPECT_EQ(body_of(again)["code"], "already_unweighed");

  auto weighed = desk_.weigh_in("r1", {{"body_weight", 83}, {"squat_start", 110}});
  ASSERT_EQ(weighed.status, 201) << weighed.body;
  // The id comes from the card. A new id would break whatever still refers to the old one.
  EXPECT_EQ(body_of(weighed)["id"], id_);
  core::Competitor back = desk_.competitor(id_);
  // The attempts are filled from the new weigh-in: 110, not the 100 from before the reset.
  EXPECT_EQ(back.attempt_weight(Lift::squat, 1), core::Number(110.0));
  EXPECT_DOUBLE_EQ(back.body_weight.value(), 83.0);
  // The card is used up by the weigh-in, so the same identity cannot be restored twice.
  desk_.with_state([](core::State& s) {
    EXPECT_TRUE(s.COMPETITION_FLOW[preparation::WEIGHIN_RESET_IDENTITIES_KEY].empty());
  });
}

// Another competitor has taken the card's id in the meantime. Restoring would overwrite that
// record, so the weigh-in answers 409 and leaves both the record and the card as they were.
TEST_F(WeighinResetRoute, ACardWhoseIdIsTakenRefusesTheWeighin) {
  ASSERT_EQ(reset("r1", confirmation()).status, 200);
  desk_.with_state([&](core::State& s) {
    core::Competitor intruder;
    intruder.id = id_;
    intruder.registration_id = "elsewhere";
    s.COMPETITORS[id_] = intruder;
  });
  // Sends lot 9 so that an early write would show: the registration must still have lot 3 after
  // the refusal.
  auto answer = desk_.weigh_in("r1", {{"body_weight", 83}, {"lot_no", 9}});
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(body_of(answer).dump(), R"({"error":"Kilpailijaidentiteetti on ristiriitainen.","code":"identity_conflict"})");
  desk_.with_state([&](core::State& s) {
    EXPECT_EQ(s.REGISTRATIONS.at("r1").lot_no, 3);
    EXPECT_TRUE(s.COMPETITION_FLOW[preparation::WEIGHIN_RESET_IDENTITIES_KEY].contains("r1"));
    EXPECT_EQ(s.COMPETITORS.at(id_).registration_id, "elsewhere");
  });
}

// Makes the save fail after the reset has changed the state in memory, and expects the competitor,
// group, autoload, flow entries and history to be back as before.
TEST_F(WeighinResetRoute, AFailedWriteRollsEverythingBack) {
  // The history already may hold events from the setup, so its length is compared with this count
  // and not with zero.
  std::size_t history = 0;
  desk_.with_state([&](core::State& s) { history = s.COMPETITION_EVENT_HISTORY.size(); });
  util::AtomicWriteSeams seams;
  seams.before_step = [](util::AtomicWriteStep step, const std::filesystem::path& target) {
    // Fails at the rename, the step that would put the new state file in place. The extension
    // check limits the failure to .json targets.
    if (step == util::AtomicWriteStep::rename && target.extension() == ".json") throw std::runtime_error("disk full");
  };
  util::set_atomic_write_seams(seams);
  auto answer = reset("r1", confirmation());
  // Put back before the checks, since the seams are set for the whole process and would otherwise
  // fail later writes too.
  util::set_atomic_write_seams({});
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(body_of(answer).dump(), R"({"error":"Punnituksen nollaus ei tallentunut. Päivitä lista.","code":"save_failed"})");
  desk_.with_state([&](core::State& s) {
    EXPECT_TRUE(s.COMPETITORS.contains(id_));
    // The lifter must return to the middle place, not to the end of the list.
    EXPECT_EQ(s.GROUPS.at("g1").competitors, (std::vector<std::string>{"other", id_, "other2"}));
    EXPECT_EQ(s.AUTOLOAD.size(), 2u);
    EXPECT_EQ(s.COMPETITION_FLOW["extra_attempts"].size(), 2u);
    EXPECT_FALSE(s.COMPETITION_FLOW.contains(preparation::WEIGHIN_RESET_IDENTITIES_KEY));
    EXPECT_EQ(s.COMPETITION_EVENT_HISTORY.size(), history);
  });
  // The journal must not report a reset that was never saved.
  EXPECT_EQ(journal().find("weighin_reset"), std::string::npos);
}

// Before the meet an active lifter may be reset, but the active id would then point at a
// competitor that is gone. The reset clears it and tells clients with an event that has a null
// competitor.
TEST_F(WeighinResetRoute, TheActiveLifterBeforeTheMeetIsResetAndAnnounced) {
  desk_.with_state([&](core::State& s) {
    s.ACTIVE_LIFTER_ID = id_;
    s.CURRENT_LIFT_TYPE = "squat";
    s.COMPETITION_FLOW["competition_phase"] = "weigh_in";
  });
  ASSERT_EQ(reset("r1", confirmation()).status, 200);
  desk_.with_state([](core::State& s) { EXPECT_FALSE(s.ACTIVE_LIFTER_ID.has_value()); });
  bool announced = false;
  for (const auto& e : desk_.emitted()) {
    if (e.event == "active_lifter_changed") {
      announced = true;
      EXPECT_TRUE(e.payload["competitor_id"].is_null());
      // The lift type stays squat although the lifter is cleared.
      EXPECT_EQ(e.payload["lift_type"], "squat");
      EXPECT_EQ(e.payload["attempt"], 1);
    }
  }
  EXPECT_TRUE(announced);
}

// After a reset the lifter is in no competitor table but must still be recognised by the
// companion, so identity lookups also read the cards.
TEST_F(WeighinResetRoute, IdentityReadsListTheDormantCard) {
  ASSERT_EQ(reset("r1", confirmation()).status, 200);
  core::Engine* engine = core::current_engine();
  ASSERT_NE(engine, nullptr);
  const auto known = preparation::identity_competitors(*engine);
  // r1 was the only weighed-in lifter, so the single entry found here has to come from its card.
  ASSERT_EQ(known.size(), 1u);
  EXPECT_EQ(known[0].id, id_);

  // The given fields are the start of the answer: device comes back unchanged, and the athlete
  // part is added from the dormant card.
  auto answer = preparation::unweighed_companion_response(*engine, id_, Json{{"device", "d1"}});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->headers.get("Cache-Control"), "no-store");
  const Json status = Json::parse(answer->body);
  EXPECT_EQ(status["device"], "d1");
  EXPECT_EQ(status["athlete"]["is_weighed"], false);
  EXPECT_EQ(status["athlete"]["weighin_status"], "unweighed");
  EXPECT_EQ(status["athlete"]["lot_no"], 3);
  EXPECT_FALSE(status.contains("official"));
  // An id with no card gets no answer at all, which leaves the caller free to treat it as unknown.
  EXPECT_FALSE(preparation::unweighed_companion_response(*engine, "nobody", Json::object()).has_value());
}

}  // namespace preparation_weighin_reset_test
