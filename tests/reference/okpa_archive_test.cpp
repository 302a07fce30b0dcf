// The federation result archive: the address rule, the bounded fetch against
// a loopback HTTPS stand-in of the site, sitemaps and the catalogue, and the
// reading of publication tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "reference/okpa_archive.hpp"
#include "support/address_space_budget.hpp"
#include "support/encoded_pages.hpp"
#include "support/federation_site.hpp"
#include "support/wrapped_rows.hpp"
#include "util/http_client.hpp"
#include "util/settings.hpp"
#include "util/time.hpp"

namespace reference_okpa_archive_test {

using Json = nlohmann::ordered_json;
namespace okpa = reference::okpa_archive;
using federation_test::FederationSite;
using federation_test::publication;

// Runs the action and turns its ArchiveError into plain text, so one string comparison covers both
// the fact of a refusal and its wording. An exception of another type passes through and fails the
// test. When nothing is thrown the fixed text "(no refusal)" comes back, which lets a test assert
// acceptance the same way.
std::string refusal(const std::function<void()>& action) {
  try {
    action();
  } catch (const okpa::ArchiveError& error) {
    return error.what();
  }
  return "(no refusal)";
}

// Shared by the address table and the redirect test: a redirect target outside the site must be
// refused with the same words as an address typed in.
const char* kOnlyFederation = "Tuonti sallii vain okpa.test-palvelun HTTPS-osoitteet.";

TEST(OkpaAddressTest, TheAddressRule) {
  util::ScopedEnv host("RAKTO_OKPA_WEB_HOST", "okpa.test");
  struct Case {
    std::string url;
    // Passed on as the second argument. With true the address must name one competition's page;
    // with false an attachment such as a .pdf under wp-content is accepted too.
    bool publication;
    std::string expected;  // the answer, or the refusal
  };
  const std::vector<Case> cases = {
      {"https://okpa.test/tulosarkisto/sm-2025/", true, "https://okpa.test/tulosarkisto/sm-2025/"},
      {"https://WWW.okpa.test:443/tulosarkisto/sm-2025?x=1#y", true, "https://www.okpa.test/tulosarkisto/sm-2025"},
      {"https://okpa.test/Tulosarkisto/SM-2025", true, "https://okpa.test/Tulosarkisto/SM-2025"},
      {"http://okpa.test/tulosarkisto/sm-2025/", true, kOnlyFederation},
      {"https://muu.test/tulosarkisto/sm-2025/", true, kOnlyFederation},
      {"https://okpa.test.muu.test/tulosarkisto/sm-2025/", true, kOnlyFederation},
      {"https://user@okpa.test/tulosarkisto/sm-2025/", true, kOnlyFederation},
      {"https://okpa.test:8443/tulosarkisto/sm-2025/", true, kOnlyFederation},
      {"okpa.test/tulosarkisto/sm-2025/", true, kOnlyFederation},
      {"https://okpa.test/tulosarkisto/sm 2025/", true, "Anna OKPA:n tulossivun HTTPS-osoite."},
      {"https://okpa.test\\tulosarkisto", true, "Anna OKPA:n tulossivun HTTPS-osoite."},
      {"https://okpa.test/tulosarkisto/%2e%2e/x", true, "Virheellinen tulossivun polku."},
      {"https://okpa.test/tulosarkisto/a%0ab", true, "Virheellinen tulossivun polku."},
      {"https://okpa.test/kilpailut/tulosarkisto/", true,
       "Valitse yksittäisen kilpailun tulossivu, ei tulosarkiston etusivua tai liitetiedostoa."},
      {"https://okpa.test/tulosarkisto/sm-2025/tulokset.pdf", true,
       "Valitse yksittäisen kilpailun tulossivu, ei tulosarkiston etusivua tai liitetiedostoa."},
      {"https://okpa.test/wp-content/uploads/tulokset.pdf", false, "https://okpa.test/wp-content/uploads/tulokset.pdf"},
  };
  // Answer and refusal land in the same string, so a row that should be refused but is accepted
  // fails by showing the address that came back.
  for (const Case& c : cases) {
    std::string answer;
    try {
      answer = okpa::official_url(c.url, c.publication);
    } catch (const okpa::ArchiveError& error) {
      answer = error.what();
    }
    EXPECT_EQ(answer, c.expected) << c.url;
  }
  // The address is 2118 characters long and otherwise well formed, so its length alone brings the
  // refusal. The message is the one for malformed input.
  EXPECT_EQ(refusal([] { okpa::official_url("https://okpa.test/" + std::string(2100, 'a')); }),
            "Anna OKPA:n tulossivun HTTPS-osoite.");
}

// The fallback given to value_or differs from the expected number in both cases, so an empty
// result fails the comparison instead of passing for a value.
TEST(OkpaTextTest, NumbersAndKeys) {
  EXPECT_EQ(okpa::numeric(" 62,15 ").value_or(-1), 62.15);
  EXPECT_EQ(okpa::numeric("-110").value_or(0), -110);
  // Six whole digits and, below, five decimals are refused although both are valid numbers:
  // numeric takes only figures of a plausible size and precision, and gives no value for the rest.
  EXPECT_FALSE(okpa::numeric("123456"));
  EXPECT_FALSE(okpa::numeric("1.23456"));
  EXPECT_FALSE(okpa::numeric("X"));
  // key drops spaces entirely, also around the slash, so header cells match however they are
  // spaced. folded, below, keeps one space between words, as a text that is searched by words
  // needs. Both lower the case and turn "ä" into "a".
  EXPECT_EQ(okpa::key(" Nimi / SV "), "nimi/sv");
  EXPECT_EQ(okpa::key("Syntymävuosi"), "syntymavuosi");
  EXPECT_EQ(okpa::folded("  ÄÄNEKOSKI  Klassinen "), "aanekoski klassinen");
}

TEST(OkpaSitemapTest, RefusesDeclarationsAndReadsLocs) {
  const char* kUnsafe = "OKPA:n hakemiston rakenne ei ole turvallinen.";
  EXPECT_EQ(refusal([] { okpa::sitemap_urls("<!DOCTYPE x [<!ENTITY a 'b'>]><urlset/>"); }), kUnsafe);
  // This text is not well-formed XML, yet the answer is the unsafe message and not the one for an
  // unknown form. The search for declarations therefore has to come ahead of the parser's verdict,
  // and to allow for spaces and lower case.
  EXPECT_EQ(refusal([] { okpa::sitemap_urls("<!  entity a 'b'><urlset/>"); }), kUnsafe);
  // UTF-16 with the declaration: caught with the zero bytes ignored.
  std::string utf16 = "\xFF\xFE";
  // Each ASCII character is followed by a zero byte, which after the FF FE mark makes
  // little-endian UTF-16. A search for the plain bytes "<!DOCTYPE" would not find them side by
  // side.
  for (char c : std::string("<!DOCTYPE u><u/>")) utf16 += std::string{c, '\0'};
  EXPECT_EQ(refusal([&] { okpa::sitemap_urls(utf16); }), kUnsafe);
  EXPECT_EQ(refusal([] { okpa::sitemap_urls("<urlset><url>"); }), "OKPA:n hakemiston muotoa ei tunnistettu.");
  // Three rules in one document: white space around an address is trimmed, an empty loc is
  // dropped, and a loc counts even when its parent is not a url element, which is why "b" is in
  // the answer.
  EXPECT_EQ(okpa::sitemap_urls("<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\"><url><loc>\n a \n</loc>"
                               "</url><url><loc></loc></url><other><loc>b</loc></other></urlset>"),
            (std::vector<std::string>{"a", "b"}));
}

// ---- the bounded fetch ---------------------------------------------------------------------------

TEST(OkpaFetchTest, PinnedHttpsFetchAndRedirects) {
  FederationSite site;
  site.html("/tulosarkisto/sm-2025/", "<p>sivu</p>");
  // The target is given without a host, so the fetch has to complete it against the address it
  // asked for. That is why the final address below is a full one.
  site.redirect("/tulosarkisto/vanha", "/tulosarkisto/sm-2025/", 301);
  // The name never resolves outside the test resolver: the answer proves the pin.
  auto [body, final_url] = okpa::fetch_public(site.url("/tulosarkisto/vanha"), true);
  EXPECT_EQ(body, "<p>sivu</p>");
  // The caller gets the address the body came from, not the one it asked for.
  EXPECT_EQ(final_url, "https://okpa.test/tulosarkisto/sm-2025/");
  // Each request resolved and checked its own name.
  EXPECT_EQ(site.resolved(), (std::vector<std::string>{"okpa.test", "okpa.test"}));

  // Three redirects are followed; the fourth is not.
  site.redirect("/r1", "/r2");
  // With /r1 to /r4 the chain is three redirects and four requests, the longest that is followed.
  // The paths lie outside the archive, which works because the publication argument is left out
  // here.
  site.redirect("/r2", "/r3");
  site.redirect("/r3", "/r4");
  site.html("/r4", "ok");
  EXPECT_EQ(okpa::fetch_public(site.url("/r1")).first, "ok");
  // The end of the chain becomes a redirect itself, so the same start now needs a fourth hop. The
  // page at /r5 exists, so the refusal can only come from the count of redirects and not from a
  // page that is not found.
  site.redirect("/r4", "/r5");
  site.html("/r5", "never");
  EXPECT_EQ(refusal([&] { okpa::fetch_public(site.url("/r1")); }),
            "OKPA-palvelu ohjasi pyynnön liian monta kertaa uudelleen.");

  // A redirect to another host is refused before it is asked for.
  site.redirect("/out", "https://muu.test/tulosarkisto/x");
  // The count is taken just before the call. One more request afterwards is /out itself; a second
  // would mean that the foreign address had been asked for.
  const auto before = site.requested().size();
  EXPECT_EQ(refusal([&] { okpa::fetch_public(site.url("/out")); }), kOnlyFederation);
  EXPECT_EQ(site.requested().size(), before + 1);

  // A redirect to a page of the archive index when a publication is asked for.
  site.redirect("/tulosarkisto/etusivulle", "/kilpailut/tulosarkisto/");
  // The first address passes the publication rule and only its target breaks it, so the rule has
  // to be applied again to the address a redirect leads to.
  EXPECT_EQ(refusal([&] { okpa::fetch_public(site.url("/tulosarkisto/etusivulle"), true); }),
            "Valitse yksittäisen kilpailun tulossivu, ei tulosarkiston etusivua tai liitetiedostoa.");
}

TEST(OkpaFetchTest, PrivateAddressesLimitsAndFailures) {
  FederationSite site;
  site.html("/tulosarkisto/a", "x");
  const char* kNotPublic = "OKPA-palvelimen osoite ei ole julkinen verkko-osoite.";
  for (const std::vector<std::string>& addresses :
       {std::vector<std::string>{"10.0.0.7"}, {"8.8.8.8", "192.168.1.1"}, {"::ffff:127.0.0.1"}, {}}) {
    site.resolve_to("okpa.test", addresses);
    const auto before = site.requested().size();
    EXPECT_EQ(refusal([&] { okpa::fetch_public(site.url("/tulosarkisto/a")); }), kNotPublic);
    EXPECT_EQ(site.requested().size(), before);  // nothing was asked for
  }
  // Loopback is public only under the test policy.
  site.resolve_to("okpa.test", {"127.0.0.1"});
  {
    // Only resolve is set. With address_allowed left at its default the ordinary rule decides, and
    // the loopback address that the site's own environment permits is refused.
    okpa::FetchEnvironment strict;
    strict.resolve = [](const std::string&, std::uint16_t) { return std::vector<std::string>{"127.0.0.1"}; };
    okpa::set_fetch_environment(strict);
    EXPECT_EQ(refusal([&] { okpa::fetch_public(site.url("/tulosarkisto/a")); }), kNotPublic);
    // Puts the site's environment back in place of the strict one; without it the rest of the test
    // would be refused as not public before reaching the site.
    site.install();
  }

  // The declared length is refused at the header, before the body.
  site.html("/big", std::string(okpa::MAX_BYTES + 1, 'x'));
  // The body is one byte over MAX_BYTES, the smallest size that must be refused.
  EXPECT_EQ(refusal([&] { okpa::fetch_public(site.url("/big")); }), "OKPA-julkaisu ylittää 8 Mt:n kokorajan.");

  // One message serves a missing page, a redirect without a target and a refused connection, and
  // it tells the user that the competition was left unchanged.
  const char* kFailed =
      "OKPA-julkaisua ei saatu ladattua. Tarkista verkkoyhteys ja lähdelinkki; kilpailun tila ei muuttunut.";
  EXPECT_EQ(refusal([&] { okpa::fetch_public(site.url("/puuttuu")); }), kFailed);  // 404
  // A redirect whose target is empty leads nowhere. It must end as a failed download and not as a
  // request for the same page again.
  site.redirect("/nowhere", "");
  EXPECT_EQ(refusal([&] { okpa::fetch_public(site.url("/nowhere")); }), kFailed);
  site.resolve_to("okpa.test", {"127.0.0.1"});
  {
    // The pinned address refuses the connection: no other address is tried.
    okpa::FetchEnvironment env;
    env.port = 1;  // nothing listens there
    env.resolve = [](const std::string&, std::uint16_t) { return std::vector<std::string>{"127.0.0.1"}; };
    // Loopback has to be allowed here, or the refusal would be the one for addresses that are not
    // public and the connection would never be tried.
    env.address_allowed = [](const std::string&) { return true; };
    okpa::set_fetch_environment(env);
    EXPECT_EQ(refusal([&] { okpa::fetch_public(site.url("/tulosarkisto/a")); }), kFailed);
    site.install();
  }
}

// ---- the catalogue -----------------------------------------------------------------------------

std::string urlset(const std::vector<std::string>& locs) {
  // The addresses are put into the XML as they are, so callers must pass text without "&" or "<".
  std::string xml = "<?xml version=\"1.0\"?><urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">";
  for (const auto& loc : locs) xml += "<url><loc>" + loc + "</loc></url>";
  return xml + "</urlset>";
}

TEST(OkpaCatalogTest, BuildsSearchesAndPages) {
  FederationSite site;
  // The index names three sitemaps, but no page is set up for page-sitemap.xml. The catalogue has
  // to choose the us_portfolio ones by their address, the numbered second one included.
  site.html("/sitemap_index.xml",
            "<sitemapindex xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">"
            "<sitemap><loc>https://okpa.test/page-sitemap.xml</loc></sitemap>"
            "<sitemap><loc>https://okpa.test/us_portfolio-sitemap.xml</loc></sitemap>"
            "<sitemap><loc>https://okpa.test/us_portfolio-sitemap2.xml</loc></sitemap></sitemapindex>");
  std::vector<std::string> first;
  // Eighty-five entries make two full pages of 40 and a third of 5, so the paging checks below
  // meet a full page as well as a short last one.
  for (int i = 0; i < 85; ++i) first.push_back("https://okpa.test/tulosarkisto/kevatkisat-" + std::to_string(i) + "-2024/");
  first.push_back("https://okpa.test/wp-content/liite.pdf");  // not a publication: skipped
  site.html("/us_portfolio-sitemap.xml", urlset(first));
  site.html("/us_portfolio-sitemap2.xml",
            urlset({"https://www.okpa.test/tulosarkisto/%C3%A4%C3%A4nekosken-sm-2025/",
                    "https://okpa.test/tulosarkisto/vanhat-tulokset/", "https://okpa.test/tulosarkisto/ab12025/",
                    "https://okpa.test/tulosarkisto/kevatkisat-3-2024/"}));

  const Json all = okpa::search_catalog();
  // 85 from the first sitemap, without the PDF, and 4 from the second, of which kevatkisat-3-2024
  // is already known: 85 + 3 = 88.
  EXPECT_EQ(all["total"], 88);  // the repeated address counted once
  // The newest year comes first, and only one entry has 2025. Its label is the last part of the
  // path with the percent signs decoded (%C3%A4 is "ä") and the hyphens turned into spaces, while
  // the address keeps its encoded form and its www host.
  EXPECT_EQ(all["items"][0], (Json{{"url", "https://www.okpa.test/tulosarkisto/%C3%A4%C3%A4nekosken-sm-2025/"},
                                  {"label", "äänekosken sm 2025"},
                                  {"year", "2025"}}));
  // Each year is listed once, newest first. The two entries without a year add nothing to the
  // list.
  EXPECT_EQ(all["years"], (Json{"2025", "2024"}));
  EXPECT_EQ(all["items"].size(), 40u);
  EXPECT_EQ(all["source"], "https://okpa.test/kilpailut/tulosarkisto/");
  // Entries without a year come last; "ab12025" has no stand-alone year.
  const Json last = okpa::search_catalog("", "", 3);
  // The third page holds entries 81 to 88 of 88, so the two without a year are its last two. In
  // "ab12025" the digits 2025 follow another digit, so they are part of a longer number and not a
  // year.
  EXPECT_EQ(last["items"].back()["label"], "ab12025");
  EXPECT_EQ(last["items"][last["items"].size() - 2]["label"], "vanhat tulokset");

  // The query is in capitals and has "Ä" where the addresses have "a", so it matches only if both
  // sides are folded. Page 2 holds entries 41 to 80 of 85 and five are left, hence has_more.
  const Json page2 = okpa::search_catalog("2024", "KEVÄTKISAT", 2);
  EXPECT_EQ(page2["total"], 85);
  EXPECT_EQ(page2["items"].size(), 40u);
  EXPECT_TRUE(page2["has_more"].get<bool>());
  // Entries 81 to 85 fill only part of the third page, so nothing follows it.
  EXPECT_FALSE(okpa::search_catalog("2024", "", 3)["has_more"].get<bool>());
  // The folding works the other way too: a query in plain letters finds the label "äänekosken sm
  // 2025".
  EXPECT_EQ(okpa::search_catalog("", "aanekosken sm")["total"], 1);

  // The cache answers later searches without fetching.
  const auto asked = site.requested().size();
  // The answer is ignored, since only the count of requests matters here. A filter that had not
  // been used before must still be served from the catalogue already read.
  okpa::search_catalog("2025");
  EXPECT_EQ(site.requested().size(), asked);

  // "99" fails for its length. "2150" below has four digits and fails for its range, with the same
  // message.
  EXPECT_EQ(refusal([] { okpa::search_catalog("99"); }), "Valitse nelinumeroinen vuosiluku.");
  EXPECT_EQ(refusal([] { okpa::search_catalog("2150"); }), "Valitse nelinumeroinen vuosiluku.");
  EXPECT_EQ(refusal([] { okpa::search_catalog("", "", 201); }), "Hakuehto tai sivunumero ei kelpaa.");
  EXPECT_EQ(refusal([] { okpa::search_catalog("", std::string(121, 'a')); }), "Hakuehto tai sivunumero ei kelpaa.");
}

TEST(OkpaCatalogTest, UnknownDirectoryFailsAndKeepsNothing) {
  FederationSite site;
  // The index is readable but names no us_portfolio sitemap, so there is no competition directory
  // to follow.
  site.html("/sitemap_index.xml", urlset({"https://okpa.test/page-sitemap.xml"}));
  EXPECT_EQ(refusal([] { okpa::search_catalog(); }),
            "OKPA:n kilpailuhakemistoa ei tunnistettu. Voit tuoda kilpailun suoran tuloslinkin avulla.");
  // The second search gives a different refusal, which proves that it fetched the index again. Had
  // the first failure been kept as an empty catalogue, this search would have answered from it.
  site.html("/sitemap_index.xml", "<!DOCTYPE x><x/>");
  EXPECT_EQ(refusal([] { okpa::search_catalog(); }), "OKPA:n hakemiston rakenne ei ole turvallinen.");
}

// A site that takes 25 s for each answer: each fetch has its own deadline
// and the catalogue's index and sitemaps one in all.
TEST(OkpaCatalogTest, TheCatalogueHasAWholeDeadline) {
  util::ScopedEnv host("RAKTO_OKPA_WEB_HOST", "okpa.test");
  // Time moves only when the test advances it, so 75 seconds of slow answers take no real time.
  auto clock = std::make_shared<util::ManualClock>();
  util::set_clock(clock);
  struct SlowSite : util::HttpClient {
    // Not owned: it points into the shared clock of the test, and has to be set before the first
    // send, which uses it without looking.
    util::ManualClock* clock = nullptr;
    std::vector<std::chrono::milliseconds> deadlines;
    util::HttpResponse send(const util::HttpRequest& request) override {
      // A request without a deadline is recorded as zero, so a fetch that forgot to set one fails
      // the comparison at the end.
      deadlines.push_back(request.total_timeout.value_or(std::chrono::milliseconds(0)));
      // The answer comes back complete even when its 25 seconds exceed the deadline given.
      // Noticing that the time is up is left to the caller.
      clock->advance(std::chrono::seconds(25));
      util::HttpResponse response;
      response.status = 200;
      // The index is built with urlset as well, which works because addresses are read from any
      // loc, whatever the root element is called.
      response.body = request.url.find("sitemap_index") != std::string::npos
                          ? urlset({"https://okpa.test/us_portfolio-sitemap.xml", "https://okpa.test/us_portfolio-sitemap2.xml",
                                    "https://okpa.test/us_portfolio-sitemap3.xml"})
                          : urlset({"https://okpa.test/tulosarkisto/sm-2025/"});
      return response;
    }
  } site;
  site.clock = clock.get();
  okpa::FetchEnvironment env;
  // The environment keeps a plain pointer to a local object, so it has to be replaced before this
  // test returns.
  env.client = &site;
  // The address is never connected to, since the client above answers by itself, but the fetch
  // still needs one that resolves and is allowed.
  env.resolve = [](const std::string&, std::uint16_t) { return std::vector<std::string>{"192.0.2.1"}; };
  env.address_allowed = [](const std::string&) { return true; };
  okpa::set_fetch_environment(env);
  EXPECT_EQ(refusal([] { okpa::search_catalog(); }), "OKPA-palvelun vastaus aikakatkaistiin. Yritä myöhemmin uudelleen.");
  // 45 s a fetch, 60 s in all: the second sitemap gets what is left, the third none.
  EXPECT_EQ(site.deadlines, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(45), std::chrono::seconds(35),
                                                                     std::chrono::seconds(10)}));
  // Environment and clock are shared by the whole process. Left in place, the first would point at
  // a destroyed client and the second would hold time still for later tests.
  okpa::set_fetch_environment({});
  util::set_clock(nullptr);
}

