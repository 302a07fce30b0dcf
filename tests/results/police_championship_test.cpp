// The police championship: participations added by initialising and edited
// per lifter, the police results of a small meet (places, GL points, best
// lifters, the combined ranking and district points), the CSV files and the
// competition set-up that adds the participations through the results.
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "results/export_text.hpp"
#include "results/police_championship.hpp"
#include "results/results_meet_fixture.hpp"
#include "support/app_test_support.hpp"
#include "support/emit_recorder.hpp"
#include "web/test_client.hpp"

namespace results_test {
namespace results_police_championship_test {

using Names = std::vector<std::string>;
using namespace results;

// The meet of the police championship: "Poliisit 1" lifts all three, "Penkki"
// only benches; Ahola is in both, Berg failed his three benches, Cronberg is
// an unofficial guest, Dahl only benches.
const std::vector<Lifter>& police_lifters() {
  // Built on the first call and shared by reference afterwards. The figures decide the
  // expectations below: the three-lift totals are 600 for Ahola, 640 for Cronberg and 340 for
  // Eskola, and the best benches in the bench class are 160 for Dahl and 150 for Ahola. Changing a
  // weight here moves places, GL points and district points in several tests.
  static const std::vector<Lifter> lifters = {
      {"ahola", "Aki", "Ahola", "male", 92.0, "M_Miehet_93_PL", "Helsinki", {200.0, 150.0, 250.0}},
      {"berg", "Bo", "Berg", "male", 90.0, "M_Miehet_93_PL", "Tampere", {150.0, 0.0, 200.0}},
      {"cronberg",
       "Cai",
       "Cronberg",
       "male",
       91.0,
       "M_Miehet_93_PL",
       "Oulu",
       {240.0, 150.0, 250.0},
       "classic_pl",
       false},
      {"dahl",
       "Dan",
       "Dahl",
       "male",
       93.0,
       "M_Miehet_93_BP",
       "Tampere",
       {std::nullopt, 160.0, std::nullopt},
       "classic_bp"},
      {"eskola", "Eva", "Eskola", "female", 63.0, "N_Naiset_63_PL", "Helsinki", {120.0, 70.0, 150.0}},
  };
  return lifters;
}

// Takes the member ids by value so that they can be moved into the group. The ids are not checked
// here, so they have to match the ids in police_lifters().
core::Group group_of(const std::string& id, const std::string& name, const std::string& discipline,
                     std::vector<std::string> members) {
  core::Group group;
  group.id = id;
  group.name = name;
  group.max_size = 20;
  group.discipline = discipline;
  group.competitors = std::move(members);
  return group;
}

// Each test gets its own server, state folder and event recorder, while the state itself is global
// to the process. SetUp therefore fills it through core::state() and TearDown clears it, so that
// one test's lifters and groups do not reach the next.
class PoliceChampionshipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<core_test::InProcessServer>(dir_.path(), core_test::InProcessServer::Options{});
    // The automation is stopped before the state is filled, so that nothing but the test's own
    // requests is meant to change the state or push events. The tests that count events and
    // compare the state file depend on that.
    server_->runtime().stop_competition_automation();
    // The recorder is built on the server's socketio object, so the server has to exist first.
    recorder_ = std::make_unique<core_test::EmitRecorder>(server_->runtime().socketio());
    // The server is already running at this point, so the global state is filled under the same
    // lock that the tests take for their direct edits. It is held until SetUp returns.
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& s = core::state();
    // One active user per role, with the role as the user name. call() relies on this when it asks
    // for a session cookie with the same string for both.
    for (const char* role : {"admin", "executive", "secretary", "speaker", "weighin"}) {
      s.USERS[role] = Json{{"username", role}, {"role", role}, {"active", true}};
    }
    std::int64_t lot = 0;
    for (const auto& l : police_lifters()) {
      core::Competitor c = make_competitor(l);
      // Lot numbers run from 1 to 5 in the order of police_lifters().
      c.lot_no = ++lot;
      s.COMPETITORS[l.id] = std::move(c);
    }
    // Berg's bench: three failed attempts at 120 kg.
    for (int attempt = 1; attempt <= 3; ++attempt)
      s.COMPETITORS["berg"].attempt_weight(core::Lift::bench, attempt) = 120.0;
    // Ahola is a member of both groups, which is why initialising gives him two participations.
    // The groups hold four and two members, and the counts of 4 and 2 expected further down come
    // from that.
    s.GROUPS["p1"] = group_of("p1", "Poliisit 1", "powerlifting", {"ahola", "berg", "cronberg", "eskola"});
    s.GROUPS["bp"] = group_of("bp", "Penkki", "bench_only", {"ahola", "dahl"});
    s.COMPETITION_INFO["name"] = "Poliisien SM";
    s.COMPETITION_INFO["date"] = "2026-05-09";
  }
  void TearDown() override {
    // The recorder goes before the server whose socketio object it was given, and the global state
    // is cleared only when the server is gone and can no longer use it.
    recorder_.reset();
    server_.reset();
    core_test::clear_core_state();
  }

