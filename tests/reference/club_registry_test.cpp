// The club register: page parsing, seeding from the packaged registry,
// synchronisation rules and name lookups.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "reference/club_registry.hpp"
#include "support/app_test_support.hpp"
#include "support/bounded_wait.hpp"
#include "support/encoded_pages.hpp"
#include "support/emit_recorder.hpp"
#include "support/html_page_shapes.hpp"
#include "support/wrapped_rows.hpp"
#include "util/html/html.hpp"
#include "util/settings.hpp"
#include "web/test_client.hpp"

namespace reference_club_registry_test {

using Json = nlohmann::ordered_json;

// Points the process-wide core::paths() at a fresh temporary directory for one test, so that the
// packaged registry, its logos and the register's data start out empty. Tests fill them in with
// packaged() or write_file() and then call the reference functions, which take their paths from
// the same place.
class ClubRegistryTest : public ::testing::Test {
 protected:
  // The old paths are copied before either field is overwritten, because TearDown puts the whole
  // struct back for the tests that run after this one.
  void SetUp() override {
    saved_ = core::paths();
    core::paths().BASE_DIR = dir_.path() / "backend";
    core::paths().DATA_DIR = dir_.path() / "data";
  }
  void TearDown() override { core::paths() = saved_; }
  // Call it only after SetUp has moved the paths, since packaged_registry_path() is resolved at
  // the time of the call. A second call with another generated_at plays the part of a newer
  // packaged version.
  void packaged(const Json& registry) {
    core_test::write_file(reference::packaged_registry_path(), registry.dump());
  }
  core_test::TempDir dir_;
  core::Paths saved_;
  // With std::nullopt the variable is unset while the fixture lives, so a page configured in the
  // developer's own environment cannot seed the register. A test that wants a saved page sets the
  // variable again in its own scope.
  util::ScopedEnv saved_page_{"RAKTO_OKPA_CLUB_SOURCE_HTML", std::nullopt};
};

TEST(ClubPageTest, RowsColumnsAndOrder) {
  // Each row tries one rule. The four-cell row "Lyhyt" and the row whose short name is blank give
  // no club. "ViVe" and "vi-ve" share one key, since case and hyphen do not count, so those two
  // rows make one club. Left are "a", "aako" and "vi-ve", which is three.
  const std::string html =
      "<table><tr><th>x</th><td>Nro</td><td>a</td><td>b</td><td>c</td><td>d</td></tr>"
      "<tr><td>1</td><td> Voima-Veikot\u00a0 ry </td><td>ViVe</td><td>Oulu</td>"
      "<td><a href=\"https://vive.example\">sivu</a></td><td>posti</td></tr>"
      "<tr><td>Aakkosseura ry</td><td>aako</td><td>Turku</td><td>www.aako.example</td><td>puh</td></tr>"
      "<tr><td>Lyhyt</td><td>LY</td><td>x</td><td>y</td></tr>"
      "<tr><td>Ilman lyhyttä</td><td> </td><td>x</td><td>y</td><td>z</td></tr>"
      "<tr><td>Voima-Veikot uusi ry</td><td>vi-ve</td><td>Oulu</td><td></td><td></td></tr></table>";
  const auto clubs = reference::parse_okpa_club_html_text(html);
  ASSERT_EQ(clubs.size(), 3u);  // th cells do not count: the first row is a five-cell club row
  EXPECT_EQ(clubs[0]["short_name"], "a");
  EXPECT_EQ(clubs[1]["short_name"], "aako");
  EXPECT_EQ(clubs[1]["website"], "www.aako.example");
  EXPECT_EQ(clubs[2]["full_name"], "Voima-Veikot uusi ry");  // the later row of the same key
}

// Cells inside a wrapper the parser keeps in a row (<tr><form><td>…) are
// the row's cells; th cells count as little as without it.
TEST(ClubPageTest, WrappedCellsAreTheRowsCells) {
  // The heading row has only th cells and so gives no club. The next row has a th and five td
  // cells, and those five are the club. With the last row that makes two.
  const std::string html =
      "<table><tr><th>Nimi</th><th>Lyhenne</th><th>Kotipaikka</th><th>Kotisivu</th><th>Yhteystiedot</th></tr>"
      "<tr><th>1</th><td>Voima-Veikot ry</td><td>ViVe</td><td>Oulu</td>"
      "<td><a href=\"https://vive.example\">sivu</a></td><td>posti</td></tr>"
      "<tr><td>Aakkosseura ry</td><td>aako</td><td>Turku</td><td>www.aako.example</td><td>puh</td></tr></table>";
  // The unwrapped page is the yardstick: its size is checked first, so the comparisons below
  // cannot pass by matching one empty list with another.
  const auto plain = reference::parse_okpa_club_html_text(html);
  ASSERT_EQ(plain.size(), 2u);
  for (const auto& wrappers : test_support::row_wrappers()) {
    EXPECT_EQ(reference::parse_okpa_club_html_text(test_support::wrap_row_cells(html, wrappers)), plain)
        << test_support::wrapper_name(wrappers);
  }
}

TEST_F(ClubRegistryTest, PackagedSeedingOnlineVersionsAndLookups) {
  // The first logo's filename carries a directory part that must not reach the result, and its
  // sha256 is longer than the version in the logo's URL. The second club has a slash in its short
  // name and names a logo file that is not written to disk.
  packaged(Json{{"generated_at", "v1"},
                {"clubs", Json::array({Json{{"full_name", "IK-Ässä ry"}, {"short_name", "IKÄ"}, {"city", "Espoo"},
                                            {"logo", Json{{"filename", "../../etc/ika.png"}, {"status", "verified"},
                                                          {"sha256", "0123456789abcdef"}}}},
                                       Json{{"full_name", "Rauta/Veikot ry"}, {"short_name", "Rauta/Veikot"},
                                            {"logo", Json{{"filename", "rv-fallback.svg"}, {"status", "verified"}}}}})}});
  core_test::write_file(reference::packaged_logo_dir() / "ika.png", "png");
  auto clubs = reference::list_clubs();
  ASSERT_EQ(clubs.size(), 2u);
  EXPECT_EQ(clubs[0]["short_name"], "IKÄ");
  EXPECT_EQ(clubs[0]["logo_filename"], "ika.png");
  // The short name is percent-encoded as UTF-8, so Ä becomes %C3%84. The v parameter is the first
  // 12 of the 16 digits of sha256.
  EXPECT_EQ(clubs[0]["logo_url"], "/api/public/clubs/IK%C3%84/logo?v=0123456789ab");
  // The registry calls this logo "verified", but no rv-fallback.svg was written, so the club is
  // listed as missing its logo and gets no URL.
  EXPECT_EQ(clubs[1]["logo_status"], "missing");
  EXPECT_EQ(clubs[1]["logo_url"], "");

  // The lookup matches a full name regardless of case and of a space in place of the hyphen. A
  // text with no letters or digits, like "--" below, finds no club.
  auto found = reference::find_club(Json("ik ässä RY"));
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)["short_name"], "IKÄ");
  EXPECT_FALSE(reference::find_club(Json("--")));
  // A known club's full name comes back as its short name, even with a no-break space inside it.
  // The unknown name further down keeps its wording and only has its double space reduced to one.
  EXPECT_EQ(reference::normalize_club_name(Json(" ik-ässä\u00a0ry ")), "IKÄ");
  EXPECT_EQ(reference::club_full_name(Json("ikä")), "IK-Ässä ry");
  EXPECT_EQ(reference::normalize_club_name(Json("Tuntematon  seura")), "Tuntematon seura");
  // An unknown club still gets a brand: the given text stands in as its full name, and the logo
  // status is "missing".
  const Json brand = reference::club_brand(Json("Ei ole"));
  EXPECT_EQ(brand["club_full_name"], "Ei ole");
  EXPECT_EQ(brand["club_logo_status"], "missing");
  auto logo = reference::logo_for_club(Json("IKÄ"));
  ASSERT_TRUE(logo);
  // The file is named .png but holds only the three letters "png", and the expected type is the
  // generic one. The extension alone does not make it an image.
  EXPECT_EQ(logo->mime_type, "application/octet-stream");
  EXPECT_EQ(logo->status, "verified");

  // An online synchronisation (here its rows, marked as online) stays in
  // force over a new packaged version; clubs missing from it go inactive.
  reference::sync_club_reference_rows({Json{{"full_name", "Uusi seura ry"}, {"short_name", "US"}}}, "", "t",
                                      "online-2026");
  packaged(Json{{"generated_at", "v2"}, {"clubs", Json::array({Json{{"full_name", "V2"}, {"short_name", "V2"}}})}});
  clubs = reference::list_clubs();
  ASSERT_EQ(clubs.size(), 1u);
  EXPECT_EQ(clubs[0]["short_name"], "US");
  // Passing true lists inactive clubs too: the two from v1 and "US" make three. "V2" is not among
  // them, which shows that the new packaged version was not applied.
  EXPECT_EQ(reference::list_clubs(true).size(), 3u);
  auto inactive = reference::find_club(Json("IK-Ässä ry"));
  ASSERT_TRUE(inactive);
  EXPECT_EQ((*inactive)["active"], false);
}