// ---- publication tables ------------------------------------------------------------------------

const std::string kPageUrl = "https://okpa.test/tulosarkisto/sm-2025/";

// The section the reading tests share. The first table has 14 columns, a group header over three
// squats, a separate header for each bench attempt and only one column for the deadlift, and among
// its rows a "Miehet" divider, a repeated header and an unfilled form row. The second names its
// lift only in the paragraph above it, the third has no results, and the table inside the script
// is text and must not be counted.
const std::string kSection = R"(
<h2>Naiset klassinen</h2>
<table>
<tr><th>Sij.</th><th>Nimi/SV</th><th>Seura</th><th>Sarja</th><th>Paino</th><th colspan="3">JK</th>
    <th>PP1</th><th>PP2</th><th>PP3</th><th>MN</th><th>Yht</th><th>IPF GL</th></tr>
<tr><td>1.</td><td>Aino Esimerkki / 85</td><td>Voimaseura</td><td>-63</td><td>62,1</td><td>100</td>
    <td><s>110</s></td><td>-110</td><td>60</td><td>X</td><td></td><td>150</td><td>310</td><td>80,12</td></tr>
<tr><td>DSQ</td><td>Bea Testi</td><td>Seura B</td><td></td><td>61</td><td>90</td><td>95</td><td>100</td>
    <td><span class="hylatty">50</span></td><td>50</td><td>55</td><td>0</td><td>0</td><td></td></tr>
