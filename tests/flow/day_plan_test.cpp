// Day plan normalisation, weigh-in session status, the public-display gate
// and the secretary's next-step suggestion.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/defaults.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "flow/day_plan.hpp"
#include "util/time.hpp"

namespace flow_day_plan_test {

using json = nlohmann::ordered_json;

// Works on the global core state without a server or lock, so the reset before and after each test
// is what keeps one test's groups and competitors out of the next.
class DayPlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::state().reset();
    clock_ = std::make_shared<util::ManualClock>(std::chrono::system_clock::from_time_t(1'800'000'000));
    util::set_clock(clock_);
  }
  void TearDown() override {
    util::set_clock(nullptr);
    core::state().reset();
  }

  // Puts in a new clock instead of advancing the old one, so time can also go back, as the
  // weigh-in test does from the session's end to its first minute.
  void set_now(std::int64_t unix_seconds) {
    util::set_clock(clock_ = std::make_shared<util::ManualClock>(std::chrono::system_clock::from_time_t(unix_seconds)));
  }

  static core::Competitor competitor(const std::string& id, double body_weight = 70.0) {
    return core::Competitor::from_json(json{{"id", id},
                                            {"first_name", "Etu" + id},
                                            {"last_name", "Suku" + id},
                                            {"gender", "female"},
                                            {"body_weight", body_weight},
                                            {"squat_start", 100.0},
                                            {"bench_start", 60.0},
                                            {"deadlift_start", 120.0},
                                            {"club_name", "Seura"},
                                            {"category_id", "N_Naiset_63_PL"}});
  }

  static void add_group(const std::string& id, std::vector<std::string> members, const std::string& name = "") {
    core::Group group;
    group.id = id;
    group.name = name.empty() ? "Ryhmä " + id : name;
    group.discipline = "powerlifting";
    group.competitors = std::move(members);
    core::state().GROUPS[id] = group;
  }

  std::shared_ptr<util::ManualClock> clock_;
};

TEST_F(DayPlanTest, TimesOfDayAreFoundAnywhereAndChecked) {
  // A dot or a colon may separate hours and minutes. The hour may have one digit but the minutes
  // need two, so 9:5 is refused. The search may start inside a number: in 123:45 it finds 23:45. A
  // JSON number such as 8.3 gives an empty text.
  const std::vector<std::pair<json, std::string>> cases = {
      {"8.30", "08:30"}, {"klo 7:05", "07:05"}, {" 23:59 ", "23:59"}, {"24:00", ""},  {"9:5", ""},
      {"12:60", ""},     {"noin 123:45", "23:45"}, {8.3, ""},          {nullptr, ""}, {"", ""}};
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(flow::normalize_day_plan_time(value), expected) << value.dump();
  }
}

TEST_F(DayPlanTest, PlanItemsAreRebuiltWithDefaultsAndPlaces) {
  const json plan = {
      {"weigh_in_sessions",
       json::array({json{{"start_time", "ei aikaa"}},  // dropped, but still place 1
                    json{{"start_time", "7.00"}, {"duration_minutes", 0}, {"group_ids", {"A", "  ", " B", nullptr}}},
                    json{{"id", "s3"}, {"label", "  Aamu  "}, {"start_time", "8:00"}, {"duration_minutes", 10}},
                    json{{"start_time", "9:00"}, {"duration_minutes", "ei numero"}},
                    json{{"start_time", "10:00"}, {"duration_minutes", "45"}},
                    "not a map"})},
      {"long_breaks", json::array({json{{"start_time", "12:00"}, {"duration_minutes", 0}},
                                   json{{"start_time", "13:00"}, {"duration_minutes", -5}, {"label", "Lounas"}}})}};
  const json normalized = flow::normalize_day_plan(plan);
  const json& sessions = normalized["weigh_in_sessions"];
  ASSERT_EQ(sessions.size(), 4u);
  // Default id and label use the place in the list as given, so the second entry becomes
  // weigh_in_2 although the first was dropped. A duration of 0 falls back to 90 minutes. Blank and
  // null groups go, but " B" keeps its space.
  EXPECT_EQ(sessions[0], (json{{"id", "weigh_in_2"},
                               {"label", "Punnitus 2"},
                               {"start_time", "07:00"},
                               {"duration_minutes", 90},
                               {"group_ids", {"A", " B"}}}));
  EXPECT_EQ(sessions[1]["id"], "s3");
  EXPECT_EQ(sessions[1]["label"], "Aamu");
  // A positive duration that is too short is raised, 10 to 15, and not replaced by the default of
  // 90 that 0 and unreadable text get. Numeric text such as 45 is accepted.
  EXPECT_EQ(sessions[1]["duration_minutes"], 15);
  EXPECT_EQ(sessions[2]["duration_minutes"], 90);
  EXPECT_EQ(sessions[3]["duration_minutes"], 45);
  const json& breaks = normalized["long_breaks"];
  ASSERT_EQ(breaks.size(), 2u);
  EXPECT_EQ(breaks[0], (json{{"id", "break_1"}, {"label", "Tauko 1"}, {"start_time", "12:00"}, {"duration_minutes", 0}}));
  // Breaks differ from sessions: 0 is a valid length and stays 0, and a negative one is raised to
  // it.
  EXPECT_EQ(breaks[1]["duration_minutes"], 0);
  EXPECT_EQ(breaks[1]["label"], "Lounas");

  EXPECT_EQ(flow::normalize_day_plan(json("text")), core::default_competition_day_plan());
  EXPECT_EQ(flow::normalize_day_plan(json::object()), core::default_competition_day_plan());
}

