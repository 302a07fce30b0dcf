// The officials register: its normaliser, ISO dates and the payload.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/media/profile_media.hpp"
#include "core/view/officials.hpp"
#include "support/state_file_fixture.hpp"

namespace core_view_officials_test {

using json = nlohmann::ordered_json;

TEST(OfficialsDates, Iso8601CalendarAndWeekDates) {
  // 2026 begins on a Thursday and so has an ISO week 53, while 2027 has 52 weeks. 2024 is a leap
  // year and 2026 is not. The separators must be used throughout or not at all, which refuses
  // "2026-1231", and full-width digits do not count as digits.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"2026-12-31", true},  {"20261231", true},    {"2024-02-29", true},  {"2026-W53-7", true},
      {"2026W537", true},    {"2026-W01", true},    {"2026W01", true},     {"2026-02-29", false},
      {"2026-13-01", false}, {"31.12.2026", false}, {"2026-12-3", false},  {"2026-1231", false},
      {"2027-W53", false},   {"2026-W00", false},   {"2026-W10-8", false}, {"", false},
      {"0000-01-01", false}, {"２０２６-12-31", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(core::is_iso8601_date(text), valid) << text;
}

TEST(OfficialsNormaliser, NormalisesEveryField) {
  // Six items go in and four come out: the one that is not an object and the one with a blank name
  // are dropped, and the rest keep their order.
  const json given = json::array({
      "not a map",
      {{"name", "   "}},
      {{"id", "o-1"},
       {"name", "  Maija Meikäläinen "},
       {"roles", {" jury", "JURY", "unknown", "speaker"}},
       {"role", "loader"},
       {"custom_role", " apu "},
       {"duty_dates", {"2026-12-31", " 2026-01-02", "2026-12-31", "31.12.2026", "2026-W05-1"}},
       {"email", " m@example.fi "},
       {"phone", 40},
       {"note", std::string(600, 'x')},
       {"profile_image_filename", "../x/own.jpg"},
       {"created_at", "2026-01-01T10:00:00+02:00"},
       {"updated_at", "2026-01-02T10:00:00+02:00"}},
      {{"name", std::string(200, 'n')}, {"role", " Speaker "}},
      {{"name", "Ville"}, {"roles", json::array()}, {"role", "nobody"}},
      {{"name", "Ilkka"}},
  });
  const json out = core::normalize_competition_officials(given);
  ASSERT_EQ(out.size(), 4u);

  const json& first = out[0];
  // ordered_json keeps its keys in the order of insertion, so this checks the order as well as the
  // names. The single "role" of the input is gone; it lives on in "roles" at most.
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "roles", "custom_role", "duty_dates", "email", "phone",
                                            "note", "profile_image_filename", "created_at", "updated_at"}));
  EXPECT_EQ(first["id"], "o-1");
  EXPECT_EQ(first["name"], "Maija Meikäläinen");
  // " jury" and "JURY" become one role after trimming and lowering, and "unknown" is dropped. The
  // separate "role" of "loader" is not added, since the list already gave valid roles.
  EXPECT_EQ(first["roles"], json::array({"jury", "speaker"}));
  EXPECT_EQ(first["custom_role"], "apu");
  // Trimmed, without the duplicate and without the date that is not ISO. The order is that of the
  // text and not of the calendar: 2026-W05-1 falls in January but comes last, because "W" sorts
  // after the digits.
  EXPECT_EQ(first["duty_dates"], json::array({"2026-01-02", "2026-12-31", "2026-W05-1"}));
  EXPECT_EQ(first["email"], "m@example.fi");
  // The number 40 becomes text instead of being thrown away.
  EXPECT_EQ(first["phone"], "40");
  // 600 characters are cut to 500 here, and below a name of 200 is cut to 160; overlong text is
  // shortened, not refused.
  EXPECT_EQ(first["note"].get<std::string>().size(), 500u);
  // Just the last part of the path is kept, so a stored name cannot point outside the picture
  // folder.
  EXPECT_EQ(first["profile_image_filename"], "own.jpg");
  EXPECT_EQ(first["created_at"], "2026-01-01T10:00:00+02:00");
  EXPECT_EQ(first["updated_at"], "2026-01-02T10:00:00+02:00");

  EXPECT_EQ(out[1]["name"].get<std::string>().size(), 160u);
  // Without a "roles" list the single "role" is used, trimmed and lowered. An empty list with an
  // unknown role, or neither field, ends as "other", so nobody is left without a role.
  EXPECT_EQ(out[1]["roles"], json::array({"speaker"}));
  EXPECT_EQ(out[2]["roles"], json::array({"other"}));
  EXPECT_EQ(out[3]["roles"], json::array({"other"}));

  // For an official stored without an id: the prefix and 36 characters, the length of a UUID with
  // its hyphens.
  const std::regex generated_id("official-[0-9a-f-]{36}");
  const std::regex local_time(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}[+-]\d{2}:\d{2})");
  EXPECT_TRUE(std::regex_match(out[3]["id"].get<std::string>(), generated_id)) << out[3]["id"];
  EXPECT_TRUE(std::regex_match(out[3]["created_at"].get<std::string>(), local_time)) << out[3]["created_at"];
  // Both missing times are filled with the same moment, so a new record does not look as if it had
  // been edited.
  EXPECT_EQ(out[3]["created_at"], out[3]["updated_at"]);
  EXPECT_NE(out[2]["id"], out[3]["id"]);
}