<tr><td colspan="14">Miehet</td></tr>
<tr><td>Sij.</td><td>Cee Rivi</td><td>X</td><td>-83</td><td>80</td><td></td><td></td><td></td><td></td><td></td><td></td><td></td><td>1</td><td></td></tr>
<tr><td>2</td><td>Etunimi Sukunimi</td><td>X</td><td>-83</td><td>80</td><td></td><td></td><td></td><td></td><td></td><td></td><td></td><td>1</td><td></td></tr>
<tr><td>3</td><td>Dan Mies</td><td>Y</td><td>-83</td><td>82</td><td>200</td><td>210</td><td>220</td><td>150</td><td>155</td><td>160</td><td>250</td><td>630</td><td>90</td></tr>
</table>
<p>Penkkipunnerrus</p>
<table><tr><th>Nimi</th><th>M/N</th><th>Paino</th><th>1</th><th>2</th><th>3</th><th>Tulos</th></tr>
<tr><td>Eero Penkki</td><td>MKV</td><td>93</td><td>150</td><td>-160</td><td>160</td><td>160</td></tr></table>
<table><tr><td>Tuomarit</td><td>A</td></tr><tr><td>Jury</td><td>B</td></tr></table>
<p><a href="/wp-content/uploads/tulokset.pdf">PDF-tulokset</a> <a href="https://muu.test/x.pdf">muu</a></p>
<script>document.write('<table><tr><td>x</td></tr></table>')</script>
)";

