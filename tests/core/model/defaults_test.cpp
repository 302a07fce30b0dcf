/*
 * Pins the key order and chosen values of the default competition records, and the way a
 * competition profile, a failed-lift policy and the police championship settings are brought into
 * a valid form. Key lists are compared as ordered vectors, so a key added, removed or moved in one
 * of those records fails its test. Some of the functions read the current competition from
 * core::state(), which the whole process shares. The fixture therefore resets it around each test,
 * and tests write COMPETITION_INFO between calls to steer the next result.
 */
#include "core/model/defaults.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/model/state.hpp"

namespace core_model_defaults_test {

using Json = nlohmann::ordered_json;

// Gives the top-level keys in the order the object holds them. This depends on Json being
// ordered_json: the plain nlohmann::json sorts its keys by name, and a moved key would then go
// unnoticed. Nested objects need a call of their own.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (const auto& item : object.items()) out.push_back(item.key());
  return out;
}

// The tests below read the current competition through state(); each starts
// from the initial state.
class DefaultsTest : public ::testing::Test {
 protected:
  // Another test in the same process may have left its own competition in the shared state, and
  // the expected defaults hold only for the initial one.
  void SetUp() override { core::state().reset(); }
  // Runs after a failed assertion too, so a changed profile or competition type does not reach the
  // next test.
  void TearDown() override { core::state().reset(); }
};

// The vector comparison checks order as well as membership. A new key must be entered here at the
// place where the function inserts it.
TEST_F(DefaultsTest, CompetitionInfoHasItsFortyThreeKeysInOrder) {
  const Json info = core::default_competition_info();
  EXPECT_EQ(keys_of(info),
            (std::vector<std::string>{
                "media_context_id", "competition_profile", "failed_lift_policy", "competition_type", "equipment_mode",
                "start_time", "weigh_in_end_time", "day_plan", "plate_mode", "overlay_opacity", "name", "date",
                "location", "organizer", "organizer_address", "event_logo_filename", "officials", "okpa_event_id",
                "okpa_event_url", "okpa_event_modified", "okpa_event_details", "state_filename",
                "reference_age_scopes", "reference_pool_generated_at", "reference_pool_count",
                "reference_pool_source_rows", "reference_pool_scope_counts", "suomisport_sports_federation_id",
                "suomisport_licence_period_id", "suomisport_sport_id", "suomisport_antidoping_param_keyword",
                "suomisport_last_sync_at", "suomisport_last_sync_summary", "results_publication_status",
                "results_publication_scope", "results_publication_note", "results_publication_updated_at",
                "results_publication_updated_by", "club_points_scheme", "police_championship",
                "aftercomp_snapshot_file", "aftercomp_display_targets", "aftercomp_enabled"}));
  // The text is compared, not the number, so the value must be held as a double: a float 0.7
  // widened to double would print as 0.699999988079071.
  EXPECT_EQ(info["overlay_opacity"].dump(), "0.7");
  // The plate mode is text. A JSON number 25 would not compare equal to the string "25".
  EXPECT_EQ(info["plate_mode"], "25");
  EXPECT_EQ(info["club_points_scheme"].dump(), "[12,9,8,7,6,5,4,3,2,1]");
  // Each call is a new competition identity.
  EXPECT_EQ(info["media_context_id"].get<std::string>().size(), 36u);
  // Two calls must differ, so code that needs one lasting identity has to keep the record it got
  // and not ask for the defaults again.
  EXPECT_NE(info["media_context_id"], core::default_competition_info()["media_context_id"]);
}

