// Record lookups: the record context of a category, the preview of planned
// weights, a competitor's record status, the cache's refill after a write,
// and record events stored once.
#include <gtest/gtest.h>

#include "core/model/records.hpp"
#include "reference/reference_data_fixture.hpp"

namespace reference_record_lookup_test {

using namespace reference_test;

// Gives each test a new database in its own folder. The lookups take no path but use the
// configured settings, so these must be set before anything is read; db_ serves the tests' direct
// writes.
class RecordLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reference::configure_reference_data(settings_in(dir_.path()));
    // Returns the path of the database under the folder configured just above, so the two calls
    // cannot change places.
    db_ = reference::ensure_reference_db();
  }

  // With the default arguments the record context is classic_pl, N, N, 84+, the class the tests
  // below insert records for. No competition mode is given, and the status test finds classic_pl
  // records for it all the same.
  static core::Competitor lifter(const std::string& category = "N_Naiset_999_PL", const std::string& gender = "female") {
    return core::Competitor::from_json(Json{{"id", "c1"},
                                            {"first_name", "Aino"},
                                            {"last_name", "Virtanen"},
                                            {"gender", gender},
                                            {"body_weight", 90.0},
                                            {"squat_start", 200.0},
                                            {"bench_start", 100.0},
                                            {"deadlift_start", 220.0},
                                            {"club_name", "Seura"},
                                            {"category_id", category}});
  }

  core_test::TempDir dir_;
  fs::path db_;
};

