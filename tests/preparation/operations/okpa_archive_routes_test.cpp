// Federation publications as read-only archives, over HTTP end to end: the
// fetch routes against a loopback HTTPS stand-in of the federation's site,
// the fetch slots, duplicates, source-only imports and the archive list.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/store/snapshot_db.hpp"
#include "preparation/operations/operations_test_support.hpp"
#include "support/bounded_wait.hpp"
#include "support/federation_site.hpp"

namespace preparation_operations_okpa_archive_routes_test {

using federation_test::FederationSite;
using federation_test::publication;
using operations_test::Body;
using operations_test::body_of;
using operations_test::Desk;
using operations_test::error_of;
using operations_test::Json;
using operations_test::journaled;

const std::string kResults =
    "<h2>Miehet klassinen</h2><table><tr><th>Sij</th><th>Nimi</th><th>Sarja</th><th>Paino</th><th>Yht</th></tr>"
    "<tr><td>1</td><td>Matti Virtanen</td><td>-83</td><td>82</td><td>600</td></tr>"
    "<tr><td>2</td><td>Eero Laine</td><td>-83</td><td>81</td><td>550</td></tr></table>";

TEST(OkpaArchiveRoutesTest, PreviewImportDuplicatesAndList) {
  FederationSite site;
  Desk desk;
  site.html("/tulosarkisto/sm-2025/", publication("SM 3.5.2025", kResults));

  for (const std::string url : {"http://okpa.test/tulosarkisto/sm-2025/", "https://muu.test/tulosarkisto/sm-2025/",
                                "https://user@okpa.test/tulosarkisto/sm-2025/",
                                "https://okpa.test:8443/tulosarkisto/sm-2025/"}) {
    auto refused = desk.post("/api/operations/okpa/preview", Body{{"url", url}});
    EXPECT_EQ(refused.status, 400) << url;
    EXPECT_EQ(error_of(refused), "Tuonti sallii vain okpa.test-palvelun HTTPS-osoitteet.") << url;
  }
  site.resolve_to("www.okpa.test", {"10.1.2.3"});
  EXPECT_EQ(error_of(desk.post("/api/operations/okpa/preview", Body{{"url", "https://www.okpa.test/tulosarkisto/x"}})),
            "OKPA-palvelimen osoite ei ole julkinen verkko-osoite.");
  site.resolve_to("www.okpa.test", {"127.0.0.1"});

  auto preview = desk.post("/api/operations/okpa/preview", Body{{"url", site.url("/tulosarkisto/sm-2025/")}});
  ASSERT_EQ(preview.status, 200) << preview.body;
  const Json answer = body_of(preview);
  EXPECT_EQ(answer["token"].get<std::string>().size(), 43u);
  EXPECT_EQ(answer["expires_in"], 300);
  EXPECT_EQ(answer["description"], "OKPA-tulosjulkaisun arkistotuonti");
  EXPECT_EQ(answer["count"], 2);
  EXPECT_FALSE(answer.contains("changes"));
  EXPECT_EQ(answer["archive"]["competition_info"]["name"], "SM 3.5.2025");
  EXPECT_EQ(answer["warnings"], answer["archive"]["competition_info"]["okpa_source"]["warnings"]);

  auto imported =
      desk.post("/api/operations/okpa/import", Body{{"token", answer["token"]}, {"confirm", true}});
  ASSERT_EQ(imported.status, 200) << imported.body;
  const std::string filename = body_of(imported)["filename"];
  EXPECT_TRUE(std::regex_match(filename, std::regex("^okpa-archive-[0-9a-f]{32}\\.json$"))) << filename;
  const Json stored = Json::parse(core_test::read_file(desk.data() / filename));
  EXPECT_EQ(stored["competition_info"]["state_filename"], filename);
  EXPECT_EQ(stored["competition_info"]["okpa_source"]["imported_by"], "desk");
  EXPECT_TRUE(stored.contains("warnings"));  // kept in a federation archive
  EXPECT_TRUE(core::load_state_snapshot_from_db(filename));
  EXPECT_TRUE(journaled("okpa_archive_import"));

  // The same publication by another address form is already archived.
  site.html("/tulosarkisto/sm-2025", publication("SM 3.5.2025", kResults));
  for (const std::string& url : std::vector<std::string>{"https://www.okpa.test/tulosarkisto/sm-2025/", site.url("/tulosarkisto/sm-2025")}) {
    auto duplicate = desk.post("/api/operations/okpa/preview", Body{{"url", url}});
    EXPECT_EQ(duplicate.status, 409) << url;
    EXPECT_EQ(body_of(duplicate), (Json{{"error", "Tämä OKPA-julkaisu on jo arkistossa."}, {"filename", filename}}));
  }
  // The same content under another address.
  site.html("/tulosarkisto/kopio", publication("SM 3.5.2025", kResults));
  EXPECT_EQ(desk.post("/api/operations/okpa/preview", Body{{"url", site.url("/tulosarkisto/kopio")}}).status, 409);

  // Source tables only: confirmed separately, and a refusal uses the preview up.
  site.html("/tulosarkisto/tuomarit", publication("Tuomarit", "<table><tr><td>A</td><td>B</td></tr></table>"));
  const Json only = body_of(desk.post("/api/operations/okpa/preview", Body{{"url", site.url("/tulosarkisto/tuomarit")}}));
  ASSERT_TRUE(only.contains("token")) << only.dump();
  EXPECT_EQ(only["count"], 0);
  EXPECT_EQ(error_of(desk.post("/api/operations/okpa/import", Body{{"token", only["token"]}, {"confirm", true}})),
            "Vahvista erikseen pelkän lähdetaulukon tallentaminen.");
  EXPECT_EQ(error_of(desk.post("/api/operations/okpa/import",
                               Body{{"token", only["token"]}, {"confirm", true}, {"source_only_confirmed", true}})),
            "Esikatselua ei löytynyt. Aloita uudelleen.");
  const Json again = body_of(desk.post("/api/operations/okpa/preview", Body{{"url", site.url("/tulosarkisto/tuomarit")}}));
  auto source_only = desk.post("/api/operations/okpa/import",
                               Body{{"token", again["token"]}, {"confirm", true}, {"source_only_confirmed", true}});
  ASSERT_EQ(source_only.status, 200) << source_only.body;

  // A Brovix file beside them, listed first.
  const std::string boundary = "b";
  const std::string xml =
      "<competition><type>BenchPress</type><name>Penkkikisat</name><category entityId=\"c\" sex=\"Female\" "
      "weightClass=\"57\"/><competitor entityId=\"p\" categoryId=\"c\" name=\"Laine Aino\" weight=\"56\"/>"
      "</competition>";
  auto brovix = desk.client().request("POST", "/api/operations/brovix/preview",
                                      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"k.xml\"\r\n\r\n" +
                                          xml + "\r\n--b--\r\n",
                                      {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
  ASSERT_EQ(brovix.status, 200) << brovix.body;
  ASSERT_EQ(desk.post("/api/operations/brovix/import",
                      Body{{"token", body_of(brovix)["token"]}, {"confirm", true}, {"equipment", "classic"}})
                .status,
            200);

  const Json list = body_of(desk.get("/api/operations/archives"));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["source"], "Brovix");
  EXPECT_EQ(list[0]["name"], "Penkkikisat");
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(list[i]["source"], "OKPA");
    EXPECT_EQ(list[i]["source_only"], list[i]["filename"] == body_of(source_only)["filename"]);
  }
  const Json read = body_of(desk.get("/api/operations/archives/" + filename));
  EXPECT_EQ(read["competition_info"]["okpa_source"]["results"].size(), 2u);
}

TEST(OkpaArchiveRoutesTest, RefusalsOfTheFetchAndTheCatalogue) {
  FederationSite site;
  Desk desk;
  site.html("/tulosarkisto/x", "<p>x</p>");
  site.resolve_to("okpa.test", {"127.0.0.1", "10.0.0.1"});
  auto private_address = desk.post("/api/operations/okpa/preview", Body{{"url", site.url("/tulosarkisto/x")}});
  EXPECT_EQ(private_address.status, 400);
  EXPECT_EQ(error_of(private_address), "OKPA-palvelimen osoite ei ole julkinen verkko-osoite.");
  EXPECT_TRUE(site.requested().empty());
  site.resolve_to("okpa.test", {"127.0.0.1"});
  EXPECT_EQ(error_of(desk.post("/api/operations/okpa/preview", Body{{"url", site.url("/tulosarkisto/x")}})),
            "OKPA:n tulosjulkaisun rakennetta ei tunnistettu. Arkistoon ei tallennettu mitään.");
  EXPECT_EQ(error_of(desk.post("/api/operations/okpa/preview", Body{{"url", 5}})),
            "Anna OKPA:n tulossivun HTTPS-osoite.");

  site.html("/sitemap_index.xml", "<!DOCTYPE x><sitemapindex/>");
  auto unsafe = desk.get("/api/operations/okpa/catalog");
  EXPECT_EQ(unsafe.status, 400);
  EXPECT_EQ(error_of(unsafe), "OKPA:n hakemiston rakenne ei ole turvallinen.");
  for (const std::string& query : std::vector<std::string>{"?page=201", "?page=abc", "?page=0", "?q=" + std::string(121, 'a')}) {
    auto refused = desk.get("/api/operations/okpa/catalog" + query);
    EXPECT_EQ(refused.status, 400) << query;
    EXPECT_EQ(error_of(refused), "Hakuehto tai sivunumero ei kelpaa.") << query;
  }
  EXPECT_EQ(error_of(desk.get("/api/operations/okpa/catalog?year=99")), "Valitse nelinumeroinen vuosiluku.");

  site.html("/sitemap_index.xml", "<sitemapindex><sitemap><loc>https://okpa.test/us_portfolio-sitemap.xml</loc>"
                                  "</sitemap></sitemapindex>");
  site.html("/us_portfolio-sitemap.xml", "<urlset><url><loc>https://okpa.test/tulosarkisto/sm-2025/</loc></url></urlset>");
  auto catalog = desk.get("/api/operations/okpa/catalog?year=2025&q=sm");
  ASSERT_EQ(catalog.status, 200) << catalog.body;
  EXPECT_EQ(body_of(catalog)["items"][0]["label"], "sm 2025");
}

TEST(OkpaArchiveRoutesTest, AThirdFetchIsRefusedWhileTwoRun) {
  FederationSite site;
  Desk desk;
  site.hold("/tulosarkisto/hidas");  // answers 404 once let go
  auto first = desk.login("desk");
  auto second = desk.login("desk");
  std::vector<int> statuses(2);
  core_test::BoundedThread a([&] {
    statuses[0] = first->post_json("/api/operations/okpa/preview", Body{{"url", site.url("/tulosarkisto/hidas")}}).status;
  });
  core_test::BoundedThread b([&] {
    statuses[1] = second->post_json("/api/operations/okpa/preview", Body{{"url", site.url("/tulosarkisto/hidas")}}).status;
  });
  // Both fetches are waiting at the site: the third request is refused at once.
  while (site.waiting.load() < 2) std::this_thread::yield();
  auto third = desk.get("/api/operations/okpa/catalog");
  EXPECT_EQ(third.status, 429);
  EXPECT_EQ(error_of(third), "Kaksi arkistohakua on jo käynnissä. Odota niiden valmistumista.");
  // The state lock is free while the fetches run.
  EXPECT_EQ(desk.get("/api/operations/archives").status, 200);
  site.gate.open();
  a.join();
  b.join();
  EXPECT_EQ(statuses, (std::vector<int>{400, 400}));
  // Failed fetches gave their slots back.
  site.html("/tulosarkisto/sm", publication("SM", kResults));
  EXPECT_EQ(desk.post("/api/operations/okpa/preview", Body{{"url", site.url("/tulosarkisto/sm")}}).status, 200);
}

}  // namespace preparation_operations_okpa_archive_routes_test