  // Sends one request over a new client and returns the answer whatever its status, so refusals
  // can be examined too. An empty role sends no cookie, which makes the request anonymous.
  web::testing::ClientResponse call(const std::string& method, const std::string& target, const std::string& body,
                                    const std::string& role = "secretary") {
    web::testing::Client client("127.0.0.1", server_->port());
    std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
    if (!role.empty()) headers.emplace_back("Cookie", server_->session_cookie(role, role));
    return client.request(method, target, body, headers);
  }
  // For requests that must succeed: a status other than 200 fails the test with the body in the
  // message. EXPECT is used because ASSERT cannot be used in a function that returns a value, so
  // the body is still parsed after a failure, and one that is not JSON throws.
  Json ok(const std::string& method, const std::string& target, const Json& body = Json::object(),
          const std::string& role = "secretary") {
    // A GET is sent without a body, so whatever is passed as body is ignored for it.
    auto answer = call(method, target, method == "GET" ? std::string() : body.dump(), role);
    EXPECT_EQ(answer.status, 200) << method << " " << target << ": " << answer.body;
    return Json::parse(answer.body);
  }
  Json initialise() { return ok("POST", "/api/police_championship/initialize"); }
  std::string state_file_text() { return core_test::read_file(core::get_state_file()); }

  // Declared first and so destroyed last: the server is started with this folder's path and keeps
  // its state file there.
  core_test::TempDir dir_;
  std::unique_ptr<core_test::InProcessServer> server_;
  std::unique_ptr<core_test::EmitRecorder> recorder_;
};

// The pointer leads into the given results and is valid only as long as they are. An unknown key
// gives nullptr, so a caller that dereferences the answer directly has to ask for a key that is
// present.
const Json* bucket_of(const Json& results, const std::string& key) {
  for (const auto& bucket : results["category_results"]) {
    if (bucket["key"] == key) return &bucket;
  }
  return nullptr;
}

// The place stays a Json value rather than a number, because a lifter without a result has null
// there. The order of the entries is kept, so comparisons check the ranking order as well as the
// places.
std::vector<std::pair<std::string, Json>> places_of(const Json& bucket) {
  std::vector<std::pair<std::string, Json>> places;
  for (const auto& entry : bucket["entries"]) places.emplace_back(entry["last_name"], entry["place"]);
  return places;
}

TEST_F(PoliceChampionshipTest, InitialisingAddsTheMissingParticipationsOnceSavesAndPushes) {
  const Json answer = initialise();
  EXPECT_EQ(answer["message"], "Poliisien kilpailuprofiili alustettu.");
  // Four members of "Poliisit 1" and two of "Penkki" give six new participations. The count is of
  // participations, not lifters: Ahola is counted twice.
  EXPECT_EQ(answer["initialized"], (Json{{"changed", 6}, {"powerlifting", 4}, {"bench_only", 2}}));
  // The names are compared as a vector, so the order of the keys in the answer is checked along
  // with their presence.
  EXPECT_EQ(keys_of(answer),
            (Names{"message", "initialized", "competition_profile", "competition_info", "competitors", "results"}));
  EXPECT_EQ(answer["competition_profile"], "police_championship");
  // The answer's competition_info holds just the name and the date, although the saved one also
  // has the profile and the type, as the checks of the state file show.
  EXPECT_EQ(answer["competition_info"], (Json{{"name", "Poliisien SM"}, {"date", "2026-05-09"}}));
  const auto sent = recorder_->take();
  // ASSERT rather than EXPECT, because the next lines index sent[0] and must not run on an empty
  // list.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event, "competition_profile_updated");
  EXPECT_EQ(sent[0].payload, (Json{{"competition_profile", "police_championship"}}));

  // Read back from the file, which proves that the change was saved and not only made in memory.
  const Json saved = Json::parse(state_file_text());
  EXPECT_EQ(saved["competition_info"]["competition_profile"], "police_championship");
  // The request did not send a type. Initialising writes it together with the profile.
  EXPECT_EQ(saved["competition_info"]["competition_type"], "powerlifting");
  Json ahola;
  for (const auto& c : saved["competitors"]) {
    if (c["id"] == "ahola") ahola = c["result_participations"];
  }
  // The bench participation does not reuse the lifter's own category: M_Miehet_93_PL becomes
  // M_Miehet_93_BP, the same class in the other discipline. The district is taken from the club
  // name, as none was given.
  EXPECT_EQ(ahola, (Json::array({Json{{"id", "police_powerlifting"},
                                      {"scope", "police"},
                                      {"discipline", "powerlifting"},
                                      {"equipment", "classic"},
                                      {"category_id", "M_Miehet_93_PL"},
                                      {"district", "Helsinki"},
                                      {"enabled", true}},
                                 Json{{"id", "police_bench"},
                                      {"scope", "police"},
                                      {"discipline", "bench_only"},
                                      {"equipment", "classic"},
                                      {"category_id", "M_Miehet_93_BP"},
                                      {"district", "Helsinki"},
                                      {"enabled", true}}})));
  // The workspace row of a lifter.
  const Json& first = answer["competitors"][0];
  EXPECT_EQ(keys_of(first), (Names{"id", "name", "lot_no", "club_name", "category_id", "competition_mode", "equipment",
                                   "district", "include_powerlifting", "include_bench", "participations"}));
  EXPECT_EQ(first["name"], "Aki Ahola");
  EXPECT_EQ(first["include_bench"], true);

  // A second run finds the participations in place and adds none, so initialising can be repeated
  // without producing duplicates.
  const Json again = initialise();
  EXPECT_EQ(again["initialized"], (Json{{"changed", 0}, {"powerlifting", 0}, {"bench_only", 0}}));
}