// A publication in windows-1252, said by its answer alone, reads as the
// same publication in UTF-8.
TEST(OkpaPublicationTest, APublicationInWindows1252ReadsAsItShows) {
  util::ScopedEnv host("RAKTO_OKPA_WEB_HOST", "okpa.test");
  const std::string page = publication("Voimanoston SM 3.-4.5.2025 Jyväskylä", kSection);
  const Json utf8 = okpa::parse_publication(page, kPageUrl);
  const Json latin =
      okpa::parse_publication(test_support::windows_1252_bytes(page), kPageUrl, "text/html; charset=windows-1252");
  // The "ä" is a single byte in windows-1252 and not valid UTF-8 on its own, so the name comes out
  // right only if the charset of the answer is used. The section itself is plain ASCII and would
  // not show the difference.
  EXPECT_EQ(latin["competition_info"]["name"], "Voimanoston SM 3.-4.5.2025 Jyväskylä");
  EXPECT_EQ(latin["competition_info"]["okpa_source"]["results"], utf8["competition_info"]["okpa_source"]["results"]);
}

TEST(OkpaPublicationTest, ReadsResultRowsAsPublished) {
  util::ScopedEnv host("RAKTO_OKPA_WEB_HOST", "okpa.test");
  // The style sheet strikes out .hylatty through a selector list and in capitals, so the class in
  // Bea's row means a failed lift only if the page's own styles are read.
  const std::string page = publication("Voimanoston SM 3.-4.5.2025 Tampere", kSection,
                                       "<style>.x{color:red} td .hylatty, .other { text-decoration: LINE-THROUGH }</style>");
  const Json archive = okpa::parse_publication(page, kPageUrl);
  const Json& info = archive["competition_info"];
  EXPECT_EQ(info["name"], "Voimanoston SM 3.-4.5.2025 Tampere");
  // The title gives a range, "3.-4.5.2025". The first day takes its month and year from the end of
  // the range.
  EXPECT_EQ(info["date"], "2025-05-03");
  const Json& source = info["okpa_source"];
  const Json& rows = source["results"];
  // Stops the test here if the count is wrong, because the rows are indexed below without a bounds
  // check.
  ASSERT_EQ(rows.size(), 4u);

  const Json& aino = rows[0];
  // The id is made of the table's number and the row's, both from 1 with the header row counted,
  // so the first athlete of the first table is 1-2.
  EXPECT_EQ(aino["id"], "okpa-1-2");
  EXPECT_EQ(aino["name"], "Aino Esimerkki");
  EXPECT_EQ(aino["original_name"], "Aino Esimerkki / 85");
  EXPECT_EQ(aino["birth_year_text"], "85");  // never completed
  EXPECT_EQ(aino["category"], "-63");
  // Figures stay text exactly as published, with the decimal comma.
  EXPECT_EQ(aino["body_weight"], "62,1");
  EXPECT_EQ(aino["total"], "310");
  EXPECT_EQ(aino["points"], "80,12");
  EXPECT_EQ(aino["points_label"], "IPF GL");
  // Neither gender nor equipment has a column in this table; both come from the heading "Naiset
  // klassinen" above it.
  EXPECT_EQ(aino["gender"], "female");
  EXPECT_EQ(aino["equipment"], "classic");
  EXPECT_EQ(aino["section"], "Naiset klassinen");
  // Only the deadlift has a best result, from the single MN column. The best squat and bench are
  // not worked out from the attempts, because the table does not state them.
  EXPECT_EQ(aino["best"], (Json{{"deadlift", "150"}}));
  // A bare number is "unmarked" and not a good lift, since the page does not say that it was
  // passed. Strike-through and a minus sign both mean no lift, and the minus stays in the text.
  EXPECT_EQ(aino["attempts"]["squat"], (Json{{{"text", "100"}, {"status", "unmarked"}},
                                             {{"text", "110"}, {"status", "no_lift"}},
                                             {{"text", "-110"}, {"status", "no_lift"}}}));
  EXPECT_EQ(aino["attempts"]["bench"][1]["status"], "missing");  // X
  EXPECT_EQ(aino["attempts"]["bench"][2]["status"], "missing");  // empty

  const Json& bea = rows[1];
  EXPECT_EQ(bea["place"], "DSQ");
  EXPECT_EQ(bea["category"], "-63");  // carried from the row above
  EXPECT_EQ(bea["attempts"]["bench"][0]["status"], "no_lift");  // a struck-out class

  // "Sij." as a place and the form placeholder are passed over; "Miehet" set the gender.
  const Json& dan = rows[2];
  EXPECT_EQ(dan["name"], "Dan Mies");
  // Rows passed over still count: header, Aino, Bea, the divider, the repeated header and the
  // placeholder come before, so Dan is on row 7.
  EXPECT_EQ(dan["source_row"], 7);
  // The divider row changes gender and section for the rows after it, replacing what the heading
  // above the table had set.
  EXPECT_EQ(dan["gender"], "male");
  EXPECT_EQ(dan["section"], "Miehet");

  const Json& eero = rows[3];
  EXPECT_EQ(eero["id"], "okpa-2-2");
  EXPECT_EQ(eero["gender"], "male");
  EXPECT_EQ(eero["equipment"], "classic");  // MKV
  // The attempt columns are headed just 1, 2 and 3 and the result "Tulos", so the lift can only
  // come from the paragraph "Penkkipunnerrus" before the table.
  EXPECT_EQ(eero["best"], (Json{{"bench", "160"}}));
  EXPECT_EQ(eero["attempts"]["bench"][1]["status"], "no_lift");

  // The relative link is completed with the site's address, and the link to another host is left
  // out.
  EXPECT_EQ(source["attachments"],
            (Json{{{"url", "https://okpa.test/wp-content/uploads/tulokset.pdf"}, {"label", "PDF-tulokset"}}}));
  EXPECT_EQ(source["tables"].size(), 3u);
  // Headings add up along the page: the second table keeps the earlier one and adds its own.
  EXPECT_EQ(source["tables"][1]["headings"], (Json{"Naiset klassinen", "Penkkipunnerrus"}));
  // ordered_json compares objects with the order of their keys, so the expected cell is built in
  // the order the reader writes it.
  Json jk_header = Json::object();
  jk_header["text"] = "JK";
  jk_header["parts"] = Json::array({Json{{"text", "JK"}, {"strike", false}}});
  jk_header["colspan"] = 3;
  jk_header["rowspan"] = 1;
  // Source tables keep cells as they were written: JK is one cell with a colspan of 3 and is not
  // spread over three.
  EXPECT_EQ(source["tables"][0]["rows"][0][5], jk_header);
  EXPECT_FALSE(source["source_only"].get<bool>());
  EXPECT_EQ(source["format"], "okpa_html_v1");
  // The order is fixed: the general note, then notes on single tables, then the one on
  // attachments. No warning about missing equipment appears here.
  EXPECT_EQ(source["warnings"],
            (Json{"Alkuperäiset tulokset ja pisteet säilytetään. Tuonti ei vahvista ennätyksiä eikä muodosta "
                  "yksittäisiä tuomarivaloja. Kahden numeron syntymävuotta ei täydennetä arvauksella.",
                  "Taulukosta 3 ei tunnistettu tulosrivejä. Se säilytetään kokonaan lähdetaulukkona.",
                  "Julkaisu sisältää myös liitelinkkejä. Liitteiden sisältöä ei yhdistetä automaattisesti "
                  "tulostaulukkoon."}));
  EXPECT_EQ(archive["warnings"], source["warnings"]);
  // The published name is not split, because the page does not say which part is the surname; the
  // whole goes into first_name.
  EXPECT_EQ(archive["competitors"][0], (Json{{"id", "okpa-1-2"}, {"first_name", "Aino Esimerkki"}, {"last_name", ""}}));
  EXPECT_EQ(archive["categories"], Json::object());
  EXPECT_EQ(archive["competition_flow"], (Json{{"competition_phase", "finished"}}));
}

