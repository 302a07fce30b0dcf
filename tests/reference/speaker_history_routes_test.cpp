// The speaker history and the personal-best lookup over HTTP, against a
// loopback stand-in for the Kirvanesto service: reads that never fetch,
// refresh guards in their order, cooldown and the single refresh, failures
// that keep the earlier data, a restart that keeps the cache, and the
// administrator's lookup with its bounds.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/pipeline/request_pipeline.hpp"
#include "core/store/state_file.hpp"
#include "reference/kirvanesto_fixture.hpp"
#include "reference/kirvanesto_history.hpp"
#include "reference/speaker_history.hpp"
#include "support/app_test_support.hpp"
#include "support/emit_recorder.hpp"
#include "support/test_gate.hpp"
#include "util/time.hpp"
#include "web/app.hpp"
#include "web/session.hpp"
#include "web/test_client.hpp"

namespace reference_speaker_history_routes_test {

namespace fs = std::filesystem;
namespace kh = reference::kirvanesto_history;
using namespace kirvanesto_test;
using web::testing::ClientResponse;

// Drives the speaker history and lookup routes of an in-process server whose profile service is a
// KirvanestoSite. A refresh passes its guards, fetches one profile page and stores the result in a
// cache under the server's data folder, from which later reads answer. A manual clock moves
// cooldown and staleness without waiting, and site_.seen() shows which requests went out, or that
// none did. The clock and the core state are shared by the process, so TearDown puts both back.
// The lookup takes names and a birth year from its body instead of a stored competitor.
const char* const kAnnPage = "/lifters/Ann/M%C3%A4ki/1992/";
// The parts are first name, last name and birth year. They are given in their encoded form, as in
// Ann's path, where ä is its two UTF-8 bytes, %C3%A4.
const char* const kEinoPage = "/lifters/Eino/Virta/1990/";

class SpeakerHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<util::ManualClock>(std::chrono::system_clock::now());
    // Set before the server starts, so that it works with this clock from its first request. Time
    // then moves when a test calls advance and at no other moment.
    util::set_clock(clock_);
    start();
    // These are the default pages; a test replaces one by registering the same path again.
    site_.html(kAnnPage, profile_page("Ann Mäki / 1992", standard_rows()));
    site_.html(kEinoPage, profile_page("Eino Virta / 1990", {{"1.1.2020", "Klassinen", "A", "200", "120", "250", "570"}}));
  }
  void TearDown() override {
    // The server goes before the state and the clock, since its threads may use both.
    server_.reset();
    core_test::clear_core_state();
    util::set_clock(nullptr);
  }

  // Serves as SetUp's start and as a restart in the middle of a test. The users and competitors
  // are written anew into memory, while dir_ and the cache files in it stay.
  void start() {
    server_.reset();
    core_test::InProcessServer::Options options;
    // A marked request holds STATE_IO_LOCK as a route without the exemption would.
    options.before_serving = [](web::App& app) {
      app.before_request([](web::Request& request) -> std::optional<web::Response> {
        // Requests without the test header pass untouched. The flag test keeps the lock from being
        // taken a second time, and the flag is set along with the lock so that later steps know it
        // is held.
        if (request.headers.contains("X-Test-Pipeline-Lock") && !request.has_flag(core::kStateLockAcquiredFlag)) {
          core::lock_state_for_request();
          request.env[core::kStateLockAcquiredFlag] = true;
          core::begin_request_state_change();
        }
        return std::nullopt;
      });
    };
    // Both addresses lead to the site. One ends with a slash, yet the addresses expected in the
    // tests have a single slash before lifters.
    options.env = {{std::string(kh::PROFILE_BASE_URL_SETTING), site_.base()},
                   {"RAKTO_KIRVANESTO_BASE_URL", site_.base() + "/"},
                   {"RAKTO_REFERENCE_DATA_DIR", std::nullopt},
                   {"RAKTO_OKPA_RECORDS_BASE_URL", std::nullopt}};
    server_ = std::make_unique<core_test::InProcessServer>(dir_.path(), options);
    // Held to the end of start, which also covers add_competitor: that helper writes the shared
    // state without a lock of its own.
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& s = core::state();
    // The user names equal the roles, so cookie can use one text for both.
    for (const char* role : {"speaker", "admin", "weighin", "secretary"}) {
      s.USERS[role] = Json{{"username", role}, {"role", role}, {"active", true}};
    }
    add_competitor("c1", "Ann", "Mäki", 1992, "female");
    add_competitor("c2", "Eino", "Virta", 1990, "male");
    // Without a birth year the profile cannot be told from a namesake's, so this competitor gets
    // no refresh.
    add_competitor("c3", "Aino", "Nieminen", std::nullopt, "female");
    add_competitor("c4", "Piilo", "Tuleva", 1991, "male");
    core::Group g;
    g.id = "G2";
    g.name = "Ryhmä 2";
    g.max_size = 10;
    g.discipline = "powerlifting";
    // c4 is the one competitor placed in a group. Together with the flag below this makes c4
    // hidden, while c1, c2 and c3 stay readable.
    g.competitors = {"c4"};
    s.GROUPS["G2"] = g;
    s.COMPETITION_FLOW["hide_upcoming_sensitive_data"] = true;
  }

  // The caller must hold STATE_IO_LOCK. An existing competitor with the same id is replaced.
  static void add_competitor(const std::string& id, const std::string& first, const std::string& last,
                             std::optional<std::int64_t> year, const std::string& gender) {
    core::Competitor c;
    c.id = id;
    c.first_name = first;
    c.last_name = last;
    c.birth_year = year;
    c.gender = gender;
    core::state().COMPETITORS[id] = c;
  }

  // Encoded by the running server's own codec, so the cookie fits its key. It is built anew for a
  // request, which keeps it valid after start has replaced the server. The nonce stands for one
  // login, and refresh tokens are tied to it.
  std::string cookie(const std::string& role, const std::string& nonce = "login-1") {
    auto codec = server_->runtime().app().session_codec();
    web::Session session;
    session.set("logged_in", true);
    session.set("username", role);
    session.set("role", role);
    session.set("operations_nonce", nonce);
    return codec->settings().name + "=" + codec->encode_value(session);
  }
  // Has no slash at the end: the route compares the Origin header as exact text, and a test shows
  // that an added slash is refused.
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  // Derives the token from the server's key as the route would, so a refresh needs no read before
  // it. The result is dereferenced at once, so the arguments must be ones for which a token
  // exists.
  std::string token(const std::string& id, const std::string& role = "speaker", const std::string& nonce = "login-1") {
    auto codec = server_->runtime().app().session_codec();
    return *reference::speaker_history::refresh_token(codec->signing_key(), id, nonce, Json(role), Json(role));
  }

  ClientResponse get(const std::string& id, const std::string& role = "speaker") {
    web::testing::Client client("127.0.0.1", server_->port());
    return client.request("GET", "/api/speaker_history/" + id, "", {{"Cookie", cookie(role)}});
  }
  ClientResponse refresh(const std::string& id, web::testing::HeaderList extra = {}, std::string body = "{}",
                         const std::string& role = "speaker") {
    web::testing::HeaderList headers{{"Cookie", cookie(role)},
                                     {"Content-Type", "application/json"},
                                     {"Origin", origin()},
                                     {"X-RAKTO-Speaker-History-Nonce", token(id, role)}};
    for (auto& [name, value] : extra) {
      auto found = std::find_if(headers.begin(), headers.end(), [&](auto& h) { return h.first == name; });
      if (found == headers.end()) {
        headers.emplace_back(name, value);
      } else if (value == "<none>") {
        headers.erase(found);
      } else {
        found->second = value;
      }
    }
    web::testing::Client client("127.0.0.1", server_->port());
    return client.request("POST", "/api/speaker_history/" + id + "/refresh", body, headers);
  }
  // The path can be changed because the lookup answers under two routes.
  ClientResponse lookup(const Json& body, const std::string& role = "admin",
                        const std::string& path = "/api/kirvanesto_fetch_prs") {
    web::testing::Client client("127.0.0.1", server_->port());
    return client.request("POST", path, body.dump(),
                          {{"Cookie", cookie(role)}, {"Content-Type", "application/json"}, {"Origin", origin()}});
  }
  static Json body_of(const ClientResponse& answer) { return Json::parse(answer.body); }

  core_test::TempDir dir_;
  KirvanestoSite site_;
  std::shared_ptr<util::ManualClock> clock_;
  // Declared last, so it is destroyed before the clock, the site and the folder it depends on.
  std::unique_ptr<core_test::InProcessServer> server_;
};

