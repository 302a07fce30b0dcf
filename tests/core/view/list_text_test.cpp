// The competitor list text put together lifter by lifter: after every kind
// of change it equals the text of a full rebuild, for each kind of viewer.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/media/profile_media.hpp"
#include "core/model/globals.hpp"
#include "core/model/records.hpp"
#include "core/model/state.hpp"
#include "core/view/competitor_view.hpp"
#include "support/state_file_fixture.hpp"
#include "view_groups.hpp"

namespace core_view_list_text_test {

using json = nlohmann::ordered_json;
using core::Competitor;
using core::Lift;
using view_test::put_group;

Competitor lifter(const std::string& id, const std::string& first, double body_weight) {
  // Goes through the stored JSON form and not the fields, so the lifter is built as from_json
  // builds one from a record. The category "M83" is the one that the test puts into the state.
  json stored = persistence_test::stored_competitor(id, first, "Lahti");
  stored["body_weight"] = body_weight;
  stored["category_id"] = "M83";
  return Competitor::from_json(stored, true);
}

class CompetitorListTextTest : public persistence_test::PersistenceTest {};

TEST_F(CompetitorListTextTest, EqualsAFullRebuildAfterEveryKindOfChange) {
  const std::vector<core::CompetitorViewOptions> viewers{
      {},                            // server-side: everything
      {std::nullopt, true, true},    // the public: hiding and redaction
      {0, false, false},             // the left referee
  };
  {
    // The starting state is set in one piece under the lock. Hiding is on from the start, because
    // the public viewer's text depends on it and the last step turns it off.
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().CATEGORIES["M83"] = json{{"name", "M 83"}, {"discipline", "classic_powerlifting"}};
    core::state().COMPETITION_FLOW["hide_upcoming_sensitive_data"] = true;
    // c1 to c4 are split between two groups. c5 stays without one until a later step gives it a
    // group that has not started.
    for (const auto& [id, name, weight] : std::vector<std::tuple<std::string, std::string, double>>{
             {"c1", "Aino", 82.0}, {"c2", "Eero", 80.5}, {"c3", "Ilona", 0.0}, {"c4", "Oona", 77.0},
             {"c5", "Usko", 81.0}}) {
      Competitor c = lifter(id, name, weight);
      c.attempt_weight(Lift::squat, 1) = core::Number(150.0);
      core::state().COMPETITORS[id] = c;
    }
    put_group("G1", {"c1", "c2"});
    put_group("G2", {"c3", "c4"});
  }
  // Returns a reference into the live state, to be used inside a step while the lock is held. at()
  // throws for an unknown id, so the steps that use c1 must come before the one that removes it.
  auto competitor = [](const std::string& id) -> Competitor& { return core::state().COMPETITORS.at(id); };
  std::string media_context;
  const std::string award_file = "award-c5.jpg";

  // Each step changes what some lifter's projection shows; many change no record.
  const std::vector<std::pair<std::string, std::function<void()>>> steps{
      {"nothing changed", [] {}},
      {"a lifter renamed", [&] { competitor("c2").first_name = "Eemeli"; }},
      {"a good lift", [&] {
         competitor("c1").decision_row(Lift::squat, 1) = {std::string("good"), std::string("good"), std::string("good")};
       }},
      {"a light starts another group", [&] { competitor("c3").decision_row(Lift::squat, 1)[1] = std::string("red"); }},
      {"the competition type", [&] { core::state().COMPETITION_INFO["competition_type"] = "bench_only"; }},
      {"the competition type back", [&] { core::state().COMPETITION_INFO["competition_type"] = "powerlifting"; }},
      {"the category's discipline", [&] { core::state().CATEGORIES["M83"]["discipline"] = "classic_bench_press"; }},
      {"a group that has not started", [&] { put_group("G3", {"c5"}); }},
      {"the live group", [&] {
         // The phase and the active group change together, so the lists are compared when the meet
         // is live with G3 on the platform.
         core::state().COMPETITION_FLOW["competition_phase"] = "competition_live";
         core::state().ACTIVE_GROUP_ID = "G3";
       }},
      {"a lifter removed, another added", [&] {
         core::state().COMPETITORS.erase("c1");
         core::state().COMPETITORS["c6"] = lifter("c6", "Veikko", 90.0);
         // The group's own list has to follow the removal, as c1 would otherwise stay in it
         // without a record. The count of lifters stays at five, so a comparison by count alone
         // would miss this change.
         core::state().GROUPS["G1"].competitors = {"c2", "c6"};
         core::state().ACTIVE_GROUP_ID = "G2";
       }},
      {"a clip with an award picture", [&] {
         Competitor& c = competitor("c5");
         // Gives c5 a profile picture, a passed 150 kg squat and a clip of that same attempt. The
         // picture file named in the clip does not exist yet; the next step creates it and changes
         // nothing but the disk.
         c.profile_image_filename = "p.jpg";
         c.attempt_weight(Lift::squat, 1) = core::Number(150.0);
         c.decision_row(Lift::squat, 1) = {std::string("good"), std::string("good"), std::string("good")};
         json accepted = json::object();
         accepted["lift_type"] = "squat";
         accepted["attempt"] = 1;
         accepted["weight"] = 150.0;
         json snapshot = json::object();
         snapshot["accepted_attempts"] = json::array({accepted});
         snapshot["bodyweight"] = 80.0;
         snapshot["gender"] = "M";
         // media_context is captured by reference and filled in just before each step, so the clip
         // carries the context that is current when this runs, not the empty string from the time
         // the steps were listed.
         c.replay_clips = json::array({json{{"media_context_id", media_context}, {"clip_id", "a"},
                                            {"competitor_id", "c5"}, {"lift_type", "squat"}, {"attempt", 1},
                                            {"weight", 150.0}, {"score_snapshot", snapshot},
                                            {"award_image_filename", award_file}}});
       }},
      {"its picture file appears", [&] { persistence_test::write_file(core::award_image_dir() / award_file, "x"); }},
      {"hiding turned off", [&] { core::state().COMPETITION_FLOW["hide_upcoming_sensitive_data"] = false; }},
  };

  // One earlier text per viewer, empty at first, so that a step can be compared with the step
  // before it for the same viewer.
  std::vector<std::string> before(viewers.size());
  for (const auto& [step, change] : steps) {
    media_context = core::capture_competitor_view_context().media_context_id;
    {
      std::lock_guard lock(core::STATE_IO_LOCK);
      change();
    }
    // The first step is a baseline and is not asked to change anything; the others must alter the
    // text of at least one viewer.
    bool any_changed = step == "nothing changed";
    for (std::size_t v = 0; v < viewers.size(); ++v) {
      // The viewers take turns within a step, so a piece kept for one viewer and wrongly given to
      // another would show as a difference from the full text.
      const std::string text = core::build_competitor_list_text(viewers[v]);
      EXPECT_EQ(text, core::build_competitor_list_text_in_full(viewers[v])) << step << ", viewer " << v;
      any_changed = any_changed || text != before[v];
      before[v] = text;
    }
    // One viewer is enough: a change hidden from the public may show in the server-side text
    // alone.
    EXPECT_TRUE(any_changed) << step << " changed no list: the step tests nothing";
  }
  // Viewer 0 sees everything. Without this check the award steps could pass with the picture
  // missing from both texts.
  EXPECT_NE(before[0].find("/api/public/award-images/c5"), std::string::npos);
}

}  // namespace core_view_list_text_test
