// The publication settings, the public results in their three shapes and
// club points with their route.
#include <string>
#include <vector>

#include "core/model/globals.hpp"
#include "core/store/aftercomp.hpp"
#include "results/results.hpp"
#include "results/results_meet_fixture.hpp"

namespace results_test {
namespace results_publication_test {

using Names = std::vector<std::string>;

// Two posts go through the route: the first sets every field, the second sends only a status. As
// the second carries no note, the stored "tarkistus" is replaced by an empty text instead of being
// kept, and the results turn visible again.
TEST_F(ResultsMeetTest, PublicationDraftHidesThenFinalShowsWithTheNoteCleared) {
  // The capitals and stray spaces are deliberate: "DRAFT " must come back as "draft" and "
  // tarkistus " as "tarkistus". The scope is left out, so the answer has to fill in
  // "official_only".
  auto answer = post("/api/results_publication", Json{{"status", "DRAFT "}, {"note", "  tarkistus "}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json publication = body_of(answer)["publication"];
  EXPECT_EQ(body_of(answer)["message"], "ok");
  EXPECT_EQ(publication["status"], "draft");
  EXPECT_EQ(publication["scope"], "official_only");
  EXPECT_EQ(publication["note"], "tarkistus");
  EXPECT_EQ(publication["updated_by"], "admin");
  EXPECT_TRUE(publication["updated_at"].is_string());
  // The broadcast goes out after the save and carries the record.
  const auto sent = pushes();
  // This has to be an ASSERT, since the next lines read sent[0] and an empty list would be indexed
  // out of range.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event, "results_publication_updated");
  // The payload is compared whole with the record in the answer, updated_at included, so both must
  // come from the same update.
  EXPECT_EQ(sent[0].payload, publication);
  // The file is parsed anew, which shows that the normalised status was saved and not only
  // answered.
  EXPECT_EQ(Json::parse(state_file_text())["competition_info"]["results_publication_status"], "draft");

  const Json hidden = get_json("/api/public/results");
  // The whole list of keys is compared, so a result list that slips into the hidden answer fails
  // here even if "visible" is right.
  EXPECT_EQ(keys_of(hidden), (Names{"visible", "publication", "competition", "summary", "public_display"}));
  EXPECT_EQ(hidden["visible"], false);
  // A hidden answer still counts the field: 9 competitors, with no entries beside the number.
  EXPECT_EQ(hidden["summary"]["total_competitors"], 9);

  answer = post("/api/results_publication", Json{{"status", "final"}});
  const Json final_record = body_of(answer)["publication"];
  EXPECT_EQ(final_record["status"], "final");
  EXPECT_EQ(final_record["scope"], "official_only");
  EXPECT_EQ(final_record["note"], "");
  EXPECT_EQ(get_json("/api/public/results")["visible"], true);
}

// A value outside the known set is not refused but replaced: status "julkaistu" becomes "live" and
// scope "PUBLIC" becomes "official_only". A known value is still recognised through spaces and
// capitals, as " All" shows.
TEST_F(ResultsMeetTest, PublicationNormalisesUnknownValuesAndScopeAllShowsTheGuest) {
  auto answer = post("/api/results_publication", Json{{"status", "julkaistu"}, {"scope", "PUBLIC"}});
  EXPECT_EQ(body_of(answer)["publication"]["status"], "live");
  EXPECT_EQ(body_of(answer)["publication"]["scope"], "official_only");
  answer = post("/api/results_publication", Json{{"scope", " All"}, {"status", nullptr}});
  EXPECT_EQ(body_of(answer)["publication"]["scope"], "all");
  EXPECT_EQ(body_of(answer)["publication"]["status"], "live");

  const Json shown = get_json("/api/public/results");
  for (const auto& bucket : shown["category_results"]) {
    if (bucket["key"] != "M_Miehet_83_PL::classic_pl") continue;
    EXPECT_EQ(last_names(bucket["entries"]), (Names{"Vieras", "Salo", "Aalto", "Berg", "Tyhjä", "Carlsson"}));
    // Index 1 is Salo. Place 2 there means that the guest listed ahead takes up a place of the
    // ranking when the scope is "all", and is not just shown beside it.
    EXPECT_EQ(bucket["entries"][1]["place"], 2);
  }
  // The wider scope stops at the category lists: the guest must be missing from each best lifter
  // list although the scope is still "all".
  for (const auto& [list, entries] : shown["best_lifters"].items()) {
    for (const auto& entry : entries) EXPECT_NE(entry["id"], "vieras") << list;
  }
}

// Each refused request is sent against a draft with a note of its own, so a change that got
// through would show in the file, in the broadcasts or in the state in memory.
TEST_F(ResultsMeetTest, PublicationRefusalsChangeNothing) {
  post("/api/results_publication", Json{{"status", "draft"}, {"note", "pidossa"}});
  // Reading the pushes also empties them. Without this call the broadcast of the post above would
  // still be there for the last check of the test.
  pushes();
  const std::string before = state_file_text();
  struct Case {
    std::string body;
    std::string role;
    int status;
    std::string error;
  };
  // The first three bodies come from roles that may publish, so it is the body that fails: one is
  // cut off, the other two are valid JSON but not objects. The last three have a good body and
  // fail on the role, with 403 for a login that lacks the right and 401 for no login.
  const std::vector<Case> cases{
      {"{\"status\": ", "admin", 400, "Virheellinen JSON."},
      {"[\"final\"]", "admin", 400, "Virheellinen JSON."},
      {"\"final\"", "executive", 400, "Virheellinen JSON."},
      {"{\"status\": \"final\"}", "weighin", 403, "Insufficient privileges"},
      {"{\"status\": \"final\"}", "secretary", 403, "Insufficient privileges"},
      {"{\"status\": \"final\"}", "", 401, "Login required"},
  };
  for (const auto& c : cases) {
    const auto answer = post("/api/results_publication", c.body, c.role);
    EXPECT_EQ(answer.status, c.status) << c.body << " " << c.role;
    EXPECT_EQ(body_of(answer)["error"], c.error) << c.body;
  }
  EXPECT_EQ(state_file_text(), before);
  EXPECT_TRUE(pushes().empty());
  // The file check above covers what was saved; this one asks the running state, where a change
  // made but never saved would show.
  EXPECT_EQ(results::current_results_publication_payload()["note"], "pidossa");
}

// The publication itself is left alone here. The display mode alone turns "visible" off, so the
// two settings hide the results independently of each other.
TEST_F(ResultsMeetTest, APlaceholderDisplayHidesTheResults) {
  auto answer = post("/api/competition_flow", Json{{"public_display_mode", "placeholder"}}, "admin");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json hidden = get_json("/api/public/results");
  EXPECT_EQ(hidden["visible"], false);
  EXPECT_EQ(hidden["public_display"]["resolved_mode"], "placeholder");
  EXPECT_EQ(hidden["public_display"]["requested_mode"], "placeholder");
  EXPECT_FALSE(hidden.contains("flat_results"));
}

// The stored snapshot counts 3 competitors and the live meet 9, so the total tells which of the
// two was served. The draft status does the same for "visible" while the snapshot is not yet
// chosen.
TEST_F(ResultsMeetTest, TheAfterCompetitionSnapshotIsAnsweredWhenItsDisplayIsOn) {
  const Json stored{{"generated_at", "2026-05-01T12:00:00Z"}, {"summary", {{"total_competitors", 3}}}};
  core_test::write_file(core::aftercomp_bundle_path("aftercomp_20260501_120000_state.json"),
                        Json{{"created_at", "2026-05-01T12:00:01Z"}, {"results_snapshot", stored}}.dump());
  locked([](core::State& s) {
    s.COMPETITION_INFO["aftercomp_enabled"] = true;
    s.COMPETITION_INFO["aftercomp_snapshot_file"] = "aftercomp_20260501_120000_state.json";
    s.COMPETITION_INFO["aftercomp_display_targets"] = Json::array({"award_display"});
    s.COMPETITION_INFO["results_publication_status"] = "draft";
    return 0;
  });
  // Not a target of the results screen: the live (draft) results.
  EXPECT_EQ(get_json("/api/public/results")["visible"], false);
  locked([](core::State& s) {
    s.COMPETITION_INFO["aftercomp_display_targets"] = Json::array({"results_live"});
    return 0;
  });
  const Json answer = get_json("/api/public/results");
  // The last two keys are those of the stored snapshot, placed beside the three that the route
  // adds. There is no "publication" key, though the meet is still a draft.
  EXPECT_EQ(keys_of(answer), (Names{"visible", "public_display", "aftercomp", "generated_at", "summary"}));
  EXPECT_EQ(answer["public_display"], (Json{{"requested_mode", "aftercomp"},
                                            {"resolved_mode", "live"},
                                            {"reason", "aftercomp_snapshot"},
                                            {"session_count", 0}}));
  EXPECT_EQ(answer["aftercomp"]["created_at"], "2026-05-01T12:00:01Z");
  EXPECT_EQ(answer["summary"]["total_competitors"], 3);
  // A bundle without a snapshot falls back to the live results.
  core_test::write_file(core::aftercomp_bundle_path("aftercomp_20260501_120000_state.json"), "{\"created_at\": 1}");
  // The bundle now lacks "results_snapshot" while the settings still point to it, so the total
  // goes from 3 back to the live 9.
  EXPECT_EQ(get_json("/api/public/results")["summary"]["total_competitors"], 9);
}

TEST_F(ResultsMeetTest, ClubPointsByPlaceAndScheme) {
  // A text with only separators holds no usable number. It is accepted with 200 and gives the
  // ten-step scheme checked below, not an empty one.
  auto answer = post("/api/club_points_scheme", Json{{"scheme", ",,,"}}, "executive");
  ASSERT_EQ(answer.status, 200) << answer.body;
  Json body = body_of(answer);
  EXPECT_EQ(keys_of(body), (Names{"message", "club_points_report", "scheme"}));
  EXPECT_EQ(body["scheme"], Json::array({12, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
  const Json report = body["club_points_report"];
  EXPECT_EQ(keys_of(report), (Names{"generated_at", "status_filter", "scheme", "clubs", "categories"}));
  EXPECT_EQ(report["status_filter"], "official_only");
  Names clubs;
  std::vector<Json> points;
  for (const auto& club : report["clubs"]) {
    clubs.push_back(club["club_name"]);
    points.push_back(club["points"]);
  }
  EXPECT_EQ(clubs, (Names{"Rauta", "Kuula", "Voima", "Tuntematon"}));
  // Kuula and Voima tie on 21 points. Kuula comes first and also has the higher gl_points_total,
  // 173.728 against 158.115.
  EXPECT_EQ(points, (std::vector<Json>{24, 21, 21, 8}));
  const Json& rauta = report["clubs"][0];
  EXPECT_EQ(keys_of(rauta), (Names{"club_name", "club_full_name", "club_city", "club_logo_url", "club_logo_status",
                                   "points", "scorer_count", "first_places", "second_places", "third_places",
                                   "category_wins", "gl_points_total", "scorers", "place"}));
  EXPECT_EQ(rauta["place"], 1);
  EXPECT_EQ(rauta["club_full_name"], "Rauta-Veikot ry");
  EXPECT_EQ(rauta["category_wins"], 2);
  EXPECT_NEAR(report["clubs"][1]["gl_points_total"].get<double>(), 173.728, 0.0005);
  EXPECT_NEAR(report["clubs"][2]["gl_points_total"].get<double>(), 158.115, 0.0005);
  EXPECT_EQ(report["clubs"][2]["scorer_count"], 2);  // Carlsson failed his squats: no score for Voima
  EXPECT_EQ(report["clubs"][3]["club_logo_status"], "missing");
  EXPECT_EQ(report["categories"].size(), 4u);
  EXPECT_EQ(keys_of(report["categories"][0]["placements"][0]),
            (Names{"club_name", "club_full_name", "club_city", "club_logo_url", "club_logo_status", "competitor_name",
                   "place", "points", "result_value", "gl_points"}));

  answer = post("/api/club_points_scheme", Json{{"scheme", "10, x, -1, 5"}}, "admin");
  body = body_of(answer);
  // "x" and -1 are dropped and the rest close up, so 5 moves from the fourth position to the
  // second and is what a second place earns.
  EXPECT_EQ(body["scheme"], Json::array({10, 5}));
  EXPECT_EQ(Json::parse(state_file_text())["competition_info"]["club_points_scheme"], Json::array({10, 5}));
  const Json& unknown = body["club_points_report"]["clubs"].back();
  EXPECT_EQ(unknown["club_name"], "Tuntematon");
  // Berg is third and the scheme now has two steps, so he earns 0 points. He stays among the
  // scorers, and his club stays in the report as its last row.
  EXPECT_EQ(unknown["points"], 0);
  EXPECT_EQ(unknown["scorers"][0]["name"], "Kalle Berg");
  EXPECT_EQ(unknown["scorers"][0]["place"], 3);
  // An absent scheme keeps the stored one.
  EXPECT_EQ(body_of(post("/api/club_points_scheme", Json::object()))["scheme"], Json::array({10, 5}));
  // Unlike a change of the publication, a new scheme sends no broadcast.
  EXPECT_TRUE(pushes().empty());
}

// The three ways to be refused are a role without the right, no login and a body that is not JSON.
// The state file is compared as a whole afterwards, so none of them may save.
TEST_F(ResultsMeetTest, ClubPointsSchemeRefusals) {
  const std::string before = state_file_text();
  const auto weighin = post("/api/club_points_scheme", Json{{"scheme", "1"}}, "weighin");
  EXPECT_EQ(weighin.status, 403);
  EXPECT_EQ(body_of(weighin), (Json{{"error", "Insufficient privileges"}}));
  const auto anonymous = post("/api/club_points_scheme", Json{{"scheme", "1"}}, "");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(body_of(anonymous), (Json{{"error", "Login required"}}));
  const auto broken = post("/api/club_points_scheme", std::string("scheme=1"), "admin");
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(state_file_text(), before);
}

}  // namespace results_publication_test
}  // namespace results_test
