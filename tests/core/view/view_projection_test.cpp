// The competitor projection: masking of incomplete referee rows, hiding of
// lifters whose groups have not started, GL points of the view, current replay
// clips, picture addresses and branding, and personal-data redaction.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/read_model_cache.hpp"
#include "core/model/records.hpp"
#include "core/model/state.hpp"
#include "core/view/competitor_view.hpp"
#include "rules/ipf_gl.hpp"
#include "view_groups.hpp"

namespace core_view_view_projection_test {

using json = nlohmann::ordered_json;
using core::competitor_dict_for_view;
using core::Competitor;
using core::Lift;
using view_test::put_group;

// Built through from_json, so the values take the same path as a stored record. The category
// matches the one the fixture registers, and a body weight of 0 stands for a lifter not yet
// weighed.
Competitor make_competitor(const std::string& id, const std::string& gender = "male", double body_weight = 80.0) {
  return Competitor::from_json(json{{"id", id},
                                    {"first_name", "Aino"},
                                    {"last_name", "Lahti"},
                                    {"gender", gender},
                                    {"body_weight", body_weight},
                                    {"squat_start", 200.0},
                                    {"bench_start", 150.0},
                                    {"deadlift_start", 250.0},
                                    {"club_name", "Voima-Veikot"},
                                    {"category_id", "M_Miehet_83_PL"}});
}

// Gives the lifter a good (three white) attempt of `weight` in the first slot of `lift`.
void give_good_lift(Competitor& c, Lift lift, double weight) {
  // Attempt numbers count from 1 here, while skipped_attempts is indexed from 0. Both the weight
  // and the lights are needed: a weight alone is only a declared attempt and adds nothing to the
  // bests.
  c.attempt_weight(lift, 1) = core::Number(weight);
  c.decision_row(lift, 1) = {std::string("good"), std::string("good"), std::string("good")};
}

// The state is global to the process, so it is emptied before and after each test, and the cached
// read models are dropped with it so that no list outlives the records it was built from. The lock
// taken in SetUp is released when it returns; test bodies take it again themselves.
class CompetitorViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().reset();
    // Has to follow the reset, which would otherwise wipe the category again.
    core::state().CATEGORIES["M_Miehet_83_PL"] = json{{"name", "M 83"}, {"discipline", "classic_powerlifting"}};
    core::invalidate_read_models();
  }
  void TearDown() override {
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().reset();
    core::invalidate_read_models();
  }
  // The caller holds core::STATE_IO_LOCK. The state gets its own copy, so later changes to `c`
  // don't reach it.
  static void put(const Competitor& c) { core::state().COMPETITORS[c.id] = c; }
};

// A row is complete once its three slots are filled. Until then a given light reads "submitted",
// which tells that a referee has decided but not what; empty slots stay null. Slots count from 0,
// and no slot means an audience view.
TEST(DecisionRowForView, MasksIncompleteRowsExceptTheViewersOwnSlot) {
  const json partial = json::array({"good", "red", nullptr});
  const json complete = json::array({"good", "red", "good"});
  struct Case {
    json row;
    std::optional<int> slot;
    json shown;
  };
  // With good, red, null, slot 0 keeps its own "good" and sees the red as "submitted", while slot
  // 2 has no light yet and so learns nothing. Rows come out exactly three long: a single entry is
  // padded with nulls and counts as incomplete, a fourth entry is cut off, and a value that is no
  // array gives three nulls.
  const Case cases[] = {
      {partial, 0, json::array({"good", "submitted", nullptr})},
      {partial, std::nullopt, json::array({"submitted", "submitted", nullptr})},
      {partial, 1, json::array({"submitted", "red", nullptr})},
      {partial, 2, json::array({"submitted", "submitted", nullptr})},
      {complete, std::nullopt, complete},
      {complete, 2, complete},
      {json::array({"red+blue"}), std::nullopt, json::array({"submitted", nullptr, nullptr})},
      {json::array({"good", "good", "red", "extra"}), std::nullopt, json::array({"good", "good", "red"})},
      {json("not a row"), 0, json::array({nullptr, nullptr, nullptr})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row.dump() + " slot " + (c.slot ? std::to_string(*c.slot) : "none"));
    EXPECT_EQ(core::decision_row_for_view(c.row, c.slot), c.shown);
  }
}

