// The close-out: to the awards, finish with its after-competition copy and
// bundle and the switch to a new competition, the after-competition display
// settings and what the public routes serve afterwards.
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "core/model/globals.hpp"
#include "core/store/aftercomp.hpp"
#include "core/store/award_session.hpp"
#include "core/store/snapshot_db.hpp"
#include "core/store/state_file.hpp"
#include "results/award_meet_fixture.hpp"
#include "util/time.hpp"

namespace results_test {
namespace results_closeout_test {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// The after-competition state copies of the data folder (bundles and pools apart).
std::vector<std::string> aftercomp_copies(const fs::path& data) {
  // Directory order is unspecified, so the result is unsorted: callers expect a single copy and
  // take the first element.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(data)) {
    const std::string name = entry.path().filename().string();
    // A finish may leave up to three files that start with aftercomp_: the state copy, its bundle
    // and its reference pool. All end in .json, so the two longer endings must be ruled out by
    // name, or the count of copies would be too high.
    if (name.starts_with("aftercomp_") && !name.ends_with(".aftercomp.json") && !name.ends_with(".reference_pool.json")) {
      names.push_back(name);
    }
  }
  return names;
}

class CloseoutTest : public AwardMeetTest {
 protected:
  // Posts as secretary and checks the status with EXPECT, so a wrong status is reported with both
  // bodies and the test still goes on with the parsed answer. Pass the status when a refusal is
  // expected.
  Json closeout(const Json& body, int status = 200) {
    auto answer = post("/api/competition_closeout", body, "secretary");
    EXPECT_EQ(answer.status, status) << body.dump() << ": " << answer.body;
    return body_of(answer);
  }
  // Keeps the order of sending, so comparing with a list of names checks the sequence and that
  // nothing extra was pushed.
  static std::vector<std::string> events(const std::vector<core_test::Emitted>& sent) {
    std::vector<std::string> names;
    for (const auto& push : sent) names.push_back(push.event);
    return names;
  }
};

TEST_F(CloseoutTest, ToAwardsPreparesAPreviewAndPushesFlowPublicationAndDisplay) {
  // Taken before the three refused requests (an unknown action, no action, a role without the
  // right) and compared after them: none may store a session or push anything.
  const auto files_before = stored_session_files();
  EXPECT_EQ(closeout(Json{{"action", "other"}}, 400), (Json{{"error", "Virheellinen closeout-toiminto."}}));
  EXPECT_EQ(closeout(Json::object(), 400)["error"], "Virheellinen closeout-toiminto.");
  EXPECT_EQ(post("/api/competition_closeout", Json{{"action", "to_awards"}}, "weighin").status, 403);
  EXPECT_EQ(stored_session_files(), files_before);
  EXPECT_TRUE(pushes().empty());

  // The action is trimmed and its case ignored: " To_Awards " works as to_awards.
  Json answer = closeout(Json{{"action", " To_Awards "}, {"group_order", {"A", "B"}}});
  EXPECT_EQ(keys_of(answer), (Names{"message", "competition_flow", "publication", "award_session"}));
  EXPECT_EQ(answer["award_session"]["status"], "preview");
  EXPECT_EQ(answer["award_session"]["group_order"], (Json{"A", "B"}));
  EXPECT_EQ(answer["award_session"]["program"]["groups"].size(), 2u);
  const auto sent = pushes();
  EXPECT_EQ(events(sent), (Names{"competition_flow_updated", "results_publication_updated", "award_session_updated"}));
  // The third push must carry the very session that the answer returns, not another one prepared
  // beside it.
  EXPECT_EQ(sent[2].payload["session"]["session_id"], answer["award_session"]["session_id"]);

  // Without a usable order the meet's order is awarded.
  answer = closeout(Json{{"action", "to_awards"}, {"group_order", "A"}});
  // The bare string "A" is not read as a list of one group: all four groups come back.
  EXPECT_EQ(answer["award_session"]["group_order"], (Json{"A", "B", "P", "V"}));
}

TEST_F(CloseoutTest, FinishCopiesTheMeetAsideWithItsBundleAndSwitchesToAnEmptyOne) {
  // Two of the four groups are chosen on purpose: the order A, B differs from the default A, B, P,
  // V, so the checks after the finish can tell a ceremony carried over from one prepared anew.
  closeout(Json{{"action", "to_awards"}, {"group_order", {"A", "B"}}});
  // Drops the pushes of to_awards, so that the list checked below holds those of the finish alone.
  pushes();
  // Must be read before the finish, which makes get_state_file() point to the new meet's file.
  const fs::path old_file = core::get_state_file();
  const std::string old_name = old_file.filename().string();

  const Json answer = closeout(Json{{"action", "finish"}});
  EXPECT_EQ(keys_of(answer), (Names{"message", "competition_flow", "publication", "award_session", "aftercomp",
                                    "new_state_filename", "wizard_redirect_url"}));
  const std::string new_name = answer["new_state_filename"];
  EXPECT_TRUE(std::regex_match(new_name, std::regex(R"(new_empty_competition_data_\d{8}_\d{6}(_\d+)?\.json)")))
      << new_name;
  EXPECT_EQ(answer["wizard_redirect_url"], "/?id=settings&wizard=1&aftercomp=1");
  // Publication and flow in the answer describe the new meet: live and setup here, while the copy
  // below holds final and finished.
  EXPECT_EQ(answer["publication"]["status"], "live");
  EXPECT_EQ(answer["competition_flow"]["competition_phase"], "setup");
  // The ceremony of the finished meet goes on in the new one.
  EXPECT_EQ(answer["award_session"]["status"], "preview");
  // The new meet has no groups, so this order can only come from the finished meet's session.
  EXPECT_EQ(answer["award_session"]["group_order"], (Json{"A", "B"}));
  // The switch to the empty meet is a stage change: the stream automation reports it first.
  EXPECT_EQ(events(pushes()), (Names{"stream_automation_updated", "competition_flow_updated",
                                     "results_publication_updated", "award_session_updated", "update_competitors"}));
  EXPECT_EQ(core::get_state_file().filename().string(), new_name);
  EXPECT_TRUE(locked([](core::State& s) { return s.COMPETITORS.empty() && s.GROUPS.empty(); }));

  const std::vector<std::string> copies = aftercomp_copies(server_->data());
  // ASSERT, since the next line would read past the end of an empty list.
  ASSERT_EQ(copies.size(), 1u);
  const std::string copy = copies[0];
  // Cuts the five characters of ".json": a file meet.json gives the stem meet, and its copy is
  // aftercomp_, eight digits, _, six digits, then _meet.json.
  const std::string stem = old_name.substr(0, old_name.size() - 5);
  EXPECT_TRUE(std::regex_match(copy, std::regex("aftercomp_\\d{8}_\\d{6}_" + stem + "\\.json"))) << copy;
  EXPECT_EQ(answer["aftercomp"]["snapshot_file"], copy);
  // The finish selects the new copy but shows it nowhere: it stays off and without targets until
  // the settings are changed.
  EXPECT_EQ(answer["aftercomp"]["enabled"], false);
  EXPECT_EQ(answer["aftercomp"]["targets"], Json::array());
  EXPECT_EQ(answer["aftercomp"]["available_snapshots"][0]["filename"], copy);

  // The copy is the finished meet's file as saved: final, finished, same bytes and time.
  const fs::path copy_file = server_->data() / copy;
  // Compared after the switch, so this also shows that the old file was not overwritten with the
  // empty meet. The equal write time rules out a copy that was simply written anew.
  EXPECT_EQ(core_test::read_file(copy_file), core_test::read_file(old_file));
  EXPECT_EQ(fs::last_write_time(copy_file), fs::last_write_time(old_file));
  const Json copied = Json::parse(core_test::read_file(copy_file));
  EXPECT_EQ(copied["competition_info"]["results_publication_status"], "final");
  EXPECT_EQ(copied["competition_info"]["results_publication_updated_by"], "secretary");
  EXPECT_EQ(copied["competition_flow"]["competition_phase"], "finished");
  EXPECT_EQ(copied["competition_flow"]["discipline_phase"], "complete");
  EXPECT_EQ(copied["competitors"].size(), 9u);
  // The copy is also stored in the snapshot database, under its own file name.
  const auto mirrored = core::load_state_snapshot_from_db(copy);
  ASSERT_TRUE(mirrored.has_value());
  EXPECT_EQ((*mirrored)["competitors"].size(), 9u);
  // A reference pool is optional. When the finished meet has one, the copy needs its own, named by
  // the copy's stem.
  if (fs::exists(server_->data() / (stem + ".reference_pool.json"))) {
    EXPECT_TRUE(fs::exists(server_->data() / (copy.substr(0, copy.size() - 5) + ".reference_pool.json")));
  }

  const std::string bundle_text = core_test::read_file(core::aftercomp_bundle_path(copy));
  // Checked on the raw text, because parsing would hide the two-space indent and the unescaped
  // letters.
  EXPECT_TRUE(bundle_text.starts_with("{\n  \"created_at\": \"")) << bundle_text.substr(0, 40);
  EXPECT_NE(bundle_text.find("Ryhmä A"), std::string::npos);  // UTF-8 as it is
  const Json bundle = Json::parse(bundle_text);
  EXPECT_EQ(keys_of(bundle), (Names{"created_at", "source_state_filename", "results_snapshot", "award_display",
                                    "competition_flow"}));
  EXPECT_EQ(bundle["source_state_filename"], old_name);
  // The bundle is built from the finished meet, so it says final although the answer already says
  // live.
  EXPECT_EQ(bundle["results_snapshot"]["publication"]["status"], "final");
  EXPECT_EQ(bundle["results_snapshot"]["summary"]["total_competitors"], 9);  // the guest too
  EXPECT_EQ(bundle["award_display"]["session"]["status"], "preview");
  EXPECT_EQ(bundle["competition_flow"]["competition_phase"], "finished");
}

TEST_F(CloseoutTest, AfterFinishThePublicRoutesServeTheCeremonyAndTheChosenBundle) {
  closeout(Json{{"action", "finish"}});  // no programme yet: one is prepared from the meet's order
  const std::string copy = aftercomp_copies(server_->data()).at(0);

  Json display = get_json("/api/public/award_session");
  EXPECT_EQ(display["visible"], false);
  EXPECT_EQ(display["session"]["status"], "preview");
  // Four groups from the finished meet, although the loaded one is empty: the results route below
  // counts 0 competitors at the same moment.
  EXPECT_EQ(display["program"]["group_count"], 4);
  EXPECT_EQ(display["competition"]["name"], "Testikisat");
  Json results = get_json("/api/public/results");
  EXPECT_EQ(results["summary"]["total_competitors"], 0);

  // Compared after the refusals: a refused setting must leave the state file as it was.
  const auto before = state_file_text();
  struct Refusal {
    Json body;
    int status;
    std::string error;
  };
  // Two kinds of refusal: a name without the aftercomp_ start gets 400. The last two have it after
  // a path, with either slash, so they pass that check and get 404 because no such copy is found.
  for (const Refusal& c : std::vector<Refusal>{
           {Json{{"snapshot_file", "x.json"}}, 400, "aftercomp snapshot file virheellinen."},
           {Json{{"snapshot_file", "state"}}, 400, "aftercomp snapshot file virheellinen."},
           {Json{{"snapshot_file", "../aftercomp_x.json"}}, 404, "Valittua aftercomp-tiedostoa ei loydy."},
           {Json{{"snapshot_file", "..\\..\\aftercomp_x"}}, 404, "Valittua aftercomp-tiedostoa ei loydy."},
       }) {
    auto answer = post("/api/aftercomp/config", c.body, "executive");
    EXPECT_EQ(answer.status, c.status) << c.body.dump();
    EXPECT_EQ(body_of(answer), (Json{{"error", c.error}})) << c.body.dump();
  }
  EXPECT_EQ(state_file_text(), before);
  // The secretary may finish a meet but neither change nor read these settings.
  EXPECT_EQ(post("/api/aftercomp/config", Json::object(), "secretary").status, 403);
  EXPECT_EQ(get("/api/aftercomp/status", "secretary").status, 403);

  // The name is sent without .json and with spaces around it, and is stored in full. Of the three
  // targets one is left: scoreboard is dropped and the repeated results_live kept once.
  auto answer = post("/api/aftercomp/config",
                     Json{{"snapshot_file", " " + copy.substr(0, copy.size() - 5) + " "},
                          {"targets", {"results_live", "scoreboard", "results_live"}},
                          {"enabled", true}},
                     "executive");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(body_of(answer)["aftercomp"]["snapshot_file"], copy);
  // In braces even a single string makes a JSON array, so this expects a list of one, not a
  // string.
  EXPECT_EQ(body_of(answer)["aftercomp"]["targets"], Json{"results_live"});
  EXPECT_EQ(body_of(answer)["aftercomp"]["enabled"], true);
  EXPECT_EQ(body_of(get("/api/aftercomp/status", "executive")), body_of(answer)["aftercomp"]);

  // The same route gave 0 competitors above; with results_live chosen and switched on it now
  // answers from the bundle.
  results = get_json("/api/public/results");
  EXPECT_EQ(results["public_display"]["reason"], "aftercomp_snapshot");
  EXPECT_EQ(results["aftercomp"]["snapshot_file"], copy);
  for (const auto& bucket : results["category_results"]) {
    if (bucket["key"] != "M_Miehet_83_PL::classic_pl") continue;
    EXPECT_EQ(last_names(bucket["entries"]), (Names{"Vieras", "Salo", "Aalto", "Berg", "Carlsson"}));
    EXPECT_EQ(bucket["entries"][0]["place"], 1);
    EXPECT_EQ(bucket["entries"][1]["place"], 2);
  }

  // The ceremony closed, the award screens show the bundle's display once chosen.
  post("/api/award_session/control", Json{{"action", "close"}});
  // The settings are still on, but results_live is their one target, so the award route does not
  // use the bundle yet.
  EXPECT_FALSE(get_json("/api/public/award_session").contains("aftercomp"));
  // No snapshot_file is sent here: the earlier choice stays, while the targets are replaced.
  post("/api/aftercomp/config", Json{{"targets", {"award_display"}}, {"enabled", true}}, "executive");
  display = get_json("/api/public/award_session");
  EXPECT_EQ(display["session"]["status"], "preview");  // as it was at the finish
  EXPECT_EQ(display["aftercomp"]["enabled"], true);
  EXPECT_EQ(display["aftercomp"]["snapshot_file"], copy);

  // An empty request selects nothing and cannot be switched on.
  answer = post("/api/aftercomp/config", Json{{"snapshot_file", "\xEF\xBB\xBF  "}, {"enabled", true}}, "executive");
  EXPECT_EQ(body_of(answer)["aftercomp"]["snapshot_file"], "");
  EXPECT_EQ(body_of(answer)["aftercomp"]["enabled"], false);
}

TEST_F(CloseoutTest, FinishWithoutGroupsLeavesAnIdleCeremonyAtItsDefaults) {
  locked([](core::State& s) {
    s.GROUPS.clear();
    s.AWARD_SESSION["headline"] = "Palkinnot";
    core::save_state();
    return 0;
  });
  const Json answer = closeout(Json{{"action", "finish"}});
  // Without groups there is nothing to prepare a programme from, unlike in the test above. A
  // headline alone does not carry a ceremony over: the answer equals an empty session normalized.
  EXPECT_EQ(answer["award_session"], core::normalized_award_session(Json::object()));
}

TEST_F(CloseoutTest, AFailureBeforeTheSwitchLeavesTheFinishedMeetLoaded) {
  // A frozen clock names the copy in advance; its bundle's place is taken by a folder.
  auto clock = std::make_shared<util::ManualClock>();
  // The copy's name contains the time, so the name generated here matches that of the finish only
  // while the clock stands still.
  util::set_clock(clock);
  const fs::path old_file = core::get_state_file();
  const std::string copy = core::generate_aftercomp_filename(old_file.filename().string());
  // A file cannot replace a folder, and the folder inside keeps this one from being empty, so
  // writing the bundle fails.
  fs::create_directories(core::aftercomp_bundle_path(copy) / "taken");
  pushes();

  auto answer = post("/api/competition_closeout", Json{{"action", "finish"}}, "secretary");
  // Put back before any check, so that the frozen clock does not reach the retry or later tests.
  util::set_clock(nullptr);
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(body_of(answer), (Json{{"error", "Internal server error"}}));
  EXPECT_EQ(core::get_state_file(), old_file);
  const Json saved = Json::parse(core_test::read_file(old_file));
  // The meet is saved as finished and final before the bundle is written, so both remain after the
  // failure. The snapshot is not yet selected.
  EXPECT_EQ(saved["competition_flow"]["competition_phase"], "finished");
  EXPECT_EQ(saved["competition_info"]["results_publication_status"], "final");
  EXPECT_EQ(saved["competition_info"]["aftercomp_snapshot_file"], "");
  EXPECT_EQ(locked([](core::State& s) { return s.COMPETITORS.size(); }), 9u);
  EXPECT_FALSE(fs::exists(server_->data() / copy));  // a retry starts clean
  // In a successful finish this push comes last, after the switch; here it would announce a change
  // of meet that did not happen.
  for (const auto& push : pushes()) EXPECT_NE(push.event, "update_competitors");

  fs::remove_all(core::aftercomp_bundle_path(copy));
  // A meet already marked finished can be finished again once the obstacle is gone.
  EXPECT_EQ(closeout(Json{{"action", "finish"}})["message"], "ok");
}

}  // namespace results_closeout_test
}  // namespace results_test
