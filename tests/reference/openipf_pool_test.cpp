// The competition reference pool: its rules as tables, and one build over
// imported rows.
#include <gtest/gtest.h>

#include <memory>

#include "reference/age_scopes.hpp"
#include "reference/openipf.hpp"
#include "reference/openipf_fixture.hpp"
#include "reference/reference_data_fixture.hpp"
#include "util/settings.hpp"

namespace reference_openipf_pool_test {

using namespace reference_test;
using namespace openipf_test;

TEST(OpenIpfPool, AgeScopesNamesBucketsAndOpeners) {
  // Spaces around the names are trimmed and repeated scopes dropped.
  EXPECT_EQ(reference::normalize_reference_age_scopes(Json("junior, masters,junior")), Json({"junior", "masters"}));
  // all_age_classes swallows any scope beside it. An empty list and an unknown name also fall back
  // to it, so the result is never empty.
  EXPECT_EQ(reference::normalize_reference_age_scopes(Json("junior,all_age_classes")), Json({"all_age_classes"}));
  EXPECT_EQ(reference::normalize_reference_age_scopes(Json::array()), Json({"all_age_classes"}));
  EXPECT_EQ(reference::normalize_reference_age_scopes(Json("seniors")), Json({"all_age_classes"}));

  using Split = std::pair<std::string, std::string>;
  // A trailing number such as #2 isn't part of the name, even when repeated. Of the remaining
  // words the last is the last name; a single word goes to the first name, as in the form reader.
  EXPECT_EQ(reference::split_openipf_name("Etu Toinen Suku #2"), Split("Etu Toinen", "Suku"));
  EXPECT_EQ(reference::split_openipf_name("  Etu\t  Suku "), Split("Etu", "Suku"));
  EXPECT_EQ(reference::split_openipf_name("Yksi"), Split("Yksi", ""));
  EXPECT_EQ(reference::split_openipf_name("Yksi #1 #2"), Split("Yksi", ""));
  EXPECT_EQ(reference::split_openipf_name(""), Split("", ""));

  struct Bucket {
    const char* division;
    const char* age_class;
    const char* bucket;
  };
  // A division that names a group decides by itself, so Open with 40-44 stays open. With an empty
  // division the age class decides, and where neither tells anything the bucket is open.
  for (const Bucket& c : std::vector<Bucket>{{"Sub-Juniors", "", "subjunior"},
                                            {"", "24-34", "open"},
                                            {"", "18-19", "junior"},
                                            {"", "40-44", "masters"},
                                            {"", "5-12", "subjunior"},
                                            {"Juniors", "", "junior"},
                                            {"Masters 2", "", "masters"},
                                            {"Open", "40-44", "open"},
                                            {"", "", "open"},
                                            {"MR-O", "0-0", "open"}}) {
    EXPECT_EQ(reference::openipf_division_bucket(c.division, c.age_class), c.bucket)
        << c.division << " / " << c.age_class;
  }
  // Text before the digits is skipped and at most three digits are read, so x1234 gives 123.
  // Single digits alone give no age.
  EXPECT_EQ(reference::parse_age_range_start("x1234"), 123);
  EXPECT_EQ(reference::parse_age_range_start("5-9"), std::nullopt);

  struct Opener {
    const char* best;
    double factor;
    std::optional<double> opener;
  };
  // The product is rounded down to a step of 2.5 kg: 102.5 x 0.85 = 87.125 gives 85, though 87.5
  // is nearer. A decimal comma is accepted: 0,5 gives 0.425 and so 0.0, which is a value, whereas
  // a best of zero or less or an unusable factor gives none.
  for (const Opener& c : std::vector<Opener>{{"200", 0.85, 170.0},
                                            {"102.5", 0.85, 85.0},
                                            {"150", 0.85, 127.5},
                                            {"0,5", 0.85, 0.0},
                                            {"0", 0.85, std::nullopt},
                                            {"-10", 0.85, std::nullopt},
                                            {"", 0.85, std::nullopt},
                                            {"200", 1.2, std::nullopt},
                                            {"200", 0.0, std::nullopt}}) {
    EXPECT_EQ(reference::suggest_openipf_opener(std::string_view(c.best), c.factor), c.opener)
        << c.best << " x " << c.factor;
  }
}

TEST(OpenIpfPool, OneCandidatePerAthleteWithTheLatestRowAndTheBestLifts) {
  core_test::TempDir dir;
  util::ScopedEnv region("RAKTO_OPENIPF_REGION", std::nullopt);
  reference::configure_reference_data(settings_in(dir.path()));
  Row later;
  later.name = "Bea Berg";
  later.date = "2025-06-01";
  later.division = "Masters 1";
  later.age_class = "40-44";
  later.bodyweight = "70.5";
  later.squat = "150";
  later.total = "380";
  // A copy of the later row, so both belong to one athlete. The older row has the better deadlift
  // and total but the worse squat, which shows whether each best is picked separately.
  Row earlier = later;
  earlier.date = "2023-02-01";
  earlier.division = "Open";
  earlier.age_class = "35-39";
  earlier.bodyweight = "66";
  earlier.squat = "130";
  earlier.deadlift = "190";
  earlier.total = "400";
  Row man = later;
  // Same name, other sex: this must become an athlete of its own.
  man.sex = "M";
  Row bench_only = later;
  bench_only.name = "Cecilia Aho";
  bench_only.event = "B";
  // Empty fields stand for lifts that were not part of the meet.
  bench_only.squat = bench_only.deadlift = bench_only.total = "";
  bench_only.bench = "95";
  Row equipped = later;
  equipped.name = "Ville Varuste";
  equipped.equipment = "Single-ply";
  write_openipf_zip(dir.path() / "pool.zip", csv_of({later, earlier, man, bench_only, equipped}));
  reference::import_openipf_zip((dir.path() / "pool.zip").string(), "finland");

  const Json pool = reference::build_openipf_competition_candidates();
  // The defaults take the three raw three-lift rows. The bench-only row and the single-ply row are
  // left out.
  EXPECT_EQ(pool["source_row_count"], 3);
  EXPECT_EQ(pool["candidate_count"], 2);
  EXPECT_EQ(pool["filters"]["age_scopes"], Json({"all_age_classes"}));
  // The counts add up to 3 for two candidates, because Bea's older Open row counts beside her
  // Masters row.
  EXPECT_EQ(pool["scope_counts"], Json({{"masters", 2}, {"open", 1}}));
  const Json& bea = pool["candidates"][0];
  // The lowercased name and the sex letter form the key that joins an athlete's rows.
  EXPECT_EQ(bea["id"], "bea berg|F");
  EXPECT_EQ(bea["first_name"], "Bea");
  EXPECT_EQ(bea["gender"], "female");
  // Division, bodyweight and date come from the latest row, while the lifts and the total are
  // maxima over both rows.
  EXPECT_EQ(bea["division"], "Masters 1");
  EXPECT_EQ(bea["division_bucket"], "masters");
  EXPECT_EQ(bea["bodyweight_kg"], 70.5);
  EXPECT_EQ(bea["best_squat_kg"], 150.0);
  EXPECT_EQ(bea["best_deadlift_kg"], 190.0);
  // The best total of one meet, from the 2023 row, and not the sum of the best lifts, which would
  // be 420.
  EXPECT_EQ(bea["total_kg"], 400.0);
  EXPECT_EQ(bea["latest_event_date"], "2025-06-01");
  EXPECT_EQ(bea["result_count"], 2);
  // At a factor of 0.85: 150 gives 127.5, 80 gives 68 and so 67.5, 190 gives 161.5 and so 160.
  EXPECT_EQ(bea["suggested_openers"], Json({{"squat", 127.5}, {"bench", 67.5}, {"deadlift", 160.0}}));
  EXPECT_EQ(pool["candidates"][1]["id"], "bea berg|M");

  // Bench meets take bench-only rows and the bench of three-lift rows; the
  // scopes filter by bucket.
  const Json masters("masters");
  const Json bench = reference::build_openipf_competition_candidates("Finland", "bench_only", "classic", &masters);
  // The three Bea rows and Cecilia's. Bea's Open row is still counted here, although the scope
  // filter keeps it out of scope_counts below.
  EXPECT_EQ(bench["source_row_count"], 4);
  EXPECT_EQ(bench["candidate_count"], 3);
  // Cecilia's bench of 95 puts her ahead of both Beas with 80; by name she would come last.
  EXPECT_EQ(bench["candidates"][0]["name"], "Cecilia Aho");
  EXPECT_EQ(bench["scope_counts"], Json({{"masters", 3}}));
  // The equipped pool holds just the single-ply lifter, whom the classic pools left out.
  EXPECT_EQ(reference::build_openipf_competition_candidates("Finland", "powerlifting", "equipped")["candidate_count"], 1);
}

}  // namespace reference_openipf_pool_test
