// The finer weight step of a record attempt: a planned weight above the
// national record of the lifter's class may be any multiple of 0.5 kg, and
// a reference database that cannot answer leaves the normal step in force.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "flow/extra_attempts.hpp"
#include "flow/live_meet_fixture.hpp"

namespace flow_record_attempt_step_test {

class RecordAttemptStepTest : public flow_test::LiveMeetTest {
 protected:
  void SetUp() override {
    LiveMeetTest::SetUp();
    locked([](core::State& s) {
      s.COMPETITORS["a1"] = flow_test::lifter("a1", 1);
      s.COMPETITORS["a2"] = flow_test::lifter("a2", 2);
      s.GROUPS["A"] = flow_test::group("A", {"a1", "a2"});
      s.ACTIVE_GROUP_ID = "A";
      s.ACTIVE_LIFTER_ID = "a1";
      s.CURRENT_LIFT_TYPE = "squat";
      s.CURRENT_ATTEMPT = 1;
      core::save_state();
      return 0;
    });
  }
  std::filesystem::path reference_db() const { return server_->data() / "reference_data.sqlite3"; }
  // The deadlift opener of a lifter while the squat is on.
  web::testing::ClientResponse deadlift_opener(const std::string& id, double weight) {
    return post("/api/set_attempt_weight",
                flow_test::Json{{"competitor_id", id}, {"lift_type", "deadlift"}, {"attempt", 1}, {"weight", weight}});
  }
  double deadlift_start(const std::string& id) {
    return locked([&](core::State& s) { return s.COMPETITORS.at(id).deadlift_start.value(); });
  }
};

constexpr const char* kStep = "Normaalin yrityksen kuorman pitää olla 2,5 kg jaollinen.";

TEST_F(RecordAttemptStepTest, AboveTheClassRecordTheFinerStepHolds) {
  auto refused = deadlift_opener("a1", 200.5);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(error_of(refused), kStep);
  EXPECT_EQ(deadlift_start("a1"), 120.0);

  {
    SQLite::Database db(reference_db().string(), SQLite::OPEN_READWRITE, 5000);
    db.exec(
        "INSERT INTO national_records (sync_run_id, federation_code, source_system, competition_mode, equipment,"
        " sex_code, age_path, age_class_code, lift_code, lift_label, weight_class_key, lifter_name, result_kg,"
        " source_url, scraped_at) VALUES (1, 'OKPA', 'kirvanesto', 'classic_pl', 'classic', 'N', '0', 'N',"
        " 'deadlift', 'Maastanosto', '63', 'Ennätys Nostaja', 200.0, 'https://records.invalid/', 'x')");
  }
  auto accepted = deadlift_opener("a1", 200.5);
  EXPECT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(deadlift_start("a1"), 200.5);
  // Not above the record: the normal step.
  EXPECT_EQ(deadlift_opener("a2", 199.5).status, 409);
  // An extra attempt of a record attempt is placed at once.
  locked([](core::State& s) {
    s.COMPETITORS.at("a1").attempt_weight(core::Lift::deadlift, 1) = core::Number(200.5);
    EXPECT_EQ(flow::recommended_extra_attempt_placement(s.COMPETITORS.at("a1"), core::Lift::deadlift, 1), "immediate");
    EXPECT_EQ(flow::recommended_extra_attempt_placement(s.COMPETITORS.at("a2"), core::Lift::deadlift, 1),
              "end_of_round");
    return 0;
  });
}

TEST_F(RecordAttemptStepTest, AFailingLookupCountsAsNoRecordAttempt) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(reference_db().string() + suffix);
  core_test::write_file(reference_db(), "not a database, only text");
  auto refused = deadlift_opener("a1", 200.5);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(error_of(refused), kStep);
  auto accepted = deadlift_opener("a1", 202.5);
  EXPECT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(deadlift_start("a1"), 202.5);
}

}  // namespace flow_record_attempt_step_test