TEST_F(SpeakerHistoryTest, ReadsAnswerFromTheCacheOnlyWithTheirOffer) {
  ClientResponse answer = get("c1");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.header("Cache-Control"), "no-store");
  Json body = body_of(answer);
  // The token is checked for its form, 64 hexadecimal digits, and then taken out, so that the rest
  // can be compared as one whole object.
  const std::string nonce = body["refresh_nonce"];
  EXPECT_EQ(nonce.size(), 64u);
  EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
  body.erase("refresh_nonce");
  EXPECT_EQ(body, (Json{{"competitor_id", "c1"},
                        {"available", false},
                        {"reason", "identity_unverified"},
                        {"match", {{"verified", false}}},
                        {"groups", Json::array()},
                        {"can_refresh", true}}));

  struct Case {
    const char* name;
    std::string id;
    std::string role;
    int status;
    Json expected;
  };
  // The competitor c4 has a birth year, so its answer comes from the hiding rule and not from an
  // incomplete identity as with c3.
  const std::vector<Case> cases{
      {"unknown", "nobody", "speaker", 404, {{"error", "Competitor not found"}}},
      {"weigh-in user", "c1", "weighin", 403, {{"error", "Insufficient privileges"}}},
      {"no birth year", "c3", "speaker", 200,
       {{"competitor_id", "c3"}, {"available", false}, {"reason", "identity_unverified"},
        {"match", {{"verified", false}}}, {"groups", Json::array()}}},
      {"hidden upcoming", "c4", "secretary", 200,
       {{"competitor_id", "c4"}, {"available", false}, {"reason", "upcoming_hidden"},
        {"match", {{"verified", false}}}, {"groups", Json::array()}}},
  };
  for (const Case& c : cases) {
    answer = get(c.id, c.role);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.header("Cache-Control"), "no-store") << c.name;
    // Answers without an offer, errors among them, still carry both fields. They are added here so
    // the table need not repeat them.
    Json expected = c.expected;
    expected["can_refresh"] = false;
    expected["refresh_nonce"] = nullptr;
    EXPECT_EQ(body_of(answer), expected) << c.name;
  }
  answer = refresh("c3");
  EXPECT_EQ(answer.status, 422);
  EXPECT_EQ(body_of(answer)["reason"], "identity_incomplete");
  // The token is a valid one for c4, so this refusal comes from the hiding rule and not from the
  // token check.
  answer = refresh("c4");
  EXPECT_EQ(answer.status, 403);
  EXPECT_EQ(body_of(answer)["reason"], "upcoming_hidden");
  EXPECT_TRUE(site_.seen().empty());  // no read went out
  // The pipeline must not hold the state lock around this route. The fetch may take long, and
  // other requests that need the lock would wait for all of it.
  EXPECT_FALSE(core::request_takes_state_lock("POST", "refresh_speaker_history", "/api/speaker_history/c1/refresh"));
}

