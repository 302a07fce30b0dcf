/*
 * Checks how stored judge data is loaded and how names and timestamps are read. The loaders drop
 * entries they cannot use and keep the rest, so one bad entry does not cost the whole section. The
 * name key and timestamp readers take any JSON value and answer unusable input with an empty text
 * or no value.
 */
#include "core/model/judges.hpp"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace core_model_judges_test {

using Json = nlohmann::ordered_json;

// The id is Json so that a test can pass one of the wrong type, such as "x".
Json judge(Json id, const std::string& name) { return Json{{"id", id}, {"name", name}, {"club", "K"}, {"level", "K2"}}; }

TEST(JudgesLoad, KeepsOnlyEntriesThatBuildIntoJudges) {
  const Json section = Json::array({
      judge(3, "Kolmas"),
      "not a judge",
      Json{{"id", 4}, {"name", "No level"}, {"club", "K"}},
      judge(1, "Eka"),
      judge(3, "Kolmas uudestaan"),  // the later entry wins, in the first one's place
      judge("x", "Bad id"),
  });
  // Six entries leave two judges: the text, the entry without a level and the id "x" are skipped,
  // and the two entries with id 3 become one.
  const core::JudgeTable judges = core::judges_from_state(section);
  ASSERT_EQ(judges.size(), 2u);
  // Id 3 comes before id 1, so the table keeps the order of loading and does not sort by id.
  EXPECT_EQ(judges.begin()->first, 3);
  EXPECT_EQ(judges.at(3).name, "Kolmas uudestaan");
  EXPECT_EQ(judges.at(1).name, "Eka");
  EXPECT_TRUE(core::judges_from_state(Json::object()).empty());
}

TEST(JudgesLoad, AssignmentsNeedAnIdAndReviewsMustBeMaps) {
  const Json assignments = Json::array({Json{{"id", "a1"}, {"task_role", "judge_main"}}, Json{{"id", ""}}, Json{{"id", "  "}},
                                        Json{{"task_role", "x"}}, 5, Json{{"id", 7}}});
  // An empty id, a blank one and a missing one are all refused, while the number 7 is accepted and
  // stays a number.
  const core::JsonList kept = core::judge_assignments_from_state(assignments);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0]["id"], "a1");
  EXPECT_EQ(kept[1]["id"], 7);

  const Json reviews = Json{{"r1", {{"status", "open"}}}, {"r2", "closed"}, {"3", {{"status", "done"}}}};
  const core::JsonTable table = core::companion_jury_reviews_from_state(reviews);
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table.at("3")["status"], "done");
  EXPECT_TRUE(core::companion_jury_reviews_from_state(Json::array({Json::object()})).empty());
}

TEST(NameKey, TrimsCollapsesAndCaseFolds) {
  EXPECT_EQ(core::normalize_name_key(Json("  Matti \t  VIRTANEN\n")), "matti virtanen");
  // The no-break space counts as white space, and ß becomes ss, which plain lower-casing would not
  // do.
  EXPECT_EQ(core::normalize_name_key(Json("Straße\u00a0Östberg")), "strasse östberg");
  EXPECT_EQ(core::normalize_name_key(Json(nullptr)), "");
  EXPECT_EQ(core::normalize_name_key(Json(42)), "42");
}

TEST(IsoTimestamp, ReadsCommonFormsAndRefusesTheRest) {
  using namespace std::chrono;
  const auto base = sys_days(year(2025) / March / day(1)) + hours(10);
  struct Case {
    const char* text;
    system_clock::duration after_base;
  };
  for (const auto& tc : std::vector<Case>{
           {"2025-03-01T10:00:00Z", {}},
           {" 2025-03-01T10:00:00+00:00 ", {}},
           {"2025-03-01T12:00:00+02:00", {}},
           {"2025-03-01T07:30:00-02:30", {}},
           {"2025-03-01T10:00:00", {}},  // no offset: UTC
           {"2025-03-01 10:00", {}},
           {"2025-03-01T10:00:00.250Z", milliseconds(250)},
           {"20250301T100000Z", {}},
           {"2025-03-01", -hours(10)},
       }) {
    // The offset is subtracted to reach UTC: 07:30-02:30 is 07:30 plus 2:30, which is 10:00.
    const auto got = core::parse_iso_timestamp(Json(tc.text));
    ASSERT_TRUE(got.has_value()) << tc.text;
    EXPECT_EQ(*got, base + tc.after_base) << tc.text;
  }
  // Dates must exist in the calendar, nothing may follow the offset, and a bare number is not
  // taken as epoch seconds.
  for (Json bad : {Json(""), Json("   "), Json("eilen"), Json("2025-13-01"), Json("2025-02-30T10:00:00Z"),
                   Json("2025-03-01T25:00:00Z"), Json("2025-03-01T10:00:00Zx"), Json(1740823200), Json(nullptr)}) {
    EXPECT_FALSE(core::parse_iso_timestamp(bad).has_value()) << bad.dump();
  }
}

}  // namespace core_model_judges_test