// The settings sent with the initialising replace the stored ones: no bench
// entry from the three-lift groups, and a scheme that gives place 2 nothing.
TEST_F(PoliceChampionshipTest, SettingsSentWithTheInitialisingDecideEntriesAndPoints) {
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    // With this name the group is no longer recognised as a police group, so the entries follow
    // the lifters' competition modes and the bench setting gets its say. The lock is released at
    // the end of the block, before the request, so that a handler needing it is not held up.
    core::state().GROUPS["p1"].name = "Ryhmä 1";
  }
  const Json answer =
      ok("POST", "/api/police_championship/initialize",
         Json{{"settings",
               {{"bench_from_powerlifting_default", false}, {"points_scheme", {5, "x", -3, 2.7}}, {"district_label", 7}}}});
  // Ahola, Berg, Cronberg and Eskola get the three-lift entry and Dahl the bench entry. With the
  // default turned off Ahola gets no bench entry, although he is still a member of "Penkki".
  EXPECT_EQ(answer["initialized"], (Json{{"changed", 5}, {"powerlifting", 4}, {"bench_only", 1}}));
  const Json& results = answer["results"];
  // The settings are cleaned before use. In the points scheme "x" is dropped and the later values
  // move up, -3 becomes 0 and 2.7 is cut to 2, so {5, "x", -3, 2.7} turns into {5, 0, 2}. The
  // label 7 becomes the text "7", and combined_scoring, which was not sent, is filled in.
  EXPECT_EQ(results["settings"], (Json{{"bench_from_powerlifting_default", false},
                                       {"points_scheme", {5, 0, 2}},
                                       {"district_label", "7"},
                                       {"combined_scoring", "sum_gl"}}));
  // The cleaned settings are what is stored, not the values as they were sent.
  EXPECT_EQ(Json::parse(state_file_text())["competition_info"]["police_championship"], results["settings"]);
  // Helsinki and Tampere have 5 points and one first place each: the GL sum decides.
  Names order;
  for (const auto& d : results["district_points"]) {
    order.push_back(d["district"].get<std::string>() + " " + std::to_string(d["total_points"].get<int>()) + " " +
                    std::to_string(d["scorers"].size()));
  }
  // Helsinki gets 5 for Eskola's first place and 0 for Ahola's second, and Ahola is still listed
  // as a scorer, hence two. Tampere gets 5 for Dahl, now alone in the bench class.
  EXPECT_EQ(order, (Names{"Helsinki 5 2", "Tampere 5 1"}));
  // 78.908 for Ahola and 74.386 for Eskola make 153.294, against 75.91 for Tampere. The doubles
  // are compared exactly, so a change in how the sum is rounded shows up here.
  EXPECT_EQ(results["district_points"][0]["gl_points_total"], 153.294);
  // The combined ranking needs a result in both disciplines, and without the extra bench entries
  // nobody has one.
  EXPECT_TRUE(results["best_lifters"]["combined"].empty());
}