TEST_F(SpeakerHistoryTest, RefreshFetchesCachesAndCoolsDownPerLifter) {
  ClientResponse answer = refresh("c1");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.header("Cache-Control"), "no-store");
  Json body = body_of(answer);
  // The page was found by name and birth year and nobody has confirmed it, so verified stays false
  // although a method is given.
  EXPECT_EQ(body["match"]["method"], "profile_name_birth_year");
  EXPECT_EQ(body["match"]["verified"], false);
  EXPECT_EQ(body["match"]["manual_verification"], false);
  EXPECT_EQ(body["source"]["system"], "kirvanesto");
  EXPECT_EQ(body["source"]["profile_url"], site_.base() + kAnnPage);
  std::vector<std::string> modes;
  for (const Json& group : body["groups"]) modes.push_back(group["mode"]);
  // The order of the groups is part of the answer: full competitions before bench alone, and
  // classic before equipped within both.
  EXPECT_EQ(modes, (std::vector<std::string>{"classic_pl", "equipped_pl", "classic_bp", "equipped_bp"}));
  EXPECT_EQ(body["groups"][2]["pbs"].size(), 1u);
  EXPECT_EQ(body["stale"], false);
  EXPECT_TRUE(body["refresh_error"].is_null());
  EXPECT_EQ(body["can_refresh"], true);
  // One refresh makes one request.
  EXPECT_EQ(site_.seen(), std::vector<std::string>{kAnnPage});

  // The cooldown lasts 30 seconds: 10 have passed, so 20 are left in the header and in the body.
  clock_->advance(std::chrono::seconds(10));
  answer = refresh("c1");
  EXPECT_EQ(answer.status, 429);
  EXPECT_EQ(answer.header("Retry-After"), "20");
  EXPECT_EQ(body_of(answer)["code"], "refresh_cooldown");
  EXPECT_EQ(body_of(answer)["retry_after"], 20);
  EXPECT_EQ(refresh("c2").status, 200);  // another lifter meanwhile

  const Json read = body_of(get("c1"));
  EXPECT_EQ(read["groups"], body["groups"]);
  EXPECT_EQ(read["stale"], false);
  // The offer tells whether this user may ask for a refresh, not whether the cooldown is over: c1
  // is still within its 30 seconds here.
  EXPECT_EQ(read["can_refresh"], true);
  // 10 + 21 = 31 seconds since the fetch, but just 21 since the refused attempt. A refusal
  // therefore does not start the cooldown again.
  clock_->advance(std::chrono::seconds(21));
  EXPECT_EQ(refresh("c1").status, 200);
}

