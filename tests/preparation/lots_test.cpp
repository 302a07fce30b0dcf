// Lot drawing, the weigh-in list and the record preview route.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/read_model_cache.hpp"
#include "core/model/records.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "preparation/lots.hpp"
#include "preparation/rack_defaults.hpp"
#include "support/app_test_support.hpp"
#include "web/app.hpp"
#include "web/session.hpp"
#include "web/test_client.hpp"

namespace preparation_lots_test {

using Json = nlohmann::ordered_json;

// Checks how lots are drawn and what the weigh-in list and the record preview report. The first
// tests call the ordering and weight-reading functions directly, without a server. The LotRoutes
// tests put registrations and competitors into the shared core state, send requests with a role's
// session, and then look at the answer, the state and the saved file. registrant builds the common
// entry: a woman of class 63 from one club, with no lot. Tests that need a refused entry, a lot or
// another class change those fields before storing it.
core::Registrant registrant(const std::string& id, const std::string& first, const std::string& last,
                            std::int64_t year = 1990) {
  core::Registrant r;
  r.id = id;
  r.first_name = first;
  r.last_name = last;
  r.gender = "female";
  r.birth_year = year;
  r.club_name = "Seura";
  r.declared_category_id = "N_Naiset_63_PL";
  return r;
}

// The pool holds pointers into entries, in entry order; that order is what decides between equal
// entries in the sorted modes.
std::vector<std::string> draw(const std::vector<core::Registrant>& entries, const std::string& mode) {
  std::vector<const core::Registrant*> pool;
  for (const auto& r : entries) pool.push_back(&r);
  return preparation::lot_draw_order(pool, mode);
}

TEST(LotDrawOrder, ByNameIgnoresCaseAndKeepsEntryOrderOfEqualNames) {
  std::vector<core::Registrant> entries = {registrant("r1", "Aino", "Virtanen"), registrant("r2", "Pekka", "Aalto"),
                                           registrant("r3", "Anna", "aalto"), registrant("r4", "Aino", "virtanen")};
  // Surname goes first, then first name, both without regard to case: Anna Aalto, Pekka Aalto,
  // then the two Aino Virtanens. Those two compare equal, so r1 stays ahead of r4.
  EXPECT_EQ(draw(entries, "by_name"), (std::vector<std::string>{"r3", "r2", "r1", "r4"}));
}

// Year 0 means unknown. A plain ascending sort would put r1 first; here it comes after 1985 and
// the two 1990s, which keep their entry order.
TEST(LotDrawOrder, ByBirthYearPutsAnUnknownYearLast) {
  std::vector<core::Registrant> entries = {registrant("r1", "A", "A", 0), registrant("r2", "B", "B", 1990),
                                           registrant("r3", "C", "C", 1985), registrant("r4", "D", "D", 1990)};
  EXPECT_EQ(draw(entries, "by_birth_year"), (std::vector<std::string>{"r3", "r2", "r4", "r1"}));
}

TEST(LotDrawOrder, AnyOtherModeIsARandomPermutation) {
  std::vector<core::Registrant> entries;
  for (int i = 0; i < 12; ++i) entries.push_back(registrant("r" + std::to_string(i), "A", "B"));
  std::vector<std::string> ids;
  for (const auto& r : entries) ids.push_back(r.id);
  // A mode that is not recognised is not an error: it gives a random draw.
  for (const char* mode : {"random", "alphabet", ""}) {
    SCOPED_TRACE(mode);
    std::vector<std::string> order = draw(entries, mode);
    std::vector<std::string> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string> expected = ids;
    // The ids have to be sorted as well, because as text "r10" comes before "r2" and entry order
    // is not sorted order.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted, expected);
  }
  // Twelve entries left in entry order by chance: about one in 479 million.
  bool moved = false;
  // One round that differs is enough. The test fails by chance only if all three draws match the
  // entry order.
  for (int round = 0; round < 3 && !moved; ++round) moved = draw(entries, "random") != ids;
  EXPECT_TRUE(moved);
}

TEST(RecordPreviewWeights, DecimalCommaAndValuesThatDoNotConvert) {
  // The text "250,5" is read as 250.5, and the whole number 300 comes out as 300.0. Comparing the
  // dumped text checks the number's form and the key order along with the values.
  Json body = {{"squat_start", "250,5"}, {"bench_start", "abc"}, {"deadlift_start", 300}};
  EXPECT_EQ(preparation::record_preview_weights(body).dump(), R"({"squat":250.5,"bench":null,"deadlift":300.0})");
  // true must not be read as 1, and an empty text must not become 0.
  body = {{"squat_start", ""}, {"bench_start", nullptr}, {"deadlift_start", true}};
  EXPECT_EQ(preparation::record_preview_weights(body).dump(), R"({"squat":null,"bench":null,"deadlift":null})");
}

// Runs a server of its own for each test. The helpers write to the core state directly, under the
// lock, and call adds the user and session that a request needs.
class LotRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    core_test::InProcessServer::Options options;
    options.before_serving = [](web::App& app) {
      // Routes are added before serving starts, and only if the application does not have them
      // yet, so that they are not registered twice.
      if (!app.has_endpoint("assign_lots")) preparation::register_lot_routes(app);
    };
    server_ = std::make_unique<core_test::InProcessServer>(dir_.path(), options);
    client_ = std::make_unique<web::testing::Client>("127.0.0.1", server_->port());
  }
  void TearDown() override {
    // The client and the server go first, so no request is running while the state is reset.
    client_.reset();
    server_.reset();
    std::lock_guard lock(core::STATE_IO_LOCK);
    // The state is shared by the whole process, so entries left here would show up in the next
    // test. Read models built from it are dropped as well.
    core::state().reset();
    core::invalidate_read_models();
  }

  web::testing::ClientResponse call(const std::string& method, const std::string& target, const std::string& body,
                                    const std::string& role = "admin") {
    {
      std::lock_guard lock(core::STATE_IO_LOCK);
      // The user has to be in the state before the request, with the same name and role as the
      // cookie.
      core::state().USERS["test-" + role] = Json{{"password_hash", ""}, {"role", role}, {"active", true}};
    }
    const std::string cookie = server_->session_cookie("test-" + role, role);
    web::testing::HeaderList headers = {{"Cookie", cookie},
                                        {"Content-Type", "application/json"}};
    return client_->request(method, target, body, headers);
  }

  // Stores the entry without going through a route, so nothing is written to the state file. An
  // entry with the same id is replaced.
  void put(const core::Registrant& r) {
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().REGISTRATIONS[r.id] = r;
  }
  void put(const core::Competitor& c) {
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().COMPETITORS[c.id] = c;
  }
  // An empty result means no lot has been given; an unknown id is an error in the test itself.
  std::optional<std::int64_t> lot_of(const std::string& id) {
    std::lock_guard lock(core::STATE_IO_LOCK);
    return core::state().REGISTRATIONS.at(id).lot_no;
  }

  core_test::TempDir dir_;
  std::unique_ptr<core_test::InProcessServer> server_;
  std::unique_ptr<web::testing::Client> client_;
};

