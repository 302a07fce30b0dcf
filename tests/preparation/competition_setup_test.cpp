// Categories, the settings form, a new competition on its own file and the
// public competition information, through the served pipeline.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "meet_setup_test_support.hpp"
#include "preparation/competition_setup.hpp"
#include "preparation/reference_routes.hpp"
#include "util/time.hpp"

namespace preparation_competition_setup_test {

using meet_setup_test::FakeOutside;
using meet_setup_test::Json;
using meet_setup_test::SetupServer;
namespace fs = std::filesystem;

// Falls back to an empty string when the reply is an object without "error", so a request that was
// wrongly accepted shows up as a text mismatch and not as an exception.
std::string error_of(const web::testing::ClientResponse& response) {
  return response.json().value("error", std::string());
}

TEST(CategoryRoutesTest, CreateListDeleteAndRefusals) {
  FakeOutside outside;
  SetupServer server(outside);
  {
    // The state is shared by the whole process, so it is changed under its lock. The braces
    // release the lock again before the first request is served.
    std::lock_guard lock(core::STATE_IO_LOCK);
    // Start from no categories, because the list further down is compared as one exact body.
    core::state().CATEGORIES.clear();
  }
  auto created = server.call("POST", "/api/category", Json{{"category_id", "M_93"}, {"name", "Miehet 93"}});
  ASSERT_EQ(created.status, 201) << created.body;
  // Compared as raw text, so the spacing and the closing newline count too.
  EXPECT_EQ(created.body, "{\"message\":\"created\"}\n");
  // Same id, different name: the id alone makes it a duplicate. The list below still shows "Miehet
  // 93", so the refused request did not overwrite the first one.
  auto again = server.call("POST", "/api/category", Json{{"category_id", "M_93"}, {"name", "Toinen"}});
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(error_of(again), "Category already exists");

  struct Case {
    Json body;
    std::string error;
  };
  // An id must be text, so the number 5 counts as missing, and so does a name of blanks only. For
  // the weight limit, "nan" is refused although many number parsers accept it, and true is not
  // taken as 1.
  const Case refusals[] = {
      {Json{{"name", "X"}}, "Sarjan tunniste ja nimi ovat pakollisia."},
      {Json{{"category_id", 5}, {"name", "X"}}, "Sarjan tunniste ja nimi ovat pakollisia."},
      {Json{{"category_id", "N_1"}, {"name", " "}}, "Sarjan tunniste ja nimi ovat pakollisia."},
      {Json{{"category_id", "N_1"}, {"name", "X"}, {"weight_limit", "abc"}}, "Painorajan pitää olla numero."},
      {Json{{"category_id", "N_1"}, {"name", "X"}, {"weight_limit", "nan"}}, "Painorajan pitää olla numero."},
      {Json{{"category_id", "N_1"}, {"name", "X"}, {"weight_limit", true}}, "Painorajan pitää olla numero."},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.body.dump());
    auto response = server.call("POST", "/api/category", c.body);
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(error_of(response), c.error);
  }
  // The limit is sent as text here; the list below shows it stored as the number 63.0.
  ASSERT_EQ(server.call("POST", "/api/category", Json{{"category_id", "N_63"}, {"name", "Naiset 63"},
                                                       {"gender", "F"}, {"weight_limit", "63"}})
                .status,
            201);

  // Reading the list works with an empty role, unlike creating a category, which is refused even
  // to the secretary below.
  auto list = server.call("GET", "/api/categories", nullptr, "");
  ASSERT_EQ(list.status, 200);
  // M_93 was sent without gender and limit, so it shows the defaults "mixed" and 999.0. It was
  // created first and also sorts first, so this body does not tell which of the two orders the
  // list follows.
  EXPECT_EQ(list.body, R"([{"name":"Miehet 93","gender":"mixed","weight_limit":999.0,"category_id":"M_93"},)"
                       R"({"name":"Naiset 63","gender":"F","weight_limit":63.0,"category_id":"N_63"}])" "\n");