TEST_F(SpeakerHistoryTest, RefusedRefreshesFetchNothing) {
  struct Case {
    const char* name;
    web::testing::HeaderList headers;
    std::string body;
    int status;
    Json expected;
  };
  const Json csrf{{"error", "Avaa nostajan esittely uudelleen tai kirjaudu uudelleen."}, {"code", "csrf"}};
  const Json not_empty{{"error", "Refresh accepts only an empty JSON object."}};
  // Each case spoils one thing in a request that would pass. A token holds for one competitor and
  // one login. The large body has 1 + 1023 + 1 = 1025 bytes and is still an empty JSON object, so
  // its size alone is refused.
  const std::vector<Case> cases{
      {"another competitor's token", {{"X-RAKTO-Speaker-History-Nonce", token("c2")}}, "{}", 403, csrf},
      {"an earlier login's token", {{"X-RAKTO-Speaker-History-Nonce", token("c1", "speaker", "login-0")}}, "{}", 403, csrf},
      {"no token", {{"X-RAKTO-Speaker-History-Nonce", "<none>"}}, "{}", 403, csrf},
      {"no Origin", {{"Origin", "<none>"}}, "{}", 403, csrf},
      {"trailing slash", {{"Origin", "<own>/"}}, "{}", 403, csrf},
      {"a member", {}, R"({"a":1})", 400, not_empty},
      {"a list", {}, "[]", 400, not_empty},
      {"no body", {}, "", 400, not_empty},
      {"form data", {{"Content-Type", "application/x-www-form-urlencoded"}}, "{}", 400, not_empty},
      {"too large", {}, "{" + std::string(1023, ' ') + "}", 413, {{"error", "Request too large"}}},
  };
  // Copied, not referenced, because the placeholder <own>/ is replaced in the case by the server's
  // real origin with a slash after it.
  for (Case c : cases) {
    for (auto& [name, value] : c.headers) {
      if (value == "<own>/") value = origin() + "/";
    }
    const ClientResponse answer = refresh("c1", c.headers, c.body);
    EXPECT_EQ(answer.status, c.status) << c.name;
    Json expected = c.expected;
    // A refused refresh makes no new offer: the client has to read the history again to get a
    // token.
    expected["can_refresh"] = false;
    expected["refresh_nonce"] = nullptr;
    EXPECT_EQ(body_of(answer), expected) << c.name;
    EXPECT_EQ(answer.header("Cache-Control"), "no-store") << c.name;
  }
  // The core's origin check refuses a foreign origin before the route.
  EXPECT_EQ(refresh("c1", {{"Origin", "https://elsewhere.example"}}).status, 403);
  EXPECT_TRUE(site_.seen().empty());
  EXPECT_EQ(refresh("c1").status, 200);  // none of them started the cooldown
}