// Cells inside a wrapper the parser keeps in a row are the row's cells, a
// form's too, and rows inside a form the row's table's.
TEST(OkpaPublicationTest, WrappedCellsAreTheRowsCells) {
  util::ScopedEnv host("RAKTO_OKPA_WEB_HOST", "okpa.test");
  const std::string head = "<style>td .hylatty { text-decoration: line-through }</style>";
  const auto read = [&](const std::string& section) {
    Json archive = okpa::parse_publication(publication("Voimanoston SM 3.-4.5.2025 Tampere", section, head), kPageUrl);
    Json& source = archive["competition_info"]["okpa_source"];
    // The digest follows the bytes of the page and the time follows the clock, so both differ
    // between equal readings. Everything else has to match.
    source.erase("sha256");
    source.erase("fetched_at");
    return archive;
  };
  const Json plain = read(kSection);
  // Guards the comparisons below, which would also hold between two readings that both found
  // nothing.
  ASSERT_EQ(plain["competition_info"]["okpa_source"]["results"].size(), 4u);
  for (const auto& wrappers : test_support::row_wrappers()) {
    EXPECT_EQ(read(test_support::wrap_row_cells(kSection, wrappers)), plain) << test_support::wrapper_name(wrappers);
  }
  // A form around the rows, or around the whole section: a browser shows
  // what a form holds, and keeps the rows in their table.
  std::string rows_in_form = kSection;
  rows_in_form.replace(rows_in_form.find("<table>"), 7, "<table><form>");
  rows_in_form.replace(rows_in_form.rfind("</table>"), 8, "</form></table>");
  EXPECT_EQ(read(rows_in_form), plain);
  // A form around the whole page, with a hidden field at its start, as ASP.NET pages have. Neither
  // may change what is read.
  EXPECT_EQ(read("<form id=\"aspnetForm\"><input type=hidden name=__VIEWSTATE value=\"dDw=\">" + kSection + "</form>"),
            plain);
}