// Works on the category text alone, so it needs neither the fixture nor a database.
TEST(RecordContext, FromCategoryGenderAndMode) {
  struct Case {
    const char *category, *gender, *mode;
    // The expected context as compact JSON text; nullopt means that the category gives none.
    std::optional<std::string> context;
  };
  // A given gender outweighs the category's first letter: M_M23_83_PL with Female gives N, while
  // an empty gender leaves M. Weight 999 stands for the open class, 84+ or 120+ by sex, and 083
  // loses its zero. There is no context when a _PL category meets a bench-only mode, when the
  // weight part is not a number, or when parts are missing.
  const std::vector<Case> cases = {
      {"N_Naiset_999_PL", "female", "classic_pl", R"(["classic_pl","N","N","84+"])"},
      {"N_Naiset_999_PL", "female", "classic_bp", std::nullopt},
      {"M_M23_83_PL", "Female", "equipped_pl", R"(["equipped_pl","N","M23","83"])"},
      {"M_Miehet_999_PL", "male", "classic_pl", R"(["classic_pl","M","M","120+"])"},
      {"M_M40_083_PL", "", "classic_pl", R"(["classic_pl","M","M40","83"])"},
      {"N_N18_Nais_PL", "nainen", "classic_pl", std::nullopt},
      {"M_M23", "male", "classic_pl", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto context = reference::record_context_from_category(c.category, c.gender, c.mode);
    // Kept optional so that a missing context and a wrong one are caught by the same comparison.
    std::optional<std::string> got;
    if (context) {
      got = Json::array({context->competition_mode, context->sex_code, context->age_class_code,
                         context->weight_class_key})
                .dump();
    }
    EXPECT_EQ(got, c.context) << c.category << " " << c.mode;
  }
}

TEST_F(RecordLookupTest, PreviewIsStrictlyAboveTheRecordAndTheLaterRowWins) {
  // Both squat rows have the same class, run and date. The preview must report the 200 kg row,
  // which was inserted second.
  insert_record(db_, "classic_pl", "N", "N", "84+", "squat", 180.0, "Vanha Nostaja");
  insert_record(db_, "classic_pl", "N", "N", "84+", "squat", 200.0, "Uusi Nostaja");
  insert_record(db_, "classic_pl", "N", "N", "84+", "deadlift", 230.0);

  // Squat 200 equals the record of 200 and so is no attempt. Deadlift "240" would beat 230 if the
  // text were read as a number.
  const Json equal = reference::build_record_preview("N_Naiset_999_PL", "female", "classic_pl",
                                                     Json{{"squat", 200.0}, {"bench", 120}, {"deadlift", "240"}});
  EXPECT_EQ(equal["supported"], true);
  EXPECT_EQ(equal["context"], Json::parse(R"({"competition_mode":"classic_pl","sex_code":"N","age_class_code":"N",)"
                                          R"("weight_class_key":"84+"})"));
  EXPECT_EQ(equal["has_record_attempt"], false);
  EXPECT_EQ(equal["lifts"]["squat"],
            Json::parse(R"({"proposed_kg":200.0,"record_result_kg":200.0,"record_holder_name":"Uusi Nostaja",)"
                        R"("record_date":"2024-03-09","is_record_attempt":false})"));
  // No bench record: nothing to beat. A weight given as text is not a weight.
  EXPECT_EQ(equal["lifts"]["bench"],
            Json::parse(R"({"proposed_kg":120,"record_result_kg":null,"record_holder_name":null,"record_date":null,)"
                        R"("is_record_attempt":false})"));
  EXPECT_TRUE(equal["lifts"]["deadlift"]["proposed_kg"].is_null());
  EXPECT_EQ(equal["lifts"]["deadlift"]["is_record_attempt"], false);

  // Half a kilo over 200 is enough, and one such lift sets the flag for the whole preview. The
  // other lifts may be left out.
  const Json above = reference::build_record_preview("N_Naiset_999_PL", "female", "classic_pl", Json{{"squat", 200.5}});
  EXPECT_EQ(above["lifts"]["squat"]["is_record_attempt"], true);
  EXPECT_EQ(above["has_record_attempt"], true);

  // Without a context the answer stops early: even 500 kg is not compared, and lifts stays empty.
  EXPECT_EQ(reference::build_record_preview("N_Naiset_999_PL", "female", "classic_bp", Json{{"squat", 500}}),
            Json::parse(R"({"supported":false,"context":null,"has_record_attempt":false,"lifts":{}})"));
}

// Follows attempt 2 of the squat through different lights against a record of 200 kg. No other
// lift has a record here, so the competitor's overall flags depend on this attempt alone.
TEST_F(RecordLookupTest, CompetitorStatusByLights) {
  insert_record(db_, "classic_pl", "N", "N", "84+", "squat", 200.0);
  core::Competitor c = lifter();
  // The default-made light is one not yet given, which differs from a red one.
  const core::Light good = std::string("good"), red = std::string("no_lift"), none;
  struct Case {
    const char* name;
    double weight;
    core::DecisionRow row;
    bool record_attempt, new_record, final_row;
  };
  // Two good lights of three make a new record, but not before the third is given: good, good,
  // none is still open. Lifting exactly 200 is no record even with three good lights.
  const std::vector<Case> cases = {
      {"good good red above", 202.5, {good, good, red}, true, true, true},
      {"good red red above", 202.5, {good, red, red}, true, false, true},
      {"two lights above", 202.5, {good, good, none}, true, false, false},
      {"good good good equal", 200.0, {good, good, good}, false, false, true},
  };
  for (const auto& k : cases) {
    // Attempts are numbered from 1 here, whereas the JSON list below starts at 0, so attempt 2 is
    // found at index 1. The competitor is reused, and each round overwrites both the weight and
    // the lights.
    c.attempt_weight(core::Lift::squat, 2) = core::Number(k.weight);
    c.decision_row(core::Lift::squat, 2) = k.row;
    const Json status = reference::build_competitor_record_status(c);
    const Json& item = status["attempts"]["squat"][1];
    EXPECT_EQ(item["attempt"], 2) << k.name;
    EXPECT_EQ(item["is_record_attempt"], k.record_attempt) << k.name;
    EXPECT_EQ(item["is_new_record"], k.new_record) << k.name;
    EXPECT_EQ(item["is_final"], k.final_row) << k.name;
    EXPECT_EQ(status["has_new_record"], k.new_record) << k.name;
    // Pending means heavier than the record and not fully judged, which is true of the two-light
    // case alone.
    EXPECT_EQ(status["has_pending_record_attempt"], k.record_attempt && !k.final_row) << k.name;
    // Depends on the weight and not on the lights: a failed lift of 202.5 is still returned.
    EXPECT_EQ(reference::get_active_record_attempt(c, "squat", 2).has_value(), k.record_attempt) << k.name;
  }
  const Json status = reference::build_competitor_record_status(c);
  // The starting weight of 200 in lifter() does not fill the first attempt.
  EXPECT_EQ(status["attempts"]["squat"][0]["weight_kg"], nullptr);
  // Three entries are present even for a lift with no record and no weights.
  EXPECT_EQ(status["attempts"]["bench"].size(), 3u);
  // An attempt number outside the three gives an empty result, not an error.
  EXPECT_FALSE(reference::get_active_record_attempt(c, "squat", 7));

  // A bench-only mode does not fit the _PL category, so there is no context. The three lists are
  // still there, but empty.
  c.competition_mode = "equipped_bp";
  const Json bench_only = reference::build_competitor_record_status(c);
  EXPECT_EQ(bench_only["supported"], false);
  EXPECT_EQ(bench_only["attempts"], Json::parse(R"({"squat":[],"bench":[],"deadlift":[]})"));
  // The mode is put back first, so that the bad category is the sole reason for the refusal.
  c.competition_mode = "classic_pl";
  c.category_id = "bad";
  EXPECT_EQ(reference::build_competitor_record_status(c)["supported"], false);
}

TEST_F(RecordLookupTest, AWriteOfAnotherConnectionIsReadByTheNextLookup) {
  insert_record(db_, "classic_pl", "M", "M23", "83", "bench", 180.0);
  const auto context = reference::record_context_from_category("M_M23_83_PL", "male", "classic_pl");
  // This first lookup fills the cache with 180; the later ones must notice that the database has
  // changed since.
  EXPECT_EQ(reference::get_current_record_entry(*context, "bench")->result_kg, 180.0);
  // execute() opens a connection of its own, so the lookup's side is not told of the write.
  execute(db_, "UPDATE national_records SET result_kg = 182.5");
  EXPECT_EQ(reference::get_current_record_entry(*context, "bench")->result_kg, 182.5);
  // A TRUNCATE checkpoint moves the write-ahead log into the database file and cuts the log to
  // zero length, so the next update starts it afresh. Noticing a change must not rely on the log
  // growing.
  execute(db_, "PRAGMA wal_checkpoint(TRUNCATE); UPDATE national_records SET result_kg = 185");
  EXPECT_EQ(reference::get_current_record_entry(*context, "bench")->result_kg, 185.0);
}

TEST_F(RecordLookupTest, ARecordEventIsStoredOnce) {
  // In a new table the runs get ids 1, 2 and 3. Run 2 is the latest completed one; the failed run
  // 3 must be passed over.
  execute(db_,
          "INSERT INTO se_sync_runs (started_at, status) VALUES ('a', 'completed'), ('b', 'completed'), ('c', 'failed')");
  // Designated initialisers must follow the order in which the struct declares its members.
  reference::CompetitionRecordEvent event{.competitor_id = "c1",
                                          .competitor_name = "Aino Virtanen",
                                          .club_name = "",
                                          .category_id = "N_Naiset_999_PL",
                                          .competition_mode = "classic_pl",
                                          .sex_code = "N",
                                          .age_class_code = "N",
                                          .weight_class_key = "84+",
                                          .lift_code = "squat",
                                          .attempt_number = 2,
                                          .weight_kg = 202.5,
                                          .previous_record_kg = 200.0,
                                          .record_holder_name = "Uusi Nostaja"};
  // True means that a row was stored, false that the same record was already there.
  EXPECT_TRUE(reference::register_competition_record_event(event));
  EXPECT_FALSE(reference::register_competition_record_event(event));
  event.weight_kg = 202.50001;  // within 0.0001 kg: the same record
  EXPECT_FALSE(reference::register_competition_record_event(event));
  // The lift and attempt number are unchanged, but another weight makes another event.
  event.weight_kg = 205.0;
  EXPECT_TRUE(reference::register_competition_record_event(event));
  // The rows for 202.5 and 205 kg; the two refused calls added nothing.
  EXPECT_EQ(count(db_, "SELECT COUNT(*) FROM competition_record_events"), 2);
  // Both rows point to run 2, and an empty club name is stored as empty text and not as NULL.
  EXPECT_EQ(count(db_, "SELECT COUNT(*) FROM competition_record_events WHERE source_sync_run_id = 2"
                       " AND previous_record_kg = 200 AND club_name = ''"),
            2);
}

}  // namespace reference_record_lookup_test