// The fixture has unset the page variable, so the call without a path has no page to read and must
// throw. The second call names a file that does not exist, and its error carries the full path.
TEST_F(ClubRegistryTest, SavedPageSeedsAnEmptyRegisterAndAMissingOneIsRefused) {
  EXPECT_THROW(reference::parse_okpa_club_html(), reference::ClubValueError);
  try {
    reference::parse_okpa_club_html(dir_.path() / "none.html");
  } catch (const reference::ClubValueError& error) {
    EXPECT_EQ(std::string(error.what()), "Seuralistan lähdetiedostoa ei löytynyt: " + (dir_.path() / "none.html").string());
  }
  // A page saved in UTF-16, as a browser's "save as" may write it.
  core_test::write_file(dir_.path() / "page.html",
                        "\xFF\xFE" + test_support::utf16le_bytes("<table><tr><td>Tallennettu Äänekoski ry</td><td>TAS</td>"
                                                                 "<td>a</td><td>b</td><td>c</td></tr></table>"));
  // No packaged registry is written in this test, so the first list_clubs() has only this page to
  // seed from. The bytes FF FE at its start mark UTF-16 little-endian, and the Ä letters show
  // whether it was decoded.
  util::ScopedEnv page("RAKTO_OKPA_CLUB_SOURCE_HTML", (dir_.path() / "page.html").string());
  auto clubs = reference::list_clubs();
  ASSERT_EQ(clubs.size(), 1u);
  EXPECT_EQ(clubs[0]["short_name"], "TAS");
  EXPECT_EQ(clubs[0]["full_name"], "Tallennettu Äänekoski ry");
}