// The adding rules on the state alone (the caller holds the lock and saves).
TEST_F(PoliceChampionshipTest, ParticipationRulesWithAndWithoutPoliceGroups) {
  // Held for the whole test, since the function is called directly instead of through the server.
  // No request is sent while it is held.
  std::lock_guard lock(core::STATE_IO_LOCK);
  auto& s = core::state();
  auto ids_of = [&](const std::string& id) {
    Names ids;
    // Marks a disabled participation with "(off)", so a comparison of ids also tells whether each
    // one counts.
    for (const auto& p : s.COMPETITORS[id].result_participations) ids.push_back(p.id + (p.enabled ? "" : "(off)"));
    return ids;
  };
  // An existing, disabled participation stays as it is.
  core::ResultParticipation kept = police_participation(s.COMPETITORS["eskola"], "powerlifting", "Itä-Uusimaa", false);
  s.COMPETITORS["eskola"].result_participations.push_back(kept);
  auto counts = initialize_police_result_participations();
  // Eskola already has a three-lift participation, so only Ahola, Berg and Cronberg get a new one.
  // That makes 3 and 2 instead of 4 and 2. Being disabled does not make hers count as missing.
  EXPECT_EQ(counts.to_json(), (Json{{"changed", 5}, {"powerlifting", 3}, {"bench_only", 2}}));
  EXPECT_EQ(ids_of("ahola"), (Names{"police_powerlifting", "police_bench"}));
  EXPECT_EQ(ids_of("dahl"), (Names{"police_bench"}));
  EXPECT_EQ(ids_of("eskola"), (Names{"police_powerlifting(off)"}));
  EXPECT_EQ(s.COMPETITORS["eskola"].result_participations[0], kept);

  // Without police-named groups the modes decide, the bench by the setting.
  for (auto it = s.COMPETITORS.begin(); it != s.COMPETITORS.end(); ++it) it.value().result_participations.clear();
  s.GROUPS["p1"].name = "Ryhmä 1";
  s.COMPETITION_INFO["police_championship"] = Json{{"bench_from_powerlifting_default", false}};
  counts = initialize_police_result_participations();
  EXPECT_EQ(counts.to_json(), (Json{{"changed", 5}, {"powerlifting", 4}, {"bench_only", 1}}));
  EXPECT_EQ(ids_of("ahola"), (Names{"police_powerlifting"}));
  EXPECT_EQ(ids_of("dahl"), (Names{"police_bench"}));
  // A non-empty text counts as true, whatever it says, so "ei" turns the bench default on. The
  // participations from the previous call are left in place this time.
  s.COMPETITION_INFO["police_championship"] = Json{{"bench_from_powerlifting_default", "ei"}};
  counts = initialize_police_result_participations();
  // The four three-lift lifters gain a bench entry, while Dahl already has his. Nothing is added
  // for powerlifting, since those entries exist from the call before.
  EXPECT_EQ(counts.to_json(), (Json{{"changed", 4}, {"powerlifting", 0}, {"bench_only", 4}}));
  EXPECT_EQ(ids_of("ahola"), (Names{"police_powerlifting", "police_bench"}));
  // The bench entry is appended after the existing one, with the category changed from the
  // three-lift class to the bench class.
  EXPECT_EQ(s.COMPETITORS["ahola"].result_participations[1].category_id, "M_Miehet_93_BP");
}

