// The award session as readers see it: a stored record of any shape reads as
// a session in its sets, with its position inside its programme.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/defaults.hpp"
#include "core/store/award_session.hpp"

namespace core_store_award_session_test {

using json = nlohmann::ordered_json;

// Groups B (two categories), P (one) and V (none).
json programme() {
  return json{{"groups",
               {{{"group_id", "B"}, {"category_keys", {"N_63::classic_pl", "M_83::classic_pl"}}},
                {{"group_id", "P"}, {"category_keys", {"M_83_BP::classic_bp"}}},
                {{"group_id", "V"}, {"category_keys", json::array()}}}}};
}

TEST(AwardSessionNormalisation, StatusModeTextsAndLists) {
  struct Case {
    const char* name;
    json stored;
    const char* key;
    json expected;
  };
  // Each row stores a record with a single key and reads the same key back. Without a programme an
  // index is only made whole and kept in range: "2" gives 2, 1.9 gives 1, -4 gives 0 and 1e300
  // stops at 9000000000000000. In group_order " A " is trimmed, 7 becomes text and the second B is
  // dropped, while highlight_ids loses only its blanks.
  const std::vector<Case> cases{
      {"status trimmed and lower-cased", {{"status", " LIVE "}}, "status", "live"},
      {"unknown status", {{"status", "running"}}, "status", "idle"},
      {"status of another kind", {{"status", 3}}, "status", "idle"},
      {"null status", {{"status", nullptr}}, "status", "idle"},
      {"mode", {{"mode", "Final_Overview"}}, "mode", "final_overview"},
      {"unknown mode", {{"mode", "podium"}}, "mode", "category_podium"},
      {"texts", {{"headline", 5}}, "headline", "5"},
      {"null text", {{"note", nullptr}}, "note", ""},
      {"group order once, blanks out", {{"group_order", {"B", " ", nullptr, 7, "B", " A "}}}, "group_order",
       {"B", "7", "A"}},
      {"group order not a list", {{"group_order", "B"}}, "group_order", json::array()},
      {"highlights keep repeats", {{"highlight_ids", {"x", "", "x"}}}, "highlight_ids", {"x", "x"}},
      {"programme not a record", {{"program", json::array({1})}}, "program", json::object()},
      {"index text", {{"current_group_index", "2"}}, "current_group_index", 2},
      {"index with a fraction", {{"current_group_index", 1.9}}, "current_group_index", 1},
      {"negative index", {{"current_group_index", -4}}, "current_group_index", 0},
      {"unreadable index", {{"current_category_index", "x"}}, "current_category_index", 0},
      {"huge index", {{"current_category_index", 1e300}}, "current_category_index", 9000000000000000},
      {"no programme: key kept", {{"category_key", "M_83::classic_pl"}}, "category_key", "M_83::classic_pl"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(core::normalized_award_session(c.stored)[c.key], c.expected) << c.name;
  }
  // Every default key is there, in the default order, and other keys stay.
  const json session = core::normalized_award_session(json{{"extra", 1}, {"status", "preview"}});
  // Objects of ordered_json are equal only when their keys come in the same order, so this
  // comparison checks the order too. The extra key stood first in the stored record but must come
  // after the defaults.
  json expected = core::default_award_session();
  expected["status"] = "preview";
  expected["extra"] = 1;
  EXPECT_EQ(session, expected);
  // A stored value that is not a record reads as the default session.
  EXPECT_EQ(core::normalized_award_session(json::array({1})), core::default_award_session());
}

TEST(AwardSessionNormalisation, ThePositionIsHeldInsideTheProgrammeAndNamesItsCategory) {
  struct Case {
    json group_index;
    json category_index;
    std::int64_t group;
    std::int64_t category;
    const char* key;
  };
  // Both indexes are held to what the programme has. In the second row group 1 has one category,
  // so category 5 becomes 0. In the third row group 99 becomes 2, the last one, whose list of
  // categories is empty, so the category is 0 and there is no key to take. In the last row the
  // unreadable "x" and the negative -1 both become 0.
  const std::vector<Case> cases{
      {0, 1, 0, 1, "M_83::classic_pl"},
      {1, 5, 1, 0, "M_83_BP::classic_bp"},
      {99, 99, 2, 0, "stored"},  // a group without keys keeps the stored key
      {"x", -1, 0, 0, "N_63::classic_pl"},
  };
  for (const Case& c : cases) {
    // The stored key matches no category of the programme, so it shows up in the result only where
    // the position names none.
    const json session = core::normalized_award_session(json{{"program", programme()},
                                                             {"category_key", "stored"},
                                                             {"current_group_index", c.group_index},
                                                             {"current_category_index", c.category_index}});
    EXPECT_EQ(session["current_group_index"], c.group) << c.group_index << "," << c.category_index;
    EXPECT_EQ(session["current_category_index"], c.category) << c.group_index << "," << c.category_index;
    EXPECT_EQ(session["category_key"], c.key) << c.group_index << "," << c.category_index;
  }

  json session = core::normalized_award_session(json{{"program", programme()}});
  // Moving follows the same limits as reading: -3 becomes 0 here, and group 7 becomes 2 below. The
  // category key is set again on each move, so it cannot lag behind the position.
  core::set_award_program_position(session, 1, -3);
  EXPECT_EQ(session["category_key"], "M_83_BP::classic_bp");
  core::set_award_program_position(session, 7, 0);
  EXPECT_EQ(session["current_group_index"], 2);
  EXPECT_EQ(session["category_key"], "");  // moving to a group without keys empties it
  // With no groups left, any requested position falls back to 0 and 0 with an empty key.
  session["program"] = json::object();
  core::set_award_program_position(session, 1, 1);
  EXPECT_EQ(session["current_group_index"], 0);
  EXPECT_EQ(session["current_category_index"], 0);
  EXPECT_EQ(session["category_key"], "");
}

}  // namespace core_store_award_session_test