TEST(OfficialsNormaliser, ConsidersOnlyTheFirstFiveHundredItems) {
  json given = json::array();
  // The ids run from 1, so the last one kept, "500", shows that the surplus was cut from the end.
  for (int i = 1; i <= 501; ++i) given.push_back({{"id", std::to_string(i)}, {"name", "Nimi " + std::to_string(i)}});
  const json out = core::normalize_competition_officials(given);
  ASSERT_EQ(out.size(), 500u);
  EXPECT_EQ(out.back()["id"], "500");

  // A dropped item still counts among the 500 considered.
  given[0] = "not a map";
  // Item 501 does not move up to fill the gap: 500 items are considered, one is dropped and 499
  // remain.
  EXPECT_EQ(core::normalize_competition_officials(given).size(), 499u);

  // Input that is not an array gives an empty list and no exception.
  EXPECT_EQ(core::normalize_competition_officials(json::object()), json::array());
  EXPECT_EQ(core::normalize_competition_officials(nullptr), json::array());
}

class OfficialsPayload : public persistence_test::PersistenceTest {};

TEST_F(OfficialsPayload, CarriesPicturesRolesAndCompetitionAndWritesTheListBack) {
  persistence_test::write_file(core::profile_image_dir() / "lifter.jpg", "x");
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    json lifter = persistence_test::stored_competitor("c1", "Anna", "Virtanen");
    lifter["profile_image_filename"] = "lifter.jpg";
    core::state().COMPETITORS["c1"] = core::Competitor::from_json(lifter);
    // A reference into the state, valid under the lock; it goes out of scope together with the
    // lock at the end of this block.
    json& info = core::state().COMPETITION_INFO;
    info["name"] = "SM-kisat";
    // A null location is to come out as "", the same as the date and the organizer, which are left
    // out altogether.
    info["location"] = nullptr;
    info["event_logo_filename"] = "logos/event-logo-1.png";
    // Neither official has an id or a picture. The first has the lifter's name in other letter
    // case and with two spaces, which still has to match "Anna Virtanen".
    info["officials"] = json::array({{{"name", "ANNA  virtanen"}, {"roles", {"jury"}}}, {{"name", "Ville"}}});
  }
  const json payload = core::competition_officials_payload();

  ASSERT_EQ(payload["officials"].size(), 2u);
  // The id was generated during the call, so it can be learnt only from the answer.
  const std::string id = payload["officials"][0]["id"];
  EXPECT_EQ(payload["officials"][0]["profile_image_url"],
            "/api/public/profile-images/official/" + id + "?v=lifter.jpg");
  // No lifter is called Ville, so there is no picture to borrow and the address is empty.
  EXPECT_EQ(payload["officials"][1]["profile_image_url"], "");
  ASSERT_EQ(payload["role_options"].size(), 17u);
  EXPECT_EQ(payload["role_options"][0], (json{{"value", "competition_director"}, {"label", "Kilpailun johtaja"}}));
  EXPECT_EQ(payload["role_options"][16], (json{{"value", "other"}, {"label", "Muu tehtävä"}}));
  EXPECT_EQ(payload["competition"], (json{{"name", "SM-kisat"},
                                          {"date", ""},
                                          {"location", ""},
                                          {"organizer", ""},
                                          {"event_logo_url", "/api/public/competition_logo"}}));

  // The generated ids stick: the stored list is the normalised one.
  std::lock_guard lock(core::STATE_IO_LOCK);
  const json& stored = core::state().COMPETITION_INFO["officials"];
  EXPECT_EQ(stored[0]["id"], id);
  // The picture address is worked out for the answer and must not end up in the stored record.
  EXPECT_FALSE(stored[0].contains("profile_image_url"));
  // The second payload gives the same id, so the first one's list was kept. The reference above is
  // not read after this call, which may write the list again.
  EXPECT_EQ(core::competition_officials_payload()["officials"][0]["id"], id);
}

TEST_F(OfficialsPayload, LoadingNormalisesTheStoredList) {
  // Has to be installed before the load below, which is where the stored list is normalised.
  core::install_officials_persistence_hook();
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().COMPETITION_INFO["officials"] =
        json::array({{{"id", "o1"}, {"name", " Maija "}, {"roles", {"JURY", "jury"}}}, {{"name", ""}}});
  }
  core::save_state();
  // Empties the memory between saving and loading, so what is checked afterwards can have come
  // only from the file.
  core::state().reset();
  core::load_state();
  std::lock_guard lock(core::STATE_IO_LOCK);
  const json& officials = core::state().COMPETITION_INFO["officials"];
  // The official without a name is gone, and "JURY" and "jury" have become one role.
  ASSERT_EQ(officials.size(), 1u);
  EXPECT_EQ(officials[0]["name"], "Maija");
  EXPECT_EQ(officials[0]["roles"], json::array({"jury"}));
}

}  // namespace core_view_officials_test
