// The Melvi display snapshot (row order, group names, event codes, hiding,
// the draft publication) and the loaders' preview of the next attempt.
#include <string>
#include <vector>

#include "flow/attempt_changes.hpp"
#include "results/meet_summary_fixture.hpp"
#include "results/presentation.hpp"

namespace results_melvi_display_test {

using results_meet_summary_fixture::Json;
using results_meet_summary_fixture::keys_of;
using results_meet_summary_fixture::last_names;
using results_meet_summary_fixture::MeetSummaryTest;
using Names = std::vector<std::string>;

// Gives a copy of the row, or null if the id is not in the snapshot, in which case the comparisons
// on its fields fail.
Json row_of(const Json& snapshot, const std::string& id) {
  for (const auto& row : snapshot["rows"]) {
    if (row["id"] == id) return row;
  }
  return nullptr;
}

TEST_F(MeetSummaryTest, MelviDisplayRowsInGroupAndLotOrder) {
  const Json snapshot = get_json("/api/melvi_display");
  EXPECT_EQ(keys_of(snapshot), (Names{"info", "rows", "staging", "active", "flow"}));
  EXPECT_EQ(snapshot["info"],
            (Json{{"name", "Testikisat"}, {"organizer", "Rauta-Veikot ry"}, {"date", ""}, {"location", ""}}));
  // The groups follow one another and Valtonen, in no group, comes last. Within a group the order
  // is not by name: Salo stands before Aalto.
  EXPECT_EQ(last_names(snapshot["rows"]),
            (Names{"Lahti", "Virta", "Niemi", "Salo", "Aalto", "Berg", "Carlsson", "Vieras", "Valtonen"}));
  const Json lahti = row_of(snapshot, "lahti");
  // The code joins the sex and the event: Lahti, ranked among the women, gets NKV and Salo, ranked
  // among the men, MKV for the same classic powerlifting.
  EXPECT_EQ(lahti["mn"], "NKV");
  EXPECT_EQ(row_of(snapshot, "salo")["mn"], "MKV");
  EXPECT_EQ(lahti["group_name"], "Ryhmä A");
  // A lifter without a group gets a readable text here, not null or a missing key.
  EXPECT_EQ(row_of(snapshot, "valtonen")["group_name"], "Ei ryhmää");
  for (const char* key : {"attempts", "decisions", "birth_year", "upcoming_sensitive_data_hidden", "squat_rack",
                          "squat_rack_mode", "bench_rack", "bench_safety", "bench_handoff", "bench_blocks_cm"}) {
    EXPECT_TRUE(lahti.contains(key)) << key;
  }
  // The list is exact, so another field of the flow state reaching the display would fail here.
  EXPECT_EQ(keys_of(snapshot["flow"]), (Names{"break_context", "competition_phase"}));
  EXPECT_EQ(snapshot["flow"]["competition_phase"], "setup");
  EXPECT_TRUE(snapshot["staging"].contains("lifters"));
  EXPECT_TRUE(snapshot["active"].is_object());
}

TEST_F(MeetSummaryTest, MelviDisplayShowsNoRowsWhileThePublicationIsADraft) {
  // A draft empties the rows and nothing else checked here: the five sections and the name of the
  // meet remain, so a reader finds the same shape.
  edit([](core::State& s) { s.COMPETITION_INFO["results_publication_status"] = "draft"; });
  const Json hidden = get_json("/api/melvi_display");
  EXPECT_EQ(hidden["rows"], Json::array());
  EXPECT_EQ(keys_of(hidden), (Names{"info", "rows", "staging", "active", "flow"}));
  EXPECT_EQ(hidden["info"]["name"], "Testikisat");
  // The staff's export copy is not public: it has every row.
  results::MelviOptions staff;
  staff.is_public = false;
  EXPECT_EQ(results::melvi_snapshot(staff)["rows"].size(), 9u);

  // Changing the status is enough to bring the nine rows back; the draft hid them and removed
  // nothing.
  edit([](core::State& s) { s.COMPETITION_INFO["results_publication_status"] = "final"; });
  EXPECT_EQ(get_json("/api/melvi_display")["rows"].size(), 9u);
}

TEST_F(MeetSummaryTest, MelviDisplayHidesUpcomingLiftersWeightsAndTheExportDoesNot) {
  // Adds Toinen and Tuleva, who have not lifted yet. The earlier groups are done, so the snapshot
  // then holds both hidden and open rows.
  enter_group_c();
  edit([](core::State& s) {
    s.COMPETITION_FLOW["hide_upcoming_sensitive_data"] = true;
    s.ACTIVE_GROUP_ID = "C";
    s.CURRENT_LIFT_TYPE = "squat";
    s.CURRENT_ATTEMPT = 1;
  });
  const Json shown = get_json("/api/melvi_display");
  const Json toinen = row_of(shown, "toinen");
  EXPECT_EQ(toinen["upcoming_sensitive_data_hidden"], true);
  EXPECT_TRUE(toinen["body_weight"].is_null());
  // A hidden weight is null in its place in the array, so the positions of the attempts do not
  // shift.
  EXPECT_EQ(toinen["attempts"]["squat"][0], nullptr);
  EXPECT_EQ(row_of(shown, "salo")["body_weight"], 80.5);  // a started group
  // Without this check the loop below would pass on an empty list and prove nothing.
  ASSERT_FALSE(shown["staging"]["lifters"].empty());
  for (const auto& lifter : shown["staging"]["lifters"]) {
    EXPECT_TRUE(lifter["next_weight"].is_null()) << lifter;
    EXPECT_TRUE(lifter["body_weight"].is_null()) << lifter;
  }
  // Rows of the groups in order, then the lifter in no group.
  EXPECT_EQ(last_names(shown["rows"]), (Names{"Lahti", "Virta", "Niemi", "Salo", "Aalto", "Berg", "Carlsson",
                                              "Vieras", "Toinen", "Tuleva", "Valtonen"}));

  // The state is the same as above; is_public alone decides that the body weight 92.0 and the next
  // weight 140.0 are given as they are.
  results::MelviOptions staff;
  staff.is_public = false;
  const Json full = results::melvi_snapshot(staff);
  EXPECT_EQ(row_of(full, "toinen")["body_weight"], 92.0);
  EXPECT_EQ(full["staging"]["lifters"][0]["next_weight"], 140.0);
}

TEST_F(MeetSummaryTest, MelviSnapshotFiltersByModeStatusAndGroup) {
  // Moves one lifter to another mode, so that the mode filter has exactly one match among the
  // nine.
  edit([](core::State& s) { s.COMPETITORS.at("valtonen").competition_mode = "classic_bp"; });
  results::MelviOptions options;
  options.mode = "classic_bp";
  EXPECT_EQ(last_names(results::melvi_snapshot(options)["rows"]), (Names{"Valtonen"}));
  // "all" is a word of its own for no mode filter, and counts the moved lifter as well.
  options.mode = "all";
  EXPECT_EQ(results::melvi_snapshot(options)["rows"].size(), 9u);
  // With no mode set, the filters for status and group work together: Vieras, listed after
  // Carlsson in the full order, drops out as unofficial, and the other groups drop out by id.
  options.mode.reset();
  options.status_filter = "official_only";
  options.group_ids = {"B"};
  EXPECT_EQ(last_names(results::melvi_snapshot(options)["rows"]), (Names{"Salo", "Aalto", "Berg", "Carlsson"}));
}

TEST_F(MeetSummaryTest, LoadingPreviewFollowsTheQueueAndTheCalledWeight) {
  EXPECT_EQ(get_json("/api/loading_preview"), (Json{{"target", nullptr}}));  // every attempt decided

  // The new group has undecided attempts, which gives the queue something to offer after the null
  // target above.
  enter_group_c();
  edit([](core::State& s) {
    s.ACTIVE_GROUP_ID = "C";
    s.CURRENT_LIFT_TYPE = "squat";
    s.CURRENT_ATTEMPT = 1;
  });
  Json target = get_json("/api/loading_preview")["target"];
  EXPECT_EQ(keys_of(target), (Names{"key", "name", "lift_type", "attempt", "weight", "pending", "ready", "plate_mode",
                                    "squat_rack", "squat_rack_mode", "bench_rack", "bench_safety", "bench_handoff",
                                    "bench_blocks_cm"}));
  // The key joins lifter, lift and attempt, so it changes when the queue moves on but not when the
  // weight does: it is the same again at the end, with the weight hidden.
  EXPECT_EQ(target["key"], "toinen:squat:1");
  EXPECT_EQ(target["name"], "Testi Toinen");
  EXPECT_EQ(target["weight"], 140.0);
  // A known weight is not enough: until the attempt has been called the bar is not ready.
  EXPECT_EQ(target["ready"], false);
  EXPECT_EQ(target["pending"], false);
  EXPECT_EQ(target["plate_mode"], "25");

  // The clock started for the attempt: called at this weight.
  edit([](core::State& s) {
    // The call is recorded while the weight is 140.0, and readiness holds as long as the weight is
    // the called one. The plate mode is changed in the same edit to show that it is read anew for
    // each preview.
    flow::record_called_attempt("toinen", "squat", 1);
    s.COMPETITION_INFO["plate_mode"] = "20";
  });
  target = get_json("/api/loading_preview")["target"];
  EXPECT_EQ(target["ready"], true);
  EXPECT_EQ(target["plate_mode"], "20");

  // Changed after the call: not ready until called again.
  edit([](core::State& s) { s.COMPETITORS.at("toinen").attempt_weight(core::Lift::squat, 1) = core::Number(142.5); });
  target = get_json("/api/loading_preview")["target"];
  // Called at 140.0 and now 142.5: the call no longer covers the weight, so ready goes back to
  // false.
  EXPECT_EQ(target["weight"], 142.5);
  EXPECT_EQ(target["ready"], false);

  // A weight the public view hides is no weight, and never ready.
  edit([](core::State& s) {
    // The weight returns to the 140.0 it was called at, which leaves the hiding flag as the
    // difference from the ready state earlier.
    s.COMPETITORS.at("toinen").attempt_weight(core::Lift::squat, 1) = core::Number(140.0);
    s.COMPETITION_FLOW["hide_upcoming_sensitive_data"] = true;
  });
  target = get_json("/api/loading_preview")["target"];
  // Hiding removes the weight but not the target: the loaders still see who is next.
  EXPECT_EQ(target["key"], "toinen:squat:1");
  EXPECT_TRUE(target["weight"].is_null());
  EXPECT_EQ(target["ready"], false);
}

}  // namespace results_melvi_display_test