  // Both required fields are filled in, so the role is what gets this request refused.
  EXPECT_EQ(server.call("POST", "/api/category", Json{{"category_id", "X"}, {"name", "X"}}, "secretary").status, 403);
  auto missing = server.call("DELETE", "/api/category/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(error_of(missing), "not found");
  auto deleted = server.call("DELETE", "/api/category/M_93");
  EXPECT_EQ(deleted.json(), (nlohmann::json{{"message", "deleted"}}));
  // Reads the file and not the state in memory, to show that the creation and the deletion both
  // reached the disk.
  auto saved = Json::parse(core_test::read_file(core::get_state_file()));
  EXPECT_FALSE(saved["categories"].contains("M_93"));
  EXPECT_TRUE(saved["categories"].contains("N_63"));
}

TEST(NewCompetitionTest, StartsOnItsOwnFileKeepsTheOldOneAndTellsEveryClient) {
  FakeOutside outside;
  SetupServer server(outside);
  // The clock is never moved during the test, so both competitions below are created at the same
  // second and compete for the same file name.
  auto clock = std::make_shared<util::ManualClock>(std::chrono::system_clock::now());
  util::set_clock(clock);
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    // A recognisable name, set in memory only, to look for later in the old file.
    core::state().COMPETITION_INFO["name"] = "Vanha kisa";
  }
  // Taken before the request, since get_state_file() points to the new competition's file
  // afterwards.
  const fs::path old_file = core::get_state_file();
  // Drops whatever was queued so far, so the events checked below come from the request alone.
  server.take_events();

  // "Bench_only" with a capital is accepted here and stored in lower case. The settings form
  // refuses the same spelling, see RefusalsChangeNothing.
  const Json request{{"name", "Kevät SM 2026"}, {"competition_type", "Bench_only"}};
  auto first = server.call("POST", "/api/competition/new", request, "executive");
  ASSERT_EQ(first.status, 201) << first.body;
  const auto answer = first.json();
  EXPECT_EQ(answer["message"], "ok");
  const std::string filename = answer["state_filename"];
  // "Kevät SM 2026" turns into kev_t_sm_2026: lower case, with one underscore for the ä, although
  // it takes two bytes in UTF-8, and one for each space. Eight digits, six digits and an optional
  // counter follow.
  EXPECT_TRUE(std::regex_match(filename, std::regex(R"(^quick_kev_t_sm_2026_\d{8}_\d{6}(_\d+)?\.json$)"))) << filename;
  EXPECT_EQ(answer["competition_info"]["competition_type"], "bench_only");
  EXPECT_EQ(answer["competition_info"]["name"], "Kevät SM 2026");
  // The request did not mention live results: a new competition switches them on by itself, while
  // the settings form leaves the value unset.
  EXPECT_EQ(answer["competition_info"]["live_results_enabled"], true);
  EXPECT_EQ(answer["competition_info"]["state_filename"], filename);
  // With a bench-only type the flow has to start in the bench, as there is no squat to begin with.
  EXPECT_EQ(answer["competition_flow"]["discipline_phase"], "bench");

  // Keeps just these three kinds of event, in the order they were sent. Other events may come in
  // between without failing the test.
  std::vector<std::pair<std::string, nlohmann::json>> events;
  for (auto& event : server.take_events()) {
    if (event.first == "update_competitors" || event.first == "update_groups" ||
        event.first == "competition_flow_updated") {
      events.push_back(std::move(event));
    }
  }
  // Stops the test here if the count is off, because the lines below index into the list.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].first, "update_competitors");
  EXPECT_EQ(events[0].second["competitors"], nlohmann::json::array());
  EXPECT_EQ(events[0].second["competitor_count"], 0);
  // Only the presence of the revision is checked, not its value.
  EXPECT_TRUE(events[0].second.contains("revision"));
  EXPECT_EQ(events[1].first, "update_groups");
  // Compares the whole payload, so an additional key in the groups event would fail.
  EXPECT_EQ(events[1].second, (nlohmann::json{{"groups", nlohmann::json::array()}}));
  EXPECT_EQ(events[2].first, "competition_flow_updated");
  EXPECT_EQ(events[2].second["discipline_phase"], "bench");

  // The old competition stays in its own file.
  auto old_saved = Json::parse(core_test::read_file(old_file));
  // The name was only put into memory at the start, so finding it here means the old competition
  // was written out as part of the switch.
  EXPECT_EQ(old_saved["competition_info"]["name"], "Vanha kisa");
  EXPECT_EQ(core::get_state_file().filename().string(), filename);

