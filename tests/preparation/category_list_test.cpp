// The category list of the browser application: category inference from the
// category's own fields, its competitors, its id and name, and the route.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "preparation/category_list.hpp"
#include "support/app_test_support.hpp"
#include "web/test_client.hpp"

namespace preparation_category_list_test {

using json = nlohmann::ordered_json;
using core::Competitor;

// Mode and equipment are set on the finished object rather than passed through from_json, so the
// inference sees exactly the given text, including empty strings and values such as "raw".
Competitor lifter(const std::string& id, const std::string& category, const std::string& gender = "male",
                  const std::string& mode = "classic_pl", const std::string& equipment = "classic") {
  Competitor c = Competitor::from_json(json{{"id", id},
                                            {"first_name", "A"},
                                            {"last_name", "B"},
                                            {"gender", gender},
                                            {"body_weight", 80.0},
                                            {"squat_start", 100.0},
                                            {"bench_start", 60.0},
                                            {"deadlift_start", 120.0},
                                            {"club_name", "Seura"},
                                            {"category_id", category}});
  c.competition_mode = mode;
  c.equipment = equipment;
  return c;
}

// The inference is called directly here, without a server. The state is global to the process, so
// it is reset on both sides to keep entries from leaking between tests.
class CategoryListTest : public ::testing::Test {
 protected:
  void SetUp() override { core::state().reset(); }
  void TearDown() override { core::state().reset(); }
};

TEST_F(CategoryListTest, CategoryInference) {
  auto& s = core::state();
  // Leaves only the entries below in the table, whatever it holds after a reset.
  s.CATEGORIES.clear();
  // Neither the id nor a field says anything here, so the answers come from the competitors w and
  // m.
  s.CATEGORIES["X_mixed"] = json::object();
  s.CATEGORIES["M_93"] = json::object();
  // The id's N would mean a woman, but the category's own gender field, trimmed and upper-cased to
  // M, is asked first.
  s.CATEGORIES["N_63"] = json{{"gender", " m "}};  // its own field wins
  // "PENKKI" in the name gives the bench, yet "Miehet" gives no gender: the expected gender stays
  // empty.
  s.CATEGORIES["Penkki 83"] = json{{"name", "Miehet PENKKI 83"}};
  // The expected discipline is bp although the discipline field reads classic_powerlifting, so
  // that field does not override the bench wording.
  s.CATEGORIES["BP name"] = json{{"name", "Bench 83"}, {"discipline", "classic_powerlifting"}};
  s.CATEGORIES["Eq"] = json{{"equipment", " Equipped "}, {"discipline", " BP "}};
  // A text where a map is expected counts as a category without fields and ends in the defaults.
  s.CATEGORIES["plain"] = "teksti";
  // These two disagree on everything. One woman is enough for F, while mixed equipment falls back
  // to classic and mixed disciplines to pl.
  s.COMPETITORS["w"] = lifter("w", "X_mixed", " f ", "equipped_pl", "equipped");
  s.COMPETITORS["m"] = lifter("m", "X_mixed", "M", "classic_bp", "classic");
  s.COMPETITORS["m2"] = lifter("m2", "M_93", "mies", "equipped_bp", "raw");  // raw: the mode decides
  s.COMPETITORS["b"] = lifter("b", "BP name", "", "", "");                   // no mode, no equipment

  // Expected codes exactly as the functions return them. An empty gender means that none could be
  // inferred, whereas equipment and discipline always end in a value.
  struct Case {
    const char* id;
    const char* gender;
    const char* equipment;
    const char* discipline;
  };
  const Case cases[] = {
      {"X_mixed", "F", "classic", "pl"},    // a woman and a man; equipped and classic; pl and bp
      {"M_93", "M", "equipped", "bp"},      // from the id; the mode's equipment; only bp
      {"N_63", "M", "classic", "pl"},       // own gender; no competitors
      {"Penkki 83", "", "classic", "bp"},   // the name speaks of the bench
      {"BP name", "", "classic", "bp"},     // a competitor without mode contributes nothing
      {"Eq", "", "equipped", "bp"},         // own fields, trimmed and lower-cased
      {"F_57", "F", "classic", "pl"},       // not even in the table
      {"plain", "", "classic", "pl"},
  };
  // The functions get the tables as arguments, so each id is tried against the same data in all
  // three.
  for (const auto& c : cases) {
    EXPECT_EQ(preparation::infer_category_gender(c.id, s.CATEGORIES, s.COMPETITORS), c.gender) << c.id;
    EXPECT_EQ(preparation::infer_category_equipment(c.id, s.CATEGORIES, s.COMPETITORS), c.equipment) << c.id;
    EXPECT_EQ(preparation::infer_category_discipline(c.id, s.CATEGORIES, s.COMPETITORS), c.discipline) << c.id;
  }
}

// Checks the route over HTTP. The server runs in this process, so the test fills the same
// core::state() that the handlers read.
class CategoryListServerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The server stops before the state is reset, so no request can still be reading it. The lock
    // is taken all the same, as for every change to the shared state in these server tests.
    server_.reset();
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().reset();
  }
  void start() { server_ = std::make_unique<core_test::InProcessServer>(dir_.path(), core_test::InProcessServer::Options{}); }

  core_test::TempDir dir_;
  std::unique_ptr<core_test::InProcessServer> server_;
};

TEST_F(CategoryListServerTest, CategoryListHasTheNineKeysAndSkipsEntriesThatAreNoMaps) {
  start();
  {
    // Server threads share the state, so it is filled under the lock. The block ends before the
    // request is sent; a handler that needs the same lock would otherwise wait for this test while
    // the test waits for the answer.
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& s = core::state();
    s.CATEGORIES.clear();
    s.CATEGORIES["N_Naiset_63_PL"] =
        json{{"name", "Naiset 63 kg PL"}, {"age_class", "Naiset"}, {"weight_class_kg", 63}, {"gender", "female"}};
    s.CATEGORIES["broken"] = "teksti";
    s.CATEGORIES["M_93"] = json::object();
    // The only source for the equipment and discipline of M_93, and what turns its has_lifters on.
    s.COMPETITORS["c1"] = lifter("c1", "M_93", "M", "equipped_bp", "equipped");
  }
  web::testing::Client client("127.0.0.1", server_->port());
  const auto response = client.get("/api/export_okpa_categories");
  ASSERT_EQ(response.status, 200);
  const json list = json::parse(response.body);
  // Three entries went in, and the one that is plain text is left out.
  ASSERT_EQ(list.size(), 2u);
  // Compared as dumped text, so the order of the keys counts as well as their values. The stored
  // "female" comes out as F, and the weight class stays the integer 63 as it was entered.
  EXPECT_EQ(list[0].dump(),
            json({{"category_id", "N_Naiset_63_PL"},
                  {"name", "Naiset 63 kg PL"},
                  {"age_class", "Naiset"},
                  {"weight_class_kg", 63},
                  {"gender", "F"},
                  {"equipment", "classic"},
                  {"discipline", "pl"},
                  {"has_groups", false},
                  {"has_lifters", false}})
                .dump());
  // An empty map still gives all nine keys. The missing weight class becomes the floating-point
  // 0.0, which in dumped text differs from 0.
  EXPECT_EQ(list[1].dump(), json({{"category_id", "M_93"},
                                  {"name", ""},
                                  {"age_class", ""},
                                  {"weight_class_kg", 0.0},
                                  {"gender", "M"},
                                  {"equipment", "equipped"},
                                  {"discipline", "bp"},
                                  {"has_groups", false},
                                  {"has_lifters", true}})
                                .dump());
}

}  // namespace preparation_category_list_test