TEST_F(DayPlanTest, CompetitionDateAndTimestamps) {
  auto& info = core::state().COMPETITION_INFO;
  info["date"] = "2026-6-5";
  EXPECT_EQ(flow::get_competition_date(), std::chrono::year_month_day{std::chrono::year{2026} / 6 / 5});
  info["start_time"] = 1'800'000'000;  // the clock's own instant
  // start_time wins over the date when it is set: 1'800'000'000 falls in January 2027, not in June
  // 2026.
  const auto today = flow::get_competition_date();
  EXPECT_EQ(today.year(), std::chrono::year{2027});
  // 0 counts as no start time, so the date decides again; read as a timestamp it would mean 1970.
  info["start_time"] = 0;
  info["date"] = "2026-12-14";
  const auto midnight = flow::competition_day_time_to_timestamp("0:00");
  const auto ten = flow::competition_day_time_to_timestamp("klo 10.15");
  ASSERT_TRUE(midnight && ten);
  // The difference is checked and not the timestamps, so the result does not hang on the machine's
  // time zone: 10:15 is 36'900 s after midnight.
  EXPECT_EQ(*ten - *midnight, 10 * 3600 + 15 * 60);
  EXPECT_FALSE(flow::competition_day_time_to_timestamp("25:00"));
  info["date"] = "14.12.2026";  // not the stored form: today is used
  EXPECT_EQ(flow::get_competition_date(), today);
}

TEST_F(DayPlanTest, PublicDisplayModeNormalisation) {
  EXPECT_EQ(flow::normalized_public_display_mode(" LIVE "), "live");
  EXPECT_EQ(flow::normalized_public_display_mode("sometimes"), "auto");
  EXPECT_EQ(flow::normalized_public_display_mode(nullptr, "placeholder"), "placeholder");
  // The fallback is returned as given and not checked against the known modes; an empty one gives
  // way to auto.
  EXPECT_EQ(flow::normalized_public_display_mode("sometimes", "whatever"), "whatever");
  EXPECT_EQ(flow::normalized_public_display_mode("sometimes", ""), "auto");
}

TEST_F(DayPlanTest, GroupIsWeighedWhenEveryMemberIsACompetitor) {
  auto& s = core::state();
  s.COMPETITORS["c1"] = competitor("c1", 0.0);  // a body weight of 0 counts as weighed
  s.COMPETITORS["c2"] = competitor("c2");
  // Ids are trimmed and blanks skipped, so A consists of c1 and c2. A group left with no id at
  // all, like E, is not weighed, nor is one with an unknown id.
  add_group("A", {"c1", " c2 ", ""});
  add_group("B", {"c1", "ghost"});
  add_group("E", {"  "});
  EXPECT_TRUE(flow::group_is_weighed("A"));
  EXPECT_FALSE(flow::group_is_weighed("B"));
  EXPECT_FALSE(flow::group_is_weighed("E"));
  EXPECT_FALSE(flow::group_is_weighed("missing"));
}