TEST_F(PoliceChampionshipTest, ResultsRankEachDisciplineTheCombinedGlAndTheDistricts) {
  initialise();
  const Json results = ok("GET", "/api/police_championship", {}, "speaker")["results"];
  EXPECT_EQ(keys_of(results), (Names{"generated_at", "active", "settings", "summary", "entries", "category_results",
                                     "best_lifters", "district_points", "schedule"}));
  EXPECT_EQ(results["active"], true);
  Names keys;
  for (const auto& bucket : results["category_results"]) keys.push_back(bucket["key"]);
  // A bucket key joins discipline, equipment and category with "::". The two disciplines are
  // therefore ranked apart even for the same weight class.
  EXPECT_EQ(keys, (Names{"bench_only::classic::M_Miehet_93_BP", "powerlifting::classic::M_Miehet_93_PL",
                         "powerlifting::classic::N_Naiset_63_PL"}));
  using Places = std::vector<std::pair<std::string, Json>>;
  EXPECT_EQ(places_of(*bucket_of(results, keys[0])), (Places{{"Dahl", 1}, {"Ahola", 2}}));
  // The unofficial guest wins; Berg, with no bench, has no three-lift result.
  EXPECT_EQ(places_of(*bucket_of(results, keys[1])), (Places{{"Cronberg", 1}, {"Ahola", 2}, {"Berg", nullptr}}));
  EXPECT_EQ(places_of(*bucket_of(results, keys[2])), (Places{{"Eskola", 1}}));
  // Cronberg and Ahola. The guest has his place on the podium, and Berg is left out because he has
  // no place.
  EXPECT_EQ((*bucket_of(results, keys[1]))["podium"].size(), 2u);

  std::vector<std::tuple<std::string, std::string, double, double>> seen;
  // The entries follow the lifters and, within a lifter, the participations, so Ahola's two stand
  // next to each other. The result_value is the total for the three lifts and the best bench for
  // bench_only.
  for (const auto& e : results["entries"]) {
    seen.emplace_back(e["id"], e["discipline"], e["result_value"].get<double>(), e["gl_points"].get<double>());
  }
  EXPECT_EQ(seen, (std::vector<std::tuple<std::string, std::string, double, double>>{
                      {"ahola", "powerlifting", 600.0, 78.908},
                      {"ahola", "bench_only", 150.0, 71.545},
                      {"berg", "powerlifting", 0.0, 0.0},
                      {"cronberg", "powerlifting", 640.0, 84.621},
                      {"dahl", "bench_only", 160.0, 75.91},
                      {"eskola", "powerlifting", 340.0, 74.386}}));
  // Index 1 is Ahola's bench entry, as the sequence above shows.
  const Json& ahola = results["entries"][1];
  EXPECT_EQ(keys_of(ahola), (Names{"id",
                                   "participation_id",
                                   "name",
                                   "first_name",
                                   "last_name",
                                   "lot_no",
                                   "gender",
                                   "body_weight",
                                   "club_name",
                                   "district",
                                   "category_id",
                                   "category_label",
                                   "category_full_name",
                                   "discipline",
                                   "discipline_label",
                                   "equipment",
                                   "competition_mode",
                                   "competition_mode_label",
                                   "best_squat",
                                   "best_bench",
                                   "best_deadlift",
                                   "total",
                                   "result_value",
                                   "gl_points",
                                   "finished",
                                   "is_official",
                                   "place",
                                   "bucket_key"}));
  EXPECT_EQ(ahola["category_label"], "93M");
  EXPECT_EQ(ahola["discipline_label"], "Penkkipunnerrus");
  // The mode belongs to the entry and follows its discipline, so a three-lift lifter's bench entry
  // is shown as a bench mode.
  EXPECT_EQ(ahola["competition_mode"], "classic_bp");
  EXPECT_EQ(ahola["competition_mode_label"], "Klassinen penkkipunnerrus");
  // Berg's total still adds up his good lifts, 150 + 0 + 200 = 350, while his result_value is 0
  // because one lift is missing. Ranking and points go by the latter, so the two must not be
  // swapped.
  EXPECT_EQ(results["entries"][2]["total"], 350.0);

  auto ids = [](const Json& list) {
    Names names;
    for (const auto& e : list) names.push_back(e["id"]);
    return names;
  };
  // Cronberg has the highest GL points, 84.621, but is unofficial and so left out here, although
  // he keeps his place in the category. Berg is missing for want of a result.
  EXPECT_EQ(ids(results["best_lifters"]["powerlifting"]), (Names{"ahola", "eskola"}));
  EXPECT_EQ(ids(results["best_lifters"]["bench_only"]), (Names{"dahl", "ahola"}));
  // Ahola alone has a result in both disciplines: 78.908 + 71.545 = 150.453.
  EXPECT_EQ(results["best_lifters"]["combined"], (Json::array({Json{{"id", "ahola"},
                                                                    {"name", "Aki Ahola"},
                                                                    {"district", "Helsinki"},
                                                                    {"body_weight", 92.0},
                                                                    {"powerlifting_gl", 78.908},
                                                                    {"bench_gl", 71.545},
                                                                    {"combined_gl", 150.453},
                                                                    {"place", 1}}})));

  const Json& districts = results["district_points"];
  ASSERT_EQ(districts.size(), 2u);  // Oulu's only lifter is a guest
  EXPECT_EQ(keys_of(districts[0]), (Names{"district", "powerlifting_points", "bench_points", "total_points",
                                          "first_places", "gl_points_total", "scorers", "place"}));
  EXPECT_EQ(districts[0]["district"], "Helsinki");
  // Eskola's first place gives 12 and Ahola's second gives 9. The guest's first place is not
  // handed on: Ahola is paid for the place he holds in the category, which is 2.
  EXPECT_EQ(districts[0]["powerlifting_points"], 21);
  EXPECT_EQ(districts[0]["bench_points"], 9);
  EXPECT_EQ(districts[0]["total_points"], 30);
  // Eskola's win. Ahola is second in both of his categories.
  EXPECT_EQ(districts[0]["first_places"], 1);
  // The sum of three entries: 78.908 + 74.386 + 71.545. Ahola counts once for each discipline.
  EXPECT_EQ(districts[0]["gl_points_total"], 224.839);
  EXPECT_EQ(districts[0]["scorers"][0], (Json{{"name", "Aki Ahola"},
                                              {"discipline", "powerlifting"},
                                              {"category_label", "93M"},
                                              {"place", 2},
                                              {"points", 9}}));
  EXPECT_EQ(districts[1]["district"], "Tampere");
  // Berg lifts for Tampere but has no place, so its points are Dahl's 12 from the bench.
  EXPECT_EQ(districts[1]["powerlifting_points"], 0);
  EXPECT_EQ(districts[1]["bench_points"], 12);
  EXPECT_EQ(districts[1]["gl_points_total"], 75.91);
  EXPECT_EQ(districts[1]["place"], 2);

  // The entry counts include everyone entered, while the finished ones leave out Berg, who has no
  // result, and Cronberg, who is unofficial: 4 entries but 2 finished. Ahola is one competitor
  // with two entries.
  EXPECT_EQ(results["summary"], (Json{{"competitors", 5},
                                      {"powerlifting_entries", 4},
                                      {"bench_entries", 2},
                                      {"finished_powerlifting_entries", 2},
                                      {"finished_bench_entries", 2},
                                      {"combined_entries", 1},
                                      {"districts", 2}}));
  Names schedule;
  for (const auto& phase : results["schedule"]) {
    schedule.push_back(phase["group_name"].get<std::string>() + " " + phase["lift_label"].get<std::string>());
  }
  // The phases are ordered by lift first, so the bench of both groups comes between the squat and
  // the deadlift of "Poliisit 1". The bench-only group has a single phase.
  EXPECT_EQ(schedule, (Names{"Poliisit 1 Kyykky", "Penkki Penkkipunnerrus", "Poliisit 1 Penkkipunnerrus",
                             "Poliisit 1 Maastanosto"}));
}