TEST_F(DefaultsTest, FlowAwardAndStreamRecordsHaveTheirKeysInOrder) {
  EXPECT_EQ(keys_of(core::default_competition_flow_state()),
            (std::vector<std::string>{
                "rule_profile", "competition_phase", "discipline_phase", "round_control_mode", "phase_control_mode",
                "break_control_mode", "public_display_mode", "hide_upcoming_sensitive_data", "meet_summary_displays",
                "active_group_order", "completed_group_phases", "break_context", "technical_pause",
                "last_transition_at", "last_transition_by", "transition_history", "extra_attempts",
                "active_extra_attempt_id", "third_attempt_changes", "opening_attempt_changes",
                "opening_attempt_notices", "called_attempts", "record_attempt_officials", "attempt_time_expiry"}));
  EXPECT_EQ(keys_of(core::default_award_session()),
            (std::vector<std::string>{"session_id", "status", "mode", "category_key", "group_order",
                                      "current_group_index", "current_category_index", "program", "headline",
                                      "subheadline", "note", "highlight_ids", "created_at", "updated_at",
                                      "updated_by"}));
  // Kept in a variable because the checks below also look inside its nested objects, which keys_of
  // does not enter on its own.
  const Json stream = core::default_stream_output_state();
  EXPECT_EQ(keys_of(stream),
            (std::vector<std::string>{
                "revision", "selected_camera", "secondary_camera", "overlay_mode", "show_overlay",
                "show_picture_in_picture", "picture_in_picture_position", "scene_mode", "replay_source_camera",
                "replay_label", "transition_effect", "transition_duration_ms", "auto_replay_on_verdict",
                "replay_preroll_seconds", "replay_postroll_seconds", "manual_title", "manual_subtitle",
                "camera_sources", "camera_device_bindings", "camera_source_owners", "local_ingest_base_url",
                "local_program_feed_url", "local_preview_url", "youtube_output_enabled", "youtube_rtmps_url",
                "youtube_stream_key", "latest_replay_clip", "updated_at", "updated_by"}));
  EXPECT_EQ(keys_of(stream["camera_sources"]),
            (std::vector<std::string>{"front_diagonal", "rear_high", "front", "side", "walk_in", "backstage", "audience"}));
  // Only the number of entries is pinned here, not their names or their order.
  EXPECT_EQ(stream["latest_replay_clip"].size(), 17u);
  EXPECT_EQ(keys_of(core::default_break_context()),
            (std::vector<std::string>{"kind", "reason", "started_at", "ends_at", "duration_seconds", "next_group_id",
                                      "next_lift_type", "next_attempt", "rule_minimum_seconds", "override_reason",
                                      "extra_attempt_id"}));
  // The dump tells 0.0 from 0. Comparing the JSON value with 0 would accept both, since nlohmann
  // compares whole and fractional numbers by value.
  EXPECT_EQ(core::default_attempt_time_expiry()["weight"].dump(), "0.0");
}

// The first discipline is worked out from the competition type at the time of the call, so the
// type must be set before the flow state is asked for.
TEST_F(DefaultsTest, FlowStartsWithTheBenchInABenchOnlyMeet) {
  EXPECT_EQ(core::default_competition_flow_state()["discipline_phase"], "squat");
  core::state().COMPETITION_INFO["competition_type"] = "bench_only";
  EXPECT_EQ(core::default_competition_flow_state()["discipline_phase"], "bench");
  // Going back to a full meet shows that the bench start is not remembered from the call before.
  core::state().COMPETITION_INFO["competition_type"] = "powerlifting";
  EXPECT_EQ(core::default_competition_flow_state()["discipline_phase"], "squat");
}

TEST_F(DefaultsTest, CompetitionProfileAndFailedLiftPolicy) {
  struct ProfileCase {
    Json value;
    const char* expected;
  };
  // Spaces around the name and its case are ignored, so " Police_CHAMPIONSHIP " is recognised. An
  // unknown name, an empty text and the number 0 all end as okpa_ipf, which is also the profile of
  // the current competition at this point.
  for (const auto& tc : std::vector<ProfileCase>{{" Police_CHAMPIONSHIP ", "police_championship"},
                                                  {"okpa_ipf", "okpa_ipf"},
                                                  {"national", "okpa_ipf"},
                                                  {"", "okpa_ipf"},
                                                  {0, "okpa_ipf"}}) {
    EXPECT_EQ(core::normalized_competition_profile(tc.value), tc.expected) << tc.value.dump();
  }
  // No value: the current competition's profile.
  EXPECT_EQ(core::normalized_competition_profile(), "okpa_ipf");
  core::state().COMPETITION_INFO["competition_profile"] = "police_championship";
  // JSON null counts as no value, so the answer follows the current competition and now differs
  // from the okpa_ipf given above.
  EXPECT_EQ(core::normalized_competition_profile(nullptr), "police_championship");
  // The default policy depends on the profile: with police_championship set in the state, lifting
  // continues after a failed lift.
  EXPECT_EQ(core::default_failed_lift_policy(), "continue_after_failed_lift");
  EXPECT_EQ(core::normalized_failed_lift_policy(), "continue_after_failed_lift");
  // Needed by the table below. Its rows with a null profile use the current competition, and with
  // the police profile still set the last row would give continue_after_failed_lift.
  core::state().COMPETITION_INFO["competition_profile"] = "okpa_ipf";

  struct PolicyCase {
    Json value;
    Json profile;
    const char* expected;
  };
  // A known policy wins over the profile, after trimming and lower-casing. An empty or null policy
  // takes the default of the profile given, so the same null gives "continue" for the police
  // profile and "stop" for okpa_ipf. The unknown "whatever" is also answered with the okpa_ipf
  // default.
  for (const auto& tc : std::vector<PolicyCase>{
           {"", "police_championship", "continue_after_failed_lift"},
           {nullptr, "police_championship", "continue_after_failed_lift"},
           {"INTERNATIONAL_LIFT_MEDALS", nullptr, "international_lift_medals"},
           {" continue_after_failed_lift ", "okpa_ipf", "continue_after_failed_lift"},
           {"whatever", "okpa_ipf", "stop_after_failed_lift"},
           {nullptr, nullptr, "stop_after_failed_lift"},
       }) {
    EXPECT_EQ(core::normalized_failed_lift_policy(tc.value, tc.profile), tc.expected)
        << tc.value.dump() << " / " << tc.profile.dump();
  }
}