TEST_F(SpeakerHistoryTest, OneRefreshAtATime) {
  // Stops the first fetch inside the site's handler, so the refresh is known to be running while
  // the other requests are made. It is declared before the future, whose destructor waits for the
  // task, so the handler does not outlive it.
  core_test::Gate gate;
  site_.on(kAnnPage, [&](web::Request&) {
    gate.mark_reached();
    gate.wait();
    return web::Response::html(profile_page("Ann Mäki / 1992", standard_rows()));
  });
  // Runs on a thread of its own, since the client call returns when the answer arrives and that is
  // held back by the gate.
  auto first = std::async(std::launch::async, [&] { return refresh("c1"); });
  // Without this wait the second refresh could arrive first and take the single place itself.
  gate.wait_reached();
  // The lifter c2 has no cooldown of its own yet, so the 429 must come from the rule of one
  // refresh at a time; the error text checked below tells the two apart.
  const ClientResponse second = refresh("c2");
  EXPECT_EQ(second.status, 429);
  EXPECT_EQ(body_of(second)["error"], "A profile refresh is already running.");
  EXPECT_EQ(get("c2").status, 200);  // reads do not wait for the fetch
  gate.open();
  // Waits with a limit, so a refresh that hangs fails the test instead of blocking it.
  EXPECT_EQ(core_test::wait_within(first).status, 200);
  // The place is free again, and the refused attempt started no cooldown for c2.
  EXPECT_EQ(refresh("c2").status, 200);
}

TEST_F(SpeakerHistoryTest, ACompetitorChangedOrReplacedDuringTheFetchWritesNothing) {
  const fs::path cache = kh::cache_path(server_->data(), kh::ProfileIdentity{"c1", "Ann", "Mäki", 1992});
  // The first round edits the competitor, the second leaves the competitor alone and raises the
  // epoch. Both happen while the page is being fetched.
  for (int variant = 0; variant < 2; ++variant) {
    core_test::Gate gate;
    // Registered anew in each round, because the handler refers to that round's gate, which is
    // gone when the round ends.
    site_.on(kAnnPage, [&](web::Request&) {
      gate.mark_reached();
      gate.wait();
      return web::Response::html(profile_page("Ann Mäki / 1992", standard_rows()));
    });
    auto pending = std::async(std::launch::async, [&] { return refresh("c1"); });
    gate.wait_reached();
    {
      // The refresh is in the middle of its fetch here, so this lock can be had just because the
      // refresh does not hold it meanwhile.
      std::lock_guard lock(core::STATE_IO_LOCK);
      if (variant == 0) {
        // The gender is no part of the ProfileIdentity above, so a check of id, names and year
        // alone would miss this edit.
        core::state().COMPETITORS["c1"].gender = "male";  // an edit of a copied field
      } else {
        // No field of the competitor changes, so comparing fields would find nothing; the epoch is
        // what shows that the competition is another one.
        ++core::COMPETITION_OPERATION_EPOCH;  // a competition replaced
      }
    }
    gate.open();
    const ClientResponse answer = core_test::wait_within(pending);
    EXPECT_EQ(answer.status, 409) << variant;
    EXPECT_EQ(body_of(answer)["reason"], "identity_changed") << variant;
    // The page itself was good, so a missing file shows that the check comes after the fetch and
    // before the write.
    EXPECT_FALSE(fs::exists(cache)) << variant;
    // Moves past the 30-second cooldown, so that the second round cannot meet a 429 instead.
    clock_->advance(std::chrono::seconds(31));
  }
}

TEST_F(SpeakerHistoryTest, RefreshRefusesToRunUnderThePipelineLock) {
  const ClientResponse answer = refresh("c1", {{"X-Test-Pipeline-Lock", "1"}});
  // The route notices that its own request holds the state lock and gives up before the fetch,
  // which would have kept the lock for its whole length.
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(body_of(answer)["code"], "refresh_not_configured");
  EXPECT_TRUE(site_.seen().empty());
  // The marked request has released the lock and started no cooldown, so an ordinary refresh goes
  // through.
  EXPECT_EQ(refresh("c1").status, 200);
}