TEST_F(DayPlanTest, WeighInDataBecomePublicWhenTheSessionEnds) {
  auto& s = core::state();
  s.COMPETITION_INFO["date"] = "2026-12-14";
  s.COMPETITION_INFO["day_plan"] = json{
      {"weigh_in_sessions",
       json::array({json{{"label", "Aamupunnitus"}, {"start_time", "9:00"}, {"duration_minutes", 60}, {"group_ids", {"A", "B"}}}})}};
  s.COMPETITORS["c1"] = competitor("c1");
  add_group("A", {"c1"});
  add_group("B", {"c2"});  // c2 is still being weighed
  add_group("C", {});
  const std::int64_t start = *flow::competition_day_time_to_timestamp("09:00");

  set_now(start + 30 * 60);
  json status = flow::weigh_in_session_status_for_group("A");
  EXPECT_EQ(status["ready"], false);
  // Readiness belongs to the session, not the group: A's own lifter is weighed, but c2 in B shares
  // the session and holds A back too.
  EXPECT_EQ(status["all_weighed"], false);
  EXPECT_EQ(status["time_closed"], false);
  EXPECT_EQ(status["start_ts"], start);
  EXPECT_EQ(status["end_ts"], start + 3600);
  EXPECT_EQ(status["reason"], "Punnitustiedot eivät ole vielä julkisia.");
  EXPECT_EQ(flow::weigh_in_session_status_for_group("C"),
            (json{{"session", nullptr}, {"ready", true}, {"reason", "Ryhmälle ei ole määritetty erillistä punnitussessiota."}}));

  json display = flow::resolve_public_display_payload();
  EXPECT_EQ(display["requested_mode"], "auto");
  EXPECT_EQ(display["resolved_mode"], "placeholder");
  EXPECT_EQ(display["reason"], "Punnitustiedot eivät ole vielä julkisia.");
  ASSERT_EQ(display["group_statuses"].size(), 3u);
  EXPECT_EQ(display["blocking_groups"].size(), 2u);
  ASSERT_EQ(display["ready_groups"].size(), 1u);
  const json& a = display["group_statuses"][0];
  EXPECT_EQ(a["group_name"], "Ryhmä A");
  EXPECT_EQ(a["session_label"], "Aamupunnitus");
  EXPECT_EQ(a["session_start_time"], "09:00");
  EXPECT_EQ(a["session_end_ts"], start + 3600);
  const json& c = display["ready_groups"][0];
  EXPECT_EQ(c["group_id"], "C");
  // Without a session the display gives an empty object, where weigh_in_session_status_for_group
  // gives null.
  EXPECT_EQ(c["session"], json::object());
  EXPECT_EQ(c["session_label"], "");
  EXPECT_TRUE(c["session_end_ts"].is_null());

  // Exactly the end of the session: this instant already counts as closed.
  set_now(start + 3600);
  status = flow::weigh_in_session_status_for_group("B");
  EXPECT_EQ(status["ready"], true);
  EXPECT_EQ(status["reason"], "Punnitussession aika on päättynyt.");
  display = flow::resolve_public_display_payload();
  EXPECT_EQ(display["resolved_mode"], "live");
  EXPECT_EQ(display["reason"], "Kaikkien ryhmien punnitustiedot ovat julkisia.");

  // Everyone weighed ends the wait before the session time does.
  set_now(start + 60);
  // One minute into the session the time has not closed it, so adding c2 is what makes it ready.
  s.COMPETITORS["c2"] = competitor("c2");
  EXPECT_EQ(flow::weigh_in_session_status_for_group("B")["reason"], "Kaikki session nostajat on punnittu.");
  EXPECT_EQ(flow::resolve_public_display_payload()["resolved_mode"], "live");

  // A forced mode wins over the sessions; an unknown group is shown by id.
  s.COMPETITORS.erase("c2");
  // With c2 gone and the session still open, auto would give the placeholder, so the live answer
  // comes from the forced mode. The second half forces the mode the other way.
  s.COMPETITION_FLOW["public_display_mode"] = "LIVE";
  display = flow::resolve_public_display_payload();
  EXPECT_EQ(display["resolved_mode"], "live");
  EXPECT_EQ(display["reason"], "Julkinen näkymä on pakotettu live-tilaan.");
  s.COMPETITION_FLOW["public_display_mode"] = "placeholder";
  const std::vector<std::string> only = {"X", "C", "X", " "};
  // A given list replaces the stored groups and is tidied first: the second X and the blank drop
  // out, leaving X and C in that order. X is no stored group, so its id serves as its name.
  display = flow::resolve_public_display_payload(&only);
  EXPECT_EQ(display["resolved_mode"], "placeholder");
  EXPECT_EQ(display["reason"], "Julkinen näkymä on pakotettu placeholder-tilaan.");
  ASSERT_EQ(display["group_statuses"].size(), 2u);
  EXPECT_EQ(display["group_statuses"][0]["group_name"], "X");
}

TEST_F(DayPlanTest, NoGroupsResolvesLive) {
  // With no group there is nothing to wait for, so auto mode goes live.
  const json display = flow::resolve_public_display_payload();
  EXPECT_EQ(display["resolved_mode"], "live");
  EXPECT_EQ(display["group_statuses"], json::array());
}

}  // namespace flow_day_plan_test
