// Opener changes during the meet (one per lifter and lift, before the group
// before has its last three attempts left, or three minutes before the first
// group starts), the display status of the next group's opener lock and the
// speaker's one missed-announcement minute.
#include <gtest/gtest.h>

#include <string>

#include "flow/attempt_changes.hpp"
#include "flow/flow_services.hpp"
#include "flow/live_meet_fixture.hpp"

namespace flow_opening_attempt_routes_test {

using core::Lift;
using flow_test::Json;
using flow_test::Names;

const core::DecisionRow kGood{std::string("good"), std::string("good"), std::string("good")};
const char* kUsed = "Tämän lajin yksi aloituspainon muutos on jo käytetty.";
const char* kNoticeText = "Kuuluta nyt: aloituspainon muutokseen on yksi minuutti. Muutoskertoja ei palauteta.";

// Group A, six lifters, is live at its first squat and group B, two lifters, comes next. So A's
// undecided attempts set how long B's openers may change, and b1 and b2 give a test one lifter to
// spend a change and one to keep it.
class OpeningAttemptRoutesTest : public flow_test::LiveMeetTest {
 protected:
  void SetUp() override {
    LiveMeetTest::SetUp();
    locked([](core::State& s) {
      std::int64_t lot = 1;
      for (const char* id : {"a1", "a2", "a3", "a4", "a5", "a6", "b1", "b2"}) {
        s.COMPETITORS[id] = flow_test::lifter(id, lot++);
      }
      s.GROUPS["A"] = flow_test::group("A", {"a1", "a2", "a3", "a4", "a5", "a6"});
      s.GROUPS["B"] = flow_test::group("B", {"b1", "b2"});
      s.ACTIVE_GROUP_ID = "A";
      s.ACTIVE_LIFTER_ID = "a1";
      s.CURRENT_LIFT_TYPE = "squat";
      s.CURRENT_ATTEMPT = 1;
      core::save_state();
      return 0;
    });
    // Drops what the setup pushed, so later checks see only a test's own pushes.
    pushes();
  }
  // The weight is raw Json so a test can send text such as "102,5" as well as a number.
  web::testing::ClientResponse opener(const std::string& id, const Json& weight) {
    return post("/api/set_attempt_weight",
                Json{{"competitor_id", id}, {"lift_type", "squat"}, {"attempt", 1}, {"weight", weight}});
  }
  // Group A in its third squat round with `open` lifters still to lift.
  void third_round_with_open(int open) {
    locked([open](core::State& s) {
      int index = 0;
      for (const char* id : {"a1", "a2", "a3", "a4", "a5", "a6"}) {
        auto& c = s.COMPETITORS.at(id);
        for (int attempt = 1; attempt <= 3; ++attempt) {
          c.attempt_weight(Lift::squat, attempt) = core::Number(100.0 + 2.5 * attempt);
          // Rounds one and two are decided for all six; in the third, the first `open` lifters
          // keep an empty row. With open = 4, a1 to a4 are still to lift and a5 and a6 are done,
          // which gives four attempts remaining.
          c.decision_row(Lift::squat, attempt) = attempt < 3 || index >= open ? kGood : core::DecisionRow{};
        }
        ++index;
      }
      s.CURRENT_ATTEMPT = 3;
      core::save_state();
      return 0;
    });
  }
  Json display() { return locked([](core::State&) { return flow::build_opening_attempt_window_payload(); }); }
  Json window_of(const std::string& id) {
    return locked([&](core::State& s) { return flow::opening_attempt_change_window(s.COMPETITORS.at(id), "squat"); });
  }
  web::testing::ClientResponse notice(const Json& reason, const Json& confirm, const std::string& group = "B") {
    return post("/api/opening_attempt_notice",
                Json{{"group_id", group}, {"lift_type", "squat"}, {"reason", reason},
                     {"confirm_missing_notice", confirm}},
                "speaker");
  }
};

TEST_F(OpeningAttemptRoutesTest, OneChangePerLiftBeforeThePreviousGroupsLastThreeAttempts) {
  auto changed = opener("b1", "102,5");
  ASSERT_EQ(changed.status, 200) << changed.body;
  const Json change = saved_flow()["opening_attempt_changes"]["b1:squat"];
  EXPECT_EQ(change["from_weight"], 100.0);
  EXPECT_EQ(change["weight"], 102.5);
  EXPECT_EQ(change["source"], "secretary_weight_entry");
  locked([](core::State& s) {
    EXPECT_EQ(s.COMPETITORS.at("b1").squat_start.value(), 102.5);
    return 0;
  });
  auto again = opener("b1", 105.0);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(error_of(again), kUsed);
  EXPECT_EQ(opener("b1", 102.5).status, 200);  // the same weight uses nothing

  // 101 is no multiple of 2.5, and the refused entry must not spend b2's one change, which the
  // rest of the test needs.
  auto step = opener("b2", 101.0);
  EXPECT_EQ(step.status, 409);
  EXPECT_EQ(error_of(step), "Normaalin yrityksen kuorman pitää olla 2,5 kg jaollinen.");
  EXPECT_FALSE(saved_flow()["opening_attempt_changes"].contains("b2:squat"));
  auto begun = opener("a2", 105.0);
  EXPECT_EQ(begun.status, 409);
  EXPECT_EQ(error_of(begun), "Ryhmän ensimmäinen kierros on jo alkanut.");
  EXPECT_EQ(display(), (Json{{"visible", false}, {"status", "inactive"}}));

  // The group before in its third round: open with 4 left, shut with 3.
  third_round_with_open(4);
  // Four is above the lock limit of three, so b2 may still change, but within the warning limit of
  // five, so the display shows.
  EXPECT_EQ(window_of("b2")["attempts_remaining"], 4);
  EXPECT_EQ(window_of("b2")["allowed"], true);
  EXPECT_EQ(display()["status"], "warning");
  EXPECT_EQ(display()["visible"], true);
  third_round_with_open(6);
  EXPECT_EQ(display(), (Json{{"visible", false}, {"status", "open"}, {"deadline_kind", "attempts"},
                             {"target_group_id", "B"}, {"target_group_name", "Ryhmä B"}, {"lift_type", "squat"},
                             {"attempts_remaining", 6}}));
  third_round_with_open(3);
  // 105 is a valid 2.5 kg step and b2's change is unspent, so the refusal comes from the three
  // attempts left.
  auto shut = opener("b2", 105.0);
  EXPECT_EQ(shut.status, 409);
  EXPECT_EQ(error_of(shut), "Edellisellä ryhmällä on enintään kolme yritystä jäljellä.");
  EXPECT_EQ(display(), (Json{{"visible", true}, {"status", "locked"}, {"deadline_kind", "attempts"},
                             {"target_group_id", "B"}, {"target_group_name", "Ryhmä B"}, {"lift_type", "squat"},
                             {"attempts_remaining", 3}, {"warning_threshold_attempts", 5},
                             {"lock_threshold_attempts", 3}, {"label", "Aloituspainot lukittu"},
                             {"detail", "Seuraavan ryhmän aloituspainoja ei enää saa muuttaa."}}));

  // Before the meet the secretary's entry is stored as such and counts nothing.
  locked([](core::State& s) {
    // Only the phase changes here; A still has three attempts left. The same 101 kg that was
    // refused above is now taken.
    s.COMPETITION_FLOW["competition_phase"] = "weigh_in";
    return 0;
  });
  EXPECT_EQ(opener("b2", 101.0).status, 200);
  EXPECT_FALSE(saved_flow()["opening_attempt_changes"].contains("b2:squat"));
}

TEST_F(OpeningAttemptRoutesTest, MissedAnnouncementMinuteOncePerGroupAndLift) {
  // The first reason is 13 characters but 9 once its spaces are trimmed, one short of the minimum.
  // The other two have a long enough reason and fail on the confirmation, which must be the
  // boolean true: text and null are refused.
  for (const auto& [reason, confirm] : {std::pair{Json("  123456789  "), Json(true)},
                                        std::pair{Json("Kuulutus unohtui"), Json("true")},
                                        std::pair{Json("Kuulutus unohtui"), Json(nullptr)}}) {
    const auto refused = notice(reason, confirm);
    EXPECT_EQ(refused.status, 400) << reason << confirm;
    EXPECT_EQ(error_of(refused), "Vahvista puuttunut kuulutus ja kirjaa perustelu (vähintään 10 merkkiä).");
  }
  EXPECT_EQ(error_of(notice("Kuulutus unohtui", true, "X")), "Virheellinen ryhmä tai laji.");
  EXPECT_EQ(error_of(notice("Kuulutus unohtui", true, "A")),
            "Jo alkanutta kierrosta ei voi avata aloituspainojen muutoksille.");
  // Group A is in its first round, so B can still change in the ordinary way and the extra minute
  // is not given.
  EXPECT_EQ(error_of(notice("Kuulutus unohtui", true)), "Tavallinen aloituspainojen muutosikkuna on vielä avoinna.");
  // Spent while the ordinary window is open, to check below that the minute does not give it back.
  ASSERT_EQ(opener("b1", 102.5).status, 200);
  third_round_with_open(3);
  pushes();

  // Exactly ten characters, the shortest reason accepted.
  const auto opened = notice("1234567890", true);
  ASSERT_EQ(opened.status, 200) << opened.body;
  const Json answer = body_of(opened);
  EXPECT_EQ(answer["message"], kNoticeText);
  EXPECT_EQ(answer["end_ts"], flow_test::kNow + 60);
  EXPECT_EQ(answer["reason"], "1234567890");
  EXPECT_EQ(answer["actor"], "speaker");
  EXPECT_TRUE(answer["at"].is_string());
  EXPECT_EQ(push_names(), (Names{"competition_flow_updated"}));
  EXPECT_EQ(saved_flow()["opening_attempt_notices"]["B:squat"]["end_ts"], flow_test::kNow + 60);

  // The minute opens b2's change, gives b1 no second one, and ends at its second.
  EXPECT_EQ(error_of(opener("b1", 105.0)), kUsed);
  // One second before end_ts the window is still open, even though A has only three attempts left.
  clock_->advance(std::chrono::seconds(59));
  EXPECT_EQ(window_of("b2")["reason"], "Kuuluttajan erillinen muutosilmoitus: yksi minuutti.");
  EXPECT_EQ(opener("b2", 105.0).status, 200);
  // Refused although the first minute is still running: the notice is spent when given, not when
  // it ends.
  EXPECT_EQ(error_of(notice("Kuulutus unohtui taas", true)),
            "Ryhmän erillinen kuulutus on jo käytetty. Minuuttia ei voi aloittaa uudelleen.");
  // The clock now equals end_ts, which already counts as closed.
  clock_->advance(std::chrono::seconds(1));
  locked([](core::State& s) {
    // b2's change is removed first so that the reason below comes from the ended minute and not
    // from a spent change.
    s.COMPETITION_FLOW["opening_attempt_changes"].erase("b2:squat");
    return 0;
  });
  EXPECT_EQ(window_of("b2")["reason"], "Kuuluttajan minuutin muutosikkuna on sulkeutunut.");
}

TEST_F(OpeningAttemptRoutesTest, FirstGroupClosesThreeMinutesBeforeItsStart) {
  // With no group live, A is the first group and its limit comes from the start time.
  locked([](core::State& s) {
    s.COMPETITION_FLOW["competition_phase"] = "setup";
    s.ACTIVE_GROUP_ID.reset();
    s.ACTIVE_LIFTER_ID.reset();
    s.COMPETITION_INFO["start_time"] = flow_test::kNow + 400;
    return 0;
  });
  EXPECT_EQ(display()["status"], "open");
  EXPECT_EQ(display()["visible"], false);
  EXPECT_EQ(window_of("a1")["allowed"], true);
  // The limit is 180 seconds before the start: 400 - 180 = 220.
  EXPECT_EQ(window_of("a1")["end_ts"], flow_test::kNow + 220);
  // The group after the first waits for the first one's last three attempts.
  EXPECT_EQ(window_of("b1")["reason"], "Yksi muutos ennen edellisen ryhmän kolmea viimeistä yritystä.");

  struct Case {
    // Seconds left to the start. The cases must run downwards because the clock is only moved
    // forward between them.
    std::int64_t to_start;
    const char* status;
    bool visible;
    bool allowed;
  } cases[] = {{301, "open", false, true}, {300, "warning", true, true}, {181, "warning", true, true},
               {180, "locked", true, false}, {0, "locked", false, false}};
  for (const auto& c : cases) {
    // Advances by the difference from the current time: 99 seconds to reach 301 before the start,
    // then 1 to reach 300, then 119 to reach 181.
    clock_->advance(std::chrono::seconds(flow_test::kNow + 400 - c.to_start - now()));
    const Json status = display();
    EXPECT_EQ(status["status"], c.status) << c.to_start;
    EXPECT_EQ(status["visible"], c.visible) << c.to_start;
    EXPECT_EQ(window_of("a1")["allowed"], c.allowed) << c.to_start;
    // Counts to the lock, not to the start: 301 gives 121, 181 gives 1 and 180 gives 0. At the
    // start itself the field is not checked.
    if (c.to_start > 0) EXPECT_EQ(status["remaining_seconds_to_lock"], std::max<std::int64_t>(0, c.to_start - 180));
  }
  EXPECT_EQ(window_of("a1")["reason"], "Aloituspainojen kolmen minuutin määräaika on päättynyt.");
}

}  // namespace flow_opening_attempt_routes_test