// The register's first lookup seeds it from the saved page. With as many
// pages being read and waiting as the process takes, the page is not read:
// the route answers busy, with when to ask again, never with an empty
// register; once pages are read again the register is seeded.
TEST(ClubRegisterRouteTest, ASeedingWithoutATurnIsAnsweredBusy) {
  core_test::TempDir dir;
  core_test::write_file(dir.path() / "page.html",
                        "<table><tr><td>Tallennettu seura ry</td><td>TAS</td><td>a</td><td>b</td><td>c</td></tr></table>");
  core_test::InProcessServer::Options options;
  options.env = {{"RAKTO_OKPA_CLUB_SOURCE_HTML", (dir.path() / "page.html").string()}};
  auto server = std::make_unique<core_test::InProcessServer>(dir.path(), options);
  {
    // The server is already running and shares core::state() with the test, so the user is added
    // under the state lock.
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().USERS["sihteeri"] = Json{{"username", "sihteeri"}, {"role", "secretary"}, {"active", true}};
  }
  const auto clubs = [&] {
    web::testing::Client client("127.0.0.1", server->port());
    return client.get("/api/clubs", {{"Cookie", server->session_cookie("sihteeri", "secretary")}});
  };

  std::atomic<bool> let_go{false};
  const std::size_t places = util::HtmlParseTurn::running_places();
  // Counts the threads that really hold a running place. Each one counts down only after its
  // HtmlParseTurn has been constructed.
  std::latch holding(static_cast<std::ptrdiff_t>(places));
  std::vector<core_test::BoundedThread> readers;
  for (std::size_t i = 0; i < places; ++i) {
    readers.emplace_back([&] {
      const util::HtmlParseTurn turn;
      holding.count_down();
      // The turn is kept until let_go is set. The 60-second limit keeps a failed assertion from
      // leaving the thread waiting for good.
      core_test::wait_until([&] { return let_go.load(); }, std::chrono::seconds(60));
    });
  }
  // The running places must be taken before the next threads start. Otherwise one of those could
  // get a place at once and finish, and the queue would not fill up.
  holding.wait();
  for (std::size_t i = 0; i < util::HtmlParseTurn::waiting_places(); ++i) {
    readers.emplace_back([] { const util::HtmlParseTurn turn; });
  }
  // Starting a thread does not mean it is queued yet, so the test waits until the count of waiting
  // readers reaches its limit. Only then does the request find no place, neither to read nor to
  // wait.
  ASSERT_TRUE(core_test::wait_until(
      [] { return util::HtmlParseTurn::waiting_now() == util::HtmlParseTurn::waiting_places(); }));

  const web::testing::ClientResponse busy = clubs();
  EXPECT_EQ(busy.status, 503) << busy.body;
  EXPECT_EQ(Json::parse(busy.body)["error"], "Palvelin lukee juuri muita sivuja. Yritä hetken kuluttua uudelleen.");
  EXPECT_EQ(busy.headers.get("Retry-After").value_or(""), "5");

  let_go = true;
  // Joining the readers first makes sure their turns are given back, so the second request can
  // read the page and seed the register.
  for (core_test::BoundedThread& reader : readers) reader.join();
  const web::testing::ClientResponse read = clubs();
  ASSERT_EQ(read.status, 200) << read.body;
  ASSERT_EQ(Json::parse(read.body).size(), 1u);
  EXPECT_EQ(Json::parse(read.body)[0]["short_name"], "TAS");
  // The server goes before the state is cleared, so no request handler is left using the state
  // while it is emptied.
  server.reset();
  core_test::clear_core_state();
}