TEST_F(SpeakerHistoryTest, FailedRefreshKeepsTheEarlierDataAndARestartKeepsTheCache) {
  const kh::ProfileIdentity ann{"c1", "Ann", "Mäki", 1992};
  // Old enough to be read as stale. Writing straight to the cache below also avoids a first
  // refresh, whose cooldown would get in the way of the next one.
  const auto old = clock_->now() - std::chrono::hours(25);
  const Json earlier = kh::parse_profile(profile_page("Ann Mäki / 1992", standard_rows()), ann, old);
  kh::write_cache(server_->data(), ann, earlier, std::nullopt);
  Json read = body_of(get("c1"));
  EXPECT_EQ(read["stale"], true);
  EXPECT_EQ(read["groups"], earlier["groups"]);

  // A 404 from the profile service becomes a 502 for the client, since the fault lies behind this
  // server. The body still carries the earlier groups beside the error.
  site_.html(kAnnPage, "<h1>Ei löydy</h1>", 404);
  ClientResponse answer = refresh("c1");
  EXPECT_EQ(answer.status, 502);
  Json body = body_of(answer);
  EXPECT_EQ(body["groups"], earlier["groups"]);
  EXPECT_EQ(body["stale"], true);
  EXPECT_EQ(body["refresh_error"], "profile_http_error");
  EXPECT_EQ(body["error"], "Haku epäonnistui. Aiemmat tiedot säilytettiin.");
  // The failure is remembered with the cached data, so a later read shows the error too.
  read = body_of(get("c1"));
  EXPECT_EQ(read["groups"], earlier["groups"]);
  EXPECT_EQ(read["stale"], true);
  EXPECT_EQ(read["refresh_error"], "profile_http_error");
  // The source is unchanged, so a failed attempt does not make the old data look newer.
  EXPECT_EQ(read["source"], earlier["source"]);

  // Without earlier data: the provider's reason.
  site_.html(kEinoPage, profile_page("Eino VIRTA / 1990", {{"1.1.2020", "Klassinen", "A", "1", "1", "1", "3"}}));
  // The page says VIRTA where the competitor is Virta. The name must agree in letter case as well,
  // so the page counts as another person's and none of its results are used.
  answer = refresh("c2");
  EXPECT_EQ(answer.status, 502);
  body = body_of(answer);
  EXPECT_EQ(body["available"], false);
  EXPECT_EQ(body["reason"], "profile_identity_mismatch");
  EXPECT_EQ(body["refresh_error"], "profile_identity_mismatch");
  EXPECT_EQ(body["groups"], Json::array());

  // A good refresh of another lifter, then a restart over the same folder.
  site_.html(kEinoPage, profile_page("Eino Virta / 1990", {{"1.1.2020", "Klassinen", "A", "200", "120", "250", "570"}}));
  // Clears any cooldown left by the failed refresh of c2.
  clock_->advance(std::chrono::seconds(31));
  ASSERT_EQ(refresh("c2").status, 200);
  const Json before_c1 = body_of(get("c1"));
  const Json before_c2 = body_of(get("c2"));
  // The competitors are built again with the same values, so whatever is equal below beyond them
  // has come from the cache files.
  start();
  Json after_c1 = body_of(get("c1"));
  Json after_c2 = body_of(get("c2"));
  // The token depends on the signing key and is no part of the cached data, so it is left out of
  // the comparison.
  for (Json* value : {&after_c1, &after_c2}) value->erase("refresh_nonce");
  Json expected_c1 = before_c1;
  Json expected_c2 = before_c2;
  for (Json* value : {&expected_c1, &expected_c2}) value->erase("refresh_nonce");
  EXPECT_EQ(after_c1, expected_c1);
  EXPECT_EQ(after_c2, expected_c2);
  // One lifter fresh and one stale: the restart neither ages a cache file nor renews it.
  EXPECT_EQ(after_c2["stale"], false);
  EXPECT_EQ(after_c1["stale"], true);
}