TEST_F(LotRoutes, AssignLotsByNameRenumbersOnlyAcceptedEntriesAndSaves) {
  put(registrant("r1", "Aino", "Virtanen"));
  put(registrant("r2", "Pekka", "Aalto"));
  core::Registrant refused = registrant("r3", "Anna", "aalto");
  // Otherwise the same as r4, so only the accepted flag keeps this entry out of the draw. It
  // retains lot 7 and does not use up a number: the accepted three get 1, 2 and 3.
  refused.accepted = false;
  refused.lot_no = 7;
  put(refused);
  put(registrant("r4", "Anna", "aalto"));

  auto answer = call("POST", "/api/registrations/assign_lots", R"({"mode": "by_name"})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(Json::parse(answer.body).dump(), R"({"message":"ok","count":3})");
  EXPECT_EQ(lot_of("r4"), 1);
  EXPECT_EQ(lot_of("r2"), 2);
  EXPECT_EQ(lot_of("r1"), 3);
  EXPECT_EQ(lot_of("r3"), 7);
  // Saved: the state file holds the new lots.
  Json saved = Json::parse(core_test::read_file(core::get_state_file()));
  bool found = false;
  for (const auto& entry : saved["registrations"]) {
    // found stays false both when r4 is missing from the file and when its lot is wrong.
    if (entry["id"] == "r4") found = entry["lot_no"] == 1;
  }
  EXPECT_TRUE(found);
}

TEST_F(LotRoutes, AssignLotsBodiesAndAnEmptyPool) {
  put(registrant("r1", "Aino", "Virtanen"));
  put(registrant("r2", "Pekka", "Aalto"));
  // Not JSON, or JSON but not an object: refused before anything changes.
  for (const char* body : {"{mode", "[1]", "", "null"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(call("POST", "/api/registrations/assign_lots", body).status, 400);
    EXPECT_EQ(lot_of("r1"), std::nullopt);
  }
  // An empty object: a random draw.
  auto answer = call("POST", "/api/registrations/assign_lots", "{}");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(Json::parse(answer.body)["count"], 2);
  // The draw is random, so which entry gets which lot is not known. Lots 1 and 2 add up to 3
  // either way.
  EXPECT_TRUE(lot_of("r1") && lot_of("r2") && *lot_of("r1") + *lot_of("r2") == 3);

  EXPECT_EQ(call("POST", "/api/registrations/assign_lots", "{}", "secretary").status, 403);
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    for (auto it = core::state().REGISTRATIONS.begin(); it != core::state().REGISTRATIONS.end(); ++it) {
      // With nobody accepted the draw still succeeds and reports a count of 0.
      it.value().accepted = false;
    }
  }
  answer = call("POST", "/api/registrations/assign_lots", R"({"mode": "by_birth_year"})");
  EXPECT_EQ(Json::parse(answer.body).dump(), R"({"message":"ok","count":0})");
}

TEST_F(LotRoutes, WeighInListItems) {
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().CATEGORIES["N_Naiset_83_PL"] = Json{{"weight_class_kg", 83}};
    // A class without a weight in kilograms. It gives a null declared class in the list, while the
    // record preview still finds the key "84+" for it.
    core::state().CATEGORIES["N_Naiset_999_PL"] = Json{{"weight_class_kg", nullptr}, {"weight_limit", 999}};
  }
  core::Registrant weighed = registrant("r1", "Aino", "Virtanen");
  weighed.lot_no = 3;
  weighed.declared_category_id = "N_Naiset_83_PL";
  put(weighed);
  core::Registrant remembered = registrant("r2", "Maija", "Testinen");
  remembered.lot_no = 2;
  remembered.declared_category_id = "N_Naiset_999_PL";
  put(remembered);
  // Without a lot the entry is left out of the list, which is why two items are expected from
  // three registrations.
  core::Registrant no_lot = registrant("r3", "Eeva", "Aalto");
  put(no_lot);

  // Two competitors name r1: the first is its weighed-in lifter.
  core::Competitor first;
  first.id = "c1";
  first.registration_id = "r1";
  first.body_weight = 81.5;
  first.squat_start = 150.0;
  first.bench_start = 90.0;
  first.deadlift_start = 180.0;
  first.equipment = "equipped";
  first.squat_rack = 12;
  first.bench_blocks_cm = 5;
  put(first);
  // A copy, so it names r1 too. The body weights 81.5 and 70.0 tell which of the two the list has
  // picked.
  core::Competitor second = first;
  second.id = "c2";
  second.body_weight = 70.0;
  put(second);

  // The name, birth year, gender and club are those of r2, which is how the remembered values find
  // their way to that entry. Only bench_rack and bench_handoff are remembered; the rest of the
  // setup keeps its defaults.
  preparation::RackDefaults(server_->data())
      .remember(Json{{"first_name", "Maija"}, {"last_name", "Testinen"}, {"birth_year", 1990}, {"gender", "female"},
                     {"club_name", "Seura"}, {"bench_rack", 6}, {"bench_handoff", true}},
                {"bench_rack", "bench_handoff"});

  // The national squat record of r1's class (equipped, women's open 83 kg) is below its opener.
  {
    // Opened without the create flag, so the database has to exist already. The block closes the
    // connection before the request is made.
    SQLite::Database db((server_->data() / "reference_data.sqlite3").string(), SQLite::OPEN_READWRITE, 5000);
    db.exec("INSERT INTO national_records (sync_run_id, federation_code, source_system, competition_mode, equipment,"
            " sex_code, age_path, age_class_code, lift_code, lift_label, weight_class_key, lifter_name, result_kg,"
            " source_url, scraped_at) VALUES (1, 'OKPA', 'kirvanesto', 'equipped_pl', 'equipped', 'N', '0', 'N',"
            " 'squat', 'Jalkakyykky', '83', 'Ennätys Nostaja', 149.5, 'https://records.invalid/', 'x')");
  }
  // The secretary may read this list, though the same role is refused the lot draw; a judge is
  // refused here.
  auto answer = call("GET", "/api/weigh_in_list", "", "secretary");
  ASSERT_EQ(answer.status, 200) << answer.body;
  Json list = Json::parse(answer.body);
  ASSERT_EQ(list.size(), 2u);

  // The list goes by lot number: r2 has 2 and r1 has 3, although r1 was stored first.
  const Json& r2 = list[0];
  EXPECT_EQ(r2["id"], "r2");
  EXPECT_EQ(r2["is_weighed"], false);
  EXPECT_EQ(r2["competitor_id"], nullptr);
  EXPECT_EQ(r2["declared_weight_class_kg"], nullptr);
  EXPECT_EQ(r2["existing_openers"].dump(), R"({"squat":null,"bench":null,"deadlift":null})");
  EXPECT_EQ(r2["existing_setup"].dump(),
            R"({"squat_rack":null,"squat_rack_mode":"normal","bench_rack":6,"bench_safety":null,"bench_blocks_cm":0,"bench_handoff":true})");
  // True because the setup comes from remembered values. For r1 it is false: that setup is read
  // from the competitor's own record.
  EXPECT_EQ(r2["rack_defaults_suggested"], true);
  EXPECT_EQ(r2["reference_candidate"], nullptr);
  EXPECT_EQ(r2["suggested_openers"], nullptr);
  EXPECT_EQ(r2["record_preview"]["context"]["weight_class_key"], "84+");
  EXPECT_EQ(r2["record_preview"]["has_record_attempt"], false);

  const Json& r1 = list[1];
  EXPECT_EQ(r1["id"], "r1");
  EXPECT_EQ(r1["is_weighed"], true);
  EXPECT_EQ(r1["competitor_id"], "c1");
  EXPECT_EQ(r1["existing_body_weight"], 81.5);
  // Stored as the whole number 83 but sent as a decimal number.
  EXPECT_EQ(r1["declared_weight_class_kg"].dump(), "83.0");
  EXPECT_EQ(r1["existing_openers"].dump(), R"({"squat":150.0,"bench":90.0,"deadlift":180.0})");
  EXPECT_EQ(r1["existing_equipment"], "equipped");
  EXPECT_EQ(r1["existing_setup"].dump(),
            R"({"squat_rack":12,"squat_rack_mode":"normal","bench_rack":null,"bench_safety":null,"bench_blocks_cm":5,"bench_handoff":false})");
  EXPECT_EQ(r1["rack_defaults_suggested"], false);
  EXPECT_EQ(r1["record_preview"]["context"]["competition_mode"], "equipped_pl");
  EXPECT_EQ(r1["record_preview"]["lifts"]["squat"]["record_result_kg"], 149.5);
  // The opener of 150.0 beats the inserted 149.5. No bench record was inserted for the class, so
  // the bench opener of 90.0 is not reported as an attempt.
  EXPECT_EQ(r1["record_preview"]["lifts"]["squat"]["is_record_attempt"], true);
  EXPECT_EQ(r1["record_preview"]["lifts"]["bench"]["is_record_attempt"], false);

  // The registration view comes first, then the list's own keys in order.
  std::vector<std::string> keys;
  for (auto it = r1.begin(); it != r1.end(); ++it) keys.push_back(it.key());
  // Checked with ASSERT because the next lines step back twelve places from the end.
  ASSERT_GE(keys.size(), 12u);
  EXPECT_EQ(keys.front(), "id");
  EXPECT_EQ(std::vector<std::string>(keys.end() - 12, keys.end()),
            (std::vector<std::string>{"profile_image_url", "is_weighed", "competitor_id", "existing_body_weight",
                                      "declared_weight_class_kg", "existing_openers", "existing_equipment",
                                      "existing_setup", "rack_defaults_suggested", "reference_candidate",
                                      "suggested_openers", "record_preview"}));

  EXPECT_EQ(call("GET", "/api/weigh_in_list", "", "judge").status, 403);
}