// The member club list in the shapes sites write tables: the same forty
// clubs read from each, none lost, doubled or invented (a template row or a
// row a script writes is none).
TEST(ClubPageTest, EveryPageShapeReadsTheSameClubs) {
  std::vector<std::vector<std::string>> rows;
  for (int i = 0; i < 40; ++i) {
    // The number runs from 10 to 49 and goes into each column, so the clubs are distinct, and a
    // cell taken from a neighbouring row would show up in the comparison.
    const std::string n = std::to_string(10 + i);
    rows.push_back({"Voimaseura " + n + " ry", "VS " + n, "Kuopio " + n, "www.vs" + n + ".example", "puh 040 " + n});
  }
  const std::vector<std::string> header = {"Nimi", "Lyhenne", "Kotipaikka", "Kotisivu", "Yhteystiedot"};
  for (const test_support::RowShape& shape : test_support::row_shapes()) {
    const std::string page =
        "<html><body><h1>Jäsenseurat</h1><table>" + test_support::shaped_rows(rows, shape, header) + "</table></body></html>";
    const auto clubs = reference::parse_okpa_club_html_text(page);
    ASSERT_EQ(clubs.size(), rows.size()) << shape.name;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // The whole object is compared, so an extra or missing key fails too. Being ordered_json, it
      // also has to have its keys in this order.
      const Json expected{{"full_name", rows[i][0]}, {"short_name", rows[i][1]}, {"city", rows[i][2]},
                          {"website", rows[i][3]}, {"contact", rows[i][4]}};
      EXPECT_EQ(clubs[i], expected) << shape.name;
    }
  }
}

}  // namespace reference_club_registry_test