TEST_F(CompetitorViewTest, ProjectionShapeAndRowsAsEachViewerSeesThem) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  Competitor c = make_competitor("c1");
  give_good_lift(c, Lift::squat, 200);
  c.skipped_attempts[0][0] = true;  // a legacy pass mark on a good lift
  c.attempt_weight(Lift::bench, 1) = core::Number(150.0);
  // Two lights of three, so this row is masked, while the full squat row above is shown as it is.
  c.decision_row(Lift::bench, 1) = {std::string("good"), std::string("red"), std::nullopt};
  // Only the last path component may reach the picture address, with its space percent-encoded:
  // "kuva%201.jpg".
  c.profile_image_filename = "../elsewhere/kuva 1.jpg";
  c.signature = "A. Lahti";
  put(c);

  // The same record is projected twice: for the referee in slot 0, who sees their own bench light,
  // and for a viewer without a slot.
  const json referee = competitor_dict_for_view(c, 0);
  const json audience = competitor_dict_for_view(c);
  EXPECT_EQ(referee["decisions"]["bench"][0], json::array({"good", "submitted", nullptr}));
  EXPECT_EQ(audience["decisions"]["bench"][0], json::array({"submitted", "submitted", nullptr}));
  EXPECT_EQ(audience["decisions"]["squat"][0], json::array({"good", "good", "good"}));
  EXPECT_EQ(audience["skipped_attempts"]["squat"][0], false);  // a good lift is never a pass

  // Stored keys first, in the client order, then the view's own.
  std::vector<std::string> keys;
  for (const auto& [key, value] : audience.items()) keys.push_back(key);
  // An ASSERT, because the loop and the iterator arithmetic below would run past the end of a
  // shorter list. Ordered JSON keeps insertion order, so the order of the keys can be checked as
  // well as their presence.
  ASSERT_EQ(keys.size(), Competitor::DICT_KEYS.size() + 10);
  for (std::size_t i = 0; i < Competitor::DICT_KEYS.size(); ++i) EXPECT_EQ(keys[i], Competitor::DICT_KEYS[i]);
  const std::vector<std::string> added(keys.begin() + Competitor::DICT_KEYS.size(), keys.end());
  EXPECT_EQ(added, (std::vector<std::string>{"total", "gl_points", "record_status", "profile_image_url",
                                             "award_image_url", "club_full_name", "club_city", "club_logo_url",
                                             "club_logo_status", "upcoming_sensitive_data_hidden"}));

  // The bench attempt of 150 has only two lights and doesn't count yet, so the total is 200 and
  // not 350.
  EXPECT_EQ(audience["best_squat"], 200.0);
  EXPECT_EQ(audience["total"], 200.0);
  EXPECT_EQ(audience["profile_image_url"], "/api/public/profile-images/competitor/c1?v=kuva%201.jpg");
  // With no award picture set, the award address falls back to the profile picture. The full club
  // name falls back to the plain one in the same way.
  EXPECT_EQ(audience["award_image_url"], audience["profile_image_url"]);
  EXPECT_EQ(audience["club_name"], "Voima-Veikot");
  EXPECT_EQ(audience["club_full_name"], "Voima-Veikot");
  EXPECT_EQ(audience["club_logo_status"], "missing");
  EXPECT_EQ(audience["record_status"]["has_new_record"], false);
  EXPECT_EQ(audience["record_status"]["attempts"]["bench"], json::array());
  EXPECT_EQ(audience["upcoming_sensitive_data_hidden"], false);

  // The stored record is untouched by the masking.
  EXPECT_EQ(core::state().COMPETITORS["c1"].decision_row(Lift::bench, 1)[1], std::optional<std::string>("red"));

  // Redaction edits its argument in place, so it gets a copy. The signature is blanked, not
  // removed, and the antidoping key stays too, so clients still find the keys they expect.
  json redacted = audience;
  core::redact_personal_competitor_fields(redacted);
  EXPECT_EQ(redacted["signature"], "");
  EXPECT_TRUE(redacted.contains("suomisport_antidoping_value"));
  EXPECT_EQ(redacted["first_name"], "Aino");
}