TEST(OkpaPublicationTest, HeadersSpansAndRefusals) {
  util::ScopedEnv host("RAKTO_OKPA_WEB_HOST", "okpa.test");
  auto parse = [](const std::string& section, const std::string& title = "Kisat 1.2.2024") {
    return okpa::parse_publication(publication(title, section), kPageUrl);
  };
  // JK1..JK3 columns and a rowspan carried down.
  const Json numbered = parse(
      "<table><tr><th>Nimi</th><th>Sarja</th><th>JK1</th><th>JK2</th><th>JK3</th><th>JK</th><th>Yht</th></tr>"
      "<tr><td>Aa Bee</td><td rowspan=\"2\">-74</td><td>1</td><td>2</td><td>3</td><td>3</td><td>3</td></tr>"
      "<tr><td>Cee Dee</td><td>4</td><td>5</td><td>6</td><td>6</td><td>6</td></tr></table>");
  const Json& rows = numbered["competition_info"]["okpa_source"]["results"];
  ASSERT_EQ(rows.size(), 2u);
  // The rowspan fills the Sarja column of the second row, which has only six cells for seven
  // columns. Without it "4" would be read as the category and each attempt would move one column
  // to the left.
  EXPECT_EQ(rows[1]["category"], "-74");
  EXPECT_EQ(rows[1]["attempts"]["squat"][2]["text"], "6");
  // Beside JK1 to JK3 a plain JK column is the best squat, whereas in the shared section JK heads
  // the attempts themselves.
  EXPECT_EQ(rows[1]["best"]["squat"], "6");
  // No equipment is stated anywhere, so the field stays empty and a warning tells of it; nothing
  // is assumed.
  EXPECT_EQ(rows[1]["equipment"], "");
  EXPECT_EQ(numbered["warnings"][1],
            "Osasta rivejä puuttuu yksiselitteinen varustemuoto. Puuttuva tieto jätetään avoimeksi.");
  EXPECT_EQ(numbered["competition_info"]["date"], "2024-02-01");
  // February has no 31st day. The date is left empty, and the publication is still read.
  EXPECT_EQ(parse("<table><tr><td>x</td></tr></table>", "Kisat 31.2.2024")["competition_info"]["date"], "");

  // Tables without result rows are kept as source tables only.
  const Json only = parse("<table><tr><td>Tuomarit</td><td>A</td></tr></table>");
  EXPECT_TRUE(only["competition_info"]["okpa_source"]["source_only"].get<bool>());
  EXPECT_EQ(only["competitors"], Json::array());

  EXPECT_EQ(refusal([&] { parse("<p>Vain liite</p>"); }),
            "Julkaisussa ei ole luettavia HTML-tulostaulukoita. PDF-, kuva- ja Excel-liitteitä ei tässä tuonnissa "
            "tulkita; avaa alkuperäinen julkaisu.");
  // Calls the reader directly, because publication would wrap the section in a complete page.
  EXPECT_EQ(refusal([&] { okpa::parse_publication("<h1>x</h1><div class=\"post_content\"></div>", kPageUrl); }),
            "OKPA:n tulosjulkaisun rakennetta ei tunnistettu. Arkistoon ei tallennettu mitään.");
  EXPECT_EQ(refusal([&] { parse("<table><tr><td>x</td></tr></table>", std::string(1001, 'a')); }),
            "Tulosjulkaisun otsikko ei kelpaa.");
  EXPECT_EQ(refusal([&] { parse("<table><tr><td colspan=\"65\">x</td></tr></table>"); }),
            "Lähdetaulukon yhdistetyt solut ylittävät tuonnin rajat.");
  // A span has to be a whole number in full. Reading "2x" as 2 would let a malformed table
  // through.
  EXPECT_EQ(refusal([&] { parse("<table><tr><td rowspan=\"2x\">x</td></tr></table>"); }),
            "Lähdetaulukon yhdistetyt solut ylittävät tuonnin rajat.");
  // Accepted, to show that spans alone are no fault: "a" holds column 1 of rows 1 and 2, so "c"
  // takes columns 2 and 3 and "d" column 4. Nothing overlaps, and rows may differ in width.
  EXPECT_EQ(refusal([&] {
              parse("<table><tr><td rowspan=\"2\">a</td><td>b</td></tr><tr><td colspan=\"2\">c</td><td>d</td></tr>"
                    "<tr><td>e</td><td colspan=\"2\">f</td></tr></table>");
            }),
            "(no refusal)");
  // Here "b" holds column 2 of the second row, while "c" starts in the free column 1 and needs
  // two. The clash is refused, since either cell would hide the other.
  EXPECT_EQ(refusal([&] {
              parse("<table><tr><td>a</td><td rowspan=\"2\">b</td></tr><tr><td colspan=\"2\">c</td></tr></table>");
            }),
            "Lähdetaulukossa on päällekkäisiä yhdistettyjä soluja.");
  // Each span is within the limit for one cell, but together they make 60 + 5 = 65 columns.
  EXPECT_EQ(refusal([&] { parse("<table><tr><td colspan=\"60\">a</td><td colspan=\"5\">b</td></tr></table>"); }),
            "Lähdetaulukko on liian leveä.");
  EXPECT_EQ(refusal([&] { parse("<table><tr><td>" + std::string(8001, 'a') + "</td></tr></table>"); }),
            "Lähdetaulukon yksittäinen solu on liian pitkä.");
  std::string many;
  for (int i = 0; i < 101; ++i) many += "<table><tr><td>x</td></tr></table>";
  EXPECT_EQ(refusal([&] { parse(many); }), "Julkaisu sisältää liian paljon taulukkotietoa.");
  EXPECT_EQ(refusal([&] { okpa::parse_publication("", kPageUrl); }),
            "OKPA-julkaisu puuttuu tai ylittää 8 Mt:n kokorajan.");
  // A page nested past the reader's bounds is no publication of the site.
  std::string deep;
  // 600,000 tags of three bytes are 1.8 million bytes, well below the size limit, so it is the
  // depth that is refused and not the size.
  for (int i = 0; i < 600'000; ++i) deep += "<b>";
  EXPECT_EQ(refusal([&] { parse(deep); }),
            "OKPA:n tulosjulkaisun rakennetta ei tunnistettu. Arkistoon ei tallennettu mitään.");
}

// A heading of a megabyte before a hundred tables: held once and kept only as
// far as a cell is, and the hundred and first table refused before anything
// is kept for it. A copy per table would pass the bound at once.
TEST(OkpaPublicationTest, ALargeHeadingBeforeManyTablesIsReadOnce) {
  util::ScopedEnv host("RAKTO_OKPA_WEB_HOST", "okpa.test");
  std::string section = "<h2>Naiset " + std::string(1'000'000, 'x') + "</h2>";
  for (int i = 0; i < 100; ++i) section += "<table><tr><td>Tuomarit</td><td>A</td></tr></table>";
  // "Naiset " is 7 characters, and with 7993 more the heading is cut at 8000, with an ellipsis to
  // show the cut.
  const std::string cut = "Naiset " + std::string(7993, 'x') + "\u2026";
  // 64 MiB has room for the page and its parsed form, but a hundred copies of a heading of a
  // million bytes would need about 100 MB. The section is built before the limit starts.
  core_test::AddressSpaceBudget budget(64 << 20);
  const Json archive = okpa::parse_publication(publication("Kisat 1.2.2024", section), kPageUrl);
  const Json& source = archive["competition_info"]["okpa_source"];
  // Exactly a hundred tables are still accepted. The test stops here if the count differs, as the
  // last one is indexed next.
  ASSERT_EQ(source["tables"].size(), 100u);
  EXPECT_EQ(source["tables"][99]["headings"], Json::array({cut}));
  // The heading stands before a hundred tables but is noted once.
  EXPECT_EQ(source["notes"], Json::array({cut}));
  // One table more is refused for its count, still within the same memory limit.
  EXPECT_EQ(refusal([&] {
              okpa::parse_publication(
                  publication("Kisat 1.2.2024", section + "<table><tr><td>x</td></tr></table>"), kPageUrl);
            }),
            "Julkaisu sisältää liian paljon taulukkotietoa.");
}

}  // namespace reference_okpa_archive_test
