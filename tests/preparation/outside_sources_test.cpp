// The event log routes and the routes to the outside sources (club register,
// calendar, licence service) against loopback stand-ins for those services.
#include <gtest/gtest.h>

#include <vips/vips.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/store/event_journal.hpp"
#include "core/store/state_file.hpp"
#include "meet_setup_test_support.hpp"
#include "reference/club_registry.hpp"
#include "reference/event_calendar.hpp"
#include "registrations_test_support.hpp"
#include "support/bounded_wait.hpp"
#include "support/profile_media_test_support.hpp"
#include "support/trickling_site.hpp"
#include "util/settings.hpp"
#include "util/time.hpp"

namespace preparation_outside_sources_test {

using meet_setup_test::FakeOutside;
using meet_setup_test::Json;
using meet_setup_test::SetupServer;
namespace fs = std::filesystem;

// An object without an "error" key gives an empty string, so a missing message fails the
// comparison instead of throwing. A body that is not a JSON object still throws, because value()
// works only on objects.
std::string error_of(const web::testing::ClientResponse& response) {
  return response.json().value("error", std::string());
}

// ---- event log ---------------------------------------------------------------------

TEST(AuditLogTest, ListNewestFirstExportFormatsAndRoles) {
  // The outside services are built first and handed to the server. Locals are destroyed in reverse
  // order, so the server is gone before the services it refers to. The other tests keep the same
  // order.
  FakeOutside outside;
  SetupServer server(outside);
  // The semicolon and the quotes in the summary are the characters a CSV field has to be quoted
  // for, and the key and value in the details carry letters outside ASCII. The exports below are
  // checked on this row.
  core::append_competition_audit_event("test_event", "Ensimmäinen; \"lainattu\"",
                                       core::AuditEventOptions{Json{{"kenttä", "ä"}}, Json(nullptr), "officials", ""});
  core::append_competition_audit_event("other_event", "Toinen");

  // A limit that is not a number does not fail the request: the answer is still 200 with rows.
  auto list = server.call("GET", "/api/competition_audit?limit=abc", nullptr, "secretary");
  ASSERT_EQ(list.status, 200);
  const auto answer = list.json();
  // The count is that of the rows returned, not of the rows in the journal; the limit check at the
  // end of this test gets 2 out of six matching rows.
  EXPECT_EQ(answer["count"], answer["items"].size());
  EXPECT_EQ(answer["journal_file"], core::competition_audit_file().string());
  // This has to stop the test, since indexing a const JSON array past its end is undefined. It
  // asks for at least two rows, so further events in the journal do no harm.
  ASSERT_GE(answer["items"].size(), 2u);
  EXPECT_EQ(answer["items"][0]["event_type"], "other_event");
  EXPECT_EQ(answer["items"][1]["event_type"], "test_event");
  // %20 decodes to a space on both sides of the type, so a count of 1 shows that the filter trims
  // its value before comparing.
  auto filtered = server.call("GET", "/api/competition_audit?event_type=%20test_event%20&limit=50", nullptr, "judge_admin");
  EXPECT_EQ(filtered.json()["count"], 1);

  auto refused = server.call("GET", "/api/competition_audit/export?format=xml", nullptr, "developer");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(error_of(refused), "Tuettu muoto on json, csv, tsv tai txt.");
  EXPECT_EQ(server.call("GET", "/api/competition_audit", nullptr, "weighin").status, 403);

  // The download names are built from the stem of the state file, so the expected names are
  // derived from it as well and not written out.
  const std::string stem = core::get_state_file().stem().string();
  // The format arrives as " CSV " and is accepted, so it is trimmed and compared without regard to
  // case.
  auto csv = server.call("GET", "/api/competition_audit/export?format=%20CSV%20", nullptr, "executive");
  ASSERT_EQ(csv.status, 200);
  EXPECT_EQ(csv.header("Content-Disposition").value_or(""), "attachment; filename=\"" + stem + "-kilpailuloki.csv\"");
  EXPECT_EQ(csv.header("Content-Type").value_or("").rfind("text/csv", 0), 0u);
  // The byte order mark stands in a literal of its own because a hex escape takes in every hex
  // digit that follows: joined to "aika", the last escape would read \xBFa and not compile as a
  // byte.
  EXPECT_EQ(csv.body.rfind("\xEF\xBB\xBF" "aika;tyyppi;yhteenveto;käyttäjä;rooli;tiedot\n", 0), 0u) << csv.body;
  // The summary holds the separator and quotes, so the field is wrapped and each inner quote
  // doubled: "lainattu" becomes ""lainattu"". The user and role columns need no quoting and stay
  // bare. The search starts at the separator before the summary, which leaves out the time column,
  // as that differs on each run.
  EXPECT_NE(csv.body.find(";\"Ensimmäinen; \"\"lainattu\"\"\";RAKTO-järjestelmä;system;\"{\"\"kenttä\"\": \"\"ä\"\"}\"\n"),
            std::string::npos)
      << csv.body;
  EXPECT_EQ(csv.body.back(), '\n');

  auto tsv = server.call("GET", "/api/competition_audit/export?format=tsv");
  EXPECT_EQ(tsv.body.rfind("\xEF\xBB\xBF" "aika\ttyyppi\tyhteenveto\tkäyttäjä\trooli\ttiedot\n", 0), 0u);

  auto txt = server.call("GET", "/api/competition_audit/export?format=txt");
  // The text export ends without a newline, unlike the CSV above. Its fields are parted by tabs
  // and keep their quotes as they are, which the next check relies on.
  EXPECT_NE(txt.body.back(), '\n');
  EXPECT_NE(txt.body.find("\ttest_event\tEnsimmäinen; \"lainattu\"\t{\"kenttä\": \"ä\"}"), std::string::npos);

  auto json = server.call("GET", "/api/competition_audit/export");
  EXPECT_EQ(json.header("Content-Disposition").value_or(""), "attachment; filename=\"" + stem + "-kilpailuloki.json\"");
  const auto rows = json.json();
  EXPECT_EQ(rows.back()["event_type"], "other_event");  // oldest first
  // A newline followed by two spaces and a brace shows that the array is written indented, with
  // each row starting on its own line.
  EXPECT_NE(json.body.find("\n  {"), std::string::npos);
  EXPECT_NE(json.body.find("Ensimmäinen"), std::string::npos);  // UTF-8, not escaped

  // The type is filtered before the limit: its newest rows are found behind
  // any number of newer events of other types.
  for (int i = 0; i < 5; ++i) core::append_competition_audit_event("other_event", "Myöhempi");
  // Six newer rows of the other type now lie in front of the wanted one: one from the start and
  // five from the loop. Were the limit of 2 applied first, the window would hold only those and
  // the count would be 0.
  auto behind = server.call("GET", "/api/competition_audit?event_type=test_event&limit=2", nullptr, "secretary");
  ASSERT_EQ(behind.json()["count"], 1);
  EXPECT_EQ(behind.json()["items"][0]["summary"], "Ensimmäinen; \"lainattu\"");
  EXPECT_EQ(server.call("GET", "/api/competition_audit?event_type=other_event&limit=2", nullptr, "secretary")
                .json()["count"],
            2);
}

// ---- licence service ------------------------------------------------------------------

Json licence_row(const std::string& user_id, const std::string& sport_id, const std::string& first,
                 const std::string& last, const std::string& birth, const std::string& antidoping) {
  // The birth date goes in as plain text, so callers can give a full date or only a year.
  // Json::array is spelled out for the one-element list, because braces around a single JSON value
  // may be taken as that value itself and not as an array.
  return Json{{"user", Json{{"id", user_id},
                            {"sportId", sport_id},
                            {"firstName", first},
                            {"lastName", last},
                            {"birthDate", birth},
                            {"sportParameters", Json::array({Json{{"name", "Antidoping agreement"},
                                                                  {"value", antidoping}}})}}},
              {"licence", Json{{"name", "Kilpailulisenssi"}}}};
}

// Fills in the competition settings without which a sync is refused with 400, as the status test
// shows. The lock is taken because request handlers work on the same state, and it is released on
// return, before the caller sends a request.
void set_ids() {
  std::lock_guard lock(core::STATE_IO_LOCK);
  auto& info = core::state().COMPETITION_INFO;
  info["suomisport_sports_federation_id"] = "11";
  info["suomisport_licence_period_id"] = "22";
  info["suomisport_sport_id"] = "33";
}

// Checks the status answer and the refusal of a sync whose settings are incomplete. No federation,
// period or sport id is set here, so ready_for_sync has to be false even though the client secret
// is configured.
TEST(SuomisportRoutesTest, StatusHidesTheSecretAndSyncNeedsSettings) {
  FakeOutside outside;
  SetupServer server(outside);
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    // Addresses in the competition data are never used for the credentials.
    core::state().COMPETITION_INFO["suomisport_token_url"] = "https://elsewhere.example/token";
  }
  auto status = server.call("GET", "/api/suomisport/status", nullptr, "executive");
  ASSERT_EQ(status.status, 200);
  // The search runs over the raw body and not over one field, so the secret would be found under
  // whatever key it appeared.
  EXPECT_EQ(status.body.find("very-secret-value"), std::string::npos);
  const auto s = status.json();
  EXPECT_EQ(s["client_secret_configured"], true);
  // The address reported is the loopback one, although another was just planted in the competition
  // data.
  EXPECT_EQ(s["token_url"], outside.base() + "/oauth2/token");
  EXPECT_EQ(s["ready_for_sync"], false);
  EXPECT_EQ(s["last_sync_summary"], nlohmann::json::object());
  EXPECT_EQ(server.call("GET", "/api/suomisport/status", nullptr, "secretary").status, 403);