TEST_F(CompetitorViewTest, GlPointsOfTheView) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  core::state().CATEGORIES["M_Miehet_83_BP"] = json{{"discipline", "classic_bench"}};
  // Each lifter has three good lifts, 250 + 180 + 270 = 700, so only mode, gender, body weight and
  // category vary. They are passed straight to the projection and not stored in the state.
  auto lifter = [](const std::string& mode, const std::string& gender, double bw, const std::string& category) {
    Competitor c = make_competitor("g", gender, bw);
    c.competition_mode = mode;
    c.category_id = category;
    give_good_lift(c, Lift::squat, 250);
    give_good_lift(c, Lift::bench, 180);
    give_good_lift(c, Lift::deadlift, 270);
    return c;
  };
  // The expected points come from the rules themselves, so this test checks which total and
  // discipline the view feeds them: 700 for three lifts, 180 for bench alone.
  const double pl = rules::calc_gl_points(80, 700, "male", "powerlifting");
  const double bp = rules::calc_gl_points(80, 180, "male", "bench");
  struct Case {
    const char* what;
    Competitor c;
    std::string competition_type;
    double gl;
  };
  // Bench scoring applies as soon as one of the category's discipline, the meet's type or the
  // lifter's mode says bench. A category that isn't found leaves the three-lift scoring in place.
  const Case cases[] = {
      {"three-lift", lifter("classic_pl", "male", 80, "M_Miehet_83_PL"), "powerlifting", pl},
      {"bench category", lifter("classic_pl", "male", 80, "M_Miehet_83_BP"), "powerlifting", bp},
      {"bench-only meet", lifter("classic_pl", "male", 80, "M_Miehet_83_PL"), "bench_only", bp},
      // A bench-only lifter whose category names powerlifting is still scored on the bench.
      {"bench mode", lifter("classic_bp", "male", 80, "M_Miehet_83_PL"), "powerlifting", bp},
      {"unknown category", lifter("classic_pl", "male", 80, "nowhere"), "powerlifting", pl},
      {"not weighed", lifter("classic_pl", "male", 0, "M_Miehet_83_PL"), "powerlifting", 0.0},
      // A gender the formula cannot read gives no points rather than a failed list.
      {"empty gender", lifter("classic_pl", "", 80, "M_Miehet_83_PL"), "powerlifting", 0.0},
      {"unknown gender", lifter("classic_pl", "x", 80, "M_Miehet_83_PL"), "powerlifting", 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Set anew for every case, since the value from the previous one is still in the shared state.
    core::state().COMPETITION_INFO["competition_type"] = c.competition_type;
    const json view = competitor_dict_for_view(c.c);
    EXPECT_NEAR(view["gl_points"].get<double>(), c.gl, 1e-9);
    EXPECT_EQ(view["total"], 700.0);  // the sum of three bests, also for bench-only lifters
  }
}

TEST_F(CompetitorViewTest, OnlyCurrentClipsWithoutScoreSnapshot) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  Competitor c = make_competitor("c1");
  give_good_lift(c, Lift::bench, 150);
  c.attempt_weight(Lift::bench, 2) = core::Number(155.0);  // declared, not decided
  c.attempt_weight(Lift::squat, 1) = core::Number(200.0);
  // The lights are complete here, so it is the pass mark below that has to keep this attempt's
  // clip out.
  c.decision_row(Lift::squat, 1) = {std::string("red"), std::string("red"), std::string("red")};
  c.skipped_attempts[0][0] = true;  // passed
  // Taken from the current state, so that clips given this id belong to the running meet and
  // "legacy-other" doesn't.
  const std::string context = core::capture_competitor_view_context().media_context_id;
  auto clip = [&](const std::string& id, const std::string& lift, int attempt, double weight,
                  const std::string& ctx, const std::string& who) {
    return json{{"media_context_id", ctx}, {"clip_id", id},          {"competitor_id", who},
                {"lift_type", lift},       {"attempt", attempt},     {"weight", weight},
                {"score_snapshot", json{{"bodyweight", 80}}}};
  };
  // Each clip after the first fails on one point. "corrected" was filmed at 152.5 while the
  // attempt now stands at 150; "undecided" matches its 155 but has no lights. The bare string
  // checks that a malformed entry is skipped and doesn't break the whole view.
  c.replay_clips = json::array({clip("current", "bench", 1, 150, context, "c1"),
                                clip("corrected", "bench", 1, 152.5, context, "c1"),
                                clip("undecided", "bench", 2, 155, context, "c1"),
                                clip("passed", "squat", 1, 200, context, "c1"),
                                clip("other-meet", "bench", 1, 150, "legacy-other", "c1"),
                                clip("other-lifter", "bench", 1, 150, context, "c2"), json("junk")});
  const json view = competitor_dict_for_view(c);
  ASSERT_EQ(view["replay_clips"].size(), 1u);
  EXPECT_EQ(view["replay_clips"][0]["clip_id"], "current");
  EXPECT_FALSE(view["replay_clips"][0].contains("score_snapshot"));
  EXPECT_EQ(view["replay_clips"][0]["weight"], 150.0);
}