TEST_F(PoliceChampionshipTest, AbsentLiftersDisabledParticipationsAndAZeroBodyWeight) {
  initialise();
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& s = core::state();
    s.COMPETITORS["dahl"].body_weight = 0.0;
    // An absent lifter is dropped from the entries altogether, unlike Berg, who stays listed
    // without a place.
    s.COMPETITORS["cronberg"].is_absent = true;
    // A stored list as an older file holds it: no `enabled` counts, false does not.
    s.COMPETITORS["eskola"].result_participations = s.COMPETITORS["eskola"].normalized_participations(Json::array(
        {Json{{"id", "police_powerlifting"}, {"scope", "police"}, {"discipline", "Powerlifting "}},
         Json{{"id", "police_bench"}, {"scope", "police"}, {"discipline", "bench_only"}, {"enabled", false}},
         Json{{"id", "club_bench"}, {"scope", "club"}, {"discipline", "bench_only"}}}));
  }
  const Json results = ok("GET", "/api/police_championship")["results"];
  Names entries;
  for (const auto& e : results["entries"])
    entries.push_back(e["participation_id"].get<std::string>() + ":" + e["id"].get<std::string>());
  // Eskola's first participation counts although its discipline was given as "Powerlifting ", so
  // case and outer blanks do not matter after normalising. The disabled one and the one with the
  // scope "club" give no entry.
  EXPECT_EQ(entries, (Names{"police_powerlifting:ahola", "police_bench:ahola", "police_powerlifting:berg",
                            "police_bench:dahl", "police_powerlifting:eskola"}));
  const Json& dahl = results["entries"][3];
  // Without a body weight the GL points are 0, but the place does not depend on them: Dahl's 160
  // kg still beats Ahola's 150 kg.
  EXPECT_EQ(dahl["gl_points"], 0.0);
  EXPECT_EQ(dahl["place"], 1);
  // Without the guest Ahola wins his class.
  EXPECT_EQ(places_of(*bucket_of(results, "powerlifting::classic::M_Miehet_93_PL"))[0],
            (std::pair<std::string, Json>{"Ahola", 1}));
}