  auto not_ready = server.call("POST", "/api/suomisport/sync_current_competition");
  EXPECT_EQ(not_ready.status, 400);
  EXPECT_EQ(error_of(not_ready), "Suomisport-synkkaa varten puuttuu asetuksia tai ymparistomuuttujia.");
  EXPECT_EQ(not_ready.json()["status"]["ready_for_sync"], false);
  // Nothing was asked of the outside services, not even a token: the settings are checked before
  // the first request goes out.
  EXPECT_TRUE(outside.seen().empty());
}

// Three syncs run in turn against one server: one that fails, one that is applied and one whose
// competition is replaced half-way. The order matters, as the second leaves a sync time behind
// that the last check must no longer find.
TEST(SuomisportRoutesTest, FailureSuccessAndACompetitionReplacedDuringTheFetch) {
  FakeOutside outside;
  SetupServer server(outside);
  set_ids();
  // Only the first of these two has a licence row in the successful sync. "Ääkkönen" born 1990
  // must match the row "Aakkonen" with 1990-03-02, so names are compared with the dots folded away
  // and only the year of the date counts.
  entries_test::put_registration("r1", {{"first_name", "Aino"}, {"last_name", "Ääkkönen"}, {"birth_year", 1990}});
  entries_test::put_registration("r2", {{"first_name", "Eero"}, {"last_name", "Esimerkki"}, {"birth_year", 1985}});

  outside.on_licences([](web::Request&) { return web::Response::json(Json{{"error", "down"}}, 503); });
  auto failed = server.call("POST", "/api/suomisport/sync_current_competition");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(error_of(failed).rfind("Suomisport-haku epaonnistui: ", 0), 0u) << failed.body;
  // The error text carries details of the failed fetch, so the secret is looked for here too.
  EXPECT_EQ(failed.body.find("very-secret-value"), std::string::npos);

  outside.on_licences([](web::Request& request) {
    return web::Response::json(Json::array({licence_row("u1", "s1", "Aino", "Aakkonen", "1990-03-02", "Kyllä")}));
  });
  auto ok = server.call("POST", "/api/suomisport/sync_current_competition");
  ASSERT_EQ(ok.status, 200) << ok.body;
  const auto answer = ok.json();
  const std::string synced_at = answer["synced_at"];
  // Twenty characters is a UTC time in whole seconds: ten for the date, one for the T, eight for
  // the time and one for the Z.
  EXPECT_EQ(synced_at.size(), 20u);
  EXPECT_EQ(synced_at.back(), 'Z');
  EXPECT_EQ(answer["summary"]["user_licence_rows"], 1);
  // One licence row meets two registrations, so one is matched and the other counted as not found.
  // The match is made on name and birth year, since the registrations were entered without a
  // service id.
  EXPECT_EQ(answer["summary"]["registrations"]["matched_by_name_birth_year"], 1);
  EXPECT_EQ(answer["summary"]["registrations"]["not_found"], 1);
  EXPECT_EQ(answer["summary"]["registrations"]["antidoping_valid"], 1);
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    const auto& r1 = core::state().REGISTRATIONS.at("r1");
    EXPECT_EQ(r1.suomisport_licence_status, "valid");
    EXPECT_EQ(r1.suomisport_user_id, "u1");
    EXPECT_EQ(r1.suomisport_sport_id, "s1");
    EXPECT_EQ(core::state().COMPETITION_INFO["suomisport_last_sync_at"], synced_at);
  }
  // The token went to the token endpoint with Basic authentication; the API
  // got only the bearer token.
  bool token_seen = false;
  // Each entry pairs the request line with its Authorization header, and the list covers the
  // failed sync as well as the successful one. The flag is needed because the loop alone would
  // also pass if no token request had been made.
  for (const auto& [what, authorization] : outside.seen()) {
    if (what.rfind("POST /oauth2/token", 0) == 0) {
      token_seen = true;
      EXPECT_EQ(authorization.rfind("Basic ", 0), 0u);
    } else {
      EXPECT_EQ(authorization, "Bearer tok-1") << what;
    }
  }
  EXPECT_TRUE(token_seen);

  // A new competition while the fetch waits: nothing is applied.
  core_test::Gate gate;
  // The handler reports that the fetch has arrived and then holds its answer until the gate opens.
  // It captures the gate by reference, so the gate has to outlive the waiting request. The row it
  // returns fits registration r2 and would change it if the result were applied.
  outside.on_licences([&gate](web::Request&) {
    gate.mark_reached();
    gate.wait();
    return web::Response::json(Json::array({licence_row("u2", "s2", "Eero", "Esimerkki", "1985", "ok")}));
  });
  auto pending = std::async(std::launch::async,
                            [&] { return server.call_apart("POST", "/api/suomisport/sync_current_competition"); });
  // Without this wait the new competition could be created before the sync had started, and the
  // sync would then simply run against the new one.
  gate.wait_reached();
  // This request is answered while the fetch is still held, so the sync cannot be keeping a lock
  // that replacing a competition needs. If it did, both would wait for each other, as the gate
  // opens only afterwards.
  auto replaced = server.call("POST", "/api/competition/new", Json{{"name", "Uusi"}});
  // The gate opens before the assertion on purpose. A failed ASSERT returns from the test, and the
  // destructor of a future from std::async waits for its task, which would never end behind a
  // closed gate.
  gate.open();
  ASSERT_EQ(replaced.status, 201);
  auto conflict = core_test::wait_within(pending);
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.json()["code"], "competition_changed");
  EXPECT_EQ(error_of(conflict), "Kilpailu vaihtui Suomisport-haun aikana. Synkronointia ei sovellettu.");
  // The lock may be held to the end because no request follows. It is declared last and so
  // released before the server is torn down. The index operator yields null for an absent key too,
  // so a fresh competition passes either way.
  std::lock_guard lock(core::STATE_IO_LOCK);
  EXPECT_TRUE(core::state().COMPETITION_INFO["suomisport_last_sync_at"].is_null());
}