  // The same second again: a counter before ".json".
  auto second = server.call("POST", "/api/competition/new", request, "admin");
  ASSERT_EQ(second.status, 201);
  const std::string second_name = second.json()["state_filename"];
  // The 5 is the length of ".json": a first file ending in _120000.json is followed by one ending
  // in _120000_1.json.
  EXPECT_EQ(second_name, filename.substr(0, filename.size() - 5) + "_1.json");
  // Takes the test clock out again so that it does not outlive this test.
  util::set_clock(nullptr);
}

TEST(NewCompetitionTest, RefusalsComeBeforeAnySave) {
  FakeOutside outside;
  SetupServer server(outside);
  const fs::path before = core::get_state_file();
  struct Case {
    Json body;
    std::string error;
  };
  // One bad key per body. "2026-02-30" has the right shape but is no real day, and "12.5" as text
  // is no valid time, although the settings form takes the number 12.5.
  const Case cases[] = {
      {Json{{"live_results_enabled", "yes"}}, "LIVE-valinnan on oltava paalla tai pois."},
      {Json{{"competition_type", "strongman"}}, "Kilpailun tyyppi on virheellinen."},
      {Json{{"date", "2026-02-30"}}, "Kilpailupäivän pitää olla muodossa VVVV-KK-PP."},
      {Json{{"start_time", "12.5"}}, "Kilpailun aika-asetus on virheellinen."},
      {Json{{"name", Json{{"x", 1}}}}, "Kilpailun tiedot ovat virheelliset."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto response = server.call("POST", "/api/competition/new", c.body);
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(error_of(response), c.error);
  }
  // The same state file and an empty event queue after all refusals show that the switch had not
  // begun when the request was turned down.
  EXPECT_EQ(core::get_state_file(), before);
  EXPECT_TRUE(server.take_events().empty());
  // The secretary may save the settings form, as the next test does, but may not start a new
  // competition.
  EXPECT_EQ(server.call("POST", "/api/competition/new", Json::object(), "secretary").status, 403);
}

TEST(CompetitionSetupTest, RefusalsChangeNothing) {
  FakeOutside outside;
  SetupServer server(outside);
  // Snapshot of all the settings, compared as a whole after the last refusal.
  const Json before = SetupServer::info();
  struct Case {
    Json body;
    std::string error;
  };
  // "puoli" and "nan" give different messages: the first does not read as a number at all, while
  // the second reads as one but is no usable opacity. A null live choice is refused when sent,
  // though leaving the key out is fine.
  const Case cases[] = {
      {Json{{"live_results_enabled", nullptr}}, "LIVE-valinnan on oltava paalla tai pois."},
      {Json{{"competition_type", "Bench_only"}}, "Kilpailun tyyppi on virheellinen."},
      {Json{{"equipment_mode", "raw"}}, "Kilpailun varustemuoto on virheellinen."},
      {Json{{"start_time", "12.5"}}, "Kilpailun aika- tai läpinäkyvyysasetus on virheellinen."},
      {Json{{"overlay_opacity", "puoli"}}, "Kilpailun aika- tai läpinäkyvyysasetus on virheellinen."},
      {Json{{"overlay_opacity", "nan"}}, "Overlayn läpinäkyvyysasetus on virheellinen."},
      {Json{{"date", "2026-02-30"}}, "Kilpailupäivän pitää olla muodossa VVVV-KK-PP."},
      {Json{{"name", Json::array({"a"})}}, "Kilpailun tiedot ovat virheelliset."},
      {Json{{"plate_mode", Json::object()}}, "Kilpailun tiedot ovat virheelliset."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    Json body = c.body;
    // A valid field travels with each bad one. If the form stored fields one by one as it checked
    // them, this location would stay behind and the final comparison would fail.
    body["location"] = "Ei tallennu";
    auto response = server.call("POST", "/api/competition_setup", body, "secretary");
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(error_of(response), c.error);
  }
  EXPECT_EQ(SetupServer::info(), before);
}

TEST(CompetitionSetupTest, StoresNormalisedValuesAndFollowsTheProfile) {
  FakeOutside outside;
  SetupServer server(outside);
  // Every value here is odd in some way but acceptable: the form tidies it and answers 200, where
  // the previous test's values are refused.
  auto ok = server.call("POST", "/api/competition_setup",
                        Json{{"start_time", 12.5},
                             {"weigh_in_end_time", " 1700 "},
                             {"overlay_opacity", 1.7},
                             {"date", " 2026-06-13 "},
                             {"name", 2026},
                             {"organizer", true},
                             {"okpa_event_url", "http://okpa.fi/tapahtuma/kisa/"},
                             {"okpa_event_id", "  abc  "},
                             {"okpa_event_details", Json{{"notes", "  a \n  b "}, {"classes", "   "}, {"x", "y"}}},
                             {"suomisport_antidoping_param_keyword", ""},
                             {"reference_age_scopes", "junior, open,junior, nonsense"}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json(), (nlohmann::json{{"message", "ok"}}));
  Json info = SetupServer::info();
  // The number 12.5 loses its fraction; the same value sent as text is refused.
  EXPECT_EQ(info["start_time"], 12);
  EXPECT_EQ(info["weigh_in_end_time"], 1700);
  // Values outside the range from 0 to 1 are pulled to the nearest end and not refused: 1.7
  // becomes 1.0 here, and -0.2 becomes 0.0 below.
  EXPECT_EQ(info["overlay_opacity"], 1.0);
  EXPECT_EQ(info["date"], "2026-06-13");
  EXPECT_EQ(info["name"], "2026");
  // Numbers and booleans are turned into text in text fields, and true is spelled with a capital
  // T.
  EXPECT_EQ(info["organizer"], "True");
  // A plain http link is dropped without failing the rest of the form.
  EXPECT_EQ(info["okpa_event_url"], "");
  EXPECT_EQ(info["okpa_event_id"], "abc");
  // Runs of blanks and line breaks shrink to one space. The blank "classes" and the unknown key
  // "x" are left out entirely.
  EXPECT_EQ(info["okpa_event_details"], (Json{{"notes", "a b"}}));
  EXPECT_EQ(info["suomisport_antidoping_param_keyword"], "antidoping");
  // Split at commas and trimmed. The repeated "junior" and the unknown "nonsense" go, and the
  // order of first mention stays.
  EXPECT_EQ(info["reference_age_scopes"], (Json::array({"junior", "open"})));
  // Never sent in this request, so it stays null and does not turn into false.
  EXPECT_TRUE(info["live_results_enabled"].is_null());
  EXPECT_EQ(info["competition_type"], "powerlifting");

  ASSERT_EQ(server.call("POST", "/api/competition_setup", Json{{"overlay_opacity", -0.2}}).status, 200);
  EXPECT_EQ(SetupServer::info()["overlay_opacity"], 0.0);

  // The police profile forces a three-lift meet and its own policy; back to
  // the federation's rules puts the federation's policy back.
  ASSERT_EQ(server.call("POST", "/api/competition_setup",
                        Json{{"competition_profile", "police_championship"}, {"competition_type", "bench_only"}})
                .status,
            200);
  info = SetupServer::info();
  EXPECT_EQ(info["failed_lift_policy"], "continue_after_failed_lift");
  // The bench_only sent in the same request loses to the profile.
  EXPECT_EQ(info["competition_type"], "powerlifting");
  ASSERT_EQ(server.call("POST", "/api/competition_setup", Json{{"competition_profile", "okpa_ipf"}}).status, 200);
  EXPECT_EQ(SetupServer::info()["failed_lift_policy"], "stop_after_failed_lift");

  // A bench-only meet moves the flow to the bench.
  ASSERT_EQ(server.call("POST", "/api/competition_setup", Json{{"competition_type", "bench_only"},
                                                                {"live_results_enabled", false}})
                .status,
            200);
  // Held to the end of the test for reading the state directly, which works because no further
  // request follows.
  std::lock_guard lock(core::STATE_IO_LOCK);
  EXPECT_EQ(core::state().COMPETITION_FLOW["discipline_phase"], "bench");
  // An explicit false is stored as false, distinct from the null seen earlier.
  EXPECT_EQ(core::state().COMPETITION_INFO["live_results_enabled"], false);
  auto saved = Json::parse(core_test::read_file(core::get_state_file()));
  EXPECT_EQ(saved["competition_info"]["competition_type"], "bench_only");
}

TEST(CompetitionInfoTest, OfficialsContactsOnlyForOrganisingRoles) {
  FakeOutside outside;
  SetupServer server(outside);
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().COMPETITION_INFO["officials"] =
        Json::array({Json{{"id", "o1"}, {"name", "Tuula Tuomari"}, {"email", "t@example.fi"}, {"phone", "040"}}});
  }
  // A plain judge is treated like a visitor without a role, while judge_admin belongs to the roles
  // below that do see the contacts.
  for (const std::string role : {"", "judge", "speaker"}) {
    SCOPED_TRACE(role);
    auto official = server.call("GET", "/api/competition_info", nullptr, role).json()["officials"][0];
    // The keys must be missing altogether; an emptied value would still fail.
    EXPECT_FALSE(official.contains("email"));
    EXPECT_FALSE(official.contains("phone"));
    EXPECT_EQ(official["name"], "Tuula Tuomari");
  }
  for (const std::string role : {"admin", "secretary", "executive", "judge_admin"}) {
    SCOPED_TRACE(role);
    auto official = server.call("GET", "/api/competition_info", nullptr, role).json()["officials"][0];
    EXPECT_EQ(official["email"], "t@example.fi");
    EXPECT_EQ(official["phone"], "040");
  }
}

TEST(EventLinkTest, OnlyHttpsLinksOnTheFederationsEventPages) {
  // Fixes the accepted host for the length of this test, so the results do not depend on the
  // environment it runs in.
  util::ScopedEnv host("RAKTO_OKPA_WEB_HOST", "okpa.fi");
  const std::pair<const char*, const char*> cases[] = {
      {"https://okpa.fi/tapahtuma/sm-2026/", "https://okpa.fi/tapahtuma/sm-2026/"},
      {"  HTTPS://OKPA.fi/tapahtuma/x?a=1  ", "HTTPS://OKPA.fi/tapahtuma/x?a=1"},
      {"http://okpa.fi/tapahtuma/x", ""},
      {"https://muu.fi/tapahtuma/x", ""},
      {"https://okpa.fi/uutiset/x", ""},
      {"https://okpa.fi@evil.example/tapahtuma/x", ""},
      {"https://okpa.fi\\@evil.example/tapahtuma/x", ""},
      {"https://okpa.fi:443/tapahtuma/x", "https://okpa.fi:443/tapahtuma/x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(preparation::normalize_okpa_event_url(Json(in)), out) << in;
  // A null is read as having no link and does not throw.
  EXPECT_EQ(preparation::normalize_okpa_event_url(Json(nullptr)), "");
  // 3000 letters are cut to 2000; overlong notes are shortened, not refused.
  const auto long_value = preparation::normalize_okpa_event_details(Json{{"notes", std::string(3000, 'a')}});
  EXPECT_EQ(long_value["notes"].get<std::string>().size(), 2000u);
  // Anything but an object, here a list, gives an empty object.
  EXPECT_EQ(preparation::normalize_okpa_event_details(Json::array()), Json::object());
}

TEST(SettingReadersTest, SecondsAndNumbers) {
  // For seconds, null counts as 0 and is not an error.
  EXPECT_EQ(preparation::setting_seconds(Json(nullptr)), 0);
  EXPECT_EQ(preparation::setting_seconds(Json("")), 0);
  // Cut towards zero: -12.9 gives -12, where rounding down would give -13.
  EXPECT_EQ(preparation::setting_seconds(Json(-12.9)), -12);
  EXPECT_EQ(preparation::setting_seconds(Json(" +15 ")), 15);
  // Text has to be a plain whole number; an exponent is not read.
  EXPECT_FALSE(preparation::setting_seconds(Json("1e3")));
  EXPECT_FALSE(preparation::setting_seconds(Json::array({1})));
  EXPECT_EQ(preparation::setting_number(Json(" 0.25 ")), 0.25);
  // Infinity does read as a number here, so a caller that needs a finite value has to check for it
  // itself.
  EXPECT_TRUE(std::isinf(*preparation::setting_number(Json("-Infinity"))));
  EXPECT_FALSE(preparation::setting_number(Json("0x10")));
  // Null gives no number at all, unlike setting_seconds, which takes it as 0.
  EXPECT_FALSE(preparation::setting_number(Json(nullptr)));
  // 2024 is a leap year and 2026 is not, so the same day exists only in the first.
  EXPECT_TRUE(preparation::is_iso_calendar_date("2024-02-29"));
  EXPECT_FALSE(preparation::is_iso_calendar_date("2026-02-29"));
  // The dashes are required; the compact form is refused.
  EXPECT_FALSE(preparation::is_iso_calendar_date("20260613"));
}

}  // namespace preparation_competition_setup_test
