// The meet summary: completeness, age-class rankings, records, the revision
// code and the secretary's screen settings.
#include <regex>
#include <string>
#include <vector>

#include "results/meet_summary_fixture.hpp"
#include "results/presentation.hpp"

namespace results_meet_summary_test {

using results_meet_summary_fixture::Json;
using results_meet_summary_fixture::keys_of;
using results_meet_summary_fixture::last_names;
using results_meet_summary_fixture::MeetSummaryTest;
using Names = std::vector<std::string>;

// The text is compared whole for each 400 in the settings test, so malformed JSON, an empty body,
// an unknown key and a non-boolean value must share one message.
constexpr const char* kRefusal = "Anna vain nayttokohtaiset totuusarvot: display, audience, warmup.";

// Searches the rankings in order and returns a copy of the first one with this key.
Json ranking(const Json& summary, const std::string& key) {
  for (const auto& entry : summary["age_rankings"]) {
    if (entry["key"] == key) return entry;
  }
  // Becomes a JSON null. Passed on to places(), it throws when "entries" is read, so a ranking
  // that is not there fails the test instead of looking like an empty one.
  return nullptr;
}

// Pairs each last name with its place in the order of the entries. One comparison then checks the
// order, the places and that no extra lifter is listed.
std::vector<std::pair<std::string, std::int64_t>> places(const Json& ranking) {
  std::vector<std::pair<std::string, std::int64_t>> list;
  for (const auto& entry : ranking["entries"]) list.emplace_back(entry["last_name"], entry["points_place"]);
  return list;
}

TEST_F(MeetSummaryTest, RankingsCompletenessAndRevision) {
  const Json summary = get_json("/api/meet_summary");
  // Names is a vector, so this pins the order of the keys as well as their presence.
  EXPECT_EQ(keys_of(summary), (Names{"complete", "settings", "competition", "categories", "age_rankings", "records",
                                     "publication", "record_note", "revision"}));
  EXPECT_EQ(summary["complete"], false);  // setup
  EXPECT_EQ(summary["settings"], (Json{{"display", false}, {"audience", false}, {"warmup", false}}));

  Names keys;
  for (const auto& entry : summary["age_rankings"]) keys.push_back(entry["key"]);
  // A key is built as sex, age class and competition mode. The lists below show that a lifter is
  // ranked in one class: Niemi is in N40 and not in Naiset as well.
  EXPECT_EQ(keys, (Names{"F:N40:classic_pl", "F:Naiset:classic_pl", "M:Miehet:classic_pl"}));
  const Json n40 = ranking(summary, "F:N40:classic_pl");
  EXPECT_EQ(n40["label"], "Naiset / N40 / Klassinen voimanosto");
  EXPECT_EQ(places(n40), (std::vector<std::pair<std::string, std::int64_t>>{{"Niemi", 1}}));
  EXPECT_EQ(places(ranking(summary, "F:Naiset:classic_pl")),
            (std::vector<std::pair<std::string, std::int64_t>>{{"Virta", 1}, {"Lahti", 2}}));
  // Equal points share the place, by last name; the next one is third. The
  // guest (unofficial) and the bomb-out are in no ranking.
  EXPECT_EQ(places(ranking(summary, "M:Miehet:classic_pl")),
            (std::vector<std::pair<std::string, std::int64_t>>{{"Aalto", 1}, {"Berg", 1}, {"Salo", 3}}));

  // Vieras, Carlsson and Valtonen are in none of the three rankings above but must still have a
  // row in the categories: being unranked does not drop a lifter from the results.
  Names in_categories;
  for (const auto& bucket : summary["categories"]) {
    for (const auto& entry : bucket["entries"]) {
      in_categories.push_back(entry["last_name"]);
      for (const char* key : {"attempts", "decisions", "birth_year", "upcoming_sensitive_data_hidden", "age_class"}) {
        EXPECT_TRUE(entry.contains(key)) << key;
      }
    }
  }
  for (const char* name : {"Vieras", "Carlsson", "Valtonen"}) {
    EXPECT_NE(std::find(in_categories.begin(), in_categories.end(), name), in_categories.end()) << name;
  }
  EXPECT_EQ(summary["records"], Json::array());
  // regex_match has to cover the whole string, so a longer code, or one with capital letters,
  // fails.
  EXPECT_TRUE(std::regex_match(summary["revision"].get<std::string>(), std::regex("[0-9a-f]{20}")));

  edit([](core::State&) {});  // the cache emptied: built again, the same revision
  EXPECT_EQ(get_json("/api/meet_summary")["revision"], summary["revision"]);

  // Nothing but the phase changes here, so setup alone was holding the meet back. The revision has
  // to move with it, or a reader comparing revisions would miss the change.
  edit([](core::State& s) { s.COMPETITION_FLOW["competition_phase"] = "competition_live"; });
  const Json live = get_json("/api/meet_summary");
  EXPECT_EQ(live["complete"], true);
  EXPECT_NE(live["revision"], summary["revision"]);

  // A pending extra attempt reopens a meet whose ordinary attempts are all decided.
  edit([](core::State& s) {
    s.COMPETITION_FLOW["extra_attempts"] = Json::array({Json{{"id", "x1"},
                                                             {"competitor_id", "salo"},
                                                             {"group_id", "B"},
                                                             {"lift_type", "squat"},
                                                             {"attempt", 3},
                                                             {"weight", 205.0},
                                                             {"status", "pending"}}});
  });
  EXPECT_EQ(get_json("/api/meet_summary")["complete"], false);
  // The entry stays in the list and just its status changes: a cancelled extra attempt does not
  // hold the meet back.
  edit([](core::State& s) { s.COMPETITION_FLOW["extra_attempts"][0]["status"] = "cancelled"; });
  EXPECT_EQ(get_json("/api/meet_summary")["complete"], true);

  // An open attempt of a lifter in a group: not complete.
  edit([](core::State& s) { s.COMPETITORS.at("salo").decision_row(core::Lift::deadlift, 3)[2] = std::nullopt; });
  // One emptied value in the decision row of Salo's third deadlift is enough to undo the
  // completeness checked just above.
  EXPECT_EQ(get_json("/api/meet_summary")["complete"], false);
}

TEST_F(MeetSummaryTest, AgeClassFallsBackToTheCategoryIdAndHiddenLiftersSetNoRecords) {
  // The age class is taken from the middle part of the id: "X_N50_63" gives N50. "vapaa" has no
  // such part, so that lifter goes under the label for a missing age class. The F in both keys
  // does not come from the id, whose first part is X in one case.
  edit([](core::State& s) {
    s.COMPETITORS.at("lahti").category_id = "X_N50_63";
    s.COMPETITORS.at("niemi").category_id = "vapaa";
  });
  const Json summary = get_json("/api/meet_summary");
  // Lahti was second in Naiset in the test above; alone in N50 the same lifter is first, so places
  // are counted within the class.
  EXPECT_EQ(places(ranking(summary, "F:N50:classic_pl")), (std::vector<std::pair<std::string, std::int64_t>>{{"Lahti", 1}}));
  EXPECT_EQ(places(ranking(summary, "F:Ikaluokka puuttuu:classic_pl")),
            (std::vector<std::pair<std::string, std::int64_t>>{{"Niemi", 1}}));
}

TEST(MeetSummaryRecords, LiftThenTotalRecordsThatAreNew) {
  // Attempt numbers in record_status start at 1 while the weights are an array from 0: attempt 3
  // belongs to the weight at index 2, 200.0. The bench list is empty and deadlift has no
  // record_status at all; both must simply add nothing.
  const Json row = {
      {"id", "salo"},
      {"name", "Testi Salo"},
      {"club_name", "Voima"},
      {"club_full_name", ""},
      {"category_label", "83M"},
      {"total", 560.0},
      {"attempts", {{"squat", {180.0, 190.0, 200.0}}, {"bench", Json::array()}, {"deadlift", Json::array()}}},
      {"record_status",
       {{"attempts",
         {{"squat",
           Json::array({Json{{"attempt", 2}, {"is_new_record", false}},
                        Json{{"attempt", 3},
                             {"is_new_record", true},
                             {"total_record", {{"is_new_record", true}, {"label", "SE M23"}}}}})},
          {"bench", Json::array()}}}}}};
  const Json achieved = results::achieved_records(row);
  // Attempt 2 is not a new record and gives no entry. Attempt 3 gives two, first the lift and then
  // the total reached with it.
  ASSERT_EQ(achieved.size(), 2u);
  EXPECT_EQ(achieved[0]["lift_type"], "squat");
  EXPECT_EQ(achieved[0]["attempt"], 3);
  EXPECT_EQ(achieved[0]["weight"], 200.0);
  // The attempt carries no label of its own in the row, and the entry gets the plain "SE". The
  // total record has one, "SE M23", which is passed through further down.
  EXPECT_EQ(achieved[0]["label"], "SE");
  EXPECT_EQ(achieved[0]["club_name"], "Voima");
  EXPECT_EQ(achieved[1]["lift_type"], "total");
  // A total record is reported with the row's total, 560.0, not with the 200.0 of the squat that
  // completed it.
  EXPECT_EQ(achieved[1]["weight"], 560.0);
  EXPECT_EQ(achieved[1]["label"], "SE M23");
  EXPECT_EQ(achieved[1]["record"], row["record_status"]["attempts"]["squat"][1]["total_record"]);

  // The weights and the total stay in the copy, so the empty array below comes from the missing
  // record status alone.
  Json hidden = row;
  hidden["record_status"] = Json::object();  // what a hidden lifter's row carries
  EXPECT_EQ(results::achieved_records(hidden), Json::array());
}

TEST(MeetSummaryRevision, SortedKeysAsciiEscapesAndSpacedSeparators) {
  // The digest of {"a": {"x": null, "y": true}, "b": [1, 2.5, "\u00e4", "\ud83d\ude00"], "c": 560.0}.
  const Json value = {{"c", 560.0}, {"b", {1, 2.5, "ä", "😀"}}, {"a", {{"y", true}, {"x", nullptr}}}};
  // A fixed digest is used because two calls compared with each other would still agree after a
  // change of the serialisation, while the codes themselves had changed.
  EXPECT_EQ(results::summary_revision(value), "ee1edb37f1756aa20ee1");
  // The keys are given in another order on both levels, while the array keeps its order. The
  // digest must not depend on the order in which an object was built.
  const Json reordered = {{"a", {{"x", nullptr}, {"y", true}}}, {"b", {1, 2.5, "ä", "😀"}}, {"c", 560.0}};
  EXPECT_EQ(results::summary_revision(reordered), "ee1edb37f1756aa20ee1");
}

TEST_F(MeetSummaryTest, SettingsMergeSaveAndPushRefusalsChangeNothing) {
  const std::string revision = get_json("/api/meet_summary")["revision"];
  // The body names one setting; the two left out keep their values, so the answer holds display
  // true and the others false.
  auto answer = send("POST", "/api/meet_summary/settings", R"({"display": true})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json on = {{"display", true}, {"audience", false}, {"warmup", false}};
  EXPECT_EQ(body_of(answer), (Json{{"settings", on}}));
  auto sent = pushes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event, "meet_summary_updated");
  EXPECT_EQ(sent[0].payload, (Json{{"settings", on}}));
  // The settings are stored under the competition flow, and the file must already hold them when
  // the answer has arrived.
  EXPECT_EQ(Json::parse(state_file_text())["competition_flow"]["meet_summary_displays"], on);
  // The settings are part of what the revision covers, so a change of screens alone gives a new
  // code.
  EXPECT_NE(get_json("/api/meet_summary")["revision"], revision);

  // PUT merges as POST does: display stays true from the request before, although this body does
  // not mention it.
  answer = send("PUT", "/api/meet_summary/settings", R"({"warmup": true})", "secretary");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json both = {{"display", true}, {"audience", false}, {"warmup", true}};
  EXPECT_EQ(body_of(answer)["settings"], both);
  // Takes the push of the PUT out of the list; otherwise the check for no pushes at the end would
  // find it.
  pushes();

  const std::string before = state_file_text();
  struct Case {
    std::string body;
    std::string role;
    int status;
  };
  // The number 1 does not count as true, and one unknown key refuses the whole body even beside a
  // valid one. The last two bodies are valid, so their 403 and 401 come from the role alone.
  const std::vector<Case> cases{
      {"{}", "admin", 400},
      {R"({"display": 1})", "admin", 400},
      {R"({"tv": true})", "executive", 400},
      {R"({"display": true, "tv": false})", "admin", 400},
      {R"({"display": null})", "admin", 400},
      {R"([{"display": true}])", "admin", 400},
      {R"({"display": tr)", "admin", 400},
      {"", "admin", 400},
      {R"({"display": false})", "weighin", 403},
      {R"({"display": false})", "", 401},
  };
  for (const auto& c : cases) {
    answer = send("POST", "/api/meet_summary/settings", c.body, c.role);
    EXPECT_EQ(answer.status, c.status) << c.body << " as " << c.role;
    if (c.status == 400) {
      EXPECT_EQ(body_of(answer)["error"], kRefusal) << c.body;
    }
  }
  // The file is compared as text over the whole run of refusals, so even a save with unchanged
  // settings that wrote something different would show.
  EXPECT_EQ(state_file_text(), before);
  EXPECT_TRUE(pushes().empty());
  EXPECT_EQ(get_json("/api/meet_summary")["settings"], both);
}

}  // namespace results_meet_summary_test