TEST_F(PoliceChampionshipTest, CsvFilesOfTheDistrictsAndTheResultsGuardFormulas) {
  initialise();
  // A district that a spreadsheet would read as a formula. include_bench is not sent, and Berg
  // does not get a bench entry from this, so the result file still has six entries.
  ok("PATCH", "/api/police_championship/competitors/berg", Json{{"district", "=2+3"}, {"include_powerlifting", true}});

  // The scope is written with a capital letter on purpose: its case does not matter.
  auto answer = call("GET", "/api/police_championship/export.csv?scope=Districts", "");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(answer.header("Content-Disposition"), "attachment; filename=\"poliisien_sm_districts.csv\"");
  // The file begins with a byte order mark. The district "=2+3" has no row, because Berg has no
  // place and scores nothing.
  EXPECT_EQ(answer.body,
            "\xEF\xBB\xBFSija;Poliisiyksikkö;Voimanosto;Penkki;Yhteensä\n1;Helsinki;21;9;30\n2;Tampere;0;12;12\n");

  answer = call("GET", "/api/police_championship/export.csv?scope=ranking", "", "executive");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.header("Content-Disposition"), "attachment; filename=\"poliisien_sm_results.csv\"");
  // Checked with ASSERT because the next step cuts off these three bytes, and the first line could
  // not be compared correctly otherwise.
  ASSERT_TRUE(answer.body.starts_with("\xEF\xBB\xBF"));
  std::vector<std::string> lines;
  std::istringstream text(answer.body.substr(3));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  // The header and six entries. getline gives no extra empty line for the newline at the end.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "Laji;Varuste;Sarja;Sija;Nimi;Poliisiyksikkö;Paino;Tulos;IPF GL");
  EXPECT_EQ(lines[1], "Voimanosto;classic;93M;2;Aki Ahola;Helsinki;92.0;600.0;78.908");
  EXPECT_EQ(lines[2], "Penkkipunnerrus;classic;93M;2;Aki Ahola;Helsinki;92.0;150.0;71.545");
  // The missing place is an empty column, not 0, and the district has an apostrophe in front,
  // which keeps it from being taken as a formula.
  EXPECT_EQ(lines[3], "Voimanosto;classic;93M;;Bo Berg;'=2+3;90.0;0.0;0.0");
  EXPECT_EQ(lines[5], "Penkkipunnerrus;classic;93M;1;Dan Dahl;Tampere;93.0;160.0;75.91");

  // A speaker may read the results, as the ranking test does, but not export them.
  EXPECT_EQ(call("GET", "/api/police_championship/export.csv", "", "speaker").status, 403);
}

TEST_F(PoliceChampionshipTest, ChangingALifterWritesBothParticipationsSavesAndPushes) {
  initialise();
  // Discards the event from initialising, so that the later calls return only what the changes
  // push.
  recorder_->take();
  const std::string before = state_file_text();
  auto refused = call("PATCH", "/api/police_championship/competitors/ei-ole", "{}");
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(Json::parse(refused.body), (Json{{"error", "Kilpailijaa ei löytynyt."}}));
  refused =
      call("PATCH", "/api/police_championship/competitors/eskola", "{\"include_powerlifting\": false}", "weighin");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(Json::parse(refused.body), (Json{{"error", "Insufficient privileges"}}));
  // A body that is not an object, a district that is not plain text, and JSON that breaks off.
  for (const char* body : {"[1]", "{\"district\": {\"a\": 1}}", "{\"district\": "}) {
    EXPECT_EQ(call("PATCH", "/api/police_championship/competitors/eskola", body).status, 400) << body;
  }
  // Neither the missing lifter, the missing privilege nor the malformed bodies may leave a trace,
  // in the file or as an event.
  EXPECT_EQ(state_file_text(), before);
  EXPECT_TRUE(recorder_->take().empty());

  const Json answer = ok("PATCH", "/api/police_championship/competitors/eskola",
                         Json{{"district", "  Sisä-Suomi  "}, {"include_powerlifting", false}}, "admin");
  EXPECT_EQ(answer["message"], "Poliisien tulososallistumiset tallennettu.");
  const auto sent = recorder_->take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event, "police_championship_updated");
  EXPECT_EQ(sent[0].payload, (Json{{"competitor_id", "eskola"}}));
  for (const auto& e : answer["results"]["entries"]) EXPECT_NE(e["id"], "eskola");
  EXPECT_EQ(answer["results"]["district_points"][0]["district"], "Helsinki");
  // Only Ahola's 9 is left once Eskola's 12 is gone. With his 9 from the bench the total is 18,
  // still ahead of Tampere's 12.
  EXPECT_EQ(answer["results"]["district_points"][0]["powerlifting_points"], 9);
  EXPECT_EQ(answer["results"]["district_points"][0]["total_points"], 18);
  // The kept powerlifting participation (in its place) and a new, disabled bench one.
  Json eskola;
  for (const auto& c : answer["competitors"]) {
    if (c["id"] == "eskola") eskola = c;
  }
  // The blanks around the district are removed.
  EXPECT_EQ(eskola["district"], "Sisä-Suomi");
  EXPECT_EQ(eskola["include_powerlifting"], false);
  EXPECT_EQ(eskola["include_bench"], false);
  // Switching a discipline off keeps its participation and disables it, so both are present
  // although neither counts. The workspace row shows them, while the results do not.
  ASSERT_EQ(eskola["participations"].size(), 2u);
  EXPECT_EQ(eskola["participations"][0]["id"], "police_powerlifting");
  EXPECT_EQ(eskola["participations"][0]["category_id"], "N_Naiset_63_PL");
  EXPECT_EQ(eskola["participations"][1]["category_id"], "N_Naiset_63_BP");
  EXPECT_NE(state_file_text(), before);

  // Both back on, no district: the club name.
  const Json back = ok("PATCH", "/api/police_championship/competitors/eskola",
                       Json{{"include_powerlifting", true}, {"include_bench", 1}});
  Names entries;
  for (const auto& e : back["results"]["entries"]) {
    if (e["id"] == "eskola")
      entries.push_back(e["district"].get<std::string>() + ":" + e["discipline"].get<std::string>());
  }
  // A change without a district does not keep the earlier "Sisä-Suomi" but goes back to the club
  // name. The number 1 is accepted as true for include_bench.
  EXPECT_EQ(entries, (Names{"Helsinki:powerlifting", "Helsinki:bench_only"}));
}

