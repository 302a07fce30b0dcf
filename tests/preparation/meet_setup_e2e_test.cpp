// A meet prepared from scratch over the wire: a browser page connected over
// Socket.IO sees the pushes while the secretary's requests set up the
// categories, a new competition, its settings, an entry, the licence, club
// and calendar syncs against the stand-in services, and the event log lists
// what was done.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "meet_setup_test_support.hpp"
#include "web/test_client.hpp"

namespace preparation_meet_setup_e2e_test {

using meet_setup_test::FakeOutside;
using meet_setup_test::Json;
using meet_setup_test::SetupServer;

// Names of the Socket.IO events that arrive on the page until `last` has come.
std::vector<std::pair<std::string, nlohmann::json>> events_until(web::testing::WebSocketClient& page,
                                                                 const std::string& last) {
  // Collects name and payload pairs in order of arrival. The caller has to check the result: the
  // loop also ends when the page receives nothing more or after 50 frames, and then `last` is
  // missing from the list.
  std::vector<std::pair<std::string, nlohmann::json>> seen;
  for (int i = 0; i < 50; ++i) {
    auto frame = page.receive();
    if (!frame) break;
    // Engine.IO sends "2" as a ping and expects "3" back; a client that stays silent is dropped
    // after the ping timeout. A ping still counts towards the 50 frames.
    if (*frame == "2") {
      page.send_text("3");
      continue;
    }
    // "4" marks an Engine.IO message and "2" a Socket.IO event, so the JSON array starts after two
    // characters: 42["update_groups",{}] becomes the name update_groups with {} as payload. An
    // event without arguments gets a null payload.
    if (frame->rfind("42", 0) != 0) continue;
    auto packet = nlohmann::json::parse(frame->substr(2));
    seen.emplace_back(packet[0].get<std::string>(), packet.size() > 1 ? packet[1] : nlohmann::json());
    if (seen.back().first == last) break;
  }
  return seen;
}

// The steps build on one another and share one server, so their order matters: the page joins
// before anything is pushed, the category exists before the entry names it, and the log is read
// last. Preconditions of later steps use ASSERT, so a failed one ends the test there.
TEST(MeetSetupEndToEnd, FromCategoriesToTheExportedLog) {
  FakeOutside outside;
  SetupServer server(outside);
  web::testing::WebSocketClient page;
  // The handshake has three parts: 101 switches the connection to WebSocket, the server's "0"
  // opens Engine.IO, and "40" joins the default Socket.IO namespace, which the server confirms
  // with "40". Reading both answers here keeps them out of the event loop below.
  ASSERT_EQ(page.connect("127.0.0.1", server.server().port(), "/socket.io/?EIO=4&transport=websocket"), 101);
  ASSERT_EQ(page.receive().value_or("").substr(0, 1), "0");
  page.send_text("40");
  ASSERT_EQ(page.receive().value_or("").substr(0, 2), "40");

  // Made before the competition on purpose: the check further down shows that a new competition
  // does not remove it.
  ASSERT_EQ(server.call("POST", "/api/category", Json{{"category_id", "M_E2E_93"}, {"name", "Miehet 93"}}).status, 201);
  auto created = server.call("POST", "/api/competition/new",
                             Json{{"name", "Kevät SM 2026"}, {"competition_type", "powerlifting"},
                                  {"date", "2026-06-13"}},
                             "executive");
  ASSERT_EQ(created.status, 201) << created.body;
  std::vector<std::pair<std::string, nlohmann::json>> pushes;
  // Other events may come in between, so the three of interest are picked out and compared in
  // order. The flow event is the last of them, which is why the reading stops there.
  for (auto& push : events_until(page, "competition_flow_updated")) {
    if (push.first == "update_competitors" || push.first == "update_groups" || push.first == "competition_flow_updated") {
      pushes.push_back(std::move(push));
    }
  }
  // ASSERT rather than EXPECT, because the lines below index the three entries.
  ASSERT_EQ(pushes.size(), 3u);
  EXPECT_EQ(pushes[0].first, "update_competitors");
  EXPECT_EQ(pushes[0].second["competitors"], nlohmann::json::array());
  EXPECT_EQ(pushes[1].first, "update_groups");
  EXPECT_EQ(pushes[2].first, "competition_flow_updated");
  // The categories belong to the installation and stay.
  bool category_kept = false;
  // The empty role sends this without a session cookie, so the category list is also shown to be
  // readable without logging in.
  for (const auto& c : server.call("GET", "/api/categories", nullptr, "").json()) {
    category_kept = category_kept || c["category_id"] == "M_E2E_93";
  }
  EXPECT_TRUE(category_kept);

  // These settings come before the licence sync below, and the secretary's role is enough to save
  // them.
  ASSERT_EQ(server.call("POST", "/api/competition_setup",
                        Json{{"location", "Urheilutalo"},
                             {"suomisport_sports_federation_id", "11"},
                             {"suomisport_licence_period_id", "22"},
                             {"suomisport_sport_id", "33"}},
                        "secretary")
                .status,
            200);
  // No role is given, so this goes out as admin. The name and birth year are the ones the licence
  // answer below repeats.
  auto entry = server.call("POST", "/api/registration",
                           Json{{"first_name", "Aino"},
                                {"last_name", "Aalto"},
                                {"gender", "female"},
                                {"birth_year", 1990},
                                {"club_name", "TS1"},
                                {"declared_category_id", "M_E2E_93"}});
  ASSERT_EQ(entry.status, 201) << entry.body;

  // Replaces the default empty licence answer, so it has to be set before the sync is called. One
  // record with the entry's name and birth year gives one matched registration.
  outside.on_licences([](web::Request&) {
    return web::Response::json(Json{
        {"content", Json::array({Json{{"userId", 501}, {"sportId", 9001}, {"firstName", "Aino"},
                                      {"lastName", "Aalto"}, {"birthYear", 1990}, {"licenceName", "Kilpailulisenssi"}}})},
        {"pageable", Json{{"total", 1}, {"page", 0}, {"size", 500}}}});
  });
  auto licences = server.call("POST", "/api/suomisport/sync_current_competition");
  ASSERT_EQ(licences.status, 200) << licences.body;
  EXPECT_EQ(licences.json()["summary"]["registrations"]["matched"], 1);
  auto registrations = server.call("GET", "/api/registrations").json();
  EXPECT_EQ(registrations[0]["suomisport_licence_status"], "valid");
  // The service sends sportId as the number 9001, and the registration holds it as the text
  // "9001".
  EXPECT_EQ(registrations[0]["suomisport_sport_id"], "9001");

  ASSERT_EQ(server.call("POST", "/api/clubs/sync", nullptr, "secretary").status, 200);
  // The event carries no type of its own. Its title alone names bench press, and the sync answers
  // with bench_only. The date lies inside the range asked for below, and total_pages 1 describes a
  // single page.
  outside.on_events([](web::Request&) {
    return web::Response::json(Json{{"events", Json::array({Json{{"id", 1}, {"title", "Penkkipunnerruksen kilpailu"},
                                                               {"start_date", "2099-02-01 12:00:00"}}})},
                                    {"total_pages", 1}});
  });
  auto calendar = server.call("POST", "/api/okpa/calendar/sync", Json{{"start_date", "2099-01-01"}, {"end_date", "2099-12-31"}});
  ASSERT_EQ(calendar.status, 200) << calendar.body;
  EXPECT_EQ(calendar.json()["events"][0]["competition_type"], "bench_only");

  auto log = server.call("GET", "/api/competition_audit/export?format=csv", nullptr, "secretary");
  ASSERT_EQ(log.status, 200);
  // The file name is built from the competition's name in lower case, with other characters
  // replaced: "Kevät SM 2026" gives kev_t_sm_2026, so the two UTF-8 bytes of "ä" become a single
  // underscore.
  EXPECT_NE(log.header("Content-Disposition").value_or("").find("quick_kev_t_sm_2026_"), std::string::npos);
  // The log is checked by request path, for the steps from the new competition onwards. On failure
  // the whole CSV is printed, since the missing path alone would tell little.
  for (const std::string path : {"/api/competition/new", "/api/competition_setup", "/api/registration",
                                 "/api/suomisport/sync_current_competition", "/api/clubs/sync",
                                 "/api/okpa/calendar/sync"}) {
    EXPECT_NE(log.body.find(path), std::string::npos) << path << "\n" << log.body;
  }
}

}  // namespace preparation_meet_setup_e2e_test