TEST_F(SpeakerHistoryTest, PersonalBestLookup) {
  // Either table gives a part of the lifts, so the rest must come out as 0. The club is Kunto,
  // named in the last two of the three result rows.
  const std::string page =
      "<h1>Ann Marie</h1><h2>Ennätykset (klassinen)</h2><table><tr><td>Jalkakyykky</td><td>170,5</td></tr>"
      "<tr><td>Yhteistulos</td><td>400</td></tr></table><h2>Ennätykset (varuste)</h2><table>"
      "<tr><td>Penkkipunnerrus</td><td>120</td></tr><tr><td>Yhteistulos</td><td>450</td></tr></table>"
      "<h2>Tulokset</h2><table><tr><th>Pvm</th><th>Seura</th></tr><tr><td>1</td><td>Voima</td></tr>"
      "<tr><td>2</td><td>Kunto</td></tr><tr><td>3</td><td>Kunto</td></tr></table>";
  site_.html("/lifters/Ann%2FMarie/Virta/1992/", page);
  // The spaces around the name are dropped, and the slash within it is sent as %2F so that it
  // stays one part of the path. The year is taken from the birth date, and the style raw is
  // answered as classic.
  ClientResponse answer = lookup(
      {{"first_name", " Ann/Marie "}, {"last_name", "Virta"}, {"birth_date", "15.4.1992"}, {"style", "raw"}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  Json body = body_of(answer);
  EXPECT_EQ(body["url"], site_.base() + "/lifters/Ann%2FMarie/Virta/1992/");
  EXPECT_EQ(body["style"], "classic");
  EXPECT_EQ(body["club_name"], "Kunto");
  EXPECT_EQ(body["pr_squat"], 170.5);
  EXPECT_EQ(body["pr_total"], 400.0);
  EXPECT_EQ(body["equipped"], (Json{{"pr_squat", 0.0}, {"pr_bench", 120.0}, {"pr_deadlift", 0.0}, {"pr_total", 450.0}}));
  // The other route, with the year as a number and discipline in place of style. The top-level
  // total now follows the equipped table, 450, and not the classic one, 400.
  answer = lookup({{"first_name", "Ann/Marie"}, {"last_name", "Virta"}, {"birth_year", 1992}, {"discipline", "equipped"}},
                  "admin", "/api/hvx_fetch_prs");
  EXPECT_EQ(body_of(answer)["pr_total"], 450.0);

  // The text fallback when no table gave a total.
  site_.html("/lifters/Old/Page/1980/", "<p>Squat: 200 squat: 1 Benchpress:120.5 Deadlift: x Deadlift: 250</p>");
  // The first number after a label wins, so the squat is 200 and not 1. "Deadlift: x" has no
  // number and is passed over for the later 250. Nothing names a total, which stays 0.
  body = body_of(lookup({{"first_name", "Old"}, {"last_name", "Page"}, {"birth_year", 1980}}));
  EXPECT_EQ(body["classic"], (Json{{"pr_squat", 200.0}, {"pr_bench", 120.5}, {"pr_deadlift", 250.0}, {"pr_total", 0.0}}));

  // One redirect on the same host is followed.
  site_.on("/lifters/Moved/Once/1990/", [&](web::Request&) {
    // The Location is a bare path and has to be resolved against the site's address.
    web::Response r = web::Response::html("", 302);
    r.headers.set("Location", "/lifters/Old/Page/1980/");
    return r;
  });
  EXPECT_EQ(lookup({{"first_name", "Moved"}, {"last_name", "Once"}, {"birth_year", 1990}}).status, 200);

  struct Case {
    const char* name;
    Json body;
    int status;
    std::string error;
  };
  // 3 << 20 is 3 MiB, more than the lookup accepts for a page.
  site_.on("/lifters/Big/Page/1990/", [](web::Request&) { return web::Response::html(std::string(3 << 20, 'x')); });
  site_.on("/lifters/Loop/Page/1990/", [](web::Request&) {
    web::Response r = web::Response::html("", 302);
    r.headers.set("Location", "/lifters/Loop/Page/1990/");
    return r;
  });
  site_.on("/lifters/Away/Page/1990/", [](web::Request&) {
    web::Response r = web::Response::html("", 302);
    r.headers.set("Location", "http://localhost:1/lifters/x/");
    return r;
  });
  // The two input errors are refused for lack of names or of a year that can be read. A missing
  // page is passed on as 404, while a fetch that fails in another way becomes 502.
  const std::vector<Case> cases{
      {"no names", {{"birth_year", 1990}}, 400, "first_name, last_name ja syntymävuosi vaaditaan"},
      {"no year", {{"first_name", "A"}, {"last_name", "B"}, {"birth_date", "ei tiedossa"}}, 400,
       "first_name, last_name ja syntymävuosi vaaditaan"},
      {"missing page", {{"first_name", "No"}, {"last_name", "Page"}, {"birth_year", 1990}}, 404,
       "Nostajasivua ei löytynyt (HTTP 404)"},
      {"3 MiB page", {{"first_name", "Big"}, {"last_name", "Page"}, {"birth_year", 1990}}, 502, "Haku epäonnistui: "},
      {"redirect loop", {{"first_name", "Loop"}, {"last_name", "Page"}, {"birth_year", 1990}}, 502, "Haku epäonnistui: "},
      {"redirect away", {{"first_name", "Away"}, {"last_name", "Page"}, {"birth_year", 1990}}, 502, "Haku epäonnistui: "},
  };
  for (const Case& c : cases) {
    answer = lookup(c.body);
    EXPECT_EQ(answer.status, c.status) << c.name << answer.body;
    // Compared by its start, because the text after the colon depends on what failed.
    EXPECT_EQ(body_of(answer)["error"].get<std::string>().rfind(c.error, 0), 0u) << c.name << answer.body;
  }
  // The error answer also names the address that was tried.
  EXPECT_EQ(body_of(lookup({{"first_name", "No"}, {"last_name", "Page"}, {"birth_year", 1990}}))["url"],
            site_.base() + "/lifters/No/Page/1990/");
  // This page exists and was read above, so the 403 comes from the role.
  EXPECT_EQ(lookup({{"first_name", "Old"}, {"last_name", "Page"}, {"birth_year", 1980}}, "secretary").status, 403);
  const auto seen = site_.seen();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "/lifters/Loop/Page/1990/"), 4);  // the first ask and 3 redirects
}