// A text of spaces alone counts as missing, so the whole request is refused even though the other
// two are filled in.
TEST_F(LotRoutes, RecordPreviewNeedsItsThreeTexts) {
  auto answer = call("POST", "/api/reference/record_preview",
                     R"({"category_id": " N_Naiset_63_PL ", "gender": "female", "competition_mode": "  "})");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(Json::parse(answer.body)["error"], "category_id, gender ja competition_mode ovat pakollisia.");
  EXPECT_EQ(call("POST", "/api/reference/record_preview", "{x").status, 400);

  answer = call("POST", "/api/reference/record_preview",
                R"({"category_id": "N_Naiset_63_PL", "gender": "female", "competition_mode": "classic_pl",
                    "squat_start": "250,5"})");
  ASSERT_EQ(answer.status, 200);
  const Json preview = Json::parse(answer.body);
  EXPECT_EQ(preview["context"].dump(),
            R"({"competition_mode":"classic_pl","sex_code":"N","age_class_code":"N","weight_class_key":"63"})");
  // No record is found here, so the record fields are null and no weight, however high, counts as
  // an attempt. The decimal comma is accepted through the route too.
  EXPECT_EQ(preview["lifts"]["squat"].dump(),
            R"({"proposed_kg":250.5,"record_result_kg":null,"record_holder_name":null,"record_date":null,"is_record_attempt":false})");
  // The bench weight was not sent; it becomes null and does not cause an error.
  EXPECT_EQ(preview["lifts"]["bench"]["proposed_kg"], nullptr);

  // A combination without records is an ordinary answer with status 200: supported is false and
  // lifts is an empty object, not a null.
  answer = call("POST", "/api/reference/record_preview",
                R"({"category_id": "N_Naiset_999_PL", "gender": "female", "competition_mode": "classic_bp"})");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(Json::parse(answer.body).dump(),
            R"({"supported":false,"context":null,"has_record_attempt":false,"lifts":{}})");
}

}  // namespace preparation_lots_test