// ---- clubs -------------------------------------------------------------------------------

std::string png_bytes(int width, int height) {
  EXPECT_EQ(VIPS_INIT("rakto-test"), 0);
  VipsImage* image = nullptr;
  EXPECT_EQ(vips_black(&image, width, height, "bands", 3, nullptr), 0);
  void* buffer = nullptr;
  std::size_t length = 0;
  EXPECT_EQ(vips_pngsave_buffer(image, &buffer, &length, nullptr), 0);
  std::string out(static_cast<const char*>(buffer), length);
  g_free(buffer);
  g_object_unref(image);
  return out;
}

// Builds the multipart body by hand around the given bytes, which may contain zeros because the
// string carries its length. The club goes into the path as it is, so callers must percent-encode
// it. The file name is a full Windows path, so that the stored note can show that only its last
// part is kept.
web::testing::ClientResponse upload(SetupServer& server, const std::string& club, const std::string& bytes) {
  const std::string boundary = "rakto-test-boundary";
  const std::string body = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"C:\\\\kuvat\\\\logo.png\"\r\n"
                           "Content-Type: image/png\r\n\r\n" +
                           bytes + "\r\n--" + boundary + "--\r\n";
  return server.raw("POST", "/api/clubs/" + club + "/logo", body,
                    {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
}

// The steps build on each other: refused pages first, then a register of 100 clubs, then pages
// that must leave it alone, and finally the logo of one of its clubs.
TEST(ClubRoutesTest, SyncRefusesAShortPageAndLogosAreServedSafely) {
  FakeOutside outside;
  SetupServer server(outside);
  // 99 clubs are refused and 100 are accepted further down, so the smallest register lies exactly
  // between the two. The status is 400, as the page was read but held too little; a failed fetch
  // gives 502.
  outside.on_clubs([](web::Request&) { return web::Response::html(FakeOutside::club_page(99)); });
  auto short_page = server.call("POST", "/api/clubs/sync", nullptr, "secretary");
  EXPECT_EQ(short_page.status, 400);
  EXPECT_EQ(error_of(short_page), "OKPA:n jäsenseurataulukosta löytyi vain 99 seuraa; rekisteriä ei korvattu.");

  outside.on_clubs([](web::Request&) { return web::Response::text("huolto", 503); });
  auto down = server.call("POST", "/api/clubs/sync");
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(error_of(down), "OKPA:n jäsenseuraluettelon verkkopäivitys epäonnistui.");
  EXPECT_NE(down.json()["details"].get<std::string>().find("503"), std::string::npos);

  // Nine MiB of text exceed what is read of a club page, so this counts as a failed fetch and not
  // as a page with too few clubs.
  outside.on_clubs([](web::Request&) { return web::Response::text(std::string(9 * 1024 * 1024, 'x')); });
  EXPECT_EQ(server.call("POST", "/api/clubs/sync").status, 502);

  // A page within the byte cap but nested past the reader's bounds.
  outside.on_clubs([](web::Request&) {
    std::string page;
    // The tags are never closed, so each one nests inside the one before. A thousand of them take
    // only 3,000 bytes yet go far past the limit of 256 levels named in the answer.
    for (int i = 0; i < 1'000; ++i) page += "<b>";
    return web::Response::html(page);
  });
  auto deep = server.call("POST", "/api/clubs/sync");
  EXPECT_EQ(deep.status, 502);
  EXPECT_EQ(error_of(deep), "OKPA:n jäsenseuraluettelon verkkopäivitys epäonnistui.");
  EXPECT_EQ(deep.json()["details"], "HTML page nested deeper than 256 elements");

  // This sync fills the register that the nested page below must not replace.
  outside.on_clubs([](web::Request&) { return web::Response::html(FakeOutside::club_page(100)); });
  auto synced = server.call("POST", "/api/clubs/sync");
  ASSERT_EQ(synced.status, 200) << synced.body;
  EXPECT_EQ(synced.json()["row_count"], 100);
  EXPECT_EQ(synced.json()["clubs"].size(), 100u);
  EXPECT_EQ(server.call("GET", "/api/clubs", nullptr, "judge").json().size(), 100u);
  EXPECT_EQ(server.call("GET", "/api/clubs", nullptr, "").status, 401);

  // Tables nested in the last cell of each row (60 deep: each level is a
  // table, its implied body, a row and a cell): a row's cells are its own,
  // and a cell that holds a whole table is no club's. Too few clubs are left
  // for a register, which stays as it was.
  outside.on_clubs([](web::Request&) {
    std::string page = "<html><body>";
    // No table is closed, so each opens inside the last cell of the one before. Sixty rounds of
    // four levels make 240, plus html and body 242, which stays under the depth limit of 256. The
    // page is therefore parsed and refused for its number of clubs with 400, not for its depth
    // with 502.
    for (int i = 0; i < 60; ++i) {
      const std::string n = std::to_string(i);
      page += "<table><tr><td>" + n + "</td><td>Sisäseura " + n + " ry</td><td>SS" + n + "</td><td>Kaupunki</td>" +
              "<td>-</td><td>yhteys " + std::string(100, 'y');
    }
    return web::Response::html(page);
  });
  auto nested = server.call("POST", "/api/clubs/sync");
  EXPECT_EQ(nested.status, 400);
  EXPECT_EQ(error_of(nested).rfind("OKPA:n jäsenseurataulukosta löytyi vain ", 0), 0u) << error_of(nested);
  const Json kept = server.call("GET", "/api/clubs", nullptr, "judge").json();
  ASSERT_EQ(kept.size(), 100u);
  // Checking the names as well as the number shows that no row of the nested page slipped into the
  // register.
  for (const Json& club : kept) EXPECT_EQ(club["full_name"].get<std::string>().rfind("Testiseura ", 0), 0u) << club;
  // The good page has to be back in place, because the sync near the end of this test must
  // succeed.
  outside.on_clubs([](web::Request&) { return web::Response::html(FakeOutside::club_page(100)); });

  // The picture itself is valid, so the 404 can only come from the unknown club.
  auto unknown = upload(server, "Ei%20Ole", png_bytes(10, 10));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(error_of(unknown), "Seuraa ei löytynyt.");
  EXPECT_EQ(error_of(server.raw("POST", "/api/clubs/TS1/logo", "a=1",
                                {{"Content-Type", "application/x-www-form-urlencoded"}})),
            "Logotiedosto puuttuu.");
  // The upload declares image/png and a .png name, yet it is refused: the bytes decide, not what
  // the request says about them.
  EXPECT_EQ(error_of(upload(server, "TS1", "not a picture")), "Logo ei ole tuettu PNG-, JPEG- tai WebP-kuva.");
  // A header whose sides multiply past 64 bits is refused on the header.
  for (const std::uint32_t height : {4294967295u, 2147483649u}) {
    // In signed 64 bits both products turn negative: 4294967295 squared would wrap to -8589934591
    // and slip under any upper limit. With 2147483649 the product is just above 2^63, the smaller
    // way to cross the same edge.
    EXPECT_EQ(error_of(upload(server, "TS1", profile_media_test::png_header_only(4294967295u, height))),
              "Logon pikselimäärä on liian suuri.")
        << height;
  }

  // "ts 1" finds the club TS1, so neither case nor the space counts in the lookup. The 3000 by
  // 1000 picture is scaled by 0.8 to a width of 2400, and the height follows to 800, which keeps
  // the sides at three to one.
  auto stored = upload(server, "ts%201", png_bytes(3000, 1000));
  ASSERT_EQ(stored.status, 200) << stored.body;
  const auto club = stored.json()["club"];
  EXPECT_EQ(club["logo_status"], "user_uploaded");
  EXPECT_EQ(club["logo_width"], 2400);
  EXPECT_EQ(club["logo_height"], 800);
  EXPECT_EQ(club["logo_note"], "Käyttäjän lisäämä logo (logo.png).");
  const std::string filename = club["logo_filename"];
  // The stored name is made from the club's short name and sixteen hex digits, and takes nothing
  // from the uploaded file name.
  EXPECT_TRUE(std::regex_match(filename, std::regex(R"(^ts1-user-[0-9a-f]{16}\.png$)"))) << filename;
  EXPECT_TRUE(fs::is_regular_file(server.data() / "club_logos" / filename));

  const std::string url = club["logo_url"];
  ASSERT_EQ(url.rfind("/api/public/clubs/TS1/logo?v=", 0), 0u) << url;
  // The empty role shows that the public logo address needs no login, while the club list above
  // answers 401 without one.
  auto logo = server.call("GET", url, nullptr, "");
  ASSERT_EQ(logo.status, 200);
  EXPECT_EQ(logo.header("Content-Type").value_or(""), "image/png");
  EXPECT_EQ(logo.header("X-Content-Type-Options").value_or(""), "nosniff");
  EXPECT_EQ(logo.header("Content-Security-Policy").value_or(""),
            "default-src 'none'; style-src 'unsafe-inline'; img-src data:");
  EXPECT_EQ(logo.header("X-RAKTO-Club-Logo-Status").value_or(""), "user_uploaded");
  const std::string etag = logo.header("ETag").value_or("");
  ASSERT_FALSE(etag.empty());
  // Sending back the ETag just received gives 304, so a browser can keep its copy without loading
  // the picture again.
  auto cached = server.raw("GET", url, "", {{"If-None-Match", etag}}, "");
  EXPECT_EQ(cached.status, 304);
  // TS2 has had no logo uploaded, and the public route answers 404 for it with a message that
  // covers an unknown club as well.
  auto none = server.call("GET", "/api/public/clubs/TS2/logo", nullptr, "");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(error_of(none), "Seuraa tai seuratunnusta ei löytynyt.");

  // The uploaded logo survives a new synchronisation; reset removes it.
  ASSERT_EQ(server.call("POST", "/api/clubs/sync").status, 200);
  // The address from before the sync is used unchanged, version included, so links already handed
  // out keep working.
  EXPECT_EQ(server.call("GET", url, nullptr, "").status, 200);
  auto reset = server.call("DELETE", "/api/clubs/TS1/logo", nullptr, "executive");
  ASSERT_EQ(reset.status, 200);
  EXPECT_EQ(reset.json()["club"]["logo_status"], "missing");
  EXPECT_FALSE(fs::exists(server.data() / "club_logos" / filename));
  EXPECT_EQ(server.call("DELETE", "/api/clubs/Nobody/logo").status, 404);
}

// ---- calendar ---------------------------------------------------------------------------------

TEST(CalendarRoutesTest, ReversedRangeKeepsTheCachedViewAndASyncReplacesIt) {
  FakeOutside outside;
  SetupServer server(outside);
  auto empty = server.call("GET", "/api/okpa/calendar", nullptr, "judge").json();
  EXPECT_EQ(empty["storage"], "empty");
  EXPECT_EQ(empty["filtered_count"], 0);

  // The end lies one day before the start. The refusal still carries the calendar as it stands, so
  // a client can go on showing it.
  auto reversed = server.call("POST", "/api/okpa/calendar/sync",
                              Json{{"start_date", "2027-01-02"}, {"end_date", "2027-01-01"}}, "secretary");
  EXPECT_EQ(reversed.status, 502);
  EXPECT_EQ(error_of(reversed), "Kalenterin loppupäivä ei voi olla alkupäivää ennen.");
  EXPECT_EQ(reversed.json()["cached_calendar"]["storage"], "empty");

  outside.on_events([](web::Request& request) {
    // Only page 1 has events; page 2 is empty but announced by total_pages, so the sync must ask
    // for both.
    const bool first = request.arg("page").value_or("") == "1";
    Json events = Json::array();
    if (first) {
      events.push_back(Json{{"id", 7},
                            {"title", "Voimanoston SM-kilpailut"},
                            {"description", "<p>Punnitusaikataulu: klo 8.00-9.30</p>"},
                            {"start_date", "2099-05-03 10:00:00"},
                            {"end_date", "2099-05-03 18:00:00"}});
      // A spring meeting and not a competition, so it is stored but left out of the default view.
      // That is why event_count is 2 and filtered_count 1 below.
      events.push_back(Json{{"id", 8}, {"title", "Kevätkokous"}, {"start_date", "2099-04-01 18:00:00"}});
    }
    return web::Response::json(Json{{"events", events}, {"total_pages", 2}});
  });
  auto synced = server.call("POST", "/api/okpa/calendar/sync", Json{{"start_date", "2099-01-01"}, {"end_date", "2099-12-31"}});
  ASSERT_EQ(synced.status, 200) << synced.body;
  const auto view = synced.json();
  EXPECT_EQ(view["storage"], "runtime_cache");
  EXPECT_EQ(view["event_count"], 2);
  EXPECT_EQ(view["filtered_count"], 1);
  // The weigh-in time is read out of the HTML description: 8.00 to 9.30 is 90 minutes.
  EXPECT_EQ(view["events"][0]["prefill"]["day_plan"]["weigh_in_sessions"][0]["duration_minutes"], 90);
  EXPECT_TRUE(fs::is_regular_file(server.data() / "okpa_event_calendar.json"));
  // Both filters are switched off, one with 0 and the other with No, and the meeting appears
  // again.
  auto all = server.call("GET", "/api/okpa/calendar?competitions_only=0&upcoming=No", nullptr, "judge").json();
  EXPECT_EQ(all["filtered_count"], 2);
  int pages = 0;
  for (const auto& [what, auth] : outside.seen()) {
    if (what.rfind("GET /events", 0) == 0) ++pages;
  }
  // The count covers the whole test, so it also shows that the reversed range never reached the
  // site and that reading the calendar fetches nothing.
  EXPECT_EQ(pages, 2);
}

// ---- bounds of the syncs ---------------------------------------------------------------------

constexpr const char* kCalendarTimedOut = "OKPA-kalenterin haku ei valmistunut aikarajassa. Kalenteri säilyi ennallaan.";

// A calendar of one competition, synced.
Json synced_calendar(FakeOutside& outside, SetupServer& server) {
  // Callers use the returned view as the picture from before a failed sync. The handler stays
  // installed, so a test that wants other answers must replace it or point the address elsewhere.
  outside.on_events([](web::Request&) {
    return web::Response::json(Json{{"events", Json::array({Json{{"id", 7},
                                                                  {"title", "Voimanoston SM-kilpailut"},
                                                                  {"start_date", "2099-05-03 10:00:00"}}})},
                                    {"total_pages", 1}});
  });
  auto synced = server.call("POST", "/api/okpa/calendar/sync", Json{{"start_date", "2099-01-01"}, {"end_date", "2099-12-31"}});
  EXPECT_EQ(synced.status, 200) << synced.body;
  return synced.json();
}

const Json kRange{{"start_date", "2099-01-01"}, {"end_date", "2099-12-31"}};

TEST(CalendarRoutesTest, ASecondSyncIsAnsweredAtOnceWhileATricklingSiteHoldsTheFirst) {
  FakeOutside outside;
  SetupServer server(outside);
  // The calendar has to be synced before the address is changed below, or this sync would already
  // meet the slow site.
  const Json before = synced_calendar(outside, server);
  const std::string file = core_test::read_file(server.data() / "okpa_event_calendar.json");

  core_test::TricklingSite site({.start = "{\"events\": ["});
  util::ScopedEnv api("RAKTO_OKPA_EVENTS_API_URL", site.base() + "/events");
  auto first = std::async(std::launch::async, [&] { return server.call_apart("POST", "/api/okpa/calendar/sync", kRange); });
  // The second request may only go out once the first is known to be at the site; otherwise it
  // could be the one that starts the sync.
  ASSERT_TRUE(site.wait_for_requests(1));
  auto second = server.call_apart("POST", "/api/okpa/calendar/sync", kRange, "secretary");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(error_of(second), "OKPA-kalenterin päivitys on jo käynnissä. Yritä hetken kuluttua uudelleen.");
  EXPECT_EQ(site.requests(), 1);  // the second never reached the site

  site.release();  // the site drops the first's answer half-way
  auto failed = core_test::wait_within(first);
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(error_of(failed).rfind("OKPA-kalenterin haku epäonnistui: ", 0), 0u) << failed.body;
  EXPECT_EQ(failed.json()["cached_calendar"]["events"], before["events"]);
  // The file is compared byte for byte, so a rewrite with the same events but other metadata would
  // be noticed too.
  EXPECT_EQ(core_test::read_file(server.data() / "okpa_event_calendar.json"), file);
}

// Small deadlines for the test; the real ones are some tens of seconds.
struct ShortDeadlines {
  // The limits start from their defaults and only the two deadlines are changed, so the byte
  // budget stays as it is. A single slow page meets its 300 ms before the whole sync reaches 600
  // ms.
  ShortDeadlines() {
    reference::CalendarSyncLimits limits;
    limits.page_deadline = std::chrono::milliseconds(300);
    limits.sync_deadline = std::chrono::milliseconds(600);
    reference::set_calendar_sync_limits_for_tests(limits);
    reference::set_club_page_deadline_for_tests(std::chrono::milliseconds(300));
  }
  // The limits are set outside the test's own objects and would carry over into later tests.
  // Resetting them in the destructor also covers a test that a failed ASSERT ends early.
  ~ShortDeadlines() {
    reference::set_calendar_sync_limits_for_tests(std::nullopt);
    reference::set_club_page_deadline_for_tests(std::nullopt);
  }
};

TEST(OutsideSyncBoundsTest, ATricklingSiteEndsTheClubAndCalendarSyncsAndBothKeepTheirData) {
  FakeOutside outside;
  SetupServer server(outside);
  ASSERT_EQ(server.call("POST", "/api/clubs/sync").status, 200);
  const Json clubs = server.call("GET", "/api/clubs", nullptr, "judge").json();
  ASSERT_EQ(clubs.size(), 120u);
  const Json calendar = synced_calendar(outside, server);
  const std::string file = core_test::read_file(server.data() / "okpa_event_calendar.json");

  // A byte every 50 ms: far within the read time-out, never the whole page.
  core_test::TricklingSite site({.start = "{\"events\": [", .pause = std::chrono::milliseconds(50)});
  util::ScopedEnv club_page("RAKTO_OKPA_CLUB_SOURCE_URL", site.base() + "/liitto/jasenseurat/");
  util::ScopedEnv api("RAKTO_OKPA_EVENTS_API_URL", site.base() + "/events");
  // The short deadlines start only after the register and the calendar have been filled, so those
  // syncs run under the normal limits.
  const ShortDeadlines deadlines;

  auto club_sync = server.call("POST", "/api/clubs/sync", nullptr, "secretary");
  EXPECT_EQ(club_sync.status, 502);
  EXPECT_EQ(error_of(club_sync), "OKPA:n jäsenseuraluettelon haku ei valmistunut aikarajassa. Rekisteri säilyi ennallaan.");
  EXPECT_EQ(club_sync.json()["details"].get<std::string>().rfind("timed out", 0), 0u) << club_sync.body;
  EXPECT_EQ(server.call("GET", "/api/clubs", nullptr, "judge").json(), clubs);

  auto calendar_sync = server.call("POST", "/api/okpa/calendar/sync", kRange, "secretary");
  EXPECT_EQ(calendar_sync.status, 502);
  EXPECT_EQ(error_of(calendar_sync), kCalendarTimedOut);
  EXPECT_EQ(calendar_sync.json()["cached_calendar"]["events"], calendar["events"]);
  EXPECT_EQ(core_test::read_file(server.data() / "okpa_event_calendar.json"), file);
  // One request for each sync: a timed-out page is not asked for again.
  EXPECT_EQ(site.requests(), 2);
}

// Pages of four descriptions of 300 KB, each past what the sync reads: the
// sync stops at its byte budget and keeps the calendar it had.
TEST(OutsideSyncBoundsTest, AHostileCalendarIsRefusedAndTheCalendarKept) {
  FakeOutside outside;
  SetupServer server(outside);
  const Json calendar = synced_calendar(outside, server);
  const std::string file = core_test::read_file(server.data() / "okpa_event_calendar.json");

  // Atomic because the handler counts on the thread that serves the request while the test reads
  // the total on its own.
  std::atomic<int> pages{0};
  outside.on_events([&pages](web::Request& request) {
    ++pages;
    const std::string page = request.arg("page").value_or("?");
    Json events = Json::array();
    for (int i = 0; i < 4; ++i) {
      // The page number is part of the id, so no two pages repeat an event and none can be dropped
      // as a duplicate.
      events.push_back(Json{{"id", page + "-" + std::to_string(i)},
                            {"title", "Voimanoston kisat"},
                            {"description", "<p>" + std::string(300 * 1024, 'x') + "</p>"},
                            {"start_date", "2099-05-03 10:00:00"}});
    }
    return web::Response::json(Json{{"events", events}, {"total_pages", 50}});
  });
  reference::CalendarSyncLimits limits;
  // The budget is 4,194,304 bytes. The descriptions alone make 1,228,828 bytes a page, so three
  // pages come to 3,686,484 and fit, while a fourth brings 4,915,312. The 50 pages announced are
  // thus never all fetched.
  limits.sync_bytes = 4 * 1024 * 1024;
  reference::set_calendar_sync_limits_for_tests(limits);
  auto refused = server.call("POST", "/api/okpa/calendar/sync", kRange, "secretary");
  // The limits are reset straight after the request, before any check, so that later tests get the
  // defaults back even when an expectation here fails.
  reference::set_calendar_sync_limits_for_tests(std::nullopt);
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(error_of(refused), "OKPA-kalenterin vastaukset ylittivät päivityksen kokorajan. Kalenteri säilyi ennallaan.");
  EXPECT_EQ(pages.load(), 4);  // 1.2 MB a page: the fourth passes 4 MiB
  EXPECT_EQ(refused.json()["cached_calendar"]["events"], calendar["events"]);
  EXPECT_EQ(core_test::read_file(server.data() / "okpa_event_calendar.json"), file);
}

}  // namespace preparation_outside_sources_test