// Pages the reader does not take: a profile nested past its bounds fails
// the refresh and the lookup as a failed fetch, and a long page of the older
// layout whose cells are never closed is read in one pass.
TEST_F(SpeakerHistoryTest, PagesPastTheReadersBoundsFailTheFetchNotTheServer) {
  // A thousand open tags make 3,000 bytes, so the depth and not the length stops the reader.
  std::string deep;
  for (int i = 0; i < 1'000; ++i) deep += "<b>";
  site_.html(kAnnPage, deep);
  ClientResponse answer = refresh("c1");
  EXPECT_EQ(answer.status, 502);
  // The code for too large a profile covers nesting as well as size.
  EXPECT_EQ(body_of(answer)["refresh_error"], "profile_too_large");
  EXPECT_EQ(body_of(answer)["reason"], "profile_too_large");

  site_.html("/lifters/Deep/Page/1990/", deep);
  // The same page through the lookup gives the reader's own message in the error text.
  answer = lookup({{"first_name", "Deep"}, {"last_name", "Page"}, {"birth_year", 1990}});
  EXPECT_EQ(answer.status, 502);
  EXPECT_EQ(body_of(answer)["error"], "Haku epäonnistui: HTML page nested deeper than 256 elements");

  std::string open_cells;
  // 0.5 MB, read in a tenth of the parse's budget: a reading that searched
  // past its row would take minutes.
  for (int i = 0; i < 25'000; ++i) open_cells += "<tr><td>1.1.2020</tr>";
  // The single closing tag stands at the very end. A search for the end of a cell that did not
  // stop at its row would run through the rest of the page, and would do so for 25,000 cells.
  site_.html("/lifters/Open/Cells/1990/", open_cells + "</td>");
  answer = lookup({{"first_name", "Open"}, {"last_name", "Cells"}, {"birth_year", 1990}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  // The rows hold no lifts, which gives zeros and not an error.
  EXPECT_EQ(body_of(answer)["pr_total"], 0.0);
  EXPECT_EQ(get("c2").status, 200);
}

}  // namespace reference_speaker_history_routes_test