TEST_F(DefaultsTest, PoliceChampionshipSettingsRepair) {
  const Json defaults = core::default_police_championship_settings();
  // Settings that are not a map are replaced as a whole, and an empty map has each missing key
  // filled in, so both end equal to the defaults.
  EXPECT_EQ(core::normalize_police_championship_settings("nonsense"), defaults);
  EXPECT_EQ(core::normalize_police_championship_settings(Json::object()), defaults);

  // Longer than the 20 places a scheme may have, so the first row of the table shows that the tail
  // is cut and the first 20 are kept.
  Json twenty_five = Json::array();
  for (int i = 1; i <= 25; ++i) twenty_five.push_back(i);
  struct Case {
    Json points;
    const char* expected;
  };
  // Entries are repaired one by one. In [5, "viisi", -3, 2.7] the word is dropped, -3 is raised to
  // 0 and 2.7 is cut to 2, leaving [5,0,2]. Text counts only as a whole number: " 4 " gives 4,
  // while "2.5" is dropped like null. When nothing usable remains, or the value is no list at all,
  // the default scheme is used.
  for (const auto& tc : std::vector<Case>{
           {twenty_five, "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20]"},
           {Json::array({5, "viisi", -3, 2.7}), "[5,0,2]"},
           {Json::array({" 4 ", "2.5", nullptr}), "[4]"},
           {Json::array(), "[12,9,8,7,6,5,4,3,2,1]"},
           {Json::array({"x"}), "[12,9,8,7,6,5,4,3,2,1]"},
           {"12,9", "[12,9,8,7,6,5,4,3,2,1]"},
       }) {
    EXPECT_EQ(core::normalize_police_championship_settings(Json{{"points_scheme", tc.points}})["points_scheme"].dump(),
              tc.expected)
        << tc.points.dump();
  }

  // Each key is repaired on its own, so one bad value does not throw away the others.
  const Json custom = core::normalize_police_championship_settings(
      Json{{"district_label", "   "}, {"bench_from_powerlifting_default", 0}, {"combined_scoring", "best"}});
  EXPECT_EQ(custom["district_label"], "");  // only an empty or missing label takes the default
  EXPECT_EQ(custom["bench_from_powerlifting_default"], true);  // only a literal false turns it off
  // An unknown scoring name is replaced, not kept.
  EXPECT_EQ(custom["combined_scoring"], "sum_gl");
  EXPECT_EQ(core::normalize_police_championship_settings(Json{{"bench_from_powerlifting_default", false}})
                ["bench_from_powerlifting_default"],
            false);
  // The label is trimmed before it is cut: two spaces and 100 letters give 80 letters. Cutting
  // first would leave only 78.
  std::string long_label(100, 'x');
  EXPECT_EQ(core::normalize_police_championship_settings(Json{{"district_label", "  " + long_label}})["district_label"],
            std::string(80, 'x'));
}

}  // namespace core_model_defaults_test
