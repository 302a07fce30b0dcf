// Club names as typed or imported reach the entry list as the club register's
// short names, on every route that stores one, so that one club never splits
// into several spellings.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "import_test_support.hpp"
#include "reference/club_registry.hpp"
#include "util/workbook_fixtures.hpp"
#include "web/test_client.hpp"

namespace preparation_club_names_test {

namespace fs = std::filesystem;
using import_test::body_of;
using import_test::ImportServer;
using import_test::Json;
using import_test::Part;

// The packaged register, plus the two clubs of the federation-form fixtures.
Json register_with_form_clubs() {
  // Reads the register from the source tree, so the expected short names follow the packaged file
  // and a change there can break these tests.
  std::ifstream in(workbook_fixtures::source_root() / "backend" / "reference_assets" / "okpa_clubs.json");
  Json registry = Json::parse(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  // Without these two the form imports would keep the full names as typed, since the register
  // would not know the clubs.
  registry["clubs"].push_back(Json{{"full_name", "Tampereen Voima"}, {"short_name", "TaVo"}, {"city", "Tampere"}});
  registry["clubs"].push_back(Json{{"full_name", "Voima-Veikot ry"}, {"short_name", "Voima-Veikot"}, {"city", "Oulu"}});
  return registry;
}

// Each test has its own server and register. Requests go over HTTP, while the results are mostly
// read straight from the shared state, which shows what was stored and not just what was answered.
class ClubNames : public ::testing::Test {
 protected:
  // The server object already exists at this point, so the register has to be written here, ahead
  // of the first request that looks up a club.
  void SetUp() override {
    const fs::path assets = server_.server().root() / "backend" / "reference_assets";
    fs::create_directories(assets);
    std::ofstream(assets / "okpa_clubs.json") << register_with_form_clubs().dump(2);
  }

  // Sends JSON as a logged-in user, with a new client for every call. File uploads go through
  // ImportServer::upload instead.
  web::testing::ClientResponse send(const std::string& method, const std::string& target, const Json& body) {
    auto headers = server_.session();
    headers.emplace_back("Content-Type", "application/json");
    web::testing::Client client("127.0.0.1", server_.server().port());
    return client.request(method, target, body.dump(), headers);
  }

  // The club of the entry with that last (or first) name.
  static std::string registration_club(const std::string& name) {
    // Server threads change the same table, so the search runs under the lock. The name is
    // returned by value and stays valid after the lock is released.
    std::lock_guard lock(core::STATE_IO_LOCK);
    for (const auto& [id, r] : core::state().REGISTRATIONS) {
      // The first match wins, so each test entry needs a name that no other entry shares.
      if (r.last_name == name || r.first_name == name) return r.club_name;
    }
    // A marker that is no club name, which keeps a missing entry apart from an entry with an empty
    // club.
    return "<no registration>";
  }
  // Looks at the last name only, unlike registration_club. Both are needed because a competitor
  // and its registration each hold their own copy of the club name.
  static std::string competitor_club(const std::string& last_name) {
    std::lock_guard lock(core::STATE_IO_LOCK);
    for (const auto& [id, c] : core::state().COMPETITORS) {
      if (c.last_name == last_name) return c.club_name;
    }
    return "<no competitor>";
  }

  ImportServer server_;
};

// A complete registration in which only the last name and the club vary, so a refusal cannot come
// from another field.
Json entry(const std::string& last_name, const std::string& club) {
  return Json{{"first_name", "Nostaja"},       {"last_name", last_name},
              {"gender", "male"},              {"birth_year", 1990},
              {"declared_category_id", "M_Miehet_83_PL"}, {"club_name", club}};
}

// Each route gets a different spelling of a registered club. Small and capital letters, extra
// spaces and the form of "ry" must make no difference to the stored name.
TEST_F(ClubNames, EveryRouteThatStoresAClubStoresItsShortName) {
  // A registration, then its edit.
  auto created = send("POST", "/api/registration", entry("Rekisteri", "kaarnaniemen voimailijat RY"));
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(body_of(created)["registration"]["club_name"], "KaVo");
  const std::string rid = body_of(created)["registration"]["id"];
  // \xC2\xA0 is a no-break space in UTF-8. It has to count as white space along with the ordinary
  // spaces around it, or the name would not match.
  auto edited = send("PUT", "/api/registration/" + rid, Json{{"club_name", "  pohjoisrannan\xC2\xA0 rautaseura RY "}});
  ASSERT_EQ(edited.status, 200) << edited.body;
  EXPECT_EQ(registration_club("Rekisteri"), "PoRa");

  // A quick competitor, then the competitor's edit (its registration follows).
  auto quick = send("POST", "/api/quick_competitor",
                    Json{{"first_name", "Pika"}, {"last_name", "Kilpailija"}, {"gender", "male"},
                         {"birth_year", 1991}, {"body_weight", 82.4}, {"category_id", "M_Miehet_83_PL"},
                         {"club_name", "LOUNAISMETSÄN NOSTAJAT RY"}});
  ASSERT_EQ(quick.status, 201) << quick.body;
  // The typed name is in capitals and contains Ä, so the comparison has to fold letters beyond
  // ASCII too.
  EXPECT_EQ(competitor_club("Kilpailija"), "LoNo");
  EXPECT_EQ(registration_club("Kilpailija"), "LoNo");
  const std::string cid = body_of(quick)["competitor"]["id"];
  auto competitor_edit = send("PUT", "/api/competitor/" + cid, Json{{"club_name", "järvikylän voima ry"}});
  ASSERT_EQ(competitor_edit.status, 200) << competitor_edit.body;
  EXPECT_EQ(competitor_club("Kilpailija"), "JäVo");
  // The edit was sent for the competitor alone. If the registration did not follow, the same
  // person would show two clubs.
  EXPECT_EQ(registration_club("Kilpailija"), "JäVo");

  // The registration CSV.
  auto csv = server_.upload("/api/registrations/import_csv",
                            {Part{"file",
                                  "first_name;last_name;birth_year;declared_category_id;gender;club_name\n"
                                  "Csv;Tuonti;1992;74M;m;Selkämeren punnertajat RY\n"
                                  "Csv;Vieras;1992;74M;m;  Tuntematon   Seura \n",
                                  "lista.csv"}});
  ASSERT_EQ(csv.status, 200) << csv.body;
  // One file holds both a registered and an unknown club, so an unknown name does not stop the
  // import or affect the row beside it.
  EXPECT_EQ(registration_club("Tuonti"), "SePu");
  EXPECT_EQ(registration_club("Vieras"), "Tuntematon Seura");  // unknown: as typed, white space tidied

  // The quick import of a table.
  auto table = server_.post(
      "/api/quick_import/commit",
      Json{{"rows", Json::array({Json{{"first_name", "Taulu"}, {"last_name", "Tuotu"}, {"gender", "male"},
                                      {"birth_year", 1993}, {"category_id", "M_Miehet_93_PL"},
                                      {"body_weight", 90.5}, {"club_name", "kavo"}}})}}
          .dump());
  ASSERT_EQ(table.status, 200) << table.body;
  // The table gave "kavo", which is the short name itself in small letters. Short names are
  // therefore matched as well as full ones, and the register's spelling is what gets stored.
  EXPECT_EQ(competitor_club("Tuotu"), "KaVo");
  EXPECT_EQ(registration_club("Tuotu"), "KaVo");

  // The federation's form: its lifters of "Tampereen Voima" and "Voima-Veikot".
  auto form = server_.upload("/api/registrations/import_okpa_xls",
                             {Part{"file", workbook_fixtures::xls_fixture("okpa_powerlifting.xls"), "lomake.xls"}});
  ASSERT_EQ(form.status, 200) << form.body;
  EXPECT_EQ(registration_club("Aalto"), "TaVo");
  // Found by its first name, which is why registration_club compares both name fields.
  EXPECT_EQ(registration_club("Etunimi Toinen"), "Voima-Veikot");

  // The same form into a prepared competition.
  auto workspace = send("POST", "/api/competition_workspaces", Json{{"name", "Seurat"}});
  ASSERT_EQ(workspace.status, 201) << workspace.body;
  // The workspace's file name identifies it in the import address below.
  const std::string file = body_of(workspace)["summary"]["filename"];
  auto filled = server_.upload("/api/competition_workspaces/" + file + "/import_okpa_xls",
                               {Part{"file", workbook_fixtures::xls_fixture("okpa_workspace.xls"), "lomake.xls"}});
  ASSERT_EQ(filled.status, 200) << filled.body;
  // Read from the answer, because the form goes into the prepared competition's own document. The
  // whole map is compared, so a missing or an extra lifter fails the test too.
  std::map<std::string, std::string> clubs;
  const Json document = body_of(filled);
  for (const Json& c : document["competitors"]) clubs[c["last_name"]] = c["club_name"];
  EXPECT_EQ(clubs, (std::map<std::string, std::string>{{"Aalto", "TaVo"}, {"Esimerkki", "Voima-Veikot"}}));
}

TEST_F(ClubNames, AClubNoLongerListedStillResolvesToItsShortName) {
  // An online synchronisation that no longer lists KaVo leaves it inactive.
  ASSERT_EQ(reference::list_clubs().size(), 7u);  // the packaged register, seeded
  // The second club of the packaged list, sent as the only row of the synchronisation.
  Json kept = register_with_form_clubs()["clubs"][1];
  reference::sync_club_reference_rows({kept}, "", "", "online-2026-12-01T10:00:00+00:00");
  // Of the seven clubs one is still listed. The listing leaves out inactive clubs, but the lookup
  // below must still find them, or older names would begin to be stored in a second spelling.
  ASSERT_EQ(reference::list_clubs().size(), 1u);

  auto created = send("POST", "/api/registration", entry("Entinen", "Kaarnaniemen Voimailijat ry"));
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(body_of(created)["registration"]["club_name"], "KaVo");
}

TEST_F(ClubNames, AnUnreadableRegisterKeepsTheNameAsTyped) {
  // Something that is no database where the register belongs.
  fs::create_directories(server_.server().data() / std::string(reference::CLUB_DB_FILENAME));
  // A register that cannot be opened must not block the registration, so 201 is still expected.
  auto created = send("POST", "/api/registration", entry("Rikki", " kaarnaniemen  voimailijat RY "));
  ASSERT_EQ(created.status, 201) << created.body;
  // White space is tidied even without a register: the leading, doubled and trailing spaces are
  // gone, while the letters stay as typed.
  EXPECT_EQ(body_of(created)["registration"]["club_name"], "kaarnaniemen voimailijat RY");
}

}  // namespace preparation_club_names_test