// Data is hidden only when three things hold together: the caller asks for it, the meet's setting
// is on, and the lifter belongs to at least one group with none of them started. Each case changes
// one part of a common starting state.
TEST_F(CompetitorViewTest, UpcomingLiftersHiddenUntilTheirGroupStarts) {
  using Setup = std::function<void()>;
  struct Case {
    const char* what;
    Setup setup;
    bool ask_hiding;
    bool only_upcoming;  // member of some group, none of them started
    bool hidden;
  };
  auto& s = core::state();
  // One light for any member starts the group for all: b's red reveals a's data as well. Group ids
  // in completed phases are trimmed, so " G1 " matches G1. For a lifter in several groups one
  // started group is enough, and a lifter in no group isn't treated as upcoming.
  const Case cases[] = {
      {"nothing started", [] {}, true, true, true},
      {"hiding not asked (logged-in view)", [] {}, false, true, false},
      {"meet does not ask", [&] { s.COMPETITION_FLOW["hide_upcoming_sensitive_data"] = false; }, true, true, false},
      {"a member has a light",
       [&] { s.COMPETITORS["b"].decision_row(Lift::squat, 1)[2] = std::string("red"); }, true, false, false},
      {"active in a live competition",
       [&] {
         // The phase and the active group are needed together; the next case sets the group alone,
         // and the data stays hidden.
         s.COMPETITION_FLOW["competition_phase"] = "competition_live";
         s.ACTIVE_GROUP_ID = "G1";
       },
       true, false, false},
      {"active but not live", [&] { s.ACTIVE_GROUP_ID = "G1"; }, true, true, true},
      {"completed phase",
       [&] { s.COMPETITION_FLOW["completed_group_phases"] = json::array({json{{"group_id", " G1 "}}}); }, true,
       false, false},
      {"another group has started",
       [&] { s.COMPETITION_FLOW["completed_group_phases"] = json::array({json{{"group_id", "G2"}}}); }, true, true,
       true},
      {"also in a started group",
       [&] {
         s.GROUPS["G2"].competitors.push_back("a");
         s.COMPETITION_FLOW["completed_group_phases"] = json::array({json{{"group_id", "G2"}}});
       },
       true, false, false},
      {"in no group", [&] { s.GROUPS["G1"].competitors = {"b"}; }, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::lock_guard lock(core::STATE_IO_LOCK);
    // Order matters: the reset removes what the previous case changed, the common groups and
    // lifters follow, and the case's setup comes last so that it can override them, the hide
    // setting included.
    s.reset();
    Competitor a = make_competitor("a");
    a.attempt_weight(Lift::squat, 1) = core::Number(200.0);
    put(a);
    put(make_competitor("b"));
    put(make_competitor("z"));
    put_group("G1", {"a", "b"});
    put_group("G2", {"z"});
    s.COMPETITION_FLOW["hide_upcoming_sensitive_data"] = true;
    c.setup();

    // The record is read from the state after the setup has run, so it carries any change the case
    // made.
    const json view = competitor_dict_for_view(s.COMPETITORS["a"], std::nullopt, c.ask_hiding);
    EXPECT_EQ(view["upcoming_sensitive_data_hidden"], c.hidden);
    EXPECT_EQ(core::competitor_is_only_in_upcoming_groups("a"), c.only_upcoming);
    if (c.hidden) {
      // Hidden fields are set to null but keep their keys, so the shape of the view is the same
      // for every lifter. The points go too, since they are derived from the body weight.
      for (const char* key : {"body_weight", "squat_start", "bench_start", "deadlift_start", "gl_points"}) {
        EXPECT_TRUE(view[key].is_null()) << key;
      }
      // The declared 200 is gone, and the list still has its three places.
      EXPECT_EQ(view["attempts"]["squat"], json::array({nullptr, nullptr, nullptr}));
      EXPECT_EQ(view["first_name"], "Aino");  // names stay
    } else {
      EXPECT_EQ(view["body_weight"], 80.0);
      EXPECT_EQ(view["attempts"]["squat"][0], 200.0);
    }
  }
}

TEST_F(CompetitorViewTest, GroupHasStartedNeedsAnId) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  // The phase is compared without regard to case or surrounding spaces, so this value counts as
  // live.
  core::state().COMPETITION_FLOW["competition_phase"] = " Competition_Live ";
  core::state().ACTIVE_GROUP_ID = "";
  // Here the empty active id equals the empty group id and a record exists, so a plain comparison
  // would call the group started. An empty id has to be refused first.
  put_group("", {});
  EXPECT_FALSE(core::group_has_started(""));
  core::state().ACTIVE_GROUP_ID = "G9";
  EXPECT_TRUE(core::group_has_started("G9"));  // the live group, even without a record
}

TEST_F(CompetitorViewTest, SnapshotInTableOrderThroughTheCache) {
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    put(make_competitor("first"));
    put(make_competitor("second"));
  }
  // Outside a request: the full view, built once until the next change.
  const auto list = core::cached_competitors_for_request();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]["id"], "first");
  EXPECT_EQ((*list)[1]["id"], "second");
  // The same pointer shows that the second call reused the list and didn't build an equal one.
  EXPECT_EQ(core::cached_competitors_for_request().get(), list.get());

  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().COMPETITORS.erase("first");
  }
  // Comes after the erase, so that the next list is built from the changed table.
  core::emit_competitors_update();  // no server loaded: only the cache and the revision
  const auto after = core::cached_competitors_for_request();
  // The earlier result is still held in `list`, so the new one must be a separate object holding
  // just the remaining lifter.
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0]["id"], "second");
}

}  // namespace core_view_view_projection_test