TEST_F(PoliceChampionshipTest, CompetitionSetupWithThePoliceProfileAddsTheParticipations) {
  auto answer = call("POST", "/api/competition_setup",
                     Json{{"competition_profile", "police_championship"}, {"competition_type", "bench_only"}}.dump());
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json saved = Json::parse(state_file_text());
  // The police profile overrides the type that was sent: bench_only was asked for and powerlifting
  // is stored.
  EXPECT_EQ(saved["competition_info"]["competition_type"], "powerlifting");
  std::size_t participations = 0;
  for (const auto& c : saved["competitors"]) participations += c["result_participations"].size();
  // The same six as when initialising directly, four for powerlifting and two for the bench.
  EXPECT_EQ(participations, 6u);
  // Unlike the initialising request, the set-up adds the participations without pushing an event.
  EXPECT_TRUE(recorder_->take().empty());
}

TEST(ExportText, FormulaGuardQuotingAndPlainNumbers) {
  struct Case {
    std::string text;
    std::string shown;
  };
  // The first character after any leading blanks decides, including the blanks of several bytes,
  // and the apostrophe goes before those blanks, which are kept. A sign further in, as in "a=b",
  // or after a letter of several bytes does not matter, and text made up of blanks alone stays
  // unchanged.
  for (const Case& c : std::vector<Case>{{"=2+3", "'=2+3"},
                                         {"+358", "'+358"},
                                         {"-1", "'-1"},
                                         {"@SUM(A1)", "'@SUM(A1)"},
                                         {"Helsinki", "Helsinki"},
                                         {" +1", "' +1"},
                                         {"\t\xEF\xBB\xBF\xC2\xA0=A1", "'\t\xEF\xBB\xBF\xC2\xA0=A1"},
                                         {"\xE3\x80\x80@x", "'\xE3\x80\x80@x"},
                                         {"  ", "  "},
                                         {"", ""},
                                         {"a=b", "a=b"},
                                         {"\xC3\xA4=", "\xC3\xA4="}}) {
    EXPECT_EQ(spreadsheet_safe(c.text), c.shown) << c.text;
  }
  std::string out;
  append_delimited_line(out, {"a;b", "say \"hi\"", "two\nlines", "plain", ""}, ';');
  // Fields holding the delimiter, a quote or a newline are quoted, with inner quotes doubled.
  // Others are written bare, the empty last field leaves nothing after its delimiter, and the line
  // ends in a newline.
  EXPECT_EQ(out, "\"a;b\";\"say \"\"hi\"\"\";\"two\nlines\";plain;\n");
  // A whole number keeps one decimal, which is why the CSV shows 92.0 and 600.0.
  EXPECT_EQ(plain_decimal(83), "83.0");
  EXPECT_EQ(plain_decimal(78.908), "78.908");
  EXPECT_EQ(plain_decimal(0.0001), "0.0001");
  // Negative zero loses its sign, and very small or large values are written out without an
  // exponent.
  EXPECT_EQ(plain_decimal(-0.0), "0.0");
  EXPECT_EQ(plain_decimal(1e21), "1000000000000000000000.0");
}

}  // namespace results_police_championship_test
}  // namespace results_test
