// The award ceremony over HTTP: the results desk, the frozen programme, the
// control walk, the speaker's category and the public award display.
#include <string>
#include <vector>

#include "core/model/automation_config.hpp"
#include "core/model/globals.hpp"
#include "core/store/award_session.hpp"
#include "core/store/state_file.hpp"
#include "flow/stage_control.hpp"
#include "results/award_meet_fixture.hpp"
#include "results/results.hpp"

namespace results_test {
namespace results_award_session_test {

using Names = std::vector<std::string>;
using Position = std::pair<std::int64_t, std::int64_t>;

// Gives one array for each group in programme order and keeps the empty ones, so an index here is
// the same as the session's group index.
Json category_keys(const Json& program) {
  Json keys = Json::array();
  for (const auto& group : program["groups"]) keys.push_back(group["category_keys"]);
  return keys;
}

// Adds two shortcuts to the award meet. Both check the HTTP status themselves, so a failing step
// is reported where it happens and not by a later comparison.
class AwardSessionTest : public AwardMeetTest {
 protected:
  // Programme B, A, P, V in preview, pushes taken.
  Json prepare_b_a_p_v() {
    // The pushes caused by the preparation are drained afterwards, so a test that checks pushes
    // later sees only those of its own steps.
    auto answer = post("/api/award_session", Json{{"group_order", {"B", "A", "P", "V"}}, {"refresh_program", true}});
    EXPECT_EQ(answer.status, 200) << answer.body;
    pushes();
    return body_of(answer);
  }
  // Posts as the secretary, whose name the session then shows in updated_by. The failure text
  // includes the request, because tests call this in loops.
  Json control(const Json& body, int status = 200) {
    auto answer = post("/api/award_session/control", body, "secretary");
    EXPECT_EQ(answer.status, status) << body.dump() << ": " << answer.body;
    return body_of(answer);
  }
};

TEST_F(AwardSessionTest, WorkspaceHoldsTheDeskInOrderForTheDeskRolesOnly) {
  auto answer = get("/api/results_workspace", "jury");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json workspace = body_of(answer);
  // The comparison is with an ordered list, so the order of the keys is checked along with their
  // presence.
  EXPECT_EQ(keys_of(workspace), (Names{"all_snapshot", "public_snapshot", "publication", "award_session",
                                       "award_display", "competition_flow", "club_points_report"}));
  // The groups have 3 + 4 + 1 + 1 = 9 lifters. The public snapshot leaves out the one unofficial
  // guest, which gives 8.
  EXPECT_EQ(workspace["all_snapshot"]["summary"]["total_competitors"], 9);
  EXPECT_EQ(workspace["public_snapshot"]["summary"]["total_competitors"], 8);  // the guest is not official
  EXPECT_EQ(workspace["award_session"], core::normalized_award_session_payload());
  EXPECT_EQ(workspace["club_points_report"]["status_filter"], "official_only");
  EXPECT_EQ(get("/api/results_workspace", "speaker").status, 200);
  // A signed-in role without access to the desk gets 403. The next request sends no cookie at all
  // and gets 401.
  EXPECT_EQ(get("/api/results_workspace", "weighin").status, 403);
  EXPECT_EQ(get("/api/results_workspace").status, 401);
}

TEST_F(AwardSessionTest, ProgrammeTakesEachCategoryWithItsFirstGroupAndCountsNoBombOutAsFinished) {
  const auto files_before = stored_session_files();
  // The headline is valid by itself, yet it must not be saved when the group order is refused: the
  // request is taken whole or not at all. Both stored files and the push list are compared to
  // prove it.
  auto refused = post("/api/award_session", Json{{"group_order", {"ei-ole"}}, {"headline", "Ei tallennu"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(body_of(refused), (Json{{"error", "Valitse palkintojenjakoon vähintään yksi kilpailuryhmä."}}));
  EXPECT_EQ(stored_session_files(), files_before);
  EXPECT_TRUE(pushes().empty());

  // " A" is trimmed and the second "B" dropped, so five entries give the order B, A, P, V.
  auto answer = post("/api/award_session", Json{{"group_order", {"B", " A", "P", "V", "B"}}, {"refresh_program", true}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json session = body_of(answer)["award_session"];
  EXPECT_EQ(session["group_order"], (Json{"B", "A", "P", "V"}));
  const Json& program = session["program"];
  EXPECT_EQ(keys_of(program), (Names{"generated_at", "source_state_filename", "competition", "summary",
                                     "category_results", "best_lifters", "groups"}));
  // A category belongs to the first group in the order that has a lifter in it. Virta and Berg of
  // group A lift in categories already taken by B, so A is left with N_N40 only. V gets an empty
  // list because its only lifter is unofficial.
  EXPECT_EQ(category_keys(program), (Json{{"N_Naiset_63_PL::classic_pl", "M_Miehet_83_PL::classic_pl"},
                                          {"N_N40_63_PL::classic_pl"},
                                          {"M_Miehet_83_BP::classic_bp"},
                                          Json::array()}));
  const Json& b = program["groups"][0];
  EXPECT_EQ(keys_of(b), (Names{"group_id", "group_name", "discipline", "competitor_count", "finished_count",
                               "category_keys"}));
  EXPECT_EQ(b["competitor_count"], 4);
  EXPECT_EQ(b["finished_count"], 3);  // Carlsson bombed out
  EXPECT_EQ(program["groups"][2]["discipline"], "bench_only");
  EXPECT_EQ(program["groups"][3]["competitor_count"], 0);  // the guest is not official
  EXPECT_EQ(session["status"], "idle");
  EXPECT_EQ(position_of(session), (Position{0, 0}));
  EXPECT_EQ(session["category_key"], "N_Naiset_63_PL::classic_pl");

  // Saved in both places, then pushed with the display payload.
  EXPECT_EQ(Json::parse(state_file_text())["award_session"]["session_id"], session["session_id"]);
  EXPECT_EQ(Json::parse(core_test::read_file(core::award_session_file()))["session_id"], session["session_id"]);
  const auto sent = pushes();
  // One request causes exactly one push. The session inside it leaves out the programme, which the
  // payload carries under its own key.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event, "award_session_updated");
  EXPECT_EQ(keys_of(sent[0].payload),
            (Names{"generated_at", "visible", "publication", "competition", "session", "program", "focus"}));
  EXPECT_EQ(sent[0].payload["visible"], false);
  EXPECT_FALSE(sent[0].payload["session"].contains("program"));
}

TEST_F(AwardSessionTest, ControlWalksThePositionsAndClampsSelect) {
  prepare_b_a_p_v();
  // The action is trimmed and its case ignored, so " NEXT " moves from (0, 0) to (0, 1).
  Json answer = control(Json{{"action", " NEXT "}});
  EXPECT_EQ(position_of(answer), (Position{0, 1}));
  const Json category = answer["award_display"]["focus"]["category"];
  EXPECT_EQ(category["key"], "M_Miehet_83_PL::classic_pl");
  // Berg lifts in group A but is on this podium, because a category's results cover the whole meet
  // and not only the group it is presented with.
  EXPECT_EQ(last_names(category["podium"]), (Names{"Salo", "Aalto", "Berg"}));
  for (std::size_t i = 0; i < 3; ++i) {
    const Json& row = category["podium"][i];
    // The loop index starts from zero and places from one, so the three rows must have the places
    // 1, 2 and 3.
    EXPECT_EQ(row["gl_points_category_place"], i + 1);
    EXPECT_EQ(row["club_short_name"], row["club_name"]);
  }
  EXPECT_EQ(category["podium"][1]["club_full_name"], "Kuulan Voimailijat ry");  // Aalto's club from the register
  EXPECT_EQ(category["podium"][2]["club_short_name"], "");                      // Berg has none
  EXPECT_EQ(category["podium"][2]["club_logo_status"], "missing");
  // The bomb-out is listed without a place and stays off the podium.
  EXPECT_EQ(last_names(category["entries"]), (Names{"Salo", "Aalto", "Berg", "Carlsson"}));
  EXPECT_EQ(category["entries"][3]["gl_points_category_place"], nullptr);

  std::vector<Position> walked;
  // Four steps start from (0, 1). V is a stop even without categories, and a further "next" at the
  // end stays at (3, 0) instead of wrapping round or failing.
  for (int i = 0; i < 4; ++i) walked.push_back(position_of(control(Json{{"action", "next"}})));
  EXPECT_EQ(walked, (std::vector<Position>{{1, 0}, {2, 0}, {3, 0}, {3, 0}}));
  const Json program = control(Json{{"action", "next"}})["award_display"]["program"];
  // The positions are two for B and one each for A, P and the empty V, five in all. The index
  // counts from zero, so the last one is 4.
  EXPECT_EQ(program["position_index"], 4);
  EXPECT_EQ(program["position_count"], 5);
  EXPECT_EQ(program["active_group"]["group_id"], "V");
  walked.clear();
  // Stepping back from A enters B at its last category, (0, 1), not at its first. At (0, 0)
  // another "previous" stays in place.
  for (int i = 0; i < 5; ++i) walked.push_back(position_of(control(Json{{"action", "previous"}})));
  EXPECT_EQ(walked, (std::vector<Position>{{2, 0}, {1, 0}, {0, 1}, {0, 0}, {0, 0}}));

  // Group 99 is clamped to the last group, 3, and category -3 to 0.
  EXPECT_EQ(position_of(control(Json{{"action", "select"}, {"group_index", 99}, {"category_index", -3}})),
            (Position{3, 0}));
  // An index may also be a numeric text, and a fractional number is cut towards zero, so 1.9
  // selects category 1.
  EXPECT_EQ(position_of(control(Json{{"action", "select"}, {"group_index", "0"}, {"category_index", 1.9}})),
            (Position{0, 1}));
  // Empty text counts as 0, and so does the missing category index: the position was (0, 1) before
  // this and does not keep its 1.
  EXPECT_EQ(position_of(control(Json{{"action", "select"}, {"group_index", ""}})), (Position{0, 0}));

  // Drains the pushes of the walk above, so that the check after the refusals can demand an empty
  // list.
  pushes();
  const auto files_before = stored_session_files();
  struct Refusal {
    Json body;
    int status;
    std::string error;
  };
  // The text "1.5" is refused although the number 1.9 was accepted, and true is not taken for 1. A
  // missing action is treated like an unknown one.
  for (const Refusal& c : std::vector<Refusal>{
           {Json{{"action", "select"}, {"group_index", "x"}}, 400, "Palkintokohdan indeksi on virheellinen."},
           {Json{{"action", "select"}, {"category_index", "1.5"}}, 400, "Palkintokohdan indeksi on virheellinen."},
           {Json{{"action", "select"}, {"group_index", true}}, 400, "Palkintokohdan indeksi on virheellinen."},
           {Json{{"action", "dance"}}, 400, "Tuntematon palkintojenjaon ohjaustoiminto."},
           {Json::object(), 400, "Tuntematon palkintojenjaon ohjaustoiminto."},
       }) {
    EXPECT_EQ(body_of(post("/api/award_session/control", c.body))["error"], c.error) << c.body.dump();
  }
  EXPECT_EQ(stored_session_files(), files_before);
  EXPECT_TRUE(pushes().empty());

  // A category key sent while a programme exists does not move the screen.
  control(Json{{"action", "next"}});
  // The key names P's category while the programme stands at (0, 1). The position decides what is
  // shown, so the session's key stays with it. The unknown mode "x" leaves the session in
  // category_podium.
  answer = body_of(post("/api/award_session", Json{{"category_key", "M_Miehet_83_BP::classic_bp"}, {"mode", "x"}}));
  EXPECT_EQ(position_of(answer), (Position{0, 1}));
  EXPECT_EQ(answer["award_session"]["category_key"], "M_Miehet_83_PL::classic_pl");
  EXPECT_EQ(answer["award_session"]["mode"], "category_podium");
  EXPECT_EQ(answer["award_display"]["focus"]["category"]["key"], "M_Miehet_83_PL::classic_pl");

  // The public display stays hidden through preparation and walking; only "start" makes it
  // visible.
  EXPECT_FALSE(get_json("/api/public/award_session")["visible"]);
  answer = control(Json{{"action", "start"}});
  EXPECT_EQ(answer["award_session"]["status"], "live");
  EXPECT_EQ(answer["award_session"]["updated_by"], "secretary");
  EXPECT_TRUE(get_json("/api/public/award_session")["visible"]);
  // Going live is the stream automation's "awards_started" (here with no preset armed).
  const Json automation = [] {
    std::lock_guard lock(core::STATE_IO_LOCK);
    return core::normalize_automation_runtime(core::state().STREAM_AUTOMATION_RUNTIME);
  }();
  EXPECT_EQ(automation["last_result"]["trigger"], "awards_started") << automation;
  EXPECT_EQ(automation["last_result"]["context"]["competition_phase"], "awards") << automation;
  // The actions run in this order on one session, so the list also shows that a closed ceremony
  // can be started again. "pause" goes back to preview, while "close" and "stop" have the same
  // result.
  for (const auto& [action, status] : std::vector<std::pair<std::string, std::string>>{
           {"pause", "preview"}, {"close", "closed"}, {"start", "live"}, {"stop", "closed"}, {"preview", "preview"}}) {
    EXPECT_EQ(control(Json{{"action", action}})["award_session"]["status"], status) << action;
  }
}

TEST_F(AwardSessionTest, ModesShowBestListsOrTheOverviewAndStartWithoutProgrammeBuildsOne) {
  // Moving needs a programme and does not build one, unlike "start" further down.
  EXPECT_EQ(body_of(post("/api/award_session/control", Json{{"action", "next"}}))["error"],
            "Palkinto-ohjelmassa ei ole näytettäviä ryhmiä.");
  // Without a programme the display shows the live official results.
  Json display = get_json("/api/public/award_session");
  EXPECT_EQ(display["program"]["group_count"], 0);
  EXPECT_EQ(display["focus"]["category"]["key"], "N_Naiset_63_PL::classic_pl");
  EXPECT_EQ(display["session"]["category_key"], "N_Naiset_63_PL::classic_pl");

  // No group order was ever given, so "start" takes all the groups in the meet's own order and
  // builds the programme before going live.
  Json answer = control(Json{{"action", "start"}});
  EXPECT_EQ(answer["award_session"]["status"], "live");
  EXPECT_EQ(answer["award_session"]["group_order"], (Json{"A", "B", "P", "V"}));  // the meet's order
  // With A first, the categories shared with B go to A, three in all. The earlier programme that
  // began with B left A only one of them.
  EXPECT_EQ(category_keys(answer["award_session"]["program"])[0],
            (Json{"N_Naiset_63_PL::classic_pl", "N_N40_63_PL::classic_pl", "M_Miehet_83_PL::classic_pl"}));

  // The mode is accepted whatever its case. It changes what the focus holds: lists of best lifters
  // here, an overview further down.
  answer = body_of(post("/api/award_session", Json{{"mode", "Best_Lifters"}}));
  const Json& lists = answer["award_display"]["focus"]["best_lifters"];
  EXPECT_EQ(keys_of(lists), (Names{"overall", "women", "men", "powerlifting", "bench_only"}));
  // The place is repeated under the name that the category rows use, so both kinds of row can be
  // read through the same field.
  EXPECT_EQ(lists["overall"][0]["gl_points_category_place"], lists["overall"][0]["place"]);
  for (const auto& entry : lists["overall"]) EXPECT_NE(entry["id"], "carlsson");
  answer = body_of(post("/api/award_session", Json{{"mode", "final_overview"}}));
  const Json& overview = answer["award_display"]["focus"]["overview"];
  EXPECT_EQ(keys_of(overview), (Names{"best_lifters", "categories", "summary"}));
  // Four categories hold official results: women's 63, N40 63, men's 83 and men's 83 bench only.
  EXPECT_EQ(overview["categories"].size(), 4u);
}

TEST_F(AwardSessionTest, SpeakerPutsOneCategoryLiveWithoutTouchingTheFlow) {
  // The flow is kept as text so that it can be compared after the successful request too. That
  // request rewrites the state file, so comparing whole files would not do there.
  const std::string flow_before = Json::parse(state_file_text())["competition_flow"].dump();
  const auto files_before = stored_session_files();
  struct Refusal {
    std::string body;
    std::string error;
  };
  // The bodies are raw text because some of them are not objects or not even complete JSON. The
  // confirmation must be the boolean true; the text "true" is refused. The 201-character key gets
  // the message for an invalid key and not the one for a category missing from the results, so its
  // length is checked before the lookup.
  for (const Refusal& c : std::vector<Refusal>{
           {"[]", "Pyynnön on oltava JSON-objekti."},
           {"{\"category_key\": ", "Virheellinen JSON."},
           {"", "Pyynnön on oltava JSON-objekti."},
           {R"({"category_key": "M_Miehet_83_BP::classic_bp", "confirm": true, "x": 1})",
            "Pyyntö sisältää tuntemattomia kenttiä."},
           {R"({"category_key": "M_Miehet_83_BP::classic_bp", "confirm": "true"})",
            "Palkintoruudun muutos on vahvistettava."},
           {R"({"category_key": "M_Miehet_83_BP::classic_bp"})", "Palkintoruudun muutos on vahvistettava."},
           {R"({"category_key": "  ", "confirm": true})", "Valitse palkintoruudulle kelvollinen sarja."},
           {Json{{"category_key", std::string(201, 'x')}, {"confirm", true}}.dump(),
            "Valitse palkintoruudulle kelvollinen sarja."},
           {R"({"category_key": "M_Miehet_99_PL::classic_pl", "confirm": true})",
            "Valittua sarjaa ei löydy nykyisistä virallisista tuloksista."},
       }) {
    auto answer = post("/api/speaker/award-category", c.body, "speaker");
    EXPECT_EQ(answer.status, 400) << c.body;
    EXPECT_EQ(body_of(answer), (Json{{"error", c.error}})) << c.body;
  }
  EXPECT_EQ(stored_session_files(), files_before);
  EXPECT_TRUE(pushes().empty());
  // The key "x" matches no category, yet the answer is 403 and not 400: the role is checked before
  // the content.
  EXPECT_EQ(post("/api/speaker/award-category", std::string(R"({"category_key": "x", "confirm": true})"), "secretary").status, 403);

  // The spaces around the key are trimmed, and the answer gives the clean key. No programme exists
  // yet, so this one request also has to build it and find the position of the category.
  auto answer = post("/api/speaker/award-category",
                     Json{{"category_key", " M_Miehet_83_BP::classic_bp "}, {"confirm", true}}, "speaker");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json body = body_of(answer);
  EXPECT_EQ(body["category_key"], "M_Miehet_83_BP::classic_bp");
  EXPECT_EQ(body["award_session"]["status"], "live");
  EXPECT_EQ(body["award_session"]["updated_by"], "speaker");
  // P is the third group after A and B, and its bench category is its only one, hence (2, 0).
  EXPECT_EQ(position_of(body), (Position{2, 0}));  // A, B and P in the meet's order
  EXPECT_EQ(body["award_display"]["focus"]["category"]["podium"][0]["last_name"], "Ek");
  EXPECT_EQ(Json::parse(state_file_text())["competition_flow"].dump(), flow_before);
  // Going live reaches the stream automation first, then the award screens.
  const auto sent = pushes();
  // The count and the order both matter: the automation's push comes before the one for the award
  // screens.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].event, "stream_automation_updated");
  EXPECT_EQ(sent[1].event, "award_session_updated");
  EXPECT_TRUE(sent[1].payload["visible"]);
  // The event is copied out while the state is locked. If none is found the result is a null
  // value, which the assertion below stops on before any field is read.
  const Json event = locked([](core::State& s) {
    for (const auto& e : s.COMPETITION_EVENT_HISTORY) {
      if (e["event_type"] == "speaker_award_category_shown") return e;
    }
    return Json();
  });
  ASSERT_TRUE(event.is_object());
  EXPECT_EQ(event["summary"], "Kuuluttaja avasi sarjan palkintoruudulle.");
  EXPECT_EQ(event["details"], (Json{{"category_key", "M_Miehet_83_BP::classic_bp"},
                                    {"category_label", "83M"},
                                    {"competition_flow_unchanged", true}}));
  EXPECT_EQ(event["visibility"], "officials");
}

TEST_F(AwardSessionTest, ResultsChangedLaterReachTheScreenOnlyThroughARebuild) {
  prepare_b_a_p_v();
  control(Json{{"action", "next"}});
  // The state is changed directly and saved, not through the results API, so nothing in this step
  // could rebuild the programme by itself.
  locked([](core::State& s) {
    // Aalto's deadlift is corrected upwards after the programme was prepared.
    s.COMPETITORS.at("aalto").attempt_weight(core::Lift::deadlift, 1) = core::Number(300.0);
    core::save_state();
    return 0;
  });
  // The display still reads the results stored in the prepared programme, so the corrected lift
  // does not change the order yet.
  Json podium = get_json("/api/public/award_session")["focus"]["category"]["podium"];
  EXPECT_EQ(last_names(podium), (Names{"Salo", "Aalto", "Berg"}));
  // A refresh builds the programme from the current results and puts the position at (0, 0), so
  // another "next" is needed to reach the men's category. The group order is kept: with A first,
  // (0, 1) would be N40 instead.
  EXPECT_EQ(position_of(control(Json{{"action", "refresh"}})), (Position{0, 0}));  // back to the start
  podium = control(Json{{"action", "next"}})["award_display"]["focus"]["category"]["podium"];
  EXPECT_EQ(last_names(podium), (Names{"Aalto", "Salo", "Berg"}));
}

TEST_F(AwardSessionTest, TheFlowsAwardsStepPreparesTheRealProgramme) {
  // The flow reaches the award code through this function object. It is checked before the call
  // because an empty one would throw.
  const auto& prepare = flow::flow_neighbours().prepare_award_preview;
  ASSERT_TRUE(prepare);
  // The preparation is called with the state lock already held, and the session is read
  // afterwards, outside that block.
  locked([&](core::State&) {
    prepare({"P", "B"}, "sihteeri");
    return 0;
  });
  const Json session = core::normalized_award_session_payload();
  EXPECT_EQ(session["status"], "preview");
  EXPECT_EQ(session["updated_by"], "sihteeri");
  // Only P and B were chosen, in that order. A is not in the programme, so B holds both of the
  // categories it shares with A.
  EXPECT_EQ(category_keys(session["program"]),
            (Json{{"M_Miehet_83_BP::classic_bp"}, {"N_Naiset_63_PL::classic_pl", "M_Miehet_83_PL::classic_pl"}}));
}

}  // namespace results_award_session_test
}  // namespace results_test
